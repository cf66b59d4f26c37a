#pragma once
// The upload list (control 1000 of the upload dialog): one row per entry the
// user added, sorting by a header click, the row menu Delete/Open, drops of
// local files, and the counting thread that counts folder entries in the
// background, one entry per pass.
//
// Many entries: a new row goes straight to its sorted place (a header click
// sorts all rows), the names and paths the refusals compare are indexed,
// rows are found by number, and a deletion of many rows is one pass. The
// picker and a drop add inside a Batch, which scrolls and updates the dialog
// once.
//
// The entries are shared (nyb::UploadEntryPtr): the list holds one
// reference and the counting thread another while it counts, so a deletion
// whose wait for the entry expires never frees an entry in use; the count
// stops at its next item. g_csUploadList guards the array and is never held
// while an entry is counted: lock order g_csUploadList, then an entry's
// m_hMutex. The thread reports to the dialog with the messages below, carried
// onto the UI thread by ui::CallOnUi (it waits while the handler runs, and
// is answered "cancelled" once the UI shuts down).

#include <QIcon>
#include <QMenu>
#include <QTreeWidget>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "nyb/UploadFileEntry.h"
#include "ui/Modal.h"

class CTessaroNybDoc;

// Messages to the parent dialog.
inline constexpr int WM_LIST_DROPFILES = 1135;
inline constexpr int WM_LIST_UPDATE = 1136;
inline constexpr int WM_LIST_BUSY = 1137;

// Whether a new entry's key and an existing one's overlap: equal, or one a
// prefix of the other followed by "/" ("/" contains every key). Keys are
// absolute POSIX paths compared case-sensitively; a key that is not absolute
// never overlaps (and is logged).
bool PathsOverlap(std::u16string_view newKey, std::u16string_view existingKey);

class CUploadFileList : public QTreeWidget {
 public:
  // What the list sends to its parent: the message, wParam and lParam (for a
  // drop, the dropped paths).
  using ParentHandler = std::function<void(int message, uintptr_t wParam, uintptr_t lParam,
                                           const std::vector<std::u16string>* dropped)>;

  // Adds made while a batch lives scroll to the last added row and update
  // the dialog once: when the outermost batch ends, and before any question
  // asked meanwhile (a box, a picker, a dialog), so that the question sees
  // the list as it is. A selection is set aside while rows go in and put
  // back at the same moments. UI thread only.
  class Batch {
   public:
    explicit Batch(CUploadFileList& list);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    CUploadFileList& m_list;
    ui::BeforeQuestion m_flush;
  };

  explicit CUploadFileList(QWidget* parent);
  ~CUploadFileList() override;

  void SetParentHandler(ParentHandler handler) { m_sendToParent = std::move(handler); }

  // Columns, colours, the first sort ("Name" ascending), drops, and the
  // counting thread.
  void Setup(CTessaroNybDoc* doc);

  // Appends the entry and its row.
  nyb::UploadEntryPtr AddFileEntry(nyb::UploadEntryPtr entry);
  // Inserts the entry's row where a stable sort by the current column puts
  // it: after every row it does not sort before.
  void InsertEntryItem(const nyb::UploadEntryPtr& entry);
  // Refreshes the status image and the size text of a row.
  void UpdateEntryItem(QTreeWidgetItem* row, const nyb::CUploadFileEntry& entry);
  // 1 when an entry with the number was deleted.
  int DeleteFileEntry(unsigned int number, int bNotify);
  int DeleteAllFileEntries(int bQuiet);
  // The entries of every selected row, in one pass.
  int DeleteSelectedEntries();
  // The numbers of the selected rows, and whether any row is selected,
  // without a search for each row.
  std::vector<unsigned int> SelectedNumbers() const;
  bool HasSelection() const;
  void ClearSelection();

  nyb::UploadEntryPtr GetFileEntryAt(int index) const;
  nyb::UploadEntryPtr FindFileEntry(unsigned int number) const;
  // The last entry whose name (a folder's last path part, a file's name)
  // equals the entry's without regard to case (Unicode simple case folding,
  // so "Ärger" and "ärger" are the same name), or null.
  nyb::UploadEntryPtr FindSameName(const nyb::CUploadFileEntry& entry) const;
  nyb::UploadEntryPtr FindOverlapping(const nyb::CUploadFileEntry& entry) const;
  int IsAllFilesCounted() const;
  int IsAllSizeCounted() const;
  uint64_t GetTotalSize() const;
  int GetItemCount() const;
  // The row whose item data is the number, or null.
  QTreeWidgetItem* FindRow(unsigned int number) const;

  // Sends WM_LIST_UPDATE (0, 0) to the parent.
  void UpdateCtrl();
  // A header click on column 1, 2 or 3.
  void SortByColumn(int column);
  int sortColumn() const { return m_nSortColumn; }
  bool sortAscending() const { return m_bSortAscending != 0; }

  // The row menu's commands.
  void OnDelete();
  void OnOpen();
  // The row menu (Delete, Open) for the selected rows; null without one.
  std::unique_ptr<QMenu> MakeRowMenu();
  // The row menu at a point of the viewport.
  void ShowRowMenu(const QPoint& at);

  // Stops the counting thread and joins it. The dialog calls it when it is
  // destroyed, before the list's lock goes.
  void StopCounting();
  bool counting() const { return m_thread.joinable(); }

  // The insertion and update forms of the "Size" text.
  static std::u16string SizeText(const nyb::CUploadFileEntry& entry, bool update);

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  void CountingThreadProc();
  void Send(int message, uintptr_t wParam, uintptr_t lParam);
  // Sorts every row by the current column (stable), their sizes read anew.
  void Sort();
  // Deletes the row and forgets its number.
  void DeleteItemAt(QTreeWidgetItem* row);
  // Deletes the entries of the numbers and their rows in one pass; 1 when
  // any was deleted.
  int DeleteFileEntries(const std::vector<unsigned int>& numbers, int bNotify);
  // Takes an entry out of the indexes (under the lock).
  void Unindex(const nyb::CUploadFileEntry& entry);
  // The row's place for a stable sort: the first row it sorts before.
  int SortedPlace(const QTreeWidgetItem* row) const;
  // What a batch owes: the selection put back, the last added row shown,
  // the dialog updated.
  void FlushBatch();
  void SetSelectionAside();
  void PutSelectionBack();
  // The status column's pictures: the entry complete, or still to count.
  const QIcon& StatusIcon(bool complete);
  // The entry (under the lock) or null.
  nyb::UploadEntryPtr EntryOfRow(const QTreeWidgetItem* row) const;
  // Local file paths of a drag, or nothing when it carries none or the list
  // is disabled.
  std::vector<std::u16string> DroppedPaths(const QMimeData* data) const;

  int m_nColumnCount = 4;
  int m_nSortColumn = 1;
  int m_bSortAscending = 1;
  CTessaroNybDoc* m_pDoc = nullptr;
  std::vector<nyb::UploadEntryPtr> m_vecEntries;
  // Under the lock: each entry by number with the order it was added in, the
  // folded names (same-name test) and the keys (overlap test, ordered by
  // code units, so the keys inside a folder are one run).
  struct Indexed {
    nyb::UploadEntryPtr entry;
    uint64_t order = 0;
  };
  std::unordered_map<unsigned int, Indexed> m_mapEntries;
  std::unordered_multimap<std::u16string, unsigned int> m_mapNames;
  std::multimap<std::u16string, unsigned int> m_mapKeys;
  uint64_t m_nAdded = 0;
  // UI thread: rows by number.
  std::unordered_map<unsigned int, QTreeWidgetItem*> m_mapRows;
  QIcon m_iconComplete;
  QIcon m_iconPending;
  // A row update changed a size since the rows were last sorted by it.
  bool m_bSizesChanged = false;
  // The batch's debts.
  int m_nBatchDepth = 0;
  bool m_bUpdateOwed = false;
  bool m_bScrollOwed = false;
  unsigned int m_nScrollTo = 0;
  bool m_bSelectionAside = false;
  std::vector<unsigned int> m_vecSelectedAside;
  unsigned int m_nCurrentAside = 0;
  ParentHandler m_sendToParent;
  std::thread m_thread;
  std::atomic<uint32_t> m_nThreadId{0};
  std::mutex m_sleepLock;
  std::condition_variable m_sleepWake;
};

// The array the counting thread reads, set with the list.
extern std::vector<nyb::UploadEntryPtr>* g_pUploadEntries;
