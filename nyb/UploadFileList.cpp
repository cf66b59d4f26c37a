/*
 * A Qt tree list that shows each upload entry as one row, keeps the rows sorted by a chosen
 * column, and runs the thread that counts folders. Each entry sits in m_vecEntries in the order it
 * was added, and is indexed by number (with its add order), by case-folded name, by path key and
 * by row. AddFileEntry fills these indexes under the list lock, and Unindex and the delete methods
 * empty them. The counting thread picks an entry under the same lock, takes that entry's m_hMutex,
 * and counts outside the lock. It then tells the parent through m_sendToParent on the UI thread.
 * Setup must run before counting, because it makes the lock and starts the thread; a Batch holds
 * scrolling, selection and updates back until the outermost Batch ends.
 */
#include "nyb/UploadFileList.h"

#include <QContextMenuEvent>
#include <QCursor>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileIconProvider>
#include <QHeaderView>
#include <QItemSelection>
#include <QItemSelectionModel>
#include <QMenu>
#include <QMimeData>
#include <QSignalBlocker>
#include <QStyle>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "common/kvLog.h"
#include "common/kvMessage.h"
#include "common/kvStrUtil.h"
#include "nyb/FileFolderDialog.h"
#include "nyb/TessaroNybDoc.h"
#include "platform/format.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "ui/CallOnUi.h"
#include "ui/IconProvider.h"
#include "ui/Modal.h"
#include "ui/Shell.h"

// Points at the list's entry vector while the list lives: the constructor sets it, and the
// destructor clears it only if it still points at this list.
std::vector<nyb::UploadEntryPtr>* g_pUploadEntries = nullptr;
// Defined with the dialog, which makes and deletes them.
extern std::unique_ptr<std::recursive_mutex> g_csUploadList;
// 1 while the counting thread should keep looping; Setup sets it and StopCounting clears it under
// m_sleepLock.
extern std::atomic<int> g_bCountingThreadRun;

namespace {

using nyb::CUploadFileEntry;
using nyb::UploadEntryPtr;

const char16_t kClass[] = u"CUploadFileList";
// Column 0 holds the entry number under kNumberRole, and under kStatusRole it holds 1 once the row
// is complete and 0 while it is pending.
constexpr int kNumberRole = Qt::UserRole;
constexpr int kStatusRole = Qt::UserRole + 1;

// The length is passed, so the view needs no terminating zero.
QString Q(std::u16string_view text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// Only two or more take the "s": 1 gives "1 file", 3 gives "3 files" and 0 gives "0 file".
std::u16string Plural(int64_t n) { return n >= 2 ? u"s" : u""; }

// The name of an entry for the same-name test: the last component of the
// path for a folder, the name for a file.
std::u16string NameOf(const CUploadFileEntry& e) {
  return e.m_nType == CUploadFileEntry::kTypeFolder ? GetPathFileName(e.m_csPath) : e.m_csName;
}

// The overlap key: the path, or "/" for the root.
std::u16string KeyOf(const CUploadFileEntry& e) { return e.m_csPath.empty() ? u"/" : e.m_csPath; }

// Dereferences the lock without a check, so it is only for code that runs after Setup made it,
// such as the counting thread.
std::recursive_mutex& ListLock() { return *g_csUploadList; }

// The lock, or none when the dialog has not made it (a list on its own).
std::unique_lock<std::recursive_mutex> LockList() {
  // An empty unique_lock owns no mutex, so the caller goes on unlocked.
  if (!g_csUploadList) return {};
  return std::unique_lock<std::recursive_mutex>(ListLock());
}

// What a row sorts by, taken from its entry when the row is placed and
// read anew before every sort of all rows: the comparison never looks an
// entry up, and a count that ends while rows go in moves no row under the
// search for a place.
struct SortKeys {
  bool folder = false;
  std::u16string name;
  // 0 until the size is counted, so an uncounted entry sorts with the smallest.
  uint64_t size = 0;
  // Folded once here, so that column 3 compares without regard to case and without folding during
  // the sort.
  std::u16string foldedFolder;
};

// A snapshot of the entry's atomics, taken at one moment, so that later counts do not change a key
// during a sort or a search.
SortKeys KeysOf(const CUploadFileEntry& e) {
  SortKeys k;
  k.folder = e.m_nType.load() == CUploadFileEntry::kTypeFolder;
  k.name = e.m_csName;
  k.size = e.m_bSizeCounted.load() != 0 ? e.m_nTotalSize.load() : 0;
  k.foldedFolder = platform::FoldCase(e.GetFolderPath());
  return k;
}

// Turns any compare result into -1, 0 or 1; for example a result of 5 gives 1.
int Sign(int c) { return (c > 0) - (c < 0); }

// The ascending comparison of two rows by a column: folders before files,
// then names by code units; sizes; folder paths without regard to case.
int CompareKeys(const SortKeys& a, const SortKeys& b, int column) {
  // Any column outside 1 to 3 makes every pair equal. In column 1 a folder "b" comes before a file
  // "a", and between two names "B" (0x42) comes before "a" (0x61).
  switch (column) {
    case 1:
      if (a.folder != b.folder) return a.folder ? -1 : 1;
      return Sign(a.name.compare(b.name));
    case 2:
      return a.size < b.size ? -1 : (b.size < a.size ? 1 : 0);
    case 3:
      return Sign(a.foldedFolder.compare(b.foldedFolder));
  }
  return 0;
}

class CUploadRow : public QTreeWidgetItem {
 public:
  explicit CUploadRow(unsigned int number) : number(number) {}
  // Qt's sort of all rows: ascending by the list's column (Qt turns it
  // round for descending, keeping equal rows in their order).
  bool operator<(const QTreeWidgetItem& other) const override {
    // A row that is not yet in a tree has no list, and sorts by name.
    const auto* list = static_cast<const CUploadFileList*>(treeWidget());
    const int column = list != nullptr ? list->sortColumn() : 1;
    // The cast holds because InsertEntryItem puts only CUploadRow items into the list.
    return CompareKeys(keys, static_cast<const CUploadRow&>(other).keys, column) < 0;
  }

  // The number never changes; it ties the row to its entry through m_mapEntries and m_mapRows.
  const unsigned int number;
  SortKeys keys;
};

// Every top-level item is a CUploadRow, so the static cast is sound for rows of this list.
CUploadRow* RowOf(QTreeWidgetItem* item) { return static_cast<CUploadRow*>(item); }
const CUploadRow* RowOf(const QTreeWidgetItem* item) {
  return static_cast<const CUploadRow*>(item);
}

}  // namespace

// Batches may nest: each one raises the depth, and InsertEntryItem defers its work while the depth
// is above 0.
CUploadFileList::Batch::Batch(CUploadFileList& list)
    : m_list(list), m_flush([&list] { list.FlushBatch(); }) {
  ++m_list.m_nBatchDepth;
}

CUploadFileList::Batch::~Batch() {
  // Only the outermost Batch flushes: the selection that was set aside, the owed scroll and the
  // owed update.
  if (--m_list.m_nBatchDepth == 0) m_list.FlushBatch();
}

// Both keys must be absolute. Equal keys overlap; otherwise the shorter key must be a prefix of
// the longer one and be followed there by '/'. For example "/a/b" holds "/a/b/c" but not "/a/bc",
// and "/" holds every absolute key. Keys of the same length that differ fail the prefix test, so
// the index past the prefix is read only when the inner key is longer.
bool PathsOverlap(std::u16string_view newKey, std::u16string_view existingKey) {
  if (newKey.empty() || existingKey.empty() || newKey.front() != u'/' ||
      existingKey.front() != u'/') {
    WriteLog(CkvLog::kInfo, kClass, u"FindOverlapping", __LINE__,
             u"A path that is not absolute overlaps nothing: %s, %s", newKey, existingKey);
    return false;
  }
  if (newKey == existingKey) return true;
  const bool newLonger = newKey.size() > existingKey.size();
  const std::u16string_view container = newLonger ? existingKey : newKey;
  const std::u16string_view inner = newLonger ? newKey : existingKey;
  if (inner.substr(0, container.size()) != container) return false;
  if (container == u"/") return true;
  return inner[container.size()] == u'/';
}

// Any change of selection reaches the parent as an update, and the custom menu policy sends right
// clicks to ShowRowMenu.
CUploadFileList::CUploadFileList(QWidget* parent) : QTreeWidget(parent) {
  setRootIsDecorated(false);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setContextMenuPolicy(Qt::CustomContextMenu);
  connect(this, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { ShowRowMenu(at); });
  connect(this, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateCtrl(); });
  g_pUploadEntries = &m_vecEntries;
}

// The thread is stopped first, so that it no longer walks m_vecEntries while the entries are
// cleared; the clear is quiet.
CUploadFileList::~CUploadFileList() {
  StopCounting();
  DeleteAllFileEntries(1);
  if (g_pUploadEntries == &m_vecEntries) g_pUploadEntries = nullptr;
}

// Sets up columns, colours, the sort and drops, then makes the list lock if the dialog has not,
// and starts the counting thread once. The lock must exist before the thread starts, because the
// thread locks it without a check.
void CUploadFileList::Setup(CTessaroNybDoc* doc) {
  m_pDoc = doc;
  setColumnCount(m_nColumnCount);
  setHeaderLabels(
      {QString(), QStringLiteral("Name"), QStringLiteral("Size"), QStringLiteral("Full Path")});
  header()->resizeSection(0, 24);
  header()->resizeSection(1, 180);
  header()->resizeSection(2, 120);
  header()->setStretchLastSection(true);
  header()->setSectionsClickable(true);
  connect(header(), &QHeaderView::sectionClicked, this, [this](int c) { SortByColumn(c); });
  // If any one colour component is outside 0 to 255, the whole background stays white.
  const auto inRange = [](int c) { return c >= 0 && c <= 255; };
  QColor back(Qt::white);
  if (doc != nullptr && inRange(doc->m_nDaRed) && inRange(doc->m_nDaGreen) &&
      inRange(doc->m_nDaBlue)) {
    back = QColor(doc->m_nDaRed, doc->m_nDaGreen, doc->m_nDaBlue);
  }
  QPalette p = palette();
  p.setColor(QPalette::Base, back);
  setPalette(p);
  m_nSortColumn = 1;
  m_bSortAscending = 1;
  Sort();
  setAcceptDrops(true);
  viewport()->setAcceptDrops(true);
  setDropIndicatorShown(false);
  // Made before the thread below, which calls ListLock unconditionally.
  if (!g_csUploadList) g_csUploadList = std::make_unique<std::recursive_mutex>();
  if (!m_thread.joinable()) {
    g_bCountingThreadRun = 1;
    m_thread = std::thread([this] { CountingThreadProc(); });
  }
}

std::u16string CUploadFileList::SizeText(const CUploadFileEntry& e, bool update) {
  const std::u16string unknown = update ? u"???" : u"---";
  const bool sized = e.m_bSizeCounted.load() != 0;
  const std::u16string size = sized ? FormatByteSize(e.m_nTotalSize.load()) : unknown;
  if (e.m_nType.load() == CUploadFileEntry::kTypeFile) return size;
  const char16_t* counted = update ? u"%s/%u file%s" : u"%s / %u file%s";
  const char16_t* uncounted = update ? u"%s/%s files" : u"%s / %s files";
  if (e.m_bFilesCounted.load() != 0) {
    const int n = e.m_nFileCount.load();
    return platform::Format(counted, size, static_cast<unsigned>(n), Plural(n));
  }
  return platform::Format(uncounted, size, unknown);
}

// The entry goes into every index under the list lock, and its row is inserted after the lock is
// let go. The name and key maps take duplicates, and m_nAdded gives each entry a rising add order
// that the find methods compare.
UploadEntryPtr CUploadFileList::AddFileEntry(UploadEntryPtr entry) {
  // Folded here once: the same-name test of every later entry compares it.
  entry->m_csFoldedName = platform::FoldCase(NameOf(*entry));
  {
    auto guard = LockList();
    m_vecEntries.push_back(entry);
    m_mapEntries[entry->m_nNumber] = Indexed{entry, ++m_nAdded};
    m_mapNames.emplace(entry->m_csFoldedName, entry->m_nNumber);
    m_mapKeys.emplace(KeyOf(*entry), entry->m_nNumber);
  }
  InsertEntryItem(entry);
  return entry;
}

// Makes the row, keyed and placed by its sort keys. At insertion only a file without rejections
// counts as complete; a folder starts as pending until a count updates it.
void CUploadFileList::InsertEntryItem(const UploadEntryPtr& entry) {
  const CUploadFileEntry& e = *entry;
  auto* row = new CUploadRow(e.m_nNumber);
  const bool complete =
      e.m_nType.load() == CUploadFileEntry::kTypeFile && e.m_vecErrorFiles.empty();
  row->setData(0, kStatusRole, complete ? 1 : 0);
  row->setIcon(0, StatusIcon(complete));
  // A path the icon provider cannot place still gets its row, with a generic
  // icon: an entry without a row would be pushed unseen.
  const std::u16string key = KeyOf(e);
  std::optional<QIcon> icon = ui::IconProvider::Current().smallIcon(key);
  if (!icon) {
    icon = QFileIconProvider().icon(e.m_nType.load() == CUploadFileEntry::kTypeFolder
                                        ? QFileIconProvider::Folder
                                        : QFileIconProvider::File);
  }
  row->setIcon(1, *icon);
  row->setText(1, Q(e.m_csName.empty() ? e.m_csPath : e.m_csName));
  row->setText(2, Q(SizeText(e, false)));
  row->setText(3, Q(e.GetFolderPath()));
  row->setData(0, kNumberRole, e.m_nNumber);
  row->keys = KeysOf(e);
  // Sizes that changed since the last sort by size leave the rows out of
  // order for the search: they are sorted again first, as every row would
  // be at an insertion.
  if (m_nSortColumn == 2 && m_bSizesChanged) Sort();
  // Inside a batch the selection is set aside before the first insertion.
  if (m_nBatchDepth > 0) SetSelectionAside();
  insertTopLevelItem(SortedPlace(row), row);
  m_mapRows[e.m_nNumber] = row;
  // In a batch only the last inserted row is remembered for the scroll, and the parent is told
  // once, at the flush.
  if (m_nBatchDepth > 0) {
    m_bScrollOwed = true;
    m_nScrollTo = e.m_nNumber;
    m_bUpdateOwed = true;
    return;
  }
  scrollToItem(row);
  UpdateCtrl();
}

// A binary search for the first row that sorts after the new one, so rows with equal keys keep
// their add order. For example, with ascending sizes [1, 3, 5] and a new size of 3: middle 1
// compares equal, so low becomes 2; middle 2 gives 3 < 5, so high becomes 2; the place is 2, after
// the existing 3. A descending sort negates the comparison.
int CUploadFileList::SortedPlace(const QTreeWidgetItem* row) const {
  const SortKeys& keys = RowOf(row)->keys;
  const bool ascending = m_bSortAscending != 0;
  int low = 0;
  int high = topLevelItemCount();
  while (low < high) {
    const int middle = low + (high - low) / 2;
    const int r = CompareKeys(keys, RowOf(topLevelItem(middle))->keys, m_nSortColumn);
    if ((ascending ? r : -r) < 0) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return low;
}

// Collects numbers in the order of the selection's ranges. The seen marks drop rows that are
// covered by more than one range, and ranges under a parent are skipped.
std::vector<unsigned int> CUploadFileList::SelectedNumbers() const {
  // By the selection's row ranges: a row found from its item is searched
  // for once its place has moved.
  std::vector<unsigned int> numbers;
  std::vector<char> seen(static_cast<size_t>(topLevelItemCount()), 0);
  for (const QItemSelectionRange& range : selectionModel()->selection()) {
    if (range.parent().isValid()) continue;
    for (int row = range.top(); row <= range.bottom(); ++row) {
      if (row < 0 || static_cast<size_t>(row) >= seen.size() || seen[row] != 0) continue;
      seen[row] = 1;
      numbers.push_back(RowOf(topLevelItem(row))->number);
    }
  }
  return numbers;
}

bool CUploadFileList::HasSelection() const { return selectionModel()->hasSelection(); }

// The clear runs with the selection model's signals blocked, so the parent hears nothing of it.
void CUploadFileList::SetSelectionAside() {
  // Rows inserted among selected ones would split the selection at every
  // insertion; the selection goes aside, as numbers, until the batch is
  // flushed.
  if (m_bSelectionAside || !HasSelection()) return;
  m_vecSelectedAside = SelectedNumbers();
  const QTreeWidgetItem* current = currentItem();
  m_nCurrentAside = current != nullptr ? RowOf(current)->number : 0;
  m_bSelectionAside = true;
  const QSignalBlocker quiet(selectionModel());
  selectionModel()->clear();
}

// Rows whose number was set aside are selected again as contiguous runs, one range each. For
// example, selected rows 2, 3 and 5 give [2..3] and [5..5]. Rows that were deleted meanwhile are
// simply not found. The current row is restored with NoUpdate, so it does not change the selection
// itself.
void CUploadFileList::PutSelectionBack() {
  if (!m_bSelectionAside) return;
  m_bSelectionAside = false;
  const std::unordered_set<unsigned int> numbers(m_vecSelectedAside.begin(),
                                                 m_vecSelectedAside.end());
  m_vecSelectedAside.clear();
  // Runs of selected rows, selected at once.
  QItemSelection selection;
  QAbstractItemModel* m = model();
  const int last = m->columnCount() - 1;
  const int rows = topLevelItemCount();
  for (int i = 0; i < rows;) {
    if (numbers.count(RowOf(topLevelItem(i))->number) == 0) {
      ++i;
      continue;
    }
    int end = i;
    while (end + 1 < rows && numbers.count(RowOf(topLevelItem(end + 1))->number) != 0) ++end;
    selection.select(m->index(i, 0), m->index(end, last));
    i = end + 1;
  }
  {
    const QSignalBlocker quiet(selectionModel());
    if (QTreeWidgetItem* current = FindRow(m_nCurrentAside)) {
      selectionModel()->setCurrentIndex(indexFromItem(current), QItemSelectionModel::NoUpdate);
    }
    selectionModel()->select(selection, QItemSelectionModel::Select);
  }
  viewport()->update();
}

// The selection comes back first. The scroll then goes to the last inserted row if that row still
// exists, and the parent is updated once.
void CUploadFileList::FlushBatch() {
  PutSelectionBack();
  if (m_bScrollOwed) {
    m_bScrollOwed = false;
    if (QTreeWidgetItem* row = FindRow(m_nScrollTo)) scrollToItem(row);
  }
  if (m_bUpdateOwed) {
    m_bUpdateOwed = false;
    UpdateCtrl();
  }
}

// Both icons are made the first time either is asked for, and each is returned by reference from
// then on.
const QIcon& CUploadFileList::StatusIcon(bool complete) {
  // Made once: a style reads the pictures of an icon each time it makes one.
  if (m_iconComplete.isNull()) {
    m_iconComplete = style()->standardIcon(QStyle::SP_DialogApplyButton);
    m_iconPending = style()->standardIcon(QStyle::SP_BrowserReload);
  }
  return complete ? m_iconComplete : m_iconPending;
}

// The icon only ever turns to complete. A folder needs both its size and its files counted. The
// row's sort key is left as it is; a size that differs from it only raises m_bSizesChanged, so the
// next insertion under the size sort sorts again first.
void CUploadFileList::UpdateEntryItem(QTreeWidgetItem* row, const CUploadFileEntry& e) {
  if (row == nullptr) return;
  const bool sized = e.m_bSizeCounted.load() != 0;
  const bool complete = e.m_nType.load() == CUploadFileEntry::kTypeFile
                            ? sized
                            : sized && e.m_bFilesCounted.load() != 0;
  if (complete) {
    row->setData(0, kStatusRole, 1);
    row->setIcon(0, StatusIcon(true));
  }
  row->setText(2, Q(SizeText(e, true)));
  const uint64_t size = sized ? e.m_nTotalSize.load() : 0;
  if (size != RowOf(row)->keys.size) m_bSizesChanged = true;
}

QTreeWidgetItem* CUploadFileList::FindRow(unsigned int number) const {
  const auto it = m_mapRows.find(number);
  return it == m_mapRows.end() ? nullptr : it->second;
}

// The number is taken out of m_mapRows before deletion; Qt deletes an item out of its tree.
void CUploadFileList::DeleteItemAt(QTreeWidgetItem* row) {
  if (row == nullptr) return;
  m_mapRows.erase(RowOf(row)->number);
  delete row;
}

// Removes from each multimap only the pair that carries this number, so other entries with the
// same name or key stay indexed.
void CUploadFileList::Unindex(const CUploadFileEntry& entry) {
  const unsigned int number = entry.m_nNumber;
  m_mapEntries.erase(number);
  for (auto [it, end] = m_mapNames.equal_range(entry.m_csFoldedName); it != end; ++it) {
    if (it->second == number) {
      m_mapNames.erase(it);
      break;
    }
  }
  for (auto [it, end] = m_mapKeys.equal_range(KeyOf(entry)); it != end; ++it) {
    if (it->second == number) {
      m_mapKeys.erase(it);
      break;
    }
  }
}

int CUploadFileList::DeleteFileEntry(unsigned int number, int bNotify) {
  return DeleteFileEntries({number}, bNotify);
}

// Each doomed entry gets m_bValid = 0 before its lock is tried, so that a running count stops at
// its next item. The wait is up to one second per entry, and the entry is removed from the list
// either way. The gone list holds a reference to each removed entry until the block ends, after
// its rows are gone and any lock that was taken is let go. Numbers that are not in the list are
// ignored. The result is 1 if any entry was removed.
int CUploadFileList::DeleteFileEntries(const std::vector<unsigned int>& numbers, int bNotify) {
  const char16_t method[] = u"DeleteFileEntry";
  WriteLog(CkvLog::kInfo, kClass, method, __LINE__, u"DeleteFileEntry: Check Point 1");
  const std::unordered_set<unsigned int> doomed(numbers.begin(), numbers.end());
  std::vector<QTreeWidgetItem*> rows;
  int deleted = 0;
  bool selectionChanged = false;
  {
    auto guard = LockList();
    // The selection is put back before rows go.
    PutSelectionBack();
    // The dialog hears of a changed selection once, after the pass: its
    // update could delete entries itself.
    const QSignalBlocker quiet(this);
    std::vector<UploadEntryPtr> kept;
    kept.reserve(m_vecEntries.size());
    std::vector<std::pair<UploadEntryPtr, bool>> gone;
    for (const UploadEntryPtr& entry : m_vecEntries) {
      if (doomed.count(entry->m_nNumber) == 0) {
        kept.push_back(entry);
        continue;
      }
      WriteLog(CkvLog::kInfo, kClass, method, __LINE__, u"DeleteFileEntry: Check Point Loop-in 1");
      entry->m_bValid = 0;
      const bool locked = entry->m_hMutex.try_lock_for(std::chrono::milliseconds(1000));
      if (!locked) {
        // The count still holds it: the count keeps its own reference and
        // stops at its next item.
        WriteLog(CkvLog::kInfo, kClass, method, __LINE__,
                 u"Could not get Upload Entry Lock: "
                 u"g_lpcMessage->LoadString(CkvMessage::MessageDialogCanNotInterLock)");
      }
      Unindex(*entry);
      if (QTreeWidgetItem* row = FindRow(entry->m_nNumber)) {
        rows.push_back(row);
        selectionChanged = selectionChanged || row->isSelected();
      }
      gone.emplace_back(entry, locked);
      deleted = 1;
      WriteLog(CkvLog::kInfo, kClass, method, __LINE__, u"DeleteFileEntry: Check Point Loop-in 8");
    }
    m_vecEntries.swap(kept);
    // A few rows go one by one; many go in one pass: every row is taken
    // out and the others are put back in their order.
    constexpr size_t kOneByOne = 32;
    // For more than 32 rows, every row is taken out and the rows that stay are put back in their
    // order; the doomed rows, now outside the tree, are then deleted below.
    if (rows.size() > kOneByOne) {
      std::unordered_set<QTreeWidgetItem*> going(rows.begin(), rows.end());
      QList<QTreeWidgetItem*> all = invisibleRootItem()->takeChildren();
      QList<QTreeWidgetItem*> staying;
      staying.reserve(all.size());
      for (QTreeWidgetItem* row : all) {
        if (going.count(row) == 0) staying.push_back(row);
      }
      addTopLevelItems(staying);
    }
    for (QTreeWidgetItem* row : rows) DeleteItemAt(row);
    // Locks are let go only after the rows are deleted, and only the ones that try_lock_for won.
    for (auto& [entry, locked] : gone) {
      if (locked) entry->m_hMutex.unlock();
    }
  }
  if (bNotify != 0 || selectionChanged) UpdateCtrl();
  WriteLog(CkvLog::kInfo, kClass, method, __LINE__, u"DeleteFileEntry: Check Point 7");
  return deleted;
}

// Goes from the last entry to the first. Each lock is taken and at once let go, only to wait, up
// to three seconds per entry, for a count to let go. Clearing the tree deletes every row with
// signals blocked. The result is always 1.
int CUploadFileList::DeleteAllFileEntries(int bQuiet) {
  {
    auto guard = LockList();
    PutSelectionBack();
    for (auto it = m_vecEntries.rbegin(); it != m_vecEntries.rend(); ++it) {
      const UploadEntryPtr& entry = *it;
      entry->m_bValid = 0;
      if (entry->m_hMutex.try_lock_for(std::chrono::milliseconds(3000))) entry->m_hMutex.unlock();
    }
    m_vecEntries.clear();
    m_mapEntries.clear();
    m_mapNames.clear();
    m_mapKeys.clear();
    m_mapRows.clear();
    const QSignalBlocker quiet(this);
    clear();
  }
  if (bQuiet == 0) UpdateCtrl();
  return 1;
}

int CUploadFileList::DeleteSelectedEntries() {
  // The real selection is put back before SelectedNumbers reads it.
  PutSelectionBack();
  DeleteFileEntries(SelectedNumbers(), 1);
  return 1;
}

// The selection that was set aside is dropped, not restored.
void CUploadFileList::ClearSelection() {
  auto guard = LockList();
  m_bSelectionAside = false;
  m_vecSelectedAside.clear();
  clearSelection();
  setCurrentItem(nullptr);
}

// The index is in add order, not row order; an index out of range gives null.
UploadEntryPtr CUploadFileList::GetFileEntryAt(int index) const {
  auto guard = LockList();
  if (index < 0 || static_cast<size_t>(index) >= m_vecEntries.size()) return nullptr;
  return m_vecEntries[static_cast<size_t>(index)];
}

UploadEntryPtr CUploadFileList::FindFileEntry(unsigned int number) const {
  auto guard = LockList();
  const auto it = m_mapEntries.find(number);
  return it == m_mapEntries.end() ? nullptr : it->second.entry;
}

// Among entries with the same folded name, returns the one with the highest add order.
UploadEntryPtr CUploadFileList::FindSameName(const CUploadFileEntry& entry) const {
  auto guard = LockList();
  const std::u16string name = platform::FoldCase(NameOf(entry));
  // The last one added, where an unchecked add made more than one.
  const Indexed* last = nullptr;
  for (auto [it, end] = m_mapNames.equal_range(name); it != end; ++it) {
    const auto found = m_mapEntries.find(it->second);
    if (found != m_mapEntries.end() && (last == nullptr || found->second.order > last->order)) {
      last = &found->second;
    }
  }
  return last != nullptr ? last->entry : nullptr;
}

// Collects the entry with the key itself, every folder above it, and every key inside it, and
// returns the one added last. For "/a/b", the loop finds "/a/b", then "/a" at i = 2 and "/" at i =
// 0; the run then takes every key that starts with "/a/b/". KeyOf never gives an empty key, so
// front() is sound.
UploadEntryPtr CUploadFileList::FindOverlapping(const CUploadFileEntry& entry) const {
  auto guard = LockList();
  const std::u16string key = KeyOf(entry);
  if (key.front() != u'/') {
    WriteLog(CkvLog::kInfo, kClass, u"FindOverlapping", __LINE__,
             u"A path that is not absolute overlaps nothing: %s", key);
    return nullptr;
  }
  const Indexed* last = nullptr;
  const auto consider = [&](unsigned int number) {
    const auto found = m_mapEntries.find(number);
    if (found != m_mapEntries.end() && (last == nullptr || found->second.order > last->order)) {
      last = &found->second;
    }
  };
  const auto equal = [&](const std::u16string& k) {
    for (auto [it, end] = m_mapKeys.equal_range(k); it != end; ++it) consider(it->second);
  };
  // The same key, and each folder that holds it ("/" holds every key).
  equal(key);
  for (size_t i = key.size(); i-- > 0;) {
    if (key[i] == u'/') equal(i == 0 ? std::u16string(u"/") : key.substr(0, i));
  }
  // The keys inside it: one run of the ordered keys.
  const std::u16string inside = key == u"/" ? key : key + u'/';
  // The keys that start with the prefix are adjacent in sorted order, so the run stops at the
  // first key without it.
  for (auto it = m_mapKeys.lower_bound(inside);
       it != m_mapKeys.end() && it->first.compare(0, inside.size(), inside) == 0; ++it) {
    consider(it->second);
  }
  return last != nullptr ? last->entry : nullptr;
}

// An empty list counts as fully counted, giving 1; the same holds for sizes below.
int CUploadFileList::IsAllFilesCounted() const {
  auto guard = LockList();
  for (const UploadEntryPtr& e : m_vecEntries) {
    if (e->m_bFilesCounted.load() == 0) return 0;
  }
  return 1;
}

int CUploadFileList::IsAllSizeCounted() const {
  auto guard = LockList();
  for (const UploadEntryPtr& e : m_vecEntries) {
    if (e->m_bSizeCounted.load() == 0) return 0;
  }
  return 1;
}

uint64_t CUploadFileList::GetTotalSize() const {
  // The dialog asks only once every size is final, so nothing is counted
  // here (a count on this thread would race the counting thread).
  auto guard = LockList();
  uint64_t total = 0;
  for (const UploadEntryPtr& e : m_vecEntries) total += e->m_nTotalSize.load();
  return total;
}

// The count of rows, which can differ from the count of entries.
int CUploadFileList::GetItemCount() const { return topLevelItemCount(); }

void CUploadFileList::Send(int message, uintptr_t wParam, uintptr_t lParam) {
  if (m_sendToParent) m_sendToParent(message, wParam, lParam, nullptr);
}

void CUploadFileList::UpdateCtrl() {
  if (!m_sendToParent) return;
  WriteLog(CkvLog::kInfo, kClass, u"UpdateCtrl", __LINE__, u"SendMessage(WM_LIST_UPDATE, 0, NULL)");
  Send(WM_LIST_UPDATE, 0, 0);
}

UploadEntryPtr CUploadFileList::EntryOfRow(const QTreeWidgetItem* row) const {
  return row == nullptr ? nullptr : FindFileEntry(RowOf(row)->number);
}

// Column 0 is not sortable. A click on the sorted column turns the order round; a click on another
// column sorts it ascending.
void CUploadFileList::SortByColumn(int column) {
  if (column < 1 || column > 3) return;
  if (column == m_nSortColumn) {
    m_bSortAscending = m_bSortAscending != 0 ? 0 : 1;
  } else {
    m_nSortColumn = column;
    m_bSortAscending = 1;
  }
  Sort();
}

// The keys of every row are read anew from the entries under the list lock; a row whose entry is
// gone keeps its old keys. With fewer than two rows there is nothing to sort, so only the
// indicator is set.
void CUploadFileList::Sort() {
  header()->setSortIndicatorShown(true);
  const Qt::SortOrder order = m_bSortAscending != 0 ? Qt::AscendingOrder : Qt::DescendingOrder;
  {
    // The sizes as they are now.
    auto guard = LockList();
    for (int i = 0; i < topLevelItemCount(); ++i) {
      CUploadRow* row = RowOf(topLevelItem(i));
      const auto it = m_mapEntries.find(row->number);
      if (it != m_mapEntries.end()) row->keys = KeysOf(*it->second.entry);
    }
  }
  m_bSizesChanged = false;
  // Qt's stable sort keeps the selection and the current row.
  if (topLevelItemCount() > 1) {
    sortItems(m_nSortColumn, order);
  } else {
    header()->setSortIndicator(m_nSortColumn, order);
  }
}

// A cancel clears the selection instead of deleting.
void CUploadFileList::OnDelete() {
  const int answer = ui::Modal::Current().box(CkvMessage::LoadString(1102), u"Delete",
                                              ui::kBoxOkCancel | ui::kBoxIconExclamation);
  if (answer == ui::kIdOk) {
    DeleteSelectedEntries();
  } else {
    ClearSelection();
  }
}

// Only the first selected row is opened, and only if it is a file or a folder. Whether the
// launcher fails at once or after it has started, the user sees the same box.
void CUploadFileList::OnOpen() {
  const QList<QTreeWidgetItem*> rows = selectedItems();
  if (rows.isEmpty()) return;
  const UploadEntryPtr entry = EntryOfRow(rows.first());
  if (!entry) return;
  const int type = entry->m_nType.load();
  if (type != CUploadFileEntry::kTypeFile && type != CUploadFileEntry::kTypeFolder) return;
  const auto tell = [] { ui::Modal::Current().box(CkvMessage::LoadString(1075), u"", ui::kBoxOk); };
  // A launcher that fails once it has started tells the same.
  if (!ui::Shell::Current().openLocal(KeyOf(*entry), tell)) tell();
}

// Open is enabled only when exactly one row is selected and its entry is a file or a folder. The
// menu belongs to the caller and is deleted when its pointer goes.
std::unique_ptr<QMenu> CUploadFileList::MakeRowMenu() {
  const QList<QTreeWidgetItem*> rows = selectedItems();
  if (rows.isEmpty()) return nullptr;
  const bool japanese = CkvMessage::Current() != nullptr && CkvMessage::Current()->Japanese() == 1;
  auto menu = std::make_unique<QMenu>(this);
  QAction* del = menu->addAction(japanese ? QStringLiteral("削除") : QStringLiteral("Delete"));
  QAction* open = menu->addAction(japanese ? QStringLiteral("開く") : QStringLiteral("Open"));
  const UploadEntryPtr entry = rows.size() == 1 ? EntryOfRow(rows.first()) : nullptr;
  open->setEnabled(entry && (entry->m_nType.load() == CUploadFileEntry::kTypeFile ||
                             entry->m_nType.load() == CUploadFileEntry::kTypeFolder));
  connect(del, &QAction::triggered, this, [this] { OnDelete(); });
  connect(open, &QAction::triggered, this, [this] { OnOpen(); });
  return menu;
}

void CUploadFileList::ShowRowMenu(const QPoint& at) {
  if (std::unique_ptr<QMenu> menu = MakeRowMenu()) menu->exec(viewport()->mapToGlobal(at));
}

// Opens the selection first, then lets the tree do its own double-click handling.
void CUploadFileList::mouseDoubleClickEvent(QMouseEvent* event) {
  OnOpen();
  QTreeWidget::mouseDoubleClickEvent(event);
}

// A disabled list takes no drops. URLs that are not local files are skipped, so a drop made only
// of them is ignored.
std::vector<std::u16string> CUploadFileList::DroppedPaths(const QMimeData* data) const {
  std::vector<std::u16string> paths;
  if (!isEnabled() || data == nullptr || !data->hasUrls()) return paths;
  for (const QUrl& url : data->urls()) {
    // Local files only, each path taken whole.
    if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdU16String());
  }
  return paths;
}

void CUploadFileList::dragEnterEvent(QDragEnterEvent* event) {
  if (DroppedPaths(event->mimeData()).empty()) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
}

void CUploadFileList::dragMoveEvent(QDragMoveEvent* event) {
  if (DroppedPaths(event->mimeData()).empty()) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
}

void CUploadFileList::dropEvent(QDropEvent* event) {
  const std::vector<std::u16string> paths = DroppedPaths(event->mimeData());
  if (paths.empty()) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  setFocus();
  // The paths go to the parent by pointer and live only for the length of this call.
  if (m_sendToParent) m_sendToParent(WM_LIST_DROPFILES, 0, 0, &paths);
}

// Each pass takes the first due entry in add order while holding the list lock, waiting up to 500
// ms for each entry's lock. It then counts outside the list lock and reports through the UI
// thread. When no entry is due and no wait failed, it reports busy 0. Between passes it sleeps 500
// ms, or until StopCounting wakes it.
void CUploadFileList::CountingThreadProc() {
  m_nThreadId = platform::GetCurrentThreadId();
  const auto send = [this](int message, uintptr_t w, uintptr_t l) {
    // The handler runs on the UI thread while this thread waits.
    ui::CallOnUi([this, message, w, l] { Send(message, w, l); });
  };
  while (g_bCountingThreadRun.load() == 1) {
    UploadEntryPtr counted;
    bool waitedInVain = false;
    {
      std::unique_lock<std::recursive_mutex> guard(ListLock());
      for (size_t i = 0; g_bCountingThreadRun.load() == 1 && i < m_vecEntries.size(); ++i) {
        const UploadEntryPtr entry = m_vecEntries[i];
        const bool due = entry->m_bValid.load() == 1 &&
                         (entry->m_bFilesCounted.load() == 0 || entry->m_bSizeCounted.load() == 0);
        if (!due) continue;
        // A lock that is still held means a deletion or another hold is on it; the entry is tried
        // again next pass, and the idle report is skipped.
        if (!entry->LockForCount(std::chrono::milliseconds(500))) {
          waitedInVain = true;
          continue;
        }
        counted = entry;
        break;
      }
    }
    if (counted) {
      const unsigned int number = counted->m_nNumber;
      send(WM_LIST_BUSY, 1, 1);
      if (counted->m_bSizeCounted.load() == 0) counted->CountCountents(1, nullptr);
      // A deleted entry is not reported, because its row and indexes may already be gone.
      if (counted->m_bValid.load() == 1) send(WM_LIST_UPDATE, 1, number);
      counted->Unlock();
    } else if (!waitedInVain && g_bCountingThreadRun.load() == 1) {
      send(WM_LIST_BUSY, 1, 0);
    }
    // The reference is let go before the sleep, so a deleted entry is not kept alive while the
    // thread waits.
    counted.reset();
    std::unique_lock<std::mutex> sleep(m_sleepLock);
    m_sleepWake.wait_for(sleep, std::chrono::milliseconds(500),
                         [] { return g_bCountingThreadRun.load() != 1; });
  }
}

// The flag is set under m_sleepLock, so the sleeping thread cannot miss it between its check and
// its wait. Marking every entry invalid stops a running count. The loop waits until the thread has
// stored its id, because UiCallsCancelled needs it to cancel that thread's waits during the join.
// Calls with no thread running return at once.
void CUploadFileList::StopCounting() {
  if (!m_thread.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(m_sleepLock);
    g_bCountingThreadRun = 0;
  }
  m_sleepWake.notify_all();
  {
    // A running count stops at its next item.
    auto guard = LockList();
    for (const UploadEntryPtr& e : m_vecEntries) e->m_bValid = 0;
  }
  // A box or message the thread waits for is answered "cancelled", so the
  // join cannot wait for this thread.
  while (m_nThreadId.load() == 0) std::this_thread::yield();
  {
    ui::UiCallsCancelled cancelled(m_nThreadId.load());
    m_thread.join();
  }
  m_nThreadId = 0;
}
