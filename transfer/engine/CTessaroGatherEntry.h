#pragma once
// One file waiting for an accelerated gather: its local path, its path
// relative to the upload entry, the size the folder walk found and the byte
// at which sending starts (the resume point of the file where a resumed walk
// stopped skipping, else 0).

#include <cstdint>
#include <string>

class CTessaroGatherEntry {
 public:
  CTessaroGatherEntry(std::u16string filePath, std::u16string fileRelativePath, uint64_t fileSize,
                      uint64_t offset)
      : m_filePath(std::move(filePath)),
        m_fileRelativePath(std::move(fileRelativePath)),
        m_fileSize(fileSize),
        m_offset(offset) {}
  virtual ~CTessaroGatherEntry() = default;

  std::u16string& GetFilePath() { return m_filePath; }
  std::u16string& GetFileRelativePath() { return m_fileRelativePath; }
  uint64_t& GetFileSize() { return m_fileSize; }
  uint64_t& GetOffset() { return m_offset; }

 private:
  std::u16string m_filePath;
  std::u16string m_fileRelativePath;
  uint64_t m_fileSize;
  uint64_t m_offset;
};
