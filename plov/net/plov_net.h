#pragma once
// The block protocol: one HTTP request per block (OPEN, NOP, WRITE, READ,
// READ-ACK, READ-AHEAD, SET-FILE-POINTER, MSG, CLOSE) carrying a query
// record, answered by a reply record; session set-up with the round-trip
// probe, the polling thread and its workers, throughput control and the
// buffering behind the file functions.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/http.h"
#include "plov/context/plov_ctx.h"
#include "plov/plov_api.h"
#include "plov/wire/plov_net_record.h"

struct PLOVRequest {
  int32_t descriptor;
  uint32_t command;
  uint32_t openMode;
  uint32_t flags;
  uint64_t position;
  uint32_t length;
  PLOVBuffer* block;  // not sent
  uint64_t sequence;
  uint64_t previousFilePointer;
  uint8_t key[kPLOVKeyLength];
  uint32_t blockCrc;
  uint32_t childHeaderCount;
  uint8_t** childHeaders;
  uint32_t rtt;
  uint32_t threads;
  uint32_t inboundMessageId;
  uint32_t outboundMessageId;
};

struct PLOVResponse {
  PLOVProtocolVersion* version;
  int32_t descriptor;
  uint32_t status;
  int32_t resultCode;
  uint32_t flags;
  uint8_t hasMessages;       // flag bit 31
  uint8_t endSequenceValid;  // flag bit 30
  uint8_t readAckRequested;  // flag bit 29
  uint64_t sequence;
  uint64_t endSequence;
  uint32_t maxConnections;
  uint32_t ackMessageId;
  uint64_t fileSize;
  uint64_t qosLimit;
  uint64_t qosGuarantee;
  uint8_t key[kPLOVKeyLength];
  uint32_t dataCrc;
};

// Start values of the throughput control.
inline constexpr int32_t kPLOVQoSStateIdle = 0;
inline constexpr uint32_t kPLOVQoSRateWindowMs = 3000;
inline constexpr uint32_t kPLOVOpenPauseStartMs = 16;
inline constexpr uint32_t kPLOVOpenPauseCapMs = 3000;
inline constexpr uint32_t kPLOVProbeWindowMs = 200;
inline constexpr uint32_t kPLOVProbeSamples = 3;
inline constexpr uint32_t kPLOVProbeLeastSamples = 2;
inline constexpr uint32_t kPLOVLineReadSize = 8191;
inline constexpr uint32_t kPLOVLineCarryLimit = 65535;

// --- Records (module plov_net) ---------------------------------------------
PLOVRequest* PLOVRequestNew();
void PLOVRequestDispose(PLOVRequest* request);
BOOL PLOVRequestConstruct(PLOVRequest* request, int32_t descriptor, uint32_t command,
                          uint32_t openMode, const uint8_t* key, uint32_t rtt, uint32_t threads);
// The 104-byte record as the wire carries it (before scrambling).
BOOL PLOVRequestMakeRecord(PLOVRequest* request, plov::net::QueryRecord* out);
// out := a new text (PLOVFreeArray) of 144 characters.
BOOL PLOVRequestMakeQuery(PLOVRequest* request, char16_t** outText, uint32_t* outLength);

PLOVResponse* PLOVResponseNew();
BOOL PLOVResponseConstruct(PLOVResponse* response);
void PLOVResponseDispose(PLOVResponse* response);
// Reads the reply record from the "Server" header value, else from the
// "Location" header value (either may be empty).
BOOL PLOVResponseLoadFromHeaders(const std::string& server, const std::string& location,
                                 PLOVResponse** outResponse);
BOOL PLOVResponseLoadHeader(platform::http::Request* request, PLOVResponse** outResponse);

BOOL PLOVCheckResponseErrors(PLOVContext* context, PLOVResponse* response,
                             platform::http::Request* request);
BOOL PLOVCheckResponseShutdownMessage(platform::http::Request* request, PLOVContext* context,
                                      PLOVResponse* response);
BOOL PLOVUpdateMaxmumNumberOfConnectionsPermittedByServer(PLOVContext* context, uint32_t maximum);
BOOL PLOVUpdateQoSControlPermittedByServer(PLOVContext* context, uint64_t limit,
                                           uint64_t guarantee);

// Body lines: at most 8191 bytes read a call; remaining counts the body
// bytes not yet read. got := whether a line was returned.
BOOL PLOVNextLine(uint64_t* remaining, std::string* carry, platform::http::Request* request,
                  std::string* line, uint8_t* got);
// Takes in one reply line: a server error signal or a text message.
BOOL PLOVParseLine(const std::string& line, PLOVContext* context);
BOOL PLOVParseMessagingAndAdd(PLOVMessage* message, PLOVContext* context);
// Reads the first line of a reply body and takes it in; an empty body is
// a success.
BOOL PLOVParseFirstLine(platform::http::Request* request, PLOVContext* context);

// The child status lines of an OPEN reply of a gather or scatter handle:
// a type-2 message a line, word = child index, payload = BE u32 status,
// then for scatter a BE u64 size (size null: not read). An empty line
// gives index -1.
BOOL PLOVOpenBlockParseResponsePayloadLine(int32_t* status, int32_t* index, const std::string& line,
                                           uint64_t* size);
BOOL PLOVOpenBlockParseResponsePayload(PLOVContext* context, platform::http::Request* request);

// --- Connection and the HTTP steps ------------------------------------------
// The handle's HTTP session (made with the context).
platform::http::Session* PLOVNetSession(PLOVContext* context);

std::unique_ptr<platform::http::Connection> PLOVInternetConnect(PLOVContext* context);
// Maps the handle's sizes to the pool and the session.
BOOL PLOVGetNumberOfThreadsByRtt(uint32_t rtt, uint32_t* outThreads);
BOOL PLOVGetReadBlockSize(uint32_t rtt, uint32_t* outSize);
BOOL PLOVGetWriteBlockSize(uint32_t* outSize, uint32_t rtt);
// The least time in ms between two write blocks the polling thread hands
// out: the round trip over the thread maximum on a path of 10 ms or more,
// else 0 (no spacing).
uint32_t PLOVWriteBlockSpacing(uint32_t rtt, uint32_t maximum);

// Drops acknowledged write blocks (from workers and the polling thread).
BOOL PLOVNetRemoveAcked(PLOVContext* context);
BOOL PLOVNetRemoveAckedIfDue(PLOVContext* context);
// Drops read blocks the application has taken whole (polling thread).
BOOL PLOVNetRemoveReadIfDue(PLOVContext* context, uint32_t* removed);

// --- Blocks ---------------------------------------------------------------
void PLOVOpenBlock(PLOVContext* context, uint8_t* succeeded, int32_t* resultCode,
                   uint32_t* duration, int32_t descriptor);
BOOL PLOVNopBlock(uint32_t* duration, PLOVContext* context, uint8_t* succeeded,
                  int32_t* resultCode);
BOOL PLOVWriteBlock(PLOVContext* context, PLOVBuffer* block, int32_t* resultCode);
BOOL PLOVReadBlock(PLOVContext* context, PLOVBuffer* block, int32_t* resultCode);
BOOL PLOVReadAckBlock(PLOVContext* context, int32_t* resultCode);
BOOL PLOVReadAheadBlock(PLOVContext* context, int32_t* resultCode);
BOOL PLOVMsgBlock(PLOVMessaging* textMessage, PLOVMessaging* acknowledgement, PLOVContext* context,
                  PLOVMessage* errorMessage, uint8_t acknowledgeRemoteError, int32_t* resultCode);
BOOL PLOVSetFilePointerBlock(PLOVContext* context, uint64_t* position, int32_t* resultCode);
BOOL PLOVCloseBlock(PLOVContext* context, uint8_t* succeeded, int32_t* resultCode);

// --- Set-up, polling, throughput, buffering ----------------------------------
BOOL PLOVSetupConnection(int32_t descriptor, PLOVContext* context);
BOOL PLOVStartPollingThread(PLOVContext* context);
// Hands one MSG request (the text to send, the acknowledgement to give, the
// local shutdown signal to offer, whether to acknowledge the remote one) to
// the handle's pool, as the polling thread does. The request owns text and
// ack: they are freed once it has run, when the pool cancels it at the
// handle's close, or at once when the pool takes no more work (FALSE).
BOOL PLOVNetSubmitMessaging(PLOVContext* context, PLOVMessaging* text, PLOVMessaging* ack,
                            PLOVMessage* localSignal, bool acknowledgeRemote);
// Stops the polling thread, cancels queued work, waits for running work and
// releases the handle's HTTP session and pool.
BOOL PLOVNetStop(PLOVContext* context);
BOOL PLOVSetupQoSControl(PLOVContext* context, uint32_t threads);
BOOL PLOVHandleQoSControl(PLOVContext* context);
BOOL PLOVCalSleepTimeOnSingleAccess(uint32_t blockSize, uint32_t* pause, uint64_t rate,
                                    uint64_t aim);
BOOL PLOVCalSleepTimeOnMultiAccess(uint64_t rate, uint64_t aim, uint32_t blockSize,
                                   uint32_t threads, uint32_t* pause);

BOOL PLOVWriteToBuffer(PLOVContext* context, const uint8_t* bytes, uint32_t length,
                       uint32_t* written, uint8_t wait);
PLOVBuffer* PLOVMakeWriteBuffer(PLOVContext* context);
PLOVBuffer* PLOVMakeReadBuffer(PLOVContext* context);
BOOL PLOVCheckWriteBufferTooWait(PLOVContext* context);
BOOL PLOVPrepareToClose(PLOVContext* context);
// Reserves read blocks for [file pointer, end) of a plain download.
BOOL PLOVRequestToRead(PLOVContext* context, uint64_t end);
// Reserves read blocks for the rest of a scatter or find stream.
BOOL PLOVRequestToScatter(PLOVContext* context);
// Writes the child's end header (abandoned when last is set), marks the
// block that carries it, and moves the current child on (*current: the
// next open child or null). The caller holds the write lock.
BOOL PLOVWriteEndBlockGather(PLOVContext* context, PLOVSubContext* child, PLOVSubContext** current,
                             uint8_t last);
// Copies the child's data at the application's read position, stopping at
// the end of that child's piece; the position moves past headers too.
BOOL PLOVReadDataForReadFilesXxx(PLOVContext* context, PLOVSubContext* child, uint8_t* destination,
                                 uint32_t length, uint32_t* copied);
// Parses the next file header of a find stream at the read position;
// needMore: the header has not arrived whole yet.
BOOL PLOVFindNext(PLOVContext* context, PLOVFindData* found, uint8_t* needMore);
BOOL PLOVReadDataForReadFile(PLOVContext* context, uint8_t* destination, uint32_t length,
                             uint32_t* copied);
