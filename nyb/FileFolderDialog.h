#pragma once
// The picker of the Refer button: one file, or one or more folders, chosen
// with the same Open button. It shows the contents of one folder at a time:
// its start folder first (the one asked for, else the user's documents
// folder, else the home folder), without dot-files unless the user asks for
// them. The user moves into a folder by opening it (double click or Enter),
// up with the parent button, or anywhere by typing or pasting a path into
// the path field (Enter there). Open takes the selection: folders only are
// picked as folders, one file as that file; Open on a typed path picks the
// folder or file it names. A folder this process may not read is never
// shown (it would look empty): the user is told that access to it was
// denied, as for a typed file inside one.
// It gives back the folder shown and the picked names; GetNextFolderPath
// turns them into full paths. Installed as the process's file-or-folder
// picker (ui::Modal's real mode) by the panel at start-up. UI thread only.
//
// The path helpers work on "/"; GetPathFileName, GetPathFolder and
// ResolveItemPath touch no file system.

#include <QDialog>
#include <optional>
#include <string>
#include <vector>

#include "ui/Modal.h"

class QCheckBox;
class QFileSystemModel;
class QLineEdit;
class QModelIndex;
class QPushButton;
class QToolButton;
class QTreeView;

// The part after the last "/", or the whole path when it has none.
std::u16string GetPathFileName(std::u16string_view path);
// The part before the last "/", or empty when the path has none.
std::u16string GetPathFolder(std::u16string_view path);

class CFileFolderDialog : public QDialog {
 public:
  // What an item is for the picker (GetItemKind).
  static constexpr int kItemNoFolderView = -1;
  static constexpr int kItemMissing = 0;
  static constexpr int kItemFolder = 1;
  static constexpr int kItemFile = 2;

  // Shows `startFolder` when it is an existing folder it may read, else the
  // documents folder, else the home folder.
  explicit CFileFolderDialog(const std::u16string& startFolder, QWidget* parent = nullptr);
  ~CFileFolderDialog() override;

  // Runs the picker modally: the folder and the picked names, or nothing
  // when cancelled.
  static std::optional<ui::FilesOrFolders> Pick(const ui::PickRequest& request);

  // The folder a picker opens in for `asked` (see the constructor).
  static std::u16string StartFolder(const std::u16string& asked);

  // The next full path from `pos` (an index into m_vecFolderNames, from 0);
  // pos moves to the next index, or to -1 after the last name. A negative
  // pos gives an empty text.
  std::u16string GetNextFolderPath(int& pos) const;
  // The same over a folder and names given apart.
  static std::u16string GetNextFolderPath(const std::u16string& folder,
                                          const std::vector<std::u16string>& names, int& pos);

  // The name of a listed item inside `folder`: with a folder, the name as
  // it is (true). Without one, a drive form: the character before the
  // name's last colon and ":" (true); a name without a colon gives false,
  // and one whose last colon is its first character false with
  // ERROR_INVALID_PARAMETER.
  static bool ResolveItemPath(const std::u16string& folder, const std::u16string& name,
                              std::u16string& out);
  // kItemFile when folder/name is an existing file (anything but a folder),
  // kItemFolder when it is an existing folder (links followed), kItemMissing
  // when it names nothing. Without a folder: kItemFolder for a name with a
  // colon (a drive), else kItemNoFolderView.
  static int GetItemKind(const std::u16string& folder, const std::u16string& name);

  // Shows the contents of a folder; the selection and the picked names go.
  // A folder that cannot be read is refused with a box (false), and the
  // folder shown stays.
  bool SetFolder(const QString& path);
  // The folder shown.
  QString folder() const;
  // What the path field holds, as Enter there does: a folder is shown, a
  // file is picked, anything else is refused with a box that names why.
  void OpenTypedPath(const QString& text);
  // The same as the Open button takes it: a folder is picked too (the root
  // folder, which has no name to pick, is shown).
  void PickTypedPath(const QString& text);
  void SetShowHidden(bool show);

  // The folder shown, and the names picked in it.
  std::u16string m_strFolder;
  std::vector<std::u16string> m_vecFolderNames;

  QTreeView* tree() const { return m_pTree; }
  QFileSystemModel* model() const { return m_pModel; }
  QPushButton* openButton() const { return m_pOpenButton; }
  QLineEdit* pathEdit() const { return m_pPath; }
  QToolButton* upButton() const { return m_pUp; }
  QCheckBox* hiddenBox() const { return m_pHidden; }

 private:
  enum class OpenMode { kNothing, kFile, kFolders };

  // The selection as the Open button sees it: folders only, or one file.
  void OnSelectionChanged();
  void OnOpen();
  // Double click or Enter on an item: into a folder, else Open.
  void OnActivated(const QModelIndex& index);
  void OnUp();
  // Picks one file of the folder shown.
  void PickFile(const std::u16string& folder, const std::u16string& name);
  // A typed path: shown when it is a folder (picked, with `pickFolder`), a
  // file picked, else refused with a box.
  void TakeTypedPath(const QString& text, bool pickFolder);
  // Tells that `path` cannot be reached: access denied (why, as the last
  // error has it), or not found.
  void TellNotReached(const QString& path, bool folder);

  QFileSystemModel* m_pModel = nullptr;
  QTreeView* m_pTree = nullptr;
  QLineEdit* m_pPath = nullptr;
  QToolButton* m_pUp = nullptr;
  QCheckBox* m_pHidden = nullptr;
  QPushButton* m_pOpenButton = nullptr;
  OpenMode m_mode = OpenMode::kNothing;
  // The selected file in kFile mode.
  std::u16string m_strFile;
  // The user changed the path field since the folder was shown.
  bool m_bPathEdited = false;
};
