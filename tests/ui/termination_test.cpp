// SIGTERM (and any further signal a program asks for) reaches the UI thread
// through its event loop; a quit that begins the shutdown there ends an
// open box with Cancel.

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

// A further signal the program asks for reaches the handler the same way,
// and goes back to its former handling with the watch.
TEST_F(TerminationTest, AFurtherSignalReachesTheHandlerOnTheUiThread) {
  struct sigaction before {};
  ::sigaction(SIGUSR1, nullptr, &before);
  {
    int received = 0;
    bool onUi = false;
    TerminationSignals watch(
        [&](int signal) {
          received = signal;
          onUi = IsUiThread();
        },
        {SIGUSR1});
    ::raise(SIGUSR1);
    EXPECT_TRUE(UiTest::WaitFor([&] { return received != 0; }));
    EXPECT_EQ(received, SIGUSR1);
    EXPECT_TRUE(onUi);
  }
  struct sigaction after {};
  ::sigaction(SIGUSR1, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}
