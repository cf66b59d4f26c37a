/*
 * Runs the "RequestResumeSending" step. Init borrows the session id, and _Exec sends a body of
 * version, method and session and reads the reply's result code. ReadResumeEntry then parses the
 * entry number, an optional relative path and the length into the members the getters expose. A
 * CONTINUE code gives a resume point, code 2 gives the "nothing to resume" values, an I/O code
 * maps to a network error, and any other code is a protocol error.
 */
#include "transfer/executors/CTessaroRequestResumeSendingExecutor.h"

#include "transfer/executors/CTessaroExecutorArgument.h"
#include "transfer/executors/ExecutorSupport.h"

using exsup::Fmt;
using exsup::Trace;

// The sibling upload steps begin their error texts with their own request
// text; this one shares the upload request's (1401).
CTessaroRequestResumeSendingExecutor::CTessaroRequestResumeSendingExecutor() {
  // Makes this step's error texts begin with the upload request's text 1401.
  messageTextId_ = 1401;
}

CTessaroRequestResumeSendingExecutor::~CTessaroRequestResumeSendingExecutor() = default;

const char16_t* CTessaroRequestResumeSendingExecutor::GetResumeRelativePath() const {
  // Null when the server sent no relative path or knows no entry to resume.
  return relativePath_ ? relativePath_->c_str() : nullptr;
}

TransferResultCode CTessaroRequestResumeSendingExecutor::CheckIFCodeIsResumingEntryNotFound(
    std::u16string_view code) {
  int32_t v = 0;
  // A code that does not scan as a number is logged and treated as a protocol error.
  if (!exsup::ScanInt(code, &v)) {
    Trace(8, Fmt(u"IF Code is not a number (%s).", code));
    return RESULT_PROTOCOL_ERROR;
  }
  if (v != 2) {
    Trace(8, Fmt(u"IF Code is not a RESUMING_ENTRY_NOT_FOUND (%d).", v));
    return RESULT_PROTOCOL_ERROR;
  }
  return RESULT_OK;
}

uint16_t CTessaroRequestResumeSendingExecutor::Init(CTessaroExecutorArgument* argument) {
  Trace(1, u"CTessaroRequestResumeSendingExecutor::Init() - IN");
  auto* arg = static_cast<CTessaroRequestResumeSendingArgument*>(argument);
  TransferResultCode rc = _Init(arg->common, nullptr);
  if (rc != RESULT_OK) return rc;
  // Only the pointer is kept, so the argument's session text must stay alive until _Exec has run.
  sessionId_ = arg->common.sessionId;
  Trace(1, u"CTessaroRequestResumeSendingExecutor::Init() - OUT");
  return RESULT_OK;
}

TransferResultCode CTessaroRequestResumeSendingExecutor::_Exec() {
  Trace(1, u"CTessaroRequestResumeSendingExecutor::_Exec() - IN");
  LogConnecting();
  std::u16string body;
  kelvane_util::AddRequestParameter(body, u"Version", u"1.0.0");
  kelvane_util::AddRequestParameter(body, u"Method", u"RequestResumeSending");
  kelvane_util::AddRequestParameter(body, u"FileTransfer-SessionID", sessionId_);
  std::string utf8;
  TransferResultCode rc = ToUtf8Body(body, &utf8, 8);
  // Each stage runs only when the previous one returned OK, so the first failure's code is the one
  // returned.
  if (rc == RESULT_OK) rc = SendWithProxyLoop(utf8, false);
  if (rc == RESULT_OK) {
    KelvaneLineReader reader = MakeReader();
    rc = CheckVersion(reader, 8);
    if (rc == RESULT_OK) rc = CheckMethod(reader, 2, true);
    std::u16string code;
    if (rc == RESULT_OK) rc = ReadIFResultCode(reader, &code);
    if (rc == RESULT_OK) {
      // The codes are tried in order: CONTINUE, then I/O error, then 2 (no entry to resume), and
      // only then is the description read.
      if (CheckIFCodeIsContinue(code) == RESULT_OK) {
        rc = ReadResumeEntry(reader);
      } else {
        Trace(8, u"The result code is not 1 (CONTINUE).");
        if (CheckExitCodeIsIOError(code) == RESULT_OK) {
          rc = RESULT_NETWORK_ERROR;
        } else if (CheckIFCodeIsResumingEntryNotFound(code) == RESULT_OK) {
          // rc stays RESULT_OK here; the getters then report entry -1, no path and length 0.
          entryNumber_ = -1;
          relativePath_.reset();
          fileLength_ = 0;
        } else {
          // The description's parse result is ignored; rc becomes a protocol error either way.
          ParseIFDescription(reader, code, false);
          rc = RESULT_PROTOCOL_ERROR;
        }
      }
    }
  }
  Trace(1, Fmt(u"CTessaroRequestResumeSendingExecutor::_Exec() - OUT (%d)", rc));
  return rc;
}

TransferResultCode CTessaroRequestResumeSendingExecutor::ReadResumeEntry(
    KelvaneLineReader& reader) {
  KelvaneStringParameter pair;
  // The reply must list FileEntry-Number first, then optionally File-Relative-Path, then
  // File-Length.
  TransferResultCode rc = ParseLine(reader, u"FileEntry-Number", pair);
  if (rc != RESULT_OK) return rc;
  int32_t entry = 0;
  if (!exsup::ScanInt(pair.GetValue(), &entry)) {
    Trace(8, u"A file entry number parameter is failed to load as a number.");
    return RESULT_PROTOCOL_ERROR;
  }
  // A negative entry number is rejected, so -1 is only ever seen from the "not found" branch of
  // _Exec.
  if (entry < 0) {
    Trace(8, u"A file entry number parameter is out of range.");
    return RESULT_PROTOCOL_ERROR;
  }
  entryNumber_ = entry;
  // This line is read without an expected name because it may be either the path or the length.
  rc = ParseLine(reader, pair, false);
  if (rc != RESULT_OK) return rc;
  std::optional<std::u16string> path;
  if (exsup::EqualsNoCase(pair.GetName(), u"File-Relative-Path")) {
    std::u16string decoded;
    // A path that fails to decode becomes an empty text that is still present, which differs from
    // no path at all.
    if (!exsup::DecodeString(pair.GetValue(), &decoded)) decoded.clear();
    path = decoded;
    rc = ParseLine(reader, u"File-Length", pair);
    if (rc != RESULT_OK) return rc;
  } else if (!exsup::EqualsNoCase(pair.GetName(), u"File-Length")) {
    return RESULT_PROTOCOL_ERROR;
  }
  // Set only once the length line has been reached; when the path line is absent, the path is
  // cleared to nullopt.
  relativePath_ = path;
  Trace(2, Fmt(u"Parsing File-Length (%s) ...", pair.GetValue()));
  int64_t length = 0;
  // A non-numeric or negative length is a protocol error, and fileLength_ then keeps its previous
  // value.
  if (!exsup::ScanInt64(pair.GetValue(), &length) || length < 0) return RESULT_PROTOCOL_ERROR;
  fileLength_ = length;
  Trace(2, Fmt(u"Resume entry : %d, %s, %lld", entryNumber_, GetResumeRelativePath(), length));
  return RESULT_OK;
}
