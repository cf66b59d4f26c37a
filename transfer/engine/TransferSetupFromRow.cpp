#include "transfer/engine/TransferSetupFromRow.h"

#include "common/KelvaneUtility.h"
#include "transfer/engine/CTessaroTransferRecorder.h"
#include "transfer/engine/CTessaroTransferStateController.h"
#include "transfer/engine/CTessaroTransferStateModifier.h"
#include "transfer/engine/CTessaroTransferWait.h"
#include "transfer/engine/CTransportFileEntry.h"
#include "transfer/engine/CTransportSetting.h"
#include "transfer/executors/CTessaroAccelerationParameters.h"

CTessaroTransferSetup TransferSetupFromRow(CTransportFileEntry& row,
                                           std::map<std::u16string, std::u16string>& strings) {
  // The row must already hold its settings, because they are dereferenced without a check.
  const CTransportSetting& setting = *row.m_pSetting;
  // Any direction other than an upload is treated as a download.
  const bool upload = row.m_nDirection == TRANSPORT_UPLOAD;
  CTessaroTransferSetup setup;
  setup.url = setting.serverUrl;
  KelvaneUtility::MakeUserAgent(strings, setup.agent);
  setup.sessionId = setting.sessionId;
  setup.connectTimeoutSec = setting.connectTimeOutSec;
  setup.sendTimeoutSec = setting.sendTimeOutSec;
  setup.recvTimeoutSec = setting.recvTimeOutSec;
  setup.retryCount = setting.transferRetryCount;
  setup.retryIntervalSec = setting.transferRetryIntervalSec;
  setup.failureMessageId = upload ? 1402 : 1405;
  // Acceleration is requested exactly when the multiplicity is nonzero, e.g. 4 requests it with 4
  // streams, and 0 turns it off.
  setup.accRequested = setting.transportAccMultiplicity != 0;
  setup.accMultiplicity = setting.transportAccMultiplicity;
  // The upload takes the send and gather values and the download the receive and scatter values,
  // which are the fields the settings fill for that direction.
  setup.accParameters = std::make_unique<CTessaroAccelerationParameters>(
      static_cast<uint32_t>(upload ? setting.accSendDivSize : setting.accRecvDivSize),
      static_cast<uint32_t>(setting.accConnectTimeoutSec),
      static_cast<uint32_t>(upload ? setting.accSendHandleTimeoutSec
                                   : setting.accRecvHandleTimeoutSec),
      static_cast<uint32_t>(setting.accMaximumBufferCapacity),
      static_cast<uint32_t>(setting.accFlowControl), static_cast<uint32_t>(setting.accQoSLimitReq),
      static_cast<uint32_t>(setting.accQoSGuaranteeReq),
      static_cast<uint32_t>(upload ? setting.accGatherThreshold : setting.accScatterThreshold),
      static_cast<uint32_t>(setting.accLogLevel));
  // Runs before the network is set; it adds only the recorder, the controller, the modifier and
  // the wait.
  AttachRowState(setup, row);
  setup.network = row.GetNetwork();
  return setup;
}

void AttachRowState(CTessaroTransferSetup& setup, CTransportFileEntry& row) {
  // The recorder is made first because the controller and the modifier are given its address along
  // with the row's, while the setup owns all three.
  setup.recorder = std::make_unique<CTessaroTransferRecorder>();
  if (row.m_nDirection == TRANSPORT_UPLOAD) {
    setup.controller =
        std::make_unique<CTessaroDefaultUploadStateController>(&row, setup.recorder.get());
    setup.modifier =
        std::make_unique<CTessaroDefaultUploadStateModifier>(&row, setup.recorder.get());
  } else {
    setup.controller =
        std::make_unique<CTessaroDefaultDownloadStateController>(&row, setup.recorder.get());
    setup.modifier =
        std::make_unique<CTessaroDefaultDownloadStateModifier>(&row, setup.recorder.get());
  }
  // The wait is bound to the row, so it follows that row's status writes.
  setup.wait = std::make_unique<CTessaroRowStatusWait>(row);
}
