/*
 * Builds requests of name:value lines, sends each over one HTTP POST per attempt, and checks the
 * reply line by line against a fixed order of named lines. _Init turns the URL and timeouts into
 * host_, port_, objectPath_, secure_ and timeouts_. Attempt then opens session_, connection_ and
 * request_ in _SetUpConnection, runs _Exec, and always closes them again. Sends go through
 * RunProxyLoop, which asks for proxy credentials on a 407 and resends. Replies are read through a
 * KelvaneLineReader from MakeReader; failures leave user text in errorText_, and data replies
 * store transferAvailable_ and newTransferKey_.
 */
#include "transfer/executors/KelvaneAbstractExecutor.h"

#include <algorithm>

#include "common/KelvaneUtility.h"
#include "platform/error.h"
#include "platform/text.h"
#include "transfer/executors/CTessaroAccelerationParameters.h"
#include "transfer/executors/CTessaroExecutorCommon.h"
#include "transfer/executors/CTessaroTransferProgress.h"
#include "transfer/executors/ExecutorSupport.h"

using exsup::Fmt;
using exsup::Trace;

namespace {
// Ids of user texts given to exsup::LoadMessage: the text for a wrong line name, the prefix of
// server error details, and the text for a cancelled proxy prompt.
constexpr int kMessageBadParameter = 1407;
constexpr int kMessageServerError = 1408;
constexpr int kMessageProxyCancelled = 1418;

// A number scanned as "%d"; false when the text holds none.
bool ScanCode(std::u16string_view code, int32_t* value) { return exsup::ScanInt(code, value); }
}  // namespace

namespace kelvane_util {

// Null-checking overload: when either pointer is null it returns RESULT_NULL_ARGUMENT and leaves
// body unchanged; otherwise it appends through the view overload.
TransferResultCode AddRequestParameter(std::u16string& body, const char16_t* name,
                                       const char16_t* value) {
  if (!value || !name) return RESULT_NULL_ARGUMENT;
  return AddRequestParameter(body, std::u16string_view(name), std::u16string_view(value));
}

// Appends "name:value\r\n" with no escaping and always returns RESULT_OK. For example,
// "APIVersion" and "1.0.0" add "APIVersion:1.0.0\r\n". Callers must keep ':' and line breaks out
// of the name and line breaks out of the value, or the server reads different lines;
// AddParameterLines checks names and Base64-encodes values for this reason.
TransferResultCode AddRequestParameter(std::u16string& body, std::u16string_view name,
                                       std::u16string_view value) {
  body += name;
  body += u':';
  body += value;
  body += u"\r\n";
  return RESULT_OK;
}

}  // namespace kelvane_util

KelvaneAbstractExecutor::KelvaneAbstractExecutor() = default;

KelvaneAbstractExecutor::~KelvaneAbstractExecutor() = default;

// Clears the target fields first, so a later call with a null or unusable URL cannot keep the
// previous host. It returns RESULT_OK even then; the empty host_ makes _SetUpConnection fail with
// RESULT_SETUP_FAILED. A null common.network falls back to the system internet.
TransferResultCode KelvaneAbstractExecutor::_Init(const CTessaroExecutorCommon& common,
                                                  CTessaroTransferProgress* observer) {
  Trace(1, u"KelvaneAbstractExecutor::_Init() - IN");
  const char16_t* url = common.url;
  host_.clear();
  objectPath_.clear();
  port_ = 0;
  secure_ = false;
  if (url) {
    std::u16string host, path;
    uint16_t port = 0;
    bool secure = false;
    // An unusable URL leaves host and path empty; the set-up then fails.
    if (exsup::CrackUrl(url, &host, &port, &path, &secure)) {
      host_ = host;
      objectPath_ = path;
      port_ = port;
      secure_ = secure;
    }
  }
  if (secure_) Trace(2, u"SECURE");
  url_ = url;
  agent_ = common.agent;
  // The three timeouts from common go through platform::http::TimeoutMs into the one structure
  // that each new session receives in _SetUpConnection.
  timeouts_.connectMs = platform::http::TimeoutMs(common.connectTimeout);
  timeouts_.sendMs = platform::http::TimeoutMs(common.sendTimeout);
  timeouts_.receiveMs = platform::http::TimeoutMs(common.receiveTimeout);
  network_ = common.network ? common.network : &platform::http::SystemInternet();
  observer_ = observer;
  Trace(1, u"KelvaneAbstractExecutor::_Init() - OUT");
  return RESULT_OK;
}

// A null text clears the cookie. Otherwise the cookie replaces any earlier one and is set for url_
// at the next _SetUpConnection.
void KelvaneAbstractExecutor::SetCookie(const char16_t* cookieText) {
  cookie_.reset();
  if (cookieText) cookie_ = std::make_unique<CTessaroCookieValue>(cookieText);
}

// Each call first closes any handles left from before, so every attempt starts with a new session,
// connection and request. Each step runs only when the one before it succeeded: open session, set
// timeouts, set cookie, connect, open the POST request. A failed cookie store counts as a failed
// opening.
TransferResultCode KelvaneAbstractExecutor::_SetUpConnection() {
  Trace(1, u"KelvaneAbstractExecutor::_SetUpConnection() - IN");
  Trace(2, Fmt(u"USER_AGENT(SET_UP_CON):%s", agent_));
  _CloseConnection();
  if (host_.empty() || !network_) {
    Trace(8, u"The server URL is not usable.");
    return RESULT_SETUP_FAILED;
  }
  // One session, connection and request per attempt; the session cookie is
  // set in the process-wide store for the server URL first.
  session_ = network_->openSession(agent_ ? agent_ : u"");
  bool opened = session_ != nullptr;
  if (opened) {
    session_->setTimeouts(timeouts_);
    if (cookie_) {
      opened = network_->setCookie(url_ ? url_ : u"", cookie_->GetName(), cookie_->GetValue());
    }
  }
  if (opened) {
    connection_ = session_->connect(
        secure_ ? platform::http::Scheme::Https : platform::http::Scheme::Http, host_, port_);
    opened = connection_ != nullptr;
  }
  if (opened) {
    request_ = connection_->openRequest(u"POST", objectPath_);
    opened = request_ != nullptr;
  }
  if (!opened) {
    // The last error is saved before _CloseConnection and the trace, and restored afterwards. The
    // caller then sees the code of the step that failed, not one left by closing.
    uint32_t e = platform::GetLastError();
    _CloseConnection();
    Trace(8, Fmt(u"OPENING THE REQUEST FAILED (e=%d).", e));
    platform::SetLastError(e);
    return RESULT_SETUP_FAILED;
  }
  Trace(1, u"Request Opened.");
  return RESULT_OK;
}

// Releases in reverse order of opening: the request, then the connection, then the session.
// Resetting empty handles does nothing, so repeated calls are harmless; it always returns
// RESULT_OK.
TransferResultCode KelvaneAbstractExecutor::_CloseConnection() {
  // Closed child first.
  request_.reset();
  connection_.reset();
  session_.reset();
  return RESULT_OK;
}

// Handles never outlive one attempt: they are closed after a failed setup and after _Exec,
// whatever _Exec returns. The setup failure code is passed on unchanged.
TransferResultCode KelvaneAbstractExecutor::Attempt() {
  TransferResultCode rc = _SetUpConnection();
  if (rc != RESULT_OK) {
    _CloseConnection();
    return rc;
  }
  rc = _Exec();
  _CloseConnection();
  return rc;
}

// Replaces errorText_ with the loaded text for messageTextId_, a line break when that text is not
// empty, and "[detail]" when detail is not empty. For example, loaded "Upload failed" with detail
// "X" gives "Upload failed\r\n[X]"; both empty gives an empty text.
void KelvaneAbstractExecutor::SetErrorMessage(std::u16string_view detail) {
  std::u16string text = exsup::LoadMessage(messageTextId_);
  if (!text.empty()) text += u"\r\n";
  if (!detail.empty()) {
    text += u'[';
    text += detail;
    text += u']';
  }
  errorText_ = std::move(text);
}

// Null until a valid new key has been stored; the pointer stays usable only until newTransferKey_
// is reset or replaced.
const char16_t* KelvaneAbstractExecutor::GetNewTransferKey() const {
  return newTransferKey_ ? newTransferKey_->c_str() : nullptr;
}

// Clears both values taken from a data reply, so a new data reply does not start with the previous
// results.
void KelvaneAbstractExecutor::ResetDataResults() {
  newTransferKey_.reset();
  transferAvailable_ = 0;
}

// ---- sending and reading ----

namespace {
// The result of a failed send: a server certificate that is not trusted
// ends the step (it is never resent with checks off), anything else is a
// network failure to retry.
TransferResultCode SendFailure(std::u16string_view failedLine) {
  // The error is read before any Trace call, so the trace line and the certificate test both use
  // the error left by the failed send.
  uint32_t e = platform::GetLastError();
  Trace(8, Fmt(failedLine, e));
  if (platform::http::IsCertificateError(e)) {
    Trace(8, Fmt(u"Server Certificate Invalid (e=%d).", e));
    return RESULT_SETUP_FAILED;
  }
  return RESULT_NETWORK_ERROR;
}
}  // namespace

// Sends the whole body in one call. With no open request it ends with RESULT_SETUP_FAILED.
TransferResultCode KelvaneAbstractExecutor::_SendRequest(const uint8_t* body, uint32_t count) {
  if (!request_) return RESULT_SETUP_FAILED;
  if (request_->send(std::string_view(reinterpret_cast<const char*>(body), count))) {
    return RESULT_OK;
  }
  return SendFailure(u"SEND REQUEST FAILED (e=%d).");
}

// Announces only the total length, count. The body must then follow through _WriteFile, and
// _EndRequest must close the request.
TransferResultCode KelvaneAbstractExecutor::_SendRequestEx(uint64_t count) {
  if (!request_) return RESULT_SETUP_FAILED;
  if (request_->sendEx(count)) return RESULT_OK;
  return SendFailure(u"SEND REQUEST EX FAILED (e=%d).");
}

// With a written pointer this makes one write of all count bytes. On failure it asks for the
// status, so a 407 becomes RESULT_PROXY_AUTH_REQUIRED, which RunProxyLoop answers with a
// credential prompt. A null written pointer selects the loop below, which calls this method with a
// pointer until every byte is out; a count of 0 returns RESULT_OK at once. The observer gets
// progress after each successful write.
TransferResultCode KelvaneAbstractExecutor::_WriteFile(const uint8_t* bytes, uint32_t count,
                                                       uint32_t* written) {
  if (!request_) return RESULT_NETWORK_ERROR;
  if (written) {
    *written = 0;
    if (!request_->write(bytes, count)) {
      Trace(8, Fmt(u"WRITE DATA FAILED (e=%d).", platform::GetLastError()));
      int status = 0;
      if (_GetStatusCode(&status) != RESULT_OK) return RESULT_NETWORK_ERROR;
      return status == 407 ? RESULT_PROXY_AUTH_REQUIRED : RESULT_NETWORK_ERROR;
    }
    *written = count;
    if (observer_) observer_->UpdateTransportTransfered(*written);
    return RESULT_OK;
  }
  uint32_t done = 0;
  while (done < count) {
    uint32_t n = 0;
    TransferResultCode rc = _WriteFile(bytes + done, count - done, &n);
    if (rc != RESULT_OK) return rc;
    if (n == 0) {
      Trace(8, u"WRITE DATA FAILED (e=0).");
      return RESULT_NETWORK_ERROR;
    }
    done += n;
  }
  return RESULT_OK;
}

// A missing request is reported like a failed end, as RESULT_NETWORK_ERROR with the thread's last
// error in the trace.
TransferResultCode KelvaneAbstractExecutor::_EndRequest() {
  if (request_ && request_->end()) return RESULT_OK;
  Trace(8, Fmt(u"END REQUEST FAILED (e=%d).", platform::GetLastError()));
  return RESULT_NETWORK_ERROR;
}

// Raw read with no progress report. *read is always set, to 0 when there is no request. The line
// reader from MakeReader and _ReadFile both read through here.
bool KelvaneAbstractExecutor::ReadReply(uint8_t* buffer, uint32_t count, uint32_t* read) {
  size_t got = 0;
  const bool ok = request_ && request_->read(buffer, count, got);
  *read = uint32_t(got);
  return ok;
}

// Same read as ReadReply, but successful reads of one or more bytes count as transferred data for
// the observer.
TransferResultCode KelvaneAbstractExecutor::_ReadFile(uint8_t* buffer, uint32_t count,
                                                      uint32_t* read) {
  *read = 0;
  if (!ReadReply(buffer, count, read)) {
    Trace(8, Fmt(u"Read DATA FAILED (e=%d).", platform::GetLastError()));
    return RESULT_NETWORK_ERROR;
  }
  if (observer_ && *read > 0) observer_->UpdateTransportTransfered(*read);
  return RESULT_OK;
}

// A status of 0, which is also what a missing request gives, counts as a failed query. Any other
// status returns RESULT_OK: 2xx is traced as progress and the rest as failure, and the caller
// judges the number.
TransferResultCode KelvaneAbstractExecutor::_GetStatusCode(int* status) {
  const int value = request_ ? int(request_->status()) : 0;
  if (value == 0) {
    Trace(8, Fmt(u"QUERY HTTP STATUS CODE FAILED (e=%d).", platform::GetLastError()));
    return RESULT_NETWORK_ERROR;
  }
  *status = value;
  Trace(value >= 200 && value <= 299 ? 2 : 8, Fmt(u"HTTP STATUS CODE (%d).", value));
  return RESULT_OK;
}

// Only ERROR_INTERNET_FORCE_RETRY from the credential prompt means "send again". Any other result
// becomes the last error, and a user text is set. RESULT_SETUP_FAILED then ends RunProxyLoop.
TransferResultCode KelvaneAbstractExecutor::_HandleProxyAuth() {
  if (request_) {
    uint32_t result = request_->askProxyCredentials();
    if (result == platform::ERROR_INTERNET_FORCE_RETRY) return RESULT_OK;
    platform::SetLastError(result);
  }
  Trace(16,
        Fmt(u"PROXY AUTH CANCELLED OR FAILED BY ANOTHER REASON : %d", platform::GetLastError()));
  std::u16string text = exsup::LoadMessage(kMessageProxyCancelled);
  Trace(16, Fmt(u"Proxy Auth Error Msg : %s", text));
  // The loaded text becomes the detail, so errorText_ holds the executor's own message followed by
  // the bracketed proxy text.
  SetErrorMessage(text);
  return RESULT_SETUP_FAILED;
}

TransferResultCode KelvaneAbstractExecutor::_SendRequestAndGetStatusCode(const uint8_t* body,
                                                                         uint32_t count,
                                                                         int* status) {
  TransferResultCode rc = _SendRequest(body, count);
  if (rc != RESULT_OK) return rc;
  return _GetStatusCode(status);
}

// Streamed order: announce the length, write the body, end the request, then read the status. It
// stops at the first step that fails and returns that step's code.
TransferResultCode KelvaneAbstractExecutor::_SendRequestExAndGetStatusCode(const uint8_t* body,
                                                                           uint32_t count,
                                                                           int* status) {
  TransferResultCode rc = _SendRequestEx(count);
  if (rc == RESULT_OK) rc = _WriteFile(body, count, nullptr);
  if (rc == RESULT_OK) rc = _EndRequest();
  if (rc == RESULT_OK) rc = _GetStatusCode(status);
  return rc;
}

// The UTF-8 body is sent as raw bytes with its length taken as uint32_t. streamed selects the
// announce, write and end path instead of a single send.
TransferResultCode KelvaneAbstractExecutor::SendWithProxyLoop(const std::string& body,
                                                              bool streamed) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());
  auto count = uint32_t(body.size());
  return RunProxyLoop(
      [&](int* status) {
        return streamed ? _SendRequestExAndGetStatusCode(bytes, count, status)
                        : _SendRequestAndGetStatusCode(bytes, count, status);
      },
      streamed);
}

// The first send ends the loop on any failure, except RESULT_PROXY_AUTH_REQUIRED in streamed mode,
// which comes from _WriteFile. After that, each 407 status or proxy result prompts for credentials
// and sends again. For example, status 407, a retry from the prompt, then status 200 gives
// RESULT_OK. A cancelled prompt gives RESULT_SETUP_FAILED. No other status is checked here.
TransferResultCode KelvaneAbstractExecutor::RunProxyLoop(
    const std::function<TransferResultCode(int*)>& send, bool streamed) {
  int status = 0;
  TransferResultCode rc = send(&status);
  if (rc != RESULT_OK && !(streamed && rc == RESULT_PROXY_AUTH_REQUIRED)) return rc;
  while (status == 407 || rc == RESULT_PROXY_AUTH_REQUIRED) {
    TransferResultCode auth = _HandleProxyAuth();
    if (auth != RESULT_OK) return auth;
    // Cleared so the next round depends only on the status that this resend reports.
    status = 0;
    rc = send(&status);
    if (rc != RESULT_OK && rc != RESULT_PROXY_AUTH_REQUIRED) return rc;
  }
  return RESULT_OK;
}

void KelvaneAbstractExecutor::LogConnecting() {
  Trace(2, Fmt(u"Connecting to the Server : %s:%d, %s", host_, int(port_), objectPath_));
}

// The trace shows a copy with secret values masked, never the body itself. An empty UTF-8 result
// counts as a failed conversion, so an empty body also fails. failureTrace chooses the trace type
// of that failure.
TransferResultCode KelvaneAbstractExecutor::ToUtf8Body(const std::u16string& body,
                                                       std::string* utf8, uint32_t failureTrace) {
  std::u16string shown = exsup::MaskSecretLines(body);
  Trace(2, Fmt(u"HEADERS(%d, %d):\r\n%s", int(body.capacity()), int(body.size()), shown));
  *utf8 = platform::Utf16ToUtf8(body);
  if (utf8->empty()) {
    Trace(failureTrace, u"The conversion from wide string to UTF-8 string is failed.");
    return RESULT_STRING_CONVERSION;
  }
  return RESULT_OK;
}

// The reader holds this executor and reads through request_. After _CloseConnection its reads
// return false, so it must be used within the same attempt.
KelvaneLineReader KelvaneAbstractExecutor::MakeReader() {
  // The reader reads the reply itself, so header bytes are not reported as
  // transferred data.
  return KelvaneLineReader([this](uint8_t* buffer, uint32_t count, uint32_t* read) {
    return ReadReply(buffer, count, read);
  });
}

// ---- reply lines ----

TransferResultCode KelvaneAbstractExecutor::LineTooLong() {
  // Not a short reply to be tried again: the server broke the protocol.
  Trace(8, Fmt(u"A line of the response is longer than %u bytes.",
               uint32_t(KelvaneLineReader::kMaxLineBytes)));
  return RESULT_PROTOCOL_ERROR;
}

// Reads one line and requires its name, compared without ASCII case, to be name. The end of the
// reply gives RESULT_RESPONSE_TOO_SHORT, and an overlong line gives RESULT_PROTOCOL_ERROR. A wrong
// name also sets the user text for a bad parameter. pair changes only on success.
TransferResultCode KelvaneAbstractExecutor::ParseLine(KelvaneLineReader& reader,
                                                      std::u16string_view name,
                                                      KelvaneStringParameter& pair) {
  std::optional<std::u16string> line = reader.ReadLine();
  if (!line) {
    if (reader.LineTooLong()) return LineTooLong();
    Trace(8, Fmt(u"The response is too short. It dose not include a '%s' header.", name));
    return RESULT_RESPONSE_TOO_SHORT;
  }
  KelvaneStringParameter split(*line);
  if (!exsup::EqualsNoCase(split.GetName(), name)) {
    Trace(8, Fmt(u"The header is not '%s' (%s).", name, split.GetName()));
    SetErrorMessage(exsup::LoadMessage(kMessageBadParameter));
    return RESULT_PROTOCOL_ERROR;
  }
  pair = split;
  return RESULT_OK;
}

// Hands each remaining line to the callback until the reply ends. Running out of lines is the
// normal end and returns RESULT_OK, but an overlong line is a protocol error. The limits are
// checked before the callback sees a line: counting from 1, line kMaxTrailingLines + 1 is
// rejected, and so is any line that takes the bytes read since start past kMaxTrailingBytes. A
// callback failure is returned at once.
TransferResultCode KelvaneAbstractExecutor::ReadTrailingLines(
    KelvaneLineReader& reader, std::u16string_view what,
    const std::function<TransferResultCode(const KelvaneStringParameter&)>& line) {
  const uint64_t start = reader.BytesRead();
  KelvaneStringParameter pair;
  for (int lines = 1;; ++lines) {
    TransferResultCode rc = ParseLine(reader, pair, true);
    if (rc == RESULT_PROTOCOL_ERROR) return rc;
    if (rc != RESULT_OK) return RESULT_OK;
    if (lines > kMaxTrailingLines || reader.BytesRead() - start > kMaxTrailingBytes) {
      Trace(8, Fmt(u"%s is longer than %d lines or %u bytes.", what, kMaxTrailingLines,
                   uint32_t(kMaxTrailingBytes)));
      return RESULT_PROTOCOL_ERROR;
    }
    rc = line(pair);
    if (rc != RESULT_OK) return rc;
  }
}

// Takes any line name. quiet removes only the trace for a reply that has run out of lines; the
// result code stays the same.
TransferResultCode KelvaneAbstractExecutor::ParseLine(KelvaneLineReader& reader,
                                                      KelvaneStringParameter& pair, bool quiet) {
  std::optional<std::u16string> line = reader.ReadLine();
  if (!line) {
    if (reader.LineTooLong()) return LineTooLong();
    if (!quiet) Trace(8, u"The response is too short.");
    return RESULT_RESPONSE_TOO_SHORT;
  }
  pair = KelvaneStringParameter(*line);
  return RESULT_OK;
}

// The reply must begin with a Version line whose value equals "1.0.0" without ASCII case. An empty
// value gets its own trace, and traceType sets the trace type of both failures.
TransferResultCode KelvaneAbstractExecutor::CheckVersion(KelvaneLineReader& reader,
                                                         uint32_t traceType) {
  KelvaneStringParameter pair;
  TransferResultCode rc = ParseLine(reader, u"Version", pair);
  if (rc != RESULT_OK) return rc;
  if (pair.GetValue().empty()) {
    Trace(traceType, u"Version parameter is empty.");
    return RESULT_PROTOCOL_ERROR;
  }
  if (!exsup::EqualsNoCase(pair.GetValue(), u"1.0.0")) {
    Trace(traceType, u"Unsupported IF version.");
    return RESULT_PROTOCOL_ERROR;
  }
  return RESULT_OK;
}

// The Method value must equal this executor's GetMethodName(). setErrorText decides whether a
// mismatch also leaves the bad-parameter user text.
TransferResultCode KelvaneAbstractExecutor::CheckMethod(KelvaneLineReader& reader,
                                                        uint32_t traceType, bool setErrorText) {
  KelvaneStringParameter pair;
  TransferResultCode rc = ParseLine(reader, u"Method", pair);
  if (rc != RESULT_OK) return rc;
  std::u16string method = GetMethodName();
  if (!exsup::EqualsNoCase(pair.GetValue(), method)) {
    Trace(traceType, Fmt(u"The header value is not '%s'.", method));
    if (setErrorText) SetErrorMessage(exsup::LoadMessage(kMessageBadParameter));
    return RESULT_PROTOCOL_ERROR;
  }
  return RESULT_OK;
}

// Kept apart from CheckApiVersion so ReadSessionReply can check an APIVersion line it has already
// read.
TransferResultCode KelvaneAbstractExecutor::CheckApiVersionValue(std::u16string_view value,
                                                                 uint32_t traceType) {
  if (value.empty()) {
    Trace(traceType, u"API Version parameter is empty.");
    return RESULT_PROTOCOL_ERROR;
  }
  if (!exsup::EqualsNoCase(value, u"1.0.0")) {
    Trace(traceType, u"Unsupported API version.");
    return RESULT_PROTOCOL_ERROR;
  }
  return RESULT_OK;
}

TransferResultCode KelvaneAbstractExecutor::CheckApiVersion(KelvaneLineReader& reader,
                                                            uint32_t traceType) {
  KelvaneStringParameter pair;
  TransferResultCode rc = ParseLine(reader, u"APIVersion", pair);
  if (rc != RESULT_OK) return rc;
  return CheckApiVersionValue(pair.GetValue(), traceType);
}

// The ExitCode value is Base64; a value that does not decode counts as empty. The decoded code
// must scan as 0 to 99. Otherwise the next line, ExitMessage, becomes the user text and the result
// is RESULT_PROTOCOL_ERROR. On success the decoded code goes to decoded, for example "0", when the
// caller asks for it.
TransferResultCode KelvaneAbstractExecutor::CheckExitCode(KelvaneLineReader& reader,
                                                          uint32_t traceType,
                                                          uint32_t notPositiveTrace,
                                                          std::u16string* decoded) {
  KelvaneStringParameter pair;
  TransferResultCode rc = ParseLine(reader, u"ExitCode", pair);
  if (rc != RESULT_OK) return rc;
  std::u16string code;
  if (!exsup::DecodeString(pair.GetValue(), &code)) code.clear();
  Trace(CheckExitCodeIsPositive(code) == RESULT_OK ? 2 : 16,
        Fmt(u"API EXIT CODE (%s, %s).", GetMethodName(), code));
  if (code.empty()) {
    Trace(traceType, u"Exit code parameter is empty.");
    return RESULT_PROTOCOL_ERROR;
  }
  if (CheckExitCodeIsPositive(code) != RESULT_OK) {
    Trace(notPositiveTrace, u"The exit code is not positive.");
    ParseExitMessage(reader, code);
    return RESULT_PROTOCOL_ERROR;
  }
  if (decoded) *decoded = code;
  return RESULT_OK;
}

// Unlike ExitCode, this value is used as sent, not decoded. It returns RESULT_OK whenever the line
// is present and leaves judging the code to the caller. The code only chooses the trace type: 0 to
// 99 is progress, the I/O-error set is failure, and anything else is a user error.
TransferResultCode KelvaneAbstractExecutor::ReadIFResultCode(KelvaneLineReader& reader,
                                                             std::u16string* code) {
  KelvaneStringParameter pair;
  TransferResultCode rc = ParseLine(reader, u"IFResult-Code", pair);
  if (rc != RESULT_OK) return rc;
  *code = pair.GetValue();
  uint32_t type = 16;
  if (CheckIFCodeIsPositive(*code) == RESULT_OK) {
    type = 2;
  } else if (CheckExitCodeIsIOError(*code) == RESULT_OK) {
    type = 8;
  }
  Trace(type, Fmt(u"IF RESULT CODE (%s, %s).", GetMethodName(), *code));
  return RESULT_OK;
}

// Codes in the I/O-error set become RESULT_NETWORK_ERROR. Any other code reads the
// IFResult-Description line into the user text and gives RESULT_PROTOCOL_ERROR.
TransferResultCode KelvaneAbstractExecutor::RejectIFResultCode(KelvaneLineReader& reader,
                                                               std::u16string_view code,
                                                               bool wantContinue,
                                                               uint32_t traceType) {
  Trace(traceType, wantContinue ? u"The result code is not 1 (CONTINUE)."
                                : u"The result code is not 0 (SUCCESS).");
  if (CheckExitCodeIsIOError(code) == RESULT_OK) return RESULT_NETWORK_ERROR;
  ParseIFDescription(reader, code, false);
  return RESULT_PROTOCOL_ERROR;
}

// Closing replies must hold, in this order: Version, Method, IFResult-Code equal to 0, APIVersion,
// and an ExitCode of 0 to 99. The first check that fails decides the result.
TransferResultCode KelvaneAbstractExecutor::ReadClosingReply(uint32_t methodTrace) {
  KelvaneLineReader reader = MakeReader();
  TransferResultCode rc = CheckVersion(reader, 8);
  if (rc == RESULT_OK) rc = CheckMethod(reader, methodTrace, true);
  if (rc != RESULT_OK) return rc;
  std::u16string code;
  rc = ReadIFResultCode(reader, &code);
  if (rc != RESULT_OK) return rc;
  if (CheckIFCodeIsOK(code) != RESULT_OK) return RejectIFResultCode(reader, code, false, 8);
  rc = CheckApiVersion(reader, 8);
  if (rc == RESULT_OK) rc = CheckExitCode(reader, 8, 8, nullptr);
  return rc;
}

// skip still consumes the description line but leaves errorText_ as it was. Otherwise the detail
// is the server-error text, "\r\nIF:", the code, and ":" plus the description when there is one.
// For example, code "205" with "busy" ends in "\r\nIF:205:busy". A missing line sets nothing.
void KelvaneAbstractExecutor::ParseIFDescription(KelvaneLineReader& reader,
                                                 std::u16string_view code, bool skip) {
  KelvaneStringParameter pair;
  if (ParseLine(reader, u"IFResult-Description", pair) != RESULT_OK || skip) return;
  std::u16string detail = exsup::LoadMessage(kMessageServerError);
  detail += u"\r\nIF:";
  detail += code;
  if (!pair.GetValue().empty()) {
    detail += u':';
    detail += pair.GetValue();
  }
  SetErrorMessage(detail);
  Trace(16, KelvaneUtility::ReplaceLineBreaksToHumanReadableChars(detail));
}

// Same form as ParseIFDescription with "API:" and a Base64-decoded ExitMessage. A message that
// does not decode leaves only the code in the detail.
void KelvaneAbstractExecutor::ParseExitMessage(KelvaneLineReader& reader,
                                               std::u16string_view code) {
  KelvaneStringParameter pair;
  if (ParseLine(reader, u"ExitMessage", pair) != RESULT_OK) return;
  std::u16string message;
  if (!exsup::DecodeString(pair.GetValue(), &message)) message.clear();
  std::u16string detail = exsup::LoadMessage(kMessageServerError);
  detail += u"\r\nAPI:";
  detail += code;
  if (!message.empty()) {
    detail += u':';
    detail += message;
  }
  SetErrorMessage(detail);
  Trace(16, KelvaneUtility::ReplaceLineBreaksToHumanReadableChars(detail));
}

// ---- result-number tests ----

TransferResultCode KelvaneAbstractExecutor::CheckExitCodeIsPositive(std::u16string_view code) {
  // Accepts only 0 through 99. Because "%d" scanning ignores trailing text, "7x" passes as 7,
  // while "100", "-1" or "x" fail.
  int32_t v = 0;
  if (!ScanCode(code, &v)) {
    Trace(8, Fmt(u"Exit Code is not a number (%s).", code));
    return RESULT_PROTOCOL_ERROR;
  }
  if (v < 0 || v > 99) {
    Trace(8, Fmt(u"Exit Code is a negative number (%d).", v));
    return RESULT_PROTOCOL_ERROR;
  }
  return RESULT_OK;
}

// IF result codes follow the same 0 to 99 rule as exit codes.
TransferResultCode KelvaneAbstractExecutor::CheckIFCodeIsPositive(std::u16string_view code) {
  return CheckExitCodeIsPositive(code);
}

namespace {
// Scans an IF result code; logs and gives false when it is no number.
bool ScanIFCode(std::u16string_view code, int32_t* value) {
  // Only a failed scan is logged here; the callers log a mismatched value themselves.
  if (ScanCode(code, value)) return true;
  Trace(8, Fmt(u"IF Code is not a number (%s).", code));
  return false;
}

// 0 when the code holds the wanted value, else logs the mismatch.
TransferResultCode DemandIFCode(std::u16string_view code, int32_t wanted,
                                std::u16string_view mismatch) {
  // Gives RESULT_OK only when the scanned value equals wanted; mismatch must hold one "%d" for the
  // value.
  int32_t v = 0;
  if (!ScanIFCode(code, &v)) return RESULT_PROTOCOL_ERROR;
  if (v == wanted) return RESULT_OK;
  Trace(8, Fmt(mismatch, v));
  return RESULT_PROTOCOL_ERROR;
}
}  // namespace

// An IF code of 0 means success.
TransferResultCode KelvaneAbstractExecutor::CheckIFCodeIsOK(std::u16string_view code) {
  return DemandIFCode(code, 0, u"IF Code is not a SUCCESS (%d).");
}

// An IF code of 1 means continue; data replies need it before Transfer-Available.
TransferResultCode KelvaneAbstractExecutor::CheckIFCodeIsContinue(std::u16string_view code) {
  return DemandIFCode(code, 1, u"IF Code is not a CONTINUE (%d).");
}

// The I/O-error set is 100 to 199, 208, 214 and 301. Callers answer these with
// RESULT_NETWORK_ERROR instead of a protocol error.
TransferResultCode KelvaneAbstractExecutor::CheckExitCodeIsIOError(std::u16string_view code) {
  int32_t v = 0;
  if (!ScanIFCode(code, &v)) return RESULT_PROTOCOL_ERROR;
  if ((v >= 100 && v <= 199) || v == 208 || v == 214 || v == 301) return RESULT_OK;
  Trace(8, Fmt(u"IF Code is not IOError (%d).", v));
  return RESULT_PROTOCOL_ERROR;
}

// Only 204 matches. Unlike the other tests, it traces when the code matches and stays silent on a
// mismatch.
TransferResultCode KelvaneAbstractExecutor::CheckExitCodeIsTransferKeyError(
    std::u16string_view code) {
  int32_t v = 0;
  if (!ScanIFCode(code, &v)) return RESULT_PROTOCOL_ERROR;
  if (v != 204) return RESULT_PROTOCOL_ERROR;
  Trace(8, Fmt(u"IF Code is TransferKeyError (%d).", v));
  return RESULT_OK;
}

// ---- the two request methods ----

void KelvaneAbstractExecutor::AddSessionRequestLines(std::u16string& body,
                                                     const KelvaneSessionRequest& r) {
  using kelvane_util::AddRequestParameter;
  // Session request lines go in a fixed order. The crypt lines, whose names come from the request,
  // appear only for a method of 0 or more. The key is added only when it is present and not empty,
  // Base64-encoded. The acceleration lines appear only when acceleration is requested and
  // parameters are supplied.
  AddRequestParameter(body, u"TransferRetryCount", Fmt(u"%u", r.retryCount));
  AddRequestParameter(body, u"ConnectTimeOutSec", Fmt(u"%u", r.connectTimeout));
  AddRequestParameter(body, u"SendTimeOutSec", Fmt(u"%u", r.sendTimeout));
  AddRequestParameter(body, u"RecvTimeOutSec", Fmt(u"%u", r.receiveTimeout));
  if (r.cryptMethod >= 0) {
    AddRequestParameter(body, r.cryptMethodLine, Fmt(u"%d", r.cryptMethod).c_str());
    if (r.cryptKey && *r.cryptKey) {
      AddRequestParameter(body, r.cryptKeyLine, exsup::EncodeString(**r.cryptKey).c_str());
    }
  }
  AddRequestParameter(body, u"APIVersion", u"1.0.0");
  if (r.accRequested && r.acc) {
    AddRequestParameter(body, u"RequestAcceleration", u"1");
    AddRequestParameter(body, u"AccConnectTimeOutSec", Fmt(u"%u", r.acc->ConTimeoutSec));
    AddRequestParameter(body, u"AccSessionTimeOutSec", Fmt(u"%u", r.acc->HdlTimeoutSec));
    AddRequestParameter(body, u"AccFlowControl", Fmt(u"%d", r.acc->FlowCtrl));
    AddRequestParameter(body, u"AccQoSLimit", Fmt(u"%lld", r.acc->QoSLimitReq));
    AddRequestParameter(body, u"AccQoSGuarantee", Fmt(u"%lld", r.acc->QosGuaranteeReq));
  }
}

namespace {
// A line name from the exchange server must not break the framing of the
// body: no line break, no NUL, no colon, not empty.
bool IsSendableName(std::u16string_view name) {
  if (name.empty()) return false;
  for (char16_t c : name) {
    if (c == u'\r' || c == u'\n' || c == u':' || c == 0) return false;
  }
  return true;
}
}  // namespace

// std::map keeps the lines in name order, with all strings before all integers. Values are
// Base64-encoded; integers are formatted with "%d" first, so 42 is sent as the Base64 of "42".
// Values therefore cannot break the framing. A bad name skips its line with a trace and does not
// fail the request.
void KelvaneAbstractExecutor::AddParameterLines(
    std::u16string& body, const std::map<std::u16string, std::u16string>& strings,
    const std::map<std::u16string, int32_t>& integers) {
  for (const auto& [name, value] : strings) {
    if (!IsSendableName(name)) {
      Trace(8, Fmt(u"A parameter is not sent since its name is not a line name (%s).", name));
      continue;
    }
    kelvane_util::AddRequestParameter(body, name, exsup::EncodeString(value));
  }
  for (const auto& [name, value] : integers) {
    if (!IsSendableName(name)) {
      Trace(8, Fmt(u"A parameter is not sent since its name is not a line name (%s).", name));
      continue;
    }
    kelvane_util::AddRequestParameter(body, name, exsup::EncodeString(Fmt(u"%d", value)));
  }
}

namespace {
// A 44-character session id or key; logs with the given texts otherwise.
TransferResultCode CheckSessionText(std::u16string_view value, uint32_t type,
                                    std::u16string_view emptyText, std::u16string_view lengthText) {
  // Session ids and keys must be exactly 44 UTF-16 units long. An empty value gets its own trace
  // text.
  if (value.empty()) {
    Trace(type, emptyText);
    return RESULT_PROTOCOL_ERROR;
  }
  if (value.size() != 44) {
    Trace(type, lengthText);
    return RESULT_PROTOCOL_ERROR;
  }
  return RESULT_OK;
}

// A "%llu" value that must not exceed limit; logs with the given texts.
TransferResultCode ScanBounded(std::u16string_view value, uint64_t limit, uint32_t type,
                               std::u16string_view notNumber, std::u16string_view outOfRange,
                               uint64_t* out) {
  // out is written only when the value scans and is at most limit.
  uint64_t v = 0;
  if (!exsup::ScanUInt64(value, &v)) {
    Trace(type, notNumber);
    return RESULT_PROTOCOL_ERROR;
  }
  if (v > limit) {
    Trace(type, outOfRange);
    return RESULT_PROTOCOL_ERROR;
  }
  *out = v;
  return RESULT_OK;
}
}  // namespace

// The first line is either FileTransfer-SessionID or APIVersion. In the APIVersion form, the
// decoded ExitCode is held in sessionId and must then pass the same 44-unit check. The following
// lines must come in this order: Key, Timeout, Available, Number-Of-Entry when withEntries,
// APIVersion, ExitCode and ExitMessage. reply is filled field by field, so a failure can leave it
// partly set.
TransferResultCode KelvaneAbstractExecutor::ReadSessionReply(KelvaneLineReader& reader,
                                                             bool withEntries, uint32_t t,
                                                             KelvaneSessionReply* reply) {
  KelvaneStringParameter pair;
  TransferResultCode rc = ParseLine(reader, pair, false);
  if (rc != RESULT_OK) return rc;
  std::u16string sessionId;
  if (exsup::EqualsNoCase(pair.GetName(), u"FileTransfer-SessionID")) {
    sessionId = pair.GetValue();
  } else if (exsup::EqualsNoCase(pair.GetName(), u"APIVersion")) {
    // The server's short error form: API version and exit code only.
    rc = CheckApiVersionValue(pair.GetValue(), t);
    if (rc == RESULT_OK) rc = CheckExitCode(reader, t, t, &sessionId);
    if (rc != RESULT_OK) return rc;
  } else {
    SetErrorMessage(exsup::LoadMessage(kMessageBadParameter));
    return RESULT_PROTOCOL_ERROR;
  }
  rc = CheckSessionText(sessionId, t, u"File transfer session ID parameter is empty.",
                        u"File transfer session ID parameter is invalid length.");
  if (rc != RESULT_OK) return rc;
  reply->sessionId = sessionId;

  rc = ParseLine(reader, u"FileTransfer-Key", pair);
  if (rc != RESULT_OK) return rc;
  rc = CheckSessionText(pair.GetValue(), t, u"File transfer key parameter is empty.",
                        u"File transfer key parameter is invalid length.");
  if (rc != RESULT_OK) return rc;
  reply->transferKey = pair.GetValue();

  rc = ParseLine(reader, u"FileTransfer-Timeout", pair);
  if (rc != RESULT_OK) return rc;
  // Checked before scanning so that an empty timeout gets its own trace instead of the
  // not-a-number one.
  if (pair.GetValue().empty()) {
    Trace(t, u"File transfer timeout parameter is empty.");
    return RESULT_PROTOCOL_ERROR;
  }
  rc = ScanBounded(pair.GetValue(), UINT32_MAX, t,
                   u"File transfer timeout parameter is failed to load as a number.",
                   u"File transfer timeout parameter is out of range.", &reply->timeout);
  if (rc != RESULT_OK) return rc;

  rc = ParseLine(reader, u"FileTransfer-Available", pair);
  if (rc != RESULT_OK) return rc;
  uint64_t available = 0;
  rc = ScanBounded(pair.GetValue(), UINT32_MAX, t,
                   u"File transfer available parameter is failed to load as a number.",
                   u"File transfer available parameter is out of range.", &available);
  if (rc != RESULT_OK) return rc;
  // The bound of UINT32_MAX keeps the narrowing from changing the value.
  reply->transferAvailable = uint32_t(available);

  if (withEntries) {
    rc = ParseLine(reader, u"Number-Of-Entry", pair);
    if (rc != RESULT_OK) return rc;
    uint64_t entries = 0;
    // The bound of INT32_MAX keeps the narrowed count non-negative. The trace type here is fixed
    // at failure rather than t.
    rc = ScanBounded(pair.GetValue(), INT32_MAX, 8,
                     u"Number of entry parameter is failed to load as a number.",
                     u"Number of entry parameter is out of range.", &entries);
    if (rc != RESULT_OK) return rc;
    reply->numberOfEntries = int32_t(entries);
  }

  rc = CheckApiVersion(reader, t);
  // The 2 makes a non-positive exit code trace as progress. The ExitMessage line after it is
  // required, but its value is not used.
  if (rc == RESULT_OK) rc = CheckExitCode(reader, t, 2, nullptr);
  if (rc == RESULT_OK) rc = ParseLine(reader, u"ExitMessage", pair);
  if (rc != RESULT_OK) return rc;

  // Set before the trailing lines, so a reply without AccelerationAvailable means false. Only the
  // exact value "1" means true, and the last such line wins.
  reply->accelerationAvailable = false;
  return ReadTrailingLines(
      reader, u"The end of the reply after the exit message",
      [reply](const KelvaneStringParameter& line) {
        if (exsup::EqualsNoCase(line.GetName(), u"AccelerationAvailable")) {
          reply->accelerationAvailable = line.GetValue() == u"1";
          Trace(reply->accelerationAvailable ? 2 : 8,
                Fmt(u"ACC AVAILABLE (%d)", reply->accelerationAvailable ? 1 : 0));
        }
        return RESULT_OK;
      });
}

// ---- the two data methods ----

TransferResultCode KelvaneAbstractExecutor::ReadDataReplyHead(KelvaneLineReader& reader,
                                                              std::u16string_view code, uint32_t t,
                                                              bool* keyError) {
  *keyError = CheckExitCodeIsTransferKeyError(code) == RESULT_OK;
  // The code must be 1 (continue). The exception is 204, the transfer-key error, which consumes
  // the description line without user text and goes on. Codes in the I/O-error set become
  // RESULT_NETWORK_ERROR. Transfer-Available must then scan to 1 through UINT32_MAX; for example,
  // "65536" stores 65536, while "0" fails.
  if (CheckIFCodeIsContinue(code) != RESULT_OK) {
    Trace(t, u"The result code is not 1 (CONTINUE).");
    if (CheckExitCodeIsIOError(code) == RESULT_OK) return RESULT_NETWORK_ERROR;
    ParseIFDescription(reader, code, *keyError);
    if (!*keyError) return RESULT_PROTOCOL_ERROR;
  }
  KelvaneStringParameter pair;
  TransferResultCode rc = ParseLine(reader, u"Transfer-Available", pair);
  if (rc != RESULT_OK) return rc;
  uint64_t available = 0;
  if (!exsup::ScanUInt64(pair.GetValue(), &available)) {
    Trace(t, u"Transfer available parameter is failed to load as a number.");
    return RESULT_PROTOCOL_ERROR;
  }
  if (available == 0 || available > UINT32_MAX) {
    Trace(t, u"Transfer available parameter is out of range.");
    return RESULT_PROTOCOL_ERROR;
  }
  SetTransferAvailable(uint32_t(available));
  return RESULT_OK;
}

// The new key must pass the same 44-unit rule as the session key. It is stored only when valid,
// and GetNewTransferKey then returns it.
TransferResultCode KelvaneAbstractExecutor::TakeNewTransferKey(std::u16string_view value,
                                                               uint32_t t) {
  TransferResultCode rc = CheckSessionText(value, t, u"New file transfer key parameter is empty.",
                                           u"New file transfer key parameter is invalid length.");
  if (rc == RESULT_OK) SetNewTransferKey(value);
  return rc;
}
