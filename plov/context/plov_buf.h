#pragma once
// One block of a handle's byte stream: an area of the handle's ring with its
// stream position, fill and read counts, CRC-32 and hand-over flags.

#include <atomic>
#include <cstdint>
#include <mutex>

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
  // A block late at the head of a download may get a second READ beside
  // the first; the first good reply wins and the other is cancelled
  // (PLOVReadBlock). The first READ receives straight into the block's
  // area, the second into its own memory until it has won.
  std::atomic<uint32_t> readSince;          // tick the block's (first) READ began
  std::atomic<uint8_t> secondRead;          // a second READ is running
  std::mutex raceLock;                      // guards requests; won is set under it
  std::atomic<uint8_t> won;                 // a good reply took the block
  plov::sys::InternetRequest* requests[2];  // the first and second READ's
  std::mutex fillLock;                      // held while a READ writes into the block's area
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
// Receives up to length reply bytes into the block's own area at offset,
// straight into the ring, and carries the CRC-32 of the bytes received in
// *crc. The bytes are not the block's data yet: PLOVBufferCommitReceived
// makes them readable once the whole reply is in and checked.
BOOL PLOVBufferReadFromInternet(PLOVBuffer* block, uint32_t offset, uint32_t length,
                                uint32_t* outRead, uint32_t* crc,
                                plov::sys::InternetRequest* request);
// The block holds `length` received bytes whose CRC-32 is crc: they become
// its data (written, CRC, filled when the block is whole).
BOOL PLOVBufferCommitReceived(PLOVBuffer* block, uint32_t length, uint32_t crc);
BOOL PLOVBufferIsTooWait(PLOVBuffer* block, uint8_t* outFlag);
BOOL PLOVBufferUpdateEndingGather(PLOVBuffer* block, int32_t childId);
BOOL PLOVBufferUpdateLengthByEndSequence(PLOVBuffer* block, uint32_t newLength,
                                         uint64_t endingSequence);
BOOL PLOVBufferResetFilling(PLOVBuffer* block);
