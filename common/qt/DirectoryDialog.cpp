/*
 * Keeps a root and a starting selection for one folder choice and passes them, with the title,
 * flags and owner, to ui::Modal's folder picker. Each one is given either as an absolute path to
 * an existing folder or as a special-folder number resolved through QStandardPaths. DoModal clears
 * both afterwards, whether or not a folder was chosen. After a choice it fills in the path and its
 * last part.
 */
#include "common/qt/DirectoryDialog.h"

#include <QStandardPaths>

#include "platform/file.h"
#include "ui/Modal.h"

namespace {

bool IsExistingFolder(std::u16string_view path) {
  // A relative path is refused even when it names a folder from the working directory.
  return !path.empty() && path[0] == u'/' && platform::IsFolder(std::u16string(path));
}

}  // namespace

std::u16string CDirectoryDialog::SpecialFolderPath(int csidl) {
  std::u16string path;
  auto standard = [](QStandardPaths::StandardLocation location) {
    return QStandardPaths::writableLocation(location).toStdU16String();
  };
  switch (csidl) {
    case kCsidlPersonal:
      path = standard(QStandardPaths::DocumentsLocation);
      break;
    case kCsidlMyMusic:
      path = standard(QStandardPaths::MusicLocation);
      break;
    case kCsidlMyVideo:
      path = standard(QStandardPaths::MoviesLocation);
      break;
    case kCsidlDesktopDirectory:
      path = standard(QStandardPaths::DesktopLocation);
      break;
    case kCsidlDrives:
      path = u"/";
      break;
    case kCsidlMyPictures:
      path = standard(QStandardPaths::PicturesLocation);
      break;
    case kCsidlProfile:
      path = standard(QStandardPaths::HomeLocation);
      break;
    default:
      break;
  }
  // kCsidlDesktop and every number the switch does not list give an empty path here; SetSpecial
  // handles 0 before it calls in.
  return IsExistingFolder(path) ? path : std::u16string();
}

bool CDirectoryDialog::SetPath(std::u16string& member, std::u16string_view path) {
  // Cleared first, so a refused path leaves no earlier root or selection behind.
  member.clear();
  if (path.empty()) return true;
  if (!IsExistingFolder(path)) return false;
  member = path;
  return true;
}

bool CDirectoryDialog::SetSpecial(std::u16string& member, int csidl) {
  member.clear();
  if (csidl == kCsidlDesktop) return true;
  member = SpecialFolderPath(csidl);
  // True only when the number resolved to an existing folder.
  return !member.empty();
}

bool CDirectoryDialog::SetRoot(std::u16string_view path) { return SetPath(m_strRoot, path); }

bool CDirectoryDialog::SetRoot(int csidl) { return SetSpecial(m_strRoot, csidl); }

bool CDirectoryDialog::SetSelection(std::u16string_view path) {
  return SetPath(m_strSelection, path);
}

bool CDirectoryDialog::SetSelection(int csidl) { return SetSpecial(m_strSelection, csidl); }

int CDirectoryDialog::DoModal() {
  ui::FolderRequest request;
  request.title = m_strTitle;
  request.flags = m_uFlags;
  request.root = m_strRoot;
  request.selection = m_strSelection;
  request.owner = m_pOwner;
  const auto chosen = ui::Modal::Current().pickFolder(request);
  // A later choice starts from the default place unless they are set again.
  m_strRoot.clear();
  m_strSelection.clear();
  if (!chosen) return ui::kIdCancel;
  m_strPath = *chosen;
  const size_t slash = m_strPath.find_last_of(u'/');
  // A path ending in "/", such as "/" itself, is its own display name; "/home/a" shows "a".
  m_strDisplayName = slash == std::u16string::npos || slash + 1 == m_strPath.size()
                         ? m_strPath
                         : m_strPath.substr(slash + 1);
  return ui::kIdOk;
}
