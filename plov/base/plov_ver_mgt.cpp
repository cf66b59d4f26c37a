/*
 * Tracks per handle which protocol version is in use. A manager starts with a copy of the
 * process's own version, and its first successful update with the counter side's version swaps
 * that for a compatible one and fixes it. Callbacks queued before then run once, in the order
 * added, with the fixed version, and later updates change nothing. Construct must run before
 * notifications can be added, and Dispose frees queued callbacks without running them.
 */
#include "platform/error.h"
#include "plov/base/plov_log.h"
#include "plov/base/plov_ver.h"

PLOV_MODULE(u"plov_ver_mgt");

namespace {
constexpr int32_t kNotificationStep = 10;
constexpr char16_t kProductName[] = u"File I/O Zelter Client over HTTP";

// Returns a new record with v's major and minor and the given patch, or null when allocation
// fails.
PLOVProtocolVersion* Copy(const PLOVProtocolVersion* v, uint32_t patch) {
  PLOVProtocolVersion* c = PLOVProtocolVersionNew();
  if (c) PLOVProtocolVersionConstruct(c, v->major, v->minor, patch);
  return c;
}
}  // namespace

PLOVProtocolVersionManager* PLOVProtocolVersionManagerNew() {
  PLOV_ENTER0();
  PLOVProtocolVersionManager* m = plov::sys::NewRecord<PLOVProtocolVersionManager>();
  if (!m) PLOV_FAIL_PTR(platform::ERROR_NOT_ENOUGH_MEMORY);
  PLOV_RETURN_PTR(m);
}

BOOL PLOVProtocolVersionManagerConstruct(PLOVProtocolVersionManager* m) {
  PLOV_ENTER(u"0x%p", m);
  if (!m) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  const PLOVProtocolVersion* own = PLOVProtocolVersionOwn();
  m->current = Copy(own, own->patch);
  if (!m->current) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  m->pending = PLOVArrayListNew();
  // On any failure both members are freed and nulled, so the manager holds nothing to dispose.
  if (!m->pending || !PLOVArrayListConstruct(m->pending, kNotificationStep)) {
    PLOVArrayListDispose(m->pending);
    m->pending = nullptr;
    PLOVProtocolVersionDispose(m->current);
    m->current = nullptr;
    PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  }
  m->fixed = 0;
  PLOV_RETURN(TRUE);
}

void PLOVProtocolVersionManagerDispose(PLOVProtocolVersionManager* m) {
  PLOV_ENTER(u"0x%p", m);
  if (!m) PLOV_RETURN_VOID();
  if (m->pending) {
    void* n = nullptr;
    int32_t count = 0;
    // Each queued record is removed from the front and deleted; its callback is not called.
    while (PLOVArrayListSize(m->pending, &count) && count > 0 &&
           PLOVArrayListRemoveByIndex(m->pending, 0, &n))
      delete static_cast<PLOVProtocolVersionNotification*>(n);
    PLOVArrayListDispose(m->pending);
  }
  PLOVProtocolVersionDispose(m->current);
  delete m;
  PLOV_RETURN_VOID();
}

BOOL PLOVProtocolVersionManagerAddNotification(PLOVProtocolVersionManager* m,
                                               void (*notify)(void*, const PLOVProtocolVersion*),
                                               void* argument) {
  PLOV_ENTER(u"0x%p", m);
  if (!m || !notify || !m->pending) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  auto* n = plov::sys::NewRecord<PLOVProtocolVersionNotification>();
  if (!n) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  n->notify = notify;
  n->argument = argument;
  // The record is freed when the list refuses it, so a failed add leaves nothing behind.
  if (!PLOVArrayListAdd(m->pending, n)) {
    delete n;
    PLOV_FAIL_KEEP();
  }
  PLOV_RETURN(TRUE);
}

BOOL PLOVProtocolVersionManagerGetCompatibleVersion(PLOVProtocolVersionManager* m,
                                                    const PLOVProtocolVersion* counter,
                                                    PLOVProtocolVersion** out) {
  PLOV_ENTER(u"0x%p, 0x%p, 0x%p", m, counter, out);
  if (!m || !counter || !out || !m->current) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  const PLOVProtocolVersion* cur = m->current;
  PLOV_DEBUG(
      u"PLOV[E405]:Getting a compatible version from a context version and a counter one "
      u"(0x%p, 0x%p, ver[%u, %u, %u], 0x%p[ver[%u, %u, %u]]).",
      m, cur, cur->major, cur->minor, cur->patch, counter, counter->major, counter->minor,
      counter->patch);
  const PLOVProtocolVersion* pick = nullptr;
  // The full versions are tried first: pick becomes the lesser on a branch of counter and current,
  // or the same one.
  PLOVProtocolVersionTakeLessThanOnBranchOrSame(counter, cur, &pick);
  PLOVProtocolVersion* result = nullptr;
  if (pick) {
    result = Copy(pick, pick->patch);
  } else {
    // With no order between the full versions, both are compared with patch 0. For counter 3.1.2
    // and current 3.2.4 the first step gives null, because 3.1.2 has a lower minor but a non-zero
    // patch; 3.1.0 is less than 3.2.0, so the result is 3.1.0.
    PLOVProtocolVersion* c0 = Copy(cur, 0);
    PLOVProtocolVersion* k0 = Copy(counter, 0);
    if (c0 && k0) PLOVProtocolVersionTakeLessThanOnBranchOrSame(k0, c0, &pick);
    // pick points into c0 or k0, so it is copied before they are disposed.
    if (pick) result = Copy(pick, 0);
    PLOVProtocolVersionDispose(c0);
    PLOVProtocolVersionDispose(k0);
    // With no order even at patch 0, the base version is used.
    if (!pick) result = Copy(PLOVProtocolVersionBase(), PLOVProtocolVersionBase()->patch);
  }
  if (!result) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  *out = result;
  PLOV_DEBUG(
      u"PLOV[E406]:Getting a compatible version from a context version and a counter one is "
      u"done (0x%p, ver[%u, %u, %u]).",
      result, result->major, result->minor, result->patch);
  PLOV_RETURN(TRUE);
}

BOOL PLOVProtocolVersionManagerUpdate(const PLOVProtocolVersion* counter,
                                      PLOVProtocolVersionManager* m) {
  PLOV_ENTER(u"0x%p, 0x%p", counter, m);
  if (!counter || !m) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(
      u"PLOV[E401]:Updating a context version by a counter context version (0x%p, 0x%p, "
      u"ver[%u, %u, %u]).",
      m, counter, counter->major, counter->minor, counter->patch);
  // Only the first successful update takes effect; after that the version stays as fixed.
  if (m->fixed) PLOV_RETURN(TRUE);
  PLOVProtocolVersion* v = nullptr;
  // A failure leaves current and the queue untouched and the manager not fixed, so a later update
  // may try again.
  if (!PLOVProtocolVersionManagerGetCompatibleVersion(m, counter, &v) || !v)
    PLOV_FAIL(platform::ERROR_INTERNAL_ERROR);
  PLOVProtocolVersionDispose(m->current);
  m->current = v;
  void* n = nullptr;
  int32_t count = 0;
  // Every queued callback gets the new version once, front first, and its record is freed after
  // the call.
  while (m->pending && PLOVArrayListSize(m->pending, &count) && count > 0 &&
         PLOVArrayListRemoveByIndex(m->pending, 0, &n)) {
    auto* note = static_cast<PLOVProtocolVersionNotification*>(n);
    note->notify(note->argument, v);
    delete note;
  }
  m->fixed = 1;
  PLOV_PRINT(u"PLOV[E400]:%s is working as %u.%u.%u.", kProductName, v->major, v->minor, v->patch);
  PLOV_DEBUG(
      u"PLOV[E402]:Updating a context version by a counter context version is done (void, "
      u"ver[%u, %u, %u]).",
      v->major, v->minor, v->patch);
  PLOV_RETURN(TRUE);
}
