#pragma once
// A transfer made for tests: its pass is a function of the test, and a
// line-protocol step whose attempts return scripted codes.

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "transfer/engine/CTessaroTransfer.h"
#include "transfer/engine/CTessaroTransferRecorder.h"
#include "transfer/engine/CTessaroTransferStateController.h"
#include "transfer/engine/CTessaroTransferStateModifier.h"
#include "transfer/executors/CTessaroAccelerationParameters.h"
#include "transfer/executors/CTessaroExecutorArgument.h"
#include "transfer/executors/KelvaneAbstractExecutor.h"

namespace enginetest {

class TestTransfer : public CTessaroTransfer {
 public:
  using Pass = std::function<TransferResultCode(TestTransfer&)>;

  TestTransfer(CTessaroTransferSetup setup, Pass pass)
      : CTessaroTransfer(std::move(setup)), pass_(std::move(pass)) {}
  ~TestTransfer() override { EndWorker(); }

  TransferResultCode ResumingSupportLoop() override {
    ++passes;
    return pass_ ? pass_(*this) : RESULT_OK;
  }
  void DoFinal() override { ++finals; }

  std::atomic<int> passes{0};
  std::atomic<int> finals{0};

  using CTessaroTransfer::InternalRun;
  using CTessaroTransfer::m_bCompleted;
  using CTessaroTransfer::m_bFailed;
  using CTessaroTransfer::m_bFailurePut;
  using CTessaroTransfer::m_bFatal;
  using CTessaroTransfer::m_bResuming;
  using CTessaroTransfer::m_bSkippedListFull;
  using CTessaroTransfer::m_hAcc;
  using CTessaroTransfer::m_nTransferAvailable;
  using CTessaroTransfer::m_pszTransferKey;
  using CTessaroTransfer::m_strSkippedFiles;

 private:
  Pass pass_;
};

// The values of a transfer on the row, with the default controller and
// modifier of the row's direction and a recording wait.
inline CTessaroTransferSetup MakeSetup(CTransportFileEntry& row, RecordingWait** wait,
                                       int retryCount = 3, int retryIntervalSec = 5,
                                       platform::http::Internet* network = nullptr) {
  CTessaroTransferSetup setup;
  setup.network = network;
  setup.url = u"http://transfer.example/api";
  setup.agent = u"Tessaro(test)";
  setup.sessionId = u"SID=c2Vzc2lvbg";
  setup.connectTimeoutSec = 30;
  setup.sendTimeoutSec = 30;
  setup.recvTimeoutSec = 30;
  setup.retryCount = retryCount;
  setup.retryIntervalSec = retryIntervalSec;
  setup.failureMessageId = 1405;
  setup.recorder = std::make_unique<CTessaroTransferRecorder>();
  if (row.m_nDirection == TRANSPORT_UPLOAD) {
    setup.controller =
        std::make_unique<CTessaroDefaultUploadStateController>(&row, setup.recorder.get());
    setup.modifier =
        std::make_unique<CTessaroDefaultUploadStateModifier>(&row, setup.recorder.get());
  } else {
    setup.controller =
        std::make_unique<CTessaroDefaultDownloadStateController>(&row, setup.recorder.get());
    setup.modifier =
        std::make_unique<CTessaroDefaultDownloadStateModifier>(&row, setup.recorder.get());
  }
  auto recording = std::make_unique<RecordingWait>(row);
  if (wait != nullptr) *wait = recording.get();
  setup.wait = std::move(recording);
  return setup;
}

// One attempt's outcome.
struct Step {
  TransferResultCode code = RESULT_OK;
  std::u16string error;              // detail of the step's error text
  const char16_t* newKey = nullptr;  // New-Transfer-Key of the reply
  uint32_t available = 0;
  std::function<void()> during;  // runs while the attempt is on
};

// A step whose attempts return the scripted codes. An attempt opens its
// request on the step's HTTP layer and sends nothing.
class ScriptedExecutor : public KelvaneAbstractExecutor {
 public:
  explicit ScriptedExecutor(std::deque<Step> steps) : steps_(std::move(steps)) {}

  uint16_t Init(CTessaroExecutorArgument* argument) override {
    ++inits;
    const CTessaroExecutorCommon& common = argument->common;
    keys.push_back(common.transferKey != nullptr ? common.transferKey : u"");
    timeouts.push_back({common.connectTimeout, common.sendTimeout, common.receiveTimeout});
    network = common.network;
    if (initResult != 0) return initResult;
    return _Init(common, nullptr);
  }
  TransferResultCode _Exec() override {
    ++attempts;
    Step step;
    if (!steps_.empty()) {
      step = std::move(steps_.front());
      steps_.pop_front();
    }
    if (step.during) step.during();
    ResetDataResults();
    if (step.newKey != nullptr) SetNewTransferKey(step.newKey);
    SetTransferAvailable(step.available);
    if (!step.error.empty()) SetErrorMessage(step.error);
    return step.code;
  }
  uint16_t Dispose() override {
    ++disposes;
    return 0;
  }
  std::u16string GetMethodName() const override { return u"ScriptedStep"; }

  uint16_t initResult = 0;
  int inits = 0;
  int attempts = 0;
  int disposes = 0;
  std::vector<std::u16string> keys;             // the transfer key each attempt carried
  std::vector<std::array<int, 3>> timeouts;     // connect, send, receive of each attempt
  platform::http::Internet* network = nullptr;  // the layer of the last attempt

 private:
  std::deque<Step> steps_;
};

}  // namespace enginetest
