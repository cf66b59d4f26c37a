/*
 * Provides the UiTest fixture. SetUp makes a QApplication only when none exists, and TearDown
 * handles pending events before destroying it. The UI-call state is reset on both sides.
 */
#include "testing/ui/UiTestApp.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>

#include "ui/CallOnUi.h"

namespace ui {

namespace {
// QApplication keeps references to argc and argv, so they live for the whole process.
int g_argc = 1;
char g_arg0[] = "tessaro-ui-test";
char* g_argv[] = {g_arg0, nullptr};
}  // namespace

void UiTest::SetUp() {
  detail::ResetUiCallsForTests();
  if (!QApplication::instance()) app_ = std::make_unique<QApplication>(g_argc, g_argv);
}

void UiTest::TearDown() {
  QApplication::processEvents();
  app_.reset();
  detail::ResetUiCallsForTests();
}

bool UiTest::WaitFor(const std::function<bool()>& done, int ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    // Each pass handles events for at most 20 ms, then sleeps 1 ms.
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(1);
  }
  return true;
}

bool UiTest::HasQtJapanese() {
  return QDir(QLibraryInfo::path(QLibraryInfo::TranslationsPath)).exists("qtbase_ja.qm");
}

QString UiTest::QtCancelText() {
  QMessageBox box;
  box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
  return box.button(QMessageBox::Cancel)->text();
}

}  // namespace ui
