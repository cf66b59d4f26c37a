/*
 * Splits the reply into lines one byte at a time, carries the byte after a lone CR into the next
 * line, and counts every byte taken.
 */
#include "transfer/executors/KelvaneLineReader.h"

#include "platform/text.h"
#include "transfer/executors/ExecutorSupport.h"

KelvaneLineReader::KelvaneLineReader(ReadFn read) : read_(std::move(read)) {}

KelvaneLineReader::~KelvaneLineReader() = default;

bool KelvaneLineReader::ReadByte(uint8_t* byte, bool* got) {
  uint32_t n = 0;
  if (!read_ || !read_(byte, 1, &n)) return false;
  *got = n != 0;
  bytesRead_ += n;
  return true;
}

std::optional<std::u16string> KelvaneLineReader::ReadLine() {
  std::string line;
  uint8_t byte = 0;
  bool got = false;
  // Cleared first so LineTooLong reports only on this call.
  tooLong_ = false;
  if (carried_ != 0) {
    // A byte that followed a lone CR belongs to this line.
    byte = carried_;
    carried_ = 0;
    got = true;
  } else if (!ReadByte(&byte, &got)) {
    return std::nullopt;
  }
  for (;;) {
    if (!got) {
      if (line.empty()) return std::nullopt;
      break;
    }
    if (byte == '\n') break;
    if (byte == '\r') {
      uint8_t after = 0;
      bool more = false;
      // CR LF takes both bytes; CR followed by another byte keeps that byte for the next line; a
      // CR at the end of data ends a non-empty line and yields nothing otherwise.
      if (!ReadByte(&after, &more)) return std::nullopt;
      if (!more && line.empty()) return std::nullopt;
      if (more && after != '\n') carried_ = after;
      break;
    }
    // Checked before appending: a line of exactly kMaxLineBytes bytes still passes, and one more
    // byte fails it.
    if (line.size() == kMaxLineBytes) {
      tooLong_ = true;
      return std::nullopt;
    }
    line += char(byte);
    if (!ReadByte(&byte, &got)) return std::nullopt;
  }
  return platform::Utf8ToUtf16(line);
}
