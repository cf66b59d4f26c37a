/*
 * Fills the document from two sources. The start URL's values arrive through UpdateAppParams, and
 * the server's limits arrive through UpdateStartParams. Each writes one info line to the log.
 */
#include "nyb/TessaroNybDoc.h"

#include "common/kvLog.h"
#include "pex/TessaroPexOtherResponses.h"
#include "platform/mask.h"

// Each field is plainly overwritten, so a second call replaces every value, maps included, rather
// than merging. Fields this method does not name are left untouched: the limits, the free-space
// flag and the pending size.
void CTessaroNybDoc::UpdateAppParams(const std::u16string& serverUrl,
                                     const std::u16string& language,
                                     const std::u16string& sessionId,
                                     const std::u16string& deliveryId, uint32_t connectTimeout,
                                     uint32_t sendTimeout, uint32_t receiveTimeout,
                                     const std::map<std::u16string, std::u16string>& strParams,
                                     const std::map<std::u16string, int>& intParams, int bgRed,
                                     int bgGreen, int bgBlue, int daRed, int daGreen, int daBlue,
                                     int dialogWidth, int dialogHeight) {
  m_strServerUrl = serverUrl;
  m_strLanguage = language;
  m_strSessionId = sessionId;
  m_strDeliveryId = deliveryId;
  m_nConnectTimeout = connectTimeout;
  m_nSendTimeout = sendTimeout;
  m_nReceiveTimeout = receiveTimeout;
  m_mapStrParams = strParams;
  m_mapIntParams = intParams;
  m_nBgRed = bgRed;
  m_nBgGreen = bgGreen;
  m_nBgBlue = bgBlue;
  m_nDaRed = daRed;
  m_nDaGreen = daGreen;
  m_nDaBlue = daBlue;
  m_nDialogWidth = dialogWidth;
  m_nDialogHeight = dialogHeight;
  // The session id is the only value passed through MaskSecret. The other strings and the colour
  // and size numbers go to the log as given, and the two maps only by their sizes.
  WriteLog(CkvLog::kInfo, u"CTessaroNybDoc", u"UpdateAppParams", __LINE__,
           u"Application parameters are loaded (ServerURL=%ls, Language=%ls, SessionID=%ls, "
           u"DeliveryID=%ls, Timeouts[%u, %u, %u], UserKVMap[str=%d, int=%d], BgColor=[%d,%d,%d], "
           u"DaColor=[%d,%d,%d], Resize=[%d,%d]).",
           m_strServerUrl, m_strLanguage, platform::MaskSecret(m_strSessionId), m_strDeliveryId,
           m_nConnectTimeout, m_nSendTimeout, m_nReceiveTimeout,
           static_cast<int>(m_mapStrParams.size()), static_cast<int>(m_mapIntParams.size()),
           m_nBgRed, m_nBgGreen, m_nBgBlue, m_nDaRed, m_nDaGreen, m_nDaBlue, m_nDialogWidth,
           m_nDialogHeight);
}

// Only the five limit fields change. m_bFreeSpaceSufficient, the start parameters and the pending
// window size keep their values, so this may run after UpdateAppParams without undoing it.
void CTessaroNybDoc::UpdateStartParams(const CTessaroPexStartAttachmentResponse& reply) {
  m_nUploadMaxEntry = reply.uploadMaxEntry;
  m_nUploadMaxNumFiles = reply.uploadMaxNumFiles;
  m_strUploadNGFileList = reply.uploadNGFileList;
  m_nUploadMaxKSize = reply.uploadMaxKSize;
  m_nLocalWorkKSize = reply.localWorkKSize;
  // The list of refused file names is logged whole.
  WriteLog(CkvLog::kInfo, u"CTessaroNybDoc", u"UpdateStartParams", __LINE__,
           u"NYB parameters are loaded (UploadMaxEntry=%u, UploadMaxNumFiles=%u, "
           u"UploadMaxKSize=%u, LocalWorkKSize=%u, UploadNGFileList=%ls).",
           m_nUploadMaxEntry, m_nUploadMaxNumFiles, m_nUploadMaxKSize, m_nLocalWorkKSize,
           m_strUploadNGFileList);
}
