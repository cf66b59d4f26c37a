/*
 * Sends a RequestReceiving call and reads its session reply. Init first resets every field, then
 * copies timeouts, the cookie, the message ID, parameters, entries and decryption settings from
 * the argument. _Exec builds the body from the session lines, receiving type, encoded message ID,
 * file paths and parameter lines, then sends it. The reply is checked through version, method and
 * result code before the session reply is stored in session_.
 */
#include "transfer/executors/KelvaneRequestReceivingExecutor.h"

#include "transfer/executors/CTessaroExecutorArgument.h"
#include "transfer/executors/ExecutorSupport.h"
#include "transfer/executors/KelvaneFileSystemEntry.h"

using exsup::Fmt;
using exsup::Trace;

KelvaneRequestReceivingExecutor::KelvaneRequestReceivingExecutor() { messageTextId_ = 1404; }

KelvaneRequestReceivingExecutor::~KelvaneRequestReceivingExecutor() = default;

// Restores every field to its default, so an Init that fails partway leaves no values from an
// earlier run.
void KelvaneRequestReceivingExecutor::Reset() {
  SetCookie(nullptr);
  session_ = KelvaneSessionReply();
  retryCount_ = connectTimeout_ = sendTimeout_ = receiveTimeout_ = 0;
  acc_ = nullptr;
  messageId_ = nullptr;
  receivingType_ = 0;
  strings_.clear();
  integers_.clear();
  entries_.clear();
  decryptionMethod_ = -1;
  decryptionKey_.reset();
  accRequested_ = false;
}

uint16_t KelvaneRequestReceivingExecutor::Init(CTessaroExecutorArgument* argument) {
  Trace(1, u"KelvaneRequestReceivingExecutor::Init() - IN");
  Reset();
  auto* arg = static_cast<CTessaroRequestReceivingArgument*>(argument);
  TransferResultCode rc = _Init(arg->common, nullptr);
  if (rc != RESULT_OK) return rc;
  retryCount_ = uint32_t(arg->retryCount);
  connectTimeout_ = uint32_t(arg->common.connectTimeout);
  sendTimeout_ = uint32_t(arg->common.sendTimeout);
  receiveTimeout_ = uint32_t(arg->common.receiveTimeout);
  SetCookie(arg->common.sessionId);
  // The message ID is checked only after the timeouts and cookie are already set.
  if (!arg->messageId) {
    Trace(8, u"The message ID is not set.");
    return RESULT_NULL_ARGUMENT;
  }
  messageId_ = arg->messageId;
  strings_ = arg->stringParameters;
  integers_ = arg->integerParameters;
  entries_ = arg->entries;
  decryptionMethod_ = arg->decryptionMethod;
  decryptionKey_ = arg->decryptionKey;
  acc_ = arg->accParameters;
  accRequested_ = arg->accRequested;
  // The type is 1 when entries are listed and 0 otherwise.
  receivingType_ = entries_.empty() ? 0 : 1;
  Trace(1, u"KelvaneRequestReceivingExecutor::Init() - OUT");
  return RESULT_OK;
}

TransferResultCode KelvaneRequestReceivingExecutor::_Exec() {
  Trace(1, u"KelvaneRequestReceivingExecutor::_Exec() - IN");
  LogConnecting();
  std::u16string body;
  kelvane_util::AddRequestParameter(body, u"Version", u"1.0.0");
  kelvane_util::AddRequestParameter(body, u"Method", u"RequestReceiving");
  KelvaneSessionRequest request;
  request.retryCount = retryCount_;
  request.connectTimeout = connectTimeout_;
  request.sendTimeout = sendTimeout_;
  request.receiveTimeout = receiveTimeout_;
  request.cryptMethodLine = u"DecryptionDataMethod";
  request.cryptKeyLine = u"DecryptionDataKey";
  request.cryptMethod = decryptionMethod_;
  // A pointer to the member; it stays valid for as long as this executor lives.
  request.cryptKey = &decryptionKey_;
  request.acc = acc_;
  request.accRequested = accRequested_;
  AddSessionRequestLines(body, request);
  kelvane_util::AddRequestParameter(body, u"ReceivingType", Fmt(u"%d", receivingType_));
  kelvane_util::AddRequestParameter(body, u"MessageID", exsup::EncodeString(messageId_));
  // Entry i is sent as File(i+1)-Path, so entries [a, null, c] give File1-Path and File3-Path.
  for (size_t i = 0; i < entries_.size(); ++i) {
    // A null element adds no line but keeps its number.
    if (!entries_[i] || !entries_[i]->GetPath()) continue;
    kelvane_util::AddRequestParameter(body, Fmt(u"File%d-Path", int(i + 1)),
                                      exsup::EncodeString(entries_[i]->GetPath()));
  }
  AddParameterLines(body, strings_, integers_);
  std::string utf8;
  TransferResultCode rc = ToUtf8Body(body, &utf8, 8);
  if (rc == RESULT_OK) rc = SendWithProxyLoop(utf8, false);
  if (rc == RESULT_OK) {
    KelvaneLineReader reader = MakeReader();
    rc = CheckVersion(reader, 8);
    if (rc == RESULT_OK) rc = CheckMethod(reader, 8, false);
    std::u16string code;
    if (rc == RESULT_OK) rc = ReadIFResultCode(reader, &code);
    // A code other than continue is passed to RejectIFResultCode, and the session reply is read
    // only if that returns RESULT_OK.
    if (rc == RESULT_OK && CheckIFCodeIsContinue(code) != RESULT_OK) {
      rc = RejectIFResultCode(reader, code, true, 8);
    }
    if (rc == RESULT_OK) rc = ReadSessionReply(reader, true, 8, &session_);
  }
  Trace(1, Fmt(u"KelvaneRequestReceivingExecutor::_Exec() - OUT (%d)", rc));
  return rc;
}
