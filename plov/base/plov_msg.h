#pragma once
// Text messages of a handle (PLOVMessaging) and the queue of outgoing ones.
//
// The queue hands out at most two messages awaiting the server's
// acknowledgement at a time. A message leaves the queue only when a reply
// answers it: the good reply to the MSG request that carried it, or an
// acknowledgement that names its own id. A message handed out and not
// acknowledged within max(round-trip time + 16, 300) ms is handed out again,
// so a failed MSG request loses nothing and the window never jams.

#include <cstdint>

#include "plov/base/plov_sys.h"
#include "plov/base/plov_util.h"
#include "plov/plov_api.h"

struct PLOVMessage;

struct PLOVMessaging {
  PLOVMessaging* previous;
  PLOVMessaging* next;
  int32_t id;
  int32_t childId;
  uint32_t value;
  uint32_t extraValue;
  uint8_t bit31;
  uint8_t bit30;
  char16_t* text;  // owned
  uint8_t polled;
  uint32_t pollTime;
};

struct PLOVMessagingQueue {
  plov::sys::Mutex* lock;  // "PLOVMessagingQueue#Mutex", shared by every queue
  PLOVMessaging* waitingHead;
  PLOVMessaging* waitingTail;
  PLOVMessaging* sentHead;
  PLOVMessaging* sentTail;
  int32_t nextId;
  int32_t capacity;
  int32_t count;
  int32_t sentCount;
};

inline constexpr int32_t kPLOVMessagingQueueCapacity = 1024;
inline constexpr int32_t kPLOVMessagingWindow = 2;
inline constexpr uint32_t kPLOVMessagingReofferMinMs = 300;

PLOVMessaging* PLOVMessagingNew();
BOOL PLOVMessagingConstruct(PLOVMessaging* record);
void PLOVMessagingDispose(PLOVMessaging* record);
BOOL PLOVMessagingDuplicate(PLOVMessaging* record, PLOVMessaging** outCopy);
// The line text (standard Base64 of the scrambled type-0 message); free it
// with PLOVFreeArray.
BOOL PLOVMessagingEncode(PLOVMessaging* record, uint8_t** outText);
BOOL PLOVMessagingDecode(PLOVMessaging* record, PLOVMessage* message);

PLOVMessagingQueue* PLOVMessagingQueueNew();
BOOL PLOVMessagingQueueConstruct(PLOVMessagingQueue* queue);
// Frees the queue and the messages still in it.
void PLOVMessagingQueueDispose(PLOVMessagingQueue* queue);
BOOL PLOVMessagingQueueTakeId(PLOVMessagingQueue* queue, int32_t* outId);
BOOL PLOVMessagingQueueGetCurrentId(PLOVMessagingQueue* queue, int32_t* outId);
// Makes a new queue's ids go on from id: the queue of a handle that goes on
// the previous handle's server session, whose ids the server has seen.
// Only before the queue handed out an id or held a message.
BOOL PLOVMessagingQueueContinueIds(PLOVMessagingQueue* queue, int32_t id);
// Queues a message for sending; a full queue takes nothing and fails with
// ERROR_BUSY, and the caller waits for room.
BOOL PLOVMessagingQueueAdd(PLOVMessagingQueue* queue, PLOVMessaging* record);
// The messages not yet acknowledged by the server: waiting or handed out.
BOOL PLOVMessagingQueueCount(PLOVMessagingQueue* queue, int32_t* outCount);
// Hands out the next message to send, or null; rtt is the mean round-trip
// time in ms (-1 unknown) that sets when an unacknowledged one is re-offered.
BOOL PLOVMessagingQueuePoll(PLOVMessagingQueue* queue, PLOVMessaging** outRecord,
                            uint32_t rtt = kPLOVNotSet);
// Removes and frees the handed-out message with this id; an id the queue
// did not hand out (a waiting message, or one it does not hold) changes
// nothing.
BOOL PLOVMessagingQueueAck(PLOVMessagingQueue* queue, int32_t id);
