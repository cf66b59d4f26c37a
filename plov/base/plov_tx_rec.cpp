#include "plov/base/plov_tx_rec.h"

#include <cstdio>

#include "platform/error.h"
#include "plov/base/plov_log.h"

PLOV_MODULE(u"plov_tx_rec");

namespace {

PLOVTransferRecordEntry* PLOVTransferRecordBlockCreate(uint64_t bytes) {
  PLOVTransferRecordEntry* e = plov::sys::NewRecord<PLOVTransferRecordEntry>();
  if (e) {
    e->tick = plov::sys::GetTickCount();
    e->bytes = bytes;
  }
  return e;
}

void PLOVTransferRecordErace(PLOVTransferRecord* r, uint32_t now) {
  while (r->first && now - r->first->tick > kPLOVTransferRecordKeepMs) {
    PLOVTransferRecordEntry* e = r->first;
    r->first = e->next;
    if (r->first)
      r->first->previous = nullptr;
    else
      r->last = nullptr;
    --r->count;
    for (PLOVTransferRecordWindow& w : r->windows) {
      if (w.start == e) w.start = r->first;
    }
    delete e;
  }
}

void PLOVTransferRecordInsert(PLOVTransferRecord* r, PLOVTransferRecordEntry* e) {
  e->previous = r->last;
  e->next = nullptr;
  e->total = (r->last ? r->last->total : 0) + e->bytes;
  if (r->last)
    r->last->next = e;
  else
    r->first = e;
  r->last = e;
  ++r->count;
}

// The oldest entry at most windowMs old, or null when there is none. A rate
// is asked for on every block that completes and on every control step, so
// the start of each window in use is kept and walked on from; a window not
// kept is found by walking back from the newest entry, as entries are in
// tick order.
PLOVTransferRecordEntry* PLOVTransferRecordWindowStart(PLOVTransferRecord* r, uint32_t windowMs,
                                                       uint32_t now) {
  PLOVTransferRecordWindow* slot = nullptr;
  for (PLOVTransferRecordWindow& w : r->windows) {
    if (w.windowMs == windowMs && w.start) slot = &w;
  }
  PLOVTransferRecordEntry* start = nullptr;
  if (slot) {
    start = slot->start;
    while (start && now - start->tick > windowMs) start = start->next;
  } else {
    for (PLOVTransferRecordEntry* e = r->last; e && now - e->tick <= windowMs; e = e->previous) {
      start = e;
    }
    slot = &r->windows[r->nextWindow];
    r->nextWindow = (r->nextWindow + 1) % kPLOVTransferRecordWindows;
    slot->windowMs = windowMs;
  }
  slot->start = start;
  return start;
}

}  // namespace

PLOVTransferRecord* PLOVTransferRecordNew() {
  PLOV_ENTER0();
  PLOVTransferRecord* r = plov::sys::NewRecord<PLOVTransferRecord>();
  if (!r) PLOV_FAIL_PTR(platform::ERROR_NOT_ENOUGH_MEMORY);
  PLOV_RETURN_PTR(r);
}

BOOL PLOVTransferRecordInitialize(PLOVTransferRecord* r) {
  PLOV_ENTER(u"0x%p", r);
  if (!r) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  r->first = r->last = nullptr;
  r->count = 0;
  for (PLOVTransferRecordWindow& w : r->windows) w = {};
  r->nextWindow = 0;
  r->lock = plov::sys::CreateMutex(nullptr);
  if (!r->lock) PLOV_FAIL_KEEP();
  PLOV_RETURN(TRUE);
}

void PLOVTransferRecordDispose(PLOVTransferRecord* r) {
  PLOV_ENTER(u"0x%p", r);
  if (!r) PLOV_RETURN_VOID();
  while (PLOVTransferRecordEntry* e = r->first) {
    r->first = e->next;
    delete e;
  }
  if (r->lock) plov::sys::CloseMutex(r->lock);
  delete r;
  PLOV_RETURN_VOID();
}

BOOL PLOVTransferRecordUpdate(uint64_t bytes, PLOVTransferRecord* r) {
  PLOV_ENTER(u"%llu, 0x%p", static_cast<unsigned long long>(bytes), r);
  if (!r || !r->lock) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  {
    // Pieces counted within the same millisecond share one entry: a rate is
    // a sum over ticks, so it stays the same, and a fast transfer keeps at
    // most one entry per millisecond to walk instead of one per piece.
    plov::sys::Guard g(r->lock);
    if (r->last && r->last->tick == plov::sys::GetTickCount()) {
      r->last->bytes += bytes;
      r->last->total += bytes;
      PLOV_RETURN(TRUE);
    }
  }
  PLOVTransferRecordEntry* e = PLOVTransferRecordBlockCreate(bytes);
  if (!e) {
    // A console line, on standard error: a library never writes into its
    // host's standard output.
    fputs("Transfer Record Allocation Failed.\n", stderr);
    PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  }
  plov::sys::Guard g(r->lock);
  PLOVTransferRecordErace(r, e->tick);
  PLOVTransferRecordInsert(r, e);
  PLOV_RETURN(TRUE);
}

uint64_t PLOVTransferRecordGetThroughput(PLOVTransferRecord* r, uint32_t windowMs) {
  PLOV_ENTER(u"0x%p, %u", r, windowMs);
  if (!r || !r->lock || windowMs == 0) PLOV_RETURN(uint64_t{0});
  uint32_t now = plov::sys::GetTickCount();
  uint64_t sum = 0;
  {
    plov::sys::Guard g(r->lock);
    PLOVTransferRecordEntry* start = PLOVTransferRecordWindowStart(r, windowMs, now);
    if (start) sum = r->last->total - (start->total - start->bytes);
  }
  // Saturates at all ones rather than converting a double beyond the range.
  const double rate = static_cast<double>(sum) * 8.0 / windowMs * 1000.0;
  uint64_t bps = rate >= 18446744073709549568.0 ? ~0ull : static_cast<uint64_t>(rate);
  PLOV_RETURN(bps);
}
