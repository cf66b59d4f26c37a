#pragma once
// Time-stamped byte counts of a handle's transfers, with the rate over a
// window in bits per second. Entries older than 10 s are dropped.

#include <cstdint>

#include "plov/base/plov_sys.h"
#include "plov/plov_api.h"

struct PLOVTransferRecordEntry {
  PLOVTransferRecordEntry* previous;
  PLOVTransferRecordEntry* next;
  uint32_t tick;
  uint64_t bytes;
  // The record's bytes up to and including this entry: the sum over a run of
  // entries is a difference of two of these.
  uint64_t total;
};

// Where the last rate over a given window started: the window's start only
// moves forward, so the next rate over it walks on from there instead of
// walking the whole window back from the newest entry.
struct PLOVTransferRecordWindow {
  uint32_t windowMs;  // 0: unused
  PLOVTransferRecordEntry* start;
};

inline constexpr int kPLOVTransferRecordWindows = 4;

struct PLOVTransferRecord {
  PLOVTransferRecordEntry* first;
  PLOVTransferRecordEntry* last;
  plov::sys::Mutex* lock;  // unnamed, one per record
  uint32_t count;
  PLOVTransferRecordWindow windows[kPLOVTransferRecordWindows];
  uint32_t nextWindow;  // the slot a window not yet seen takes
};

inline constexpr uint32_t kPLOVTransferRecordKeepMs = 10000;

PLOVTransferRecord* PLOVTransferRecordNew();
BOOL PLOVTransferRecordInitialize(PLOVTransferRecord* record);
void PLOVTransferRecordDispose(PLOVTransferRecord* record);
BOOL PLOVTransferRecordUpdate(uint64_t bytes, PLOVTransferRecord* record);
// trunc(sum * 8 / window * 1000) over the entries at most window ms old;
// 0 for a window of 0.
uint64_t PLOVTransferRecordGetThroughput(PLOVTransferRecord* record, uint32_t windowMs);
