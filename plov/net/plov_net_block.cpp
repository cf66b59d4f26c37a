// The HTTP steps every block shares (connect, open with the query record,
// user headers, proxy credentials, send with body, the 407 loop, reply
// record and checks) and the nine blocks built on them.

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include "platform/error.h"
#include "platform/threadpool.h"
#include "plov/base/plov_array.h"
#include "plov/base/plov_log.h"
#include "plov/base/plov_mb.h"
#include "plov/base/plov_util.h"
#include "plov/context/plov_ctx_sys.h"
#include "plov/net/plov_net.h"

PLOV_MODULE(u"plov_net");

namespace {

constexpr uint32_t kReadPiece = 65536;
// A READ hands its place to the next block while its last bytes come in
// only across a link whose round trip is at least this long (never on a
// local link), and then takes its reply in smaller pieces, so that it sees
// the moment to do so.
constexpr uint32_t kOverlapLeastRttMs = 10;
constexpr uint32_t kOverlapPiece = 16384;

std::u16string OptionText(const char16_t* text) { return text ? std::u16string(text) : u""; }

// One of the handle's connections, held for one block's exchange.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() {
    if (!c_) return;
    if (close_)
      PLOVContextGiveConnectionAfterClose(c_, confirmed_);
    else
      PLOVContextGiveConnection(c_);
  }
  // CLOSE takes the handle's only connection (PLOVContextTakeConnectionToClose).
  bool Take(PLOVContext* c, bool close) {
    if (!(close ? PLOVContextTakeConnectionToClose(c) : PLOVContextTakeConnection(c))) return false;
    c_ = c;
    close_ = close;
    return true;
  }
  // The server confirmed the CLOSE this slot carried.
  void Confirm() { confirmed_ = 1; }

 private:
  PLOVContext* c_ = nullptr;
  bool close_ = false;
  uint8_t confirmed_ = 0;
};

// Keeps a request on the cancel mark of the handle's options and on the
// handle's own mark while it is in flight, so that setting either cancels
// it.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() {
    if (!request_) return;
    PLOVCancelMarkRemoveRequest(options_, request_);
    PLOVCancelMarkRemoveRequest(own_, request_);
  }
  // false once either mark is set: the request must not go.
  bool Add(PLOVContext* c, platform::http::Request* request) {
    PLOVCancelMark* own = c->protocol ? c->protocol->letGo : nullptr;
    if (!PLOVCancelMarkAddRequest(c->options.cancel, request)) return false;
    if (!PLOVCancelMarkAddRequest(own, request)) {
      PLOVCancelMarkRemoveRequest(c->options.cancel, request);
      return false;
    }
    options_ = c->options.cancel;
    own_ = own;
    request_ = request;
    return true;
  }

 private:
  PLOVCancelMark* options_ = nullptr;
  PLOVCancelMark* own_ = nullptr;
  platform::http::Request* request_ = nullptr;
};

// One block's HTTP exchange.
struct Call {
  ConnectionSlot slot;  // given back after the request and the connection
  std::unique_ptr<platform::http::Connection> connection;
  std::unique_ptr<platform::http::Request> request;
  uint32_t status = 0;
  uint32_t duration = 0;
  CancelRegistration cancel;  // goes first, before the request
};

using BodyWriter = std::function<bool(platform::http::Request&)>;

// Sends the request (body and end) once; the status is read after it.
bool SendOnce(PLOVContext* c, Call& call, uint64_t length, const BodyWriter& body) {
  auto& req = *call.request;
  uint32_t flags = c->options.securityFlags;
  uint32_t mode = c->options.securityFlagsMode;
  if (flags != kPLOVNotSet && (mode == 1 || mode == 2))
    req.setSecurityFlags(req.securityFlags() | flags);
  if (!req.sendEx(length)) {
    uint32_t e = platform::GetLastError();
    if (!(platform::http::IsCertificateError(e) && flags != kPLOVNotSet &&
          (mode == kPLOVNotSet || mode == 2)))
      return false;
    // The flags are recorded; verification stays on, so this resend only
    // succeeds when the certificate problem has gone.
    req.setSecurityFlags(req.securityFlags() | flags);
    if (!req.sendEx(length)) return false;
  }
  if (body && !body(req)) {
    uint32_t e = platform::GetLastError();
    if (req.status() == 407) return true;
    platform::SetLastError(e);
    return false;
  }
  auto start = std::chrono::steady_clock::now();
  if (!req.end()) {
    uint32_t e = platform::GetLastError();
    if (req.status() == 407) return true;
    platform::SetLastError(e);
    return false;
  }
  call.duration = uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count());
  call.status = req.status();
  return call.status != 0;
}

// The exchange every block makes: a connection within the handle's limit,
// the query, the request and its headers, the send, the 407 loop and the
// status check.
using RequestHook = std::function<void(platform::http::Request*)>;

bool Exchange(PLOVContext* c, PLOVRequest* rq, const char16_t* verb, int extraOption,
              uint64_t length, const BodyWriter& body, Call& call, const RequestHook& opened = {}) {
  PLOV_FN();
  if (PLOVContextIsCancelled(c)) {
    platform::SetLastError(platform::ERROR_CANCELLED);
    return false;
  }
  if (!call.slot.Take(c, rq->command == plov::net::kCommandClose)) return false;
  call.connection = PLOVInternetConnect(c);
  if (!call.connection) return false;
  char16_t* query = nullptr;
  uint32_t queryLength = 0;
  if (!PLOVRequestMakeQuery(rq, &query, &queryLength)) return false;
  std::u16string object = OptionText(c->objectName);
  if (object.empty()) object.push_back(u'/');
  object += u"?plov_q=";
  object.append(query, queryLength);
  PLOVFreeArray(query);
  call.request = call.connection->openRequest(verb, object);
  if (!call.request) {
    platform::SetLastError(platform::ERROR_INTERNET_CANNOT_CONNECT);
    return false;
  }
  if (!call.cancel.Add(c, call.request.get())) {
    platform::SetLastError(platform::ERROR_CANCELLED);
    return false;
  }
  auto& req = *call.request;
  if (opened) opened(&req);  // from here another thread may cancel it
  // Every block states its body length, also a READ that has none: the
  // server reads the body by it.
  if (!req.addHeaders(
          plov::log::Format(u"Content-Length:%llu\r\n", static_cast<unsigned long long>(length)))) {
    PLOV_ERR(u"PLOV[0202]:Adding headers for a request is failed (0x%p, 0x%p, %u, %d).", c, &req,
             0u, int(platform::GetLastError()));
    return false;
  }
  // User headers are added one at a time; a refused one is skipped.
  if (c->options.userHeaders) req.addHeaders(c->options.userHeaders);
  if (extraOption == 29 && c->options.openUserHeaders) req.addHeaders(c->options.openUserHeaders);
  if (extraOption == 30 && c->options.closeUserHeaders) req.addHeaders(c->options.closeUserHeaders);
  if (c->options.proxyUserName || c->options.proxyPassword)
    req.setProxyCredentials(OptionText(c->options.proxyUserName),
                            OptionText(c->options.proxyPassword));
  for (;;) {
    if (!SendOnce(c, call, length, body)) return false;
    if (call.status != 407) break;
    c->proxyPassed = 0;
    PLOV_INFO(u"PLOV[003B]:Handling an proxy authentication (0x%p).", &req);
    uint32_t answer = req.askProxyCredentials();
    if (answer != platform::ERROR_INTERNET_FORCE_RETRY) {
      PLOV_ERR(u"PLOV[0209]:Handling an proxy authentication is failed or aborted (0x%p, %u).",
               &req, answer);
      c->proxyPassed = 1;
      platform::SetLastError(platform::ERROR_CANCELLED);
      return false;
    }
    PLOV_INFO(u"PLOV[003C]:Handling an proxy authentication is done.");
  }
  c->proxyPassed = 1;
  if (call.status != 200) {
    PLOV_ERR(u"PLOV[0420]:A negative status is received from the server (0x%p, 0x%p, %u).", c, &req,
             call.status);
    platform::SetLastError(platform::ERROR_INTERNET_CONNECTION_ABORTED);
    return false;
  }
  return true;
}

// The reply's checks: the reply record, its result code and its descriptor.
bool LoadReply(PLOVContext* c, Call& call, PLOVResponse** response, int32_t* resultCode,
               bool open) {
  PLOV_FN();
  if (!PLOVResponseLoadHeader(call.request.get(), response)) return false;
  PLOVResponse* r = *response;
  if (resultCode) *resultCode = r->resultCode;
  if (r->resultCode != 0 && r->resultCode != -1) {
    PLOVCheckResponseErrors(c, r, call.request.get());
    platform::SetLastError(platform::ERROR_INVALID_DATA);
    return false;
  }
  if (open ? r->descriptor <= 0 : r->descriptor != c->descriptor.load()) {
    PLOV_ERR(u"PLOV[0421]:The received descriptor is not more than zero (0x%p, 0x%p, %d).", c,
             call.request.get(), r->descriptor);
    platform::SetLastError(platform::ERROR_INVALID_DATA);
    return false;
  }
  return true;
}

// The common context updates of a good reply.
void GoodReply(PLOVContext* c, PLOVResponse* r, uint8_t data) {
  PLOVContextUpdateLastAccessed(c, data);
  PLOVContextResetExpBackOffCount(c);
  PLOVUpdateMaxmumNumberOfConnectionsPermittedByServer(c, r->maxConnections);
  PLOVUpdateQoSControlPermittedByServer(c, r->qosLimit, r->qosGuarantee);
}

PLOVRequest* MakeRequest(PLOVContext* c, uint32_t command, int32_t descriptor, bool withRtt) {
  PLOVRequest* rq = PLOVRequestNew();
  if (!rq) return nullptr;
  if (!PLOVRequestConstruct(rq, descriptor, command, c->openMode, c->key,
                            withRtt ? c->meanRtt.load() : kPLOVNotSet,
                            withRtt ? c->threadMaximum.load() : kPLOVNotSet)) {
    PLOVRequestDispose(rq);
    return nullptr;
  }
  return rq;
}

// Writes message lines: each encoded text and CR LF.
bool WriteLine(platform::http::Request& req, const uint8_t* text, uint32_t length) {
  return req.write(text, length) && req.write("\r\n", 2);
}

bool WriteLines(platform::http::Request& req, const std::vector<std::string>& lines) {
  for (const auto& l : lines)
    if (!WriteLine(req, reinterpret_cast<const uint8_t*>(l.data()), uint32_t(l.size())))
      return false;
  return true;
}

uint64_t LinesLength(const std::vector<std::string>& lines) {
  uint64_t n = 0;
  for (const auto& l : lines) n += l.size() + 2;
  return n;
}

bool EncodeMessage(uint32_t type, uint32_t word, const std::string& payload, std::string* out) {
  PLOVMessage* m = PLOVMessageNew();
  if (!m) return false;
  PLOVMessageConstruct(m);
  m->type = type;
  m->word = word;
  bool ok = PLOVMessageSetPayload(m, reinterpret_cast<const uint8_t*>(payload.data()),
                                  uint32_t(payload.size()));
  uint8_t* text = nullptr;
  uint32_t length = 0;
  ok = ok && PLOVMessageEncode(m, &text, &length);
  if (ok) out->assign(reinterpret_cast<char*>(text), length);
  PLOVFreeArray(text);
  PLOVMessageDispose(m);
  return ok;
}

std::string Utf8(const char16_t* text) {
  if (!text) return {};
  int32_t n = 0;
  uint8_t* bytes = nullptr;
  if (!PLOVToUTF8Byte(text, int32_t(PLOVStringLength(text)), &n, &bytes)) return {};
  std::string out(reinterpret_cast<char*>(bytes), size_t(n));
  PLOVFreeArray(bytes);
  return out;
}

// Sends a block's bytes straight from the ring, piece by piece, feeding the
// transfer records as they go.
bool WriteBlockData(PLOVContext* c, PLOVBuffer* block, platform::http::Request& req) {
  uint32_t done = 0;
  while (done < block->length) {
    uint32_t piece = std::min(block->length - done, kReadPiece);
    uint32_t n = 0;
    if (!PLOVBufferWriteToInternet(block, done, piece, &n, &req) || n == 0) return false;
    PLOVTransferRecordUpdate(n, c->qosRecord);
    PLOVTransferRecordUpdate(n, c->writeRecord);
    done += n;
  }
  return true;
}

}  // namespace

// Workers and the polling thread drop a handle's finished blocks; one at a
// time, since the removal stamps the context.
BOOL PLOVNetRemoveAcked(PLOVContext* c) {
  std::lock_guard guard(c->protocol->removeLock);
  return PLOVContextRemoveAcked(c, nullptr);
}

BOOL PLOVNetRemoveAckedIfDue(PLOVContext* c) {
  std::lock_guard guard(c->protocol->removeLock);
  uint8_t due = 0;
  if (!PLOVContextNeedToInvokeRemovingAcked(&due, c)) return FALSE;
  return due ? PLOVContextRemoveAcked(c, nullptr) : TRUE;
}

BOOL PLOVNetRemoveReadIfDue(PLOVContext* c, uint32_t* removed) {
  std::lock_guard guard(c->protocol->removeLock);
  uint8_t due = 0;
  if (!PLOVContextNeedToInvokeRemovingRead(&due, c)) return FALSE;
  return due ? PLOVContextRemoveRead(c, removed) : TRUE;
}

platform::http::Session* PLOVNetSession(PLOVContext* c) {
  return c && c->session ? c->session->http.get() : nullptr;
}

std::unique_ptr<platform::http::Connection> PLOVInternetConnect(PLOVContext* c) {
  PLOV_FN();
  platform::http::Session* session = PLOVNetSession(c);
  if (!session || !c->hostName) {
    plov::log::FailLine(kPlovModule, plov_fn_.c_str(), __LINE__, platform::ERROR_BAD_ARGUMENTS);
    return nullptr;
  }
  PLOV_DEBUG(u"PLOV[0000]:Opening Internet session (0x%p, %s, %d).", c, c->hostName, int(c->port));
  auto connection =
      session->connect(c->secure ? platform::http::Scheme::Https : platform::http::Scheme::Http,
                       c->hostName, uint16_t(c->port));
  if (!connection)
    PLOV_ERR(u"PLOV[0200]:Opening Internet session is failed (0x%p, %s, %d, %d).", c, c->hostName,
             int(c->port), int(platform::GetLastError()));
  return connection;
}

// ---------------------------------------------------------------------------
// OPEN

void PLOVOpenBlock(PLOVContext* c, uint8_t* succeeded, int32_t* resultCode, uint32_t* duration,
                   int32_t descriptor) {
  PLOV_ENTER(u"0x%p, %d", c, descriptor);
  *succeeded = 0;
  *resultCode = -1;
  *duration = 0;
  PLOV_DEBUG(u"PLOV[0400]:Sending OPEN command to a server (0x%p, %d).", c, descriptor);
  PLOVRequest* rq = MakeRequest(c, plov::net::kCommandOpen, descriptor, false);
  if (!rq) PLOV_RETURN_VOID();
  rq->previousFilePointer = descriptor > 0 ? c->previousNextSequence : 0;
  rq->inboundMessageId = descriptor > 0 ? c->previousInboundMessageId : kPLOVNotSet;
  rq->outboundMessageId = descriptor > 0 ? c->previousMessageId : kPLOVNotSet;
  // Body lines: the open text, the open number, one line per child.
  std::vector<std::string> lines;
  std::string line;
  bool ok = true;
  if (c->options.openText)
    ok = ok &&
         EncodeMessage(plov::codec::kMessageTypeOpenText, 0, Utf8(c->options.openText), &line) &&
         (lines.push_back(line), true);
  if (c->options.openNumber != 0 || c->options.openNumberText) {
    std::string payload(8, '\0');
    plov::codec::PutU64(reinterpret_cast<uint8_t*>(payload.data()), c->options.openNumber);
    payload += Utf8(c->options.openNumberText);
    ok = ok && EncodeMessage(plov::codec::kMessageTypeOpenNumber, 0, payload, &line) &&
         (lines.push_back(line), true);
  }
  if (c->gather || c->scatter)
    for (uint32_t i = 0; ok && i < c->childCount; ++i) {
      PLOVSubContext* child = c->children ? c->children[i] : nullptr;
      if (!child || !child->name) continue;
      ok = EncodeMessage(plov::codec::kMessageTypeChild, i, Utf8(child->name), &line) &&
           (lines.push_back(line), true);
    }
  uint64_t length = LinesLength(lines);
  Call call;
  PLOVResponse* r = nullptr;
  ok = ok && Exchange(
                 c, rq, u"POST", 29, length,
                 [&](platform::http::Request& req) { return WriteLines(req, lines); }, call);
  *duration = call.duration;
  if (ok && PLOVResponseLoadHeader(call.request.get(), &r)) {
    ok = PLOVContextUpdateByCounterVersion(r->version, c);
    *resultCode = r->resultCode;
    if (ok && r->resultCode != 0 && r->resultCode != -1) {
      PLOVCheckResponseErrors(c, r, call.request.get());
      ok = false;
    }
    if (ok && r->descriptor <= 0) {
      PLOV_ERR(u"PLOV[0421]:The received descriptor is not more than zero (0x%p, 0x%p, %d).", c,
               call.request.get(), r->descriptor);
      ok = false;
    }
    if (ok) {
      c->descriptor = r->descriptor;
      c->fileSize = r->fileSize;
      ok = PLOVOpenBlockParseResponsePayload(c, call.request.get()) &&
           PLOVContextUpdateKey(r->key, c);
    }
    if (ok) {
      if (r->endSequenceValid) PLOVContextUpdateSequenceInScatter(c, r->endSequence, 1, 0);
      *succeeded = 1;
      c->opened = 1;
      c->proxyPassed = 1;
      PLOVContextUpdateToPullMessage(r->hasMessages, c);
      GoodReply(c, r, 0);
    }
  }
  PLOVResponseDispose(r);
  PLOVRequestDispose(rq);
  PLOV_DEBUG(u"PLOV[0404]:Sending OPEN command to a server is done (0x%p, %d, %d).", c,
             int(*succeeded), *resultCode);
  PLOV_RETURN_VOID();
}

// ---------------------------------------------------------------------------
// NOP

BOOL PLOVNopBlock(uint32_t* duration, PLOVContext* c, uint8_t* succeeded, int32_t* resultCode) {
  PLOV_ENTER(u"0x%p", c);
  if (!c || !duration || !succeeded || !resultCode) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *succeeded = 0;
  *resultCode = -1;
  *duration = 0;
  PLOV_DEBUG(u"PLOV[04C0]:Sending NOP command to a server (0x%p, %d).", c, c->descriptor.load());
  BOOL ok = FALSE;
  if (!c->stopRequested) {
    PLOVRequest* rq = MakeRequest(c, plov::net::kCommandNop, c->descriptor, false);
    Call call;
    PLOVResponse* r = nullptr;
    if (rq && Exchange(c, rq, u"POST", 0, 0, {}, call) &&
        LoadReply(c, call, &r, resultCode, false)) {
      *duration = call.duration;
      *succeeded = 1;
      PLOVContextUpdateToPullMessage(r->hasMessages, c);
      PLOVContextUpdateSequenceInScatter(c, r->endSequence, r->endSequenceValid, 0);
      GoodReply(c, r, 0);
      ok = TRUE;
    }
    PLOVResponseDispose(r);
    PLOVRequestDispose(rq);
  } else {
    platform::SetLastError(platform::ERROR_OPERATION_ABORTED);
  }
  uint32_t e = platform::GetLastError();
  PLOVContextKeepAliveDone(c);
  PLOV_DEBUG(u"PLOV[04C4]:Sending NOP command to a server is done (0x%p, %d, %d, %u).", c,
             int(*succeeded), *resultCode, *duration);
  if (!ok) PLOV_FAIL(e);
  PLOV_RETURN(TRUE);
}

// ---------------------------------------------------------------------------
// WRITE

BOOL PLOVWriteBlock(PLOVContext* c, PLOVBuffer* block, int32_t* resultCode) {
  PLOV_ENTER(u"0x%p, 0x%p", c, block);
  if (!c || !block || !resultCode) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *resultCode = -1;
  PLOV_DEBUG(u"PLOV[0800]:Sending WRITE command to a server (0x%p, %d, %llu, %u).", c,
             c->descriptor.load(), (unsigned long long)block->sequence, block->length);
  if (c->stopRequested) {
    block->inTransfer = 0;
    PLOV_FAIL(platform::ERROR_OPERATION_ABORTED);
  }
  const uint32_t blockLength = block->length;  // the block may be freed once acknowledged
  PLOVCountAccess(c, 1, blockLength);
  PLOVRequest* rq = MakeRequest(c, plov::net::kCommandWrite, c->descriptor, true);
  Call call;
  PLOVResponse* r = nullptr;
  bool ok = rq != nullptr;
  if (ok) {
    rq->position = block->sequence;
    rq->length = block->length;
    rq->blockCrc = block->crc;
    rq->block = block;
  }
  bool sent =
      ok && Exchange(
                c, rq, u"POST", 0, block->length,
                [&](platform::http::Request& req) { return WriteBlockData(c, block, req); }, call);
  if (ok && !sent) PLOVContextUpdateBufferIOErrorAndCountInList(block, c);
  ok = sent && LoadReply(c, call, &r, resultCode, false);
  bool acknowledged = false;
  if (ok) {
    acknowledged = true;
    PLOV_DEBUG(u"PLOV[0804]:A request on WRITE command is acknowledged (0x%p, %d, %llu, %u).", c,
               c->descriptor.load(), (unsigned long long)block->sequence, block->length);
    block->acknowledged = 1;
    // The reply record says the server took the block. A body cut after it
    // loses at most a message line; the block is done all the same, and
    // the children that end in it complete.
    if (!PLOVParseFirstLine(call.request.get(), c)) {
      PLOV_WARN(
          u"PLOV[0807]:The body of an acknowledged WRITE reply could not be read (0x%p, %llu, "
          u"%d).",
          c, (unsigned long long)block->sequence, int(platform::GetLastError()));
    }
    PLOVContextUpdateSequenceInGather(block, c, r->sequence);
    // From here the block may leave the list and be freed by any thread.
    block->inTransfer = 0;
    PLOVNetRemoveAcked(c);
    GoodReply(c, r, 1);
  }
  uint32_t e = platform::GetLastError();
  PLOVDecountAccess(c);
  if (ok) PLOVCountCompleted(c, 1, blockLength);
  // An acknowledged block may already be gone from the list; only one the
  // server did not take is handed back for another attempt.
  if (!ok && !acknowledged) block->inTransfer = 0;
  PLOVResponseDispose(r);
  PLOVRequestDispose(rq);
  PLOV_DEBUG(u"PLOV[0805]:Sending WRITE command to a server is done (0x%p, %d, %d).", c, int(ok),
             *resultCode);
  if (!ok) PLOV_FAIL(e);
  PLOV_RETURN(TRUE);
}

// ---------------------------------------------------------------------------
// READ

namespace {

// The READ of a block. It receives straight into the block's area of the
// ring. The block's race lock lets a second READ of the same block run
// beside it (second = true, receiving into its own memory; whichever checks
// a good reply first wins the block and cancels the other, and `lost` tells
// the loser); the polling thread does not hand out second READs at present.
BOOL ReadBlock(PLOVContext* c, PLOVBuffer* block, int32_t* resultCode, bool second, bool* lost) {
  PLOV_ENTER(u"0x%p, 0x%p, %d", c, block, int(second));
  if (!c || !block || !resultCode) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *resultCode = -1;
  *lost = false;
  PLOV_DEBUG(u"PLOV[0880]:Sending READ command to a server (0x%p, %d, %llu, %u).", c,
             c->descriptor.load(), (unsigned long long)block->sequence, block->length);
  auto release = [&] {
    if (second)
      block->secondRead = 0;
    else
      block->inTransfer = 0;
  };
  if (c->stopRequested) {
    release();
    PLOV_FAIL(platform::ERROR_OPERATION_ABORTED);
  }
  const uint32_t blockLength = block->length;
  PLOVCountAccess(c, 0, blockLength);
  bool counted = false;
  PLOVRequest* rq = MakeRequest(c, plov::net::kCommandRead, c->descriptor, true);
  Call call;
  PLOVResponse* r = nullptr;
  bool ok = rq != nullptr;
  // Like READ-ACK, a READ carries the position the application has taken
  // the data to, which the server may take as an acknowledgement.
  const uint64_t position = c->applicationPosition.load();
  if (ok) {
    rq->position = block->sequence;
    rq->length = blockLength;
    rq->sequence = position;
    rq->block = block;
  }
  // The request is known to the other READ while it runs, so that a winner
  // can cancel it.
  auto publish = [&](platform::http::Request* request) {
    std::lock_guard race(block->raceLock);
    block->requests[second ? 1 : 0] = request;
  };
  bool sent = ok && Exchange(c, rq, u"GET", 0, 0, {}, call, publish);
  if (ok && !sent && !block->won) PLOVContextUpdateBufferIOErrorAndCountInList(block, c);
  ok = sent && LoadReply(c, call, &r, resultCode, false);
  std::unique_ptr<uint8_t[]> own;  // a second READ's bytes until it has won
  uint32_t total = 0, crc = 0;
  bool ending = false;  // counted in endingReads
  if (ok) {
    // Flag bit 29: the server took the position sent as acknowledged, so no
    // READ-ACK is due for it.
    PLOVContextUpdateReadAckNotification(c, position, 0, 0, r->readAckRequested);
    auto length = call.request->contentLength();
    // A reply longer than the block it answers would overrun the block.
    ok = length && *length <= blockLength;
    if (ok && !second) {
      std::lock_guard fill(block->fillLock);
      uint64_t end = r->endSequenceValid ? r->endSequence : kPLOVNotSet64;
      if (block->filled)
        *lost = true;
      else
        ok = PLOVBufferUpdateLengthByEndSequence(block, uint32_t(*length), end) &&
             PLOVBufferResetFilling(block);
    }
    if (!ok) platform::SetLastError(platform::ERROR_INVALID_DATA);
    // The first READ's reply goes straight into the block's own area of the
    // ring; the block becomes readable only once the whole reply is in and
    // its CRC matches, so the application never sees bytes that do not.
    total = ok && !*lost ? uint32_t(*length) : 0;
    if (second && total > 0) own.reset(new uint8_t[total]);
    // The block's place goes to the next block once what is left of this
    // reply comes within half a round trip at the rate it comes in: the
    // server has sent those bytes by then, so the next request reaches the
    // server after this reply has left it, and its round trip overlaps the
    // end of this reply instead of following it. A rest that comes within
    // an eighth of a round trip keeps the place: the reply ends about as
    // soon as the next request could leave, and handing the place on would
    // only spread the blocks over more connections, each idle for longer.
    const uint32_t rtt = c->meanRtt.load();
    const bool overlap = !second && rtt != kPLOVNotSet && rtt >= kOverlapLeastRttMs;
    const uint32_t piece = overlap ? kOverlapPiece : kReadPiece;
    const uint32_t bodySince = plov::sys::GetTickCount();
    uint32_t done = 0;
    while (ok && done < total) {
      uint32_t n = 0, want = std::min(piece, total - done);
      bool got;
      if (second) {
        size_t m = 0;
        got = call.request->read(own.get() + done, want, m);
        n = uint32_t(m);
        crc = PLOVSystemContextCalculateCRC32(crc, own.get() + done, int32_t(n));
      } else {
        std::lock_guard fill(block->fillLock);
        if (block->won) {
          *lost = true;
          break;
        }
        got = PLOVBufferReadFromInternet(block, done, want, &n, &crc, call.request.get());
      }
      if (!got || n == 0) {
        {
          std::lock_guard race(block->raceLock);
          *lost = block->won != 0;  // cancelled by the winner
        }
        if (*lost) break;
        PLOV_ERR(
            u"PLOV[08C2]:Reading data on a response of HTTP is failed (0x%p, 0x%p, %llu, "
            u"%u, %llu, %d).",
            c, block, (unsigned long long)done, unsigned(n), (unsigned long long)total,
            int(platform::GetLastError()));
        if (!second) PLOVContextUpdateBufferIOErrorAndCountInList(block, c);
        if (n == 0) platform::SetLastError(platform::ERROR_INTERNET_CONNECTION_RESET);
        ok = false;
        break;
      }
      PLOVTransferRecordUpdate(n, c->qosRecord);
      PLOVTransferRecordUpdate(n, c->readRecord);
      done += n;
      const uint64_t took = uint64_t(plov::sys::GetTickCount() - bodySince) + 1;
      const uint64_t rest = uint64_t(total - done) * took;  // / done: ms still to come
      if (overlap && !ending && done < total && rest <= uint64_t(done) * rtt / 2 &&
          rest >= uint64_t(done) * rtt / 8) {
        ending = true;
        ++c->protocol->endingReads;
        c->protocol->progress.Notify();
      }
    }
    if (ok && !*lost && r->dataCrc != 0 && r->dataCrc != crc) {
      PLOV_WARN(u"PLOV[08C3]:CRC is unmatch (0x%p, 0x%p, %u, %u, %llu, %u, %u).", c, block,
                r->dataCrc, crc, (unsigned long long)block->sequence, blockLength, 0u);
      platform::SetLastError(platform::ERROR_CRC);
      ok = false;
    }
  }
  // A good reply: win the block, unless the other READ already has.
  bool winner = false;
  if (ok && !*lost) {
    std::lock_guard race(block->raceLock);
    if (block->won) {
      *lost = true;
    } else {
      block->won = 1;
      winner = true;
      if (platform::http::Request* other = block->requests[second ? 0 : 1]) other->cancel();
    }
  }
  publish(nullptr);
  if (winner) {
    // The loser writes no more once it sees the block won; the fill lock
    // waits for a piece it is writing now.
    std::lock_guard fill(block->fillLock);
    if (second) {
      uint64_t end = r->endSequenceValid ? r->endSequence : kPLOVNotSet64;
      ok = PLOVBufferUpdateLengthByEndSequence(block, total, end) &&
           PLOVBufferResetFilling(block) &&
           (total == 0 ||
            PLOVRingBufferWrite(block->ring, block->ringPosition, own.get(), 0, total));
    }
    // A whole block is counted before its data becomes readable, so that an
    // application that has read everything finds it in the statistics.
    if (ok && total >= block->length) {
      PLOVDecountAccess(c);
      PLOVCountCompleted(c, 0, block->length);
      counted = true;
    }
    if (ok && total > 0 && !PLOVBufferCommitReceived(block, total, crc)) ok = false;
    if (ok && !block->filled) {  // a short reply before the end of the data
      platform::SetLastError(platform::ERROR_INVALID_DATA);
      ok = false;
    }
    if (!ok) block->won = 0;  // the block is fetched again
  }
  if (winner && ok) {
    // The running average of good READs (one eighth of each new one), from
    // the block's hand-out, as the lateness of a block is measured.
    const uint32_t took = plov::sys::GetTickCount() - block->readSince;
    const uint32_t was = c->protocol->readMs.load();
    c->protocol->readMs = was == 0 ? std::max<uint32_t>(took, 1) : was - was / 8 + took / 8;
    GoodReply(c, r, 1);
    PLOVContextUpdateSequenceInScatter(c, r->endSequence, r->endSequenceValid, 0);
  }
  // A READ that failed because the other one won (and cancelled it) lost.
  if (!ok && !winner && block->won) *lost = true;
  if (*lost) {
    ok = true;
    platform::SetLastError(0);
  }
  uint32_t e = platform::GetLastError();
  if (!counted) {
    PLOVDecountAccess(c);
    if (winner && ok) PLOVCountCompleted(c, 0, blockLength);
  }
  if (ending) --c->protocol->endingReads;
  release();
  PLOVResponseDispose(r);
  PLOVRequestDispose(rq);
  PLOV_DEBUG(u"PLOV[0884]:Sending READ command to a server is done (0x%p, %d, %d).", c, int(ok),
             *resultCode);
  if (!ok) PLOV_FAIL(e);
  PLOV_RETURN(TRUE);
}

}  // namespace

BOOL PLOVReadBlock(PLOVContext* c, PLOVBuffer* block, int32_t* resultCode) {
  bool lost = false;
  return ReadBlock(c, block, resultCode, false, &lost);
}

// ---------------------------------------------------------------------------
// READ-ACK and READ-AHEAD

BOOL PLOVReadAckBlock(PLOVContext* c, int32_t* resultCode) {
  PLOV_ENTER(u"0x%p", c);
  if (!c || !resultCode) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *resultCode = -1;
  // The position the application has taken the data to: the server may drop
  // what lies before it, and nothing a retried READ still needs.
  uint64_t position = c->applicationPosition.load();
  PLOV_DEBUG(u"PLOV[0A00]:Sending READ_ACK command to a server (0x%p, %d, %llu).", c,
             c->descriptor.load(), (unsigned long long)position);
  bool ok = false, replied = false;
  if (!c->stopRequested) {
    PLOVRequest* rq = MakeRequest(c, plov::net::kCommandReadAck, c->descriptor, true);
    Call call;
    PLOVResponse* r = nullptr;
    if (rq) rq->sequence = position;
    if (rq && Exchange(c, rq, u"POST", 0, 0, {}, call) &&
        LoadReply(c, call, &r, resultCode, false)) {
      replied = true;
      ok = PLOVParseFirstLine(call.request.get(), c);
      if (ok) {
        PLOVContextUpdateMessagingAck(int32_t(r->ackMessageId), c);
        GoodReply(c, r, 0);
        PLOVContextUpdateSequenceInScatter(c, r->endSequence, r->endSequenceValid, 0);
      }
    }
    PLOVResponseDispose(r);
    PLOVRequestDispose(rq);
  } else {
    platform::SetLastError(platform::ERROR_OPERATION_ABORTED);
  }
  uint32_t e = platform::GetLastError();
  PLOVContextUpdateReadAckNotification(c, position, 1, replied ? 0 : 1, 1);
  PLOV_DEBUG(u"PLOV[0A04]:Sending READ_ACK command to a server is done (0x%p, %d, %d).", c, int(ok),
             *resultCode);
  if (!ok) PLOV_FAIL(e);
  PLOV_RETURN(TRUE);
}

BOOL PLOVReadAheadBlock(PLOVContext* c, int32_t* resultCode) {
  PLOV_ENTER(u"0x%p", c);
  if (!c || !resultCode) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *resultCode = -1;
  PLOV_DEBUG(u"PLOV[0B00]:Sending READ_AHD command to a server (0x%p, %d, %llu).", c,
             c->descriptor.load(), (unsigned long long)c->readAheadSequence);
  if (c->stopRequested) {
    PLOVContextEndReadAhead(c, false);
    PLOV_FAIL(platform::ERROR_OPERATION_ABORTED);
  }
  bool ok = false;
  PLOVRequest* rq = MakeRequest(c, plov::net::kCommandReadAhead, c->descriptor, true);
  Call call;
  PLOVResponse* r = nullptr;
  if (rq) {
    plov::sys::Guard g(c->scatterLock);
    rq->position = c->readAheadSequence;
  }
  if (rq && Exchange(c, rq, u"POST", 0, 0, {}, call) && LoadReply(c, call, &r, resultCode, false)) {
    ok = PLOVParseFirstLine(call.request.get(), c);
    if (ok) {
      PLOVContextUpdateMessagingAck(int32_t(r->ackMessageId), c);
      GoodReply(c, r, 0);
      PLOVContextUpdateSequenceInScatter(c, r->endSequence, r->endSequenceValid, 1);
    }
  }
  uint32_t e = platform::GetLastError();
  if (!ok) PLOVContextEndReadAhead(c, false);
  PLOVResponseDispose(r);
  PLOVRequestDispose(rq);
  if (!ok) PLOV_FAIL(e);
  PLOV_RETURN(TRUE);
}

// ---------------------------------------------------------------------------
// MSG, SET-FILE-POINTER, CLOSE

BOOL PLOVMsgBlock(PLOVMessaging* text, PLOVMessaging* ack, PLOVContext* c, PLOVMessage* error,
                  uint8_t ackRemoteError, int32_t* resultCode) {
  PLOV_ENTER(u"0x%p, 0x%p, 0x%p, 0x%p, %u", text, ack, c, error, unsigned(ackRemoteError));
  if (!c || !resultCode) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *resultCode = -1;
  PLOV_DEBUG(u"PLOV[0A00]:Sending MSG command to a server (0x%p, %d).", c, c->descriptor.load());
  if (c->stopRequested) PLOV_FAIL(platform::ERROR_OPERATION_ABORTED);
  std::vector<std::string> lines;
  if (text) {
    uint8_t* encoded = nullptr;
    if (!PLOVMessagingEncode(text, &encoded)) PLOV_FAIL_KEEP();
    lines.emplace_back(reinterpret_cast<char*>(encoded));
    PLOVFreeArray(encoded);
  }
  if (error) {
    uint8_t* encoded = nullptr;
    uint32_t n = 0;
    if (!PLOVMessageEncode(error, &encoded, &n)) PLOV_FAIL_KEEP();
    lines.emplace_back(reinterpret_cast<char*>(encoded), n);
    PLOVFreeArray(encoded);
  }
  uint64_t length = LinesLength(lines);
  bool ok = false;
  PLOVRequest* rq = MakeRequest(c, plov::net::kCommandMsg, c->descriptor, true);
  Call call;
  PLOVResponse* r = nullptr;
  if (rq) {
    if (ack) rq->inboundMessageId = uint32_t(ack->id);
    if (ackRemoteError) rq->flags |= plov::net::kQueryFlagAckRemoteError;
  }
  if (rq &&
      Exchange(
          c, rq, u"POST", 0, length,
          [&](platform::http::Request& req) { return WriteLines(req, lines); }, call) &&
      LoadReply(c, call, &r, resultCode, false)) {
    ok = PLOVParseFirstLine(call.request.get(), c);
    if (ok) {
      // The good reply answers the message this request carried, whatever
      // id the server names besides.
      if (text) PLOVContextUpdateMessagingAck(text->id, c);
      PLOVContextUpdateMessagingAck(int32_t(r->ackMessageId), c);
      PLOVContextUpdateSequenceInScatter(c, r->endSequence, r->endSequenceValid, 0);
      if (error) PLOVContextAckErrorSignal(c, error);
      if (ackRemoteError) PLOVContextAckErrorSignalByRemote(c);
      GoodReply(c, r, 0);
    }
  }
  uint32_t e = platform::GetLastError();
  PLOVResponseDispose(r);
  PLOVRequestDispose(rq);
  PLOV_DEBUG(u"PLOV[0A04]:Sending MSG command to a server is done (0x%p, %d, %d).", c, int(ok),
             *resultCode);
  if (!ok) PLOV_FAIL(e);
  PLOV_RETURN(TRUE);
}

BOOL PLOVSetFilePointerBlock(PLOVContext* c, uint64_t* position, int32_t* resultCode) {
  PLOV_ENTER(u"0x%p, 0x%p", c, position);
  if (!c || !position || !resultCode) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *resultCode = -1;
  bool ok = false;
  PLOVRequest* rq = MakeRequest(c, plov::net::kCommandSetFilePointer, c->descriptor, true);
  Call call;
  PLOVResponse* r = nullptr;
  if (rq) rq->position = *position;
  if (rq && Exchange(c, rq, u"POST", 0, 0, {}, call) && LoadReply(c, call, &r, resultCode, false)) {
    ok = PLOVParseFirstLine(call.request.get(), c);
    if (ok) {
      PLOVContextUpdateMessagingAck(int32_t(r->ackMessageId), c);
      *position = r->sequence;
      GoodReply(c, r, 0);
    }
  }
  uint32_t e = platform::GetLastError();
  PLOVResponseDispose(r);
  PLOVRequestDispose(rq);
  if (!ok) PLOV_FAIL(e);
  PLOV_RETURN(TRUE);
}

BOOL PLOVCloseBlock(PLOVContext* c, uint8_t* succeeded, int32_t* resultCode) {
  PLOV_ENTER(u"0x%p", c);
  if (!c || !succeeded || !resultCode) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *succeeded = 0;
  *resultCode = -1;
  PLOV_DEBUG(u"PLOV[0440]:Sending CLOSE command to a server (0x%p, %d).", c, c->descriptor.load());
  int32_t outbound = -1;
  if (!PLOVMessagingQueueGetCurrentId(c->outgoing, &outbound)) PLOV_FAIL_KEEP();
  std::string line;
  if (c->options.openText &&
      !EncodeMessage(plov::codec::kMessageTypeOpenText, 0, Utf8(c->options.openText), &line))
    PLOV_FAIL_KEEP();
  bool ok = false;
  PLOVRequest* rq = MakeRequest(c, plov::net::kCommandClose, c->descriptor, false);
  Call call;
  PLOVResponse* r = nullptr;
  if (rq) {
    rq->position = c->nextSequence;
    rq->outboundMessageId = uint32_t(outbound);
    plov::sys::Guard g(c->inboundIdLock);
    rq->inboundMessageId = c->lastInboundMessageId;
  }
  if (rq && Exchange(
                c, rq, u"POST", 30, line.empty() ? 0 : line.size() + 2,
                [&](platform::http::Request& req) {
                  return line.empty() ||
                         WriteLine(req, reinterpret_cast<const uint8_t*>(line.data()),
                                   uint32_t(line.size()));
                },
                call)) {
    if (PLOVResponseLoadHeader(call.request.get(), &r)) {
      *resultCode = r->resultCode;
      if (r->resultCode == 0 || r->resultCode == -1) {
        if (r->descriptor == c->descriptor.load()) {
          *succeeded = 1;
          call.slot.Confirm();
          GoodReply(c, r, 0);
          ok = true;
        }
      } else {
        PLOVCheckResponseErrors(c, r, call.request.get());
        ok = r->resultCode == 1;  // answered: the server still waits for data
      }
    }
  }
  uint32_t e = platform::GetLastError();
  PLOVResponseDispose(r);
  PLOVRequestDispose(rq);
  PLOV_DEBUG(u"PLOV[0444]:Sending CLOSE command to a server is done (0x%p, %d, %d).", c,
             int(*succeeded), *resultCode);
  if (!ok) PLOV_FAIL(e);
  PLOV_RETURN(TRUE);
}
