/*
 * Checks the Thread wrapper: process and thread ids compared with the kernel's, the
 * Start/Wait/Join/ExitCode life cycle, cooperative stopping through std::stop_token, and
 * destruction. Manual-reset events act as gates, so state is read while the thread is known to be
 * still running. The last two tests cover a thread waiting on itself and a Thread object destroyed
 * on its own thread.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/sync.h"

using namespace platform;

TEST(Thread, IdsAreKernelIds) {
  // The process id must equal getpid(), not a separate counter.
  EXPECT_EQ(GetCurrentProcessId(), static_cast<uint32_t>(getpid()));
  const uint32_t mine = GetCurrentThreadId();
  EXPECT_EQ(mine, GetCurrentThreadId());
  uint32_t other = 0;
  std::thread([&] { other = GetCurrentThreadId(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, mine);
}

TEST(Thread, RunsWaitsAndReportsItsExitCode) {
  auto go = CreateEvent(u"", true, false);
  std::atomic<uint32_t> seenId{0};
  Thread t;
  EXPECT_EQ(t.Id(), 0u);
  // An unstarted Thread has id 0, and waiting on it fails instead of returning at once.
  EXPECT_EQ(t.Wait(0), kWaitFailed);  // not started
  ASSERT_TRUE(t.Start([&](std::stop_token) -> uint32_t {
    seenId = GetCurrentThreadId();
    go->Wait(kInfinite);
    return 42;
  }));
  EXPECT_NE(t.Id(), 0u);
  EXPECT_NE(t.Id(), GetCurrentThreadId());
  EXPECT_EQ(t.Wait(0), kWaitTimeout);
  // While the body runs, ExitCode reports kStillActive, not a real code.
  EXPECT_EQ(t.ExitCode(), kStillActive);
  // A Thread can be started only once. A second Start fails with ERROR_INVALID_STATE and leaves
  // the running body alone.
  EXPECT_FALSE(t.Start([](std::stop_token) -> uint32_t { return 0; }));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_STATE);
  go->Set();
  EXPECT_TRUE(t.Join(10000));
  EXPECT_EQ(t.ExitCode(), 42u);
  EXPECT_EQ(seenId.load(), t.Id());
  // The Thread can be passed to WaitForSingleObject like any other waitable object, and it is
  // signalled once the body has returned.
  EXPECT_EQ(WaitForSingleObject(&t, 0), kWaitObject0);
}

TEST(Thread, DestructorStopsAndJoins) {
  std::atomic<bool> ended{false};
  {
    Thread t;
    ASSERT_TRUE(t.Start([&](std::stop_token stop) -> uint32_t {
      while (!stop.stop_requested()) Sleep(1);
      ended = true;
      return 0;
    }));
  }
  // Leaving the block ran the destructor, which requested a stop and joined. Otherwise `ended`
  // would still be false here.
  EXPECT_TRUE(ended.load());

  Thread t;
  ASSERT_TRUE(t.Start([](std::stop_token stop) -> uint32_t {
    while (!stop.stop_requested()) Sleep(1);
    return 3;
  }));
  EXPECT_FALSE(t.StopRequested());
  t.RequestStop();
  EXPECT_TRUE(t.StopRequested());
  // RequestStop only sets the flag; Join then waits for the body to notice it and return 3.
  EXPECT_TRUE(t.Join());
  EXPECT_EQ(t.ExitCode(), 3u);
}

TEST(Thread, WaitingForItselfFailsInsteadOfHanging) {
  Thread t;
  std::atomic<uint32_t> result{0};
  std::atomic<uint32_t> error{0};
  auto started = CreateEvent(u"", true, false);
  ASSERT_TRUE(t.Start([&](std::stop_token) -> uint32_t {
    started->Wait(kInfinite);
    // The body waits on its own Thread. This must fail with ERROR_INVALID_STATE, because waiting
    // would never end.
    result = t.Wait(kInfinite);
    error = GetLastError();
    return 0;
  }));
  started->Set();
  EXPECT_TRUE(t.Join(10000));
  EXPECT_EQ(result.load(), kWaitFailed);
  EXPECT_EQ(error.load(), ERROR_INVALID_STATE);
}

TEST(Thread, LastReferenceDroppedByTheThreadItself) {
  struct Holder {
    std::shared_ptr<Thread> thread;
  };
  auto holder = std::make_shared<Holder>();
  auto go = CreateEvent(u"", true, false);
  auto done = CreateEvent(u"", true, false);
  holder->thread = std::make_shared<Thread>();
  std::weak_ptr<Thread> watch = holder->thread;
  // The lambda holds a copy of `holder`, so `holder` stays alive while the body runs.
  ASSERT_TRUE(holder->thread->Start([holder, go, done](std::stop_token) -> uint32_t {
    go->Wait(kInfinite);
    // `holder->thread` held the only strong reference, so the Thread is destroyed inside its own
    // body and its destructor must not join itself.
    holder->thread.reset();  // the thread object dies on its own thread
    done->Set();
    return 0;
  }));
  go->Set();
  EXPECT_EQ(done->Wait(10000), kWaitObject0);
  // `watch` is weak, so expiry proves the object was actually destroyed.
  EXPECT_TRUE(watch.expired());
}
