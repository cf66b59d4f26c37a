#pragma once
// Reads the header lines of a reply one at a time, one byte per read, so that
// the raw data that may follow the header lines stays unread for the caller.
// CR, LF or CR LF end a line; the bytes are UTF-8. A line longer than
// kMaxLineBytes is not held: reading stops there, as at a failing read, and
// LineTooLong() tells the two apart.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class KelvaneLineReader {
 public:
  // Reads up to count bytes; false on failure, *read = 0 at the end of data.
  using ReadFn = std::function<bool(uint8_t* buffer, uint32_t count, uint32_t* read)>;

  // The longest line a server may send (its bytes, without the line end).
  static constexpr size_t kMaxLineBytes = 64 * 1024;

  explicit KelvaneLineReader(ReadFn read);
  virtual ~KelvaneLineReader();

  // The next line without its line end, or nothing when no further line can
  // be read (end of data before any byte, a failing read, or a line longer
  // than kMaxLineBytes).
  std::optional<std::u16string> ReadLine();

  // The last ReadLine stopped at a line longer than kMaxLineBytes.
  bool LineTooLong() const { return tooLong_; }
  // Bytes taken from the reply so far, line ends included.
  uint64_t BytesRead() const { return bytesRead_; }

 private:
  // One byte; false on failure, *got = false at the end of data.
  bool ReadByte(uint8_t* byte, bool* got);

  ReadFn read_;
  uint8_t carried_ = 0;
  bool tooLong_ = false;
  uint64_t bytesRead_ = 0;
};
