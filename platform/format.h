#pragma once
// printf-style formatting of log and message texts.
//
// Format(u"...", args...) is type-safe: every argument is captured with its
// type, and a conversion that does not fit its argument prints a visible
// marker such as "%!d(string)" instead of reading the wrong thing. A missing
// argument prints "%!d(MISSING)"; surplus arguments are ignored, as printf
// does. Unsupported argument types do not compile.
//
// Conversions: %d %i %u %o %x %X %c %s %p %f %F %e %E %g %G %a %A %%, with the
// flags "-+ 0#", a width, a precision, "*" for either, and the length
// modifiers hh h l ll L q j z t w I I32 I64. In the typed form the length
// modifiers are accepted and ignored: the argument's own type gives the size.
//
//   %s %ls %ws %S %hs   any text: std::u16string(_view), const char16_t*,
//                       std::string(_view) and const char* (taken as UTF-8);
//                       a null pointer (or nullptr) prints "(null)"; the
//                       precision limits the UTF-16 units printed.
//   %d %i               integers, printed as signed at the argument's size
//                       (an unsigned 0xFFFFFFFF prints -1, as in C).
//   %u %o %x %X         integers, printed as unsigned at the argument's size.
//   %c                  a character (char16_t, char, char32_t) or an integer
//                       holding a UTF-16 unit.
//   %p                  a pointer (or an integer handle, widened as a cast
//                       would) as upper-case hex digits zero-padded to the
//                       pointer's width.
//   %n                  never writes anything; prints "%!n(UNSUPPORTED)".
//
// FormatV is the same conversion core for C variadic interfaces, where the
// format alone says what each argument is:
//   %s %ls %ws          const char16_t*
//   %hs %S              const char* (UTF-8)
//   %c %lc %wc %hc      int holding a character
//   %d %i %u %o %x %X   int; "h"/"hh" short/char; "l" 32 bits (long is 32
//                       bits in the C interfaces this serves); "ll", "I64",
//                       "q" 64 bits; "z", "I", "j", "t" pointer-sized
//   %f %e %g %a         double ("L": long double)
//   %p                  void*
// The narrow forms take a UTF-8 format and return UTF-8 text.

#include <cstdarg>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace platform {

namespace format_detail {

enum class ArgKind : uint8_t { kSigned, kUnsigned, kChar, kDouble, kPointer, kText16, kText8 };

// One captured argument. Integers keep their size in bytes so that %u and %x
// can show a negative value at its own width.
struct FormatArg {
  ArgKind kind = ArgKind::kSigned;
  uint8_t size = 0;
  bool null = false;  // a null text pointer
  const char* typeName = "";
  int64_t i = 0;
  uint64_t u = 0;
  long double d = 0;
  const void* p = nullptr;
  std::u16string_view text16;
  std::string_view text8;
};

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
FormatArg MakeArg(const T& value) {
  using D = std::decay_t<T>;
  FormatArg a;
  if constexpr (std::is_same_v<D, std::u16string> || std::is_same_v<D, std::u16string_view>) {
    a.kind = ArgKind::kText16;
    a.typeName = "string";
    a.text16 = value;
    a.p = a.text16.data();
  } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
    a.kind = ArgKind::kText8;
    a.typeName = "string";
    a.text8 = value;
    a.p = a.text8.data();
  } else if constexpr (std::is_same_v<D, const char16_t*> || std::is_same_v<D, char16_t*>) {
    const char16_t* s = value;
    a.kind = ArgKind::kText16;
    a.typeName = "string";
    a.p = s;
    a.null = s == nullptr;
    if (s != nullptr) a.text16 = std::u16string_view(s);
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    const char* s = value;
    a.kind = ArgKind::kText8;
    a.typeName = "string";
    a.p = s;
    a.null = s == nullptr;
    if (s != nullptr) a.text8 = std::string_view(s);
  } else if constexpr (std::is_same_v<D, wchar_t> || std::is_same_v<D, const wchar_t*> ||
                       std::is_same_v<D, wchar_t*>) {
    static_assert(kAlwaysFalse<T>, "wide text is char16_t, never wchar_t");
  } else if constexpr (std::is_same_v<D, char> || std::is_same_v<D, char16_t> ||
                       std::is_same_v<D, char32_t> || std::is_same_v<D, char8_t>) {
    a.kind = ArgKind::kChar;
    a.typeName = "char";
    a.size = sizeof(D);
    if constexpr (std::is_same_v<D, char>) {
      a.u = static_cast<unsigned char>(value);
    } else {
      a.u = static_cast<uint64_t>(value);
    }
    a.i = static_cast<int64_t>(a.u);
  } else if constexpr (std::is_same_v<D, bool>) {
    a.kind = ArgKind::kUnsigned;
    a.typeName = "bool";
    a.size = 1;
    a.u = value ? 1 : 0;
    a.i = static_cast<int64_t>(a.u);
  } else if constexpr (std::is_enum_v<D>) {
    return MakeArg(static_cast<std::underlying_type_t<D>>(value));
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = ArgKind::kSigned;
    a.typeName = "int";
    a.size = sizeof(D);
    a.i = static_cast<int64_t>(value);
    a.u = static_cast<uint64_t>(a.i);
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = ArgKind::kUnsigned;
    a.typeName = "unsigned";
    a.size = sizeof(D);
    a.u = static_cast<uint64_t>(value);
    a.i = static_cast<int64_t>(a.u);
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = ArgKind::kDouble;
    a.typeName = "double";
    a.d = value;
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    a.kind = ArgKind::kPointer;
    a.typeName = "pointer";
    a.null = true;  // also a null text for %s
  } else if constexpr (std::is_pointer_v<D>) {
    a.kind = ArgKind::kPointer;
    a.typeName = "pointer";
    a.p = reinterpret_cast<const void*>(value);
  } else {
    static_assert(kAlwaysFalse<T>, "type not supported by the formatter");
  }
  return a;
}

std::u16string FormatPacked(std::u16string_view fmt, std::span<const FormatArg> args);

}  // namespace format_detail

// Formats a UTF-16 format with typed arguments. A null format gives "".
template <class... Args>
std::u16string Format(std::u16string_view fmt, const Args&... args) {
  const format_detail::FormatArg packed[] = {format_detail::MakeArg(args)...,
                                             format_detail::FormatArg{}};
  return format_detail::FormatPacked(fmt, std::span(packed, sizeof...(Args)));
}

template <class... Args>
std::u16string Format(const char16_t* fmt, const Args&... args) {
  return Format(fmt != nullptr ? std::u16string_view(fmt) : std::u16string_view(), args...);
}

// The same with a UTF-8 format; the result is UTF-8.
std::string FormatNarrowPacked(std::string_view fmt,
                               std::span<const format_detail::FormatArg> args);

template <class... Args>
std::string Format(const char* fmt, const Args&... args) {
  const format_detail::FormatArg packed[] = {format_detail::MakeArg(args)...,
                                             format_detail::FormatArg{}};
  return FormatNarrowPacked(fmt != nullptr ? std::string_view(fmt) : std::string_view(),
                            std::span(packed, sizeof...(Args)));
}

// C variadic forms (see the table above). A null format gives "".
std::u16string FormatV(const char16_t* fmt, va_list args);
std::string FormatV(const char* fmt, va_list args);

// Convenience wrappers for C variadic callers that hold "...".
std::u16string FormatC(const char16_t* fmt, ...);
std::string FormatC(const char* fmt, ...);

}  // namespace platform
