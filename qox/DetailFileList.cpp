/*
 * Shows an upload row's entries in a read-only tree. SetEntries copies each non-null entry's
 * values into m_vEntries, SetMode chooses the columns, and SetUp clears the list and rebuilds the
 * header and lines from those copies. Nothing shows until SetUp runs after the two setters.
 */
#include "qox/DetailFileList.h"

#include <QHeaderView>

#include "common/kvStrUtil.h"
#include "platform/format.h"
#include "transfer/engine/CUploadFileEntry.h"
#include "ui/IconProvider.h"

namespace {

QString Q(const std::u16string& s) { return QString::fromStdU16String(s); }

constexpr int kNameWidthUpload = 180;
constexpr int kSizeWidth = 120;

}  // namespace

CDetailFileList::CDetailFileList(QWidget* parent) : QTreeWidget(parent) {
  setRootIsDecorated(false);
  setAllColumnsShowFocus(true);
  setUniformRowHeights(true);
  // A click selects nothing: the list only shows.
  setSelectionMode(QAbstractItemView::NoSelection);
  setFocusPolicy(Qt::NoFocus);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setIconSize(QSize(16, 16));
}

void CDetailFileList::SetEntries(const std::vector<CUploadFileEntry*>& entries) {
  m_vEntries.clear();
  for (const CUploadFileEntry* e : entries) {
    // Null pointers in the row's vector are skipped rather than turned into empty lines.
    if (e == nullptr) continue;
    m_vEntries.push_back(Entry{e->m_csPath, e->m_csName, e->GetFolderPath(), e->m_nType,
                               e->m_nFileCount, e->m_ullSize});
  }
}

std::u16string CDetailFileList::SizeText(const Entry& entry) {
  // A file shows only its size; any other type adds its file count, for example 3 gives "3 files"
  // and 1 gives "1 file".
  if (entry.type == CUploadFileEntry::kTypeFile) return FormatByteSize(entry.size);
  const auto count = static_cast<uint32_t>(entry.fileCount);
  return platform::Format(u"%s / %u file%s", FormatByteSize(entry.size), count,
                          count >= 2 ? u"s" : u"");
}

void CDetailFileList::SetUp() {
  clear();
  const bool upload = m_nMode == TRANSPORT_UPLOAD;
  // Column widths follow the viewport width at the moment SetUp runs. A 600 px viewport gives the
  // upload path column 300 px and the download name column 480 px, and neither goes below 120.
  const int client = viewport()->width();
  if (upload) {
    setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Size"), QStringLiteral("Path")});
    setColumnWidth(0, kNameWidthUpload);
    setColumnWidth(1, kSizeWidth);
    setColumnWidth(2, std::max(kSizeWidth, client - 300));
  } else {
    setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Size")});
    setColumnWidth(0, std::max(kSizeWidth, client - kSizeWidth));
    setColumnWidth(1, kSizeWidth);
  }
  // A download keeps its two-column header but lists no lines, even when entries were set.
  if (!upload) return;
  for (const Entry& e : m_vEntries) {
    const std::optional<QIcon> icon = ui::IconProvider::Current().smallIcon(e.path);
    // An entry that gets no icon from the provider is left out, so fewer lines than entries may
    // show.
    if (!icon) continue;
    auto* line = new QTreeWidgetItem(this);
    line->setIcon(0, *icon);
    // An entry without a name shows its path in the name column.
    line->setText(0, Q(e.name.empty() ? e.path : e.name));
    line->setText(1, Q(SizeText(e)));
    line->setText(2, Q(e.folderPath));
  }
}
