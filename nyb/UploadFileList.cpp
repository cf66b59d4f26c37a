#include "nyb/UploadFileList.h"

#include <QContextMenuEvent>
#include <QCursor>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileIconProvider>
#include <QHeaderView>
#include <QMenu>
#include <QMimeData>
#include <QStyle>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <unordered_map>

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

std::vector<nyb::UploadEntryPtr>* g_pUploadEntries = nullptr;
// Defined with the dialog, which makes and deletes them.
extern std::unique_ptr<std::recursive_mutex> g_csUploadList;
extern std::atomic<int> g_bCountingThreadRun;

namespace {

using nyb::CUploadFileEntry;
using nyb::UploadEntryPtr;

const char16_t kClass[] = u"CUploadFileList";
constexpr int kNumberRole = Qt::UserRole;
constexpr int kStatusRole = Qt::UserRole + 1;

QString Q(std::u16string_view text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

std::u16string Plural(int64_t n) { return n >= 2 ? u"s" : u""; }

// The name of an entry for the same-name test: the last component of the
// path for a folder, the name for a file.
std::u16string NameOf(const CUploadFileEntry& e) {
  return e.m_nType == CUploadFileEntry::kTypeFolder ? GetPathFileName(e.m_csPath) : e.m_csName;
}

// The overlap key: the path, or "/" for the root.
std::u16string KeyOf(const CUploadFileEntry& e) { return e.m_csPath.empty() ? u"/" : e.m_csPath; }

std::recursive_mutex& ListLock() { return *g_csUploadList; }

// The lock, or none when the dialog has not made it (a list on its own).
std::unique_lock<std::recursive_mutex> LockList() {
  if (!g_csUploadList) return {};
  return std::unique_lock<std::recursive_mutex>(ListLock());
}

}  // namespace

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

CUploadFileList::CUploadFileList(QWidget* parent) : QTreeWidget(parent) {
  setRootIsDecorated(false);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setContextMenuPolicy(Qt::CustomContextMenu);
  connect(this, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { ShowRowMenu(at); });
  connect(this, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateCtrl(); });
  g_pUploadEntries = &m_vecEntries;
}

CUploadFileList::~CUploadFileList() {
  StopCounting();
  DeleteAllFileEntries(1);
  if (g_pUploadEntries == &m_vecEntries) g_pUploadEntries = nullptr;
}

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

UploadEntryPtr CUploadFileList::AddFileEntry(UploadEntryPtr entry) {
  // Folded here once: the same-name test of every later entry compares it.
  entry->m_csFoldedName = platform::FoldCase(NameOf(*entry));
  {
    auto guard = LockList();
    m_vecEntries.push_back(entry);
  }
  InsertEntryItem(entry);
  return entry;
}

void CUploadFileList::InsertEntryItem(const UploadEntryPtr& entry) {
  const CUploadFileEntry& e = *entry;
  auto* row = new QTreeWidgetItem;
  const bool complete =
      e.m_nType.load() == CUploadFileEntry::kTypeFile && e.m_vecErrorFiles.empty();
  row->setData(0, kStatusRole, complete ? 1 : 0);
  row->setIcon(
      0, style()->standardIcon(complete ? QStyle::SP_DialogApplyButton : QStyle::SP_BrowserReload));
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
  addTopLevelItem(row);
  Sort();
  scrollToItem(row);
  UpdateCtrl();
}

void CUploadFileList::UpdateEntryItem(QTreeWidgetItem* row, const CUploadFileEntry& e) {
  if (row == nullptr) return;
  const bool sized = e.m_bSizeCounted.load() != 0;
  const bool complete = e.m_nType.load() == CUploadFileEntry::kTypeFile
                            ? sized
                            : sized && e.m_bFilesCounted.load() != 0;
  if (complete) {
    row->setData(0, kStatusRole, 1);
    row->setIcon(0, style()->standardIcon(QStyle::SP_DialogApplyButton));
  }
  row->setText(2, Q(SizeText(e, true)));
}

QTreeWidgetItem* CUploadFileList::FindRow(unsigned int number) const {
  for (int i = 0; i < topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = topLevelItem(i);
    if (row->data(0, kNumberRole).toUInt() == number) return row;
  }
  return nullptr;
}

void CUploadFileList::DeleteItemAt(QTreeWidgetItem* row) { delete row; }

int CUploadFileList::DeleteFileEntry(unsigned int number, int bNotify) {
  const char16_t method[] = u"DeleteFileEntry";
  WriteLog(CkvLog::kInfo, kClass, method, __LINE__, u"DeleteFileEntry: Check Point 1");
  int deleted = 0;
  {
    auto guard = LockList();
    for (size_t i = 0; i < m_vecEntries.size();) {
      const UploadEntryPtr entry = m_vecEntries[i];
      if (entry->m_nNumber != number) {
        ++i;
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
      DeleteItemAt(FindRow(number));
      m_vecEntries.erase(m_vecEntries.begin() + static_cast<std::ptrdiff_t>(i));
      if (locked) entry->m_hMutex.unlock();
      deleted = 1;
      WriteLog(CkvLog::kInfo, kClass, method, __LINE__, u"DeleteFileEntry: Check Point Loop-in 8");
    }
  }
  if (bNotify != 0) UpdateCtrl();
  WriteLog(CkvLog::kInfo, kClass, method, __LINE__, u"DeleteFileEntry: Check Point 7");
  return deleted;
}

int CUploadFileList::DeleteAllFileEntries(int bQuiet) {
  for (;;) {
    auto guard = LockList();
    if (m_vecEntries.empty()) break;
    const UploadEntryPtr entry = m_vecEntries.back();
    entry->m_bValid = 0;
    const bool locked = entry->m_hMutex.try_lock_for(std::chrono::milliseconds(3000));
    DeleteItemAt(FindRow(entry->m_nNumber));
    m_vecEntries.pop_back();
    if (locked) entry->m_hMutex.unlock();
  }
  if (bQuiet == 0) UpdateCtrl();
  return 1;
}

int CUploadFileList::DeleteSelectedEntries() {
  std::vector<unsigned int> numbers;
  for (QTreeWidgetItem* row : selectedItems())
    numbers.push_back(row->data(0, kNumberRole).toUInt());
  for (unsigned int n : numbers) DeleteFileEntry(n, 1);
  return 1;
}

void CUploadFileList::ClearSelection() {
  auto guard = LockList();
  clearSelection();
  setCurrentItem(nullptr);
}

UploadEntryPtr CUploadFileList::GetFileEntryAt(int index) const {
  auto guard = LockList();
  if (index < 0 || static_cast<size_t>(index) >= m_vecEntries.size()) return nullptr;
  return m_vecEntries[static_cast<size_t>(index)];
}

UploadEntryPtr CUploadFileList::FindFileEntry(unsigned int number) const {
  auto guard = LockList();
  for (const UploadEntryPtr& e : m_vecEntries) {
    if (e->m_nNumber == number) return e;
  }
  return nullptr;
}

UploadEntryPtr CUploadFileList::FindSameName(const CUploadFileEntry& entry) const {
  auto guard = LockList();
  const std::u16string name = platform::FoldCase(NameOf(entry));
  for (auto it = m_vecEntries.rbegin(); it != m_vecEntries.rend(); ++it) {
    if ((*it)->m_csFoldedName == name) return *it;
  }
  return nullptr;
}

UploadEntryPtr CUploadFileList::FindOverlapping(const CUploadFileEntry& entry) const {
  auto guard = LockList();
  const std::u16string key = KeyOf(entry);
  for (auto it = m_vecEntries.rbegin(); it != m_vecEntries.rend(); ++it) {
    if (PathsOverlap(key, KeyOf(**it))) return *it;
  }
  return nullptr;
}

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
  return row == nullptr ? nullptr : FindFileEntry(row->data(0, kNumberRole).toUInt());
}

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

void CUploadFileList::Sort() {
  header()->setSortIndicatorShown(true);
  header()->setSortIndicator(m_nSortColumn,
                             m_bSortAscending != 0 ? Qt::AscendingOrder : Qt::DescendingOrder);
  const int column = m_nSortColumn;
  const bool ascending = m_bSortAscending != 0;
  // Each row's entry, looked up once per sort rather than at every
  // comparison: a sort runs at every insertion.
  std::unordered_map<unsigned int, const CUploadFileEntry*> entries;
  {
    auto guard = LockList();
    entries.reserve(m_vecEntries.size());
    for (const UploadEntryPtr& e : m_vecEntries) entries.emplace(e->m_nNumber, e.get());
  }
  const auto entryOf = [&](const QTreeWidgetItem* row) -> const CUploadFileEntry* {
    const auto it = entries.find(row->data(0, kNumberRole).toUInt());
    return it == entries.end() ? nullptr : it->second;
  };
  const auto compare = [&](QTreeWidgetItem* a, QTreeWidgetItem* b) {
    const CUploadFileEntry* e1 = entryOf(a);
    const CUploadFileEntry* e2 = entryOf(b);
    if (!e1) return e2 ? -1 : 0;
    if (!e2) return 1;
    int r = 0;
    switch (column) {
      case 1:
        if (e1->m_nType.load() == e2->m_nType.load()) {
          r = e1->m_csName < e2->m_csName ? -1 : (e2->m_csName < e1->m_csName ? 1 : 0);
        } else {
          r = e1->m_nType.load() == CUploadFileEntry::kTypeFolder ? -1 : 1;
        }
        break;
      case 2: {
        const uint64_t s1 = e1->m_bSizeCounted.load() != 0 ? e1->m_nTotalSize.load() : 0;
        const uint64_t s2 = e2->m_bSizeCounted.load() != 0 ? e2->m_nTotalSize.load() : 0;
        r = s1 < s2 ? -1 : (s2 < s1 ? 1 : 0);
        break;
      }
      case 3:
        r = platform::CompareNoCase(e1->GetFolderPath(), e2->GetFolderPath());
        break;
    }
    return ascending ? r : -r;
  };
  QList<QTreeWidgetItem*> rows;
  QList<QTreeWidgetItem*> selected = selectedItems();
  rows = invisibleRootItem()->takeChildren();
  std::stable_sort(rows.begin(), rows.end(),
                   [&](QTreeWidgetItem* a, QTreeWidgetItem* b) { return compare(a, b) < 0; });
  addTopLevelItems(rows);
  for (QTreeWidgetItem* row : selected) row->setSelected(true);
}

void CUploadFileList::OnDelete() {
  const int answer = ui::Modal::Current().box(CkvMessage::LoadString(1102), u"Delete",
                                              ui::kBoxOkCancel | ui::kBoxIconExclamation);
  if (answer == ui::kIdOk) {
    DeleteSelectedEntries();
  } else {
    ClearSelection();
  }
}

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

void CUploadFileList::mouseDoubleClickEvent(QMouseEvent* event) {
  OnOpen();
  QTreeWidget::mouseDoubleClickEvent(event);
}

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
  if (m_sendToParent) m_sendToParent(WM_LIST_DROPFILES, 0, 0, &paths);
}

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
        if (!entry->m_hMutex.try_lock_for(std::chrono::milliseconds(500))) {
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
      if (counted->m_bValid.load() == 1) send(WM_LIST_UPDATE, 1, number);
      counted->Unlock();
    } else if (!waitedInVain && g_bCountingThreadRun.load() == 1) {
      send(WM_LIST_BUSY, 1, 0);
    }
    counted.reset();
    std::unique_lock<std::mutex> sleep(m_sleepLock);
    m_sleepWake.wait_for(sleep, std::chrono::milliseconds(500),
                         [] { return g_bCountingThreadRun.load() != 1; });
  }
}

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
