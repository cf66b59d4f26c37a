/*
 * Shows each question as a real Qt window run modally with exec, which spins a nested event loop,
 * so several questions can be open at once. Each open one is recorded in open_ together with the
 * worker it came from. A cancel ends the matching windows with Rejected and turns their answer
 * into Cancel. Owners come from the given widget, else the active modal, the active window or the
 * main window. Picks go to a separately installed dialog function.
 */
#include "ui/QtModal.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/log.h"
#include "ui/CallOnUi.h"

namespace ui {

namespace {

QString Q(const std::u16string& s) { return QString::fromStdU16String(s); }

QMessageBox::Icon BoxIcon(uint32_t style) {
  // Only bits 4 to 7 choose the icon: style 0x21, OK and Cancel with the question icon, masks to
  // 0x20 and gives Question; the top-most bit lies outside the mask.
  switch (style & 0xF0) {
    case kBoxIconStop:
      return QMessageBox::Critical;
    case kBoxIconQuestion:
      return QMessageBox::Question;
    case kBoxIconExclamation:
      return QMessageBox::Warning;
    case kBoxIconInformation:
      return QMessageBox::Information;
    default:
      return QMessageBox::NoIcon;
  }
}

QLabel* PlainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

QtModal::PickDialog& PickDialogSlot() {
  // Made once on first use and never deleted.
  static QtModal::PickDialog* dialog = new QtModal::PickDialog;
  return *dialog;
}

// A QPointer, so a main window destroyed without SetMainWindow(nullptr) reads as null instead of
// dangling.
QPointer<QWidget> g_mainWindow;

// The window of a widget that a box can open over: shown, not minimised,
// and no splash.
QWidget* ShownWindow(QWidget* widget) {
  if (widget == nullptr) return nullptr;
  QWidget* window = widget->window();
  if (!window->isVisible() || window->isMinimized() || window->windowType() == Qt::SplashScreen) {
    return nullptr;
  }
  return window;
}

}  // namespace

struct QtModal::Open {
  QPointer<QDialog> dialog;
  uint32_t worker = 0;
  bool cancelled = false;
};

void QtModal::SetPickDialog(PickDialog dialog) { PickDialogSlot() = std::move(dialog); }

void QtModal::SetMainWindow(QWidget* window) { g_mainWindow = window; }

QWidget* QtModal::OwnerFor(QWidget* owner) {
  if (owner != nullptr) return owner;
  if (QWidget* w = ShownWindow(QApplication::activeModalWidget())) return w;
  if (QWidget* w = ShownWindow(QApplication::activeWindow())) return w;
  return ShownWindow(g_mainWindow.data());
}

QtModal::QtModal() {
  listener_ = detail::AddCancelListener([this](uint32_t id) { cancel(id); });
}

QtModal::~QtModal() { detail::RemoveCancelListener(listener_); }

void QtModal::cancel(uint32_t workerThreadId) {
  if (!IsUiThread()) return;
  for (Open* o : open_) {
    // Id 0 matches every open question; a question asked on the UI thread is recorded with worker
    // 0, so only a cancel with id 0 reaches it.
    if (workerThreadId != 0 && o->worker != workerThreadId) continue;
    o->cancelled = true;
    if (o->dialog) o->dialog->done(QDialog::Rejected);
  }
}

bool QtModal::run(QDialog& dialog, uint32_t workerThreadId) {
  Open open;
  open.dialog = &dialog;
  open.worker = workerThreadId;
  // The entry lives on this stack frame and leaves the list before return; cancel may run during
  // exec, and it only flags the entry and ends the dialog.
  open_.push_back(&open);
  const int result = dialog.exec();
  open_.remove(&open);
  return !open.cancelled && !UiShuttingDown() && result == QDialog::Accepted;
}

int QtModal::askBox(const ModalQuestion& q) {
  // Any nonzero low four bits mean OK and Cancel: style 0x31 gives both buttons, while 0x30 gives
  // only OK.
  const bool okOnly = (q.style & 0xF) == kBoxOk;
  // Opened over its owner, as a child of it: should the owner go while the
  // box is open, the box goes with it and answers Cancel.
  QPointer<QMessageBox> box = new QMessageBox(
      BoxIcon(q.style), Q(q.caption), Q(q.text),
      okOnly ? QMessageBox::Ok : QMessageBox::Ok | QMessageBox::Cancel, OwnerFor(q.owner));
  box->setTextFormat(Qt::PlainText);
  if (q.style & kBoxTopmost) box->setWindowFlag(Qt::WindowStaysOnTopHint);
  Open open;
  open.dialog = box.data();
  open.worker = q.workerThreadId;
  open_.push_back(&open);
  box->exec();
  open_.remove(&open);
  // The box was destroyed during exec, for instance together with its owner.
  if (!box) return kIdCancel;
  const bool ok = box->clickedButton() == box->button(QMessageBox::Ok);
  // Deleted here because its owner may live much longer; the answer was read first.
  delete box.data();
  if (open.cancelled || UiShuttingDown()) return kIdCancel;
  return ok ? kIdOk : kIdCancel;
}

std::optional<std::u16string> QtModal::askFolder(const ModalQuestion& q) {
  QFileDialog dialog(OwnerFor(q.owner), Q(q.caption));
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, (q.style & kBrowseIncludeFiles) == 0);
  // Opened inside the folder to start from, so that its contents show and
  // Open with nothing selected takes it.
  if (!q.selection.empty()) {
    dialog.setDirectory(Q(q.selection));
  } else if (!q.root.empty()) {
    dialog.setDirectory(Q(q.root));
  }
  if (!run(dialog, q.workerThreadId)) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  // An accepted dialog with no selection gives nothing, like a cancel; otherwise the first
  // selected path is the answer.
  if (chosen.isEmpty()) return std::nullopt;
  return chosen.first().toStdU16String();
}

std::optional<FilesOrFolders> QtModal::askPick(const ModalQuestion& q) {
  const PickDialog& pickDialog = PickDialogSlot();
  if (!pickDialog) {
    platform::LogLine(platform::kLogError, u"QtModal", u"askPick",
                      u"No file-or-folder picker is installed; the pick is cancelled", __LINE__);
    return std::nullopt;
  }
  PickRequest request;
  request.title = q.caption;
  request.startFolder = q.selection;
  request.owner = q.owner;
  // The pick dialog gets the question's owner as it was, null for a worker's question, and it is
  // called directly, not through run, so no open_ entry tracks it.
  return pickDialog(request);
}

int QtModal::askDialog(const ModalQuestion& q) {
  // Modal::exec sets q.dialog to the dialog it was given.
  return run(*q.dialog, q.workerThreadId) ? kIdOk : kIdCancel;
}

std::optional<Credentials> QtModal::askCredentials(const ModalQuestion& q) {
  // Sign-ins always use the default owner lookup, since a credentials question carries no owner.
  QDialog dialog(OwnerFor(nullptr));
  dialog.setWindowTitle(QStringLiteral("Proxy sign-in"));
  auto* layout = new QVBoxLayout(&dialog);
  QString prompt =
      QStringLiteral("The proxy %1 asks for a user name and password.").arg(Q(q.caption));
  if (!q.text.empty()) prompt += QStringLiteral("\nRealm: %1").arg(Q(q.text));
  layout->addWidget(PlainLabel(prompt, &dialog));
  auto* form = new QFormLayout;
  auto* user = new QLineEdit(&dialog);
  auto* password = new QLineEdit(&dialog);
  password->setEchoMode(QLineEdit::Password);
  form->addRow(PlainLabel(QStringLiteral("User name:"), &dialog), user);
  form->addRow(PlainLabel(QStringLiteral("Password:"), &dialog), password);
  layout->addLayout(form);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  if (!run(dialog, q.workerThreadId)) return std::nullopt;
  // The fields are read after run returns, while the stack dialog that owns them is still alive.
  return Credentials{user->text().toStdU16String(), password->text().toStdU16String()};
}

}  // namespace ui
