/*
 * Builds and sends the "RequestSending" request that announces an upload, then reads the reply
 * into the session. Init must run first: it resets every field and copies the settings, texts,
 * parameters and entries from the argument. _Exec turns them into request lines, converts them to
 * UTF-8, posts them and checks the reply step by step. GetSession is meaningful only after _Exec
 * returned 0.
 */
#include "transfer/executors/KelvaneRequestSendingExecutor.h"

#include "common/KelvaneUtility.h"
#include "transfer/executors/CTessaroExecutorArgument.h"
#include "transfer/executors/ExecutorSupport.h"
#include "transfer/executors/KelvaneFileSystemEntry.h"

using exsup::Fmt;
using exsup::Trace;

namespace {
// A two-character drive name "X:" is sent as "X".
std::u16string StripDriveLetter(const char16_t* name) {
  // A null name is sent as an empty string instead of being passed on.
  return KelvaneUtility::StripDriveLetter(name ? name : u"").get();
}
}  // namespace

KelvaneRequestSendingExecutor::KelvaneRequestSendingExecutor() { messageTextId_ = 1401; }

KelvaneRequestSendingExecutor::~KelvaneRequestSendingExecutor() = default;

// Clears every field, so a reused executor carries nothing from an earlier request, even when the
// next Init fails in _Init.
void KelvaneRequestSendingExecutor::Reset() {
  SetCookie(nullptr);
  session_ = KelvaneSessionReply();
  retryCount_ = connectTimeout_ = sendTimeout_ = receiveTimeout_ = 0;
  acc_ = nullptr;
  to_ = subject_ = body_ = nullptr;
  strings_.clear();
  integers_.clear();
  entries_.clear();
  encryptionMethod_ = -1;
  encryptionKey_.reset();
  accRequested_ = false;
}

uint16_t KelvaneRequestSendingExecutor::Init(CTessaroExecutorArgument* argument) {
  Trace(1, u"KelvaneRequestSendingExecutor::Init() - IN");
  Reset();
  auto* arg = static_cast<CTessaroRequestSendingArgument*>(argument);
  TransferResultCode rc = _Init(arg->common, nullptr);
  if (rc != RESULT_OK) return rc;
  retryCount_ = uint32_t(arg->retryCount);
  connectTimeout_ = uint32_t(arg->common.connectTimeout);
  sendTimeout_ = uint32_t(arg->common.sendTimeout);
  receiveTimeout_ = uint32_t(arg->common.receiveTimeout);
  SetCookie(arg->common.sessionId);
  // The texts and entries are pointers into the argument, not copies, so the argument has to
  // outlive _Exec.
  to_ = arg->to;
  subject_ = arg->subject;
  body_ = arg->body;
  strings_ = arg->stringParameters;
  integers_ = arg->integerParameters;
  entries_ = arg->entries;
  encryptionMethod_ = arg->encryptionMethod;
  encryptionKey_ = arg->encryptionKey;
  acc_ = arg->accParameters;
  accRequested_ = arg->accRequested;
  Trace(1, u"KelvaneRequestSendingExecutor::Init() - OUT");
  return RESULT_OK;
}

TransferResultCode KelvaneRequestSendingExecutor::_Exec() {
  Trace(1, u"KelvaneRequestSendingExecutor::_Exec() - IN");
  LogConnecting();
  std::u16string body;
  kelvane_util::AddRequestParameter(body, u"Version", u"1.0.0");
  kelvane_util::AddRequestParameter(body, u"Method", u"RequestSending");
  KelvaneSessionRequest request;
  request.retryCount = retryCount_;
  request.connectTimeout = connectTimeout_;
  request.sendTimeout = sendTimeout_;
  request.receiveTimeout = receiveTimeout_;
  request.cryptMethodLine = u"EncryptionDataMethod";
  request.cryptKeyLine = u"EncryptionDataKey";
  request.cryptMethod = encryptionMethod_;
  request.cryptKey = &encryptionKey_;
  request.acc = acc_;
  request.accRequested = accRequested_;
  AddSessionRequestLines(body, request);
  // A null text leaves out its line entirely, while an empty but non-null text is still sent.
  const std::pair<const char16_t*, const char16_t*> texts[] = {
      {u"To", to_}, {u"Subject", subject_}, {u"Body", body_}};
  for (const auto& [name, text] : texts) {
    if (text) kelvane_util::AddRequestParameter(body, name, exsup::EncodeString(text));
  }
  AddParameterLines(body, strings_, integers_);
  // Entries are numbered 1, 2, ... by position across both kinds. A folder followed by a file of
  // 10 bytes gives Folder1-Name, Folder1-Size, File2-Name, and File2-Size with the value 10.
  for (size_t i = 0; i < entries_.size(); ++i) {
    const KelvaneFileSystemEntry* entry = entries_[i];
    if (!entry) {
      Trace(8, Fmt(u"A file system entry is null (%d).", int(i)));
      // A null entry stops the request before anything is sent.
      return RESULT_NULL_ARGUMENT;
    }
    const char16_t* kind = entry->IsFolder() == 1 ? u"Folder" : u"File";
    int n = int(i + 1);
    kelvane_util::AddRequestParameter(body, Fmt(u"%s%d-Name", kind, n),
                                      exsup::EncodeString(StripDriveLetter(entry->GetName())));
    kelvane_util::AddRequestParameter(body, Fmt(u"%s%d-Size", kind, n),
                                      Fmt(u"%llu", uint64_t(entry->GetSize())));
  }
  std::string utf8;
  TransferResultCode rc = ToUtf8Body(body, &utf8, 2);
  if (rc == RESULT_OK) rc = SendWithProxyLoop(utf8, false);
  // Each reply check runs only while every earlier one gave 0. A code other than continue goes
  // through RejectIFResultCode, and the session is read only if that still leaves 0.
  if (rc == RESULT_OK) {
    KelvaneLineReader reader = MakeReader();
    rc = CheckVersion(reader, 2);
    if (rc == RESULT_OK) rc = CheckMethod(reader, 2, true);
    std::u16string code;
    if (rc == RESULT_OK) rc = ReadIFResultCode(reader, &code);
    if (rc == RESULT_OK && CheckIFCodeIsContinue(code) != RESULT_OK) {
      rc = RejectIFResultCode(reader, code, true, 2);
    }
    if (rc == RESULT_OK) rc = ReadSessionReply(reader, false, 2, &session_);
  }
  Trace(1, Fmt(u"KelvaneRequestSendingExecutor::_Exec() - OUT (%d)", rc));
  return rc;
}
