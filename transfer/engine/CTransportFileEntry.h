#pragma once
// One upload or download request, which is also one row of the transport
// list: its start parameters, its exchanger, the transfer settings of the
// start reply, the file entries to send or receive, its status, byte counts,
// times, throughputs and the texts the user finally sees.
//
// The user-interface thread creates, lists, schedules and deletes rows. A
// row's worker reads it through its state controller and writes it through
// its state modifier. Status, done bytes, throughputs and times are atomics
// (a time is stored before the status it goes with); the error, warning and
// store-folder texts are read and written only through the accessors below,
// which copy under the row's lock. Every status write wakes the workers
// waiting on the row. A row deleted while it still holds its transfer deletes
// the transfer first, which ends and joins its worker.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "transfer/engine/LockedText.h"

class CDownloadFileEntry;
class CPexTransportParam;
class CTessaroDownloadParameterExchanger;
class CTessaroPexProxyAuthenticationUIHandlerImpl;
class CTessaroPexRequestCommand;
class CTessaroPexResponseCommand;
class CTessaroTransfer;
class CTessaroUploadParameterExchanger;
class CTransportSetting;
class CUploadFileEntry;

namespace platform::http {
class Internet;
}

// The direction of a row.
enum TransportDirection : int {
  TRANSPORT_UPLOAD = 1,
  TRANSPORT_DOWNLOAD = 2,
};

// The status of a row.
enum TransportEntryStatus : int32_t {
  PREPARATION = 0,       // new; the scheduler starts its worker on the next tick
  WAITING = 1,           // the worker waits until the scheduler lets it run
  RUNNING = 2,           // the worker may transfer
  SUSPENDED = 3,         // read like a pause; nothing sets it
  COMPLETED = 9,         // finished; the end command follows
  COLLECTION = 10,       // the worker ended neither completed nor failed
  TEMPORARY_ERROR = -1,  // network retries exhausted; retried after 60 s
  DELETING = -8,         // the user removes the row
  CRITICAL_ERROR = -9,   // failed for good; the error text is in the row
};

class CTransportFileEntry {
 public:
  // The application version the exchangers announce.
  static constexpr std::u16string_view kAppVersion = u"2.0.2.0";

  // Makes a row for the parameters (taking them over, also on failure) and
  // starts its exchanger; null when no exchanger could be set up. network:
  // the HTTP layer of the exchanger, null for the system's.
  static CTransportFileEntry* CreateInstance(CPexTransportParam* param,
                                             platform::http::Internet* network = nullptr);

  // Takes the parameters over; no exchanger yet.
  explicit CTransportFileEntry(CPexTransportParam* param,
                               platform::http::Internet* network = nullptr);
  virtual ~CTransportFileEntry();
  CTransportFileEntry(const CTransportFileEntry&) = delete;
  CTransportFileEntry& operator=(const CTransportFileEntry&) = delete;

  // Creates and starts the exchanger of the row's direction.
  bool _SetupPexParameterExchanger();
  // Queues StartUpload or StartDownload once.
  void RequestStart();
  // The pending start request, once; null afterwards or without one.
  CTessaroPexRequestCommand* TakePendingStartRequest();
  // Releases a start pair on the row's exchanger; without a request, the
  // pending start request (if any) with no response.
  void ReleaseStartPair(CTessaroPexRequestCommand* request, CTessaroPexResponseCommand* response);

  // "Preparation", "Waiting", ... for a status; "Unknown" for any other value.
  static std::u16string StatusText(int status);
  std::u16string GetStatusText() const;
  // 0-100: 100 once the done bytes reach the declared total (also a total of
  // 0), else the whole part of 100 * done / total.
  int GetProgressPercent() const;

  // The HTTP layer the row's exchanger and transfer use; null: the system's.
  platform::http::Internet* GetNetwork() const { return m_pNetwork; }

  // --- shared with the worker ----------------------------------------------
  int GetStatus() const { return m_nStatus.load(); }
  // Stores the status and wakes every worker waiting on the row.
  void SetStatus(int status);
  // Stores the status unless the row holds one of the refused values, in one
  // atomic step, so that a value the user-interface thread writes meanwhile
  // (DELETING) is never overwritten. False when refused; *found receives the
  // status the row held.
  bool SetStatusUnless(int status, std::initializer_list<int> refused, int* found = nullptr);

  std::u16string GetErrorMessage() const { return m_strErrorMessage.Get(); }
  void SetErrorMessage(std::u16string_view text) { m_strErrorMessage.Set(text); }
  std::u16string GetWarningMessage() const { return m_strWarningMessage.Get(); }
  void SetWarningMessage(std::u16string_view text) { m_strWarningMessage.Set(text); }
  std::u16string GetStoreFolder() const { return m_strStoreFolder.Get(); }
  void SetStoreFolder(std::u16string_view text) { m_strStoreFolder.Set(text); }

  // The number of status writes so far; a waiter compares it before and
  // after a wait.
  uint64_t GetStatusWriteCount() const;
  // Waits up to ms until the status is written after `seenWrites` writes, or
  // until *cut is set (and the waiters are woken); never while the row is
  // DELETING. 64-bit milliseconds.
  void WaitForStatusWrite(uint64_t seenWrites, uint64_t ms, const std::atomic<bool>* cut);
  // Wakes every waiter, for instance after a waiter's cut flag was set.
  void WakeStatusWaiters();

  // --- fields ------------------------------------------------------------------
  std::atomic<uint64_t> m_ullDoneBytes{0};
  int m_nDirection = 0;
  std::u16string m_strSubject;
  std::u16string m_strMessage;
  int64_t m_tEntryTime = 0;  // seconds since 1970
  // The proxy sign-in handler of the row's exchanger; the exchanger shares
  // it, so that an exchanger taken over for the end command outlives the row
  // safely.
  std::shared_ptr<CTessaroPexProxyAuthenticationUIHandlerImpl> m_pProxyAuthHandler;
  CTessaroUploadParameterExchanger* m_pUploadExchanger = nullptr;
  int m_nUploadFileCount = 0;
  uint64_t m_ullUploadTotalBytes = 0;
  std::u16string m_strAddressTo;
  std::vector<CUploadFileEntry*> m_vUploadFileEntries;  // owned
  // Paths of the start reply that were not registered for the delivery: no
  // entry was made for them; the uploader lists them for the user.
  std::vector<std::u16string> m_vRefusedUploadPaths;
  CTessaroDownloadParameterExchanger* m_pDownloadExchanger = nullptr;
  std::u16string m_strMessageId;
  std::u16string m_strFrom;
  int m_nDownloadFileCount = 0;
  uint64_t m_ullDownloadTotalBytes = 0;
  std::vector<CDownloadFileEntry*> m_vDownloadFileEntries;  // owned
  std::u16string m_strSaveFolder;
  int m_nDecryptionMethod = -1;
  std::u16string m_strDecryptionPassword;
  int m_nSequence = 0;
  int m_bErrorShown = 0;
  int m_bWarningShown = 0;
  int m_bCompletionNotified = 0;
  int m_bWorkerStarted = 0;
  // The row's transfer; deleted by the scheduler, or by the row's destructor
  // when it still holds one.
  CTessaroTransfer* m_pTransfer = nullptr;
  std::atomic<int64_t> m_tTemporaryErrorTime{0};
  std::atomic<int64_t> m_tStartTime{0};
  std::atomic<int64_t> m_tCompletionTime{0};
  std::atomic<uint64_t> m_ullTransportThroughput{0};
  std::atomic<uint64_t> m_ullMeanThroughput{0};
  int m_bAccelerationRequested = 0;
  int m_nAccMultiplicity = 0;
  std::shared_ptr<platform::Mutex> m_hMutex;  // the named mutex "Mutex"
  CTransportSetting* m_pSetting = nullptr;    // owned
  CPexTransportParam* m_pParam = nullptr;     // owned

 private:
  void CountStatusWrite();

  std::atomic<int32_t> m_nStatus{PREPARATION};
  LockedText m_strErrorMessage;
  LockedText m_strWarningMessage;
  LockedText m_strStoreFolder;
  mutable std::mutex m_waitLock;
  std::condition_variable m_waitChanged;
  uint64_t m_statusWrites = 0;
  platform::http::Internet* m_pNetwork = nullptr;
};

// Seconds since 1970 (UTC) by the platform's wall clock, which tests can fix.
int64_t TransportNow();
