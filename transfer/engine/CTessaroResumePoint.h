#pragma once
// Where the transfer server says an accelerated upload goes on: an entry of
// the row, the path of the file in progress relative to that entry (empty:
// the entry's start, or a file entry itself) and the bytes of that file the
// server holds. Points are ordered as the upload sends: by entry, then by
// the folder walk's order of the path (name by name, each in the byte order
// of its UTF-8 form, as folder listings are sorted; a walk finishes a
// folder before it goes on to the next name), then by the bytes held. So
// a point past another means the server holds more of the row.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CTessaroResumePoint {
 public:
  // The start of the row: entry 1, nothing held.
  CTessaroResumePoint() = default;
  CTessaroResumePoint(int entryNumber, std::u16string_view relativePath, uint64_t held);

  // Whether this point lies strictly after `other`.
  bool IsPast(const CTessaroResumePoint& other) const;
  // Where this point's file stands beside `other`'s in the order the upload
  // sends them (the bytes held left aside): below 0 before it, 0 the same
  // file, above 0 after it.
  int CompareFile(const CTessaroResumePoint& other) const;

 private:
  int m_entryNumber = 1;
  std::vector<std::string> m_names;  // the path's names, UTF-8
  uint64_t m_held = 0;
};
