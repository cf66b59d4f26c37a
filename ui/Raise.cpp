/*
 * Restores a minimised window or shows it, then raises and activates it and records a "raise"
 * event with its title.
 */
#include "ui/Raise.h"

#include <QWidget>

#include "ui/UiEnvironment.h"

namespace ui {

void RaiseWindow(QWidget& window) {
  if (window.isMinimized()) {
    window.showNormal();
  } else {
    window.show();
  }
  window.raise();
  window.activateWindow();
  UiEvent e;
  e.kind = "raise";
  e.caption = window.windowTitle().toStdU16String();
  Transcribe(e);
}

}  // namespace ui
