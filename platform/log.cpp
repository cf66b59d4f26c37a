/*
 * Keeps the process-wide log sink in an atomic pointer, so threads can install and call it without
 * a lock.
 */
#include "platform/log.h"

#include <atomic>

namespace platform {

namespace {
std::atomic<LogSink> g_sink{nullptr};
}

void SetLogSink(LogSink sink) { g_sink.store(sink); }

LogSink CurrentLogSink() { return g_sink.load(); }

void LogLine(int level, std::u16string_view className, std::u16string_view methodName,
             std::u16string_view text, int line) {
  if (LogSink sink = g_sink.load()) sink(level, className, methodName, text, line);
}

}  // namespace platform
