/*
 * Copies a start reply into a row's CTransportSetting. FillCommon handles the fields both reply
 * types share, and each overload then adds its direction's block sizes, time-outs and thresholds.
 * The acceleration multiplicity passes through CapMultiplicity, which logs under the start
 * handler's class and method so the line reads as the caller's own. Free string parameters are
 * layered in a fixed order, so the program's OS values only fill keys that nothing else has set.
 */
#include "transfer/engine/TransportSettingFill.h"

#include "pex/TessaroPexCooperationUtility.h"
#include "pex/TessaroPexStartDownloadResponse.h"
#include "pex/TessaroPexStartUploadResponse.h"
#include "transfer/engine/CPexTransportParam.h"
#include "transfer/engine/CTransportSetting.h"
#include "transfer/engine/EngineTrace.h"

namespace {

// The start handling logs the cap under its own class and method.
constexpr std::u16string_view kClass = u"CKelvaneQoxDlg";

int32_t CapMultiplicity(int32_t received, std::u16string_view method) {
  // Values at or below 64 pass unchanged, including 0 and negative ones; 100 is returned as 64 and
  // logged at debug level.
  if (received <= kMaxTransportAccMultiplicity) return received;
  engine_trace::Line(engine_trace::kDebug, {kClass, method}, __LINE__,
                     u"Round the received transport acceleration multiplicity from %d to 64.",
                     received);
  return kMaxTransportAccMultiplicity;
}

// The fields both replies carry under the same keys.
template <typename Reply>
void FillCommon(CTransportSetting& setting, const Reply& reply, const CPexTransportParam& param,
                std::u16string_view osName, std::u16string_view osLanguage,
                std::u16string_view method) {
  setting.serverUrl = reply.serverUrl;
  setting.sessionId = param.m_strSessionId;
  setting.connectTimeOutSec = reply.connectTimeOutSec;
  setting.sendTimeOutSec = reply.sendTimeOutSec;
  setting.recvTimeOutSec = reply.recvTimeOutSec;
  setting.transferRetryCount = reply.transferRetryCount;
  setting.transferRetryIntervalSec = reply.transferRetryIntervalSec;
  setting.transportAccMultiplicity = CapMultiplicity(reply.transportAccMultiplicity, method);
  setting.accConnectTimeoutSec = reply.accConnectTimeoutSec;
  setting.accMaximumBufferCapacity = reply.accMaximumBufferCapacity;
  setting.accFlowControl = reply.accFlowControl;
  setting.accQoSLimitReq = reply.accQoSLimitReq;
  setting.accQoSGuaranteeReq = reply.accQoSGuaranteeReq;
  setting.accLogLevel = reply.accLogLevel;
  setting.userID = reply.userID;
  setting.orgCode = reply.orgCode;

  // The order matters: the map starts as a copy of the request's parameters, and the reply's
  // parameters are then merged in. try_emplace adds "_os_name" and "_os_lang" only when neither
  // source already holds them.
  setting.strParams = param.m_mapStrParams;
  TessaroPexCooperationUtility::PexParamsToStrMap(setting.strParams, reply.strParams);
  setting.strParams.try_emplace(u"_os_name", osName);
  setting.strParams.try_emplace(u"_os_lang", osLanguage);
  // Integer parameters come only from the request; the reply's values are not merged into them.
  setting.intParams = param.m_mapIntParams;
}

}  // namespace

void FillTransportSetting(CTransportSetting& setting, const CTessaroPexStartUploadResponse& reply,
                          const CPexTransportParam& param, std::u16string_view osName,
                          std::u16string_view osLanguage) {
  FillCommon(setting, reply, param, osName, osLanguage, u"_ProcessStartUpload");
  setting.uploadNGFileList = reply.uploadNGFileList;
  setting.sendDivSize = reply.sendDivSize;
  setting.maxPathLength = reply.maxPathLength;
  setting.accSendDivSize = reply.accSendDivSize;
  setting.accSendHandleTimeoutSec = reply.accSendHandleTimeoutSec;
  setting.accGatherThreshold = reply.accGatherThreshold;
}

void FillTransportSetting(CTransportSetting& setting, const CTessaroPexStartDownloadResponse& reply,
                          const CPexTransportParam& param, std::u16string_view osName,
                          std::u16string_view osLanguage) {
  FillCommon(setting, reply, param, osName, osLanguage, u"_ProcessStartDownload");
  // Clears any refused-file list left in the setting, since a download reply carries none.
  setting.uploadNGFileList.clear();
  setting.recvDivSize = reply.recvDivSize;
  setting.accRecvDivSize = reply.accRecvDivSize;
  setting.accRecvHandleTimeoutSec = reply.accRecvHandleTimeoutSec;
  setting.accScatterThreshold = reply.accScatterThreshold;
}
