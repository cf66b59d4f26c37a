#pragma once
// What a transfer's worker asks of its row: may it run, is the row paused or
// deleted, and a wait until the scheduler lets it run. The worker reads its
// row through nothing else. Each direction has its own layer; the default
// controllers work on the row directly and poll its status every 500 ms
// through the transfer's wait, which a status write or the transfer's
// deletion cuts short.

#include <memory>
#include <string_view>

class CTessaroTransferRecorder;
class CTessaroTransferWait;
class CTransportFileEntry;

class CTessaroTransferStateController {
 public:
  virtual ~CTessaroTransferStateController();

  virtual bool IsRunnable() = 0;
  // Returns when the row is RUNNING or has ended (COMPLETED, COLLECTION,
  // CRITICAL_ERROR, DELETING), or once the transfer's wait was cancelled.
  virtual void WaitForRunning() = 0;
  virtual bool IsSuspended() = 0;
  // The same wait, without setting the start time.
  virtual void WaitForResuming() = 0;
  virtual bool IsDeleted() = 0;

  // The wait through which the polls go; the transfer sets its own before
  // its worker starts. Without one, the controller waits on the row itself.
  void SetTransferWait(CTessaroTransferWait* wait) { m_pWait = wait; }

 protected:
  CTessaroTransferWait* m_pWait = nullptr;
};

class CTessaroDownloadStateController : public CTessaroTransferStateController {
 public:
  CTessaroDownloadStateController();
  ~CTessaroDownloadStateController() override;
};

class CTessaroUploadStateController : public CTessaroTransferStateController {
 public:
  CTessaroUploadStateController();
  ~CTessaroUploadStateController() override;
};

// The default controller of either direction, on the row and the transfer's
// recorder (whose start time WaitForRunning sets).
template <typename Base>
class CTessaroDefaultStateController : public Base {
 public:
  CTessaroDefaultStateController(std::u16string_view className, CTransportFileEntry* row,
                                 CTessaroTransferRecorder* recorder);
  ~CTessaroDefaultStateController() override;

  bool IsRunnable() override;
  void WaitForRunning() override;
  bool IsSuspended() override;
  void WaitForResuming() override;
  bool IsDeleted() override;

 private:
  void WaitWhileNotRunning();
  CTessaroTransferWait& TheWait();

  std::u16string_view m_className;
  CTransportFileEntry* m_pEntry;
  CTessaroTransferRecorder* m_pRecorder;
  std::unique_ptr<CTessaroTransferWait> m_pOwnWait;
};

class CTessaroDefaultDownloadStateController final
    : public CTessaroDefaultStateController<CTessaroDownloadStateController> {
 public:
  CTessaroDefaultDownloadStateController(CTransportFileEntry* row,
                                         CTessaroTransferRecorder* recorder);
};

class CTessaroDefaultUploadStateController final
    : public CTessaroDefaultStateController<CTessaroUploadStateController> {
 public:
  CTessaroDefaultUploadStateController(CTransportFileEntry* row,
                                       CTessaroTransferRecorder* recorder);
};
