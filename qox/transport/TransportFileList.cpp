/*
 * Keeps the transport rows in two vectors under one process-wide critical section and shows each
 * active row as a tree line that carries the row's sequence number. InsertTransportEntry adds a
 * line, and the Line items sort through CompareFunc, which looks both rows up by sequence and
 * compares the chosen column. The remove paths first delete a row's transfer, then may send its
 * end command, then delete the line and the row. The context menu and OnCommand run the row
 * commands on the selected lines, and NotifyParent repaints and runs the refresh hook after each
 * change. Header clicks and border drags go through OnColumnClick and eventFilter to re-sort or
 * widen the status column.
 */
#include "qox/transport/TransportFileList.h"

#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QHeaderView>
#include <QMenu>
#include <QMouseEvent>
#include <QResizeEvent>
#include <algorithm>
#include <mutex>

#include "common/kvLog.h"
#include "common/kvMessage.h"
#include "common/kvStrUtil.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/format.h"
#include "platform/text.h"
#include "qox/transport/TransportFileListDelegate.h"
#include "qox/transport/TransportListIcons.h"
#include "transfer/engine/CPexTransportParam.h"
#include "transfer/engine/CTessaroTransfer.h"
#include "transfer/engine/CTransportFileEntry.h"
#include "ui/CallOnUi.h"
#include "ui/Modal.h"
#include "ui/Shell.h"

namespace {

constexpr char16_t kClass[] = u"CTransportFileList";
// Trace types of the list's lines.
constexpr int kTraceDebug = 2;
constexpr int kTraceInfo = 4;
constexpr int kTraceWarning = 8;

using Lock = std::lock_guard<platform::CriticalSection>;

// Builds the QString from an explicit length, so the view does not need a terminating null.
QString Q(std::u16string_view text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// Column 0 shows only the line icon and number, so its header label is empty.
const char16_t* const kHeaders[CTransportFileList::kColumnCount] = {
    u"", u"Subject", u"To/From", u"Entry Date", u"Total Size", u"Progress(Remain)", u"Status"};

// Natural order of two values: -1, 0 or 1.
template <typename T>
int Order(const T& a, const T& b) {
  // Needs only operator< on T, so it also serves types without a three-way comparison.
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Reduces QString::compare's arbitrary magnitudes to -1, 0 or 1, so results from different columns
// can be negated alike.
int Sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

// The statuses after which a removal may send the row's end command and Delete may remove the row
// at once.
bool IsFinalStatus(int status) {
  return status == COMPLETED || status == CRITICAL_ERROR || status == COLLECTION;
}

// Holds the rows' shared mutex for a while, or goes on without it.
class RowMutexHold {
 public:
  // With a null mutex it does not wait and reports not held. An abandoned wait still counts as
  // held, so the mutex is released later.
  RowMutexHold(const std::shared_ptr<platform::Mutex>& mutex, uint32_t timeoutMs) : mutex_(mutex) {
    if (!mutex_) return;
    const uint32_t result = platform::WaitForSingleObject(mutex_.get(), timeoutMs);
    held_ = result == platform::kWaitObject0 || result == platform::kWaitAbandoned;
  }
  // Releases only a mutex it actually got, so a timed-out wait never releases another owner's
  // hold.
  ~RowMutexHold() {
    if (held_) mutex_->Release();
  }
  RowMutexHold(const RowMutexHold&) = delete;
  RowMutexHold& operator=(const RowMutexHold&) = delete;
  bool held() const { return held_; }

 private:
  std::shared_ptr<platform::Mutex> mutex_;
  bool held_ = false;
};

}  // namespace

// A line of the list: sorted by the list's comparison of the rows.
class CTransportFileList::Line : public QTreeWidgetItem {
 public:
  explicit Line(CTransportFileList& list) : list_(list) {}
  // QTreeWidget's sort calls this with AscendingOrder only, and CompareFunc applies the direction
  // bit from SortParameter, so a descending sort comes from negated comparisons.
  bool operator<(const QTreeWidgetItem& other) const override {
    return list_.CompareFunc(SequenceOf(this), SequenceOf(&other), list_.SortParameter()) < 0;
  }

 private:
  CTransportFileList& list_;
};

// The icons are loaded before any line exists because InsertTransportEntry picks a line's icon
// from m_lineIcons.
CTransportFileList::CTransportFileList(QWidget* parent) : QTreeWidget(parent) {
  for (int index = 0; index < kLineIconCount; ++index) {
    m_lineIcons[index] = TransportLineIconImage(index);
  }
  m_pDelegate = new CTransportFileListDelegate(*this);
  setItemDelegate(m_pDelegate);
  connect(this, &QTreeWidget::itemSelectionChanged, this, [this] { NotifyParent(); });
  connect(this, &QTreeWidget::itemDoubleClicked, this,
          [this](QTreeWidgetItem*, int) { ShowDetail(); });
  connect(header(), &QHeaderView::sectionClicked, this,
          [this](int column) { OnColumnClick(column); });
  // Any section resize marks a drag in progress, and eventFilter turns the mouse release that
  // follows into OnHeaderEndTrack.
  connect(header(), &QHeaderView::sectionResized, this, [this] { m_bHeaderTracking = true; });
}

CTransportFileList::~CTransportFileList() { RemoveAllTransportEntries(); }

// A function-local static, so every list in the process shares this one section, created on first
// use.
platform::CriticalSection& CTransportFileList::CriticalSection() {
  static platform::CriticalSection section;
  return section;
}

int CTransportFileList::SetUpColumns() {
  // Full-row selection of any number of lines, no tree decoration.
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setAllColumnsShowFocus(true);
  setUniformRowHeights(true);
  setSortingEnabled(false);
  setIconSize(QSize(24, 24));
  // Keeps resizeEvent and InsertTransportEntry from refitting columns while the setup is still
  // setting widths.
  m_bSetUp = false;

  setColumnCount(kColumnCount);
  QStringList headers;
  for (const char16_t* header : kHeaders) headers << QString::fromUtf16(header);
  setHeaderLabels(headers);
  for (int column = 0; column < kColumnCount; ++column) {
    headerItem()->setTextAlignment(column, Qt::AlignLeft | Qt::AlignVCenter);
    if (column != kColumnSubject) setColumnWidth(column, kColumnWidths[column]);
  }
  // Starts column 0 wide enough for numbers up to kNumberFitAtSetUp, and InsertTransportEntry
  // widens it later only when a longer number appears.
  setColumnWidth(kColumnNumber,
                 std::max(kColumnWidths[kColumnNumber], NumberColumnWidth(kNumberFitAtSetUp)));
  setColumnWidth(kColumnStatus, StatusColumnWidth());
  QHeaderView* head = header();
  head->setStretchLastSection(false);
  head->setSectionsMovable(false);
  head->setSectionsClickable(true);
  head->setSortIndicatorShown(false);
  // The status column's border cannot be dragged.
  head->setSectionResizeMode(kColumnStatus, QHeaderView::Fixed);
  // Watches the header viewport so eventFilter sees the mouse presses and releases around border
  // drags.
  head->viewport()->installEventFilter(this);
  FitColumns();

  m_nSortColumn = kColumnSubject;
  m_bAscending = true;
  UpdateHeaderImages();
  // Sorts by subject ascending before setup is marked done.
  SortItems();
  m_bSetUp = true;
  return 0;
}

void CTransportFileList::FitColumns() {
  int others = 0;
  for (int column = 0; column < kColumnCount; ++column) {
    if (column != kColumnSubject) others += columnWidth(column);
  }
  // With a viewport 800 wide and the other columns at their defaults (30+100+110+100+230+100 =
  // 670), the subject gets 130; a narrower viewport still leaves it 100.
  setColumnWidth(kColumnSubject, std::max(viewport()->width() - others, kMinimumSubjectWidth));
}

int CTransportFileList::NumberColumnWidth(int number) const {
  // As the style lays a cell out: the icon, the number and their margins.
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  option.features |= QStyleOptionViewItem::HasDisplay | QStyleOptionViewItem::HasDecoration;
  option.text = QString::number(number);
  option.icon = m_lineIcons[0];
  option.decorationSize = iconSize();
  // Measures through the style instead of font metrics, so icon spacing and item margins are
  // counted.
  return style()->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), this).width();
}

int CTransportFileList::StatusColumnWidth() const {
  const QFontMetrics metrics(viewport()->font());
  int widest = 0;
  for (int status : {PREPARATION, WAITING, RUNNING, SUSPENDED, COMPLETED, COLLECTION,
                     TEMPORARY_ERROR, DELETING, CRITICAL_ERROR}) {
    widest =
        std::max(widest, metrics.horizontalAdvance(Q(CTransportFileEntry::StatusText(status))));
  }
  // The text starts a margin in from the left; as much is left on the right.
  const int margin = CTransportFileListDelegate::kStatusTextLeft;
  // Never narrower than the column's default width in kColumnWidths.
  return std::max(kColumnWidths[kColumnStatus], margin + widest + margin);
}

int CTransportFileList::FittingWidth() const {
  int columns = kMinimumSubjectWidth;
  for (int column = 0; column < kColumnCount; ++column) {
    if (column != kColumnSubject) columns += columnWidth(column);
  }
  // Adds the frame on both sides and room for a vertical scroll bar, so the width holds even when
  // the bar appears.
  return columns + 2 * frameWidth() +
         style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
}

void CTransportFileList::resizeEvent(QResizeEvent* event) {
  QTreeWidget::resizeEvent(event);
  if (m_bSetUp) FitColumns();
}

// --- rows and lines -----------------------------------------------------------

int CTransportFileList::SequenceOf(const QTreeWidgetItem* item) {
  if (item == nullptr) return 0;
  // The sequence is stored in column 0's UserRole; a line without it converts to 0.
  return item->data(kColumnNumber, Qt::UserRole).toInt();
}

QTreeWidgetItem* CTransportFileList::FindLine(int sequence) const {
  // Sequence 0 means "no sequence", so it never matches a line. The search is a linear scan, since
  // sorting moves lines.
  if (sequence == 0) return nullptr;
  for (int i = 0; i < topLevelItemCount(); ++i) {
    QTreeWidgetItem* line = topLevelItem(i);
    if (SequenceOf(line) == sequence) return line;
  }
  return nullptr;
}

void CTransportFileList::InsertTransportEntry(CTransportFileEntry* row) {
  if (row == nullptr) return;
  // The shown number is the line count plus one, not the row's sequence; the sequence goes only
  // into the UserRole data.
  const int number = topLevelItemCount() + 1;
  // The icon and the number both show: the column grows for a longer one.
  if (m_bSetUp && NumberColumnWidth(number) > columnWidth(kColumnNumber)) {
    setColumnWidth(kColumnNumber, NumberColumnWidth(number));
    FitColumns();
  }
  auto* line = new Line(*this);
  // Line numbers are assigned when a line is inserted, not when the list is sorted.
  line->setText(kColumnNumber, Q(platform::Format(u"%d", number)));
  line->setIcon(kColumnNumber, LineIcon(LineIconIndex(*row)));
  line->setText(kColumnSubject, Q(SubjectText(*row)));
  line->setText(kColumnAddress, Q(AddressText(*row)));
  line->setText(kColumnEntryDate, Q(EntryDateText(*row)));
  line->setText(kColumnTotalSize, Q(TotalSizeText(*row)));
  // Placeholder progress text until the delegate draws from the row. The trailing blanks pad the
  // cell text like ProgressText does.
  line->setText(kColumnProgress, QStringLiteral("--:--:-- [--- bps]") + QString(20, u' '));
  line->setText(kColumnStatus, Q(row->GetStatusText()));
  // This is what SequenceOf, FindLine and CompareFunc later use to get back to the row.
  line->setData(kColumnNumber, Qt::UserRole, row->m_nSequence);
  addTopLevelItem(line);
  SortItems();
  // Scrolls to the last line in sorted order, which is not necessarily the line just added.
  if (topLevelItemCount() > 0) scrollToItem(topLevelItem(topLevelItemCount() - 1));
  NotifyParent();
}

CTransportFileEntry* CTransportFileList::FindTransportEntry(int sequence) {
  // Recursive section, so callers that already hold it, like CompareFunc's callers and the Delete
  // passes, can call this.
  Lock lock(CriticalSection());
  for (CTransportFileEntry* row : m_vActiveEntries) {
    if (row != nullptr && row->m_nSequence == sequence) return row;
  }
  return nullptr;
}

bool CTransportFileList::IsDeliveryIdListed(std::u16string_view deliveryId) {
  if (deliveryId.empty()) return false;
  // Checks pending rows first, then active ones. Rows without parameters or with an empty id are
  // skipped, so an empty id never matches.
  for (const auto* rows : {&m_vPendingEntries, &m_vActiveEntries}) {
    for (const CTransportFileEntry* row : *rows) {
      if (row == nullptr || row->m_pParam == nullptr) continue;
      const std::u16string& id = row->m_pParam->m_strDeliveryId;
      if (!id.empty() && platform::EqualsNoCaseAscii(id, deliveryId)) return true;
    }
  }
  return false;
}

bool CTransportFileList::RemovePendingEntry(CTransportFileEntry* row) {
  // Compares pointers, so only this exact row object is taken out, and only its first occurrence.
  auto it = std::find(m_vPendingEntries.begin(), m_vPendingEntries.end(), row);
  if (it == m_vPendingEntries.end()) return false;
  m_vPendingEntries.erase(it);
  return true;
}

void CTransportFileList::DeleteTransfer(CTransportFileEntry* row) {
  if (row == nullptr || row->m_pTransfer == nullptr) return;
  CTessaroTransfer* transfer = row->m_pTransfer;
  const uint32_t worker = transfer->GetWorkerThreadId();
  if (worker != 0) {
    // A worker waiting for an answer of this thread must not wait for the
    // join below.
    ui::UiCallsCancelled cancelled(worker);
    delete transfer;
  } else {
    delete transfer;
  }
  // Clearing the pointer makes a second call on the same row do nothing.
  row->m_pTransfer = nullptr;
}

void CTransportFileList::RemoveRow(CTransportFileEntry* row, bool sendEndCommand) {
  // Waits at most kRowMutexWaitMs; a timeout is only logged, and the removal goes on.
  RowMutexHold hold(row->m_hMutex, kRowMutexWaitMs);
  if (!hold.held()) {
    WriteTrace(kTraceWarning, kClass, u"RemoveTransportEntry", __LINE__,
               u"The entry lock was not obtained; the entry is removed all the same.");
  }
  // The worker writes the row until it has ended.
  DeleteTransfer(row);
  // The end command goes only when the caller asks for it, a sender is set, and the row has a
  // final status after its transfer is gone.
  if (sendEndCommand && m_sendEndCommand && IsFinalStatus(row->GetStatus())) {
    m_sendEndCommand(row);
  }
  // Deleting the item removes it from the tree. When no line has this sequence, FindLine returns
  // null and nothing is deleted.
  delete FindLine(row->m_nSequence);
  delete row;
}

bool CTransportFileList::RemoveTransportEntry(int sequence) {
  bool found = false;
  {
    Lock lock(CriticalSection());
    // The index advances only past rows that do not match, so after an erase the same index is
    // checked again and every row with this sequence is removed.
    for (size_t i = 0; i < m_vActiveEntries.size();) {
      CTransportFileEntry* row = m_vActiveEntries[i];
      if (row == nullptr || row->m_nSequence != sequence) {
        ++i;
        continue;
      }
      found = true;
      m_vActiveEntries.erase(m_vActiveEntries.begin() + static_cast<std::ptrdiff_t>(i));
      // The row is erased from the vector before RemoveRow frees it, so the vector never holds a
      // freed pointer.
      RemoveRow(row, true);
    }
  }
  NotifyParent();
  return found;
}

void CTransportFileList::RemoveAllTransportEntries() {
  for (;;) {
    // The lock is taken and released once per row, and rows go from the back, so other threads can
    // run between removals.
    Lock lock(CriticalSection());
    if (m_vActiveEntries.empty()) break;
    CTransportFileEntry* row = m_vActiveEntries.back();
    m_vActiveEntries.pop_back();
    // Passes false, so removing everything never sends end commands.
    if (row != nullptr) RemoveRow(row, false);
  }
}

// --- selection and commands ------------------------------------------------------

std::vector<int> CTransportFileList::GetSelectedSequences() const {
  std::vector<int> sequences;
  // Walks the lines in their current order, so the first element is the topmost selected line.
  for (int i = 0; i < topLevelItemCount(); ++i) {
    const QTreeWidgetItem* line = topLevelItem(i);
    if (line->isSelected()) sequences.push_back(SequenceOf(line));
  }
  return sequences;
}

CTransportFileEntry* CTransportFileList::GetFirstSelectedEntry() {
  const std::vector<int> selected = GetSelectedSequences();
  if (selected.empty()) return nullptr;
  // A selected line whose row is gone yields null here, even if other selected rows exist.
  return FindTransportEntry(selected.front());
}

void CTransportFileList::DeleteTransportEntrySelected() {
  const std::vector<int> selected = GetSelectedSequences();
  bool unfinished = false;
  bool any = false;
  {
    Lock lock(CriticalSection());
    for (int sequence : selected) {
      // First pass only decides which question to ask: any selected row that is neither COMPLETED
      // nor DELETING makes it the cancel question.
      const CTransportFileEntry* row = FindTransportEntry(sequence);
      if (row == nullptr) continue;
      any = true;
      const int status = row->GetStatus();
      if (status != COMPLETED && status != DELETING) unfinished = true;
    }
  }
  if (!any) return;
  // The box is modal and runs while the critical section is released, so the scheduler keeps
  // running.
  const int answer = ui::Modal::Current().box(
      CkvMessage::LoadString(unfinished ? kTextCancelEntries : kTextDeleteEntries), u"",
      ui::kBoxOkCancel | ui::kBoxIconQuestion);
  if (answer != ui::kIdOk) return;
  // The rows are looked up again: the scheduler runs while the box is open
  // and may have collected some of them.
  for (int sequence : selected) {
    Lock lock(CriticalSection());
    CTransportFileEntry* row = FindTransportEntry(sequence);
    if (row == nullptr) continue;
    // A row already final or DELETING keeps its status. Any other row is asked to switch to
    // DELETING unless it has reached one of the listed statuses meanwhile.
    int status = row->GetStatus();
    if (!IsFinalStatus(status) && status != DELETING) {
      // The worker may finish meanwhile: a final status is never overwritten.
      if (row->SetStatusUnless(DELETING, {COMPLETED, CRITICAL_ERROR, COLLECTION, DELETING},
                               &status)) {
        continue;
      }
    }
    // Only rows with a final status are removed here, which also sends their end command; a row
    // that took DELETING stays listed.
    if (IsFinalStatus(status)) RemoveTransportEntry(sequence);
  }
  NotifyParent();
}

void CTransportFileList::RetryTransportEntrySelected() {
  for (int sequence : GetSelectedSequences()) {
    Lock lock(CriticalSection());
    CTransportFileEntry* row = FindTransportEntry(sequence);
    // Only rows in TEMPORARY_ERROR are set back to RUNNING; any other selected row is left as it
    // is.
    if (row == nullptr || row->GetStatus() != TEMPORARY_ERROR) continue;
    row->SetStatus(RUNNING);
    WriteTrace(kTraceDebug, kClass, u"RetryTransportEntrySelected", __LINE__,
               u"Update Entry Status to RUNNING");
  }
  NotifyParent();
}

void CTransportFileList::OpenDownloadFolder() {
  std::u16string folder;
  {
    Lock lock(CriticalSection());
    const CTransportFileEntry* row = GetFirstSelectedEntry();
    // Acts on the first selected line only, and only when it is a download.
    if (row == nullptr || row->m_nDirection != TRANSPORT_DOWNLOAD) return;
    const int status = row->GetStatus();
    // Any status numerically from PREPARATION through SUSPENDED leaves the folder unopened.
    if (status >= PREPARATION && status <= SUSPENDED) return;
    folder = row->GetStoreFolder();
  }
  // The folder is opened after the lock is released, so the box and the launcher run without the
  // section held.
  if (!OpenFolder(folder)) {
    WriteTrace(kTraceInfo, kClass, u"OpenDownloadFolder", __LINE__,
               u"The download folder could not be opened (%ls).", folder);
  }
}

bool CTransportFileList::OpenFolder(const std::u16string& folder) {
  // Captures the folder by value because the launcher may call this after OpenFolder has returned.
  const auto tell = [folder] {
    ui::Modal::Current().box(CkvMessage::LoadString(kTextCannotOpen) + u"\n\n" + folder, u"",
                             ui::kBoxOk | ui::kBoxIconExclamation);
  };
  // A launcher that fails once it has started tells the same.
  if (ui::Shell::Current().openLocal(folder, tell)) return true;
  // Saves the launch error across the box, so the caller still reads the failure's error code.
  const uint32_t error = platform::GetLastError();
  tell();
  platform::SetLastError(error);
  return false;
}

void CTransportFileList::ShowDetail() {
  CTransportFileEntry* row = GetFirstSelectedEntry();
  // Does nothing without a selection or without a detail handler.
  if (row != nullptr && m_onShowDetail) m_onShowDetail(row);
}

void CTransportFileList::OnCommand(int command) {
  switch (command) {
    case kCommandDelete:
      DeleteTransportEntrySelected();
      break;
    case kCommandRetry:
      RetryTransportEntrySelected();
      break;
    case kCommandShowDetail:
      ShowDetail();
      break;
    case kCommandOpenFolder:
      OpenDownloadFolder();
      break;
    default:
      break;
  }
}

std::unique_ptr<QMenu> CTransportFileList::CreateContextMenu() {
  const std::vector<int> selected = GetSelectedSequences();
  // Without a selected line there is no menu, and contextMenuEvent shows nothing.
  if (selected.empty()) return nullptr;
  bool retry = false;
  bool openFolder = false;
  {
    Lock lock(CriticalSection());
    for (int sequence : selected) {
      const CTransportFileEntry* row = FindTransportEntry(sequence);
      if (row == nullptr) continue;
      const int status = row->GetStatus();
      // Retry is enabled when any selected row is in TEMPORARY_ERROR or SUSPENDED.
      if (status == TEMPORARY_ERROR || status == SUSPENDED) retry = true;
    }
    if (selected.size() == 1) {
      const CTransportFileEntry* row = FindTransportEntry(selected.front());
      if (row != nullptr && row->m_nDirection == TRANSPORT_DOWNLOAD) {
        const int status = row->GetStatus();
        // Open Download Folder needs exactly one selected download row that is not in PREPARATION,
        // WAITING or RUNNING.
        openFolder = status != PREPARATION && status != WAITING && status != RUNNING;
      }
    }
  }
  // The action's data carries the command id that contextMenuEvent passes on to OnCommand.
  auto menu = std::make_unique<QMenu>(this);
  auto add = [&](int command, const char* text, bool enabled) {
    QAction* action = menu->addAction(QString::fromUtf8(text));
    action->setData(command);
    action->setEnabled(enabled);
  };
  add(kCommandDelete, "&Delete", true);
  add(kCommandRetry, "&Retry", retry);
  add(kCommandShowDetail, "&Show Detail", selected.size() == 1);
  add(kCommandOpenFolder, "&Open Download Folder", openFolder);
  return menu;
}

void CTransportFileList::contextMenuEvent(QContextMenuEvent* event) {
  std::unique_ptr<QMenu> menu = CreateContextMenu();
  if (!menu) return;
  // exec blocks until the menu closes. A dismissed menu returns null and runs no command.
  QAction* chosen = menu->exec(event->globalPos());
  if (chosen != nullptr) OnCommand(chosen->data().toInt());
}

void CTransportFileList::NotifyParent() {
  // Repaints because the delegate draws progress and status from the rows, which change without
  // the item texts changing.
  viewport()->update();
  if (m_onRefresh) m_onRefresh();
}

// --- sorting ---------------------------------------------------------------------

uint32_t CTransportFileList::SortParameter() const {
  // For example, column 3 ascending gives 0x80000003, and CompareFunc masks the bit off again to
  // get the column.
  return static_cast<uint32_t>(m_nSortColumn) | (m_bAscending ? kSortAscending : 0u);
}

int CTransportFileList::CompareFunc(int64_t item1, int64_t item2, uint32_t sortParameter) {
  WriteTrace(kTraceDebug, kClass, u"CompareFunc", __LINE__, u"Enter Function");
  // The sequences come from the lines' UserRole data, and each lookup takes the critical section
  // itself.
  CTransportFileEntry* row1 = FindTransportEntry(static_cast<int>(item1));
  CTransportFileEntry* row2 = FindTransportEntry(static_cast<int>(item2));
  // A line whose row is gone sorts before a row that exists, and two such lines compare equal.
  if (row1 == nullptr && row2 == nullptr) return 0;
  if (row1 == nullptr) return -1;
  if (row2 == nullptr) return 1;
  // Both rows share one recursive mutex; it is taken once per row.
  RowMutexHold hold1(row1->m_hMutex, platform::kInfinite);
  RowMutexHold hold2(row2->m_hMutex, platform::kInfinite);

  // Columns outside 0 to 6 reach the default case and compare equal in either direction.
  const int column = static_cast<int>(sortParameter & ~kSortAscending);
  const bool ascending = (sortParameter & kSortAscending) != 0;
  int result = 0;
  switch (column) {
    case kColumnNumber:
      // The larger direction first.
      result = Order(row2->m_nDirection, row1->m_nDirection);
      break;
    case kColumnSubject: {
      WriteTrace(kTraceDebug, kClass, u"CompareFunc", __LINE__, u"if(nSortColumn==SUBJECT)");
      const QString subject1 = Q(row1->m_strSubject).trimmed();
      const QString subject2 = Q(row2->m_strSubject).trimmed();
      WriteTrace(kTraceDebug, kClass, u"csFilename1", __LINE__, u"%ls", subject1.toStdU16String());
      WriteTrace(kTraceDebug, kClass, u"csFilename2", __LINE__, u"%ls", subject2.toStdU16String());
      // Leading and trailing white space is ignored, and letters compare without case.
      result = Sign(subject1.compare(subject2, Qt::CaseInsensitive));
      WriteTrace(kTraceDebug, kClass, u"retVal", __LINE__, u"retVal:%d", result);
      break;
    }
    case kColumnAddress:
      result = Sign(Q(AddressText(*row1)).compare(Q(AddressText(*row2)), Qt::CaseInsensitive));
      break;
    case kColumnEntryDate:
      result = Order(row1->m_tEntryTime, row2->m_tEntryTime);
      break;
    case kColumnTotalSize:
      result = Order(TotalBytes(*row1), TotalBytes(*row2));
      break;
    case kColumnProgress:
      result = Order(row1->GetProgressPercent(), row2->GetProgressPercent());
      break;
    case kColumnStatus:
      result = Order(row1->GetStatus(), row2->GetStatus());
      break;
    default:
      WriteTrace(kTraceDebug, kClass, u"CompareFunc", __LINE__, u"Return Function");
      return 0;
  }
  // A descending sort negates the result: a row with the larger entry time then gets -1 and comes
  // first.
  return ascending ? result : -result;
}

void CTransportFileList::SortItems() {
  // The lines compare through CompareFunc with the sort parameter, which
  // carries the direction itself.
  sortItems(m_nSortColumn, Qt::AscendingOrder);
}

void CTransportFileList::OnColumnClick(int column) {
  // Ignores clicks outside the seven columns.
  if (column < 0 || column >= kColumnCount) return;
  // Clicking the sort column again flips its direction, while a new column always starts
  // ascending.
  if (column == m_nSortColumn) {
    m_bAscending = !m_bAscending;
  } else {
    m_nSortColumn = column;
    m_bAscending = true;
  }
  UpdateHeaderImages();
  SortItems();
}

void CTransportFileList::UpdateHeaderImages() {
  for (int column = 0; column < kColumnCount; ++column) {
    // Only the sort column carries an arrow; the other headers get a null icon.
    headerItem()->setIcon(column,
                          column == m_nSortColumn ? TransportSortIconImage(m_bAscending) : QIcon());
  }
}

int CTransportFileList::HeaderImage(int column) const {
  // Any column without a header icon reports -1, as do columns out of range.
  if (column < 0 || column >= columnCount() || headerItem()->icon(column).isNull()) return -1;
  return column == m_nSortColumn ? (m_bAscending ? 0 : 1) : -1;
}

void CTransportFileList::OnHeaderEndTrack() {
  int used = 0;
  for (int column = 0; column < kColumnCount; ++column) used += columnWidth(column);
  // Compares the viewport width with the sum of all column widths after the drag.
  const int free = viewport()->width() - used;
  if (free == 0) {
    setColumnWidth(kColumnStatus, columnWidth(kColumnProgress) + columnWidth(kColumnStatus));
  } else if (free > 0) {
    // Gives any width left over to the status column; when the columns overrun the viewport,
    // nothing changes.
    setColumnWidth(kColumnStatus, columnWidth(kColumnStatus) + free);
  }
}

bool CTransportFileList::eventFilter(QObject* watched, QEvent* event) {
  // The end of a border drag on the header: the button goes up after the
  // sections were resized.
  if (watched == header()->viewport()) {
    if (event->type() == QEvent::MouseButtonPress) {
      m_bHeaderTracking = false;
    } else if (event->type() == QEvent::MouseButtonRelease && m_bHeaderTracking) {
      m_bHeaderTracking = false;
      OnHeaderEndTrack();
    }
  }
  // Events are never consumed here, so the header still handles every press and release.
  return QTreeWidget::eventFilter(watched, event);
}

// --- what the cells show -----------------------------------------------------------

uint64_t CTransportFileList::GetRemainingSeconds(const CTransportFileEntry& row) {
  const uint64_t total = TotalBytes(row);
  // A row with no declared bytes has nothing to estimate.
  if (total == 0) return 0;
  const int64_t start = row.m_tStartTime.load();
  // Counts from the start time once it is set, otherwise from the entry time.
  const int64_t elapsed = TransportNow() - (start != 0 ? start : row.m_tEntryTime);
  const uint64_t done = row.m_ullDoneBytes.load();
  // No time passed, a done count above the total, or nothing done yet: each gives 0 instead of a
  // guess.
  if (elapsed <= 0 || done > total || done == 0) return 0;
  // Mean bits per second. With 250000 of 1000000 bytes done in 10 s, the rate is 200000 bits/s and
  // the result is 750000*8/200000 = 30 s.
  const uint64_t rate = done * 8 / static_cast<uint64_t>(elapsed);
  // A rate that rounds down to 0 is reported as unknown rather than dividing by it.
  if (rate == 0) return kUnknownSeconds;
  return (total - done) * 8 / rate;
}

std::u16string CTransportFileList::ProgressText(const CTransportFileEntry& row) {
  const std::u16string blanks(20, u' ');
  const int status = row.GetStatus();
  if (row.GetProgressPercent() > 99 || status == SUSPENDED || status == COLLECTION ||
      status == CRITICAL_ERROR || status == DELETING || status == TEMPORARY_ERROR) {
    // A finished (over 99 percent), suspended, collected, failed or deleting row shows no progress
    // text.
    return {};
  }
  const uint64_t remaining = GetRemainingSeconds(row);
  // Before any byte is done the cell shows the placeholder.
  if (remaining == 0 && row.m_ullDoneBytes.load() == 0) return u"--:--:-- [---bps]" + blanks;
  std::u16string text;
  // Time is shown only for a known, nonzero estimate. For example, 3725 s gives " 01:02:05", 125 s
  // gives " 02:05" and 400000 s gives " >111 hours".
  if (remaining != 0 && remaining != kUnknownSeconds) {
    const uint64_t hours = remaining / 3600;
    const uint32_t minutes = static_cast<uint32_t>(remaining % 3600 / 60);
    const uint32_t seconds = static_cast<uint32_t>(remaining % 60);
    if (hours > 99) {
      text = platform::Format(u" >%llu hours", hours);
    } else if (hours > 0) {
      text = platform::Format(u" %02llu:%02lu:%02lu", hours, minutes, seconds);
    } else {
      text = platform::Format(u" %02lu:%02lu", minutes, seconds);
    }
  }
  if (remaining != kUnknownSeconds) {
    // The throughput is left out when the rate is unknown, so such a row shows only the blanks.
    text += platform::Format(u" [%sbps]", FormatSiValue(row.m_ullTransportThroughput.load()));
  }
  // Twenty blanks are always appended, matching the placeholder set at insertion.
  return text + blanks;
}

uint32_t CTransportFileList::LineColor(int status, int direction) {
  // RUNNING rows are coloured by direction (white when they have neither), three other statuses
  // have fixed colours, and every other status is white.
  switch (status) {
    case RUNNING:
      if (direction == TRANSPORT_UPLOAD) return kColorRunningUpload;
      if (direction == TRANSPORT_DOWNLOAD) return kColorRunningDownload;
      return kColorWhite;
    case COMPLETED:
      return kColorCompleted;
    case TEMPORARY_ERROR:
      return kColorTemporaryError;
    case CRITICAL_ERROR:
      return kColorCriticalError;
    default:
      return kColorWhite;
  }
}

uint32_t CTransportFileList::LineColor(const CTransportFileEntry& row) {
  return LineColor(row.GetStatus(), row.m_nDirection);
}

QColor CTransportFileList::ColorOf(uint32_t colorRef) {
  // Takes red from the low byte and blue from the third byte; kColorCriticalError 0x0000FF, for
  // example, gives red 255, green 0, blue 0.
  return QColor(static_cast<int>(colorRef & 0xFF), static_cast<int>((colorRef >> 8) & 0xFF),
                static_cast<int>((colorRef >> 16) & 0xFF));
}

int CTransportFileList::LineIconIndex(const CTransportFileEntry& row) {
  // Any nonzero request flag picks the accelerated icon.
  const bool accelerated = row.m_bAccelerationRequested != 0;
  if (row.m_nDirection == TRANSPORT_UPLOAD) {
    return accelerated ? kLineIconAcceleratedUpload : kLineIconUpload;
  }
  if (row.m_nDirection == TRANSPORT_DOWNLOAD) {
    return accelerated ? kLineIconAcceleratedDownload : kLineIconDownload;
  }
  return -1;
}

const QIcon& CTransportFileList::LineIcon(int index) const {
  // Out-of-range indexes, including LineIconIndex's -1, get the empty icon.
  if (index < 0 || index >= kLineIconCount) return m_noIcon;
  return m_lineIcons[index];
}

uint64_t CTransportFileList::TotalBytes(const CTransportFileEntry& row) {
  // Upload rows count their upload total, and download rows count their download total.
  if (row.m_nDirection == TRANSPORT_UPLOAD) return row.m_ullUploadTotalBytes;
  if (row.m_nDirection == TRANSPORT_DOWNLOAD) return row.m_ullDownloadTotalBytes;
  return 0;
}

std::u16string CTransportFileList::SubjectText(const CTransportFileEntry& row) {
  return row.m_strSubject;
}

std::u16string CTransportFileList::AddressText(const CTransportFileEntry& row) {
  if (row.m_nDirection == TRANSPORT_UPLOAD) return row.m_strAddressTo;
  // Uploads show the recipient, and downloads show the sender.
  if (row.m_nDirection == TRANSPORT_DOWNLOAD) return row.m_strFrom;
  return {};
}

std::u16string CTransportFileList::EntryDateText(const CTransportFileEntry& row) {
  platform::SystemTime t;
  // The entry time is converted to local time as month/day hour:minute:second with no year; the
  // cell is empty if the conversion fails.
  if (!platform::FileTimeToLocalSystemTime(platform::UnixTimeToFileTime(row.m_tEntryTime, 0), &t)) {
    return {};
  }
  return platform::Format(u"%02u/%02u %02u:%02u:%02u", t.month, t.day, t.hour, t.minute, t.second);
}

std::u16string CTransportFileList::TotalSizeText(const CTransportFileEntry& row) {
  int files = 0;
  if (row.m_nDirection == TRANSPORT_UPLOAD) {
    files = row.m_nUploadFileCount;
  } else if (row.m_nDirection == TRANSPORT_DOWNLOAD) {
    files = row.m_nDownloadFileCount;
  } else {
    return {};
  }
  // The size, a slash and the file count; "s" is added only for two or more files, so 0 and 1 read
  // as "file".
  return platform::Format(u"%s/%u file%s", FormatByteSize(TotalBytes(row)),
                          static_cast<uint32_t>(files), files >= 2 ? u"s" : u"");
}
