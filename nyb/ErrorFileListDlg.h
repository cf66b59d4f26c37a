#pragma once
// "Confirm Forbidden Files": the rejected items of one upload entry with
// their size, reason and folder. "REMOVE && CONTINUE" keeps the entry
// without them (accepted), "CANCEL" gives it up. Only the buttons end it:
// there is no close button, and Enter, Escape and close() do nothing. The
// continue button is hidden when the entry's own path was rejected. Run
// through ui::Modal::exec. UI thread only.

#include <QDialog>
#include <QTreeWidget>
#include <string>
#include <vector>

#include "ui/Modal.h"

class CkvErrorFileEntry;
class QLabel;
class QPushButton;

// The list of the dialog; it keeps no selection. A folder too long for the
// "Path" column loses its middle, not its end.
class CkvErrorFileList : public QTreeWidget {
 public:
  static constexpr int kColumnPath = 3;

  explicit CkvErrorFileList(QWidget* parent);
  // Columns "Name", "Size", "Error Reason", "Path".
  void Setup();
  // One row per rejection (the records stay their entry's).
  void AddRow(const CkvErrorFileEntry& rejection);

  std::vector<const CkvErrorFileEntry*> m_vecErrorFiles;
};

class CErrorFileListDlg : public QDialog {
 public:
  static constexpr int kList = 1011;
  static constexpr int kMessage1 = 1012;
  static constexpr int kMessage2 = 1013;

  explicit CErrorFileListDlg(QWidget* parent = nullptr);

  // Fills the texts and rows from m_listErrorFiles.m_vecErrorFiles; DoModal
  // calls it.
  void OnInitDialog();
  // ui::kIdOk for "REMOVE && CONTINUE", ui::kIdCancel for "CANCEL".
  int DoModal();
  // The rows and the buttons shown, for the transcript.
  ui::DialogDescription Describe() const;

  // The "Error Reason" text of a CheckFileName code.
  static std::u16string ReasonText(int reason);

  CkvErrorFileList m_listErrorFiles;
  QPushButton* m_btnContinue = nullptr;
  QPushButton* m_btnCancel = nullptr;
  std::u16string m_strMessage1;
  std::u16string m_strMessage2;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  QLabel* m_stMessage1 = nullptr;
  QLabel* m_stMessage2 = nullptr;
};
