#pragma once
// The transport list: the rows of the transfer manager and the list that
// shows them. It owns the rows in two vectors, the pending rows (whose start
// reply has not been handled) and the active rows (which the scheduler
// runs, one line each), both guarded by the process-wide critical section
// CriticalSection(). A line carries its row's sequence number and is found
// by it, never by its position; the progress and status cells are drawn by
// CTransportFileListDelegate from the row itself.
//
// Every cell is plain text. The list reads rows only through the engine's
// accessors. Removing a row deletes its transfer first (the worker's calls
// onto the UI thread are cancelled and the worker joined), so no row is
// freed under a running worker.
//
// How a program uses it: the main dialog makes it, calls SetUpColumns once,
// sets the refresh handler (its menu states), the detail handler (Show
// Detail) and lets the scheduler set the end-command sender; the start
// handling moves rows from PendingEntries() to ActiveEntries() under the
// critical section and calls InsertTransportEntry.
// How a test uses it: builds rows without exchangers, puts them in
// ActiveEntries() and inserts them, answers the Delete box with a
// ScriptedModal, and paints one cell through the delegate into a QImage.

#include <QIcon>
#include <QTreeWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sync.h"

class CTransportFileEntry;
class CTransportFileListDelegate;
class QMenu;

class CTransportFileList : public QTreeWidget {
 public:
  static constexpr int kColumnCount = 7;
  enum Column : int {
    kColumnNumber = 0,
    kColumnSubject = 1,
    kColumnAddress = 2,
    kColumnEntryDate = 3,
    kColumnTotalSize = 4,
    kColumnProgress = 5,
    kColumnStatus = 6,
  };
  // The widths of the columns other than the subject, which takes the rest
  // (at least kMinimumSubjectWidth). Column 0 and the status column are
  // made wider where their icon and number, or their longest status text,
  // need more in the list's font.
  static constexpr int kColumnWidths[kColumnCount] = {30, 0, 100, 110, 100, 230, 100};
  // Column 0 is set up wide enough for line numbers up to this one.
  static constexpr int kNumberFitAtSetUp = 999;
  static constexpr int kMinimumSubjectWidth = 100;

  // The row commands, as the main dialog's menu numbers them.
  static constexpr int kCommandDelete = 32777;
  static constexpr int kCommandRetry = 32779;
  static constexpr int kCommandShowDetail = 32780;
  static constexpr int kCommandOpenFolder = 32796;

  // The questions of Delete: delete finished entries, or stop running ones.
  static constexpr uint32_t kTextDeleteEntries = 1102;
  static constexpr uint32_t kTextCancelEntries = 1104;
  // The box when a folder cannot be opened, followed by the folder's path.
  static constexpr uint32_t kTextCannotOpen = 1075;

  // A sort parameter is the column, with this bit set when ascending.
  static constexpr uint32_t kSortAscending = 0x80000000u;

  // How long a removal waits for the rows' shared mutex before it goes on.
  static constexpr uint32_t kRowMutexWaitMs = 1000;

  // Line colours, as COLORREF values (0x00BBGGRR).
  static constexpr uint32_t kColorRunningUpload = 0xE0FFE0;
  static constexpr uint32_t kColorRunningDownload = 0xFFE0E0;
  static constexpr uint32_t kColorCompleted = 0xE0E0E0;
  static constexpr uint32_t kColorTemporaryError = 0x00FFFF;
  static constexpr uint32_t kColorCriticalError = 0x0000FF;
  static constexpr uint32_t kColorWhite = 0xFFFFFF;
  // Progress bar colours.
  static constexpr uint32_t kColorBarUpload = 0x40C040;
  static constexpr uint32_t kColorBarDownload = 0xC04040;

  // The remaining time when it cannot be estimated.
  static constexpr uint64_t kUnknownSeconds = ~uint64_t{0};

  explicit CTransportFileList(QWidget* parent = nullptr);
  // Removes the active rows (RemoveAllTransportEntries). Pending rows belong
  // to the start handling that placed them.
  ~CTransportFileList() override;
  CTransportFileList(const CTransportFileList&) = delete;
  CTransportFileList& operator=(const CTransportFileList&) = delete;

  // The process-wide critical section of the two vectors; recursive, since a
  // scheduler tick holds it and removes rows.
  static platform::CriticalSection& CriticalSection();

  // The rows; the caller holds the critical section.
  std::vector<CTransportFileEntry*>& PendingEntries() { return m_vPendingEntries; }
  std::vector<CTransportFileEntry*>& ActiveEntries() { return m_vActiveEntries; }

  // Styles, the header pictures, the seven columns, the sort by column 1
  // ascending. 0 on success (a Qt list cannot fail to add a column).
  int SetUpColumns();
  bool IsSetUp() const { return m_bSetUp; }
  // Column 1 takes the width the other columns leave, at least 100.
  void FitColumns();
  // The width column 0 needs to show a line icon beside this line number.
  int NumberColumnWidth(int number) const;
  // The width the status column needs for its longest text.
  int StatusColumnWidth() const;
  // The width the list needs to show every column, the subject at its
  // least, without scrolling sideways (a vertical scroll bar included).
  int FittingWidth() const;

  // Appends the line of an active row, sorts and tells the parent.
  void InsertTransportEntry(CTransportFileEntry* row);
  // The active row with that sequence number, or null.
  CTransportFileEntry* FindTransportEntry(int sequence);
  // True when a pending or active row carries this non-empty delivery id,
  // compared without case. The caller holds the critical section.
  bool IsDeliveryIdListed(std::u16string_view deliveryId);
  // Takes the row out of the pending rows without deleting it. The caller
  // holds the critical section.
  bool RemovePendingEntry(CTransportFileEntry* row);
  // Removes and deletes every active row with that number: its transfer
  // first, then, for a finished, failed or collected row that still holds
  // its exchanger, its end command; then its line and the row. Tells the
  // parent. False when no row had that number.
  bool RemoveTransportEntry(int sequence);
  // Removes and deletes every active row, transfers first; sends nothing.
  void RemoveAllTransportEntries();

  // The commands of the context menu and of the main dialog's menu.
  void DeleteTransportEntrySelected();
  void RetryTransportEntrySelected();
  void OpenDownloadFolder();
  void ShowDetail();
  // Opens a download folder with the desktop's program for folders. When
  // that fails (no such program, or the folder is gone) a box tells the
  // user, with the folder's path; false then. A launcher that fails after
  // it started gets the same box once it has ended (true was returned).
  static bool OpenFolder(const std::u16string& folder);
  // Runs one of the four commands by id.
  void OnCommand(int command);

  // The row of the first selected line (in list order), or null.
  CTransportFileEntry* GetFirstSelectedEntry();
  // The sequence numbers of the selected lines, in list order.
  std::vector<int> GetSelectedSequences() const;

  // The context menu for the current selection; null without a selection.
  std::unique_ptr<QMenu> CreateContextMenu();

  // The sort comparison of two lines' sequence numbers: -1, 0 or 1 (an
  // unknown row sorts before a known one).
  int CompareFunc(int64_t item1, int64_t item2, uint32_t sortParameter);
  // A click on a column's header: the sort column toggles its direction,
  // another column sorts ascending.
  void OnColumnClick(int column);
  void SortItems();
  int SortColumn() const { return m_nSortColumn; }
  bool SortAscendingOrder() const { return m_bAscending; }
  uint32_t SortParameter() const;
  // The header picture of a column: 0 ascending, 1 descending, -1 none.
  int HeaderImage(int column) const;
  // After the user dragged a column border: the status column takes the
  // free width.
  void OnHeaderEndTrack();

  // The sequence number of a line; 0 for a line without one.
  static int SequenceOf(const QTreeWidgetItem* item);
  // The line of a sequence number, or null.
  QTreeWidgetItem* FindLine(int sequence) const;

  // --- what the cells show ---------------------------------------------------
  // Seconds left by the mean rate since the row started running (the time
  // the user spent choosing its folder is not transfer time; a row that has
  // not started counts from its entry time): 0 when there is nothing to
  // estimate, kUnknownSeconds when the rate is 0.
  static uint64_t GetRemainingSeconds(const CTransportFileEntry& row);
  // The text of the progress cell after its bar.
  static std::u16string ProgressText(const CTransportFileEntry& row);
  // The line colour (COLORREF) by status and direction.
  static uint32_t LineColor(int status, int direction);
  static uint32_t LineColor(const CTransportFileEntry& row);
  // A COLORREF as a colour.
  static QColor ColorOf(uint32_t colorRef);
  // The line icon's index by direction and acceleration; -1 for neither.
  static int LineIconIndex(const CTransportFileEntry& row);
  // The picture of a line icon index; an empty icon for -1.
  const QIcon& LineIcon(int index) const;
  // The declared byte count of the row's direction; 0 for neither.
  static uint64_t TotalBytes(const CTransportFileEntry& row);
  // The texts of columns 1 to 4.
  static std::u16string SubjectText(const CTransportFileEntry& row);
  static std::u16string AddressText(const CTransportFileEntry& row);
  static std::u16string EntryDateText(const CTransportFileEntry& row);
  static std::u16string TotalSizeText(const CTransportFileEntry& row);

  // --- hooks ---------------------------------------------------------------
  // What the main dialog does after list changes (its menu states).
  void SetRefreshHandler(std::function<void()> handler) { m_onRefresh = std::move(handler); }
  // Show Detail and a double-click: the detail dialog of a row.
  void SetShowDetailHandler(std::function<void(CTransportFileEntry*)> handler) {
    m_onShowDetail = std::move(handler);
  }
  // The end command of a row that a removal finds finished (the scheduler's).
  void SetEndCommandSender(std::function<void(CTransportFileEntry*)> sender) {
    m_sendEndCommand = std::move(sender);
  }
  // Repaints the lines and runs the refresh handler.
  void NotifyParent();

  // Deletes the row's transfer, if any: cancels its worker's calls onto the
  // UI thread, then ends and joins the worker. UI thread only.
  static void DeleteTransfer(CTransportFileEntry* row);

  CTransportFileListDelegate* delegate() const { return m_pDelegate; }

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class Line;
  // Removes one row under the critical section: its transfer, its end
  // command when asked and due, its line, the row.
  void RemoveRow(CTransportFileEntry* row, bool sendEndCommand);
  void UpdateHeaderImages();

  static constexpr int kLineIconCount = 6;
  QIcon m_lineIcons[kLineIconCount];
  QIcon m_noIcon;
  std::vector<CTransportFileEntry*> m_vPendingEntries;
  std::vector<CTransportFileEntry*> m_vActiveEntries;
  int m_nSortColumn = 1;
  bool m_bAscending = true;
  bool m_bSetUp = false;
  bool m_bHeaderTracking = false;
  CTransportFileListDelegate* m_pDelegate = nullptr;
  std::function<void()> m_onRefresh;
  std::function<void(CTransportFileEntry*)> m_onShowDetail;
  std::function<void(CTransportFileEntry*)> m_sendEndCommand;
};
