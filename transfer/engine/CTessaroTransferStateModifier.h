#pragma once
// What a transfer's worker writes into its row: status, byte counts, times,
// throughputs, the store folder and the texts for the user. The worker
// writes its row through nothing else. Each direction has its own layer; the
// default modifiers write the row directly.
//
// The modifier is also the executors' progress sink: a data executor reports
// every block it moved through UpdateTransportTransfered.
//
// The default status writes are refused while the row is DELETING,
// SUSPENDED or COLLECTION (logged, reported as success, the row unchanged),
// in one atomic step with the write, so a deletion is never overwritten and
// a collected row never comes back. COLLECTION is always written. The
// warning is not written onto a DELETING or COLLECTION row either: a row the
// user deleted shows no warning.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "transfer/engine/LockedText.h"
#include "transfer/executors/CTessaroTransferProgress.h"

class CTessaroTransferRecorder;
class CTransportFileEntry;

class CTessaroTransferStateModifier : public CTessaroTransferProgress {
 public:
  ~CTessaroTransferStateModifier() override;

  virtual bool UpdateStatusIntoWaiting() = 0;
  virtual bool UpdateStatusIntoCompleted() = 0;
  virtual bool UpdateStatusIntoTemporaryStopped() = 0;
  virtual bool UpdateStatusIntoFailed(const std::u16string& text) = 0;
  virtual bool UpdateStatusIntoCollection() = 0;
  // index: the number of the file entry; path: for the log line only.
  virtual bool UpdateTransfered(int index, uint32_t bytes, const std::u16string& path) = 0;
  virtual bool UpdateWarningMessage(const std::u16string& text) = 0;
  bool UpdateTransportTransfered(uint32_t bytes) override = 0;
  virtual bool UpdateTransportThroughput() = 0;
  virtual bool UpdateMeanThroughput() = 0;
  virtual bool UpdateTransferedByAccRewind(int64_t bytes) = 0;
  virtual bool SetAccTransportThroughputUpdatingHandle(void* handle, int value) = 0;

  // The transfer's own error and warning texts, written into the row at its
  // end.
  void PutErrorMessage(std::u16string_view text) { m_strErrorMessage.Set(text); }
  std::u16string GetErrorMessage() const { return m_strErrorMessage.Get(); }
  void PutWarningMessage(std::u16string_view text) { m_strWarningMessage.Set(text); }
  std::u16string GetWarningMessage() const { return m_strWarningMessage.Get(); }
  // Appends text, after an empty line when there is a warning already.
  void AppendWarningMessage(std::u16string_view text) { m_strWarningMessage.Append(text, u"\n\n"); }
  // The same, unless the warning holds the text already.
  void AppendWarningMessageOnce(std::u16string_view text) {
    if (GetWarningMessage().find(text) == std::u16string::npos) AppendWarningMessage(text);
  }

  // The bytes reported as moved so far (by UpdateTransfered and
  // UpdateTransportTransfered); the transfer tells a pass that moved data
  // from one that did not.
  uint64_t GetProgressCount() const { return m_progress.load(); }

 protected:
  void CountProgress(uint64_t bytes) { m_progress += bytes; }

 private:
  LockedText m_strErrorMessage;
  LockedText m_strWarningMessage;
  std::atomic<uint64_t> m_progress{0};
};

class CTessaroDownloadStateModifier : public CTessaroTransferStateModifier {
 public:
  CTessaroDownloadStateModifier();
  ~CTessaroDownloadStateModifier() override;
  // The folder that holds the download now; an empty text changes nothing.
  virtual bool UpdateDownloadStore(const std::u16string& text) = 0;
};

class CTessaroUploadStateModifier : public CTessaroTransferStateModifier {
 public:
  CTessaroUploadStateModifier();
  ~CTessaroUploadStateModifier() override;
};

// The default modifier of either direction, on the row and the transfer's
// recorder.
template <typename Base>
class CTessaroDefaultStateModifier : public Base {
 public:
  CTessaroDefaultStateModifier(CTransportFileEntry* row, CTessaroTransferRecorder* recorder);
  ~CTessaroDefaultStateModifier() override;

  bool UpdateStatusIntoWaiting() override;
  bool UpdateStatusIntoCompleted() override;
  bool UpdateStatusIntoTemporaryStopped() override;
  bool UpdateStatusIntoFailed(const std::u16string& text) override;
  bool UpdateStatusIntoCollection() override;
  bool UpdateTransfered(int index, uint32_t bytes, const std::u16string& path) override;
  bool UpdateWarningMessage(const std::u16string& text) override;
  bool UpdateTransportTransfered(uint32_t bytes) override;
  bool UpdateTransportThroughput() override;
  bool UpdateMeanThroughput() override;
  bool UpdateTransferedByAccRewind(int64_t bytes) override;
  bool SetAccTransportThroughputUpdatingHandle(void* handle, int value) override;

 protected:
  // Writes the status unless the row is DELETING, SUSPENDED or COLLECTION;
  // before the write, `before` runs (a time stored ahead of its status).
  template <typename Before>
  bool WriteStatus(int status, int line, Before before);
  bool IsDownload() const;

  CTransportFileEntry* m_pEntry;
  CTessaroTransferRecorder* m_pRecorder;
  void* m_hAccThroughputHandle = nullptr;
  int m_nAccThroughputValue = 0;
  // The upload's warning of a mean throughput that could not be set has
  // been written (the worker and the scheduler both ask).
  std::atomic<bool> m_bMeanFailureTold{false};
};

class CTessaroDefaultDownloadStateModifier final
    : public CTessaroDefaultStateModifier<CTessaroDownloadStateModifier> {
 public:
  using CTessaroDefaultStateModifier::CTessaroDefaultStateModifier;
  bool UpdateDownloadStore(const std::u16string& text) override;
};

class CTessaroDefaultUploadStateModifier final
    : public CTessaroDefaultStateModifier<CTessaroUploadStateModifier> {
 public:
  using CTessaroDefaultStateModifier::CTessaroDefaultStateModifier;
};
