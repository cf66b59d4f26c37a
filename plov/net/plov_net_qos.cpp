// Throughput control: keeps a handle's rate between the guarantee and the
// limit by the number of parallel requests and a pause once per cycle of
// parallel blocks. Runs on the polling thread only.

#include <algorithm>
#include <atomic>
#include <cmath>

#include "platform/error.h"
#include "plov/base/plov_log.h"
#include "plov/net/plov_net.h"

PLOV_MODULE(u"plov_net_qos");

namespace {

constexpr uint32_t kPauseFloor = 16;
constexpr uint32_t kPauseMax = 800;

using State = PLOVQoSState;

uint32_t Now() { return plov::sys::GetTickCount(); }
// x * f, truncated, saturating at all ones.
uint64_t Scale(uint64_t x, double f) {
  double v = double(x) * f;
  return v >= 18446744073709549568.0 ? kPLOVNotSet64 : uint64_t(v);
}
// a + b, saturating at all ones.
uint64_t AddSaturated(uint64_t a, uint64_t b) {
  return b > kPLOVNotSet64 - a ? kPLOVNotSet64 : a + b;
}
// Tick comparison that survives the 32-bit wrap.
bool Before(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
uint32_t Backoff(uint32_t failures, uint32_t base) {
  return std::min<uint32_t>(failures * 5000 + base, 60000);
}
uint32_t Hold(uint32_t rtt) { return Now() + 2 * rtt + 5000; }

// The ms that a cycle of `threads` blocks of B bytes takes at rate L.
uint32_t CyclePause(uint32_t B, uint32_t threads, uint64_t L) {
  double ms = double(B) * 8.0 * double(threads) * 1000.0 / double(L);
  return ms >= double(kPauseMax) ? kPauseMax : uint32_t(ms);
}

void HalvePause(State& q) {
  q.pause /= 2;
  if (q.pause < kPauseFloor) q.pause = 0;
}

void SetThreads(PLOVContext* c, uint32_t threads) {
  threads = std::clamp<uint32_t>(threads, 1, kPLOVMaxThreads);
  c->qos.threads = threads;
}

void MultiIncrement(PLOVContext* c, uint64_t R, uint32_t rtt, uint32_t permitted) {
  PLOV_FN();
  State& q = c->qos;
  if (q.state != 2) {
    if (q.threads < permitted && q.threads < kPLOVMaxThreads) {
      q.target = AddSaturated(R, Scale(R / std::max<uint32_t>(q.threads, 1), 0.7));
      SetThreads(c, q.threads + 1);
      PLOV_INFO(
          u"PLOV[0600]:Updating an allowable throughput to increment a number of threads is "
          u"done (%llu, %llu + %llu * %f, %u).",
          (unsigned long long)q.target, (unsigned long long)R,
          (unsigned long long)(R / std::max<uint32_t>(q.threads, 1)), 0.7, q.threads);
      q.holdUntil = Now() + std::max<uint32_t>(2 * rtt, 100) + 5000;
      q.state = 2;
    } else {
      q.nextRaiseTick = Now() + Backoff(q.raiseFailures, 10000);
      ++q.raiseFailures;
    }
  } else if (!Before(Now(), q.holdUntil)) {
    if (R < q.target) {
      if (q.threads > 1) {
        SetThreads(c, q.threads - 1);
        PLOV_INFO(u"PLOV[0602]:Decrementing a number of threads is done (%u, %llu < %llu).",
                  q.threads, (unsigned long long)R, (unsigned long long)q.target);
      }
      ++q.raiseFailures;
    } else {
      q.raiseFailures = 0;
    }
    q.state = 0;
    q.nextRaiseTick = Now() + Backoff(q.raiseFailures, 5000);
  }
}

void MultiDecrement(PLOVContext* c, uint64_t R, uint32_t rtt, uint32_t permitted) {
  PLOV_FN();
  State& q = c->qos;
  if (q.state != -2 && q.state != -3) {
    if (q.threads < 2) {
      q.nextLoweringTick = Now() + Backoff(q.loweringFailures, 10000);
      ++q.loweringFailures;
    } else {
      q.pause = q.pause == 0 ? kPauseFloor : std::min(q.pause * 2, kPauseMax);
      q.holdUntil = Hold(rtt);
      q.target = R - Scale(R / q.threads, 0.2);
      PLOV_INFO(
          u"PLOV[0601]:Updating an allowable throughput to decrement a number of threads is "
          u"done (%llu, %llu - %llu * %f, %u).",
          (unsigned long long)q.target, (unsigned long long)R, (unsigned long long)(R / q.threads),
          0.2, q.threads);
      q.state = -2;
    }
  } else if (q.state == -2 && !Before(Now(), q.holdUntil)) {
    if (R < q.target || q.threads < 2) {
      q.nextLoweringTick = Now() + Backoff(q.loweringFailures, 10000);
      ++q.loweringFailures;
      q.state = 0;
    } else {
      q.holdUntil = Hold(rtt);
      SetThreads(c, q.threads - 1);
      PLOV_INFO(u"PLOV[0603]:Decrementing a number of threads is done (%u, %llu >= %llu).",
                q.threads, (unsigned long long)R, (unsigned long long)q.target);
      q.state = -3;
    }
    HalvePause(q);
  } else if (q.state == -3 && !Before(Now(), q.holdUntil)) {
    if (q.target <= R) {
      q.loweringFailures = 0;
    } else if (q.threads < permitted && q.threads < kPLOVMaxThreads) {
      SetThreads(c, q.threads + 1);
      PLOV_INFO(u"PLOV[0605]:Incrementing a number of threads is done (%u, %u, %llu < %llu).",
                q.threads, permitted, (unsigned long long)R, (unsigned long long)q.target);
      ++q.loweringFailures;
    }
    q.state = 0;
    q.nextLoweringTick = Now() + Backoff(q.loweringFailures, 5000);
  }
}

void ThroughputIncrement(PLOVContext* c, uint64_t R, uint64_t aim, uint32_t B, uint32_t rtt,
                         uint32_t permitted) {
  State& q = c->qos;
  if (q.state == 1 && Before(Now(), q.holdUntil)) return;
  if (q.state == -3 && q.threads > 1) SetThreads(c, q.threads - 1);
  if (q.state == -2) HalvePause(q);
  if (q.state <= 2 && q.pause != 0) {
    uint32_t p = q.pause;
    if (q.threads > 1) {
      if (PLOVCalSleepTimeOnMultiAccess(R, aim, B, q.threads, &p)) {
        if (p < q.pause) q.pause = p;
      } else if (q.pause > kPauseFloor) {
        q.pause -= 10;
      }
    } else if (PLOVCalSleepTimeOnSingleAccess(B, &p, R, aim) && p < q.pause) {
      q.pause = p;
    }
    if (q.pause <= kPauseFloor) q.pause = 0;
    q.nextRaiseTick = Now() + Backoff(q.raiseFailures + 1, 0);
    q.state = 1;
    q.holdUntil = Hold(rtt);
    return;
  }
  MultiIncrement(c, R, rtt, permitted);
}

void ThroughputDecrement(PLOVContext* c, uint64_t R, uint64_t L, uint32_t B, uint32_t rtt) {
  PLOV_FN();
  State& q = c->qos;
  if ((q.state == -1 && Before(Now(), q.holdUntil)) || L == 0 || L == kPLOVNotSet64) return;
  if ((q.state == 2 || q.state == -3) && q.threads > 1) SetThreads(c, q.threads - 1);
  if (q.state == -2) HalvePause(q);
  uint32_t p = q.pause;
  if (q.threads < 2) {
    if (PLOVCalSleepTimeOnSingleAccess(B, &p, R, L) && p > q.pause) q.pause = p;
  } else if (PLOVCalSleepTimeOnMultiAccess(R, L, B, q.threads, &p)) {
    if (p > q.pause) q.pause = p;
  } else {
    SetThreads(c, q.threads - 1);
    // Above the limit the shared formula yields no pause, and a thread less
    // is judged only after the hold, while the rate may stay several times
    // over the limit. So the cycle of parallel blocks is paced at once: it
    // lasts at least the time its bytes take at the limit, which holds the
    // rate under the limit however far the measured rate lags behind.
    p = CyclePause(B, q.threads, L);
    if (p > q.pause) q.pause = p;
    PLOV_INFO(u"PLOV[0604]:Decrementing a number of threads is done (%llu, %llu, %u, %u).",
              (unsigned long long)R, (unsigned long long)L, q.threads, q.pause);
  }
  q.state = -1;
  q.holdUntil = Hold(rtt);
}

// How long the record has held data, in ms (0 when it holds none).
uint32_t RecordSpan(PLOVTransferRecord* r) {
  if (!r || !r->lock) return 0;
  plov::sys::Guard g(r->lock);
  return r->first ? Now() - r->first->tick : 0;
}

void Pace(PLOVContext* c, uint32_t n) {
  State& q = c->qos;
  if ((n <= 1 || q.blockCount % n == 0) && q.pause != 0) plov::sys::Sleep(q.pause);
  ++q.blockCount;
}

}  // namespace

BOOL PLOVCalSleepTimeOnSingleAccess(uint32_t B, uint32_t* pause, uint64_t R, uint64_t aim) {
  PLOV_ENTER(u"%u, 0x%p, %llu, %llu", B, pause, (unsigned long long)R, (unsigned long long)aim);
  if (!pause || R == 0 || aim == 0 || B == 0) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  float u = 1000.0f / (float(R) / (float(B) * 8.0f));
  float v = std::trunc((float(R) / float(aim)) * u);
  float w = v + float(*pause) - std::trunc(u);
  float next = w > 0 ? w : v;
  if (!(next >= 0) || next > float(kPauseMax)) next = float(kPauseMax);
  uint32_t p = uint32_t(next);
  if (p == *pause) p += 10;
  *pause = std::min(p, kPauseMax);
  PLOV_RETURN(TRUE);
}

BOOL PLOVCalSleepTimeOnMultiAccess(uint64_t R, uint64_t aim, uint32_t B, uint32_t threads,
                                   uint32_t* pause) {
  PLOV_ENTER(u"%llu, %llu, %u, %u, 0x%p", (unsigned long long)R, (unsigned long long)aim, B,
             threads, pause);
  if (!pause || R == 0 || aim == 0 || B == 0 || threads == 0)
    PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  // d = R - aim as a sign and a size, so that no rate (they are unsigned
  // 64-bit numbers) can overflow a signed difference.
  const uint64_t p = R / threads;
  const bool above = R > aim;
  const uint64_t gap = above ? R - aim : aim - R;
  // No pause when one thread's share does not exceed the gap, nor when the
  // rate already sits on the aim (which would divide by zero).
  if (gap == 0 || (above && gap >= p) || p == 0) PLOV_FAIL(platform::ERROR_INVALID_DATA);
  float a = (1.0f / (1.0f - float(p) / float(gap))) * (1000.0f / (float(p) / (float(B) * 8.0f)));
  if (!(a >= 0) || a > float(kPauseMax)) PLOV_FAIL(platform::ERROR_INVALID_DATA);
  *pause = uint32_t(a);
  PLOV_RETURN(TRUE);
}

BOOL PLOVSetupQoSControl(PLOVContext* c, uint32_t threads) {
  PLOV_ENTER(u"0x%p, %u", c, threads);
  if (!c || threads == 0) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  c->qos.state = kPLOVQoSStateIdle;
  c->qos.threads = std::min(threads, kPLOVMaxThreads);
  c->qos.pause = 0;
  c->qos.blockCount = 0;
  c->qos.lastControlTick = Now();
  c->qos.nextRaiseTick = Now();
  c->qos.nextLoweringTick = Now();
  PLOV_RETURN(TRUE);
}

BOOL PLOVHandleQoSControl(PLOVContext* c) {
  PLOV_ENTER(u"0x%p", c);
  if (!c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  State& q = c->qos;
  uint32_t rtt = c->meanRtt;
  if (Now() - q.lastControlTick < rtt) {
    Pace(c, c->threadMaximum);
    PLOV_RETURN(TRUE);
  }
  // The rate is taken over the window, or over the time the record has held
  // data when that is shorter: a transfer younger than the window would
  // otherwise count as slower than it is, and run unchecked until its bytes
  // filled the window at the limit's rate. Nothing is decided before the
  // first bytes have moved.
  uint32_t span = RecordSpan(c->qosRecord);
  if (span == 0) {
    Pace(c, c->threadMaximum);
    PLOV_RETURN(TRUE);
  }
  q.lastControlTick = Now();
  // While the span is shorter than the window, the record holds nothing
  // older than the span, so the window's bytes are the span's: the rate over
  // the span is the window's rate scaled up. Asking for the one window lets
  // the record walk on from where that window started last time; a window
  // that grew with every step would be new to it each time and walked back
  // over whole.
  uint64_t R = PLOVTransferRecordGetThroughput(c->qosRecord, kPLOVQoSRateWindowMs);
  if (span < kPLOVQoSRateWindowMs) R = Scale(R, double(kPLOVQoSRateWindowMs) / span);
  uint32_t B = c->readHandle ? c->readBlockSize : c->writeBlockSize;
  uint64_t serverLimit = std::atomic_ref<uint64_t>(c->options.qosLimitPermitted).load();
  uint64_t serverGuarantee = std::atomic_ref<uint64_t>(c->options.qosGuaranteePermitted).load();
  uint64_t L = serverLimit == kPLOVNotSet64 ? kPLOVNotSet64 : Scale(serverLimit, 1.2);
  if (c->options.qosLimit < serverLimit) L = c->options.qosLimit;
  uint64_t G = std::min(serverGuarantee, c->options.qosGuarantee);
  if (G == kPLOVNotSet64) G = 0;
  // Threads are added only up to the server's permitted count and the
  // handle's connection limit (-1: no bound).
  uint32_t permitted = std::min(c->serverThreadLimit.load(), PLOVContextConnectionLimit(c));
  uint32_t before = q.threads;
  if (R > L) {
    ThroughputDecrement(c, R, L, B, rtt);
  } else if (R < G) {
    ThroughputIncrement(c, R, G, B, rtt, permitted);
  } else if (q.state >= 2) {
    ThroughputIncrement(c, R, c->options.qosGuarantee, B, rtt, permitted);
  } else if (q.state <= -2) {
    MultiDecrement(c, R, rtt, permitted);
  } else if (!Before(Now(), q.nextRaiseTick)) {
    if (R <= Scale(L, 0.9)) {
      ThroughputIncrement(c, R, Scale(R, 1.2), B, rtt, permitted);
    } else {
      ++q.raiseFailures;
      q.nextRaiseTick = Now() + Backoff(q.raiseFailures + 1, 0);
      q.state = 0;
    }
  } else if (!Before(Now(), q.nextLoweringTick) && q.raiseFailures > 0) {
    MultiDecrement(c, R, rtt, permitted);
  } else {
    q.state = 0;
  }
  if (q.threads != before && q.threads != 0) PLOVContextSetMaximumNumberOfThreads(c, q.threads);
  // One pause per cycle of as many blocks as may run at once. The requests
  // in flight at this instant would make the cycle depend on whether the
  // last block's worker has started yet, and the rate with it.
  Pace(c, c->threadMaximum);
  PLOV_RETURN(TRUE);
}
