#pragma once
// The operating-system services the records of the library use, over the
// platform layer: named process-local kernel objects, the tick, the random
// source, secret masking, the HTTP session and request a block is written
// to, and the pool that runs a handle's block requests.
//
// Tests steer time and the random seed through the platform's hooks, and
// can make the n-th allocation or kernel-object creation fail to check that
// every failure path releases what was built.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/http.h"
#include "platform/threadpool.h"
#include "plov/plov_api.h"

namespace plov::sys {

// --- Kernel objects -------------------------------------------------------
// A named mutex is one process-local recursive mutex per name: every handle
// created with the same name locks the same object. A null name makes a new
// private object. Creation returns null and sets the last error on failure.
struct Mutex;
Mutex* CreateMutex(const char16_t* name);
void CloseMutex(Mutex* m);
void Lock(Mutex* m);
// Takes the mutex only when no other thread holds it; true when taken.
bool TryLock(Mutex* m);
void Unlock(Mutex* m);

// Scoped lock over a mutex handle.
class Guard {
 public:
  explicit Guard(Mutex* m) : m_(m) { Lock(m_); }
  // Over a mutex the caller has taken already.
  Guard(Mutex* m, std::adopt_lock_t) : m_(m) {}
  ~Guard() { Unlock(m_); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  Mutex* m_;
};

// Events, one object per name as for mutexes.
struct Event;
Event* CreateEvent(const char16_t* name, bool manualReset, bool initialState);
void CloseEvent(Event* e);
void SetEvent(Event* e);
void ResetEvent(Event* e);
// 0 when signalled, WAIT_TIMEOUT (258) when the time passed.
uint32_t WaitEvent(Event* e, uint32_t ms);

// --- Time and randomness --------------------------------------------------
uint32_t GetTickCount();
void Sleep(uint32_t ms);
// A handle's progress: a block queued, a request ended (a block fetched or
// acknowledged, a worker free again). A thread that would pause for a fixed
// time until something moves waits here instead and wakes as soon as it
// does, never later than the pause. Take Seen() before checking for work,
// so that progress made between the check and the wait is not missed.
class Progress {
 public:
  uint64_t Seen();
  void Notify();
  // Waits up to ms for progress after `seen`; under a sleep hook (tests)
  // it is Sleep(ms), so that the hook sees the pause.
  void Wait(uint64_t seen, uint32_t ms);

 private:
  // No lock: the waiters sleep on the count's word itself, and a notice
  // enters the kernel only when one of them sleeps.
  std::atomic<uint32_t> count_{0};
  std::atomic<uint32_t> waiters_{0};
};

// rand_s: one 32-bit random value; false with the last error on failure.
bool RandS(uint32_t* out);

// --- Failure injection for tests ------------------------------------------
// After FailAfter(n), the n-th following call of a failable step (counted
// from 1) fails; 0 switches injection off. Steps() counts failable steps
// since the last FailAfter, so a test can run a scenario once, read the
// count, and then fail each step in turn.
void FailAfter(uint64_t n);
uint64_t Steps();
// True when the current step must fail (and counts the step).
bool InjectFailure();

// --- The round trip pinned for tests -----------------------------------------
// What a handle makes of its measured round trip (threads, block sizes,
// overlapping reads) depends on the load of the machine that measures it.
// End-to-end tests, which load the library as the programs do, pin it
// through the export PLOVPinRoundTripForTesting (plov/api/plov_api_testing.cpp),
// which only a build with the test seams (TESSARO_TEST_SEAMS) has; each
// handle reads it at its set-up. kPLOVNotSet: not pinned.
#if defined(TESSARO_TEST_SEAMS)
void PinRoundTripForTesting(uint32_t ms);
uint32_t PinnedRoundTripForTesting();
#endif

// Zero-filled record of type T, or null when memory is short or a failure
// is injected.
template <typename T>
T* NewRecord() {
  if (InjectFailure()) return nullptr;
  return new (std::nothrow) T{};
}

// Zero-filled array of n elements of T; null for n = 0 or on failure.
template <typename T>
T* NewArray(uint64_t n) {
  if (n == 0 || InjectFailure()) return nullptr;
  return new (std::nothrow) T[n]{};
}

// --- Secrets --------------------------------------------------------------
// The text shown in place of a secret: its length only.
std::u16string Mask(const char16_t* secret);

// --- HTTP -----------------------------------------------------------------
// An open HTTP request whose body is being written.
using InternetRequest = platform::http::Request;

// The HTTP layer the library's sessions come from: the system's, or a test
// double while one is installed (null restores the system's).
void SetInternet(platform::http::Internet* internet);

// A handle's HTTP session with its time-outs.
struct InternetSession {
  std::unique_ptr<platform::http::Session> http;
};
InternetSession* InternetOpen(const char16_t* agent);
void InternetClose(InternetSession* s);
// Time-outs in ms; -1 keeps the layer's value.
void SetTimeouts(InternetSession* s, uint32_t connect, uint32_t send, uint32_t receive);

// The pool that runs a handle's block requests.
using ThreadPool = platform::ThreadPool;
ThreadPool* CreateThreadPool();
void CloseThreadPool(ThreadPool* p);

}  // namespace plov::sys
