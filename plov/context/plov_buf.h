#pragma once
// One block of a handle's byte stream: an area of the handle's ring with its
// stream position, fill and read counts, CRC-32 and hand-over flags.

#include <atomic>
#include <cstdint>

#include "plov/base/plov_ring_buf.h"
#include "plov/plov_api.h"

struct PLOVBuffer {
  PLOVBuffer* previous;
  PLOVBuffer* next;
  PLOVRingBuffer* ring;  // not owned
  uint32_t ringPosition;
  uint32_t length;
  uint32_t crc;
  uint64_t sequence;
  uint8_t writing;
  uint32_t allocations;
  uint32_t allocated;
  uint8_t fixed;
  uint32_t written;
  uint32_t lastWrite;
  std::atomic<uint8_t> filled;
  uint32_t read;
  std::atomic<uint8_t> readOut;
  std::atomic<uint8_t> inTransfer;
  std::atomic<uint8_t> acknowledged;
  std::atomic<uint8_t> ioError;
  int32_t firstEndingChild;
  int32_t lastEndingChild;
  uint32_t transport[3];
};

PLOVBuffer* PLOVBufferNew();
BOOL PLOVBufferConstruct(PLOVBuffer* block, PLOVRingBuffer* ring, uint8_t writing);
// Gives a fixed block's area back to the ring, then frees the record.
void PLOVBufferDispose(PLOVBuffer* block);
BOOL PLOVBufferAllocate(PLOVBuffer* block, uint64_t sequence, uint32_t length);
BOOL PLOVBufferFixAllocation(PLOVBuffer* block);
BOOL PLOVBufferWrite(PLOVBuffer* block, uint32_t offset, const uint8_t* source, uint32_t start,
                     uint32_t length);
BOOL PLOVBufferRead(PLOVBuffer* block, uint32_t offset, uint8_t* destination, uint32_t start,
                    uint32_t length);
BOOL PLOVBufferGetDataFrom(PLOVBuffer* block, uint32_t offset, uint8_t* destination, uint32_t start,
                           uint32_t length);
BOOL PLOVBufferWriteToInternet(PLOVBuffer* block, uint32_t offset, uint32_t length,
                               uint32_t* outWritten, plov::sys::InternetRequest* request);
BOOL PLOVBufferIsTooWait(PLOVBuffer* block, uint8_t* outFlag);
BOOL PLOVBufferUpdateEndingGather(PLOVBuffer* block, int32_t childId);
BOOL PLOVBufferUpdateLengthByEndSequence(PLOVBuffer* block, uint32_t newLength,
                                         uint64_t endingSequence);
BOOL PLOVBufferResetFilling(PLOVBuffer* block);
