/*
 * Implements both default controllers once, as a template over the direction base, and answers
 * every question from the row's current status. WaitForRunning and WaitForResuming share one
 * polling loop. That loop waits on the transfer's wait when one is set, and otherwise on a row
 * status wait that the controller builds on first use and owns. Once the loop ends, WaitForRunning
 * also stamps the start time into the row and into the recorder. The mean throughput in the
 * modifier is later computed from the recorder's start time.
 */
#include "transfer/engine/CTessaroTransferStateController.h"

#include "platform/clock.h"
#include "transfer/engine/CTessaroTransferRecorder.h"
#include "transfer/engine/CTessaroTransferWait.h"
#include "transfer/engine/CTransportFileEntry.h"
#include "transfer/engine/EngineTrace.h"

namespace {

constexpr uint64_t kPollMs = 500;

// The statuses that end a wait for running.
bool RunningOrEnded(int status) {
  // The ended statuses are included so that a worker whose row completed, failed or was deleted
  // while it waited stops waiting. Any status not listed here, SUSPENDED and TEMPORARY_ERROR among
  // them, keeps the loop going.
  return status == RUNNING || status == COMPLETED || status == COLLECTION ||
         status == CRITICAL_ERROR || status == DELETING;
}

}  // namespace

CTessaroTransferStateController::~CTessaroTransferStateController() = default;
CTessaroDownloadStateController::CTessaroDownloadStateController() = default;
CTessaroDownloadStateController::~CTessaroDownloadStateController() = default;
CTessaroUploadStateController::CTessaroUploadStateController() = default;
CTessaroUploadStateController::~CTessaroUploadStateController() = default;

template <typename Base>
CTessaroDefaultStateController<Base>::CTessaroDefaultStateController(
    std::u16string_view className, CTransportFileEntry* row, CTessaroTransferRecorder* recorder)
    : m_className(className), m_pEntry(row), m_pRecorder(recorder) {}

template <typename Base>
CTessaroDefaultStateController<Base>::~CTessaroDefaultStateController() = default;

template <typename Base>
CTessaroTransferWait& CTessaroDefaultStateController<Base>::TheWait() {
  if (this->m_pWait != nullptr) return *this->m_pWait;
  // Built once on first need and reused by every later wait; it lives as long as the controller.
  if (!m_pOwnWait) m_pOwnWait = std::make_unique<CTessaroRowStatusWait>(*m_pEntry);
  return *m_pOwnWait;
}

template <typename Base>
bool CTessaroDefaultStateController<Base>::IsRunnable() {
  const engine_trace::Site site{m_className, u"IsRunnable"};
  engine_trace::Enter(site, __LINE__);
  return engine_trace::Return(site, __LINE__, m_pEntry->GetStatus() == RUNNING);
}

template <typename Base>
void CTessaroDefaultStateController<Base>::WaitWhileNotRunning() {
  CTessaroTransferWait& wait = TheWait();
  // The status is checked before each wait, so a row already running returns at once. Each wait
  // ends after at most 500 ms or earlier when woken. A cancelled wait ends the loop even though
  // the row is not running.
  while (!RunningOrEnded(m_pEntry->GetStatus()) && !wait.IsCancelled()) {
    wait.Wait(kPollMs);
  }
}

template <typename Base>
void CTessaroDefaultStateController<Base>::WaitForRunning() {
  const engine_trace::Site site{m_className, u"WaitForRunning"};
  engine_trace::Enter(site, __LINE__);
  WaitWhileNotRunning();
  // The start time is written however the loop ended, whether the row runs, has ended or the wait
  // was cancelled.
  const int64_t start = TransportNow();
  m_pEntry->m_tStartTime = start;
  engine_trace::Line(engine_trace::kDebug, {u"", u""}, __LINE__, u"START TIME : %d", start);
  // The recorder takes system time; the modifier divides the done bytes by the time since then.
  // Without a recorder, only the row's own start time is set.
  if (m_pRecorder != nullptr) m_pRecorder->SetStartTime(platform::GetSystemTime());
  engine_trace::Return(site, __LINE__);
}

template <typename Base>
bool CTessaroDefaultStateController<Base>::IsSuspended() {
  const engine_trace::Site site{m_className, u"IsSuspended"};
  engine_trace::Enter(site, __LINE__);
  const int status = m_pEntry->GetStatus();
  // A temporary error counts as suspended, so the worker treats it like a pause.
  return engine_trace::Return(site, __LINE__, status == SUSPENDED || status == TEMPORARY_ERROR);
}

template <typename Base>
void CTessaroDefaultStateController<Base>::WaitForResuming() {
  const engine_trace::Site site{m_className, u"WaitForResuming"};
  engine_trace::Enter(site, __LINE__);
  WaitWhileNotRunning();
  engine_trace::Return(site, __LINE__);
}

template <typename Base>
bool CTessaroDefaultStateController<Base>::IsDeleted() {
  const engine_trace::Site site{m_className, u"IsDeleted"};
  engine_trace::Enter(site, __LINE__);
  return engine_trace::Return(site, __LINE__, m_pEntry->GetStatus() == DELETING);
}

// Explicit instantiations, needed because the template's members are defined only in this file.
template class CTessaroDefaultStateController<CTessaroDownloadStateController>;
template class CTessaroDefaultStateController<CTessaroUploadStateController>;

CTessaroDefaultDownloadStateController::CTessaroDefaultDownloadStateController(
    CTransportFileEntry* row, CTessaroTransferRecorder* recorder)
    : CTessaroDefaultStateController(u"CTessaroDefaultDownloadStateController", row, recorder) {}

CTessaroDefaultUploadStateController::CTessaroDefaultUploadStateController(
    CTransportFileEntry* row, CTessaroTransferRecorder* recorder)
    : CTessaroDefaultStateController(u"CTessaroDefaultUploadStateController", row, recorder) {}
