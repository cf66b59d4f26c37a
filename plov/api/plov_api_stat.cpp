// Statistics of a handle: requests in flight, requests and bytes started and
// completed per direction, throughput now and at its peak.

#include <cstring>

#include "platform/error.h"
#include "plov/api/plov_api_init.h"
#include "plov/base/plov_log.h"
#include "plov/context/plov_ctx.h"
#include "plov/context/plov_ctx_sys.h"
#include "plov/plov_api.h"

PLOV_MODULE(u"plov_api");

namespace {

constexpr uint32_t kThroughputWindowMs = 1000;

// The width of a statistic's value, 0 for an id that is none.
uint32_t WidthOf(uint32_t id) {
  if (id == PLOVStatisticsInFlight || id == PLOVStatisticsPeakInFlight) return 4;
  if (id >= PLOVStatisticsWriteThroughput && id <= PLOVStatisticsReadRequestsCompleted && id != 7)
    return 8;
  return 0;
}

// A copy of the handle's counters from one moment. Workers update them
// under the statistics lock, so they are read under it too.
PLOVStatistics Snapshot(PLOVContext* c) {
  plov::sys::Guard g(c->statisticsLock);
  return c->statistics;
}

// The value of an 8-byte statistic; false with the last error set.
bool Value64(PLOVContext* c, uint32_t id, uint64_t* out) {
  if (id == PLOVStatisticsWriteThroughput || id == PLOVStatisticsReadThroughput) {
    PLOVTransferRecord* r = id == PLOVStatisticsWriteThroughput ? c->writeRecord : c->readRecord;
    if (!r) {
      platform::SetLastError(platform::ERROR_INTERNAL_ERROR);
      return false;
    }
    *out = PLOVTransferRecordGetThroughput(r, kThroughputWindowMs);
    return true;
  }
  const PLOVStatistics s = Snapshot(c);
  switch (id) {
    case PLOVStatisticsAverageWriteRate: {
      uint32_t ms = plov::sys::GetTickCount() - s.setupDoneTick;
      if (ms == 0) ms = 1;
      *out = uint64_t((unsigned __int128)s.writeBytesCompleted * 8000 / ms);
      break;
    }
    case PLOVStatisticsPeakWriteThroughput:
      *out = s.writePeakRate;
      break;
    case PLOVStatisticsPeakReadThroughput:
      *out = s.readPeakRate;
      break;
    case PLOVStatisticsBytesStarted:
      *out = s.writeBytes + s.readBytes;
      break;
    case PLOVStatisticsWriteBytesStarted:
      *out = s.writeBytes;
      break;
    case PLOVStatisticsReadBytesStarted:
      *out = s.readBytes;
      break;
    case PLOVStatisticsBytesCompleted:
      *out = s.writeBytesCompleted + s.readBytesCompleted;
      break;
    case PLOVStatisticsWriteBytesCompleted:
      *out = s.writeBytesCompleted;
      break;
    case PLOVStatisticsReadBytesCompleted:
      *out = s.readBytesCompleted;
      break;
    case PLOVStatisticsRequestsStarted:
      *out = s.writeAccesses + s.readAccesses;
      break;
    case PLOVStatisticsWriteRequestsStarted:
      *out = s.writeAccesses;
      break;
    case PLOVStatisticsReadRequestsStarted:
      *out = s.readAccesses;
      break;
    case PLOVStatisticsRequestsCompleted:
      *out = s.writeCompleted + s.readCompleted;
      break;
    case PLOVStatisticsWriteRequestsCompleted:
      *out = s.writeCompleted;
      break;
    default:
      *out = s.readCompleted;
      break;
  }
  return true;
}

}  // namespace

extern "C" BOOL PLOVQueryStatistics(HANDLE file, uint32_t statisticId, void* buffer,
                                    uint32_t* length) {
  PLOV_ENTER(u"0x%p, %u, 0x%p, 0x%p", file, statisticId, buffer, length);
  PLOV_DEBUG(u"PLOV[FC13]:Querying statistics (0x%p, %u, 0x%p, %u).", file, statisticId, buffer,
             length ? *length : 0u);
  // The library's start-up is not asked: a handle unknown to the registry
  // is refused the same way before and after it.
  if (file == INVALID_HANDLE_VALUE) {
    PLOV_WARN(u"PLOV[FE02]:The input handle is invalid.");
    PLOV_FAIL(platform::ERROR_INVALID_HANDLE);
  }
  if (!file) {
    platform::SetLastError(platform::ERROR_INVALID_HANDLE);
    PLOV_RETURN(FALSE);
  }
  if (!PLOVSystemContextIsInitialized()) {
    PLOV_WARN(u"PLOV[FE05]:The input handle is not found (0x%p).", file);
    PLOV_FAIL(platform::ERROR_INVALID_HANDLE);
  }
  PLOVHandleGuard guard(file);
  if (guard.error()) return FALSE;
  PLOVContext* c = guard.context();
  uint32_t width = WidthOf(statisticId);
  if (width == 0) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (!buffer || !length || (*length != 0 && *length != width)) {
    platform::SetLastError(platform::ERROR_BAD_ARGUMENTS);
    PLOV_RETURN(FALSE);
  }
  if (width == 4) {
    const PLOVStatistics s = Snapshot(c);
    uint32_t v = statisticId == PLOVStatisticsInFlight ? s.accessesInProgress : s.accessesPeak;
    std::memcpy(buffer, &v, 4);
  } else {
    uint64_t v = 0;
    if (!Value64(c, statisticId, &v)) PLOV_FAIL_KEEP();
    std::memcpy(buffer, &v, 8);
  }
  *length = width;
  PLOV_DEBUG(u"PLOV[FC14]:Statistics queried (0x%p, %u, 0x%p, %u).", file, statisticId, buffer,
             *length);
  PLOV_RETURN(TRUE);
}
