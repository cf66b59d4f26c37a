#pragma once
// The transfer settings of one row as the StartUpload or StartDownload reply
// gave them: the transfer server, block sizes, time-outs, the retry policy,
// the acceleration multiplicity and the acceleration library's values, and
// the free parameters for the transfer server. A field that the row's
// direction does not use stays 0 and is never read.
//
// FillTransportSetting (TransportSettingFill.h) writes every field that a
// direction uses; the transfer factories read them.

#include <cstdint>
#include <map>
#include <string>

class CTransportSetting {
 public:
  CTransportSetting() = default;
  ~CTransportSetting() = default;

  // A copy for a row made from one message of a multiple-message reply: the
  // download fields, userID, orgCode and both maps.
  CTransportSetting* CopyForMessageRow() const;

  std::u16string serverUrl;  // the transfer server
  std::u16string sessionId;  // the row parameters' session id
  std::u16string userID;
  std::u16string orgCode;
  std::u16string uploadNGFileList;  // uploads only
  int32_t sendDivSize = 0;          // uploads only
  int32_t recvDivSize = 0;          // downloads only
  int32_t connectTimeOutSec = 0;
  int32_t sendTimeOutSec = 0;
  int32_t recvTimeOutSec = 0;
  int32_t transferRetryCount = 0;
  int32_t transferRetryIntervalSec = 0;
  int32_t transportAccMultiplicity = 0;  // at most 64
  int32_t maxPathLength = 0;             // uploads only
  int32_t accSendDivSize = 0;            // uploads only
  int32_t accRecvDivSize = 0;            // downloads only
  int32_t accConnectTimeoutSec = 0;
  int32_t accSendHandleTimeoutSec = 0;  // uploads only
  int32_t accRecvHandleTimeoutSec = 0;  // downloads only
  int32_t accMaximumBufferCapacity = 0;
  int32_t accFlowControl = 0;
  int32_t accQoSLimitReq = 0;
  int32_t accQoSGuaranteeReq = 0;
  int32_t accGatherThreshold = 0;   // uploads only
  int32_t accScatterThreshold = 0;  // downloads only
  int32_t accLogLevel = 0;
  std::map<std::u16string, std::u16string> strParams;
  std::map<std::u16string, int32_t> intParams;
};
