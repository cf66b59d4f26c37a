#pragma once
// The panel's document: a copy of the start parameters the dialog works
// with, and the limits the exchange server gives in its StartAttachment
// reply. Never saved or loaded. UI thread only.

#include <cstdint>
#include <map>
#include <string>

class CTessaroPexStartAttachmentResponse;

class CTessaroNybDoc {
 public:
  CTessaroNybDoc() = default;
  virtual ~CTessaroNybDoc() = default;
  CTessaroNybDoc(const CTessaroNybDoc&) = delete;
  CTessaroNybDoc& operator=(const CTessaroNybDoc&) = delete;

  // Copies the start parameters (the maps are replaced by copies) and logs
  // them, the session id masked and the maps by their counts.
  void UpdateAppParams(const std::u16string& serverUrl, const std::u16string& language,
                       const std::u16string& sessionId, const std::u16string& deliveryId,
                       uint32_t connectTimeout, uint32_t sendTimeout, uint32_t receiveTimeout,
                       const std::map<std::u16string, std::u16string>& strParams,
                       const std::map<std::u16string, int>& intParams, int bgRed, int bgGreen,
                       int bgBlue, int daRed, int daGreen, int daBlue, int dialogWidth,
                       int dialogHeight);

  // Takes the five limits of a StartAttachment reply and logs them.
  void UpdateStartParams(const CTessaroPexStartAttachmentResponse& reply);

  // 1 when the home folder's file system has LocalWorkKSize KiB free.
  int m_bFreeSpaceSufficient = 0;
  std::u16string m_strServerUrl;
  std::u16string m_strLanguage;
  std::u16string m_strSessionId;
  std::u16string m_strDeliveryId;
  // Limits; 0 means no limit (LocalWorkKSize: no space needed).
  uint32_t m_nUploadMaxEntry = 0;
  uint32_t m_nUploadMaxNumFiles = 0;
  std::u16string m_strUploadNGFileList;
  uint32_t m_nUploadMaxKSize = 0;
  uint32_t m_nLocalWorkKSize = 0;
  // Seconds.
  uint32_t m_nConnectTimeout = 0;
  uint32_t m_nSendTimeout = 0;
  uint32_t m_nReceiveTimeout = 0;
  // The "us_" and "ui_" parameters, sent as strParams and intParams; the
  // replies' strParams are merged into the first.
  std::map<std::u16string, std::u16string> m_mapStrParams;
  std::map<std::u16string, int> m_mapIntParams;
  // -1: not given.
  int m_nBgRed = -1, m_nBgGreen = -1, m_nBgBlue = -1;
  int m_nDaRed = -1, m_nDaGreen = -1, m_nDaBlue = -1;
  int m_nDialogWidth = -1, m_nDialogHeight = -1;
  // The window size the dialog asks for; -1, -1 when none is pending.
  int m_nPendingCx = -1, m_nPendingCy = -1;
};
