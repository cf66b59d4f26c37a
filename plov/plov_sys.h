#pragma once
// The few operating-system services the records of the library use: named
// process-local kernel objects, the millisecond tick, the random source,
// sleeping, secret masking and the HTTP request a block is written to.
//
// These sit behind one small seam so that they can move onto the shared
// platform layer's versions as those land, without touching the records.
// Tests steer time and the random seed through the hooks below, and can make
// the n-th allocation or kernel-object creation fail to check that every
// failure path releases what was built.

#include <cstdint>
#include <functional>
#include <string>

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
void Unlock(Mutex* m);

// Scoped lock over a mutex handle.
class Guard {
 public:
  explicit Guard(Mutex* m) : m_(m) { Lock(m_); }
  ~Guard() { Unlock(m_); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  Mutex* m_;
};

// Manual-reset events, one object per name as for mutexes.
struct Event;
Event* CreateEvent(const char16_t* name, bool manualReset, bool initialState);
void CloseEvent(Event* e);
void SetEvent(Event* e);
void ResetEvent(Event* e);
// 0 when signalled, WAIT_TIMEOUT (258) when the time passed.
uint32_t WaitEvent(Event* e, uint32_t ms);

// --- Time and randomness --------------------------------------------------
uint32_t GetTickCount();
// Test hook: a function that answers GetTickCount; empty restores the clock.
void SetTickHook(std::function<uint32_t()> hook);
void Sleep(uint32_t ms);

// rand_s: one 32-bit random value; false with the last error on failure.
bool RandS(uint32_t* out);
// Test hook: a fixed seed makes RandS answer a reproducible sequence.
void SetRandomSeedForTest(uint64_t seed);
void ClearRandomSeedForTest();

// --- Failure injection for tests ------------------------------------------
// After FailAfter(n), the n-th following call of a failable step (counted
// from 1) fails; 0 switches injection off. Steps() counts failable steps
// since the last FailAfter, so a test can run a scenario once, read the
// count, and then fail each step in turn.
void FailAfter(uint64_t n);
uint64_t Steps();
// True when the current step must fail (and counts the step).
bool InjectFailure();

// Zero-filled record of type T, or null (ERROR_NOT_ENOUGH_MEMORY) when memory
// is short or a failure is injected.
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
std::u16string MaskBytes(const void* secret, uint32_t length);

// --- HTTP -----------------------------------------------------------------
// An open HTTP request whose body is being written (one block's bytes go
// out through it).
class InternetRequest {
 public:
  virtual ~InternetRequest() = default;
  // Writes up to n bytes; false with the last error on failure.
  virtual bool Write(const uint8_t* data, uint32_t n, uint32_t* written) = 0;
};

// A handle's HTTP session: agent, time-outs and connection limits that its
// requests use.
struct InternetSession {
  std::u16string agent;
  uint32_t connectTimeout = 0xFFFFFFFFu;
  uint32_t sendTimeout = 0xFFFFFFFFu;
  uint32_t receiveTimeout = 0xFFFFFFFFu;
  uint32_t maxConnsPerServer = 0;
  uint32_t maxConnsPerProxy = 0;
};
InternetSession* InternetOpen(const char16_t* agent);
void InternetClose(InternetSession* s);

// The pool that runs a handle's block requests: its thread maximum.
struct ThreadPool {
  uint32_t maximum = 0;
};
ThreadPool* CreateThreadPool();
void CloseThreadPool(ThreadPool* p);

}  // namespace plov::sys
