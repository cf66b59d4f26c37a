// Query and reply records, the reply checks, the server limits and the
// reading of reply body lines.

#include "plov/net/plov_net.h"

#include <atomic>
#include <cstring>
#include <new>

#include "platform/error.h"
#include "plov/base/plov_array.h"
#include "plov/base/plov_log.h"
#include "plov/base/plov_mb.h"
#include "plov/base/plov_util.h"

PLOV_MODULE(u"plov_net");

namespace {

std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

enum LineOutcome { kLineMore, kLineDone, kLineFailed };

// Hands the non-empty lines of a reply body to take until it is done; the
// rest of the body is left unread.
template <typename Take>
BOOL ReadBodyLines(platform::http::Request* request, Take take) {
  // The body length comes from Content-Length, and an absent header counts as 0. With 0 remaining
  // and an empty carry, the first PLOVNextLine call returns got 0, so no body byte is read and the
  // result is TRUE.
  uint64_t remaining = request->contentLength().value_or(0);
  // carry keeps the bytes read past the last line end, so they survive from one PLOVNextLine call
  // to the next. line is reused for every call.
  std::string carry, line;
  for (;;) {
    uint8_t got = 0;
    if (!PLOVNextLine(&remaining, &carry, request, &line, &got)) return FALSE;
    // The body ran out before take answered kLineDone. This still counts as success.
    if (!got) return TRUE;
    // Blank lines, such as the one between two consecutive CRLFs, are skipped without consulting
    // take.
    if (line.empty()) continue;
    switch (take(line)) {
      case kLineMore:
        break;
      case kLineDone:
        return TRUE;
      case kLineFailed:
        return FALSE;
    }
  }
}

}  // namespace

PLOVRequest* PLOVRequestNew() {
  PLOV_ENTER0();
  PLOVRequest* r = plov::sys::NewRecord<PLOVRequest>();
  if (!r) PLOV_FAIL_PTR(platform::ERROR_NOT_ENOUGH_MEMORY);
  PLOV_RETURN_PTR(r);
}

void PLOVRequestDispose(PLOVRequest* request) {
  PLOV_ENTER(u"0x%p", request);
  delete request;
  PLOV_RETURN_VOID();
}

BOOL PLOVRequestConstruct(PLOVRequest* r, int32_t descriptor, uint32_t command, uint32_t openMode,
                          const uint8_t* key, uint32_t rtt, uint32_t threads) {
  PLOV_ENTER(u"0x%p, %d, %u, %u, 0x%p, %u, %u", r, descriptor, command, openMode, key, rtt,
             threads);
  // Only an open may go without a descriptor; every other command needs a descriptor of at least
  // 1. The reset below leaves every field not assigned here (flags, position, length, sequence and
  // the rest) at its value-initialized state.
  if (!r || (command != plov::net::kCommandOpen && descriptor < 1))
    PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *r = PLOVRequest{};
  r->descriptor = descriptor;
  r->command = command;
  r->openMode = openMode;
  // Exactly kPLOVKeyLength bytes are copied, so the caller must supply that many. A null key
  // leaves the key as the reset left it.
  if (key) std::memcpy(r->key, key, kPLOVKeyLength);
  r->rtt = rtt;
  r->threads = threads;
  // Both message ids start as kPLOVNotSet.
  r->inboundMessageId = kPLOVNotSet;
  r->outboundMessageId = kPLOVNotSet;
  PLOV_RETURN(TRUE);
}

BOOL PLOVRequestMakeRecord(PLOVRequest* r, plov::net::QueryRecord* q) {
  PLOV_ENTER(u"0x%p, 0x%p", r, q);
  if (!r || !q) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  using namespace plov::net;
  *q = QueryRecord{};
  // The version sent is always the library's own protocol version in wire form, never one taken
  // from the request.
  q->version = PLOVProtocolVersionToWire(PLOVProtocolVersionOwn());
  q->descriptor = r->descriptor;
  q->openMode = r->openMode;
  q->command = r->command;
  q->flags = r->flags;
  q->position = r->position;
  q->length = r->length;
  // An open on a descriptor already assigned, or a close, reuses wire slots. For example, open
  // with descriptor 5 sends previousFilePointer as sequence and outboundMessageId as threads. Open
  // with descriptor 0 sends sequence and threads unchanged. Close sends outboundMessageId as
  // threads and its own sequence.
  bool continued = r->command == kCommandOpen && r->descriptor > 0;
  q->sequence = continued ? r->previousFilePointer : r->sequence;
  q->rtt = r->rtt;
  q->threads = (continued || r->command == kCommandClose) ? r->outboundMessageId : r->threads;
  q->inboundId = r->inboundMessageId;
  std::memcpy(q->key, r->key, kPLOVKeyLength);
  q->crc = r->blockCrc;
  PLOV_RETURN(TRUE);
}

BOOL PLOVRequestMakeQuery(PLOVRequest* r, char16_t** outText, uint32_t* outLength) {
  PLOV_ENTER(u"0x%p, 0x%p, 0x%p", r, outText, outLength);
  if (!r || !outText || !outLength) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[0046]:Making a query for a request (0x%p).", r);
  plov::net::QueryRecord q;
  if (!PLOVRequestMakeRecord(r, &q)) PLOV_FAIL_KEEP();
  // The chain is: the fixed-size record bytes, then PLOVQueryEncode, then Base64, then the
  // byte-by-byte widening, then an owned copy returned to the caller.
  uint8_t bytes[plov::net::kQueryRecordSize];
  plov::net::QueryBytes(q, bytes);
  int32_t n = 0;
  uint8_t* scrambled = nullptr;
  if (!PLOVQueryEncode(bytes, int32_t(sizeof bytes), &n, &scrambled)) PLOV_FAIL_KEEP();
  std::string text = plov::codec::Base64Encode(scrambled, size_t(n), 1);
  // The encoded array is owned here and freed once the Base64 text exists.
  PLOVFreeArray(scrambled);
  char16_t* wide = nullptr;
  std::u16string w = Widen(text);
  // The outputs are written only after the copy succeeds, so a failure leaves outText and
  // outLength untouched. On success the caller owns the returned text.
  if (!PLOVMakeString(w.c_str(), uint32_t(w.size()), &wide) || !wide)
    PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  *outText = wide;
  *outLength = uint32_t(w.size());
  PLOV_DEBUG(u"PLOV[0047]:Making a query for a request is done (0x%p, %u).", r, *outLength);
  PLOV_RETURN(TRUE);
}

PLOVResponse* PLOVResponseNew() {
  PLOV_ENTER0();
  PLOVResponse* r = plov::sys::NewRecord<PLOVResponse>();
  if (!r) PLOV_FAIL_PTR(platform::ERROR_NOT_ENOUGH_MEMORY);
  PLOV_RETURN_PTR(r);
}

BOOL PLOVResponseConstruct(PLOVResponse* r) {
  PLOV_ENTER(u"0x%p", r);
  if (!r) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *r = PLOVResponse{};
  // A resultCode of -1 is one of the codes PLOVCheckResponseErrors lets pass silently. The not-set
  // limits below are skipped by the server-limit updates, so a reply lacking them changes nothing.
  r->resultCode = -1;
  r->maxConnections = kPLOVNotSet;
  r->ackMessageId = kPLOVNotSet;
  r->qosLimit = kPLOVNotSet64;
  r->qosGuarantee = kPLOVNotSet64;
  PLOV_RETURN(TRUE);
}

void PLOVResponseDispose(PLOVResponse* r) {
  PLOV_ENTER(u"0x%p", r);
  // The version is released before the record. A null record is a no-op, since deleting null does
  // nothing.
  if (r) PLOVProtocolVersionDispose(r->version);
  delete r;
  PLOV_RETURN_VOID();
}

BOOL PLOVResponseLoadFromHeaders(const std::string& server, const std::string& location,
                                 PLOVResponse** outResponse) {
  PLOV_ENTER(u"0x%p", outResponse);
  if (!outResponse) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *outResponse = nullptr;
  PLOV_DEBUG(u"PLOV[0048]:Loading a query in a response (0x%p).", outResponse);
  // The record text is looked for in the Server header first and in the Location query only when
  // Server has none. If neither has it, the call fails with invalid data.
  std::string_view text = plov::net::RecordTextInServer(server);
  if (text.empty()) text = plov::net::RecordTextInQuery(location);
  if (text.empty()) PLOV_FAIL(platform::ERROR_INVALID_DATA);
  plov::net::ReplyRecord rec;
  if (!plov::net::DecodeReply(text, rec)) PLOV_FAIL(platform::ERROR_INVALID_DATA);
  PLOVResponse* r = PLOVResponseNew();
  if (!r) PLOV_FAIL_KEEP();
  // Its result is not checked, because r is already known to be non-null here.
  PLOVResponseConstruct(r);
  // If the version fails to load, the half-filled response is freed and *outResponse stays null.
  // *outResponse is set only at the very end.
  if (!PLOVProtocolVersionLoad(rec.version, &r->version) || !r->version) {
    PLOVResponseDispose(r);
    PLOV_FAIL(platform::ERROR_INTERNAL_ERROR);
  }
  r->descriptor = rec.descriptor;
  r->status = rec.status;
  r->resultCode = rec.result;
  r->flags = rec.flags;
  // The three flag bits are copied into separate 0/1 fields, and flags also keeps the whole word.
  r->hasMessages = (rec.flags & plov::net::kReplyFlagMessages) ? 1 : 0;
  r->endSequenceValid = (rec.flags & plov::net::kReplyFlagEndSequence) ? 1 : 0;
  r->readAckRequested = (rec.flags & plov::net::kReplyFlagReadAck) ? 1 : 0;
  r->sequence = rec.sequence;
  r->endSequence = rec.endSequence;
  r->maxConnections = rec.maxConnections;
  r->ackMessageId = rec.ackMessageId;
  r->fileSize = rec.fileSize;
  r->qosLimit = rec.qosLimit;
  r->qosGuarantee = rec.qosGuarantee;
  std::memcpy(r->key, rec.key, kPLOVKeyLength);
  r->dataCrc = rec.dataCrc;
  *outResponse = r;
  PLOV_DEBUG(u"PLOV[0049]:Loading a query in a response is done (0x%p, %d, %u).", r, r->descriptor,
             r->status);
  PLOV_RETURN(TRUE);
}

BOOL PLOVResponseLoadHeader(platform::http::Request* request, PLOVResponse** outResponse) {
  PLOV_ENTER(u"0x%p, 0x%p", request, outResponse);
  if (!request || !outResponse) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  std::string server = request->header("Server").value_or("");
  std::string location;
  // The Location header is fetched only when Server holds no record text, the same fallback order
  // that PLOVResponseLoadFromHeaders uses.
  if (plov::net::RecordTextInServer(server).empty())
    location = request->header("Location").value_or("");
  if (!PLOVResponseLoadFromHeaders(server, location, outResponse)) PLOV_FAIL_KEEP();
  PLOV_RETURN(TRUE);
}

BOOL PLOVCheckResponseErrors(PLOVContext* c, PLOVResponse* r, platform::http::Request* request) {
  PLOV_ENTER(u"0x%p, 0x%p, 0x%p", c, r, request);
  if (!c || !r) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  int32_t code = r->resultCode;
  // Codes 0, 1 and -1 (never filled in) pass without a log. Every other code is logged, and the
  // function returns TRUE whatever the handlers below do.
  if (code == 0 || code == -1 || code == 1) PLOV_RETURN(TRUE);
  PLOV_INFO(u"PLOV[020A]:An error is received (0x%p, %d, %u, %d).", c, c->descriptor.load(),
            r->status, code);
  switch (code) {
    case 300:
    case 303:
    case 304:
    case 400:
      // These four codes raise the handle's error signal as a remote reset, carrying the code.
      PLOVContextSetErrorSignalByRemoteReset(c, uint32_t(code));
      break;
    case 305:
      // Without a request there is no body to read, so code 305 is then only logged.
      if (request) PLOVCheckResponseShutdownMessage(request, c, r);
      break;
    default:
      break;
  }
  PLOV_RETURN(TRUE);
}

BOOL PLOVCheckResponseShutdownMessage(platform::http::Request* request, PLOVContext* c,
                                      PLOVResponse* r) {
  PLOV_ENTER(u"0x%p, 0x%p, 0x%p", request, c, r);
  if (!request || !c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  // Lines are decoded one at a time. Non-signal messages are passed over, and reading stops at the
  // first error-signal message. A decode failure, or a failure to set the signal, fails the whole
  // read.
  BOOL ok = ReadBodyLines(request, [c](const std::string& line) {
    PLOVMessage* m = nullptr;
    std::u16string w = Widen(line);
    if (!PLOVMessageDecode(w.c_str(), &m)) return kLineFailed;
    bool signal = m->type == plov::codec::kMessageTypeErrorSignal;
    BOOL set = signal ? PLOVContextSetErrorSignalByRemote(c, m) : TRUE;
    PLOVMessageDispose(m);
    return !set ? kLineFailed : signal ? kLineDone : kLineMore;
  });
  if (!ok) PLOV_FAIL_KEEP();
  PLOV_RETURN(TRUE);
}

BOOL PLOVUpdateMaxmumNumberOfConnectionsPermittedByServer(PLOVContext* c, uint32_t maximum) {
  PLOV_ENTER(u"0x%p, %u", c, maximum);
  if (!c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  // kPLOVNotSet means the reply carried no limit, which is also the value PLOVResponseConstruct
  // starts with. In that case nothing changes.
  if (maximum == kPLOVNotSet) PLOV_RETURN(TRUE);
  // Only 1 to kPLOVMaxThreads (64) is taken. For example, 0 or 100 is logged and dropped.
  if (maximum > kPLOVMaxThreads || maximum == 0) {
    // A limit the library cannot take is noted and left alone; the block
    // that carried it stays good.
    PLOV_INFO(u"PLOV[003F]:A maximum connections permitted by the server is ignored (0x%p, %u).", c,
              maximum);
    PLOV_RETURN(TRUE);
  }
  // The server limit is stored every time, but logged only when it differs from the previous one.
  if (c->serverThreadLimit.exchange(maximum) != maximum)
    PLOV_INFO(u"PLOV[003E]:A new maximum connections permitted by the server is set (0x%p, %u).", c,
              maximum);
  // This can only lower the handle's maximum. With a thread maximum of 16, a server limit of 8
  // sets it to 8. A server limit of 32 leaves it at 16, while serverThreadLimit records 32.
  if (maximum < c->threadMaximum.load()) PLOVContextSetMaximumNumberOfThreads(c, maximum);
  PLOV_RETURN(TRUE);
}

BOOL PLOVUpdateQoSControlPermittedByServer(PLOVContext* c, uint64_t limit, uint64_t guarantee) {
  PLOV_ENTER(u"0x%p, %llu, %llu", c, (unsigned long long)limit, (unsigned long long)guarantee);
  if (!c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  // A number above the signed 64-bit range is no rate a server means: it is
  // taken as "not set", like all ones, so that no later step works with it.
  constexpr uint64_t kLargestRate = uint64_t(INT64_MAX);
  // For example, a limit of 2^63 becomes kPLOVNotSet64 and is skipped like an absent value.
  if (limit > kLargestRate) limit = kPLOVNotSet64;
  if (guarantee > kLargestRate) guarantee = kPLOVNotSet64;
  // Workers write these while the polling thread reads them.
  std::atomic_ref<uint64_t> l(c->options.qosLimitPermitted);
  std::atomic_ref<uint64_t> g(c->options.qosGuaranteePermitted);
  // Options 19 and 20 in the handle's copy start not set (see PLOVOptionsCopyForHandle). A not-set
  // value leaves the stored one as it is, and a change is logged only when the value actually
  // differs.
  if (limit != kPLOVNotSet64 && l.exchange(limit) != limit)
    PLOV_INFO(u"PLOV[0041]:A new QoS limit permitted by the server is set (0x%p, %llu).", c,
              (unsigned long long)limit);
  if (guarantee != kPLOVNotSet64 && g.exchange(guarantee) != guarantee)
    PLOV_INFO(u"PLOV[0042]:A new QoS guarantee permitted by the server is set (0x%p, %llu).", c,
              (unsigned long long)guarantee);
  PLOV_RETURN(TRUE);
}

// Each call yields one line without its CRLF, taken from carry and topped up from the request. At
// the end of the body an unterminated tail becomes the last line. For example, with carry
// "ab\r\ncd" and remaining 0, the calls yield "ab", then "cd", then got 0.
BOOL PLOVNextLine(uint64_t* remaining, std::string* carry, platform::http::Request* request,
                  std::string* line, uint8_t* got) {
  PLOV_ENTER(u"0x%p, 0x%p, 0x%p, 0x%p", remaining, carry, request, line);
  if (!remaining || !carry || !request || !line || !got) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *got = 0;
  for (;;) {
    size_t end = carry->find("\r\n");
    if (end != std::string::npos) {
      line->assign(*carry, 0, end);
      // The CRLF is dropped along with the line, so the next search starts on the following line.
      carry->erase(0, end + 2);
      *got = 1;
      PLOV_RETURN(TRUE);
    }
    if (*remaining == 0) {
      if (!carry->empty()) {
        *line = std::move(*carry);
        carry->clear();
        *got = 1;
      }
      PLOV_RETURN(TRUE);
    }
    // A line that grows past the limit without an end is refused rather
    // than read without bound.
    if (carry->size() > kPLOVLineCarryLimit) PLOV_FAIL(platform::ERROR_INVALID_DATA);
    char buffer[kPLOVLineReadSize];
    // A read never asks for more than remaining, so no byte beyond the body length is consumed.
    size_t want = size_t(std::min<uint64_t>(*remaining, sizeof buffer));
    size_t n = 0;
    if (!request->read(buffer, want, n)) {
      PLOV_ERR(u"PLOV[0205]:Reading data from the Internet is failed (0x%p, 0x%p, %u, %u, %d).",
               request, buffer, unsigned(want), unsigned(n), int(platform::GetLastError()));
      PLOV_FAIL_KEEP();
    }
    // A zero-byte read is taken as the end of the body even if remaining says more. The next pass
    // then handles the tail.
    if (n == 0) {
      *remaining = 0;
      continue;
    }
    *remaining -= n;
    carry->append(buffer, n);
  }
}

BOOL PLOVParseMessagingAndAdd(PLOVMessage* m, PLOVContext* c) {
  PLOV_ENTER(u"0x%p, 0x%p", m, c);
  if (!m || !c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[0044]:Parsing a messaging and adding it (0x%p, 0x%p).", m, c);
  PLOVMessaging* record = PLOVMessagingNew();
  if (!record) PLOV_FAIL_KEEP();
  PLOVMessagingConstruct(record);
  if (!PLOVMessagingDecode(record, m)) {
    PLOVMessagingDispose(record);
    PLOV_FAIL_KEEP();
  }
  PLOVMessaging* ack = nullptr;
  // The ack copy is queued on the handle before the record is delivered. On failure both are
  // disposed, and ack may still be null at that point.
  if (!PLOVMessagingDuplicate(record, &ack) || !PLOVContextAddMessagingAck(ack, c)) {
    PLOVMessagingDispose(ack);
    PLOVMessagingDispose(record);
    PLOV_FAIL_KEEP();
  }
  int32_t id = record->id;
  BOOL ok;
  // A non-negative childId sends the record to that sub-context; otherwise the handle itself keeps
  // it.
  if (record->childId >= 0) {
    PLOVSubContext* child = nullptr;
    ok = PLOVContextGetSubContext(c, &child, record->childId) && child &&
         PLOVSubContextAddMessaging(record, child);
  } else {
    ok = PLOVContextAddMessaging(record, c);
  }
  // Only the record is disposed here; an ack already queued on the handle stays.
  if (!ok) {
    PLOVMessagingDispose(record);
    PLOV_FAIL_KEEP();
  }
  {
    plov::sys::Guard g(c->inboundIdLock);
    // This keeps the highest inbound id seen, comparing as signed and under the lock. For example,
    // with a last id of 7, an id of 5 leaves it at 7. When nothing is set yet, the id is taken as
    // it is.
    if (c->lastInboundMessageId == kPLOVNotSet || int32_t(c->lastInboundMessageId) < id)
      c->lastInboundMessageId = uint32_t(id);
  }
  PLOV_DEBUG(u"PLOV[0045]:Parsing a messaging and adding it (0x%p, %d).", c, id);
  PLOV_RETURN(TRUE);
}

BOOL PLOVParseLine(const std::string& line, PLOVContext* c) {
  PLOV_ENTER(u"0x%p", c);
  if (!c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOVMessage* m = nullptr;
  std::u16string w = Widen(line);
  if (!PLOVMessageDecode(w.c_str(), &m)) PLOV_FAIL_KEEP();
  BOOL ok = TRUE;
  // Error signals and text messages are acted on. Any other message type is dropped and counts as
  // success.
  if (m->type == plov::codec::kMessageTypeErrorSignal)
    ok = PLOVContextSetErrorSignalByRemote(c, m);
  else if (m->type == plov::codec::kMessageTypeText)
    ok = PLOVParseMessagingAndAdd(m, c);
  // The last error is saved before the dispose call so that call cannot overwrite it.
  uint32_t e = platform::GetLastError();
  PLOVMessageDispose(m);
  if (!ok) PLOV_FAIL(e);
  PLOV_RETURN(TRUE);
}

BOOL PLOVParseFirstLine(platform::http::Request* request, PLOVContext* c) {
  PLOV_ENTER(u"0x%p, 0x%p", request, c);
  if (!request || !c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  BOOL ok = ReadBodyLines(request, [c](const std::string& line) {
    // Only the first non-empty line is parsed; the rest of the body is left unread.
    return PLOVParseLine(line, c) ? kLineDone : kLineFailed;
  });
  if (!ok) PLOV_FAIL_KEEP();
  PLOV_RETURN(TRUE);
}

BOOL PLOVOpenBlockParseResponsePayloadLine(int32_t* status, int32_t* index, const std::string& line,
                                           uint64_t* size) {
  PLOV_ENTER(u"0x%p, 0x%p, 0x%p", status, index, size);
  if (!status || !index) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *index = -1;
  // An empty line yields index -1 and counts as success, which the caller takes as "no child".
  if (line.empty()) PLOV_RETURN(TRUE);
  PLOVMessage* m = nullptr;
  std::u16string w = Widen(line);
  if (!PLOVMessageDecode(w.c_str(), &m)) PLOV_FAIL_KEEP();
  // A status line carries the status and, for a scatter child, its size.
  uint32_t need = size ? 12 : 4;
  if (m->type != plov::codec::kMessageTypeChild || !m->payload || m->length < need) {
    PLOVMessageDispose(m);
    PLOV_FAIL(platform::ERROR_INTERNAL_ERROR);
  }
  *index = int32_t(m->word);
  *status = int32_t(plov::codec::GetU32(m->payload));
  if (size) *size = plov::codec::GetU64(m->payload + 4);
  PLOVMessageDispose(m);
  PLOV_RETURN(TRUE);
}

BOOL PLOVOpenBlockParseResponsePayload(PLOVContext* c, platform::http::Request* request) {
  PLOV_ENTER(u"0x%p, 0x%p", c, request);
  if (!c || !request) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  // Only gather and scatter handles carry status lines; any other handle leaves the body unread.
  if (!c->gather && !c->scatter) PLOV_RETURN(TRUE);
  int number = 0;
  BOOL ok = ReadBodyLines(request, [c, &number](const std::string& line) {
    PLOV_FN();
    PLOV_INFO(u"GATHER/SCATTER[%d]:LINE:%s", number, Widen(line).c_str());
    int32_t status = 0, index = -1;
    uint64_t size = 0;
    // A size is asked for only on a scatter without find. A scatter with find therefore stores the
    // size as 0 below.
    if (!PLOVOpenBlockParseResponsePayloadLine(&status, &index, line,
                                               c->scatter && !c->find ? &size : nullptr))
      return kLineFailed;
    if (index >= 0) {
      PLOV_INFO(u"GATHER/SCATTER[%d]:INDEX, STATUS:%d, %d", number, index, status);
      // An index past childCount, or one naming an empty slot, fails the read. The last error is
      // set here because no call before this one set it.
      if (uint32_t(index) >= c->childCount || !c->children[index]) {
        platform::SetLastError(platform::ERROR_INTERNAL_ERROR);
        return kLineFailed;
      }
      PLOV_INFO(u"GATHER/SCATTER[%d]:CTX_FOUND", number);
      c->children[index]->state = status;
      if (c->scatter) c->children[index]->size = size;
    }
    ++number;
    return kLineMore;
  });
  if (!ok) PLOV_FAIL_KEEP();
  PLOV_RETURN(TRUE);
}
