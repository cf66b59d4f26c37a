#pragma once
// The base of the downloader and the uploader: the life of a transfer's
// worker thread (initialise, mark the row waiting, wait until the scheduler
// lets it run, run passes of the transfer and resume them while that makes
// sense, finish, leave the row in its final state), the retry policy of
// every line-protocol step (TryToExec), the acceleration handle on failure
// and the texts a transfer collects for the user.
//
// The transfer reads its row only through its state controller and writes
// it only through its state modifier. The user-interface thread calls Exec,
// UpdateThroughputs and the destructor; everything else runs on the worker.
// Deleting a transfer marks it fatal, cuts its waits, its HTTP request and
// its calls into the acceleration library short, fails the row (unless it
// completed or failed) and joins the worker: it never detaches, and never
// waits out a network time-out.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/thread.h"
#include "plov/plov_api.h"
#include "transfer/engine/CTessaroCancellableInternet.h"
#include "transfer/engine/CTessaroTransferRecorder.h"
#include "transfer/engine/CTessaroTransferStateController.h"
#include "transfer/engine/CTessaroTransferStateModifier.h"
#include "transfer/engine/CTessaroTransferWait.h"
#include "transfer/executors/CTessaroAccelerationParameters.h"
#include "transfer/executors/CTessaroExecutorCommon.h"
#include "transfer/executors/TransferResultCode.h"

class CTessaroExecutorArgument;
class KelvaneAbstractExecutor;

// What a transfer is made of: the values its subclass and its factory give.
struct CTessaroTransferSetup {
  std::u16string url;        // the transfer server
  std::u16string agent;      // user agent
  std::u16string sessionId;  // the Pex session id of the row's settings
  int connectTimeoutSec = 0;
  int sendTimeoutSec = 0;
  int recvTimeoutSec = 0;
  int retryCount = 0;        // attempts network errors may consume per step
  int retryIntervalSec = 0;  // pause before a counted retry
  int failureMessageId = 0;  // 1405 for a download, 1402 for an upload
  bool accRequested = false;
  int accMultiplicity = 0;
  std::unique_ptr<CTessaroAccelerationParameters> accParameters;
  std::unique_ptr<CTessaroTransferRecorder> recorder;
  std::unique_ptr<CTessaroTransferStateController> controller;
  std::unique_ptr<CTessaroTransferStateModifier> modifier;
  // The transfer's one wait; the factory makes it on the row.
  std::unique_ptr<CTessaroTransferWait> wait;
  // The HTTP layer of the steps; null: the system's.
  platform::http::Internet* network = nullptr;
};

class CTessaroTransfer {
 public:
  // At most this many transfer key errors in a row are retried at once; the
  // next one counts as a network error.
  static constexpr int kMaxKeyErrorsInRow = 100;
  // Each time-out of a step run by ExecOnce is capped at this many seconds.
  static constexpr int kOnceTimeoutCapSec = 5;
  // The skipped-file list takes paths while it holds at most this many units.
  static constexpr size_t kSkippedListLimit = 2048;
  // A row resumed this many times in a row whose acceleration session the
  // server refuses the same way each time, without a byte moved, fails.
  static constexpr int kMaxRefusedResumptions = 3;

  // Why the library could not use the acceleration session: the server
  // refused it (ERROR_CONNECTION_REFUSED) or reset it with a status.
  struct AccRefusal {
    uint32_t error = 0;
    uint32_t status = 0;  // the server's reset status; 0 when none
    bool operator==(const AccRefusal&) const = default;
  };

  // Joins the worker if a subclass has not done so already.
  virtual ~CTessaroTransfer();
  CTessaroTransfer(const CTessaroTransfer&) = delete;
  CTessaroTransfer& operator=(const CTessaroTransfer&) = delete;

  // Checks the common values: the time-outs, retry count and interval in
  // 1..2147483647, the URL and the session id not empty.
  virtual TransferResultCode Init();
  // One pass of the transfer, resuming when m_bResuming is set; its result
  // is the code it ended with.
  virtual TransferResultCode ResumingSupportLoop() = 0;
  // The end of the transfer after the last pass.
  virtual void DoFinal() = 0;
  // Leaves the row in its final state: the failure text, else the collected
  // warning; completion; else COLLECTION.
  virtual void UpdateStatusOnShutdown();
  // Whether the pass that a reset of the acceleration session ended got the
  // row further, given whether it moved bytes: passes that get nowhere are
  // bounded by the retry count. The bytes a download moved are its own; an
  // upload counts only what the server says it kept.
  virtual bool PassKeptProgress(bool moved) { return moved; }

  // Starts the worker. A worker that cannot start fails the row with the
  // failure text and the system's error number.
  bool Exec();
  static uint32_t Run(CTessaroTransfer* transfer);

  bool IsRunnable();
  bool CanRetry();
  bool UpdateStatusIntoTemporaryStopped();
  void UpdateStatusIntoFailed(const std::u16string& text);
  // Mean and transport throughput into the row; the scheduler's tick.
  void UpdateThroughputs();

  // One line-protocol step with the retry policy.
  TransferResultCode TryToExec(KelvaneAbstractExecutor* executor,
                               CTessaroExecutorArgument* argument, int retryCount,
                               int retryIntervalSec);
  // The values every step of this transfer starts from: its URL, agent,
  // time-outs and HTTP layer, with the step's session id and key (either may
  // be null).
  CTessaroExecutorCommon CommonValues(const char16_t* sessionId, const char16_t* transferKey);
  // One attempt of a step without the runnable check, each time-out capped
  // at kOnceTimeoutCapSec (the downloader's closing report). Like every step,
  // it goes through the transfer's HTTP layer, so the transfer's deletion
  // ends it at once.
  TransferResultCode ExecOnce(KelvaneAbstractExecutor* executor,
                              CTessaroExecutorArgument* argument);
  void UpdateSessionTransferKey(const char16_t* newKey, uint32_t newAvailable);

  // `state` (when given) gets what the library tells of a failed close:
  // CheckAccShutdownState's code with RESULT_OK as its default (so also
  // RESULT_OK when the close succeeded, when the server's final error was
  // put as the row's failure, or when the library could not tell).
  bool CloseAccHandle(bool ignoreState, TransferResultCode* state = nullptr);
  void ShutdownAccHandle();
  // Whether the library still holds m_hAcc (false once it has let it go).
  bool AccHandleKnown() const;
  // Why the library's session stopped: the server's reset or shutdown (its
  // reason put as the row's failure), `defaultCode` when the library cannot
  // tell, and `aliveCode` when the session was neither reset nor shut down:
  // a lost connection for a call that failed, but for a wait of the
  // transfer's own that ran out on a live handle the caller's code, since
  // resuming would mend nothing.
  TransferResultCode CheckAccShutdownState(TransferResultCode defaultCode,
                                           TransferResultCode aliveCode = RESULT_NETWORK_ERROR);
  void SetAccError(const std::u16string& text);
  // With acceleration requested: the start reply's acceleration values
  // that the library would refuse or misread fail the row with the value
  // named (the direction's names of the block size and handle time-out
  // given), before any connection. 0 or RESULT_INVALID_PARAMETER.
  TransferResultCode CheckAccValues(std::u16string_view divSizeField,
                                    std::u16string_view handleTimeoutField);
  // Writes the transfer's values, in the library's order, with the block
  // size under blockSizeOption (13 to read, 12 to write), into the
  // transfer's own options object (AccOptions). 0 or RESULT_SETUP_FAILED.
  TransferResultCode AccSetupDefaults(uint32_t blockSizeOption);
  // The options object that every open of this transfer is given: a copy of
  // the library's defaults made at the first call, which carries the
  // transfer's cancel mark. Null (the defaults, without a mark) when the
  // library cannot make one. Worker thread only.
  HANDLE AccOptions();
  // Ends every call into the acceleration library that the transfer makes,
  // now or later, at once: an open in progress, and every wait of the
  // transfer's handles (a close, a find, a gather write). The calls fail
  // with ERROR_CANCELLED. For a row that is being deleted; any thread.
  void CancelAccCalls();
  // An acceleration URL from "<server URL>acc/...": the scheme becomes
  // "plovs" for a text beginning with "https:", else "plov".
  static TransferResultCode AccSchemeUrl(const std::u16string& text, std::u16string* url);
  // The code of a handle the library would not open or a per-item call
  // that failed: a lost or refused connection (12002, 170, 1225, 6) is asked
  // of the handle's shutdown state with 0x4002, anything else is other.
  TransferResultCode AccFailure(TransferResultCode other);
  // Seconds as the library's milliseconds, saturating below "not set".
  static uint32_t AccMilliseconds(uint32_t seconds);
  // A time-out of the start reply that may be "not given" (-1, all ones) as
  // the library's milliseconds: the given seconds, or the library's own
  // default when not given. Every use of such a time-out reads it here, the
  // options the library is given and the transfer's own bounds alike.
  static uint32_t AccTimeoutMs(uint32_t seconds, uint32_t libraryDefaultMs);
  // The set-up (option 14) and handle (option 15) time-outs of this
  // transfer, ms; the library's defaults without acceleration parameters.
  uint32_t AccSetupTimeoutMs() const;
  uint32_t AccHandleTimeoutMs() const;
  void AppendSkkipedFilePath(const std::u16string& path);
  // The listed paths below the folder `from` are shown below `to` instead:
  // the folder they were received into was renamed.
  void MoveSkippedPaths(std::u16string_view from, std::u16string_view to);
  // A listed path leaves the list (its first line that is exactly it).
  void RemoveSkippedPath(std::u16string_view path);

  // The failure text of the transfer (text m_nFailureMessageId), followed by
  // "\r\n[" detail "]" when there is a detail.
  std::u16string FailureText(std::u16string_view detail) const;
  // Fails the row naming items: the failure text, then text `listText` and
  // `list` (the items, each ending in "\n").
  void PutListFailure(uint32_t listText, const std::u16string& list);

  bool IsThreadEnded() const { return m_bThreadEnded.load(); }
  // The worker's thread id once Exec has started it, else 0; read on the
  // thread that called Exec.
  uint32_t GetWorkerThreadId() const { return m_dwThreadId; }
  CTessaroTransferStateController* GetController() const { return m_pController.get(); }
  CTessaroTransferStateModifier* GetModifier() const { return m_pModifier.get(); }
  CTessaroTransferRecorder* GetRecorder() const { return m_pRecorder.get(); }
  CTessaroTransferWait* GetWait() const { return m_pWait.get(); }
  // The HTTP layer every step of this transfer uses.
  platform::http::Internet& Network() { return m_network; }
  const char16_t* TransferKey() const;
  const char16_t* FileTransferSessionId() const;

 protected:
  explicit CTessaroTransfer(CTessaroTransferSetup setup);
  // Every subclass destructor calls this first, while the subclass still
  // exists for the worker: marks the transfer fatal, fails the row with the
  // failure text and "[cancelled]" unless it completed or failed, cuts the
  // waits and HTTP requests short and joins the worker.
  void EndWorker();
  void InternalRun();
  void PutFailure(const std::u16string& text);
  // The failure of a start-reply value that Init refuses: the failure text
  // with "[field=value]".
  void PutInvalidValue(std::u16string_view field, int value);
  // IsRunnable, with the DEBUG line "The <who> is not runnable (...)." under
  // the site when it is not.
  bool IsRunnableOrLog(std::u16string_view className, std::u16string_view method,
                       std::u16string_view who);

  // Values of the transfer.
  bool m_bAccRequested = false;
  int m_nAccMultiplicity = 0;
  bool m_bAccGranted = false;
  HANDLE m_hAcc = INVALID_HANDLE_VALUE;
  int m_nFailureMessageId = 0;
  uint32_t m_dwThreadId = 0;
  std::atomic<bool> m_bResuming{false};
  std::atomic<bool> m_bThreadEnded{false};
  std::atomic<bool> m_bFatal{false};
  std::atomic<bool> m_bFailurePut{false};
  std::atomic<bool> m_bFailed{false};
  std::atomic<bool> m_bCompleted{false};
  std::u16string m_pszUrl;
  std::u16string m_pszAgent;
  int m_nConnectTimeoutSec = 0;
  int m_nSendTimeoutSec = 0;
  int m_nRecvTimeoutSec = 0;
  int m_nRetryCount = 0;
  int m_nRetryIntervalSec = 0;
  std::unique_ptr<CTessaroAccelerationParameters> m_pAccParameters;
  std::unique_ptr<CTessaroTransferRecorder> m_pRecorder;
  std::unique_ptr<CTessaroTransferStateController> m_pController;
  std::unique_ptr<CTessaroTransferStateModifier> m_pModifier;
  std::unique_ptr<CTessaroTransferWait> m_pWait;
  std::u16string m_strSkippedFiles;
  bool m_bSkippedListFull = false;
  std::u16string m_pszSessionId;
  std::optional<std::u16string> m_pszFileTransferSessionId;
  std::optional<std::u16string> m_pszTransferKey;
  uint32_t m_nTransferAvailable = 0;

 private:
  // The retry loop of InternalRun.
  void RunPasses();
  // Sets the cancel mark of the transfer's options object.
  static void MarkCancelled(HANDLE options);
  bool IsInterrupted();
  void LogInterrupted(KelvaneAbstractExecutor* executor, TransferResultCode code);
  // Remembers a refusal of the session for the pass, from the error of a
  // failed library call and what the shutdown state made of it.
  void NoteAccRefusal(uint32_t error, TransferResultCode state);
  // Fails the row for a session refused on every resumption.
  void FailRefusedSession(const AccRefusal& refusal, int resumptions);

  CTessaroCancellableInternet m_network;
  // The options object of AccOptions (null until made), and whether
  // CancelAccCalls has run: whichever of the two comes second marks it.
  std::atomic<HANDLE> m_hAccOptions{nullptr};
  std::atomic<bool> m_bAccCancelled{false};
  // Orders the status writes of the worker and of the deletion: a failure
  // once written stays, and no later write of the worker replaces it.
  std::mutex m_statusWriteLock;
  platform::Thread m_thread;
  std::atomic<bool> m_bStarted{false};
  // The last step that failed, for a failure text that has none.
  std::u16string m_strLastFailedMethod;
  TransferResultCode m_nLastFailedCode = 0;
  // The refusal of the acceleration session in the current pass, if any.
  std::optional<AccRefusal> m_accRefusal;
};
