// The request scheduler: gating of waiting rows, the retry after a temporary
// error, transfers from the factory, the finished balloon, the error boxes,
// collection, and the end commands against tessaro-peer.

#include <QApplication>
#include <algorithm>
#include <mutex>
#include <sstream>

#include "pex/TessaroParameterExchanger.h"
#include "platform/clock.h"
#include "qox/transport/kvHttpThread.h"
#include "transport_fixture.h"
#include "ui/IdTimers.h"

namespace {

using namespace qoxtest;

class SchedulerTest : public PeerTransportTest {
 protected:
  void SetUp() override {
    PeerTransportTest::SetUp();
    tray_ = std::make_unique<ui::FakeTray>(false);
    timers_ = std::make_unique<ui::IdTimers>([this](uint32_t id) {
      if (scheduler_) scheduler_->_OnTimer(id);
    });
    scheduler_ = std::make_unique<CkvHttpThread>(*list_, *timers_, *tray_, factory_);
    // As the main dialog arms it. Timer 15 is armed by the tests that show
    // boxes, right before they fire it: a box must not open on its own while
    // a test waits.
    timers_->setTimer(CkvHttpThread::kTimerCheck, CkvHttpThread::kCheckMs);
  }
  void TearDown() override {
    scheduler_.reset();
    PeerTransportTest::TearDown();
    timers_.reset();
    tray_.reset();
  }

  void Tick() { ASSERT_TRUE(timers_->fire(CkvHttpThread::kTimerCheck)); }

  // Ticks until the row has the status.
  bool TickUntil(const CTransportFileEntry* row, int status) {
    return ui::UiTest::WaitFor([&] {
      timers_->fire(CkvHttpThread::kTimerCheck);
      return row->GetStatus() == status;
    });
  }

  // Handles end replies (timer 20) until none is pending.
  bool DrainEndCommands() {
    return ui::UiTest::WaitFor(
        [&] {
          timers_->fire(CkvHttpThread::kTimerEndResponses);
          return scheduler_->PendingEndCommands() == 0;
        },
        60000);
  }

  std::vector<ui::UiEvent> Balloons() const {
    std::vector<ui::UiEvent> balloons;
    for (const ui::UiEvent& e : tray_->records()) {
      if (e.kind == "balloon") balloons.push_back(e);
    }
    return balloons;
  }

  // Yields no transfer until a test gives it a pass.
  FakeFactory factory_;
  std::unique_ptr<ui::FakeTray> tray_;
  std::unique_ptr<ui::IdTimers> timers_;
  std::unique_ptr<CkvHttpThread> scheduler_;
};

TEST_F(SchedulerTest, OneAcceleratedRowRunsAtATime) {
  struct Row {
    bool accelerated;
    int status;
    int after;  // the status after one tick
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
    int stayLines;
  } const cases[] = {
      {"two accelerated rows waiting: the first runs",
       {{true, WAITING, RUNNING}, {true, WAITING, WAITING}},
       1},
      {"an accelerated row running keeps another waiting",
       {{true, RUNNING, RUNNING}, {true, WAITING, WAITING}},
       1},
      {"an accelerated row in a temporary error keeps another waiting",
       {{true, TEMPORARY_ERROR, TEMPORARY_ERROR}, {true, WAITING, WAITING}},
       1},
      {"a plain row running does not count",
       {{false, RUNNING, RUNNING}, {true, WAITING, RUNNING}},
       0},
      {"a suspended accelerated row does not count",
       {{true, SUSPENDED, SUSPENDED}, {true, WAITING, RUNNING}},
       0},
      {"plain rows all run",
       {{true, RUNNING, RUNNING}, {false, WAITING, RUNNING}, {false, WAITING, RUNNING}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CTransportFileEntry*> rows;
    for (const Row& r : c.rows) {
      CTransportFileEntry* row = AddRow(TRANSPORT_DOWNLOAD, r.status);
      row->m_bAccelerationRequested = r.accelerated ? 1 : 0;
      rows.push_back(row);
    }
    const int staysBefore = CountInLog("_OnTimer:Stay WAITING(alrady Acceleration Runing Entry.");
    Tick();
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i]->GetStatus(), c.rows[i].after) << "row " << i;
    }
    EXPECT_EQ(CountInLog("_OnTimer:Stay WAITING(alrady Acceleration Runing Entry.") - staysBefore,
              c.stayLines);
    list_->RemoveAllTransportEntries();
  }
}

TEST_F(SchedulerTest, AWaitingAcceleratedRowRunsOnceTheOtherHasLeft) {
  CTransportFileEntry* first = AddRow(TRANSPORT_UPLOAD, WAITING);
  CTransportFileEntry* second = AddRow(TRANSPORT_UPLOAD, WAITING);
  first->m_bAccelerationRequested = 1;
  second->m_bAccelerationRequested = 1;
  Tick();
  EXPECT_EQ(first->GetStatus(), RUNNING);
  EXPECT_EQ(second->GetStatus(), WAITING);
  first->m_tTemporaryErrorTime = TransportNow();
  first->SetStatus(TEMPORARY_ERROR);
  Tick();
  EXPECT_EQ(second->GetStatus(), WAITING);
  first->SetStatus(COMPLETED);
  Tick();
  EXPECT_EQ(second->GetStatus(), RUNNING);
  EXPECT_EQ(CountInLog("_OnTimer:WAITING -> RUNNING with rAcceleration."), 2);
}

TEST_F(SchedulerTest, ATemporaryErrorRunsAgainAfterMoreThan60Seconds) {
  constexpr int64_t kNow = 1'700'000'000;
  platform::SetFakeWallClock(platform::UnixTimeToFileTime(kNow, 0));
  struct Case {
    const char* name;
    int64_t errorTime;
    int after;
  } const cases[] = {
      {"just now", kNow, TEMPORARY_ERROR},      {"59 s ago", kNow - 59, TEMPORARY_ERROR},
      {"60 s ago", kNow - 60, TEMPORARY_ERROR}, {"61 s ago", kNow - 61, RUNNING},
      {"an hour ago", kNow - 3600, RUNNING},    {"no time recorded", 0, TEMPORARY_ERROR},
  };
  std::vector<CTransportFileEntry*> rows;
  for (const Case& c : cases) {
    CTransportFileEntry* row = AddRow(TRANSPORT_UPLOAD, TEMPORARY_ERROR);
    row->m_tTemporaryErrorTime = c.errorTime;
    rows.push_back(row);
  }
  Tick();
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]->GetStatus(), cases[i].after) << cases[i].name;
  }
  // The clock moves on by one second: the row of 60 s goes too.
  platform::SetFakeWallClock(platform::UnixTimeToFileTime(kNow + 1, 0));
  Tick();
  EXPECT_EQ(rows[2]->GetStatus(), RUNNING);
  EXPECT_EQ(rows[1]->GetStatus(), TEMPORARY_ERROR);
  EXPECT_EQ(CountInLog("_OnTimer:update to RUNNUNG on TEMPORARY_ERROR."), 3);
  platform::ClearFakeWallClock();
}

TEST_F(SchedulerTest, TheFinishedBalloon) {
  struct Case {
    const char* name;
    std::vector<int> completed;  // directions completing in one tick
    const char16_t* text;        // null: no balloon
  } const cases[] = {
      {"an upload", {TRANSPORT_UPLOAD}, u"Upload Finished."},
      {"a download", {TRANSPORT_DOWNLOAD}, u"Download Finished."},
      {"both", {TRANSPORT_UPLOAD, TRANSPORT_DOWNLOAD}, u"Upload/Download\nFinished."},
      {"two uploads", {TRANSPORT_UPLOAD, TRANSPORT_UPLOAD}, u"Upload Finished."},
      {"none", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Balloons().size();
    AddRow(TRANSPORT_UPLOAD, RUNNING);
    for (int direction : c.completed) AddRow(direction, COMPLETED);
    Tick();
    Tick();
    const std::vector<ui::UiEvent> balloons = Balloons();
    if (c.text == nullptr) {
      EXPECT_EQ(balloons.size(), before);
    } else {
      ASSERT_EQ(balloons.size(), before + 1);
      EXPECT_EQ(Narrow(balloons.back().caption), "Finished!");
      EXPECT_EQ(Narrow(balloons.back().text), Narrow(c.text));
    }
    list_->RemoveAllTransportEntries();
  }
}

TEST_F(SchedulerTest, ThreeFailuresInOneTickGiveOneBoxOfThreeLines) {
  const char16_t* errors[] = {u"first failed", u"second failed", u"third failed"};
  std::vector<CTransportFileEntry*> rows;
  for (const char16_t* error : errors) {
    CTransportFileEntry* row = AddRow(TRANSPORT_DOWNLOAD, CRITICAL_ERROR);
    row->SetErrorMessage(error);
    rows.push_back(row);
  }
  rows[1]->SetWarningMessage(u"<b>a warning</b>");
  Tick();
  Tick();
  EXPECT_EQ(Narrow(scheduler_->PendingErrorText()), "first failed\nsecond failed\nthird failed");
  timers_->setTimer(CkvHttpThread::kTimerErrorBoxes, CkvHttpThread::kErrorBoxesMs);
  modal_.box(ui::kIdOk).box(ui::kIdOk);
  ASSERT_TRUE(timers_->fire(CkvHttpThread::kTimerErrorBoxes));
  const auto records = modal_.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(Narrow(records[0].question.text), "first failed\nsecond failed\nthird failed");
  // Errors and warnings each show the icon of their kind.
  EXPECT_EQ(records[0].question.style, ui::kBoxOk | ui::kBoxIconStop);
  EXPECT_EQ(Narrow(records[1].question.text), "<b>a warning</b>");
  EXPECT_EQ(records[1].question.style, ui::kBoxOk | ui::kBoxIconExclamation);
  EXPECT_TRUE(scheduler_->PendingErrorText().empty());
  EXPECT_EQ(timers_->period(CkvHttpThread::kTimerErrorBoxes), CkvHttpThread::kErrorBoxesMs);
  // Shown once: later ticks and boxes add nothing.
  Tick();
  ASSERT_TRUE(timers_->fire(CkvHttpThread::kTimerErrorBoxes));
  EXPECT_EQ(modal_.records().size(), 2u);
}

TEST_F(SchedulerTest, TheTickTimerIsSetAgainAtTheEndOfEachTick) {
  AddRow(TRANSPORT_UPLOAD, RUNNING);
  Tick();
  EXPECT_EQ(timers_->period(CkvHttpThread::kTimerCheck), CkvHttpThread::kCheckMs);
  const auto& history = timers_->history();
  ASSERT_GE(history.size(), 2u);
  EXPECT_EQ(history[history.size() - 2].id, CkvHttpThread::kTimerCheck);
  EXPECT_EQ(history[history.size() - 2].periodMs, 0u);
  EXPECT_EQ(history.back().id, CkvHttpThread::kTimerCheck);
  EXPECT_EQ(history.back().periodMs, CkvHttpThread::kCheckMs);
  EXPECT_FALSE(timers_->isActive(CkvHttpThread::kTimerEndResponses));
}

TEST_F(SchedulerTest, ARowRunsThroughItsTransferToOneBalloonAndOneEndUpload) {
  StartPeer();
  factory_.pass = [](CTransportFileEntry&) {
    return [](FakeTransfer& t) {
      t.Complete();
      return RESULT_OK;
    };
  };
  CTransportFileEntry* row = AddPeerRow(TRANSPORT_UPLOAD);
  ASSERT_NE(row, nullptr);
  ASSERT_TRUE(TickUntil(row, COMPLETED));
  EXPECT_EQ(factory_.creates.load(), 1);
  EXPECT_EQ(row->m_bWorkerStarted, 1);
  // Three ticks in the completed state.
  for (int i = 0; i < 3; ++i) Tick();
  EXPECT_EQ(row->m_pTransfer, nullptr);
  EXPECT_EQ(row->m_pUploadExchanger, nullptr);
  ASSERT_TRUE(DrainEndCommands());
  EXPECT_FALSE(timers_->isActive(CkvHttpThread::kTimerEndResponses));
  for (int i = 0; i < 2; ++i) Tick();
  ASSERT_TRUE(WaitForRequests("EndUpload", 1));
  const std::vector<nlohmann::json> ends = Requests("EndUpload");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["status"], 200);
  EXPECT_EQ(ends[0]["note"]["signature"], "ok");
  const std::vector<ui::UiEvent> balloons = Balloons();
  ASSERT_EQ(balloons.size(), 1u);
  EXPECT_EQ(Narrow(balloons[0].text), "Upload Finished.");
  // The row stays listed until the user removes it.
  EXPECT_NE(list_->FindLine(row->m_nSequence), nullptr);
  EXPECT_EQ(CountInLog("timer to check PEX responses for EndXxx stopped."), 1);
}

TEST_F(SchedulerTest, ACollectedRowIsGoneInItsTickAndItsEndDownloadGoesOut) {
  StartPeer();
  CTransportFileEntry* row = AddPeerRow(TRANSPORT_DOWNLOAD, COLLECTION);
  ASSERT_NE(row, nullptr);
  const int sequence = row->m_nSequence;
  AddRow(TRANSPORT_UPLOAD, RUNNING);
  Tick();
  EXPECT_EQ(list_->FindTransportEntry(sequence), nullptr);
  EXPECT_EQ(list_->FindLine(sequence), nullptr);
  EXPECT_EQ(list_->topLevelItemCount(), 1);
  EXPECT_EQ(scheduler_->PendingEndCommands(), 1u);
  EXPECT_TRUE(timers_->isActive(CkvHttpThread::kTimerEndResponses));
  ASSERT_TRUE(DrainEndCommands());
  ASSERT_TRUE(WaitForRequests("EndDownload", 1));
  const std::vector<nlohmann::json> ends = Requests("EndDownload");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_NE(ends[0]["body"].get<std::string>().find("\"messageId\":\"MSG-RECV"), std::string::npos)
      << ends[0]["body"];
}

TEST_F(SchedulerTest, AFailedEndReplyLeavesNoExchangerBehind) {
  // Each EndUpload fails its own way; the exchangers are freed all the same
  // (LeakSanitizer checks at exit).
  StartPeer({{"replies",
              {{"EndUpload",
                {{{"status", 500}, {"body", "<html>down</html>"}},
                 {{"envelope", {{"result", "failed"}, {"msgCode", "E100"}}}},
                 {{"body", "not json"}},
                 {{"element", {{"result", 4}}}},
                 {{"element", {{"commandName", "EndDownload"}}}}}}}}});
  constexpr int kRows = 5;
  for (int i = 0; i < kRows; ++i) ASSERT_NE(AddPeerRow(TRANSPORT_UPLOAD, CRITICAL_ERROR), nullptr);
  Tick();
  EXPECT_EQ(scheduler_->PendingEndCommands(), static_cast<size_t>(kRows));
  ASSERT_TRUE(DrainEndCommands());
  ASSERT_TRUE(WaitForRequests("EndUpload", kRows));
  EXPECT_EQ(Requests("EndUpload").size(), static_cast<size_t>(kRows));
  EXPECT_FALSE(timers_->isActive(CkvHttpThread::kTimerEndResponses));
  const int failures = CountInLog("IO exception on receiving a EndXxx") +
                       CountInLog("Json exception on parsing a EndXxx") +
                       CountInLog("Exception on receiving a EndXxx");
  EXPECT_EQ(failures, 3);
  // Each failure names its command and its row in an ERROR line.
  EXPECT_EQ(CountInLog("EndUpload got no reply; the exchange failed: "), 3);
  EXPECT_EQ(CountInLog("Received command names do not match (req=EndUpload, resp=EndDownload)."),
            1);
  // Nothing is sent twice.
  Tick();
  EXPECT_EQ(scheduler_->PendingEndCommands(), 0u);
}

TEST_F(SchedulerTest, AFactoryWithoutATransferFailsTheRowAndItsEndCommandStillGoesOut) {
  StartPeer();
  CTransportFileEntry* row = AddPeerRow(TRANSPORT_UPLOAD);
  ASSERT_NE(row, nullptr);
  Tick();
  EXPECT_EQ(factory_.creates.load(), 1);
  EXPECT_EQ(row->GetStatus(), CRITICAL_ERROR);
  EXPECT_EQ(row->m_pTransfer, nullptr);
  EXPECT_EQ(row->m_bWorkerStarted, 0);
  const std::u16string text = CkvMessage::LoadString(CkvHttpThread::kTextNoTransfer);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(row->GetErrorMessage(), text);
  EXPECT_EQ(scheduler_->PendingErrorText(), text);
  Tick();
  Tick();
  EXPECT_EQ(factory_.creates.load(), 1);
  ASSERT_TRUE(DrainEndCommands());
  ASSERT_TRUE(WaitForRequests("EndUpload", 1));
  EXPECT_EQ(Requests("EndUpload").size(), 1u);
  EXPECT_TRUE(factory_.made.empty());
  timers_->setTimer(CkvHttpThread::kTimerErrorBoxes, CkvHttpThread::kErrorBoxesMs);
  modal_.box(ui::kIdOk);
  ASSERT_TRUE(timers_->fire(CkvHttpThread::kTimerErrorBoxes));
  EXPECT_EQ(modal_.records().at(0).question.text, text);
}

TEST_F(SchedulerTest, AFailingTransferEndsInItsErrorBox) {
  factory_.pass = [](CTransportFileEntry&) {
    return [](FakeTransfer& t) {
      t.Fail(u"the server went away");
      return RESULT_OK;
    };
  };
  CTransportFileEntry* row = AddRow(TRANSPORT_DOWNLOAD);
  ASSERT_TRUE(TickUntil(row, CRITICAL_ERROR));
  Tick();
  EXPECT_EQ(row->m_pTransfer, nullptr);
  EXPECT_EQ(Narrow(scheduler_->PendingErrorText()), "the server went away");
}

TEST_F(SchedulerTest, DeletingACompletedRowSendsItsEndCommandOnce) {
  StartPeer();
  CTransportFileEntry* row = AddPeerRow(TRANSPORT_DOWNLOAD, COMPLETED);
  ASSERT_NE(row, nullptr);
  Select({row});
  modal_.box(ui::kIdOk);
  list_->OnCommand(CTransportFileList::kCommandDelete);
  EXPECT_EQ(list_->topLevelItemCount(), 0);
  EXPECT_EQ(scheduler_->PendingEndCommands(), 1u);
  ASSERT_TRUE(DrainEndCommands());
  Tick();
  ASSERT_TRUE(WaitForRequests("EndDownload", 1));
  EXPECT_EQ(Requests("EndDownload").size(), 1u);
}

// A row the user deletes ends in COLLECTION and leaves the list, and its end
// command goes out once, whatever its worker was doing when the Delete came:
// also when the worker had already failed or completed and its last status
// write is refused for the DELETING row, and when no worker was started yet.
// It tells the user nothing: no error box, and no warning box for what its
// worker collected (skipped files, sizes that differ), also when that warning
// reached the row just before the Delete.
TEST_F(SchedulerTest, ADeletedRowIsCollectedWhateverItsWorkerWasDoing) {
  // Where the pass is when the Delete comes; it then waits for the
  // deletion before it returns.
  enum class At { kNoWorker, kWaitingItsTurn, kMidPass, kTemporaryError, kFailed, kCompleted };
  struct Case {
    const char* name;
    At at;
    int direction;
    // The worker, once it has written the row's last status, ends only when
    // the scheduler deletes its transfer (whose deletion fails a row it
    // finds unfinished).
    bool endsLate;
    // A warning is on the row already when the Delete comes (written by the
    // worker while the row still ran, or, with no worker, put there by the
    // test), not only in the worker's modifier.
    bool warningOnRow;
  };
  const Case cases[] = {
      {"before its worker is started", At::kNoWorker, TRANSPORT_DOWNLOAD, false, false},
      {"before its worker is started, a warning on the row", At::kNoWorker, TRANSPORT_UPLOAD, false,
       true},
      {"while it waits behind an accelerated row", At::kWaitingItsTurn, TRANSPORT_UPLOAD, false,
       false},
      {"in the middle of a pass", At::kMidPass, TRANSPORT_DOWNLOAD, false, false},
      {"in the middle of a pass, its worker ending late", At::kMidPass, TRANSPORT_UPLOAD, true,
       false},
      {"in the middle of a pass, a warning on the row", At::kMidPass, TRANSPORT_UPLOAD, false,
       true},
      {"in a temporary error", At::kTemporaryError, TRANSPORT_UPLOAD, false, false},
      {"after a failure, before its status is written", At::kFailed, TRANSPORT_DOWNLOAD, false,
       false},
      {"after a failure, before its status is written", At::kFailed, TRANSPORT_UPLOAD, true, false},
      {"after its completion, before its status is written", At::kCompleted, TRANSPORT_UPLOAD,
       false, false},
      {"after its completion, a warning on the row, before its status is written", At::kCompleted,
       TRANSPORT_DOWNLOAD, false, true},
  };
  const std::u16string kWarning = u"skipped: /home/u/gone.txt";
  StartPeer();
  size_t ends[3] = {0, 0, 0};  // by direction
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) +
                 (c.direction == TRANSPORT_UPLOAD ? ", upload" : ", download"));
    // The pass has come to its moment; then, once the gate opens (no tick
    // runs in between, so none can see a warning on the row before the
    // Delete), it writes that warning and says so.
    std::atomic<bool> reached{false};
    std::atomic<bool> gate{false};
    std::atomic<bool> written{false};
    factory_.pass = [&, at = c.at, late = c.endsLate,
                     onRow = c.warningOnRow](CTransportFileEntry&) {
      return [&, at, late, onRow](FakeTransfer& t) {
        t.holdAfterFinish = late;
        // What the worker collected for the user, written at its end.
        t.GetModifier()->AppendWarningMessage(kWarning);
        if (at == At::kFailed) t.Fail(u"the server refused");
        if (at == At::kCompleted) t.Complete();
        if (at == At::kTemporaryError) {
          t.UpdateStatusIntoTemporaryStopped();
          reached = true;
          return RESULT_TRANSFER_FAILED;
        }
        reached = true;
        // A worker let go by the Delete itself (one still waiting its turn)
        // finds no gate open.
        while (!gate.load() && !t.GetController()->IsDeleted() && !t.GetWait()->IsCancelled()) {
          t.GetWait()->Wait(20);
        }
        if (onRow) t.GetModifier()->UpdateWarningMessage(kWarning);
        written = true;
        while (!t.GetController()->IsDeleted() && !t.GetWait()->IsCancelled()) {
          t.GetWait()->Wait(20);
        }
        return RESULT_TRANSFER_FAILED;
      };
    };
    CTransportFileEntry* other = nullptr;
    if (c.at == At::kWaitingItsTurn) {
      other = AddRow(TRANSPORT_DOWNLOAD, RUNNING);
      other->m_bAccelerationRequested = 1;
    }
    CTransportFileEntry* row = AddPeerRow(c.direction);
    ASSERT_NE(row, nullptr);
    row->m_bAccelerationRequested = c.at == At::kWaitingItsTurn ? 1 : 0;
    const int sequence = row->m_nSequence;
    if (c.at == At::kWaitingItsTurn) {
      ASSERT_TRUE(TickUntil(row, WAITING));
      Tick();
      EXPECT_EQ(row->GetStatus(), WAITING);
    } else if (c.at == At::kTemporaryError) {
      ASSERT_TRUE(TickUntil(row, TEMPORARY_ERROR));
    } else if (c.at != At::kNoWorker) {
      ASSERT_TRUE(ui::UiTest::WaitFor([&] {
        timers_->fire(CkvHttpThread::kTimerCheck);
        return reached.load();
      }));
      gate = true;
      ASSERT_TRUE(ui::UiTest::WaitFor([&] { return written.load(); }));
      if (c.warningOnRow) {
        EXPECT_EQ(row->GetWarningMessage(), kWarning);
      }
    } else if (c.warningOnRow) {
      row->SetWarningMessage(kWarning);
    }
    Select({row});
    modal_.box(ui::kIdOk);
    list_->OnCommand(CTransportFileList::kCommandDelete);
    EXPECT_TRUE(ui::UiTest::WaitFor([&] {
      timers_->fire(CkvHttpThread::kTimerCheck);
      return list_->FindTransportEntry(sequence) == nullptr;
    })) << "the row stays "
        << Narrow(CTransportFileEntry::StatusText(row->GetStatus()));
    if (list_->FindTransportEntry(sequence) != nullptr) {
      // Stuck: its transfer goes with the list.
      list_->RemoveTransportEntry(sequence);
      continue;
    }
    EXPECT_EQ(list_->FindLine(sequence), nullptr);
    // A deleted row tells the user nothing.
    EXPECT_EQ(Narrow(scheduler_->PendingErrorText()), "");
    EXPECT_EQ(Narrow(scheduler_->PendingWarningText()), "");
    ++ends[c.direction];
    ASSERT_TRUE(DrainEndCommands());
    const char* command = c.direction == TRANSPORT_UPLOAD ? "EndUpload" : "EndDownload";
    ASSERT_TRUE(WaitForRequests(command, ends[c.direction]));
    Tick();
    EXPECT_EQ(scheduler_->PendingEndCommands(), 0u);
    EXPECT_EQ(Requests(command).size(), ends[c.direction]);
    EXPECT_EQ(Narrow(scheduler_->PendingErrorText()), "");
    EXPECT_EQ(Narrow(scheduler_->PendingWarningText()), "");
    if (other != nullptr) list_->RemoveTransportEntry(other->m_nSequence);
  }
  // No box opens: only the Delete questions were asked.
  const size_t asked = modal_.records().size();
  timers_->setTimer(CkvHttpThread::kTimerErrorBoxes, CkvHttpThread::kErrorBoxesMs);
  ASSERT_TRUE(timers_->fire(CkvHttpThread::kTimerErrorBoxes));
  EXPECT_EQ(modal_.records().size(), asked);
  EXPECT_EQ(asked, std::size(cases));
}

// An accelerated upload queued behind another accelerated row has no start
// time for its mean throughput, which the scheduler asks for every second:
// the warning is written once, not once a tick.
TEST_F(SchedulerTest, AQueuedUploadWarnsOnceOfItsMeanThroughput) {
  factory_.pass = [](CTransportFileEntry&) {
    return [](FakeTransfer&) { return RESULT_TRANSFER_FAILED; };
  };
  CTransportFileEntry* running = AddRow(TRANSPORT_DOWNLOAD, RUNNING);
  running->m_bAccelerationRequested = 1;
  CTransportFileEntry* queued = AddRow(TRANSPORT_UPLOAD);
  queued->m_bAccelerationRequested = 1;
  ASSERT_TRUE(TickUntil(queued, WAITING));
  // 200 seconds of queueing.
  for (int i = 0; i < 200; ++i) Tick();
  EXPECT_EQ(queued->GetStatus(), WAITING);
  EXPECT_EQ(CountInLog("Setting mean throughput in acceleration is failed."), 1);
  list_->RemoveTransportEntry(queued->m_nSequence);
  list_->RemoveTransportEntry(running->m_nSequence);
}

TEST_F(SchedulerTest, PendingEndCommandsAreFreedWithTheScheduler) {
  // The peer holds the reply back; the scheduler goes first.
  StartPeer({{"replies", {{"EndUpload", {{"delayBeforeHeadersMs", 3000}}}}}});
  ASSERT_NE(AddPeerRow(TRANSPORT_UPLOAD, COMPLETED), nullptr);
  Tick();
  EXPECT_EQ(scheduler_->PendingEndCommands(), 1u);
  ASSERT_TRUE(WaitForRequests("EndUpload", 1));
  scheduler_.reset();
  EXPECT_EQ(CountInLog("EndUpload got no reply; the program ends without it (deliveryId=DELIV"), 1);
}

// An end command whose reply does not come within the exchange's receive
// time-out is logged as an ERROR with its command and its row, as the
// bound of quit-after-completion logs one.
TEST_F(SchedulerTest, AnEndCommandLostToItsReceiveTimeOutNamesItsRow) {
  StartPeer({{"replies",
              {{"EndDownload", {{"delayBeforeHeadersMs", 8000}}},
               {"EndUpload", {{"delayBeforeHeadersMs", 8000}}}}}});
  for (int direction : {TRANSPORT_UPLOAD, TRANSPORT_DOWNLOAD}) {
    const std::u16string id = direction == TRANSPORT_UPLOAD ? u"DELIVRT" : u"RECVRT";
    CPexTransportParam* param = MakeParam(direction, ServerUrl(), id);
    param->m_nRecvTimeoutSec = 2;
    CTransportFileEntry* row = CTransportFileEntry::CreateInstance(param);
    ASSERT_NE(row, nullptr);
    if (direction == TRANSPORT_DOWNLOAD) row->m_strMessageId = u"MSG-RT";
    row->SetStatus(COLLECTION);
    Activate(row);
  }
  Tick();
  EXPECT_EQ(scheduler_->PendingEndCommands(), 2u);
  ASSERT_TRUE(DrainEndCommands());
  EXPECT_EQ(CountInLog("IO exception on receiving a EndXxx"), 2);
  const std::string log = LogText();
  for (const char* expected : {"EndDownload got no reply; the exchange failed: ",
                               "EndUpload got no reply; the exchange failed: "}) {
    const size_t at = log.find(expected);
    ASSERT_NE(at, std::string::npos) << expected;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find("12002"), std::string::npos) << line;
    const bool download = std::string_view(expected).starts_with("EndDownload");
    EXPECT_NE(
        line.find(download ? "(receiveId=RECVRT, messageId=MSG-RT)." : "(deliveryId=DELIVRT)."),
        std::string::npos)
        << line;
    const size_t lineStart = log.rfind('\n', at) + 1;
    EXPECT_NE(log.substr(lineStart, at - lineStart).find("ERROR"), std::string::npos) << line;
  }
}

// An end command that cannot even be requested (its exchanger no longer
// runs) gets one ERROR line with its command and its row, however often it
// is tried: on each tick of a row that stays listed, and once more when the
// row is removed. The INFO line of each try stays.
TEST_F(SchedulerTest, AnEndCommandThatCannotBeRequestedIsAnErrorOnce) {
  struct Case {
    const char* name;
    int direction;
    int status;
    const char* id;
    const char* expected;  // what the ERROR line names
  } const cases[] = {
      {"a collected upload, tried in its tick and at its removal", TRANSPORT_UPLOAD, COLLECTION,
       "DELIVNR1", "EndUpload got no reply; it could not be requested: "},
      {"a collected download", TRANSPORT_DOWNLOAD, COLLECTION, "RECVNR2",
       "EndDownload got no reply; it could not be requested: "},
      {"a failed upload, tried on every tick, then deleted", TRANSPORT_UPLOAD, CRITICAL_ERROR,
       "DELIVNR3", "EndUpload got no reply; it could not be requested: "},
      {"a completed download, tried on every tick, then deleted", TRANSPORT_DOWNLOAD, COMPLETED,
       "RECVNR4", "EndDownload got no reply; it could not be requested: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string command = c.direction == TRANSPORT_UPLOAD ? "EndUpload" : "EndDownload";
    const std::string info = command + " could not be requested (";
    const int infosBefore = CountInLog(info);
    const std::u16string id = platform::Utf8ToUtf16(c.id);
    CTransportFileEntry* row = CTransportFileEntry::CreateInstance(MakeParam(c.direction, u"", id));
    ASSERT_NE(row, nullptr);
    if (c.direction == TRANSPORT_DOWNLOAD) row->m_strMessageId = u"MSG-" + id;
    if (c.direction == TRANSPORT_UPLOAD) {
      row->m_pUploadExchanger->teardown();
    } else {
      row->m_pDownloadExchanger->teardown();
    }
    row->SetStatus(c.status);
    Activate(row);
    const int sequence = row->m_nSequence;
    for (int i = 0; i < 3; ++i) Tick();
    if (c.status != COLLECTION) {
      ASSERT_NE(list_->FindTransportEntry(sequence), nullptr);
      Select({row});
      modal_.box(ui::kIdOk);
      list_->OnCommand(CTransportFileList::kCommandDelete);
    }
    EXPECT_EQ(list_->FindTransportEntry(sequence), nullptr);
    EXPECT_EQ(scheduler_->PendingEndCommands(), 0u);

    const std::string rowText =
        c.direction == TRANSPORT_UPLOAD
            ? "(deliveryId=" + std::string(c.id) + ")."
            : "(receiveId=" + std::string(c.id) + ", messageId=MSG-" + std::string(c.id) + ").";
    std::vector<std::string> errors;
    std::istringstream log(LogText());
    for (std::string line; std::getline(log, line);) {
      if (line.find(c.expected) != std::string::npos && line.find(rowText) != std::string::npos) {
        errors.push_back(line);
      }
      if (line.find(info) != std::string::npos) {
        EXPECT_NE(line.find("INFO"), std::string::npos) << line;
      }
    }
    ASSERT_EQ(errors.size(), 1u) << LogText();
    EXPECT_NE(errors[0].find("ERROR"), std::string::npos) << errors[0];
    // Each try keeps its INFO line: the tick's (three for a row that stays
    // listed) and the removal's.
    EXPECT_EQ(CountInLog(info) - infosBefore, c.status == COLLECTION ? 2 : 4);
    list_->RemoveAllTransportEntries();
    // A line written once per command: this command's only.
    EXPECT_EQ(CountInLog("got no reply; it could not be requested: "),
              static_cast<int>(&c - cases) + 1);
  }
}

}  // namespace
