/*
 * Implements both default modifiers as one template over the direction base; IsDownload is fixed
 * at compile time by that base. Every status write except COLLECTION goes through WriteStatus.
 * WriteStatus runs a preparation step, then a conditional write that is refused while the row is
 * DELETING, SUSPENDED or COLLECTION. Counted bytes go into both the row's done bytes and the
 * progress counter. Transport blocks also go into the recorder, which gives the one-second
 * throughput. Each change to the done bytes refreshes the mean throughput from the recorder's
 * start time. Every public method returns true, whether or not its write took place.
 */
#include "transfer/engine/CTessaroTransferStateModifier.h"

#include <type_traits>

#include "common/KelvaneUtility.h"
#include "platform/clock.h"
#include "transfer/engine/CTessaroTransferRecorder.h"
#include "transfer/engine/CTransportFileEntry.h"
#include "transfer/engine/EngineTrace.h"

namespace {

// The lines of the default modifiers go to the log without class and method.
constexpr engine_trace::Site kPlain{u"", u""};

// Identifiers of the message texts loaded through KelvaneUtility::LoadMessage when, at completion,
// the moved bytes differ from the declared total; one is for downloads, one for uploads.
constexpr uint32_t kTextDownloadSizeDiffers = 1410;
constexpr uint32_t kTextUploadSizeDiffers = 1409;

}  // namespace

// --- the root ----------------------------------------------------------------

CTessaroTransferStateModifier::~CTessaroTransferStateModifier() = default;

CTessaroDownloadStateModifier::CTessaroDownloadStateModifier() = default;
CTessaroDownloadStateModifier::~CTessaroDownloadStateModifier() = default;
CTessaroUploadStateModifier::CTessaroUploadStateModifier() = default;
CTessaroUploadStateModifier::~CTessaroUploadStateModifier() = default;

// --- the default modifiers -----------------------------------------------------

template <typename Base>
CTessaroDefaultStateModifier<Base>::CTessaroDefaultStateModifier(CTransportFileEntry* row,
                                                                 CTessaroTransferRecorder* recorder)
    : m_pEntry(row), m_pRecorder(recorder) {}

template <typename Base>
CTessaroDefaultStateModifier<Base>::~CTessaroDefaultStateModifier() = default;

template <typename Base>
bool CTessaroDefaultStateModifier<Base>::IsDownload() const {
  // Decided at compile time: true only for the instantiation over the download base.
  return std::is_same_v<Base, CTessaroDownloadStateModifier>;
}

namespace {

std::u16string_view ClassOf(bool download) {
  return download ? u"CTessaroDefaultDownloadStateModifier" : u"CTessaroDefaultUploadStateModifier";
}

std::u16string_view WordOf(bool download) { return download ? u"DOWNLOAD" : u"UPLOAD"; }

}  // namespace

template <typename Base>
template <typename Before>
bool CTessaroDefaultStateModifier<Base>::WriteStatus(int status, int line, Before before) {
  // A collected row is gone for its worker: a failure that the transfer's
  // deletion writes after the worker's last write must not bring it back.
  const int current = m_pEntry->GetStatus();
  // The early check keeps before() from writing times or texts into a row that is already refused.
  // SetStatusUnless repeats the check in one step with the write, so a DELETING set between the
  // two checks still wins; before()'s writes then remain in the row.
  if (current != DELETING && current != SUSPENDED && current != COLLECTION) {
    before();
    if (m_pEntry->SetStatusUnless(status, {DELETING, SUSPENDED, COLLECTION})) return true;
  }
  // Both kinds of refusal end here and give false to the caller; the public methods still return
  // true.
  engine_trace::Line(engine_trace::kWarning, kPlain, line,
                     u"%s ENTRY STATUS : NOT UPDATED BECAUSE USER DELETING THE ENTRY",
                     WordOf(IsDownload()));
  return false;
}

template <typename Base>
bool CTessaroDefaultStateModifier<Base>::UpdateStatusIntoWaiting() {
  const engine_trace::Site site{ClassOf(IsDownload()), u"UpdateStatusIntoWaiting"};
  engine_trace::Enter(site, __LINE__);
  // Nothing to prepare for WAITING; the info line is written only when the status really changed.
  if (WriteStatus(WAITING, __LINE__, [] {})) {
    engine_trace::Line(engine_trace::kInfo, kPlain, __LINE__, u"%s ENTRY STATUS : WAITING",
                       WordOf(IsDownload()));
  }
  return engine_trace::Return(site, __LINE__, true);
}

template <typename Base>
bool CTessaroDefaultStateModifier<Base>::UpdateStatusIntoCompleted() {
  const engine_trace::Site site{ClassOf(IsDownload()), u"UpdateStatusIntoCompleted"};
  engine_trace::Enter(site, __LINE__);
  const bool written = WriteStatus(COMPLETED, __LINE__, [&] {
    const uint64_t total =
        IsDownload() ? m_pEntry->m_ullDownloadTotalBytes : m_pEntry->m_ullUploadTotalBytes;
    // A download whose reply declared no size (a whole message has no data
    // paths to add up) has nothing to compare with.
    const bool declared = !IsDownload() || total != 0;
    if (declared && m_pEntry->m_ullDoneBytes.load() != total) {
      engine_trace::Line(IsDownload() ? engine_trace::kWarning : engine_trace::kError, kPlain,
                         __LINE__,
                         u"The total size of transfered bytes is not equals to declared one.");
      this->AppendWarningMessageOnce(KelvaneUtility::LoadMessage(
          IsDownload() ? kTextDownloadSizeDiffers : kTextUploadSizeDiffers));
      // The done bytes are forced to the declared total, so a completed row shows exactly its
      // declared size.
      m_pEntry->m_ullDoneBytes = total;
    }
    // The collected warning reaches the row before the status that makes the
    // scheduler show it.
    const std::u16string warning = this->GetWarningMessage();
    // An empty collected warning leaves the row's existing warning as it was.
    if (!warning.empty()) m_pEntry->SetWarningMessage(warning);
    // Stored before the status, so a reader that sees COMPLETED also finds the completion time.
    m_pEntry->m_tCompletionTime = TransportNow();
  });
  if (written) {
    engine_trace::Line(engine_trace::kDebug, kPlain, __LINE__, u"COMPLETE TIME : %d",
                       m_pEntry->m_tCompletionTime.load());
    // The final mean is computed from the current system time, not from the completion time just
    // stored.
    UpdateMeanThroughput();
    engine_trace::Line(engine_trace::kInfo, kPlain, __LINE__, u"%s ENTRY STATUS : COMPLETED",
                       WordOf(IsDownload()));
  }
  return engine_trace::Return(site, __LINE__, true);
}

template <typename Base>
bool CTessaroDefaultStateModifier<Base>::UpdateStatusIntoTemporaryStopped() {
  const engine_trace::Site site{ClassOf(IsDownload()), u"UpdateStatusIntoTemporaryStopped"};
  engine_trace::Enter(site, __LINE__);
  if (WriteStatus(TEMPORARY_ERROR, __LINE__,
                  [&] { m_pEntry->m_tTemporaryErrorTime = TransportNow(); })) {
    engine_trace::Line(engine_trace::kWarning, kPlain, __LINE__,
                       u"%s ENTRY STATUS : TEMPORARY ERROR", WordOf(IsDownload()));
  }
  return engine_trace::Return(site, __LINE__, true);
}

template <typename Base>
bool CTessaroDefaultStateModifier<Base>::UpdateStatusIntoFailed(const std::u16string& text) {
  const engine_trace::Site site{ClassOf(IsDownload()), u"UpdateStatusIntoFailed"};
  engine_trace::Enter(site, __LINE__);
  if (WriteStatus(CRITICAL_ERROR, __LINE__, [&] {
        // An empty text keeps whatever error message the row had before.
        if (!text.empty()) m_pEntry->SetErrorMessage(text);
      })) {
    engine_trace::Line(engine_trace::kError, kPlain, __LINE__,
                       u"%s ENTRY STATUS : CRITICAL ERROR : %s", WordOf(IsDownload()), text);
  }
  return engine_trace::Return(site, __LINE__, true);
}

template <typename Base>
bool CTessaroDefaultStateModifier<Base>::UpdateStatusIntoCollection() {
  const engine_trace::Site site{ClassOf(IsDownload()), u"UpdateStatusIntoCollection"};
  engine_trace::Enter(site, __LINE__);
  // Written directly, bypassing WriteStatus, so it replaces even DELETING or SUSPENDED; after it,
  // every write that goes through WriteStatus is refused.
  m_pEntry->SetStatus(COLLECTION);
  engine_trace::Line(engine_trace::kInfo, kPlain, __LINE__, u"%s ENTRY STATUS : COLLECTION",
                     WordOf(IsDownload()));
  return engine_trace::Return(site, __LINE__, true);
}

template <typename Base>
bool CTessaroDefaultStateModifier<Base>::UpdateTransfered(int index, uint32_t bytes,
                                                          const std::u16string& path) {
  const engine_trace::Site site{ClassOf(IsDownload()), u"UpdateTransfered"};
  engine_trace::Enter(site, __LINE__);
  // The progress counter is separate from the row's done bytes; the transfer reads it to tell a
  // pass that moved data from one that did not.
  this->CountProgress(bytes);
  // fetch_add returns the value before the add, so bytes is added again for the new total: 100
  // done plus 50 gives 150.
  const uint64_t done = m_pEntry->m_ullDoneBytes.fetch_add(bytes) + bytes;
  engine_trace::Line(engine_trace::kDebug, kPlain, __LINE__,
                     u"UPDATE %s ENTRY : index=%d, transferedInBytes=%d, doneBytes=%llu, path=%s",
                     WordOf(IsDownload()), index, bytes, done, path);
  UpdateMeanThroughput();
  return engine_trace::Return(site, __LINE__, true);
}

template <typename Base>
bool CTessaroDefaultStateModifier<Base>::UpdateWarningMessage(const std::u16string& text) {
  const engine_trace::Site site{ClassOf(IsDownload()), u"UpdateWarningMessage"};
  engine_trace::Enter(site, __LINE__);
  // A row the user deleted tells the user nothing: its warning stays with
  // the worker. A Delete that comes just after this check is the
  // scheduler's to mind: it never shows the texts of a deleted row.
  const int status = m_pEntry->GetStatus();
  // Only DELETING and COLLECTION suppress the warning; a SUSPENDED row still gets it. An empty
  // text changes nothing in either case.
  if (status == DELETING || status == COLLECTION) {
    if (!text.empty()) {
      engine_trace::Line(engine_trace::kWarning, kPlain, __LINE__,
                         u"%s ENTRY WARNING : NOT UPDATED BECAUSE USER DELETING THE ENTRY",
                         WordOf(IsDownload()));
    }
  } else if (!text.empty()) {
    m_pEntry->SetWarningMessage(text);
  }
  return engine_trace::Return(site, __LINE__, true);
}

template <typename Base>
bool CTessaroDefaultStateModifier<Base>::UpdateTransportTransfered(uint32_t bytes) {
  const engine_trace::Site site{ClassOf(IsDownload()), u"UpdateTransportTransfered"};
  engine_trace::Enter(site, __LINE__);
  this->CountProgress(bytes);
  // Transport blocks feed the recorder and the progress counter, but not the row's done bytes,
  // which only UpdateTransfered and a rewind change.
  if (m_pRecorder != nullptr) m_pRecorder->Update(bytes);
  UpdateTransportThroughput();
  return engine_trace::Return(site, __LINE__, true);
}

template <typename Base>
bool CTessaroDefaultStateModifier<Base>::UpdateTransportThroughput() {
  const engine_trace::Site site{ClassOf(IsDownload()), u"UpdateTransportThroughput"};
  engine_trace::Enter(site, __LINE__);
  // Each block replaces the row's transport throughput with the bits per second of the last
  // second; without a recorder, the row keeps its old value.
  if (m_pRecorder != nullptr) m_pEntry->m_ullTransportThroughput = m_pRecorder->GetThroughput();
  return engine_trace::Return(site, __LINE__, true);
}

template <typename Base>
bool CTessaroDefaultStateModifier<Base>::UpdateMeanThroughput() {
  const engine_trace::Site site{ClassOf(IsDownload()), u"UpdateMeanThroughput"};
  engine_trace::Enter(site, __LINE__);
  const platform::SystemTime now = platform::GetSystemTime();
  platform::SystemTime start;
  if (m_pRecorder != nullptr) start = m_pRecorder->GetStartTime();
  uint64_t mean = 0;
  // Without a recorder, or when the calculation fails (for example, before WaitForRunning has set
  // a start time), the row's mean throughput keeps its previous value.
  if (m_pRecorder != nullptr && KelvaneUtility::CalculateThroughputBySystemTime(
                                    &start, &now, m_pEntry->m_ullDoneBytes.load(), &mean)) {
    m_pEntry->m_ullMeanThroughput = mean;
    engine_trace::Line(engine_trace::kDebug, kPlain, __LINE__,
                       IsDownload() ? u"Set mean throughput in acceleration (%llu bps)."
                                    : u"Set mean throughput in acceleration (%llu bps)",
                       mean);
  } else if (IsDownload()) {
    // Downloads log each failure at debug level. Uploads warn only on the first failure, since
    // exchange lets exactly one caller see false.
    engine_trace::Line(engine_trace::kDebug, kPlain, __LINE__,
                       u"Setting mean throughput is failed.");
  } else if (!m_bMeanFailureTold.exchange(true)) {
    // Told once per row: a row queued behind another has no start time for
    // as long as it waits, and the scheduler asks every second.
    engine_trace::Line(engine_trace::kWarning, kPlain, __LINE__,
                       u"Setting mean throughput in acceleration is failed.");
  }
  return engine_trace::Return(site, __LINE__, true);
}

template <typename Base>
bool CTessaroDefaultStateModifier<Base>::UpdateTransferedByAccRewind(int64_t bytes) {
  const engine_trace::Site site{ClassOf(IsDownload()), u"UpdateTransferedByAccRewind"};
  engine_trace::Enter(site, __LINE__);
  // Downloads and zero rewinds leave the count untouched and skip the mean update.
  if (!IsDownload() && bytes != 0) {
    // A rewind never takes the count below zero; a negative one (the
    // server holds more than was counted) adds to it.
    const uint64_t back = bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
    const uint64_t forth = bytes < 0 ? 0 - static_cast<uint64_t>(bytes) : 0;
    uint64_t done = m_pEntry->m_ullDoneBytes.load();
    // On failure, compare_exchange_weak reloads done with the current value, so a concurrent
    // UpdateTransfered is not lost. The loop also absorbs the spurious failures that the weak form
    // allows.
    while (!m_pEntry->m_ullDoneBytes.compare_exchange_weak(
        done, (done > back ? done - back : 0) + forth)) {
    }
    engine_trace::Line(engine_trace::kDebug, kPlain, __LINE__,
                       u"UPDATE UPLOAD ENTRY : rewind=%lld, doneBytes=%llu", bytes,
                       m_pEntry->m_ullDoneBytes.load());
    UpdateMeanThroughput();
  }
  return engine_trace::Return(site, __LINE__, true);
}

template <typename Base>
bool CTessaroDefaultStateModifier<Base>::SetAccTransportThroughputUpdatingHandle(void* handle,
                                                                                 int value) {
  const engine_trace::Site site{ClassOf(IsDownload()), u"SetAccTransportThroughputUpdatingHandle"};
  engine_trace::Enter(site, __LINE__);
  // Stored as given, with no check on either value.
  m_hAccThroughputHandle = handle;
  m_nAccThroughputValue = value;
  return engine_trace::Return(site, __LINE__, true);
}

// Explicit instantiations, since the template's members are defined only in this file.
template class CTessaroDefaultStateModifier<CTessaroDownloadStateModifier>;
template class CTessaroDefaultStateModifier<CTessaroUploadStateModifier>;

bool CTessaroDefaultDownloadStateModifier::UpdateDownloadStore(const std::u16string& text) {
  const engine_trace::Site site{ClassOf(true), u"UpdateDownloadStore"};
  engine_trace::Enter(site, __LINE__);
  // An empty text keeps the previous store folder.
  if (!text.empty()) m_pEntry->SetStoreFolder(text);
  return engine_trace::Return(site, __LINE__, true);
}
