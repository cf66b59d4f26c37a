// Calls onto the UI thread, and their cancellation before a join.

#include <gtest/gtest.h>

#include <QTimer>
#include <atomic>
#include <memory>
#include <thread>

#include "platform/error.h"
#include "platform/thread.h"
#include "testing/ui/ScriptedModal.h"
#include "testing/ui/UiTestApp.h"
#include "ui/CallOnUi.h"
#include "ui/LibraryHooks.h"
#include "ui/Modal.h"
#include "ui/QtModal.h"

using namespace ui;

namespace {

class CallsTest : public UiTest {};

// Stands in for a transfer: one worker thread that asks for proxy
// credentials through the installed provider; deleting it joins the worker
// after cancelling the worker's calls onto the UI thread, as the transfer
// manager does.
class FakeTransfer {
 public:
  explicit FakeTransfer(std::atomic<uint32_t>& result) {
    thread_.Start([&result](std::stop_token) {
      std::u16string user, password;
      result = UiCredentialProvider().proxyCredentials(u"proxy:3128", u"corp", user, password);
      return 0u;
    });
  }
  ~FakeTransfer() {
    UiCallsCancelled cancelled(thread_.Id());
    thread_.Join();
  }

 private:
  platform::Thread thread_;
};

}  // namespace

TEST_F(CallsTest, AWorkerGetsTheUiThreadsAnswer) {
  std::atomic<int> got{0};
  std::atomic<bool> ranOnUi{false};
  std::thread worker([&] {
    const auto answer = CallOnUi<int>([&] {
      ranOnUi = IsUiThread();
      return 42;
    });
    got = answer.value_or(-1);
  });
  ASSERT_TRUE(WaitFor([&] { return got != 0; }));
  worker.join();
  EXPECT_EQ(got, 42);
  EXPECT_TRUE(ranOnUi);
}

TEST_F(CallsTest, OnTheUiThreadTheCallRunsAtOnce) {
  bool ran = false;
  EXPECT_TRUE(CallOnUi([&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(CallOnUi<int>([] { return 7; }), 7);
}

// The UI thread deletes a transfer while its worker waits in a proxy
// sign-in: the worker is answered "cancelled", the join ends, and the
// question's loop ends early.
TEST_F(CallsTest, DeletingATransferCancelsItsPendingSignIn) {
  ScriptedModal modal;
  ScopedModal scope(modal);
  std::atomic<uint32_t> result{0};
  auto transfer = std::make_unique<FakeTransfer>(result);
  bool deleted = false;
  modal.credentials(Credentials{u"u", u"p"}).after(60000).during([&](const ModalQuestion& q) {
    EXPECT_TRUE(q.fromWorker);
  });
  QTimer::singleShot(100, [&] {
    transfer.reset();
    deleted = true;
  });
  ASSERT_TRUE(WaitFor([&] { return deleted; }, 30000));
  EXPECT_EQ(result, platform::ERROR_CANCELLED);
  ASSERT_EQ(modal.records().size(), 1u);
  EXPECT_TRUE(modal.records()[0].event.answer->is_null());
}

TEST_F(CallsTest, DeletingATransferClosesItsRealSignInDialog) {
  QtModal modal;
  ScopedModal scope(modal);
  std::atomic<uint32_t> result{0};
  auto transfer = std::make_unique<FakeTransfer>(result);
  bool deleted = false;
  auto* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, [&, poll] {
    if (QApplication::activeModalWidget() == nullptr) return;
    poll->stop();
    poll->deleteLater();
    // The worker is still waiting for the open dialog.
    EXPECT_EQ(result, 0u);
    transfer.reset();
    deleted = true;
  });
  poll->start(10);
  ASSERT_TRUE(WaitFor([&] { return deleted; }, 30000));
  EXPECT_EQ(result, platform::ERROR_CANCELLED);
  ASSERT_TRUE(WaitFor([] { return QApplication::activeModalWidget() == nullptr; }));
}

TEST_F(CallsTest, ACancelledWorkersLaterCallsAnswerAtOnceUntilAllowed) {
  std::atomic<uint32_t> tid{0};
  std::atomic<int> phase{0};
  std::atomic<bool> first{true}, second{false};
  std::thread worker([&] {
    tid = platform::GetCurrentThreadId();
    while (phase == 0) std::this_thread::yield();
    first = CallOnUi([] {});
    phase = 2;
    while (phase == 2) std::this_thread::yield();
    second = CallOnUi([] {});
    phase = 4;
  });
  ASSERT_TRUE(WaitFor([&] { return tid != 0; }));
  CancelUiCalls(tid);
  phase = 1;
  ASSERT_TRUE(WaitFor([&] { return phase == 2; }));
  EXPECT_FALSE(first);
  AllowUiCalls(tid);
  phase = 3;
  ASSERT_TRUE(WaitFor([&] { return phase == 4; }));
  worker.join();
  EXPECT_TRUE(second);
}

// At quit every pending call is cancelled, even while the UI thread runs
// no event loop, so joining the workers cannot hang.
TEST_F(CallsTest, ShutdownCancelsEveryPendingCall) {
  std::atomic<int> waiting{0};
  std::atomic<int> cancelled{0};
  std::atomic<bool> ran{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back([&] {
      ++waiting;
      if (!CallOnUi([&] { ran = true; })) ++cancelled;
    });
  }
  while (waiting < 3) std::this_thread::yield();
  BeginUiShutdown();
  for (auto& w : workers) w.join();
  EXPECT_EQ(cancelled, 3);
  QApplication::processEvents();
  EXPECT_FALSE(ran);
}
