/*
 * Builds the NotifyReceivingResult request from the argument's session id, optional message id and
 * result number, sends it streamed, then checks the closing reply; each step runs only while the
 * one before returned 0.
 */
#include "transfer/executors/KelvaneNotifyReceivingResultExecutor.h"

#include "transfer/executors/CTessaroExecutorArgument.h"
#include "transfer/executors/ExecutorSupport.h"

using exsup::Trace;

KelvaneNotifyReceivingResultExecutor::KelvaneNotifyReceivingResultExecutor() {
  messageTextId_ = 1406;
}

KelvaneNotifyReceivingResultExecutor::~KelvaneNotifyReceivingResultExecutor() = default;

uint16_t KelvaneNotifyReceivingResultExecutor::Init(CTessaroExecutorArgument* argument) {
  Trace(1, u"KelvaneNotifyReceivingResultExecutor::Init() - IN");
  auto* arg = static_cast<CTessaroNotifyReceivingResultArgument*>(argument);
  // Cleared before _Init so that a failing _Init leaves no values from an earlier argument.
  sessionId_ = nullptr;
  messageId_ = nullptr;
  receivingResult_ = 0;
  TransferResultCode rc = _Init(arg->common, nullptr);
  if (rc != RESULT_OK) return rc;
  // Only pointers are kept, so the argument's strings must outlive _Exec.
  sessionId_ = arg->common.sessionId;
  messageId_ = arg->messageId;
  receivingResult_ = arg->receivingResult;
  Trace(1, u"KelvaneNotifyReceivingResultExecutor::Init() - OUT");
  return RESULT_OK;
}

TransferResultCode KelvaneNotifyReceivingResultExecutor::_Exec() {
  Trace(1, u"KelvaneNotifyReceivingResultExecutor::_Exec() - IN");
  LogConnecting();
  std::u16string body;
  kelvane_util::AddRequestParameter(body, u"Version", u"1.0.0");
  kelvane_util::AddRequestParameter(body, u"Method", u"NotifyReceivingResult");
  kelvane_util::AddRequestParameter(body, u"FileTransfer-SessionID", sessionId_);
  kelvane_util::AddRequestParameter(body, u"APIVersion", u"1.0.0");
  // The MessageID line is sent only when a message id was given, with its value encoded by
  // exsup::EncodeString.
  if (messageId_) {
    kelvane_util::AddRequestParameter(body, u"MessageID", exsup::EncodeString(messageId_));
  }
  // Written in decimal: a result of 1 gives the line "ReceivingResult:1".
  kelvane_util::AddRequestParameter(body, u"ReceivingResult", exsup::Fmt(u"%d", receivingResult_));
  std::string utf8;
  TransferResultCode rc = ToUtf8Body(body, &utf8, 8);
  // Uses the streamed routine and sends again after proxy sign-in while the status is 407.
  if (rc == RESULT_OK) rc = SendWithProxyLoop(utf8, true);
  if (rc == RESULT_OK) rc = ReadClosingReply(8);
  Trace(1, exsup::Fmt(u"KelvaneNotifyReceivingResultExecutor::_Exec() - OUT (%d)", rc));
  return rc;
}
