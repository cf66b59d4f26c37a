#pragma once
// The Pex library's log table.
//
// The library has no log file of its own: every line it writes goes through
// a table of nine entry points that the host program installs once at
// start-up, before any exchanger exists. The slot index is a severity order
// (0 to 2 debug, 3 information, 4 warning, 5 to 8 error on the host's side);
// the library itself writes through slots 2, 3, 4 and 5.

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/format.h"

// One log entry point: (class name, method name, source line, text). Texts are
// null-terminated UTF-16. An entry must allow being called from any thread.
using PexLogCallback = void (*)(const char16_t* className, const char16_t* methodName, int line,
                                const char16_t* text);

inline constexpr std::size_t kPexLogTableSize = 9;

// The table the host installs. A null entry is skipped.
struct PexLogTable {
  PexLogCallback entries[kPexLogTableSize];
};

// The slots the library writes through.
inline constexpr std::size_t kPexLogSlotDebug = 2;
inline constexpr std::size_t kPexLogSlotInfo = 3;
inline constexpr std::size_t kPexLogSlotWarning = 4;
inline constexpr std::size_t kPexLogSlotError = 5;

// The process-wide table pointer; null until the host installs its table.
// The host keeps the table alive for as long as the library may log.
void PexInstallLogTable(const PexLogTable* table);
const PexLogTable* PexGetLogTable();

// The entry of a slot, or null when no table is installed or the slot is
// empty.
PexLogCallback PexLogEntry(std::size_t slot);

namespace pexlog_detail {

// Formats and writes one line through `slot`; nothing is formatted when the
// slot has no entry, and an empty text is not written.
template <typename... Args>
void Write(std::size_t slot, const char16_t* className, const char16_t* methodName, int line,
           std::u16string_view format, const Args&... args) {
  PexLogCallback entry = PexLogEntry(slot);
  if (entry == nullptr) return;
  std::u16string text = platform::Format(format, args...);
  if (text.empty()) return;
  entry(className, methodName, line, text.c_str());
}

}  // namespace pexlog_detail

// Progress, settings, request and reply texts, dump lines.
template <typename... Args>
void PexLogDebug(const char16_t* className, const char16_t* methodName, int line,
                 std::u16string_view format, const Args&... args) {
  pexlog_detail::Write(kPexLogSlotDebug, className, methodName, line, format, args...);
}

// Failures the library survives or ends with.
template <typename... Args>
void PexLogInfo(const char16_t* className, const char16_t* methodName, int line,
                std::u16string_view format, const Args&... args) {
  pexlog_detail::Write(kPexLogSlotInfo, className, methodName, line, format, args...);
}

// A status code outside 200 to 299.
template <typename... Args>
void PexLogWarning(const char16_t* className, const char16_t* methodName, int line,
                   std::u16string_view format, const Args&... args) {
  pexlog_detail::Write(kPexLogSlotWarning, className, methodName, line, format, args...);
}

// A setting without which the library cannot work (no signature secret).
template <typename... Args>
void PexLogError(const char16_t* className, const char16_t* methodName, int line,
                 std::u16string_view format, const Args&... args) {
  pexlog_detail::Write(kPexLogSlotError, className, methodName, line, format, args...);
}
