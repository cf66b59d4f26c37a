#pragma once
// The handle context: the per-handle state of one remote file or file set
// moved as numbered blocks over parallel HTTP requests. A handle value is
// the address of its context.
//
// Locks have fixed names, so each one serialises its kind of state across
// every handle of the process; the back-off event is one for the process, so
// a reset on any handle wakes every handle that is backing off.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "plov/base/plov_array.h"
#include "plov/base/plov_message.h"
#include "plov/base/plov_msg.h"
#include "plov/base/plov_ring_buf.h"
#include "plov/base/plov_sys.h"
#include "plov/base/plov_tx_rec.h"
#include "plov/base/plov_ver.h"
#include "plov/context/plov_buf_list.h"
#include "plov/context/plov_ctx_child.h"
#include "plov/context/plov_opt.h"
#include "plov/plov_api.h"

inline constexpr uint32_t kPLOVBackOffCount = 13;
inline constexpr uint32_t kPLOVBackOffCapMs = 15000;
inline constexpr uint32_t kPLOVKeyLength = 32;
inline constexpr int32_t kPLOVListStep = 20;
inline constexpr uint32_t kPLOVRemoveIntervalMs = 100;
inline constexpr uint32_t kPLOVReadAckIntervalMs = 100;
inline constexpr uint32_t kPLOVSignalOfferMinMs = 300;
inline constexpr uint32_t kPLOVRemoteAckIntervalMs = 3000;
inline constexpr uint32_t kPLOVScatterKeepAliveMinMs = 100;
// The shortest pause after a READ-AHEAD that told nothing new of the stream
// (a round trip when that is longer).
inline constexpr uint32_t kPLOVReadAheadQuietMinMs = 16;

// Open-mode bits.
inline constexpr uint32_t kPLOVOpenSequential = 1u << 0;
inline constexpr uint32_t kPLOVOpenRandomAccess = 1u << 1;
inline constexpr uint32_t kPLOVOpenMultiFile = 1u << 2;
inline constexpr uint32_t kPLOVOpenFind = 1u << 3;
inline constexpr uint32_t kPLOVOpenRead = 1u << 8;
inline constexpr uint32_t kPLOVOpenWrite = 1u << 9;

struct PLOVStatistics {
  uint32_t accessesInProgress;
  uint32_t accessesPeak;
  uint64_t readAccesses;
  uint64_t writeAccesses;
  uint64_t readBytes;   // started
  uint64_t writeBytes;  // started
  uint64_t readCompleted;
  uint64_t writeCompleted;
  uint64_t readBytesCompleted;
  uint64_t writeBytesCompleted;
  uint64_t readPeakRate;
  uint64_t writePeakRate;
  uint32_t setupDoneTick;  // when the connection set-up finished
};

struct PLOVQoSState {
  int32_t state;
  uint32_t blockCount;
  uint32_t lastControlTick;
  uint32_t threads;
  uint32_t pause;
  uint32_t holdUntil;
  uint64_t target;
  uint32_t nextRaiseTick;
  uint32_t raiseFailures;
  uint32_t nextLoweringTick;
  uint32_t loweringFailures;
};

// The block protocol's state of a handle, owned by its context: the blocks
// the application's calls are filling or reserving into (neither is in the
// block list yet), the polling thread, the connections the handle's
// requests hold, and the turn of dropping finished blocks.
struct PLOVBlockProtocol {
  PLOVBuffer* writeBlock = nullptr;  // under the context's write lock
  PLOVBuffer* readBlock = nullptr;   // the reading application's thread only
  std::mutex removeLock;             // one removal of finished blocks at a time
  std::mutex pollerLock;             // guards poller
  std::thread poller;
  std::mutex connectionLock;  // guards connectionsInUse
  std::condition_variable connectionFreed;
  uint32_t connectionsInUse = 0;
  bool closing = false;          // a CLOSE waits for, or holds, the handle's only request
  bool closed = false;           // the server confirmed CLOSE: no request goes any more
  plov::sys::Progress progress;  // blocks queued, requests ended
  // How long a good READ takes, averaged (ms; 0 until one ended): a block
  // counts as late for a second READ only past twice this as well.
  std::atomic<uint32_t> readMs{0};
  // READs whose remaining bytes the server has already sent (they arrive
  // within the round trip): each still runs, but its place goes to the next
  // block, whose request then travels while those bytes come in.
  std::atomic<uint32_t> endingReads{0};
  // The handle's own mark, beside the options' one that other handles
  // share: every request of the handle is kept on it while in flight, and
  // it is set once the handle is let go (PLOVContextEndRequests).
  PLOVCancelMark* letGo = nullptr;
};

// How many requests a handle runs at once. Five fields decide it:
// - options.maxThreads (option 8): the count asked for, the start value.
// - threadsByRtt: the count the round-trip time suggests, set at set-up.
//   Under flow control (option 16 not -1) it caps option 8 at set-up, and
//   under flow control 2 it also caps option 8 set later on the handle.
// - serverThreadLimit: the count the server permits (-1: none). A thread
//   maximum above it is ignored; a lower one lowers the thread maximum.
// - qos.threads: throughput control's count (flow control 1). It starts at
//   the set-up count and moves by one thread at a time, never above the
//   server's count, the connection limit or kPLOVMaxThreads.
// - threadMaximum: the count in force (the pool's maximum and what the
//   polling thread hands out), written only by
//   PLOVContextSetMaximumNumberOfThreads: at construction (option 8), at
//   set-up (option 8 capped by the round-trip count, the connection limit
//   and kPLOVMaxThreads), by option 8 on the live handle, by throughput
//   control and by a lower server limit.
// Over all of them, the handle never has more requests in flight than its
// connection limit (PLOVContextConnectionLimit, from option 7).
struct PLOVContext {
  plov::sys::Mutex* lock;  // "PLOVContext#Mutex"
  char16_t* url;
  uint32_t desiredAccess;
  uint32_t shareMode;
  void* securityAttributes;
  uint32_t creationDisposition;
  uint32_t flagsAndAttributes;
  HANDLE templateFile;
  // Where the next block reserved starts: moved by the application's
  // calls, read by the polling thread.
  std::atomic<uint64_t> nextSequence;
  plov::sys::Mutex* inboundIdLock;  // "PLOVContext#MutexForLastInboundMessagingId"
  uint32_t lastInboundMessageId;
  PLOVRingBuffer* ring;
  PLOVBufferList* blocks;
  PLOVMessagingQueue* outgoing;
  PLOVArrayList* acksToSend;  // PLOVMessaging records to acknowledge
  PLOVArrayList* received;    // PLOVMessaging records for the handle
  PLOVProtocolVersionManager* versions;
  plov::sys::ThreadPool* pool;
  void* callbackEnvironment;
  uint32_t spare1;
  plov::sys::Mutex* poolLock;  // "PLOVContext#MutexForThreadPool"
  uint32_t workerCount;
  uint64_t previousNextSequence;
  uint32_t previousMessageId;
  uint32_t previousInboundMessageId;
  plov::sys::InternetSession* session;
  PLOVBlockProtocol* protocol;  // owned
  std::atomic<uint8_t> pollerStarted;
  std::atomic<uint8_t> opened;
  std::atomic<uint8_t> proxyPassed;
  std::atomic<uint8_t> stopRequested;
  std::atomic<uint8_t> pollerStopped;
  plov::sys::Mutex* errorSignalLock;  // "PLOVContext#MutexToErrorSignal"
  std::atomic<PLOVMessage*> localSignal;
  uint32_t localSignalSetTime;
  uint32_t localSignalLastSent;
  uint32_t localSignalLimit;
  std::atomic<uint8_t> localSignalFinished;
  plov::sys::Mutex* remoteSignalLock;  // "PLOVContext#MutexToErrorSignalByRemote"
  std::atomic<PLOVMessage*> remoteSignal;
  std::atomic<uint8_t> remoteSignalAcknowledged;
  // Written by the worker that takes a server's signal, read by the poller.
  std::atomic<uint32_t> remoteSignalLastTaken;
  plov::sys::Mutex* remoteResetLock;  // "PLOVContext#MutexToErrorSignalByRemoteReset"
  std::atomic<PLOVMessage*> remoteReset;
  std::atomic<int32_t> descriptor;
  uint32_t openMode;
  uint8_t gather, scatter, find, readHandle, writeHandle;
  plov::sys::Mutex* writeLock;  // "PLOVContext#MutexToWrite"
  std::atomic<uint32_t> meanRtt;
  std::atomic<uint32_t> threadMaximum;
  uint32_t threadsByRtt;
  std::atomic<uint32_t> serverThreadLimit;
  uint32_t spare2;
  uint8_t key[kPLOVKeyLength];
  plov::sys::Mutex* timeoutLock;  // "PLOVContext#MutexToHandleTimeout"
  std::atomic<uint8_t> timedOut;
  uint32_t lastAccess;
  uint32_t lastKeepAlive;
  uint32_t lastDataAccess;
  uint8_t keepAliveInFlight;
  plov::sys::Mutex* backOffLock;   // "PLOVContext#MutexForExpBackOff"
  plov::sys::Event* backOffEvent;  // "PLOVContext#EventWhenExpBackOffCountReset"
  uint32_t backOffStep;
  uint32_t backOffCount;
  uint32_t backOffTable[kPLOVBackOffCount];
  plov::sys::Mutex* filePointerLock;  // "PLOVContext#MutexToSetFilePointer"
  uint8_t filePointerFlag;
  uint32_t closeWord;
  uint32_t lastRemoveAcked;
  uint32_t writeBlockSize;
  uint64_t fileSize;
  std::atomic<uint64_t> applicationPosition;
  uint64_t acknowledgedPosition;
  uint8_t readAckPending;
  uint32_t lastReadAck;
  uint32_t lastRemoveRead;
  uint32_t childCount;
  PLOVSubContext** children;
  uint32_t nextChildToWrite;
  std::atomic<uint8_t> pullRequested;
  uint32_t scatterWord;
  PLOVSubBufferHeader* readParser;
  PLOVSubBufferHeader* receiveParser;
  plov::sys::Mutex* scatterLock;  // "PLOVContext#MutexUpdateSequenceInScatter"
  uint64_t readAheadSequence;
  std::atomic<uint64_t> endingSequence;  // read without the scatter lock too
  uint64_t receivingPosition;
  uint64_t scatterValues[2];
  PLOVSubContext* currentChild;
  std::atomic<uint32_t> lastScatterReceive;  // workers stamp it, the poller reads it
  plov::sys::Mutex* readAheadLock;           // "PLOVContext#MutexToReadAhead"
  uint8_t readAheadInFlight;
  // When the last READ-AHEAD ended without telling anything new of the
  // stream (it failed, or named no sequence past what was known);
  // kPLOVNotSet after one that did. Under the read-ahead lock.
  uint32_t readAheadQuietSince;
  uint32_t readBlockSize;
  void* urlParts;
  char16_t* hostName;
  uint32_t port;
  char16_t* objectName;
  char16_t* scheme;
  uint32_t secure;
  PLOVOptions options;
  plov::sys::Mutex* statisticsLock;  // "PLOVContext#MutexStatistics"
  PLOVStatistics statistics;
  PLOVTransferRecord* qosRecord;
  PLOVTransferRecord* writeRecord;
  PLOVTransferRecord* readRecord;
  PLOVQoSState qos;
};

// --- Construction and disposal ---------------------------------------------
PLOVContext* PLOVContextNew();
BOOL PLOVContextInitialize(PLOVContext* context);
// Builds the context from the options; on failure releases what it built.
BOOL PLOVContextConstruct(PLOVContext* context, const PLOVOptions* options, PLOVContext* previous);
// Releases everything the context owns; frees the record with the flag.
void PLOVContextDispose(PLOVContext* context, uint8_t freeRecord);
BOOL PLOVContextSetupRingBuffer(PLOVContext* context);
BOOL PLOVContextSetMaximumNumberOfThreads(PLOVContext* context, uint32_t n);
BOOL PLOVContextNextSequence(PLOVContext* context, uint32_t length);
BOOL PLOVContextUrlEncodeObjectName(PLOVContext* context);

// --- Connections ----------------------------------------------------------
// Connections through a proxy are limited to this many.
inline constexpr uint32_t kPLOVProxyConnectionsCap = 128;
// Option 7: n becomes the connection limit of the handle (its copy of
// option 7), or of the process for a null handle; n = 0 is refused.
BOOL PLOVSetInetMaxConnections(uint32_t n, PLOVContext* handle);
// The most requests the handle may have in flight at once: its own option
// 7 when set, else the last option 7 set on the process, else kPLOVNotSet
// (no limit).
uint32_t PLOVContextConnectionLimit(PLOVContext* context);
// Takes one of the handle's connections for a request, waiting while the
// limit's worth are in use, as a connection limit does; FALSE
// (ERROR_OPERATION_ABORTED) when the handle is stopped meanwhile or its
// CLOSE was confirmed. Every
// taken connection is given back once its request has ended.
BOOL PLOVContextTakeConnection(PLOVContext* context);
void PLOVContextGiveConnection(PLOVContext* context);
// CLOSE goes alone: it waits until the handle's requests in flight have
// ended and holds back new ones while it is on its way. Once the server has
// confirmed it (confirmed = 1), every later request of the handle is refused
// before it is sent (ERROR_OPERATION_ABORTED), so that none reaches the
// server after its CLOSE reply.
BOOL PLOVContextTakeConnectionToClose(PLOVContext* context);
void PLOVContextGiveConnectionAfterClose(PLOVContext* context, uint8_t confirmed);
// Whether the server confirmed the handle's CLOSE.
bool PLOVContextIsClosed(PLOVContext* context);

// --- Workers and statistics --------------------------------------------------
BOOL PLOVCountWorker(PLOVContext* context);
BOOL PLOVDecountWorker(PLOVContext* context);
uint32_t PLOVContextWorkerCount(PLOVContext* context);
BOOL PLOVCountAccess(PLOVContext* context, uint8_t writing, uint32_t bytes);
BOOL PLOVDecountAccess(PLOVContext* context);
// Counts a READ or WRITE request that ended well and raises the peak
// throughput of its direction.
BOOL PLOVCountCompleted(PLOVContext* context, uint8_t writing, uint32_t bytes);
// Asks the polling thread to stop, wakes a handle in back-off, and waits
// until the polling thread (when one was started) has stopped and no worker
// runs. Refused (ERROR_INVALID_STATE) when called from a running worker of
// the handle, which would wait for itself.
BOOL PLOVShutdownPoolerAndWait(PLOVContext* context);
// For a handle being let go, whose requests' answers can change nothing
// any more: sets the stop flag, then the handle's own mark, which cancels
// its requests in flight at once (each fails as cancelled) and refuses any
// later one, so that stopping it waits for no server. The options' cancel
// mark, which other handles share, is left alone.
void PLOVContextEndRequests(PLOVContext* context);
// Ends the handle's polling thread, if it runs: sets the stop flag and
// waits for the thread (called on the thread itself, it lets it end alone).
void PLOVContextJoinPollingThread(PLOVContext* context);
// Marks the calling thread as a worker of the context for the work item's
// length (used by the worker count's caller).
void PLOVContextEnterWorkerThread(PLOVContext* context);
void PLOVContextLeaveWorkerThread();

// --- Liveness, back-off and signals ------------------------------------------
BOOL PLOVContextUpdateLastAccessed(PLOVContext* context, uint8_t dataFlag);
BOOL PLOVContextUpdateLastDataAccessed(PLOVContext* context);
BOOL PLOVContextIsHandleTimedOut(PLOVContext* context, uint8_t* out);
BOOL PLOVContextNeedToKeepAlive(PLOVContext* context, uint8_t* out);
// Marks the keep-alive NOP as ended.
BOOL PLOVContextKeepAliveDone(PLOVContext* context);
BOOL PLOVContextExpBackOff(PLOVContext* context);
// The wait the next back-off takes (and the step moves on), for the caller
// that waits itself.
BOOL PLOVContextNextExpBackOffWait(PLOVContext* context, uint32_t* outWait);
BOOL PLOVContextResetExpBackOffCount(PLOVContext* context);
BOOL PLOVContextGetExpBackOff(uint32_t* out, PLOVContext* context, uint32_t index);
BOOL PLOVContextBackOffCountInRange(uint32_t index, PLOVContext* context, uint8_t* out);
BOOL PLOVContextIsHandleShutdownByLocal(PLOVContext* context, uint8_t* out);
BOOL PLOVContextIsHandleShutdownByRemote(PLOVContext* context, uint8_t* out);
BOOL PLOVContextIsHandleShutdownByRemoteReset(PLOVContext* context, uint8_t* out);
BOOL PLOVContextSetErrorSignal(PLOVContext* context, uint32_t code, const char16_t* text,
                               uint32_t limit);
BOOL PLOVContextAckErrorSignal(PLOVContext* context, PLOVMessage* message);
BOOL PLOVContextSetErrorSignalByRemote(PLOVContext* context, PLOVMessage* message);
BOOL PLOVContextSetErrorSignalByRemoteReset(PLOVContext* context, uint32_t status);
BOOL PLOVContextTakeErrorSingalByRemoteToAck(PLOVContext* context, PLOVMessage** out);
BOOL PLOVContextAckErrorSignalByRemote(PLOVContext* context);
// The handle's time-out (option 15). The application may set it on the
// handle while the handle's threads and its other calls read it.
uint32_t PLOVContextHandleTimeout(PLOVContext* context);
// Whether the cancel mark of the options the handle was opened with is set
// (option 39): its calls stop waiting.
bool PLOVContextIsCancelled(const PLOVContext* context);
// A pause of ms milliseconds that the cancel mark ends early; false when the
// handle is cancelled.
bool PLOVContextPause(PLOVContext* context, uint32_t ms);
// Runs the release of a handle whose local signal the server acknowledged
// (stop the polling thread, wait for the workers, dispose); set by the
// block protocol. The default stops and disposes the context.
void PLOVContextSetReleaseHook(void (*release)(PLOVContext* context));
// Waits until every release thread has ended, also those started while it
// waits (library clean-up, once no registered handle runs any more).
void PLOVContextJoinReleases();

// --- Polling decisions, sequences and messages -------------------------------
BOOL PLOVContextIsRequireToNotifyReadAck(PLOVContext* context, uint8_t* out);
BOOL PLOVContextUpdateReadAckNotification(PLOVContext* context, uint64_t position,
                                          uint8_t clearPending, uint8_t failed, uint8_t advance);
// A READ-AHEAD is due on a scatter handle while the stream's end is
// unknown and the handle knows of less than its requests could take at
// once; one at a time, and a round trip after one that told nothing new.
BOOL PLOVContextNeedToReadAhead(PLOVContext* context, uint8_t* out);
// The READ-AHEAD in flight has ended; `told` when its answer named more of
// the stream than was known.
void PLOVContextEndReadAhead(PLOVContext* context, bool told);
BOOL PLOVContextUpdateSequenceInScatter(PLOVContext* context, uint64_t sequence, uint8_t isEnd,
                                        uint8_t fromReadAhead);
BOOL PLOVContextUpdateScatterReceiving(PLOVContext* context);
BOOL PLOVContextGetRemainingLengthToScatter(PLOVContext* context, uint64_t* out,
                                            uint8_t* outEndKnown);
BOOL PLOVContextUpdateSequenceInGather(PLOVBuffer* block, PLOVContext* context, uint64_t sequence);
BOOL PLOVContextNextSubContextToWrite(PLOVSubContext* wanted, PLOVContext* context,
                                      PLOVSubContext** out);
BOOL PLOVContextFindSubContext(PLOVContext* context, PLOVSubContext** inOut);
BOOL PLOVContextGetSubContext(PLOVContext* context, PLOVSubContext** out, int32_t index);
// Gives the context its children (it takes ownership of the array).
BOOL PLOVContextSetSubContexts(PLOVContext* context, PLOVSubContext** children, uint32_t count);
// Makes child the current found child, disposing the previous one.
void PLOVContextReplaceCurrentChild(PLOVContext* context, PLOVSubContext* child);
// Releases the handle, as if the server had taken it, once the shutdown
// signal set on it has not been taken within its limit. The polling thread
// asks every turn, also while every allowed request is in flight and no
// MSG can carry the signal.
BOOL PLOVContextExpireErrorSignal(PLOVContext* context);
// Outs: the text message (a copy the caller disposes), the acknowledgement
// (owned by the caller), the local signal (owned by the context), the
// remote signal to acknowledge (owned by the context).
BOOL PLOVContextNeedToMessaging(PLOVContext* context, uint8_t* outDue, PLOVMessaging** outMessage,
                                PLOVMessaging** outAck, PLOVMessage** outLocalSignal,
                                PLOVMessage** outRemoteSignal);
BOOL PLOVContextUpdateToPullMessage(uint8_t flag, PLOVContext* context);
BOOL PLOVContextAddMessaging(PLOVMessaging* message, PLOVContext* context);
BOOL PLOVContextTakeMessaging(PLOVContext* context, PLOVMessaging** out);
BOOL PLOVContextAddMessagingAck(PLOVMessaging* ack, PLOVContext* context);
BOOL PLOVContextTakeMessagingAck(PLOVContext* context, PLOVMessaging** out);
BOOL PLOVContextUpdateMessagingAck(int32_t id, PLOVContext* context);
BOOL PLOVContextNeedToInvokeRemovingAcked(uint8_t* out, PLOVContext* context);
BOOL PLOVContextRemoveAcked(PLOVContext* context, uint32_t* outCount);
BOOL PLOVContextNeedToInvokeRemovingRead(uint8_t* out, PLOVContext* context);
BOOL PLOVContextRemoveRead(PLOVContext* context, uint32_t* outCount);
BOOL PLOVContextUpdateBufferIOErrorAndCountInList(PLOVBuffer* block, PLOVContext* context);
BOOL PLOVContextUpdateKey(const uint8_t* key, PLOVContext* context);
BOOL PLOVContextUpdateByCounterVersion(const PLOVProtocolVersion* version, PLOVContext* context);
