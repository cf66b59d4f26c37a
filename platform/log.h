#pragma once
// The platform layer's own log lines (a dropped datagram, for example) go to
// one process-wide sink that the program installs at start-up; the programs
// pass CkvLog::Write, whose signature this is. Without a sink the lines are
// dropped. Levels as the programs' log: 1 ERROR, 2 WRN, 3 INFO, 4 DEBUG.

#include <string_view>

namespace platform {

inline constexpr int kLogError = 1;
inline constexpr int kLogWarning = 2;
inline constexpr int kLogInfo = 3;
inline constexpr int kLogDebug = 4;

using LogSink = void (*)(int level, std::u16string_view className, std::u16string_view methodName,
                         std::u16string_view text, int line);

// Installs the sink (null: lines are dropped). Thread-safe.
void SetLogSink(LogSink sink);
LogSink CurrentLogSink();

// Hands one line to the sink, if any.
void LogLine(int level, std::u16string_view className, std::u16string_view methodName,
             std::u16string_view text, int line);

}  // namespace platform
