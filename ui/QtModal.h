#pragma once
// The real mode of Modal: Qt's message box, folder picker and dialogs, run
// modally on the UI thread. Texts show as plain text. A box or dialog that
// is still open when its worker's calls are cancelled, or at
// BeginUiShutdown, is ended and answers Cancel.
//
// A box or folder picker asked without an owner opens over the open modal
// dialog, else over the active window, else over the program's main window
// (SetMainWindow) while that is shown; only without any of them does it
// open in the middle of the screen.

#include <functional>
#include <list>

#include "ui/Modal.h"

namespace ui {

class QtModal : public Modal {
 public:
  // The file-or-folder picker's dialog, which the attachment panel brings:
  // installed once for the process (on the UI thread, before the first
  // pick); without one a pick is cancelled with an ERROR line.
  using PickDialog = std::function<std::optional<FilesOrFolders>(const PickRequest&)>;
  static void SetPickDialog(PickDialog dialog);
  // The program's main window, which boxes without an owner open over while
  // it is shown (not hidden, not minimised); null: none. UI thread only.
  static void SetMainWindow(QWidget* window);
  // The window a question with this owner opens over; null: the screen.
  static QWidget* OwnerFor(QWidget* owner);

  QtModal();
  ~QtModal() override;

  // Runs a dialog modally as this mode does: true when it was accepted,
  // false when it was rejected or ended by a cancel.
  bool run(QDialog& dialog, uint32_t workerThreadId);

 protected:
  int askBox(const ModalQuestion& q) override;
  std::optional<std::u16string> askFolder(const ModalQuestion& q) override;
  std::optional<FilesOrFolders> askPick(const ModalQuestion& q) override;
  int askDialog(const ModalQuestion& q) override;
  std::optional<Credentials> askCredentials(const ModalQuestion& q) override;

 private:
  struct Open;
  void cancel(uint32_t workerThreadId);

  std::list<Open*> open_;
  int listener_ = 0;
};

}  // namespace ui
