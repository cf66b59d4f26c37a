#pragma once
// The byte ring of a handle: a power-of-two array from which blocks take
// contiguous areas in creation order. Positions wrap with the mask.

#include <cstdint>

#include "plov/base/plov_sys.h"
#include "plov/plov_api.h"

struct PLOVRingBuffer {
  plov::sys::Mutex* lock;  // "PLOVRingBuffer#Mutex", shared by every ring
  uint8_t* data;
  uint32_t size;
  uint32_t mask;
  uint32_t tail;
  uint32_t head;
  uint32_t used;
};

PLOVRingBuffer* PLOVRingBufferNew();
BOOL PLOVRingBufferConstruct(PLOVRingBuffer* ring, uint32_t requested);
void PLOVRingBufferDispose(PLOVRingBuffer* ring);
// Reserves length bytes at the head; a full ring: ERROR_NOT_ENOUGH_MEMORY.
BOOL PLOVRingBufferAllocate(PLOVRingBuffer* ring, uint32_t length, uint32_t* outPosition);
BOOL PLOVRingBufferWrite(PLOVRingBuffer* ring, uint32_t position, const uint8_t* source,
                         uint32_t start, uint32_t length);
BOOL PLOVRingBufferRead(PLOVRingBuffer* ring, uint32_t position, uint8_t* destination,
                        uint32_t start, uint32_t length);
// Sends ring bytes from the position up to the end of the array at most;
// the caller continues at position + written.
BOOL PLOVRingBufferWriteToInternet(PLOVRingBuffer* ring, uint32_t position, uint32_t length,
                                   uint32_t* outWritten, plov::sys::InternetRequest* request);
// Receives reply bytes into the ring from the position up to the end of the
// array at most; the caller continues at position + read. The area must be
// reserved for the caller alone (a READ block's own), so no lock is taken
// while the bytes arrive.
BOOL PLOVRingBufferReadFromInternet(PLOVRingBuffer* ring, uint32_t position, uint32_t length,
                                    uint32_t* outRead, plov::sys::InternetRequest* request);
BOOL PLOVRingBufferRelease(PLOVRingBuffer* ring, uint32_t position, uint32_t length);
// Bytes allocated now (under the ring's lock).
uint32_t PLOVRingBufferUsed(PLOVRingBuffer* ring);
