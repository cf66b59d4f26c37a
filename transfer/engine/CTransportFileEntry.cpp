/*
 * Implements the transport row. The parameter decides the direction: a delivery id means upload, a
 * receive id means download. The row owns the parameter, setting, file entries, transfer and at
 * most one parameter exchanger. CreateInstance builds the row and starts its exchanger, deleting
 * the row if that fails. RequestStart pushes one start request and parks it in the parameter until
 * TakePendingStartRequest or ReleaseStartPair claims it. Status lives in an atomic, and every
 * write also bumps a counter under a mutex and notifies a condition variable, so waiters wake on
 * any write.
 */
#include "transfer/engine/CTransportFileEntry.h"

#include <chrono>
#include <exception>

#include "pex/PexServerSettings.h"
#include "pex/TessaroParameterExchanger.h"
#include "pex/TessaroPexCooperationUtility.h"
#include "pex/TessaroPexProxyAuthenticationUIHandler.h"
#include "pex/TessaroPexRequests.h"
#include "platform/clock.h"
#include "platform/mask.h"
#include "platform/text.h"
#include "transfer/engine/CDownloadFileEntry.h"
#include "transfer/engine/CPexTransportParam.h"
#include "transfer/engine/CTessaroTransfer.h"
#include "transfer/engine/CTransportSetting.h"
#include "transfer/engine/CUploadFileEntry.h"
#include "transfer/engine/EngineTrace.h"

namespace {

constexpr std::u16string_view kClass = u"CTransportFileEntry";
// How long the destructor waits for an upload entry's own mutex.
constexpr uint32_t kEntryMutexWaitMs = 1000;

// Pre-incremented, so the first row gets sequence 1; atomic so rows built on different threads get
// distinct numbers.
std::atomic<int> g_rowCounter{0};

}  // namespace

// Only the whole seconds of Unix time are returned; the nanoseconds are discarded.
int64_t TransportNow() {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
  platform::FileTimeToUnixTime(platform::GetSystemTimeAsFileTime(), &seconds, &nanoseconds);
  return seconds;
}

CTransportFileEntry* CTransportFileEntry::CreateInstance(CPexTransportParam* param,
                                                         platform::http::Internet* network) {
  const engine_trace::Site site{kClass, u"CreateInstance"};
  CTransportFileEntry* row = nullptr;
  try {
    // If construction throws, the row never took the parameter, so it is deleted here; after this
    // point deleting the row frees it.
    row = new CTransportFileEntry(param, network);
  } catch (...) {
    delete param;
    return nullptr;
  }
  try {
    // Only this path returns the row; a false result or any exception falls through to deleting
    // it.
    if (row->_SetupPexParameterExchanger()) return row;
    engine_trace::Line(engine_trace::kInfo, site, __LINE__,
                       u"Setting a parameter exchanger was failed.");
  } catch (const std::exception& e) {
    engine_trace::Line(engine_trace::kInfo, site, __LINE__,
                       u"Setting a parameter exchanger was failed (%ls).", e.what());
  } catch (...) {
    engine_trace::Line(engine_trace::kInfo, site, __LINE__,
                       u"Setting a parameter exchanger was failed.");
  }
  delete row;
  return nullptr;
}

CTransportFileEntry::CTransportFileEntry(CPexTransportParam* param,
                                         platform::http::Internet* network)
    : m_pNetwork(network) {
  m_hMutex = platform::CreateMutex(u"Mutex");
  m_nSequence = ++g_rowCounter;
  if (param != nullptr) {
    // The delivery id is checked first, so a parameter with both ids makes an upload row; with
    // neither, the direction is left unchanged.
    if (!param->m_strDeliveryId.empty()) {
      m_nDirection = TRANSPORT_UPLOAD;
    } else if (!param->m_strReceiveId.empty()) {
      m_nDirection = TRANSPORT_DOWNLOAD;
    }
  }
  m_tEntryTime = TransportNow();
  m_pParam = param;
}

CTransportFileEntry::~CTransportFileEntry() {
  // The worker uses the row until its thread ends: end it first.
  delete m_pTransfer;
  m_pTransfer = nullptr;

  while (!m_vUploadFileEntries.empty()) {
    CUploadFileEntry* entry = m_vUploadFileEntries.back();
    m_vUploadFileEntries.pop_back();
    if (entry == nullptr) continue;
    // The entry is marked invalid first, then its mutex is taken for up to a second so a current
    // holder can finish; on timeout the entry is deleted anyway.
    entry->m_bValid = 0;
    if (entry->m_hMutex &&
        platform::WaitForSingleObject(entry->m_hMutex.get(), kEntryMutexWaitMs) ==
            platform::kWaitObject0) {
      entry->m_hMutex->Release();
    }
    delete entry;
  }

  // The program's reference to a start request nobody took.
  ReleaseStartPair(nullptr, nullptr);
  // A request is still pending here only when neither exchanger exists, because ReleaseStartPair
  // otherwise takes it.
  if (m_pParam != nullptr && m_pParam->m_pPendingRequest != nullptr) {
    CTessaroPexCommand::releaseAndDelete(m_pParam->m_pPendingRequest);
    m_pParam->m_pPendingRequest = nullptr;
  }
  if (m_pUploadExchanger != nullptr) {
    // Each exchanger is torn down before it is deleted.
    m_pUploadExchanger->teardown();
    delete m_pUploadExchanger;
    m_pUploadExchanger = nullptr;
  }
  if (m_pDownloadExchanger != nullptr) {
    m_pDownloadExchanger->teardown();
    delete m_pDownloadExchanger;
    m_pDownloadExchanger = nullptr;
  }

  m_pProxyAuthHandler.reset();
  // The parameter is deleted only after the pending request and exchangers are handled, since
  // those steps read it.
  delete m_pParam;
  delete m_pSetting;
  for (CDownloadFileEntry* entry : m_vDownloadFileEntries) delete entry;
  m_vDownloadFileEntries.clear();
  m_hMutex.reset();
}

namespace {

// Creates, logs and starts one exchanger; null when it could not be made.
template <typename Exchanger>
Exchanger* StartExchanger(const PexServerSettings& server, const std::u16string& id,
                          std::u16string_view createdLine, std::u16string_view setupLine) {
  const engine_trace::Site site{kClass, u"_SetupPexParameterExchanger"};
  Exchanger* exchanger = Exchanger::create(server, id);
  // A failed create is returned as null without a trace line.
  if (exchanger == nullptr) return nullptr;
  // The session id is masked before it reaches the trace.
  engine_trace::Line(engine_trace::kDebug, site, __LINE__, createdLine, server.serverUrl,
                     platform::MaskSecret(server.sessionId), id, server.language,
                     server.connectTimeoutSec, server.sendTimeoutSec, server.receiveTimeoutSec);
  try {
    exchanger->start();
  } catch (...) {
    delete exchanger;
    throw;
  }
  engine_trace::Line(engine_trace::kDebug, site, __LINE__, setupLine);
  return exchanger;
}

}  // namespace

bool CTransportFileEntry::_SetupPexParameterExchanger() {
  // No parameter, or neither id, gives false, and CreateInstance then deletes the row.
  if (m_pParam == nullptr) return false;
  const CPexTransportParam& p = *m_pParam;
  const bool upload = !p.m_strDeliveryId.empty();
  if (!upload && p.m_strReceiveId.empty()) return false;
  m_pProxyAuthHandler = std::make_shared<CTessaroPexProxyAuthenticationUIHandlerImpl>();
  PexServerSettings server;
  server.serverUrl = p.m_strServerUrl;
  server.sessionId = p.m_strSessionId;
  server.userAgent = p.m_strClientDescription;
  server.language = p.m_strLanguage;
  server.appVersion = kAppVersion;
  server.connectTimeoutSec = static_cast<int>(p.m_nConnectTimeoutSec);
  server.sendTimeoutSec = static_cast<int>(p.m_nSendTimeoutSec);
  server.receiveTimeoutSec = static_cast<int>(p.m_nRecvTimeoutSec);
  server.uiHandler = m_pProxyAuthHandler;
  server.network = m_pNetwork;
  // Only one exchanger is made per row, chosen by the same id test as the direction in the
  // constructor.
  if (upload) {
    m_pUploadExchanger = StartExchanger<CTessaroUploadParameterExchanger>(
        server, p.m_strDeliveryId,
        u"Upload PEX created (url=%ls, sess=%ls, deliv=%ls, lang=%ls, ctimeo=%u, stimeo=%u, "
        u"rtimeo=%u).",
        u"Upload PEX setup.");
    return m_pUploadExchanger != nullptr;
  }
  m_pDownloadExchanger = StartExchanger<CTessaroDownloadParameterExchanger>(
      server, p.m_strReceiveId,
      u"Download PEX created (url=%ls, sess=%ls, receive=%ls, lang=%ls, ctimeo=%u, stimeo=%u, "
      u"rtimeo=%u).",
      u"Download PEX setup.");
  return m_pDownloadExchanger != nullptr;
}

void CTransportFileEntry::RequestStart() {
  const engine_trace::Site site{kClass, u"RequestStart"};
  // A request already pending stops here, so at most one start request is outstanding per row.
  if (m_pParam == nullptr || m_pParam->m_pPendingRequest != nullptr) return;
  engine_trace::Line(engine_trace::kDebug, site, __LINE__, u"preparing integer map ...");
  CTessaroPexIntParamList intParams;
  TessaroPexCooperationUtility::IntMapToPexParams(intParams, m_pParam->m_mapIntParams);
  engine_trace::Line(engine_trace::kDebug, site, __LINE__, u"preparing string map ...");
  CTessaroPexStrParamList strParams;
  TessaroPexCooperationUtility::StrMapToPexParams(strParams, m_pParam->m_mapStrParams);

  // The upload exchanger is preferred; the download one is used only when no upload exchanger
  // exists.
  const bool upload = m_pUploadExchanger != nullptr;
  CTessaroParameterExchanger* exchanger = m_pUploadExchanger;
  if (!upload) exchanger = m_pDownloadExchanger;
  if (exchanger == nullptr) return;
  engine_trace::Line(engine_trace::kDebug, site, __LINE__, u"requesting %s ... (up=%p, down=%p)",
                     upload ? u"StartUpload" : u"StartDownload", m_pUploadExchanger,
                     m_pDownloadExchanger);
  CTessaroPexRequestCommand* request = nullptr;
  if (upload) {
    request = CTessaroPexStartUploadRequest::create(
        m_pUploadExchanger->deliveryId(), exchanger->appVersion(), exchanger->appSignature(),
        strParams, intParams);
  } else {
    request = CTessaroPexStartDownloadRequest::create(
        m_pDownloadExchanger->receiveId(), exchanger->appVersion(), exchanger->appSignature(),
        strParams, intParams);
  }
  // A failed create pushes nothing and leaves no request pending.
  if (request == nullptr) return;
  try {
    exchanger->pushRequest(request);
  } catch (...) {
    CTessaroPexCommand::releaseAndDelete(request);
    throw;
  }
  // Recorded only after a successful push, so the destructor or ReleaseStartPair can release it
  // later.
  m_pParam->m_pPendingRequest = request;
  engine_trace::Line(engine_trace::kDebug, site, __LINE__, u"%s requested",
                     upload ? u"StartUpload" : u"StartDownload");
}

CTessaroPexRequestCommand* CTransportFileEntry::TakePendingStartRequest() {
  if (m_pParam == nullptr) return nullptr;
  // The caller takes the request; a second call returns null until RequestStart pushes another.
  CTessaroPexRequestCommand* request = m_pParam->m_pPendingRequest;
  m_pParam->m_pPendingRequest = nullptr;
  return request;
}

void CTransportFileEntry::ReleaseStartPair(CTessaroPexRequestCommand* request,
                                           CTessaroPexResponseCommand* response) {
  CTessaroParameterExchanger* exchanger = m_pUploadExchanger;
  if (exchanger == nullptr) exchanger = m_pDownloadExchanger;
  if (exchanger == nullptr) return;
  // Only a full pair is released as given. With either argument null, both are ignored and the
  // pending request is released with a null response. For example, a request with a null response
  // leaves that request alone.
  if (request != nullptr && response != nullptr) {
    exchanger->releasePair(request, response);
    return;
  }
  CTessaroPexRequestCommand* pending = TakePendingStartRequest();
  if (pending != nullptr) exchanger->releasePair(pending, nullptr);
}

// Several texts differ from the constant names: COLLECTION gives "Remove", DELETING gives
// "Cancel", and any other value gives "Unknown".
std::u16string CTransportFileEntry::StatusText(int status) {
  switch (status) {
    case PREPARATION:
      return u"Preparation";
    case WAITING:
      return u"Waiting";
    case RUNNING:
      return u"Running";
    case SUSPENDED:
      return u"Suspend";
    case COMPLETED:
      return u"Finished";
    case COLLECTION:
      return u"Remove";
    case TEMPORARY_ERROR:
      return u"Temporary Error";
    case DELETING:
      return u"Cancel";
    case CRITICAL_ERROR:
      return u"Critical Error";
    default:
      return u"Unknown";
  }
}

std::u16string CTransportFileEntry::GetStatusText() const { return StatusText(GetStatus()); }

int CTransportFileEntry::GetProgressPercent() const {
  uint64_t total = 0;
  if (m_nDirection == TRANSPORT_UPLOAD) {
    total = m_ullUploadTotalBytes;
  } else if (m_nDirection == TRANSPORT_DOWNLOAD) {
    total = m_ullDownloadTotalBytes;
  } else {
    return 0;
  }
  const uint64_t done = m_ullDoneBytes.load();
  // Done at or above the total gives 100, which also covers a zero total and avoids dividing by
  // zero. Otherwise the result truncates: 999 of 1000 bytes gives 99, and 250 of 1000 gives 25.
  if (done >= total) return 100;
  return static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(total));
}

// Writes without any check and always counts the write, even if the value is unchanged.
void CTransportFileEntry::SetStatus(int status) {
  m_nStatus.store(status);
  CountStatusWrite();
}

bool CTransportFileEntry::SetStatusUnless(int status, std::initializer_list<int> refused,
                                          int* found) {
  int current = m_nStatus.load();
  for (;;) {
    if (found != nullptr) *found = current;
    for (int value : refused) {
      if (current == value) return false;
    }
    // On failure compare_exchange_weak reloads current, so the refused list is checked again
    // against the fresh value. A spurious failure just loops. A refusal counts no write and leaves
    // found holding the value that blocked it.
    if (m_nStatus.compare_exchange_weak(current, status)) break;
  }
  CountStatusWrite();
  return true;
}

void CTransportFileEntry::CountStatusWrite() {
  {
    // The count changes under the lock before the notify, so a waiter testing its predicate under
    // the same lock cannot miss it.
    std::lock_guard<std::mutex> guard(m_waitLock);
    ++m_statusWrites;
  }
  m_waitChanged.notify_all();
}

uint64_t CTransportFileEntry::GetStatusWriteCount() const {
  std::lock_guard<std::mutex> guard(m_waitLock);
  return m_statusWrites;
}

// Callers take the count from GetStatusWriteCount first and re-read the status afterwards. The
// wait ends on a new write, a set cut flag, a DELETING status or the timeout.
void CTransportFileEntry::WaitForStatusWrite(uint64_t seenWrites, uint64_t ms,
                                             const std::atomic<bool>* cut) {
  std::unique_lock<std::mutex> lock(m_waitLock);
  // A deletion written just before the caller took its count must not be
  // waited out: a DELETING row ends every wait at once.
  m_waitChanged.wait_for(lock, std::chrono::milliseconds(ms), [&] {
    return m_statusWrites != seenWrites || (cut != nullptr && cut->load()) ||
           m_nStatus.load() == DELETING;
  });
}

void CTransportFileEntry::WakeStatusWaiters() {
  { std::lock_guard<std::mutex> guard(m_waitLock); }
  m_waitChanged.notify_all();
}
