/*
 * Checks ThreadPool: Submit queues Work, Running counts items taken by a thread, Pending counts
 * queued plus running items, and Threads counts live workers. SetMaximum and SetMinimum each drag
 * the other bound along when they cross. Idle threads end down to the minimum, and Shutdown
 * cancels queued items through their cancel callbacks while it waits for running ones. Eventually
 * polls for conditions that workers reach asynchronously. Gauge builds items that block on a
 * shared gate and record how many ran at once.
 */
#include "platform/threadpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/sync.h"

using namespace platform;

namespace {

// Polls `cond` until it holds or a generous time-out passes.
template <class Cond>
bool Eventually(Cond cond) {
  // The 20-second limit makes a stuck pool fail the check rather than hang the run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Work items that block on a gate and record how many run at once.
struct Gauge {
  std::shared_ptr<Event> gate = CreateEvent(u"", true, false);
  std::atomic<int> now{0};
  std::atomic<int> peak{0};
  std::atomic<int> done{0};

  // The item captures `this`, so the Gauge must outlive every item it made; each test keeps it
  // alive until WaitIdle returns.
  ThreadPool::Work Item() {
    return [this] {
      const int n = ++now;
      int p = peak.load();
      // If another item raised `peak` first, the failed exchange reloads p and the loop retries.
      // It ends once peak ≥ n, so `peak` only ever grows.
      while (n > p && !peak.compare_exchange_weak(p, n)) {
      }
      // The gate is manual-reset, so one Set releases every blocked item.
      gate->Wait(kInfinite);
      --now;
      ++done;
    };
  }
};

}  // namespace

TEST(ThreadPool, RunsEverySubmittedItem) {
  ThreadPool pool(4);
  std::atomic<int> count{0};
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(pool.Submit([&] { ++count; }));
  EXPECT_TRUE(pool.WaitIdle(kInfinite));
  EXPECT_EQ(count.load(), 200);
  EXPECT_EQ(pool.Pending(), 0u);
  // 200 items still never need more than the maximum of 4 threads.
  EXPECT_LE(pool.Threads(), 4u);
}

TEST(ThreadPool, MaximumChangesWhileRunning) {
  ThreadPool pool(2);
  Gauge g;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(pool.Submit(g.Item()));
  ASSERT_TRUE(Eventually([&] { return pool.Running() == 2; }));
  // Pending counts running items as well, so it is 6, not 4.
  EXPECT_EQ(pool.Pending(), 6u);  // two running, four queued
  EXPECT_LE(pool.Threads(), 2u);

  // Raising the limit starts threads for the queued items at once.
  ASSERT_TRUE(pool.SetMaximum(4));
  // Running counts an item from when a thread takes it, before its body
  // starts: wait for the bodies too, or the gate may open before the last
  // one has counted itself.
  ASSERT_TRUE(Eventually([&] { return pool.Running() == 4 && g.now.load() == 4; }));
  EXPECT_EQ(pool.Pending(), 6u);
  g.gate->Set();
  EXPECT_TRUE(pool.WaitIdle(kInfinite));
  EXPECT_EQ(g.done.load(), 6);
  // All 4 gated items ran together, and never more than 4.
  EXPECT_EQ(g.peak.load(), 4);

  // Lowering it lets surplus threads end; later work runs one at a time.
  ASSERT_TRUE(pool.SetMaximum(1));
  // Lowering the limit does not stop threads at once; surplus threads end on their own, so the
  // count is polled.
  ASSERT_TRUE(Eventually([&] { return pool.Threads() <= 1; }));
  Gauge one;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Submit(one.Item()));
  ASSERT_TRUE(Eventually([&] { return pool.Running() == 1; }));
  EXPECT_EQ(pool.Pending(), 3u);
  one.gate->Set();
  EXPECT_TRUE(pool.WaitIdle(kInfinite));
  // With a maximum of 1, the 3 items never overlapped.
  EXPECT_EQ(one.peak.load(), 1);
}

TEST(ThreadPool, LimitsTable) {
  ThreadPool pool(4, 1);
  EXPECT_EQ(pool.Minimum(), 1u);
  SetLastError(0);
  EXPECT_FALSE(pool.SetMaximum(0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(pool.Maximum(), 4u);
  // A minimum of 8 above the maximum of 4 raises the maximum to 8. The 8 minimum threads then
  // start without any work.
  EXPECT_TRUE(pool.SetMinimum(8));  // raises the maximum
  EXPECT_EQ(pool.Maximum(), 8u);
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 8; }));
  // A maximum of 2 below the minimum of 8 pulls the minimum down to 2, and surplus threads end.
  EXPECT_TRUE(pool.SetMaximum(2));  // lowers the minimum
  EXPECT_EQ(pool.Minimum(), 2u);
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 2; }));
  // An empty Work cannot be queued.
  EXPECT_FALSE(pool.Submit(ThreadPool::Work{}));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(ThreadPool, IdleThreadsEndDownToTheMinimum) {
  ThreadPool pool(4, 1);
  pool.SetIdleTimeout(5);
  Gauge g;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Submit(g.Item()));
  ASSERT_TRUE(Eventually([&] { return pool.Running() == 4; }));
  g.gate->Set();
  ASSERT_TRUE(pool.WaitIdle(kInfinite));
  // After the items finish, idle threads end until only the minimum of one remains.
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(pool.Threads(), 1u);  // never below the minimum
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.Submit([&] { ran = true; }));
  // The remaining thread still takes new work.
  EXPECT_TRUE(pool.WaitIdle(kInfinite));
  EXPECT_TRUE(ran.load());
}

TEST(ThreadPool, ShutdownCancelsQueuedAndWaitsForRunning) {
  ThreadPool pool(1);
  Gauge g;
  std::atomic<int> cancelled{0};
  std::atomic<int> ranQueued{0};
  ASSERT_TRUE(pool.Submit(g.Item()));
  ASSERT_TRUE(Eventually([&] { return pool.Running() == 1; }));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.Submit([&] { ++ranQueued; }, [&] { ++cancelled; }));
  }
  // 1 running item plus 5 queued ones.
  EXPECT_EQ(pool.Pending(), 6u);

  std::atomic<size_t> result{99};
  std::atomic<bool> returned{false};
  // Shutdown blocks until the running item ends, so it runs on its own thread while the gate stays
  // closed.
  std::jthread closer([&] {
    result = pool.Shutdown();
    returned = true;
  });
  // The queued items are cancelled straight away, leaving only the running item counted.
  ASSERT_TRUE(Eventually([&] { return pool.Pending() == 1; }));  // queue emptied
  EXPECT_FALSE(returned.load());  // still waiting for the running item
  g.gate->Set();
  closer.join();
  // Shutdown returns the number of cancelled items. None of their bodies ran, and each cancel
  // callback ran once.
  EXPECT_EQ(result.load(), 5u);
  EXPECT_EQ(cancelled.load(), 5);
  EXPECT_EQ(ranQueued.load(), 0);
  EXPECT_EQ(g.done.load(), 1);
  EXPECT_EQ(pool.Threads(), 0u);

  SetLastError(0);
  // After Shutdown, Submit fails with ERROR_INVALID_STATE, and a second Shutdown finds nothing to
  // cancel.
  EXPECT_FALSE(pool.Submit([] {}));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_STATE);
  EXPECT_EQ(pool.Shutdown(), 0u);
}

TEST(ThreadPool, WorkItemMayCloseItsOwnPool) {
  auto pool = std::make_unique<ThreadPool>(2);
  ThreadPool* raw = pool.get();
  auto otherGo = CreateEvent(u"", true, false);
  auto closerStarted = CreateEvent(u"", true, false);
  auto done = CreateEvent(u"", true, false);
  std::atomic<bool> otherFinished{false};
  std::atomic<bool> otherFinishedBeforeClose{false};
  std::atomic<bool> waitIdleRefused{false};

  ASSERT_TRUE(raw->Submit([&] {
    otherGo->Wait(kInfinite);
    otherFinished = true;
  }));
  // release() moves ownership of the pool into the work item, which deletes it from a pool thread.
  ASSERT_TRUE(raw->Submit([&, p = pool.release()] {
    closerStarted->Set();
    // WaitIdle from a pool thread is refused with ERROR_INVALID_STATE, because it would have to
    // wait for its own item.
    waitIdleRefused = !p->WaitIdle(kInfinite) && GetLastError() == ERROR_INVALID_STATE;
    delete p;  // shuts the pool down from one of its own threads
    otherFinishedBeforeClose = otherFinished.load();
    done->Set();
  }));
  ASSERT_EQ(closerStarted->Wait(20000), kWaitObject0);
  // The other item is released only once the closer has started. So it may still be running when
  // delete begins, and the destructor must wait for it without waiting for the closer's own
  // thread.
  otherGo->Set();
  ASSERT_EQ(done->Wait(20000), kWaitObject0);
  EXPECT_TRUE(waitIdleRefused.load());
  EXPECT_TRUE(otherFinishedBeforeClose.load());
}

TEST(ThreadPool, ConcurrentSubmitAndResize) {
  ThreadPool pool(3);
  std::atomic<int> count{0};
  {
    std::vector<std::jthread> producers;
    for (int t = 0; t < 3; ++t) {
      producers.emplace_back([&] {
        // Three producers submit 300 items each, 900 in all, while the maximum cycles between 1
        // and 5.
        for (int i = 0; i < 300; ++i) pool.Submit([&] { ++count; });
      });
    }
    producers.emplace_back([&] {
      for (uint32_t i = 0; i < 100; ++i) pool.SetMaximum(1 + i % 5);
    });
  }
  EXPECT_TRUE(pool.WaitIdle(kInfinite));
  // All 900 items ran, so resizing while submitting lost none of them.
  EXPECT_EQ(count.load(), 900);
  // The calling thread is not one of the pool's workers.
  EXPECT_FALSE(pool.IsPoolThread());
}
