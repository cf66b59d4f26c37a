#include "nyb/FileFolderDialog.h"

#include <QDir>
#include <QFileSystemModel>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QStandardPaths>
#include <QTreeView>
#include <QVBoxLayout>

#include "common/kvLog.h"

namespace {

const char16_t kClass[] = u"CFileFolderDialog";

QString Q(std::u16string_view text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// The documents folder stands in where no folder is given.
QString DocumentsFolder() {
  QString path = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (path.isEmpty() || !QDir(path).exists()) path = QDir::homePath();
  return path;
}

}  // namespace

std::u16string GetPathFileName(std::u16string_view path) {
  const size_t slash = path.rfind(u'/');
  return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

std::u16string GetPathFolder(std::u16string_view path) {
  const size_t slash = path.rfind(u'/');
  return slash == std::u16string_view::npos ? std::u16string()
                                            : std::u16string(path.substr(0, slash));
}

CFileFolderDialog::CFileFolderDialog(const std::u16string& startFolder, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(QStringLiteral("Open"));
  m_pModel = new QFileSystemModel(this);
  m_pModel->setFilter(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
  m_pModel->setRootPath(QStringLiteral("/"));
  m_pTree = new QTreeView(this);
  m_pTree->setModel(m_pModel);
  m_pTree->setSelectionMode(QAbstractItemView::ExtendedSelection);
  m_pTree->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_pTree->header()->resizeSection(0, 320);
  const QString start = startFolder.empty() ? DocumentsFolder() : Q(startFolder);
  const QModelIndex startIndex = m_pModel->index(start);
  if (startIndex.isValid()) {
    m_pTree->setCurrentIndex(startIndex);
    m_pTree->expand(startIndex);
    m_pTree->scrollTo(startIndex);
    m_pTree->selectionModel()->clearSelection();
  }
  m_pOpenButton = new QPushButton(QStringLiteral("Open"), this);
  m_pOpenButton->setEnabled(false);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  connect(m_pOpenButton, &QPushButton::clicked, this, [this] { OnOpen(); });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_pTree->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { OnSelectionChanged(); });
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(m_pOpenButton);
  buttons->addWidget(cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(m_pTree);
  layout->addLayout(buttons);
  resize(720, 480);
}

CFileFolderDialog::~CFileFolderDialog() = default;

void CFileFolderDialog::OnSelectionChanged() {
  m_strFolder.clear();
  m_vecFolderNames.clear();
  const QModelIndexList rows = m_pTree->selectionModel()->selectedRows(0);
  int files = 0;
  int folders = 0;
  bool oneFolder = true;
  QString parent;
  for (const QModelIndex& row : rows) {
    const QString path = m_pModel->filePath(row);
    const QString folder = QFileInfo(path).absolutePath();
    if (parent.isNull()) {
      parent = folder;
    } else if (folder != parent) {
      oneFolder = false;
    }
    if (m_pModel->isDir(row)) {
      ++folders;
    } else {
      ++files;
    }
    m_vecFolderNames.push_back(m_pModel->fileName(row).toStdU16String());
  }
  if (!parent.isNull()) m_strFolder = parent.toStdU16String();
  const bool usable = oneFolder && ((files == 1 && folders == 0) || (files == 0 && folders >= 1));
  m_pOpenButton->setEnabled(usable);
  if (!usable) m_vecFolderNames.clear();
}

void CFileFolderDialog::OnOpen() {
  if (!m_pOpenButton->isEnabled() || m_vecFolderNames.empty()) return;
  WriteLog(CkvLog::kDebug, kClass, u"OnOpen", __LINE__, u"OK pushed");
  accept();
}

std::u16string CFileFolderDialog::GetNextFolderPath(int& pos) const {
  return GetNextFolderPath(m_strFolder, m_vecFolderNames, pos);
}

std::u16string CFileFolderDialog::GetNextFolderPath(const std::u16string& folder,
                                                    const std::vector<std::u16string>& names,
                                                    int& pos) {
  if (pos < 0 || static_cast<size_t>(pos) >= names.size()) {
    pos = -1;
    return {};
  }
  const std::u16string& name = names[static_cast<size_t>(pos)];
  std::u16string path;
  if (folder.empty()) {
    path = name + u"/";
  } else {
    path = folder;
    if (path.back() != u'/') path += u'/';
    path += name;
  }
  pos = static_cast<size_t>(pos) + 1 < names.size() ? pos + 1 : -1;
  return path;
}

std::optional<ui::FilesOrFolders> CFileFolderDialog::Pick(const ui::PickRequest& request) {
  CFileFolderDialog dialog(request.startFolder, request.owner);
  if (!request.title.empty()) dialog.setWindowTitle(Q(request.title));
  if (dialog.exec() != QDialog::Accepted || dialog.m_vecFolderNames.empty()) return std::nullopt;
  return ui::FilesOrFolders{dialog.m_strFolder, dialog.m_vecFolderNames};
}
