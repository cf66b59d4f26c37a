// SIGTERM reaches the UI thread through its event loop; a quit that begins
// the shutdown there ends an open box with Cancel.

#include <gtest/gtest.h>
#include <signal.h>

#include <QMessageBox>
#include <QTimer>

#include "testing/ui/UiTestApp.h"
#include "ui/CallOnUi.h"
#include "ui/Modal.h"
#include "ui/QtModal.h"
#include "ui/TerminationSignals.h"

using namespace ui;

namespace {
class TerminationTest : public UiTest {};
}  // namespace

TEST_F(TerminationTest, SigtermEndsAnOpenBoxWithCancel) {
  QtModal modal;
  ScopedModal scope(modal);
  int received = 0;
  bool onUi = false;
  TerminationSignals watch([&](int signal) {
    received = signal;
    onUi = IsUiThread();
    BeginUiShutdown();
  });
  QTimer::singleShot(100, [] { ::raise(SIGTERM); });
  EXPECT_EQ(Modal::Current().box(u"running", u"", kBoxOk), kIdCancel);
  EXPECT_EQ(received, SIGTERM);
  EXPECT_TRUE(onUi);
}
