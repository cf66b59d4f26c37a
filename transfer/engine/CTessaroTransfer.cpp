/*
 * Base of a transfer that runs on its own worker thread. Exec starts the thread; InternalRun
 * validates the values in Init, writes WAITING, waits for the controller, and runs passes until
 * CanRetry says stop. It then runs DoFinal and writes the closing status in
 * UpdateStatusOnShutdown. The atomic flags m_bCompleted, m_bFailed, m_bFailurePut and m_bFatal are
 * shared with EndWorker, which may run on another thread when the transfer is deleted. The status
 * writes that must not interleave take m_statusWriteLock. TryToExec and ExecOnce drive one
 * executor step with or without retries, and a newline-separated skipped-file list is kept as
 * text.
 */
#include "transfer/engine/CTessaroTransfer.h"

#include <algorithm>
#include <climits>

#include "common/KelvaneUtility.h"
#include "platform/error.h"
#include "platform/format.h"
#include "platform/mask.h"
#include "transfer/engine/CTessaroAccelerationModule.h"
#include "transfer/engine/CTessaroTransferRecorder.h"
#include "transfer/engine/CTessaroTransferStateController.h"
#include "transfer/engine/CTessaroTransferStateModifier.h"
#include "transfer/engine/CTessaroTransferWait.h"
#include "transfer/engine/EngineTrace.h"
#include "transfer/executors/CTessaroAccelerationParameters.h"
#include "transfer/executors/CTessaroExecutorArgument.h"
#include "transfer/executors/KelvaneAbstractExecutor.h"

namespace {

constexpr std::u16string_view kClass = u"CTessaroTransfer";

engine_trace::Site Site(std::u16string_view method) { return {kClass, method}; }

// Every checked value must be at least 1; the upper bound always holds for an int.
bool InSecondsRange(int value) { return value >= 1 && value <= INT_MAX; }

}  // namespace

CTessaroTransfer::CTessaroTransfer(CTessaroTransferSetup setup)
    : m_bAccRequested(setup.accRequested),
      m_nAccMultiplicity(setup.accMultiplicity),
      m_nFailureMessageId(setup.failureMessageId),
      m_pszUrl(std::move(setup.url)),
      m_pszAgent(std::move(setup.agent)),
      m_nConnectTimeoutSec(setup.connectTimeoutSec),
      m_nSendTimeoutSec(setup.sendTimeoutSec),
      m_nRecvTimeoutSec(setup.recvTimeoutSec),
      m_nRetryCount(setup.retryCount),
      m_nRetryIntervalSec(setup.retryIntervalSec),
      m_pAccParameters(std::move(setup.accParameters)),
      m_pRecorder(std::move(setup.recorder)),
      m_pController(std::move(setup.controller)),
      m_pModifier(std::move(setup.modifier)),
      m_pWait(std::move(setup.wait)),
      m_pszSessionId(std::move(setup.sessionId)),
      m_network(setup.network) {
  // The controller gets a borrowed pointer to the wait that m_pWait keeps owning. If the setup
  // lacks either one, no link is made.
  if (m_pController && m_pWait) m_pController->SetTransferWait(m_pWait.get());
}

CTessaroTransfer::~CTessaroTransfer() {
  // The worker is ended and joined first, so it never uses members that the destructor tears down.
  EndWorker();
  m_strSkippedFiles.clear();
  // The worker has ended: nothing opens a handle with the object any more.
  if (HANDLE options = m_hAccOptions.exchange(nullptr)) {
    CTessaroAccelerationModule::DisposeOptions(options);
  }
}

void CTessaroTransfer::EndWorker() {
  // A transfer that was never started, or whose EndWorker already ran, has no thread to join.
  if (!m_bStarted.load()) return;
  if (!m_bThreadEnded.load()) {
    const engine_trace::Site site = Site(u"EndWorker");
    engine_trace::Line(engine_trace::kInfo, site, __LINE__,
                       u"The transfer is deleted while its worker runs; ending the worker.");
    // Fatal makes CanRetry false, so the pass loop ends once its blocking calls return.
    m_bFatal = true;
    // Only a row that is neither completed nor failed gets the "[cancelled]" failure.
    if (!m_bCompleted.load() && !m_bFailed.load()) {
      UpdateStatusIntoFailed(FailureText(u"cancelled"));
    }
    // The wait, the network layer and the acceleration calls are each cancelled so that the worker
    // returns from whatever blocks it, and the Join below can finish.
    if (m_pWait) m_pWait->Cancel();
    m_network.CancelAll();
    CancelAccCalls();
  }
  m_thread.Join();
  // Cleared so that a second EndWorker, such as the destructor's after an explicit call, returns
  // at once.
  m_bStarted = false;
}

bool CTessaroTransfer::Exec() {
  const engine_trace::Site site = Site(u"Exec");
  engine_trace::Enter(site, __LINE__);
  // A second Exec starts no second thread and returns false.
  if (m_bStarted.load()) return engine_trace::Return(site, __LINE__, false);
  m_bStarted = true;
  // The stop token is ignored: the worker is ended only through the flags and cancels in
  // EndWorker.
  if (!m_thread.Start([this](std::stop_token) { return Run(this); })) {
    // The error is read straight after the failed start, before any other call can replace it.
    const uint32_t error = platform::GetLastError();
    m_bStarted = false;
    // Marked as ended and not started, so EndWorker has nothing to cancel or join.
    m_bThreadEnded = true;
    engine_trace::Line(engine_trace::kError, site, __LINE__,
                       u"The worker thread could not be started (%u).", error);
    // The row fails with the system error number in brackets after the loaded message.
    UpdateStatusIntoFailed(FailureText(platform::Format(u"%u", error)));
    return engine_trace::Return(site, __LINE__, false);
  }
  m_dwThreadId = m_thread.Id();
  return engine_trace::Return(site, __LINE__, true);
}

uint32_t CTessaroTransfer::Run(CTessaroTransfer* transfer) {
  const engine_trace::Site site = Site(u"Run");
  engine_trace::Enter(site, __LINE__);
  transfer->InternalRun();
  engine_trace::Return(site, __LINE__);
  return 0;
}

TransferResultCode CTessaroTransfer::Init() {
  const engine_trace::Site site = Site(u"Init");
  engine_trace::Enter(site, __LINE__);
  // The time-outs and the retry values, in this order, by the names the
  // start reply gives them. A failed check fails the row with the value
  // named, so that the user sees why it did not run.
  const struct {
    int value;
    std::u16string_view line;
    std::u16string_view field;
  } checks[] = {
      {m_nConnectTimeoutSec, u"INVALID CONNECTION TIMEOUT (sec=%d).", u"connectTimeOutSec"},
      {m_nSendTimeoutSec, u"INVALID SEND TIMEOUT (sec=%d).", u"sendTimeOutSec"},
      {m_nRecvTimeoutSec, u"INVALID RECV TIMEOUT (sec=%d).", u"recvTimeOutSec"},
      {m_nRetryCount, u"INVALID RETRY COUNT (count=%d).", u"transferRetryCount"},
      {m_nRetryIntervalSec, u"INVALID RETRY INTERVAL (sec=%d).", u"transferRetryIntervalSec"},
  };
  // The first failing check, in array order, is the one reported. For example, a connect time-out
  // of 0 together with a retry count of 0 reports only "[connectTimeOutSec=0]".
  for (const auto& check : checks) {
    if (!InSecondsRange(check.value)) {
      engine_trace::Line(engine_trace::kError, site, __LINE__, check.line, check.value);
      PutInvalidValue(check.field, check.value);
      return engine_trace::Return(site, __LINE__, RESULT_INVALID_PARAMETER);
    }
  }
  if (m_pszUrl.empty()) {
    engine_trace::Line(engine_trace::kError, site, __LINE__, u"INVALID SERVER URL (%s).", m_pszUrl);
    // The URL is checked only for emptiness; any non-empty text passes.
    PutFailure(FailureText(u"serverUrl="));
    return engine_trace::Return(site, __LINE__, RESULT_INVALID_PARAMETER);
  }
  if (m_pszSessionId.empty()) {
    // The id is masked in the log even though it is empty here.
    engine_trace::Line(engine_trace::kError, site, __LINE__, u"INVALID SESSION ID(%s).",
                       platform::MaskSecret(m_pszSessionId));
    PutFailure(FailureText(u"sessionId="));
    return engine_trace::Return(site, __LINE__, RESULT_INVALID_PARAMETER);
  }
  return engine_trace::Return(site, __LINE__, RESULT_OK);
}

void CTessaroTransfer::PutInvalidValue(std::u16string_view field, int value) {
  // For example, a field "sendTimeOutSec" with value -1 gives the loaded message, a line break and
  // "[sendTimeOutSec=-1]".
  PutFailure(FailureText(platform::Format(u"%s=%d", field, value)));
}

void CTessaroTransfer::InternalRun() {
  const engine_trace::Site site = Site(u"InternalRun");
  const TransferResultCode init = Init();
  // The failed check already stored a failure text, so UpdateStatusOnShutdown writes it as FAILED.
  if (init != RESULT_OK) {
    engine_trace::Line(engine_trace::kError, site, __LINE__,
                       u"TessaroTransfer::Run: INITIALIZATION FAILED (nInitResult=%d).", init);
    UpdateStatusOnShutdown();
  } else if (!m_pModifier->UpdateStatusIntoWaiting()) {
    m_bFatal = true;
    engine_trace::Line(engine_trace::kError, site, __LINE__,
                       u"TessaroTransfer::InternalRun: WAITING FAILED.");
    UpdateStatusOnShutdown();
  } else {
    engine_trace::Line(engine_trace::kDebug, site, __LINE__, u"WAITING ...");
    // Blocks until the controller lets the row run.
    m_pController->WaitForRunning();
    engine_trace::Line(engine_trace::kDebug, site, __LINE__, u"RUNNING ...");
    RunPasses();
    engine_trace::Line(engine_trace::kDebug, site, __LINE__, u"DONE.");
    // DoFinal runs after every pass has ended, however the passes ended.
    DoFinal();
    UpdateStatusOnShutdown();
  }
  // This is set last, so EndWorker sees a running worker until the closing status is written.
  m_bThreadEnded = true;
}

// Passes until the transfer cannot go on. A pass that ends with no flag set
// and no status written during it would only come back the same way: it
// fails for good. A pass ended by a reset of the acceleration handle starts
// again at once, but after m_nRetryCount such passes in a row that got the
// row no further (PassKeptProgress) the row takes a temporary error. A
// server that lost the session refuses it for good: when it refuses it the
// same way on kMaxRefusedResumptions resumptions in a row, with no byte
// moved since it first did, the row fails with the library's reason instead
// of resuming for ever.
void CTessaroTransfer::RunPasses() {
  const engine_trace::Site site = Site(u"InternalRun");
  int resetPasses = 0;
  std::optional<AccRefusal> refused;  // the refusal of the passes in a row
  int refusedResumptions = 0;
  bool resumed = false;  // the pass follows a temporary error
  for (;;) {
    // These snapshots tell afterwards whether this pass wrote a status or moved bytes.
    const uint64_t writesBefore = m_pWait->StatusWrites();
    const uint64_t movedBefore = m_pModifier->GetProgressCount();
    // Cleared so that m_accRefusal holds only what this pass met.
    m_accRefusal.reset();
    const TransferResultCode code = ResumingSupportLoop();
    // Checked before any counting, so a completed, failed, fatal or deleted transfer leaves at
    // once.
    if (!CanRetry()) break;
    const bool moved = m_pModifier->GetProgressCount() != movedBefore;
    // Movement, no refusal, or a different refusal restarts the count, and `refused` keeps the
    // refusal only when nothing moved. The same refusal with nothing moved counts only when the
    // pass followed a temporary stop. For example, refusal R is met on pass 1, and then on each
    // pass after a stop; the count rises 1, 2 and so on until it reaches kMaxRefusedResumptions.
    if (moved || !m_accRefusal || m_accRefusal != refused) {
      refused = moved ? std::nullopt : m_accRefusal;
      refusedResumptions = 0;
    } else if (resumed && ++refusedResumptions >= kMaxRefusedResumptions) {
      FailRefusedSession(*refused, refusedResumptions);
      break;
    }
    bool stopped = true;
    // If no status was written during the pass, every code but an acceleration shut-down fails for
    // good, with the code in hex, e.g. "[0x0012]".
    if (m_pWait->StatusWrites() == writesBefore) {
      if (code != RESULT_ACC_SHUT_DOWN) {
        engine_trace::Line(engine_trace::kError, site, __LINE__,
                           u"A pass ended without a result (0x%04X).", code);
        // A failure text already stored is kept rather than replaced by the bare code.
        if (!m_bFailurePut.load()) PutFailure(FailureText(platform::Format(u"0x%04X", code)));
        break;
      }
      // With m_nRetryCount 3, three reset passes in a row that keep no progress write a temporary
      // stop and set the counter back to 0. Init guarantees m_nRetryCount is at least 1.
      resetPasses = PassKeptProgress(moved) ? 0 : resetPasses + 1;
      stopped = false;
      if (resetPasses >= m_nRetryCount) {
        resetPasses = 0;
        UpdateStatusIntoTemporaryStopped();
        if (!CanRetry()) break;
        // The next pass counts as a resumption after a temporary error.
        stopped = true;
      }
    } else {
      // A pass that wrote a status clears the reset count and counts as stopped.
      resetPasses = 0;
    }
    resumed = stopped;
    // The flag marks every pass after the first as a resumption.
    m_pController->WaitForResuming();
    if (!CanRetry()) break;
    m_bResuming = true;
  }
}

void CTessaroTransfer::UpdateStatusOnShutdown() {
  const engine_trace::Site site{kClass, u"TessaroTransfer::UpdateStatusOnShutdown"};
  engine_trace::Enter(site, __LINE__);
  // A stored failure is written with the modifier's text. Failing that, the last failed step and
  // code are used, e.g. "[step:0x0005]". With no step recorded, only the loaded message is
  // written.
  if (m_bFailurePut.load()) {
    std::u16string text = m_pModifier->GetErrorMessage();
    if (text.empty()) {
      text = FailureText(
          m_strLastFailedMethod.empty()
              ? std::u16string()
              : platform::Format(u"%s:0x%04X", m_strLastFailedMethod, m_nLastFailedCode));
    }
    UpdateStatusIntoFailed(text);
  } else {
    const std::u16string warning = m_pModifier->GetWarningMessage();
    // A refused warning write is only logged; it does not make the transfer fatal.
    if (!warning.empty() && !m_pModifier->UpdateWarningMessage(warning)) {
      engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                         u"To set a warning message is failed.");
    }
    // Completion comes after the warning, so that the row shows both at once.
    if (m_bCompleted.load() && !m_pModifier->UpdateStatusIntoCompleted()) m_bFatal = true;
  }
  // The lock keeps this decision and write from interleaving with a failure or temporary-stop
  // write from another thread.
  std::lock_guard lock(m_statusWriteLock);
  // A row the user deleted ends in COLLECTION whatever the worker came to:
  // its completion or failure was refused while the row was DELETING, and
  // nobody else moves a DELETING row on. A refused write is only ever
  // refused for a DELETING row, which stays so until this write.
  if ((!m_bCompleted.load() && !m_bFailed.load()) || m_pController->IsDeleted()) {
    if (!m_pModifier->UpdateStatusIntoCollection()) m_bFatal = true;
  }
  engine_trace::Return(site, __LINE__);
}

bool CTessaroTransfer::IsRunnable() {
  const engine_trace::Site site{kClass, u"TessaroTransfer::IsRunnable"};
  engine_trace::Enter(site, __LINE__);
  // A stored failure text stops every further step, even while the controller still allows
  // running.
  const bool runnable = m_pController->IsRunnable() && !m_pController->IsDeleted() &&
                        !m_pController->IsSuspended() && !m_bFailurePut.load();
  return engine_trace::Return(site, __LINE__, runnable);
}

bool CTessaroTransfer::IsRunnableOrLog(std::u16string_view className, std::u16string_view method,
                                       std::u16string_view who) {
  // Same test as IsRunnable; only the log is made under the caller's class, method and label.
  if (IsRunnable()) return true;
  engine_trace::Line(engine_trace::kDebug, {className, method}, __LINE__,
                     u"The %s is not runnable (runnable=%d, suspended=%d, deleted=%d).", who,
                     m_pController->IsRunnable(), m_pController->IsSuspended(),
                     m_pController->IsDeleted());
  return false;
}

bool CTessaroTransfer::CanRetry() {
  const engine_trace::Site site{kClass, u"TessaroTransfer::CanRetry"};
  engine_trace::Enter(site, __LINE__);
  const bool deleted = m_pController->IsDeleted();
  engine_trace::Line(engine_trace::kDebug, site, __LINE__,
                     u"m_bCompleted=%d, m_bFatal=%d, m_bFailurePut=%d, m_bFailed=%d, isDeleted=%d",
                     m_bCompleted.load(), m_bFatal.load(), m_bFailurePut.load(), m_bFailed.load(),
                     deleted);
  // Retrying needs all five conditions clear.
  const bool can = !m_bCompleted.load() && !m_bFatal.load() && !m_bFailurePut.load() &&
                   !m_bFailed.load() && !deleted;
  return engine_trace::Return(site, __LINE__, can);
}

bool CTessaroTransfer::UpdateStatusIntoTemporaryStopped() {
  const engine_trace::Site site{kClass, u"TessaroTransfer::UpdateStatusIntoTemporaryStopped"};
  engine_trace::Enter(site, __LINE__);
  std::lock_guard lock(m_statusWriteLock);
  // A failed row stays failed; the stop comes too late for it.
  if (m_bFailed.load()) return engine_trace::Return(site, __LINE__, false);
  const bool written = m_pModifier->UpdateStatusIntoTemporaryStopped();
  // A refused stop write makes the transfer fatal, which ends the passes.
  if (!written) m_bFatal = true;
  return engine_trace::Return(site, __LINE__, written);
}

void CTessaroTransfer::UpdateStatusIntoFailed(const std::u16string& text) {
  const engine_trace::Site site{kClass, u"TessaroTransfer::UpdateStatusIntoFailed"};
  engine_trace::Enter(site, __LINE__);
  std::lock_guard lock(m_statusWriteLock);
  // The first failure written stays: the deletion's "[cancelled]" is not
  // replaced by what the worker meets after it, and the deletion does not
  // write over a failure of the worker. Failed before the status is
  // written, since the scheduler may delete the transfer as soon as it
  // sees CRITICAL_ERROR.
  if (m_bFailed.exchange(true)) {
    engine_trace::Return(site, __LINE__);
    return;
  }
  if (!m_pModifier->UpdateStatusIntoFailed(text)) {
    // A refused write clears the claim, so a later failure may still write. Fatal then ends the
    // passes.
    m_bFailed = false;
    m_bFatal = true;
  }
  engine_trace::Return(site, __LINE__);
}

void CTessaroTransfer::UpdateThroughputs() {
  const engine_trace::Site site{kClass, u"CTessaroTransfer::UpdateThroughputs"};
  engine_trace::Enter(site, __LINE__);
  // This is the only method here that tolerates a null modifier.
  if (m_pModifier) {
    m_pModifier->UpdateMeanThroughput();
    m_pModifier->UpdateTransportThroughput();
  }
  engine_trace::Return(site, __LINE__);
}

bool CTessaroTransfer::IsInterrupted() {
  // Unlike IsRunnable, this ignores the controller's runnable state and a stored failure text, but
  // it also counts fatal and failed.
  return m_pController->IsSuspended() || m_pController->IsDeleted() || m_bFatal.load() ||
         m_bFailed.load();
}

void CTessaroTransfer::LogInterrupted(KelvaneAbstractExecutor* executor, TransferResultCode code) {
  engine_trace::Line(engine_trace::kWarning, Site(u"TryToExec"), __LINE__,
                     u"TRANSFER FAILED OR INTERRUPTED (%s, %d, suspended=%d, deleted=%d, fatal=%d, "
                     u"failed=%d).",
                     executor->GetMethodName(), code, m_pController->IsSuspended(),
                     m_pController->IsDeleted(), m_bFatal.load(), m_bFailed.load());
}

TransferResultCode CTessaroTransfer::TryToExec(KelvaneAbstractExecutor* executor,
                                               CTessaroExecutorArgument* argument, int retryCount,
                                               int retryIntervalSec) {
  const engine_trace::Site site = Site(u"TryToExec");
  engine_trace::Enter(site, __LINE__);
  if (!IsRunnable()) {
    engine_trace::Line(engine_trace::kDebug, site, __LINE__,
                       u"The transfer is not runnable (runnable=%d, suspended=%d, deleted=%d).",
                       m_pController->IsRunnable(), m_pController->IsSuspended(),
                       m_pController->IsDeleted());
    return engine_trace::Return(site, __LINE__, RESULT_NOT_RUNNABLE);
  }
  // Every step goes through the transfer's own layer, which its deletion
  // cancels.
  argument->common.network = &m_network;
  uint32_t count = 0;
  bool keyRetry = false;
  int keyErrorsInRow = 0;
  for (;;) {
    // The first attempt, and an attempt after a transfer-key error, start without the interval
    // wait.
    if (count > 0 && !keyRetry) {
      // Seconds are widened to milliseconds without overflow, e.g. 5 becomes 5000.
      m_pWait->Wait(uint64_t{static_cast<uint32_t>(retryIntervalSec)} * 1000);
      if (IsInterrupted()) {
        LogInterrupted(executor, RESULT_NETWORK_ERROR);
        return engine_trace::Return(site, __LINE__, RESULT_TRANSFER_FAILED);
      }
    }
    keyRetry = false;
    // A failed Init returns without Dispose and records no failure text.
    if (executor->Init(argument) != 0) {
      return engine_trace::Return(site, __LINE__, RESULT_EXECUTOR_INIT_FAILED);
    }
    const TransferResultCode code = executor->Attempt();
    // The executor is disposed after every attempt, before the result is looked at.
    executor->Dispose();
    if (code == RESULT_OK) return engine_trace::Return(site, __LINE__, RESULT_OK);

    if (IsNetworkClassResult(code)) {
      if (IsInterrupted()) {
        LogInterrupted(executor, code);
        return engine_trace::Return(site, __LINE__, RESULT_TRANSFER_FAILED);
      }
      // A transfer-key error is retried at once with the new key, up to kMaxKeyErrorsInRow times
      // in a row, and does not use up a retry. Past that, it counts like a network error.
      if (code == RESULT_TRANSFER_KEY_ERROR && keyErrorsInRow < kMaxKeyErrorsInRow) {
        ++keyErrorsInRow;
        // The new key may be null; UpdateSessionTransferKey then keeps the old key.
        const char16_t* newKey = executor->GetNewTransferKey();
        engine_trace::Line(
            engine_trace::kWarning, site, __LINE__,
            u"RETRY BLOCK TRANSFER DUE TO TRANSFER KEY ERROR [newTransferAvailable=%u, "
            u"newTransferKey=%s].",
            executor->GetTransferAvailable(),
            newKey != nullptr ? platform::MaskSecret(newKey) : u"(null)");
        UpdateSessionTransferKey(newKey, executor->GetTransferAvailable());
        argument->UpdateTransferKey(TransferKey());
        keyRetry = true;
      } else {
        keyErrorsInRow = 0;
        engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                           u"RETRY BLOCK TRANSFER DUE TO NETWORK IO ERROR.");
        ++count;
      }
      // With retryCount 3, the third counted network error writes a temporary stop. A key retry
      // with nothing counted goes round again.
      if (count < static_cast<uint32_t>(retryCount)) continue;
      UpdateStatusIntoTemporaryStopped();
      return engine_trace::Return(site, __LINE__, RESULT_TRANSFER_FAILED);
    }

    // These two codes go back to the caller to handle, with no failure stored.
    if (code == RESULT_PATH_TOO_LONG || code == RESULT_ALREADY_EXISTS) {
      return engine_trace::Return(site, __LINE__, code);
    }

    const std::u16string method = executor->GetMethodName();
    // Kept for the fallback text that UpdateStatusOnShutdown builds.
    m_strLastFailedMethod = method;
    m_nLastFailedCode = code;
    std::u16string text = executor->GetErrorMessage();
    // No failure without a text: the step and its code stand in for one.
    if (text.empty()) text = FailureText(platform::Format(u"%s:0x%04X", method, code));
    PutFailure(text);
    engine_trace::Line(engine_trace::kError, site, __LINE__, u"TRANSFER FAILED (%s, %d, %s).",
                       method, code, text);
    return engine_trace::Return(site, __LINE__, RESULT_TRANSFER_FAILED);
  }
}

TransferResultCode CTessaroTransfer::ExecOnce(KelvaneAbstractExecutor* executor,
                                              CTessaroExecutorArgument* argument) {
  const engine_trace::Site site = Site(u"ExecOnce");
  engine_trace::Enter(site, __LINE__);
  // Each time-out is capped; 0 or less would mean no limit at all.
  for (int* timeout : {&argument->common.connectTimeout, &argument->common.sendTimeout,
                       &argument->common.receiveTimeout}) {
    // A value of 0 or less, or above the cap, becomes the cap; e.g. 0 gives kOnceTimeoutCapSec.
    // There is no runnable check and no retry.
    if (*timeout <= 0 || *timeout > kOnceTimeoutCapSec) *timeout = kOnceTimeoutCapSec;
  }
  argument->common.network = &m_network;
  if (executor->Init(argument) != 0) {
    return engine_trace::Return(site, __LINE__, RESULT_EXECUTOR_INIT_FAILED);
  }
  const TransferResultCode code = executor->Attempt();
  executor->Dispose();
  return engine_trace::Return(site, __LINE__, code);
}

CTessaroExecutorCommon CTessaroTransfer::CommonValues(const char16_t* sessionId,
                                                      const char16_t* transferKey) {
  CTessaroExecutorCommon common;
  // The url and agent point into members and stay valid only while the transfer lives and those
  // strings are unchanged. The session id and key are the caller's pointers.
  common.url = m_pszUrl.c_str();
  common.agent = m_pszAgent.c_str();
  common.connectTimeout = m_nConnectTimeoutSec;
  common.sendTimeout = m_nSendTimeoutSec;
  common.receiveTimeout = m_nRecvTimeoutSec;
  common.sessionId = sessionId;
  common.transferKey = transferKey;
  common.network = &m_network;
  return common;
}

void CTessaroTransfer::UpdateSessionTransferKey(const char16_t* newKey, uint32_t newAvailable) {
  // A null key leaves the stored key as it is; the available count is always replaced.
  if (newKey != nullptr) m_pszTransferKey = std::u16string(newKey);
  m_nTransferAvailable = newAvailable;
}

const char16_t* CTessaroTransfer::TransferKey() const {
  // Null until a key has been stored.
  return m_pszTransferKey ? m_pszTransferKey->c_str() : nullptr;
}

const char16_t* CTessaroTransfer::FileTransferSessionId() const {
  return m_pszFileTransferSessionId ? m_pszFileTransferSessionId->c_str() : nullptr;
}

void CTessaroTransfer::PutFailure(const std::u16string& text) {
  m_pModifier->PutErrorMessage(text);
  // The flag is set after the text, and it stops IsRunnable and CanRetry.
  m_bFailurePut = true;
}

std::u16string CTessaroTransfer::FailureText(std::u16string_view detail) const {
  // The detail "cancelled" gives the loaded message, "\r\n" and "[cancelled]". An empty message
  // gives only "[cancelled]"; an empty detail gives the message alone.
  std::u16string text = KelvaneUtility::LoadMessage(static_cast<uint32_t>(m_nFailureMessageId));
  if (!detail.empty()) {
    if (!text.empty()) text += u"\r\n";
    text += u"[" + std::u16string(detail) + u"]";
  }
  return text;
}

void CTessaroTransfer::PutListFailure(uint32_t listText, const std::u16string& list) {
  // The list goes in as it is, with no brackets, after the list heading and a blank line.
  PutFailure(KelvaneUtility::LoadMessage(static_cast<uint32_t>(m_nFailureMessageId)) + u"\r\n" +
             KelvaneUtility::LoadMessage(listText) + u"\n\n" + list);
}

void CTessaroTransfer::AppendSkkipedFilePath(const std::u16string& path) {
  engine_trace::Line(engine_trace::kInfo, Site(u"AppendSkkipedFilePath"), __LINE__,
                     u"A file is skipped (%s).", path);
  // Once the list is full, paths are only logged.
  if (m_bSkippedListFull) return;
  // A path is appended while the list's length is at most the limit, so the last path appended may
  // take it past the limit. The next call then adds the note once.
  if (m_strSkippedFiles.size() <= kSkippedListLimit) {
    m_strSkippedFiles += path + u"\n";
    return;
  }
  const std::u16string note = KelvaneUtility::LoadMessage(1428);
  // An empty note adds nothing, but the list is still marked full.
  if (!note.empty()) m_strSkippedFiles += u"\n" + note;
  m_bSkippedListFull = true;
}

void CTessaroTransfer::RemoveSkippedPath(std::u16string_view path) {
  const std::u16string line = std::u16string(path) + u"\n";
  for (size_t at = 0; at < m_strSkippedFiles.size();) {
    // Matching happens only at line starts and on the whole line with its "\n", so "a/b" does not
    // match inside "x/a/b" or "a/bc". Only the first match is removed.
    if (m_strSkippedFiles.compare(at, line.size(), line) == 0) {
      m_strSkippedFiles.erase(at, line.size());
      return;
    }
    const size_t end = m_strSkippedFiles.find(u'\n', at);
    // A last line without "\n", such as the note, ends the search.
    if (end == std::u16string::npos) return;
    at = end + 1;
  }
}

void CTessaroTransfer::MoveSkippedPaths(std::u16string_view from, std::u16string_view to) {
  // The slash keeps "ab/x" from moving when from is "a". For example, with from "a" and to "b",
  // the line "a/c\n" becomes "b/c\n", while "a\n" itself is kept.
  const std::u16string prefix = std::u16string(from) + u"/";
  std::u16string moved;
  size_t start = 0;
  while (start < m_strSkippedFiles.size()) {
    size_t end = m_strSkippedFiles.find(u'\n', start);
    // Each line keeps its own "\n", so the rebuilt list keeps every line break.
    end = end == std::u16string::npos ? m_strSkippedFiles.size() : end + 1;
    const std::u16string_view line =
        std::u16string_view(m_strSkippedFiles).substr(start, end - start);
    if (line.starts_with(prefix)) {
      moved += std::u16string(to) + u"/";
      moved += line.substr(prefix.size());
    } else {
      moved += line;
    }
    start = end;
  }
  m_strSkippedFiles = std::move(moved);
}
