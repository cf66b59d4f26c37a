/*
 * Declares the block list record and its functions. A list is allocated by New, made ready by
 * Construct and freed with all its blocks by Dispose.
 */
#pragma once
// A handle's blocks in stream order, under the process-wide
// "PLOVBufferList#Mutex". The list owns its blocks. For scatter handles it
// also parses the received stream of block headers and data.

#include <cstdint>

#include "plov/context/plov_buf.h"
#include "plov/context/plov_ctx_child.h"
#include "plov/plov_api.h"

struct PLOVContext;

struct PLOVBufferList {
  // Created by Construct; while it is null, Dispose frees no blocks and Count reads 0.
  plov::sys::Mutex* lock;
  PLOVBuffer* head;
  PLOVBuffer* tail;
  // Number of linked blocks, raised by Add and lowered each time a block is unlinked.
  uint32_t count;
  // Raised by IncrementCountIOErrorBuffers and lowered, never below zero, when a block flagged
  // ioError is unlinked.
  uint32_t ioErrorCount;
};

PLOVBufferList* PLOVBufferListNew();
BOOL PLOVBufferListConstruct(PLOVBufferList* list);
void PLOVBufferListDispose(PLOVBufferList* list);
BOOL PLOVBufferListAdd(PLOVBufferList* list, PLOVBuffer* block);
BOOL PLOVBufferListPeek(PLOVBufferList* list, PLOVBuffer** out);
BOOL PLOVBufferListRemoveInMutexLock(PLOVBufferList* list, PLOVBuffer* block);
BOOL PLOVBufferListRemoveAcked(PLOVBufferList* list, uint32_t* outRemoved);
BOOL PLOVBufferListRemoveRead(PLOVBufferList* list, uint32_t* outRemoved);
BOOL PLOVBufferListRemoveAll(PLOVBufferList* list);
BOOL PLOVBufferListReadTo(PLOVBufferList* list, uint64_t position, uint8_t* destination,
                          uint32_t length, uint32_t* outCopied);
BOOL PLOVBufferListIncrementCountIOErrorBuffers(PLOVBufferList* list);
uint32_t PLOVBufferListCount(PLOVBufferList* list);

// Scatter stream reading.
BOOL PLOVBufferListScatterTo(PLOVBufferList* list, uint64_t position, uint8_t* destination,
                             uint32_t length, uint32_t* outCopied, uint32_t* outConsumed,
                             int32_t childId, uint64_t childSequence, PLOVSubBufferHeader* parser,
                             PLOVContext* context);
BOOL PLOVBufferListScatterReceiving(PLOVBufferList* list, uint64_t position, uint32_t* outConsumed,
                                    PLOVSubBufferHeader* parser, PLOVContext* context);
BOOL PLOVBufferListFindNext(PLOVBufferList* list, uint64_t position, uint32_t* outConsumed,
                            PLOVSubBufferHeader* parser, PLOVContext* context,
                            PLOVFindData* outFind, uint8_t* outNone);
