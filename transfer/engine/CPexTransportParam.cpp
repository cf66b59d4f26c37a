/*
 * Holds a row's transfer parameters. The destructor only clears fields and never deletes the
 * pending request. The copy leaves that request null.
 */
#include "transfer/engine/CPexTransportParam.h"

CPexTransportParam::CPexTransportParam() = default;

CPexTransportParam::~CPexTransportParam() {
  m_pPendingRequest = nullptr;
  m_nConnectTimeoutSec = 0;
  m_nSendTimeoutSec = 0;
  m_nRecvTimeoutSec = 0;
}

CPexTransportParam* CPexTransportParam::CopyForAnotherRow() const {
  auto* copy = new CPexTransportParam();
  copy->m_strServerUrl = m_strServerUrl;
  copy->m_strSessionId = m_strSessionId;
  copy->m_strDeliveryId = m_strDeliveryId;
  copy->m_strReceiveId = m_strReceiveId;
  copy->m_mapStrParams = m_mapStrParams;
  copy->m_mapIntParams = m_mapIntParams;
  copy->m_nConnectTimeoutSec = m_nConnectTimeoutSec;
  copy->m_nSendTimeoutSec = m_nSendTimeoutSec;
  copy->m_nRecvTimeoutSec = m_nRecvTimeoutSec;
  copy->m_strClientDescription = m_strClientDescription;
  copy->m_strLanguage = m_strLanguage;
  // The copy comes from new and the caller owns it; nothing here deletes it.
  return copy;
}
