/*
 * Commits an upload. Init takes the session id from the argument, and _Exec posts Version, Method,
 * FileTransfer-SessionID and APIVersion, then reads the closing reply.
 */
#include "transfer/executors/KelvaneSendExecutor.h"

#include "transfer/executors/CTessaroExecutorArgument.h"
#include "transfer/executors/ExecutorSupport.h"

using exsup::Trace;

KelvaneSendExecutor::KelvaneSendExecutor() { messageTextId_ = 1403; }

KelvaneSendExecutor::~KelvaneSendExecutor() = default;

uint16_t KelvaneSendExecutor::Init(CTessaroExecutorArgument* argument) {
  Trace(1, u"KelvaneSendExecutor::Init() - IN");
  // Cleared before _Init, so a failed Init leaves no id from an earlier use. The id points into
  // the argument, which must outlive _Exec.
  sessionId_ = nullptr;
  TransferResultCode rc = _Init(argument->common, nullptr);
  if (rc != RESULT_OK) return rc;
  sessionId_ = argument->common.sessionId;
  Trace(1, u"KelvaneSendExecutor::Init() - OUT");
  return RESULT_OK;
}

TransferResultCode KelvaneSendExecutor::_Exec() {
  Trace(1, u"KelvaneSendExecutor::_Exec() - IN");
  LogConnecting();
  std::u16string body;
  kelvane_util::AddRequestParameter(body, u"Version", u"1.0.0");
  kelvane_util::AddRequestParameter(body, u"Method", u"Send");
  kelvane_util::AddRequestParameter(body, u"FileTransfer-SessionID", sessionId_);
  kelvane_util::AddRequestParameter(body, u"APIVersion", u"1.0.0");
  std::string utf8;
  TransferResultCode rc = ToUtf8Body(body, &utf8, 8);
  // The reply is read only when conversion and sending both gave 0.
  if (rc == RESULT_OK) rc = SendWithProxyLoop(utf8, false);
  if (rc == RESULT_OK) rc = ReadClosingReply(2);
  Trace(1, exsup::Fmt(u"KelvaneSendExecutor::_Exec() - OUT (%d)", rc));
  return rc;
}
