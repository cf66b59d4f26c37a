#pragma once
// An empty folder that an accelerated upload creates on the server at its
// end: its file entry number, its local path and its path relative to the
// upload. The uploader's list of empty folders owns it.

#include <string>

class CTessaroAccelerationCreateFolderEntry {
 public:
  CTessaroAccelerationCreateFolderEntry() = default;
  virtual ~CTessaroAccelerationCreateFolderEntry() = default;

  int GetFileEntryNumber() const { return m_nFileEntryNumber; }
  const std::u16string& GetFileRelativePath() const { return m_strFileRelativePath; }

  int m_nFileEntryNumber = -1;  // set by its maker
  std::u16string m_strLocalPath;
  std::u16string m_strFileRelativePath;
};
