#pragma once
// The start parameters of one transfer request as the transfer manager
// received them (command line or mailslot): where the exchange server is,
// the session, the delivery or receive id, the free parameters to pass on,
// the time-outs of the exchange, the client description and the language.
// The row owns it from CTransportFileEntry::CreateInstance on.

#include <cstdint>
#include <map>
#include <string>

class CTessaroPexRequestCommand;

class CPexTransportParam {
 public:
  CPexTransportParam();
  // Forgets the pending request: whoever took or queued it holds it.
  virtual ~CPexTransportParam();
  CPexTransportParam(const CPexTransportParam&) = delete;
  CPexTransportParam& operator=(const CPexTransportParam&) = delete;

  // A copy for a row made from one message of a multiple-message reply:
  // texts, maps, time-outs, client description and language; no pending
  // request.
  CPexTransportParam* CopyForAnotherRow() const;

  std::u16string m_strServerUrl;
  std::u16string m_strSessionId;
  std::u16string m_strDeliveryId;
  std::u16string m_strReceiveId;
  std::map<std::u16string, std::u16string> m_mapStrParams;  // the us_ parameters
  std::map<std::u16string, int32_t> m_mapIntParams;         // the ui_ parameters
  uint32_t m_nConnectTimeoutSec = 0;
  uint32_t m_nSendTimeoutSec = 0;
  uint32_t m_nRecvTimeoutSec = 0;
  std::u16string m_strClientDescription;  // the exchanger's user agent
  std::u16string m_strLanguage;
  // The start request pushed by CTransportFileEntry::RequestStart and not yet
  // taken; the row holds the program's reference to it.
  CTessaroPexRequestCommand* m_pPendingRequest = nullptr;
};
