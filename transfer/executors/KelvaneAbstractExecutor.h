#pragma once
// Base of every line-protocol executor: the HTTP exchange of one attempt, the
// request body lines, the common reply checks, the result-number tests and
// the user-facing error text.
//
// Call protocol per attempt (the engine drives it): Init(argument), then
// _SetUpConnection(); when that gave 0, _Exec() and _CloseConnection();
// then Dispose(). Attempt() runs the middle part.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/http.h"
#include "transfer/executors/CTessaroCookieValue.h"
#include "transfer/executors/KelvaneLineReader.h"
#include "transfer/executors/KelvaneStringParameter.h"
#include "transfer/executors/TransferResultCode.h"

class CTessaroAccelerationParameters;
class CTessaroExecutorArgument;
class CTessaroTransferProgress;
struct CTessaroExecutorCommon;

// The file-transfer session that RequestSending and RequestReceiving obtain.
struct KelvaneSessionReply {
  std::optional<std::u16string> sessionId;    // 44 characters
  std::optional<std::u16string> transferKey;  // 44 characters
  uint64_t timeout = 0;                       // at most 0xFFFFFFFF
  uint32_t transferAvailable = 0;
  int32_t numberOfEntries = 0;  // only with the "Number-Of-Entry" line
  bool accelerationAvailable = false;
};

// What the two request methods send before their own lines.
struct KelvaneSessionRequest {
  uint32_t retryCount = 0;
  uint32_t connectTimeout = 0;
  uint32_t sendTimeout = 0;
  uint32_t receiveTimeout = 0;
  const char16_t* cryptMethodLine = nullptr;  // "EncryptionDataMethod" / "DecryptionDataMethod"
  const char16_t* cryptKeyLine = nullptr;
  int cryptMethod = -1;
  const std::optional<std::u16string>* cryptKey = nullptr;
  const CTessaroAccelerationParameters* acc = nullptr;
  bool accRequested = false;
};

namespace kelvane_util {
// Appends name ":" value CR LF. The plain-text form appends nothing and
// returns 0x1001 for a null value.
TransferResultCode AddRequestParameter(std::u16string& body, const char16_t* name,
                                       const char16_t* value);
TransferResultCode AddRequestParameter(std::u16string& body, std::u16string_view name,
                                       std::u16string_view value);
}  // namespace kelvane_util

class KelvaneAbstractExecutor {
 public:
  KelvaneAbstractExecutor();
  virtual ~KelvaneAbstractExecutor();
  KelvaneAbstractExecutor(const KelvaneAbstractExecutor&) = delete;
  KelvaneAbstractExecutor& operator=(const KelvaneAbstractExecutor&) = delete;

  virtual uint16_t Init(CTessaroExecutorArgument* argument) = 0;
  virtual TransferResultCode _Exec() = 0;
  virtual uint16_t Dispose() = 0;
  virtual std::u16string GetMethodName() const = 0;

  // Takes the server URL, agent, time-outs and HTTP layer of the step.
  TransferResultCode _Init(const CTessaroExecutorCommon& common,
                           CTessaroTransferProgress* observer);
  TransferResultCode _SetUpConnection();
  TransferResultCode _CloseConnection();

  // One attempt after Init: set-up, then _Exec and _CloseConnection.
  TransferResultCode Attempt();

  std::u16string GetErrorMessage() const { return errorText_; }
  void SetErrorMessage(std::u16string_view detail);

  // After a data step: the "New-Transfer-Key" of the reply (null when none)
  // and its "Transfer-Available".
  const char16_t* GetNewTransferKey() const;
  uint32_t GetTransferAvailable() const { return transferAvailable_; }

  // Result-number tests: 0 when the test holds, 0x4005 otherwise.
  static TransferResultCode CheckIFCodeIsPositive(std::u16string_view code);
  static TransferResultCode CheckIFCodeIsOK(std::u16string_view code);
  static TransferResultCode CheckIFCodeIsContinue(std::u16string_view code);
  static TransferResultCode CheckExitCodeIsIOError(std::u16string_view code);
  static TransferResultCode CheckExitCodeIsTransferKeyError(std::u16string_view code);
  static TransferResultCode CheckExitCodeIsPositive(std::u16string_view code);

  // Reads the next line and demands its name (ignoring case).
  TransferResultCode ParseLine(KelvaneLineReader& reader, std::u16string_view name,
                               KelvaneStringParameter& pair);
  // Reads the next line, any name.
  static TransferResultCode ParseLine(KelvaneLineReader& reader, KelvaneStringParameter& pair,
                                      bool quiet);
  // The result of a reply line longer than the reader takes (logged): 0x4005.
  static TransferResultCode LineTooLong();

  // Bounds on the free lines that end a reply (a block's trailer, the lines
  // after a session reply's exit message): what a server may make the client
  // read before the reply must end.
  static constexpr int kMaxTrailingLines = 100;
  static constexpr uint64_t kMaxTrailingBytes = 64 * 1024;
  // Reads the free lines that end a reply, quietly, until it ends, and hands
  // each to `line`; a result other than 0 from it ends the reading with that
  // result. More than kMaxTrailingLines lines or kMaxTrailingBytes bytes, or
  // a line longer than the reader takes, is 0x4005 (logged as `what`).
  static TransferResultCode ReadTrailingLines(
      KelvaneLineReader& reader, std::u16string_view what,
      const std::function<TransferResultCode(const KelvaneStringParameter&)>& line);

 protected:
  TransferResultCode _SendRequest(const uint8_t* body, uint32_t count);
  TransferResultCode _SendRequestEx(uint64_t count);
  TransferResultCode _WriteFile(const uint8_t* bytes, uint32_t count, uint32_t* written);
  TransferResultCode _EndRequest();
  TransferResultCode _ReadFile(uint8_t* buffer, uint32_t count, uint32_t* read);
  TransferResultCode _GetStatusCode(int* status);
  TransferResultCode _HandleProxyAuth();

  TransferResultCode _SendRequestAndGetStatusCode(const uint8_t* body, uint32_t count, int* status);
  TransferResultCode _SendRequestExAndGetStatusCode(const uint8_t* body, uint32_t count,
                                                    int* status);

  // Sends with the plain routine (streamed = false) or the streamed one and
  // repeats after proxy sign-in while the status is 407.
  TransferResultCode SendWithProxyLoop(const std::string& body, bool streamed);
  // The same loop over any send routine; streamed routines report 0x3004
  // when the proxy refused the body.
  TransferResultCode RunProxyLoop(const std::function<TransferResultCode(int*)>& send,
                                  bool streamed);

  // "Connecting to the Server : host:port, path".
  void LogConnecting();
  // Logs the body with the secrets of its lines masked, converts it to
  // UTF-8; 0x1003 when that gives nothing.
  TransferResultCode ToUtf8Body(const std::u16string& body, std::string* utf8,
                                uint32_t failureTrace);

  // Reads reply bytes of this attempt; *read = 0 at the end of the body.
  bool ReadReply(uint8_t* buffer, uint32_t count, uint32_t* read);
  // A reader over this attempt's reply.
  KelvaneLineReader MakeReader();

  // Common reply checks; traceType is the type of their failure lines.
  TransferResultCode CheckVersion(KelvaneLineReader& reader, uint32_t traceType);
  TransferResultCode CheckMethod(KelvaneLineReader& reader, uint32_t traceType, bool setErrorText);
  TransferResultCode CheckApiVersionValue(std::u16string_view value, uint32_t traceType);
  TransferResultCode CheckApiVersion(KelvaneLineReader& reader, uint32_t traceType);
  TransferResultCode CheckExitCode(KelvaneLineReader& reader, uint32_t traceType,
                                   uint32_t notPositiveTrace, std::u16string* decoded);

  // Reads "IFResult-Code" and logs it; the method judges it.
  TransferResultCode ReadIFResultCode(KelvaneLineReader& reader, std::u16string* code);
  // The common rejection of an IF result code that is not the required
  // one: 0x3001 for the I/O-error class, else the description becomes the
  // error text and the result is 0x4005.
  TransferResultCode RejectIFResultCode(KelvaneLineReader& reader, std::u16string_view code,
                                        bool wantContinue, uint32_t traceType);

  // Retry count, time-outs, the crypt lines, "APIVersion" and the
  // acceleration block of the two request methods.
  static void AddSessionRequestLines(std::u16string& body, const KelvaneSessionRequest& request);
  // One line per extra parameter of the exchange server, its value Base64
  // of its text. A name that would break the line framing is not sent.
  static void AddParameterLines(std::u16string& body,
                                const std::map<std::u16string, std::u16string>& strings,
                                const std::map<std::u16string, int32_t>& integers);
  // The session reply after "IFResult-Code": from the session id line to the
  // trailing "AccelerationAvailable" lines. withEntries demands the
  // "Number-Of-Entry" line; checkTrace is the type of the check lines.
  TransferResultCode ReadSessionReply(KelvaneLineReader& reader, bool withEntries,
                                      uint32_t checkTrace, KelvaneSessionReply* reply);

  // The head of a data reply after "IFResult-Code": the code must be 1, or
  // 204 (*keyError set, the description consumed without an error text);
  // then "Transfer-Available", 1 to 0xFFFFFFFF.
  TransferResultCode ReadDataReplyHead(KelvaneLineReader& reader, std::u16string_view code,
                                       uint32_t traceType, bool* keyError);
  // Checks and keeps a "New-Transfer-Key" value (44 characters).
  TransferResultCode TakeNewTransferKey(std::u16string_view value, uint32_t traceType);

  // The five closing lines: Version, Method, IFResult-Code (0 required),
  // APIVersion and ExitCode.
  TransferResultCode ReadClosingReply(uint32_t methodTrace);

  void ParseIFDescription(KelvaneLineReader& reader, std::u16string_view code, bool skip);
  void ParseExitMessage(KelvaneLineReader& reader, std::u16string_view code);

  // Releases the new transfer key and the transfer-available value.
  void ResetDataResults();
  void SetNewTransferKey(std::u16string_view key) { newTransferKey_ = std::u16string(key); }
  void SetTransferAvailable(uint32_t value) { transferAvailable_ = value; }

  void SetCookie(const char16_t* cookieText);

  int messageTextId_ = 0;  // id of the user text that begins every error text

 private:
  std::unique_ptr<CTessaroCookieValue> cookie_;
  std::u16string host_;
  std::u16string objectPath_;
  uint16_t port_ = 0;
  bool secure_ = false;
  const char16_t* url_ = nullptr;
  const char16_t* agent_ = nullptr;
  platform::http::Timeouts timeouts_;
  platform::http::Internet* network_ = nullptr;
  // One attempt's POST: session, connection and request.
  std::unique_ptr<platform::http::Session> session_;
  std::unique_ptr<platform::http::Connection> connection_;
  std::unique_ptr<platform::http::Request> request_;
  std::u16string errorText_;
  CTessaroTransferProgress* observer_ = nullptr;
  std::optional<std::u16string> newTransferKey_;
  uint32_t transferAvailable_ = 0;
};
