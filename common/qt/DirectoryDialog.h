#pragma once
// The folder picker of both programs, over the modal seam (ui::Modal), so
// that tests and the environment mode answer it like any other question.
//
// A picker lives for one choice: set the title, the browse flags and
// optionally a root (the top of the tree) and a selection (the folder
// chosen at the start), by path or by special-folder number, then DoModal
// and read m_strPath. Root and selection are cleared by every DoModal.

#include <cstdint>
#include <string>
#include <string_view>

class QWidget;

class CDirectoryDialog {
 public:
  // Special-folder numbers that have a folder here.
  static constexpr int kCsidlDesktop = 0x0000;  // none: the default place
  static constexpr int kCsidlPersonal = 0x0005;
  static constexpr int kCsidlMyMusic = 0x000d;
  static constexpr int kCsidlMyVideo = 0x000e;
  static constexpr int kCsidlDesktopDirectory = 0x0010;
  static constexpr int kCsidlDrives = 0x0011;
  static constexpr int kCsidlMyPictures = 0x0027;
  static constexpr int kCsidlProfile = 0x0028;

  explicit CDirectoryDialog(QWidget* owner = nullptr) : m_pOwner(owner) {}
  virtual ~CDirectoryDialog() = default;

  // 1 (IDOK) when a folder was chosen (its path is then in m_strPath and its
  // name in m_strDisplayName), 2 (IDCANCEL) when the choice was cancelled;
  // m_strPath is then left as it was.
  virtual int DoModal();
  // An empty path clears the root and gives true; otherwise the absolute
  // path of an existing folder becomes the root (true), anything else clears
  // it (false).
  virtual bool SetRoot(std::u16string_view path);
  // 0 clears the root and gives true; a special folder that exists here
  // becomes the root (true); any other number clears it (false).
  virtual bool SetRoot(int csidl);
  virtual bool SetSelection(std::u16string_view path);
  virtual bool SetSelection(int csidl);
  virtual void SetTitle(std::u16string_view title) { m_strTitle = title; }
  virtual void SetFlags(uint32_t flags) { m_uFlags = flags; }

  // The folder of a special-folder number, or empty when it has none here
  // or the folder does not exist.
  static std::u16string SpecialFolderPath(int csidl);

  QWidget* m_pOwner;
  std::u16string m_strTitle;
  uint32_t m_uFlags = 0;
  std::u16string m_strRoot;       // empty: none
  std::u16string m_strSelection;  // empty: none
  // The chosen folder. The whole path is kept, however long: a shortened
  // path would name another folder, so callers check the length they allow.
  std::u16string m_strPath;
  std::u16string m_strDisplayName;

 private:
  static bool SetPath(std::u16string& member, std::u16string_view path);
  static bool SetSpecial(std::u16string& member, int csidl);
};
