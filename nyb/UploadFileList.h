#pragma once
// The upload list (control 1000 of the upload dialog): one row per file or
// folder to attach, with the record that PushAttachments sends for it. The
// list colour comes from the document ("dacolor"). UI thread only.

#include <QTreeWidget>

#include "pex/TessaroPexRecords.h"

class CTessaroNybDoc;

class CUploadFileList : public QTreeWidget {
 public:
  explicit CUploadFileList(QWidget* parent);
  ~CUploadFileList() override;

  // Columns (status, "Name", "Size", "Full Path") and the list colour.
  void Setup(CTessaroNybDoc* doc);

  // Adds a row for a file or folder.
  void AddFileEntry(const CTessaroPexAttachmentFile& file);
  // Removes every row.
  void DeleteAllFileEntries(int flags);
  void ClearSelection();
  int GetItemCount() const { return static_cast<int>(m_vecEntries.size()); }

  // The records of the rows, from the last row added to the first.
  CTessaroPexAttachmentFileList AttachmentFiles() const;

  // Tells the list's background work to stop and waits for it; called when
  // the dialog is destroyed, before the list's lock goes.
  void StopCounting();

 private:
  std::vector<CTessaroPexAttachmentFile> m_vecEntries;
};
