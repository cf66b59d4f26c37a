#include "nyb/UploadFileList.h"

#include <QHeaderView>

#include "common/kvStrUtil.h"
#include "nyb/TessaroNybDoc.h"

CUploadFileList::CUploadFileList(QWidget* parent) : QTreeWidget(parent) {
  setRootIsDecorated(false);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
}

CUploadFileList::~CUploadFileList() = default;

void CUploadFileList::Setup(CTessaroNybDoc* doc) {
  setColumnCount(4);
  setHeaderLabels(
      {QString(), QStringLiteral("Name"), QStringLiteral("Size"), QStringLiteral("Full Path")});
  header()->resizeSection(0, 24);
  header()->resizeSection(1, 180);
  header()->resizeSection(2, 120);
  header()->setStretchLastSection(true);
  const auto inRange = [](int c) { return c >= 0 && c <= 255; };
  if (doc != nullptr && inRange(doc->m_nDaRed) && inRange(doc->m_nDaGreen) &&
      inRange(doc->m_nDaBlue)) {
    QPalette p = palette();
    p.setColor(QPalette::Base, QColor(doc->m_nDaRed, doc->m_nDaGreen, doc->m_nDaBlue));
    setPalette(p);
  }
}

void CUploadFileList::AddFileEntry(const CTessaroPexAttachmentFile& file) {
  m_vecEntries.push_back(file);
  auto* row = new QTreeWidgetItem(this);
  row->setText(1, QString::fromStdU16String(file.name.empty() ? file.path : file.name));
  row->setText(2, QString::fromStdU16String(FormatByteSize(static_cast<uint64_t>(file.size))));
  row->setText(3, QString::fromStdU16String(file.path));
}

void CUploadFileList::DeleteAllFileEntries(int /*flags*/) {
  m_vecEntries.clear();
  clear();
}

void CUploadFileList::ClearSelection() { clearSelection(); }

CTessaroPexAttachmentFileList CUploadFileList::AttachmentFiles() const {
  return CTessaroPexAttachmentFileList(m_vecEntries.rbegin(), m_vecEntries.rend());
}

void CUploadFileList::StopCounting() {}
