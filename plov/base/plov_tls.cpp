// The per-thread error record. Records live in a thread-local slot while the
// slot index is allocated; a thread's record is freed when the thread ends
// or, for the thread that cleans the library up, at clean-up.

#include "plov/base/plov_tls.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "platform/error.h"
#include "plov/base/plov_log.h"
#include "plov/base/plov_sys.h"

PLOV_MODULE(u"plov_tls");

namespace {

// Set by AllocIndex, cleared by FreeIndex; SetValue and GetValue act only while it is set.
std::atomic<bool> g_indexAllocated{false};
// Raised at each AllocIndex; a record is tagged with the generation it was made under.
std::atomic<uint32_t> g_generation{0};

// Frees the thread's record when the thread ends.
struct Slot {
  PLOVTlsAPICaller* record = nullptr;
  uint32_t generation = 0;
  ~Slot() {
    if (record) {
      PLOVMessageDispose(record->remoteShutdown);
      PLOVMessageDispose(record->remoteReset);
      delete record;
    }
  }
};
// Thread-local, so the slot's destructor frees the record and its messages when the thread ends.
thread_local Slot t_slot;

// A record made under an earlier index does not survive a clean-up.
PLOVTlsAPICaller* Current() {
  // Example: a record made under generation 1, followed by clean-up and a new AllocIndex that
  // raise it to 2, is freed here and null is returned.
  if (t_slot.record && t_slot.generation != g_generation.load()) {
    PLOVTlsAPICaller* stale = t_slot.record;
    t_slot.record = nullptr;
    PLOVMessageDispose(stale->remoteShutdown);
    PLOVMessageDispose(stale->remoteReset);
    delete stale;
  }
  return t_slot.record;
}

}  // namespace

BOOL PLOVTlsAPICallerAllocIndex() {
  PLOV_ENTER0();
  // exchange returns the previous value, so a second AllocIndex without FreeIndex fails with
  // ERROR_INVALID_STATE.
  if (g_indexAllocated.exchange(true)) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  g_generation.fetch_add(1);
  PLOV_RETURN(TRUE);
}

BOOL PLOVTlsAPICallerFreeIndex() {
  PLOV_ENTER0();
  // FreeIndex without a matching AllocIndex fails the same way.
  if (!g_indexAllocated.exchange(false)) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  PLOV_RETURN(TRUE);
}

PLOVTlsAPICaller* PLOVTlsAPICallerNew() {
  PLOV_ENTER0();
  PLOVTlsAPICaller* r = plov::sys::NewRecord<PLOVTlsAPICaller>();
  if (!r) PLOV_FAIL_PTR(platform::ERROR_NOT_ENOUGH_MEMORY);
  PLOV_RETURN_PTR(r);
}

BOOL PLOVTlsAPICallerConstruct(PLOVTlsAPICaller* r) {
  PLOV_ENTER(u"0x%p", r);
  if (!r) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  r->remoteShutdown = nullptr;
  r->remoteReset = nullptr;
  r->passedOver.clear();
  PLOV_RETURN(TRUE);
}

void PLOVTlsAPICallerDispose(PLOVTlsAPICaller* r) {
  PLOV_ENTER(u"0x%p", r);
  if (r) {
    // Clears the slot when the thread's own record goes, so the slot's destructor does not free it
    // again.
    if (t_slot.record == r) t_slot.record = nullptr;
    PLOVMessageDispose(r->remoteShutdown);
    PLOVMessageDispose(r->remoteReset);
    delete r;
  }
  PLOV_RETURN_VOID();
}

BOOL PLOVTlsAPICallerSetValue() {
  PLOV_ENTER0();
  if (!g_indexAllocated) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  if (Current()) PLOV_RETURN(TRUE);
  PLOVTlsAPICaller* r = PLOVTlsAPICallerNew();
  if (!r) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  // The result is ignored, since Construct fails only on null.
  PLOVTlsAPICallerConstruct(r);
  t_slot.record = r;
  t_slot.generation = g_generation.load();
  PLOV_RETURN(TRUE);
}

BOOL PLOVTlsAPICallerGetValue(PLOVTlsAPICaller** out) {
  PLOV_ENTER(u"0x%p", out);
  if (!out) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *out = g_indexAllocated ? Current() : nullptr;
  PLOV_RETURN(TRUE);
}

BOOL PLOVTlsAPICallerSetErrorSignalByRemote(PLOVTlsAPICaller* r, PLOVMessage* message) {
  PLOV_ENTER(u"0x%p, 0x%p", r, message);
  if (!r) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  // Passing the message already held does not dispose it; a different old message is disposed.
  if (r->remoteShutdown != message) PLOVMessageDispose(r->remoteShutdown);
  r->remoteShutdown = message;
  PLOV_RETURN(TRUE);
}

BOOL PLOVTlsAPICallerSetErrorSignalByRemoteReset(uint32_t status, PLOVTlsAPICaller* r) {
  PLOV_ENTER(u"%u, 0x%p", status, r);
  if (!r) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOVMessage* m = PLOVMessageNew();
  if (!m) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  PLOVMessageConstruct(m);
  m->type = 0x80000001u;
  m->word = status;
  // The old reset message is disposed only once the new one is built, so a memory failure leaves
  // it in place.
  PLOVMessageDispose(r->remoteReset);
  r->remoteReset = m;
  PLOV_RETURN(TRUE);
}

void PLOVTlsAPICallerClearPassedOver(PLOVTlsAPICaller* r) {
  if (r) r->passedOver.clear();
}

void PLOVTlsAPICallerAddPassedOver(PLOVTlsAPICaller* r, std::u16string_view name) {
  // Counts one unit for the zero after the name; a name that does not fit is dropped whole, e.g.
  // at 65530 units a 6-unit name needs 65537 and is dropped.
  if (!r || r->passedOver.size() + name.size() + 1 > kPLOVPassedOverMostUnits) return;
  const size_t at = r->passedOver.size();
  try {
    r->passedOver.append(name);
    // A NUL inside a name would look like a separator, so it becomes U+FFFD.
    std::replace(r->passedOver.begin() + at, r->passedOver.end(), u'\0', u'\uFFFD');
    r->passedOver.push_back(u'\0');
  } catch (const std::bad_alloc&) {
    // The list is a report: without memory it only stays shorter.
    r->passedOver.resize(at);
  }
}
