#pragma once
// Text formatting for the Pex log lines.
//
// Stop-gap until the platform formatter is available: it understands only
// the conversions the library's log lines use (%ls, %s, %d, %u, %lld, %llu, %p,
// %%) and no widths. Each conversion takes the next argument; a missing or
// mismatched argument shows as "<?>".

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace pexlog_detail {

struct Arg {
  enum Kind { kText, kSigned, kUnsigned, kPointer } kind;
  std::u16string_view text;
  long long s = 0;
  unsigned long long u = 0;
};

inline Arg MakeArg(std::u16string_view v) { return Arg{Arg::kText, v}; }
inline Arg MakeArg(const std::u16string& v) { return Arg{Arg::kText, v}; }
inline Arg MakeArg(const char16_t* v) {
  return Arg{Arg::kText, v ? std::u16string_view(v) : std::u16string_view(u"(null)")};
}
inline Arg MakeArg(char16_t* v) { return MakeArg(static_cast<const char16_t*>(v)); }
template <typename T,
          std::enable_if_t<!std::is_same_v<std::remove_cv_t<T>, char16_t>, int> = 0>
Arg MakeArg(T* v) {
  Arg a{Arg::kPointer, {}};
  a.u = reinterpret_cast<std::uintptr_t>(v);
  return a;
}
template <typename T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T>, int> = 0>
Arg MakeArg(T v) {
  Arg a{Arg::kSigned, {}};
  a.s = v;
  return a;
}
template <typename T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T>, int> = 0>
Arg MakeArg(T v) {
  Arg a{Arg::kUnsigned, {}};
  a.u = v;
  return a;
}

std::u16string FormatArgs(std::u16string_view format, const std::vector<Arg>& args);

}  // namespace pexlog_detail

template <typename... Args>
std::u16string PexFormatLogText(std::u16string_view format, const Args&... args) {
  std::vector<pexlog_detail::Arg> list{pexlog_detail::MakeArg(args)...};
  return pexlog_detail::FormatArgs(format, list);
}
