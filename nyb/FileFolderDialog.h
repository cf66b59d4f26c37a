#pragma once
// The picker of the Refer button: one file, or one or more folders, chosen
// in one tree with the same Open button. It gives back the folder that holds
// the picked items and their names; GetNextFolderPath turns them into full
// paths. Installed as the process's file-or-folder picker (ui::Modal's real
// mode) by the panel at start-up. UI thread only.
//
// The path helpers work on "/" and touch no file system.

#include <QDialog>
#include <optional>
#include <string>
#include <vector>

#include "ui/Modal.h"

class QFileSystemModel;
class QPushButton;
class QTreeView;

// The part after the last "/", or the whole path when it has none.
std::u16string GetPathFileName(std::u16string_view path);
// The part before the last "/", or empty when the path has none.
std::u16string GetPathFolder(std::u16string_view path);

class CFileFolderDialog : public QDialog {
 public:
  // The tree starts at `startFolder`, else at the documents folder.
  CFileFolderDialog(const std::u16string& startFolder, QWidget* parent = nullptr);
  ~CFileFolderDialog() override;

  // Runs the picker modally: the folder and the picked names, or nothing
  // when cancelled.
  static std::optional<ui::FilesOrFolders> Pick(const ui::PickRequest& request);

  // The next full path from `pos` (an index into m_vecFolderNames, from 0);
  // pos moves to the next index, or to -1 after the last name. A negative
  // pos gives an empty text.
  std::u16string GetNextFolderPath(int& pos) const;
  // The same over a folder and names given apart.
  static std::u16string GetNextFolderPath(const std::u16string& folder,
                                          const std::vector<std::u16string>& names, int& pos);

  // The folder shown, and the names picked in it.
  std::u16string m_strFolder;
  std::vector<std::u16string> m_vecFolderNames;

  QTreeView* tree() const { return m_pTree; }
  QPushButton* openButton() const { return m_pOpenButton; }
  QFileSystemModel* model() const { return m_pModel; }

 private:
  // Open is enabled for exactly one file, or for one or more folders.
  void OnSelectionChanged();
  void OnOpen();

  QFileSystemModel* m_pModel = nullptr;
  QTreeView* m_pTree = nullptr;
  QPushButton* m_pOpenButton = nullptr;
};
