/*
 * Keeps the process-wide state behind one mutex: a fixed array of registered handles with
 * reference counts, a list of unregistered handles that are still referenced, the connection limit
 * and a CRC-32 table. PLOVSystemContextInitialize must run before any registration, and
 * PLOVSystemContextCleanup ends it. A caller brackets each use of a handle with Acquire and
 * Release. Unregister moves a still-referenced entry to the retired list, and DisposeWhenUnused
 * attaches a disposer to it there. The Release that drops the last reference then runs that
 * disposer outside the lock, while an unreferenced handle is disposed at once.
 */
#include "plov/context/plov_ctx_sys.h"

#include <atomic>
#include <vector>

#include "platform/crc32.h"
#include "platform/error.h"
#include "plov/base/plov_log.h"
#include "plov/base/plov_mb.h"
#include "plov/base/plov_sys.h"
#include "plov/base/plov_util.h"

PLOV_MODULE(u"plov_ctx_sys");

namespace {

// A registered handle and the number of calls currently holding it.
struct Entry {
  PLOVContext* context;
  uint32_t refs;
};

// An unregistered handle still referenced; dispose stays null until
// PLOVSystemContextDisposeWhenUnused supplies one.
struct Retired {
  PLOVContext* context;
  uint32_t refs;
  PLOVContextDisposer dispose;
};

// handles[0..top) holds the registered handles in registration order, and top never exceeds
// capacity. Every field after initialized is read and changed under lock.
struct SystemContext {
  std::atomic<bool> initialized{false};
  plov::sys::Mutex* lock = nullptr;
  uint32_t top = 0;
  uint32_t capacity = 0;
  Entry* handles = nullptr;
  std::vector<Retired> retired;
};

SystemContext g_sys;
std::atomic<uint32_t> g_connectionLimit{kPLOVNotSet};
uint32_t g_crcTable[256];
std::atomic<bool> g_crcReady{false};

// Linear search over the registered entries, returning -1 when the handle is absent; callers hold
// g_sys.lock.
int32_t Find(PLOVContext* c) {
  for (uint32_t i = 0; i < g_sys.top; ++i)
    if (g_sys.handles[i].context == c) return static_cast<int32_t>(i);
  return -1;
}

}  // namespace

// A second call before cleanup fails with invalid state. If the registry array cannot be
// allocated, the mutex is closed again and the state stays uninitialized.
BOOL PLOVSystemContextInitialize() {
  PLOV_ENTER0();
  if (g_sys.initialized.load()) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  plov::log::Startup();
  g_sys.lock = plov::sys::CreateMutex(nullptr);
  if (!g_sys.lock) PLOV_FAIL_KEEP();
  g_sys.handles = plov::sys::NewArray<Entry>(kPLOVRegistryCapacity);
  if (!g_sys.handles) {
    plov::sys::CloseMutex(g_sys.lock);
    g_sys.lock = nullptr;
    PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  }
  g_sys.top = 0;
  g_sys.capacity = kPLOVRegistryCapacity;
  g_connectionLimit = kPLOVNotSet;
  PLOVSystemContextMakeCRC32LUT();
  PLOVInitUrlEncoding();
  PLOVInitBase64Encoding();
  PLOVInitQueryEncoding();
  g_sys.initialized = true;
  PLOV_RETURN(TRUE);
}

void PLOVSystemContextCleanup() {
  PLOV_ENTER0();
  // exchange lets only one caller tear down, and later calls return at once. Retired entries are
  // dropped without calling their disposers.
  if (!g_sys.initialized.exchange(false)) PLOV_RETURN_VOID();
  delete[] g_sys.handles;
  g_sys.handles = nullptr;
  g_sys.top = g_sys.capacity = 0;
  g_sys.retired.clear();
  plov::sys::CloseMutex(g_sys.lock);
  g_sys.lock = nullptr;
  plov::log::Exit(kPlovModule, plov_fn_.c_str(), __LINE__);
  plov::log::Cleanup();
}

BOOL PLOVSystemContextIsInitialized() { return g_sys.initialized.load() ? TRUE : FALSE; }

BOOL PLOVSystemContextRegisterContext(PLOVContext* context) {
  PLOV_ENTER(u"0x%p", context);
  if (!context) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (!g_sys.initialized.load()) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  PLOV_INFO(u"PLOV[3C00]:Registering a context (0x%p, 0x%p).", &g_sys, context);
  uint32_t top = 0;
  {
    plov::sys::Guard g(g_sys.lock);
    // Capacity is fixed, so the 101st registration fails with not enough memory; a handle
    // registered twice is refused.
    if (g_sys.top >= g_sys.capacity) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
    if (Find(context) >= 0) PLOV_FAIL(platform::ERROR_INVALID_STATE);
    g_sys.handles[g_sys.top++] = Entry{context, 0};
    top = g_sys.top;
  }
  PLOV_INFO(u"PLOV[3C01]:Registering a context is done (%u).", top);
  PLOV_RETURN(TRUE);
}

BOOL PLOVSystemContextHasContext(PLOVContext* context, uint8_t* out) {
  PLOV_ENTER(u"0x%p, 0x%p", context, out);
  if (!out) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *out = 0;
  if (!context || !g_sys.initialized.load()) PLOV_RETURN(TRUE);
  plov::sys::Guard g(g_sys.lock);
  *out = Find(context) >= 0 ? 1 : 0;
  PLOV_RETURN(TRUE);
}

BOOL PLOVSystemContextUnegisterContext(PLOVContext* context, uint8_t* out) {
  PLOV_ENTER(u"0x%p, 0x%p", context, out);
  if (!context || !out) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (!g_sys.initialized.load()) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  PLOV_INFO(u"PLOV[3C06]:Unregistering a context (0x%p, 0x%p).", &g_sys, context);
  int32_t index = -1;
  uint32_t top = 0;
  {
    plov::sys::Guard g(g_sys.lock);
    for (uint32_t i = 0; i < g_sys.top; ++i) {
      if (g_sys.handles[i].context != context) continue;
      // Two entries for one handle count as an invalid state.
      if (index >= 0) PLOV_FAIL(platform::ERROR_INVALID_STATE);
      index = static_cast<int32_t>(i);
    }
    // An entry without references leaves no trace, so PLOVSystemContextDisposeWhenUnused then
    // disposes the handle at once.
    if (index >= 0) {
      Entry e = g_sys.handles[index];
      // Later entries shift down one place, so registration order is kept.
      for (uint32_t i = static_cast<uint32_t>(index); i + 1 < g_sys.top; ++i)
        g_sys.handles[i] = g_sys.handles[i + 1];
      g_sys.handles[--g_sys.top] = Entry{nullptr, 0};
      // Calls still inside the handle keep it alive until they return.
      if (e.refs > 0) g_sys.retired.push_back(Retired{context, e.refs, nullptr});
    }
    top = g_sys.top;
  }
  *out = index >= 0 ? 1 : 0;
  PLOV_INFO(u"PLOV[3C07]:Unregistering a context is done (%d, %d, %u).", int(*out), index, top);
  PLOV_RETURN(TRUE);
}

uint32_t PLOVSystemContextCount() {
  if (!g_sys.initialized.load()) return 0;
  plov::sys::Guard g(g_sys.lock);
  return g_sys.top;
}

// Copies under the lock, so the result is one consistent snapshot, though a handle may be
// unregistered as soon as the call returns.
uint32_t PLOVSystemContextEnumerate(PLOVContext** out, uint32_t capacity) {
  if (!out || !g_sys.initialized.load()) return 0;
  plov::sys::Guard g(g_sys.lock);
  uint32_t n = g_sys.top < capacity ? g_sys.top : capacity;
  for (uint32_t i = 0; i < n; ++i) out[i] = g_sys.handles[i].context;
  return n;
}

// A null handle or an uninitialized system answers found 0 without error.
BOOL PLOVSystemContextAcquireContext(PLOVContext* context, uint8_t* found) {
  PLOV_ENTER(u"0x%p, 0x%p", context, found);
  if (!found) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *found = 0;
  if (!context || !g_sys.initialized.load()) PLOV_RETURN(TRUE);
  plov::sys::Guard g(g_sys.lock);
  int32_t i = Find(context);
  if (i >= 0) {
    ++g_sys.handles[i].refs;
    *found = 1;
  }
  PLOV_RETURN(TRUE);
}

// Example: a handle acquired twice and then unregistered sits in the retired list with 2
// references. Once a disposer is attached, the first release leaves 1, and the second erases the
// entry and calls the disposer after the lock is released.
BOOL PLOVSystemContextReleaseContext(PLOVContext* context) {
  PLOV_ENTER(u"0x%p", context);
  if (!context) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (!g_sys.initialized.load()) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  PLOVContextDisposer dispose = nullptr;
  {
    plov::sys::Guard g(g_sys.lock);
    int32_t i = Find(context);
    if (i >= 0) {
      // Releasing more often than acquiring is refused.
      if (g_sys.handles[i].refs == 0) PLOV_FAIL(platform::ERROR_INVALID_STATE);
      --g_sys.handles[i].refs;
    } else {
      auto it = g_sys.retired.begin();
      while (it != g_sys.retired.end() && it->context != context) ++it;
      if (it == g_sys.retired.end()) PLOV_FAIL(platform::ERROR_INVALID_STATE);
      if (--it->refs == 0) {
        dispose = it->dispose;
        // Without a disposer yet, the entry stays so that the disposal
        // request finds no reference left and runs at once.
        if (dispose) g_sys.retired.erase(it);
      }
    }
  }
  if (dispose) dispose(context);
  PLOV_RETURN(TRUE);
}

// Disposes at once when the system is not initialized, when the handle has no retired entry, or
// when its entry has no references left. A handle still registered is refused.
BOOL PLOVSystemContextDisposeWhenUnused(PLOVContext* context, PLOVContextDisposer dispose) {
  PLOV_ENTER(u"0x%p, 0x%p", context, reinterpret_cast<void*>(dispose));
  if (!context || !dispose) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  bool now = true;
  if (g_sys.initialized.load()) {
    plov::sys::Guard g(g_sys.lock);
    if (Find(context) >= 0) PLOV_FAIL(platform::ERROR_INVALID_STATE);
    for (auto it = g_sys.retired.begin(); it != g_sys.retired.end(); ++it) {
      if (it->context != context) continue;
      if (it->refs > 0) {
        it->dispose = dispose;
        now = false;
      } else {
        g_sys.retired.erase(it);
      }
      break;
    }
  }
  if (now) dispose(context);
  PLOV_RETURN(TRUE);
}

void PLOVSystemContextMakeCRC32LUT() {
  PLOV_ENTER0();
  PLOV_INFO(u"PLOV[3C02]:Making CRC32 look-up table.");
  // Builds each of the 256 entries bit by bit with the reflected CRC-32 polynomial, one entry per
  // byte value.
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    g_crcTable[i] = c;
  }
  g_crcReady = true;
  PLOV_WARN(u"PLOV[3C03]:Making CRC32 look-up table is done.");
  PLOV_RETURN_VOID();
}

// A zero or negative length, or null data, returns crc unchanged, so a running value can be
// carried across calls.
uint32_t PLOVSystemContextCalculateCRC32(uint32_t crc, const uint8_t* data, int32_t length) {
  PLOV_ENTER(u"%u, 0x%p, %d", crc, data, length);
  PLOV_DEBUG(u"PLOV[3C04]:Calculating CRC32 value (%u, 0x%p, %d).", crc, data, length);
  uint32_t r = crc;
  // The system checksum is the same polynomial and continuation rule as the
  // table, computed many bytes at a time.
  if (length > 0 && data) r = platform::ComputeCrc32(crc, data, size_t(length));
  PLOV_DEBUG(u"PLOV[3C05]:Calculating CRC32 value is done (%u).", r);
  PLOV_RETURN(r);
}

// The uint8_t index keeps i within the 256 entries.
uint32_t PLOVSystemContextCRC32LUT(uint8_t i) { return g_crcTable[i]; }

// Kept atomic, so any thread can read it without the registry lock.
void PLOVSystemContextSetConnectionLimit(uint32_t limit) { g_connectionLimit = limit; }
uint32_t PLOVSystemContextConnectionLimit() { return g_connectionLimit.load(); }
