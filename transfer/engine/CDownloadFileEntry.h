#pragma once
// One data path of a single-message download row, as the StartDownload reply
// named it: the path on the server, its file count and its size.

#include <cstdint>
#include <string>
#include <string_view>

// One data path of a single-message download row.
class CDownloadFileEntry {
 public:
  CDownloadFileEntry() = default;
  CDownloadFileEntry(std::u16string_view path, int fileCount, uint64_t size)
      : m_strPath(path), m_nFileCount(fileCount), m_ullSize(size) {}
  virtual ~CDownloadFileEntry() = default;

  std::u16string m_strPath;
  int m_nFileCount = 0;
  uint64_t m_ullSize = 0;
};
