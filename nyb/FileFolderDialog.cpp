/*
 * A file-or-folder chooser over QFileSystemModel in a flat QTreeView: in the shown folder the user
 * picks one file or any number of folders, or types a path. Selection changes go to
 * OnSelectionChanged, which records the folder and the picked names and sets m_mode. OnOpen, Enter
 * in the list and typed paths are the ways to accept, each with m_strFolder and m_vecFolderNames
 * set. SetFolder is the only place the shown folder changes, and it resets the picks and the mode.
 * Pick runs one dialog and returns the folder with its names, which GetNextFolderPath walks one
 * full path at a time.
 */
#include "nyb/FileFolderDialog.h"

#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QStyle>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>

#include "common/kvLog.h"
#include "common/kvMessage.h"
#include "platform/error.h"
#include "platform/file.h"

namespace {

const char16_t kClass[] = u"CFileFolderDialog";

QString Q(std::u16string_view text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// Qt's own texts of its file dialog, so that Qt's translation of the
// program's language covers them.
QString DialogText(const char* text) { return QCoreApplication::translate("QFileDialog", text); }

bool IsExistingFolder(const QString& path) {
  // Relative paths never count, whatever the working directory holds.
  return !path.isEmpty() && QDir::isAbsolutePath(path) && platform::IsFolder(path.toStdU16String());
}

bool IsReadableFolder(const QString& path) {
  return IsExistingFolder(path) && platform::CanReadFolder(path.toStdU16String());
}

// Text 1069: access to the folder was denied.
constexpr uint32_t kTextAccessDenied = 1069;

// folder + "/" + name, without doubling the root's "/".
std::u16string Join(const std::u16string& folder, const std::u16string& name) {
  // Join("/", "etc") gives "/etc"; Join("/home", "a") gives "/home/a".
  return !folder.empty() && folder.back() == u'/' ? folder + name : folder + u"/" + name;
}

// An absolute path as the folder that holds it and its name ("/" for the
// folder of a top-level name).
void Split(const QString& path, std::u16string& folder, std::u16string& name) {
  const std::u16string p = path.toStdU16String();
  name = GetPathFileName(p);
  folder = GetPathFolder(p);
  // "/etc" splits into folder "" and name "etc", and the empty folder becomes "/". "/" itself
  // gives folder "/" and an empty name.
  if (folder.empty()) folder.push_back(u'/');
}

}  // namespace

std::u16string GetPathFileName(std::u16string_view path) {
  const size_t slash = path.rfind(u'/');
  // A path with no "/" is all name; one ending in "/" gives an empty name.
  return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

std::u16string GetPathFolder(std::u16string_view path) {
  const size_t slash = path.rfind(u'/');
  return slash == std::u16string_view::npos ? std::u16string()
                                            : std::u16string(path.substr(0, slash));
}

bool CFileFolderDialog::ResolveItemPath(const std::u16string& folder, const std::u16string& name,
                                        std::u16string& out) {
  // With a folder the name is used unchanged. With no folder, a name with ":" is cut to the
  // character before its last ":" plus ":" ("ab:c" gives "b:"). A name without ":" is refused, and
  // a name starting with ":" also sets ERROR_INVALID_PARAMETER.
  if (!folder.empty()) {
    out = name;
    return true;
  }
  const size_t colon = name.rfind(u':');
  if (colon == std::u16string::npos) return false;
  if (colon == 0) {
    platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
    return false;
  }
  out = std::u16string(1, name[colon - 1]) + u":";
  return true;
}

int CFileFolderDialog::GetItemKind(const std::u16string& folder, const std::u16string& name) {
  if (folder.empty()) {
    // With no folder only a name with ":" is a folder; anything else is kItemNoFolderView.
    return name.find(u':') != std::u16string::npos ? kItemFolder : kItemNoFolderView;
  }
  platform::FileInfo info;
  // A stat that fails for any reason counts as gone.
  if (!platform::StatPath(Join(folder, name), info)) return kItemMissing;
  return info.isDirectory ? kItemFolder : kItemFile;
}

std::u16string CFileFolderDialog::StartFolder(const std::u16string& asked) {
  // The asked folder, then Documents, each only if it can be read, both cleaned. The home path is
  // the last choice and is not checked.
  if (IsReadableFolder(Q(asked))) return QDir::cleanPath(Q(asked)).toStdU16String();
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (IsReadableFolder(documents)) return QDir::cleanPath(documents).toStdU16String();
  return QDir::homePath().toStdU16String();
}

CFileFolderDialog::CFileFolderDialog(const std::u16string& startFolder, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(DialogText("Open"));
  m_pModel = new QFileSystemModel(this);
  m_pModel->setReadOnly(true);
  m_pTree = new QTreeView(this);
  m_pTree->setModel(m_pModel);
  m_pTree->setRootIsDecorated(false);
  m_pTree->setItemsExpandable(false);
  m_pTree->setExpandsOnDoubleClick(false);
  m_pTree->setUniformRowHeights(true);
  m_pTree->setAllColumnsShowFocus(true);
  m_pTree->setSelectionMode(QAbstractItemView::ExtendedSelection);
  m_pTree->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_pTree->setSortingEnabled(true);
  m_pTree->sortByColumn(0, Qt::AscendingOrder);
  m_pTree->header()->resizeSection(0, 320);

  m_pPath = new QLineEdit(this);
  m_pPath->setClearButtonEnabled(true);
  auto* lookIn = new QLabel(DialogText("Look in:"), this);
  lookIn->setBuddy(m_pPath);
  m_pUp = new QToolButton(this);
  m_pUp->setIcon(style()->standardIcon(QStyle::SP_FileDialogToParent));
  m_pUp->setToolTip(DialogText("Parent Directory"));
  m_pUp->setAutoRaise(true);

  m_pHidden = new QCheckBox(DialogText("Show &hidden files"), this);
  auto* toggleHidden = new QAction(this);
  toggleHidden->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_H));
  addAction(toggleHidden);
  m_pOpenButton = new QPushButton(DialogText("&Open"), this);
  auto* cancel = new QPushButton(QCoreApplication::translate("QPlatformTheme", "Cancel"), this);
  // Enter belongs to the field or the list that has the focus: it shows a
  // typed path or opens the item under the cursor, never both.
  m_pOpenButton->setAutoDefault(false);
  cancel->setAutoDefault(false);

  // textEdited fires for typing only, not for SetFolder's setText, so the flag marks user input
  // alone. It turns Open on even when nothing is selected.
  connect(m_pPath, &QLineEdit::textEdited, this, [this] {
    m_bPathEdited = true;
    m_pOpenButton->setEnabled(true);
  });
  // Enter in the field shows a typed folder or picks a typed file. The Open button goes through
  // PickTypedPath and picks a typed folder instead.
  connect(m_pPath, &QLineEdit::returnPressed, this, [this] { OpenTypedPath(m_pPath->text()); });
  connect(m_pUp, &QToolButton::clicked, this, [this] { OnUp(); });
  connect(m_pHidden, &QCheckBox::toggled, this, [this](bool on) { SetShowHidden(on); });
  // Ctrl+H flips the box, and its toggled signal then runs SetShowHidden.
  connect(toggleHidden, &QAction::triggered, m_pHidden, &QCheckBox::toggle);
  connect(m_pOpenButton, &QPushButton::clicked, this, [this] { OnOpen(); });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_pTree, &QAbstractItemView::activated, this,
          [this](const QModelIndex& index) { OnActivated(index); });
  // The selection model exists only once setModel has run, so this connection has to come after
  // it.
  connect(m_pTree->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { OnSelectionChanged(); });

  auto* top = new QHBoxLayout;
  top->addWidget(lookIn);
  top->addWidget(m_pPath, 1);
  top->addWidget(m_pUp);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(m_pHidden);
  bottom->addStretch();
  bottom->addWidget(m_pOpenButton);
  bottom->addWidget(cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(m_pTree, 1);
  layout->addLayout(bottom);
  // 720 x 480, or as much as the screen leaves room for, with 10 pixels on
  // each side for the window's frame.
  QSize first(720, 480);
  // The screen of the parent, so the size fits the monitor the owner is on; without a parent, the
  // primary screen.
  const QScreen* screen = parent != nullptr ? parent->screen() : QGuiApplication::primaryScreen();
  if (screen != nullptr)
    first = first.boundedTo(screen->availableGeometry().size() - QSize(20, 20));
  // expandedTo keeps the layout's minimum even on a screen smaller than that.
  resize(first.expandedTo(minimumSizeHint()));

  // Sets the filter before the first root, so hidden entries never show in the first listing.
  SetShowHidden(false);
  // StartFolder checks its first two choices for reading, so SetFolder can fail here only when the
  // home folder cannot be read.
  SetFolder(Q(StartFolder(startFolder)));
  m_pTree->setFocus();
}

CFileFolderDialog::~CFileFolderDialog() = default;

void CFileFolderDialog::SetShowHidden(bool show) {
  // Keeps the box in step when called directly, as the constructor does.
  if (m_pHidden->isChecked() != show) m_pHidden->setChecked(show);
  // System adds special files such as FIFOs, sockets and device files; hidden entries also need
  // QDir::Hidden.
  QDir::Filters filter = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System;
  if (show) filter |= QDir::Hidden;
  m_pModel->setFilter(filter);
}

// The model's root path, empty until a SetFolder succeeds.
QString CFileFolderDialog::folder() const { return m_pModel->rootPath(); }

bool CFileFolderDialog::SetFolder(const QString& path) {
  const QString clean = QDir::cleanPath(path);
  // Shown, it would look empty, and the model could not watch it.
  if (!platform::CanReadFolder(clean.toStdU16String())) {
    // TellNotReached reads the last platform error to pick its text. The view and the picks stay
    // as they were.
    TellNotReached(clean, true);
    return false;
  }
  // Clearing may run OnSelectionChanged against the old folder; the lines below then overwrite
  // what it set.
  m_pTree->selectionModel()->clearSelection();
  m_pModel->setRootPath(clean);
  m_pTree->setRootIndex(m_pModel->index(clean));
  m_pTree->scrollToTop();
  m_pPath->setText(QDir::toNativeSeparators(clean));
  m_bPathEdited = false;
  // "/" is the only folder without a parent, so Up is off there.
  m_pUp->setEnabled(clean != QStringLiteral("/"));
  // A folder change drops the names picked in the folder before.
  m_strFolder = clean.toStdU16String();
  m_vecFolderNames.clear();
  m_strFile.clear();
  m_mode = OpenMode::kNothing;
  // Open stays off until something is selected or typed.
  m_pOpenButton->setEnabled(false);
  return true;
}

void CFileFolderDialog::OnSelectionChanged() {
  // A typed path that was not confirmed gives way to the selection.
  if (m_bPathEdited) {
    // Typing and then clicking a row puts the shown folder back into the field.
    m_pPath->setText(QDir::toNativeSeparators(folder()));
    m_bPathEdited = false;
  }
  m_strFolder = folder().toStdU16String();
  // Empty only before any root is set; the start folder stands in.
  if (m_strFolder.empty()) m_strFolder = StartFolder(u"");
  m_vecFolderNames.clear();
  m_strFile.clear();
  QModelIndexList rows = m_pTree->selectionModel()->selectedRows(0);
  // selectedRows follows the order of selection; sorting by row keeps the names in the order they
  // are shown.
  std::sort(rows.begin(), rows.end(),
            [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  int files = 0;
  bool other = false;
  for (const QModelIndex& row : rows) {
    std::u16string name;
    // With a folder this always succeeds and keeps the name as the model gives it.
    if (!ResolveItemPath(m_strFolder, m_pModel->fileName(row).toStdU16String(), name)) continue;
    switch (GetItemKind(m_strFolder, name)) {
      case kItemFolder:
        m_vecFolderNames.push_back(name);
        break;
      case kItemFile:
        ++files;
        m_strFile = name;
        break;
      default:
        // Gone since it was listed.
        other = true;
        break;
    }
  }
  // Folders only are picked as folders; one file the standard way; a file
  // among folders, several files, or an item that is gone cannot be opened.
  if (!other && files == 0 && !m_vecFolderNames.empty()) {
    m_mode = OpenMode::kFolders;
  } else if (!other && files == 1 && m_vecFolderNames.empty()) {
    m_mode = OpenMode::kFile;
  } else {
    m_mode = OpenMode::kNothing;
  }
  // Names are kept only in folder mode, so Pick never returns folders from a mixed selection.
  if (m_mode != OpenMode::kFolders) m_vecFolderNames.clear();
  m_pOpenButton->setEnabled(m_mode != OpenMode::kNothing);
}

void CFileFolderDialog::PickFile(const std::u16string& folder, const std::u16string& name) {
  // A file comes back like a pick of one folder: its folder in m_strFolder and only its name in
  // m_vecFolderNames.
  m_strFolder = folder;
  m_vecFolderNames = {name};
  accept();
}

void CFileFolderDialog::OnOpen() {
  // Text typed and not yet confirmed wins over the list selection.
  if (m_bPathEdited) {
    PickTypedPath(m_pPath->text());
    return;
  }
  switch (m_mode) {
    case OpenMode::kFolders:
      WriteLog(CkvLog::kDebug, kClass, u"OnOpen", __LINE__, u"OK pushed");
      accept();
      break;
    case OpenMode::kFile:
      PickFile(m_strFolder, m_strFile);
      break;
    case OpenMode::kNothing:
      break;
  }
}

void CFileFolderDialog::OnActivated(const QModelIndex& index) {
  const QModelIndexList rows = m_pTree->selectionModel()->selectedRows(0);
  // Activating a single folder, or one with no selection, opens it in the view. Activating a file,
  // or an item within a larger selection, goes to OnOpen.
  if (rows.size() <= 1 && m_pModel->isDir(index)) {
    SetFolder(m_pModel->filePath(index));
    return;
  }
  OnOpen();
}

void CFileFolderDialog::OnUp() {
  const QString from = folder();
  // There is nothing above "/", nor anything to leave before a root is set.
  if (from == QStringLiteral("/") || from.isEmpty()) return;
  // For "/home/a" the parent is "/home".
  QString up = QFileInfo(from).absolutePath();
  // If the parent cannot be read the view stays where it was, after SetFolder's message.
  if (!SetFolder(up)) return;
  // The folder left behind is selected, so that Open picks it.
  const QModelIndex child = m_pModel->index(from);
  if (child.isValid()) {
    // Selecting the row runs OnSelectionChanged, which sets folder mode with that one name.
    m_pTree->selectionModel()->select(
        child, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    m_pTree->setCurrentIndex(child);
    m_pTree->scrollTo(child);
  }
}

void CFileFolderDialog::OpenTypedPath(const QString& text) { TakeTypedPath(text, false); }

void CFileFolderDialog::PickTypedPath(const QString& text) { TakeTypedPath(text, true); }

void CFileFolderDialog::TellNotReached(const QString& path, bool folder) {
  // When the error is access denied, text 1069 is shown for a folder or a file alike; otherwise
  // Qt's own not-found text for the kind of item is used.
  const bool denied = platform::GetLastError() == platform::ERROR_ACCESS_DENIED;
  WriteLog(CkvLog::kInfo, kClass, u"TellNotReached", __LINE__, u"%s cannot be reached (%u).",
           path.toStdU16String(), platform::GetLastError());
  QString message;
  if (denied) {
    message = Q(CkvMessage::LoadString(kTextAccessDenied)) + QStringLiteral("\n\n") + path;
  } else if (folder) {
    message =
        DialogText("%1\nDirectory not found.\nPlease verify the correct directory name was given.")
            .arg(path);
  } else {
    message =
        DialogText("%1\nFile not found.\nPlease verify the correct file name was given.").arg(path);
  }
  // The box carries the dialog's current title, which Pick may have replaced.
  ui::Modal::Current().box(message.toStdU16String(), windowTitle().toStdU16String(),
                           ui::kBoxOk | ui::kBoxIconExclamation);
}

void CFileFolderDialog::TakeTypedPath(const QString& text, bool pickFolder) {
  // Spaces at the ends are dropped; an empty field does nothing.
  QString path = text.trimmed();
  if (path.isEmpty()) return;
  // Only a bare "~" or a leading "~/" expands; "~user" is taken as a relative name.
  if (path == QStringLiteral("~")) {
    path = QDir::homePath();
  } else if (path.startsWith(QStringLiteral("~/"))) {
    path = QDir::homePath() + path.mid(1);
  }
  // Relative text joins the shown folder: "docs/a" in "/home/x" gives "/home/x/docs/a". cleanPath
  // then removes "..", "." and repeated slashes.
  if (!QDir::isAbsolutePath(path)) path = folder() + QLatin1Char('/') + path;
  path = QDir::cleanPath(path);
  std::u16string parent, name;
  Split(path, parent, name);
  // An empty name is left only by "/", which counts as a folder without a stat.
  const int kind = name.empty() ? kItemFolder : GetItemKind(parent, name);
  // pickFolder is true from the Open button and false from Enter in the field. Open picks a typed
  // folder as a selection of that one folder; "/" has no name, so it can only be shown.
  if (kind == kItemFolder && pickFolder && !name.empty()) {
    // As a selection of that one folder in its parent.
    m_strFolder = parent;
    m_vecFolderNames = {name};
    WriteLog(CkvLog::kDebug, kClass, u"OnOpen", __LINE__, u"OK pushed");
    accept();
    return;
  }
  // A failed SetFolder has already shown its message, so the kind test below adds none.
  if (kind == kItemFolder && SetFolder(path)) return;
  if (kind == kItemFile) {
    PickFile(parent, name);
    return;
  }
  // Split never gives an empty folder, so a kind other than folder or file here is kItemMissing.
  if (kind != kItemFolder) TellNotReached(path, false);
  // The field gets the focus back with its text selected, ready to be typed again.
  m_pPath->setFocus();
  m_pPath->selectAll();
}

std::u16string CFileFolderDialog::GetNextFolderPath(int& pos) const {
  return GetNextFolderPath(m_strFolder, m_vecFolderNames, pos);
}

std::u16string CFileFolderDialog::GetNextFolderPath(const std::u16string& folder,
                                                    const std::vector<std::u16string>& names,
                                                    int& pos) {
  // An index out of range, including the -1 that ends a walk, gives an empty path and leaves pos
  // at -1.
  if (pos < 0 || static_cast<size_t>(pos) >= names.size()) {
    pos = -1;
    return {};
  }
  const std::u16string& name = names[static_cast<size_t>(pos)];
  std::u16string path;
  if (folder.empty()) {
    // With no folder, a name gets a trailing "/" instead of a leading folder.
    path = name + u"/";
  } else {
    path = Join(folder, name);
  }
  // For folder "/f" and names {a, b}: pos 0 gives "/f/a" and pos 1, then "/f/b" and pos -1.
  pos = static_cast<size_t>(pos) + 1 < names.size() ? pos + 1 : -1;
  return path;
}

std::optional<ui::FilesOrFolders> CFileFolderDialog::Pick(const ui::PickRequest& request) {
  CFileFolderDialog dialog(request.startFolder, request.owner);
  if (!request.title.empty()) dialog.setWindowTitle(Q(request.title));
  // A cancel, or an accept with no names, gives nullopt.
  if (dialog.exec() != QDialog::Accepted || dialog.m_vecFolderNames.empty()) return std::nullopt;
  return ui::FilesOrFolders{dialog.m_strFolder, dialog.m_vecFolderNames};
}
