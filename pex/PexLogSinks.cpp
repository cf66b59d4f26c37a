/*
 * Forwards Pex library log lines to the process log. Each of the four level functions passes its
 * CkvLog level through the shared Sink helper, which turns the raw pointers into views and calls
 * CkvLog::Write.
 */
#include "pex/PexLogSinks.h"

#include <string_view>

#include "common/kvLog.h"

namespace {

std::u16string_view View(const char16_t* text) {
  // A null pointer becomes an empty view, because building a u16string_view from a null pointer is
  // undefined.
  return text != nullptr ? std::u16string_view(text) : std::u16string_view();
}

void Sink(int level, const char16_t* className, const char16_t* methodName, int line,
          const char16_t* text) {
  // CkvLog::Write takes the line number last, after the text, unlike the sink signature.
  CkvLog::Write(level, View(className), View(methodName), View(text), line);
}

}  // namespace

void PexLogSinkDebug(const char16_t* className, const char16_t* methodName, int line,
                     const char16_t* text) {
  Sink(CkvLog::kDebug, className, methodName, line, text);
}

void PexLogSinkInfo(const char16_t* className, const char16_t* methodName, int line,
                    const char16_t* text) {
  Sink(CkvLog::kInfo, className, methodName, line, text);
}

void PexLogSinkWarning(const char16_t* className, const char16_t* methodName, int line,
                       const char16_t* text) {
  Sink(CkvLog::kWarning, className, methodName, line, text);
}

void PexLogSinkError(const char16_t* className, const char16_t* methodName, int line,
                     const char16_t* text) {
  Sink(CkvLog::kError, className, methodName, line, text);
}
