#pragma once
// The few services the executors take from the rest of the program (trace
// lines, user texts, Base64 of UTF-16LE text, CRC-32, number conversions,
// masking of secrets), gathered behind one small surface so that each
// executor reads the same way whichever library provides them.

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "platform/format.h"

namespace exsup {

// Trace types of the log: 1 entry/exit, 2 progress, 4, 8 failure, 16 user
// error, 32.
// The class and method of each line are taken from the calling function.
void Trace(uint32_t type, std::u16string_view line,
           std::source_location where = std::source_location::current());

// Splits a compiler function signature ("virtual uint16_t
// KelvaneSendExecutor::_Exec()") into its class ("KelvaneSendExecutor") and
// method ("_Exec"); the class is empty for a free function.
void SplitFunctionName(std::string_view signature, std::string_view* className,
                       std::string_view* methodName);

// The user text with the given id; empty when none is loaded.
std::u16string LoadMessage(int id);

// Base64 of the text's UTF-16LE bytes, and back. DecodeString gives false
// for text that is not Base64.
std::u16string EncodeString(std::u16string_view text);
bool DecodeString(std::u16string_view base64, std::u16string* text);

// Standard CRC-32, continued from crc (0 to start).
uint32_t ComputeCRC(uint32_t crc, const void* bytes, size_t count);

// The "%d", "%lld" and "%llu" scan conversions: leading blanks, one sign,
// digits, trailing text ignored; false when no digit was converted.
bool ScanInt(std::u16string_view text, int32_t* value);
bool ScanInt64(std::u16string_view text, int64_t* value);
bool ScanUInt64(std::u16string_view text, uint64_t* value);

// Splits an http or https URL (scheme in any case) into host, port (the
// scheme's default when none), and path with its query; false for anything
// else.
bool CrackUrl(std::u16string_view url, std::u16string* host, uint16_t* port, std::u16string* path,
              bool* secure);

// A body of name:value lines with the values of the secret lines (session
// id, transfer keys, data keys) masked.
std::u16string MaskSecretLines(std::u16string_view body);

// Local file access on descriptors: positioning from the start, one read
// (*got = 0 at the end), and a write of every byte. False with the thread's
// last-error value set on failure.
bool SeekFile(int fd, int64_t offset);
bool ReadSome(int fd, void* buffer, size_t count, size_t* got);
bool WriteAll(int fd, const void* bytes, size_t count);
// Cuts the file back to `length` bytes (when it is longer), leaving the
// position there.
bool CutFile(int fd, int64_t length);

// A secret as the log may show it: its length only.
std::u16string Mask(std::u16string_view secret);

// Splits at the first sep: the text before it and the text after it; a text
// without sep is both parts.
void SplitAtFirst(std::u16string_view text, char16_t sep, std::u16string* first,
                  std::u16string* second);

// ASCII case-insensitive equality (line names, versions, method names).
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);

// printf-style text (the platform's one formatter).
template <class... A>
std::u16string Fmt(std::u16string_view fmt, const A&... a) {
  return platform::Format(fmt, a...);
}

}  // namespace exsup
