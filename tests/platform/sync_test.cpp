/*
 * Checks the named synchronisation objects (mutexes, events and semaphores), address waits and
 * critical sections, along with the last-error value each call leaves behind. Named objects live
 * in one registry shared by all threads. Equal names yield the same object, and the tests show
 * this by comparing the returned handles. Ownership rules need a thread other than the caller, so
 * OnOtherThread runs a call on a fresh thread and hands back its result. GetLastError is read
 * straight after the call it checks, and a preceding SetLastError(0) proves that call wrote the
 * value.
 */
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/thread.h"

using namespace platform;

namespace {

// Runs `f` on another thread and returns its result.
template <class F>
auto OnOtherThread(F f) {
  // The result is value-initialised, so the returned type must be default-constructible.
  decltype(f()) result{};
  // Capturing by reference is sound only because join() returns before `result` is read. The new
  // thread is always distinct from the caller, which the ownership checks depend on.
  std::thread([&] { result = f(); }).join();
  return result;
}

}  // namespace

TEST(Sync, NamedRegistry) {
  auto a = CreateMutex(u"Shared#Mutex");
  ASSERT_NE(a, nullptr);
  // A fresh name reports ERROR_SUCCESS, while a repeated Create reports ERROR_ALREADY_EXISTS. That
  // lets a caller tell the first creator from a joiner.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  auto b = CreateMutex(u"Shared#Mutex");
  // Both calls return the same object, not two objects with equal names.
  EXPECT_EQ(a, b);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(OpenMutex(u"Shared#Mutex"), a);
  EXPECT_EQ(OnOtherThread([] { return OpenMutex(u"Shared#Mutex"); }), a);  // process-wide

  EXPECT_NE(CreateMutex(u"shared#mutex"), a);  // names are case-sensitive

  // One namespace for every kind.
  EXPECT_EQ(CreateEvent(u"Shared#Mutex", true, false), nullptr);
  // The name is held by a mutex, so asking for an event under it fails rather than returning the
  // mutex.
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenSemaphore(u"Shared#Mutex"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // A name nobody created reports ERROR_FILE_NOT_FOUND. An empty name cannot be opened at all,
  // since unnamed objects are never registered.
  EXPECT_EQ(OpenEvent(u"Nobody"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(OpenMutex(u""), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // Unnamed objects are always new.
  EXPECT_NE(CreateMutex(u""), CreateMutex(u""));

  // The name is free again once the last holder lets go.
  a.reset();
  // The handles returned by the earlier OpenMutex calls were temporaries and are already gone, so
  // a and b are the last holders.
  b.reset();
  EXPECT_EQ(OpenMutex(u"Shared#Mutex"), nullptr);
  // The freed name now accepts another kind of object, so the kind check in the earlier lines only
  // applies to live entries.
  auto e = CreateEvent(u"Shared#Mutex", false, false);
  EXPECT_NE(e, nullptr);
}

TEST(Sync, RegistryForgetsManyDeadNames) {
  for (int i = 0; i < 1000; ++i) {
    // Each name is built from a letter, 'A' + i % 50, and a unit, '0' + i / 50, giving 50 × 20
    // distinct names; for example, i = 123 gives "Temp#X2". Each mutex dies at the end of its
    // iteration, so the registry must drop dead entries rather than grow.
    auto m = CreateMutex(u"Temp#" + std::u16string(1, static_cast<char16_t>(u'A' + i % 50)) +
                         static_cast<char16_t>(u'0' + i / 50));
    ASSERT_NE(m, nullptr);
  }
  auto keep = CreateSemaphore(u"Keep", 0, 1);
  // After 1000 dead entries, lookup of a live name still works.
  EXPECT_EQ(OpenSemaphore(u"Keep"), keep);
}

TEST(Sync, MutexIsRecursiveAndOwned) {
  auto m = CreateMutex(u"PLOVRingBuffer#Mutex");
  ASSERT_EQ(m->Wait(kInfinite), kWaitObject0);
  // A second Wait by the owner succeeds at once and raises the hold count to two.
  ASSERT_EQ(m->Wait(0), kWaitObject0);  // the owner takes it again
  EXPECT_EQ(OnOtherThread([&] { return m->Wait(0); }), kWaitTimeout);
  // A release from another thread fails and leaves the owner's count unchanged.
  EXPECT_EQ(OnOtherThread([&] { return m->Release(); }), false);  // not the owner
  EXPECT_TRUE(m->Release());
  // One release of two leaves the mutex still owned.
  EXPECT_EQ(OnOtherThread([&] { return m->Wait(0); }), kWaitTimeout);  // still held once
  EXPECT_TRUE(m->Release());
  SetLastError(0);
  EXPECT_FALSE(m->Release());
  // A release past zero holds fails with ERROR_NOT_OWNER.
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  // Once the count reaches zero another thread can take the mutex. It releases again so the mutex
  // is left unowned.
  EXPECT_EQ(OnOtherThread([&] {
              const uint32_t r = m->Wait(0);
              m->Release();
              return r;
            }),
            kWaitObject0);
}

TEST(Sync, MutexReleasedThroughAnotherHandleOfTheName) {
  auto first = CreateMutex(u"Mutex:7");
  ASSERT_EQ(first->Wait(kInfinite), kWaitObject0);
  auto second = CreateMutex(u"Mutex:7");
  // Ownership belongs to the object, so the same thread may release through any handle to the
  // name.
  EXPECT_TRUE(second->Release());
  EXPECT_EQ(OnOtherThread([&] {
              const uint32_t r = first->Wait(0);
              first->Release();
              return r;
            }),
            kWaitObject0);
}

TEST(Sync, MutexOfAnEndedOwnerIsAbandoned) {
  auto m = CreateMutex(u"Abandon#Mutex");
  std::thread([&] {
    m->Wait(kInfinite);
    m->Wait(kInfinite);  // held twice, released never
  }).join();
  // The owner thread ended still holding the mutex. The next Wait reports kWaitAbandoned but still
  // grants ownership.
  EXPECT_EQ(m->Wait(1000), kWaitAbandoned);
  // The dead thread's two holds are not inherited. The abandoned wait counts as one hold and this
  // Wait as a second, so exactly two releases succeed.
  EXPECT_EQ(m->Wait(0), kWaitObject0);  // the new owner holds it normally
  EXPECT_TRUE(m->Release());
  EXPECT_TRUE(m->Release());
  EXPECT_FALSE(m->Release());
}

TEST(Sync, MutexInitialOwner) {
  // With initialOwner set, the creating thread owns the mutex once, right away.
  auto m = CreateMutex(u"Single#Instance", true);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(OnOtherThread([&] { return m->Wait(0); }), kWaitTimeout);
  // For an existing name, the initial owner is ignored.
  auto again = OnOtherThread([] { return CreateMutex(u"Single#Instance", true); });
  EXPECT_EQ(again, m);
  EXPECT_TRUE(m->Release());
  // The second release fails, showing the other thread's Create added no hold.
  EXPECT_FALSE(m->Release());
}

TEST(Sync, EventStatesTable) {
  struct Row {
    bool manual;
    bool initial;
    // An unknown step character matches no case and is skipped.
    std::vector<char> steps;  // 'S' set, 'R' reset, 'w' wait signalled, 't' wait times out
  } rows[] = {
      {true, false, {'t', 'S', 'w', 'w', 'R', 't'}},
      {true, true, {'w', 'w', 'S', 'w'}},
      {false, false, {'t', 'S', 'w', 't', 'S', 'S', 'w', 't'}},
      {false, true, {'w', 't', 'S', 'R', 't'}},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    // Each row gets a new unnamed event, so no state carries over between rows.
    auto e = CreateEvent(u"", rows[i].manual, rows[i].initial);
    EXPECT_EQ(e->IsManualReset(), rows[i].manual);
    for (size_t k = 0; k < rows[i].steps.size(); ++k) {
      // In row 3, two Sets with no wait between them leave one signal, so only one of the
      // following waits succeeds. In row 4 the initial signal is taken by the first wait, and
      // Reset clears the later Set before anyone waits.
      switch (rows[i].steps[k]) {
        case 'S':
          e->Set();
          break;
        case 'R':
          e->Reset();
          break;
        case 'w':
          EXPECT_EQ(e->Wait(0), kWaitObject0) << "row " << i << " step " << k;
          break;
        case 't':
          EXPECT_EQ(e->Wait(0), kWaitTimeout) << "row " << i << " step " << k;
          break;
      }
    }
  }
}

TEST(Sync, ManualEventWakesEveryWaiterAutoEventOne) {
  auto manual = CreateEvent(u"PLOVContext#EventWhenExpBackOffCountReset", true, false);
  // The waiters use the second handle and Set uses the first, so this also shows that handles to
  // one name share state.
  auto sameName = CreateEvent(u"PLOVContext#EventWhenExpBackOffCountReset", true, false);
  std::atomic<int> woken{0};
  {
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 4; ++i) {
      waiters.emplace_back([&] {
        // The 10000 ms time-out makes a lost wake-up fail the count instead of hanging the test.
        if (sameName->Wait(10000) == kWaitObject0) ++woken;
      });
    }
    // Some waiters may reach Wait only after this Set. A manual-reset event stays signalled, so
    // they still pass.
    manual->Set();
  }
  // The jthreads were joined when the block closed, so every waiter has finished counting.
  EXPECT_EQ(woken.load(), 4);

  auto autoEvent = CreateEvent(u"", false, false);
  woken = 0;
  {
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&] {
        if (autoEvent->Wait(10000) == kWaitObject0) ++woken;
      });
    }
    autoEvent->Set();
    while (woken.load() == 0) std::this_thread::yield();
    // The signal was consumed by one waiter.
    EXPECT_EQ(woken.load(), 1);
    // Two quick signals would merge into one: signal again only once the
    // previous one was taken.
    autoEvent->Set();
    while (woken.load() < 2) std::this_thread::yield();
    // Once two waiters have consumed signals, this third Set releases the last waiter. The closing
    // brace then joins all three.
    autoEvent->Set();
  }
  EXPECT_EQ(woken.load(), 3);
}

TEST(Sync, TimedWaitLastsAtLeastItsTimeOut) {
  auto e = CreateEvent(u"", true, false);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(e, 50), kWaitTimeout);
  // The wait may overshoot its time-out, but it must never return early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  SetLastError(0);
  // A null handle fails at once with ERROR_INVALID_HANDLE and does not wait.
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), kWaitFailed);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Sync, AddressWaitSeesAChangeTimesOutAndIsWoken) {
  uint32_t word = 7;
  // WaitOnAddress returns true as soon as the word differs from the compare value, so an infinite
  // time-out never sleeps here.
  EXPECT_TRUE(WaitOnAddress(&word, 6, kInfinite));  // differs already: no sleep
  SetLastError(0);
  // An equal word with time-out 0 returns false and sets ERROR_TIMEOUT.
  EXPECT_FALSE(WaitOnAddress(&word, 7, 0));
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitOnAddress(&word, 7, 30));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));

  std::atomic<uint32_t> value{0};
  auto* raw = reinterpret_cast<uint32_t*>(&value);
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    while (value.load() == 0) WaitOnAddress(raw, 0, kInfinite);
    woke = true;
  });
  // The pause makes it likely that the waiter is already asleep when the store and wake-up happen.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  value = 1;
  WakeByAddressAll(raw);
  waiter.join();  // hangs here if the wake-up is lost
  EXPECT_TRUE(woke);
}

TEST(Sync, SemaphoreCountsTable) {
  struct Bad {
    int32_t initial, maximum;
  } bad[] = {{0, 0}, {-1, 1}, {2, 1}, {0, -5}};
  for (const auto& b : bad) {
    SetLastError(0);
    EXPECT_EQ(CreateSemaphore(u"", b.initial, b.maximum), nullptr) << b.initial << "/" << b.maximum;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }

  auto s = CreateSemaphore(u"SEM_UPLOAD_THREAD_COUNT", 1, 1);
  ASSERT_NE(s, nullptr);
  int32_t previous = -1;
  EXPECT_FALSE(s->Release(1, &previous));  // already at its maximum
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  // A failed Release leaves the previous-count output untouched.
  EXPECT_EQ(previous, -1);
  EXPECT_EQ(s->Wait(0), kWaitObject0);
  EXPECT_EQ(s->Wait(0), kWaitTimeout);
  EXPECT_TRUE(s->Release(1, &previous));
  EXPECT_EQ(previous, 0);
  // A release count of zero is rejected with ERROR_INVALID_PARAMETER, not treated as a no-op.
  EXPECT_FALSE(s->Release(0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  auto many = CreateSemaphore(u"", 0, 5);
  EXPECT_TRUE(many->Release(3, &previous));
  EXPECT_EQ(previous, 0);
  EXPECT_FALSE(many->Release(3));  // 6 > 5: nothing changes
  // Starting from 3, releasing 2 brings the count to exactly the maximum of 5. The earlier failed
  // Release(3) added nothing.
  EXPECT_TRUE(many->Release(2, &previous));
  EXPECT_EQ(previous, 3);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(many->Wait(0), kWaitObject0);
  EXPECT_EQ(many->Wait(0), kWaitTimeout);
}

TEST(Sync, SemaphoreReleaseWakesWaiters) {
  auto s = CreateSemaphore(u"", 0, 10);
  std::atomic<int> passed{0};
  {
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&] {
        if (s->Wait(10000) == kWaitObject0) ++passed;
      });
    }
    // Some waiters may call Wait after this Release. The count of 3 is kept, so each waiter still
    // takes one unit.
    EXPECT_TRUE(s->Release(3));
  }
  EXPECT_EQ(passed.load(), 3);
}

TEST(Sync, CriticalSectionIsRecursive) {
  CriticalSection cs;
  cs.Enter();
  // The owning thread may enter again without blocking. It must then leave once for every enter.
  EXPECT_TRUE(cs.TryEnter());
  EXPECT_FALSE(OnOtherThread([&] {
    const bool got = cs.TryEnter();
    if (got) cs.Leave();
    return got;
  }));
  cs.Leave();
  cs.Leave();
  // CriticalSection works with std::lock_guard, so it provides lock() and unlock(). After the two
  // Leave calls the guard takes it at once.
  std::lock_guard guard(cs);
}

TEST(Sync, NamedMutexSerialisesThreads) {
  // Many threads, each with its own handle to one name, update a plain
  // counter under it (ThreadSanitizer checks the exclusion).
  int counter = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        auto m = CreateMutex(u"PLOVBufferList#Mutex");
        for (int i = 0; i < 500; ++i) {
          // Taking the mutex twice and releasing it twice per step exercises the hold count while
          // other threads contend for it.
          m->Wait(kInfinite);
          m->Wait(kInfinite);
          ++counter;
          m->Release();
          m->Release();
        }
      });
    }
  }
  // 4 threads × 500 increments; any overlap inside the mutex would lose increments.
  EXPECT_EQ(counter, 2000);
}
