#pragma once
// The file list of the detail dialog: for an upload row one line per file or
// folder (its name, size and folder), each with the desktop's small icon; a
// download row shows the empty list, disabled. The list keeps no selection.
//
// The lines are filled once from copies of the entries' values, so that the
// list never reaches into a row that the scheduler may remove while the
// dialog is open.

#include <QTreeWidget>
#include <cstdint>
#include <string>
#include <vector>

#include "transfer/engine/CTransportFileEntry.h"

class CUploadFileEntry;

class CDetailFileList : public QTreeWidget {
 public:
  // What a line shows of one upload entry.
  struct Entry {
    std::u16string path;
    std::u16string name;
    std::u16string folderPath;
    int type = 0;
    int fileCount = 0;
    uint64_t size = 0;
  };

  explicit CDetailFileList(QWidget* parent = nullptr);

  // The row's direction: 1 (upload) shows three columns and the entries.
  void SetMode(int direction) { m_nMode = direction; }
  int Mode() const { return m_nMode; }
  // Copies the values of the row's upload entries.
  void SetEntries(const std::vector<CUploadFileEntry*>& entries);

  // The columns, then one line per entry whose icon the desktop gives (an
  // entry whose path has gone gets none).
  void SetUp();

  // "%s" of a file's size, or "%s / %u file%s" of a folder's.
  static std::u16string SizeText(const Entry& entry);

 private:
  int m_nMode = TRANSPORT_DOWNLOAD;
  std::vector<Entry> m_vEntries;
};
