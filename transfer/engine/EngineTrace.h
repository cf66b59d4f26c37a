#pragma once
// The engine's trace lines through WriteTrace: entry and exit lines (trace
// type 1, shown at DEBUG) and the level of each other line by its trace type:
// 2 DEBUG, 4 INFO, 8 WRN, 16 ERROR.

#include <string_view>
#include <type_traits>

#include "common/kvLog.h"

namespace engine_trace {

inline constexpr int kDebug = 2;
inline constexpr int kInfo = 4;
inline constexpr int kWarning = 8;
inline constexpr int kError = 16;

// The class and method of one operation's lines.
struct Site {
  std::u16string_view className;
  std::u16string_view method;
};

inline void Enter(const Site& site, int line) {
  WriteTrace(1, site.className, site.method, line, u"%sENTER", u"");
}

inline void Return(const Site& site, int line) {
  WriteTrace(1, site.className, site.method, line, u"%sRETURN", u"");
}

// Writes "RETURN:%d" (or "RETURN:%p" for a pointer) and gives the value back.
template <typename T>
T Return(const Site& site, int line, T value) {
  if constexpr (std::is_pointer_v<T>) {
    WriteTrace(1, site.className, site.method, line, u"%sRETURN:%p", u"",
               static_cast<const void*>(value));
  } else {
    WriteTrace(1, site.className, site.method, line, u"%sRETURN:%d", u"", value);
  }
  return value;
}

template <typename... Args>
void Line(int traceType, const Site& site, int line, std::u16string_view format,
          const Args&... args) {
  WriteTrace(traceType, site.className, site.method, line, format, args...);
}

}  // namespace engine_trace
