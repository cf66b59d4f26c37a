/*
 * Builds a standalone copy of one row's transfer settings for a row made from one message of a
 * multiple-message reply, with every upload-only field left out.
 */
#include "transfer/engine/CTransportSetting.h"

// The copy is allocated with new and returned for the caller to delete; uploadNGFileList,
// sendDivSize, maxPathLength, accSendDivSize, accSendHandleTimeoutSec and accGatherThreshold stay
// 0 in it.
CTransportSetting* CTransportSetting::CopyForMessageRow() const {
  auto* copy = new CTransportSetting();
  copy->serverUrl = serverUrl;
  copy->sessionId = sessionId;
  copy->userID = userID;
  copy->orgCode = orgCode;
  copy->recvDivSize = recvDivSize;
  copy->connectTimeOutSec = connectTimeOutSec;
  copy->sendTimeOutSec = sendTimeOutSec;
  copy->recvTimeOutSec = recvTimeOutSec;
  copy->transferRetryCount = transferRetryCount;
  copy->transferRetryIntervalSec = transferRetryIntervalSec;
  copy->transportAccMultiplicity = transportAccMultiplicity;
  copy->accRecvDivSize = accRecvDivSize;
  copy->accConnectTimeoutSec = accConnectTimeoutSec;
  copy->accRecvHandleTimeoutSec = accRecvHandleTimeoutSec;
  copy->accMaximumBufferCapacity = accMaximumBufferCapacity;
  copy->accFlowControl = accFlowControl;
  copy->accQoSLimitReq = accQoSLimitReq;
  copy->accQoSGuaranteeReq = accQoSGuaranteeReq;
  copy->accScatterThreshold = accScatterThreshold;
  copy->accLogLevel = accLogLevel;
  copy->strParams = strParams;
  copy->intParams = intParams;
  return copy;
}
