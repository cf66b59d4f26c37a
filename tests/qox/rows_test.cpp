// The main dialog with rows in its list: the quit question by the rows'
// states, the quit after completion, the enabling of the row commands, the
// commands themselves, and the teardown while a worker runs.

#include <QAction>
#include <QApplication>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <mutex>

#include "common/kvLog.h"
#include "platform/text.h"
#include "qox/KelvaneQoxDlg.h"
#include "qox/KelvaneQoxTrayWnd.h"
#include "qox/transport/TransportFileList.h"
#include "qox/transport/kvHttpThread.h"
#include "tests/qox/qox_fixture.h"
#include "tests/support/program_run.h"
#include "tests/support/test_env.h"
#include "transfer/engine/CPexTransportParam.h"
#include "transfer/engine/CTessaroTransfer.h"
#include "transfer/engine/CTessaroTransferRecorder.h"
#include "transfer/engine/CTessaroTransferStateController.h"
#include "transfer/engine/CTessaroTransferStateModifier.h"
#include "transfer/engine/CTessaroTransferWait.h"
#include "transfer/engine/CTransportFileEntry.h"
#include "ui/CallOnUi.h"
#include "ui/Shell.h"

namespace {

using Dlg = CKelvaneQoxDlg;

class RowsTest : public QoxWindowTest {
 protected:
  // The dialog after its start-up with the command-line row's start handled (it went), so that
  // only the test's rows are listed.
  void OpenWithoutStartRow() {
    OpenQuiet();
    dlg_->ReleaseStartSlot(dlg_->m_pCmdLineEntry, false);
    ASSERT_EQ(dlg_->m_pCmdLineEntry, nullptr);
  }

  bool Enabled(int command) const { return dlg_->action(command)->isEnabled(); }

  // One tick of the scheduler, which stays quiet afterwards.
  void Tick() {
    trayWnd_->scheduler()->_OnTimer(CKelvaneQoxTrayWnd::kTimerCheck);
    trayWnd_->timers().killTimer(CKelvaneQoxTrayWnd::kTimerCheck);
  }
};

TEST_F(RowsTest, TheStartRowWaitsAmongThePendingRows) {
  OpenQuiet();
  ASSERT_NE(dlg_->m_pCmdLineEntry, nullptr);
  std::lock_guard<platform::CriticalSection> lock(CTransportFileList::CriticalSection());
  ASSERT_EQ(dlg_->list()->PendingEntries().size(), 1u);
  EXPECT_EQ(dlg_->list()->PendingEntries()[0], dlg_->m_pCmdLineEntry);
  EXPECT_TRUE(dlg_->list()->ActiveEntries().empty());
  EXPECT_EQ(dlg_->list()->topLevelItemCount(), 0);
}

TEST_F(RowsTest, QuitQuestionByTheRowsStates) {
  struct Row {
    const char* name;
    std::vector<int> statuses;
    uint32_t text;
  } rows[] = {
      {"none", {}, 1051},
      {"all finished", {COMPLETED, COMPLETED}, 1051},
      {"one running", {COMPLETED, RUNNING}, 1052},
      {"failed", {CRITICAL_ERROR}, 1052},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    OpenWithoutStartRow();
    for (int status : r.statuses) AddRow(TRANSPORT_DOWNLOAD, status);
    const size_t asked = BoxCount();
    modal_.box(ui::kIdCancel);
    dlg_->action(Dlg::kCommandQuit)->trigger();
    ASSERT_EQ(BoxCount(), asked + 1);
    EXPECT_EQ(Box(asked).text, CkvMessage::LoadString(r.text));
    EXPECT_EQ(Box(asked).caption, u"Quit Wendmoor");
    // Cancel keeps it running.
    EXPECT_FALSE(dlg_->IsEnded());
    Close();
  }
}

TEST_F(RowsTest, QuitAfterCompletion) {
  struct Row {
    const char* name;
    std::vector<int> statuses;
    bool chooserOpen;
    bool startPending;
    bool ends;
  } rows[] = {
      {"all finished", {COMPLETED, COMPLETED}, false, false, true},
      {"every row deleted", {}, false, false, true},
      {"one still running", {COMPLETED, RUNNING}, false, false, false},
      {"one failed", {CRITICAL_ERROR}, false, false, false},
      {"folder chooser open", {COMPLETED}, true, false, false},
      {"a start reply to come", {COMPLETED}, false, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    qoxtest::WriteOptions("[QOXDIALOG]\nQUITAFTERCOMPLETE=1\n");
    OpenQuiet();
    if (!r.startPending) dlg_->ReleaseStartSlot(dlg_->m_pCmdLineEntry, false);
    bool closed = false;
    trayWnd_->SetClosedHandler([&] { closed = true; });
    for (int status : r.statuses) AddRow(TRANSPORT_UPLOAD, status);
    dlg_->m_bFolderChooserOpen = r.chooserOpen;
    // The scheduler has seen the rows.
    Tick();

    dlg_->timers().fire(Dlg::kTimerQuitAfterComplete);
    QApplication::processEvents();
    EXPECT_EQ(dlg_->IsEnded(), r.ends);
    EXPECT_EQ(closed, r.ends);
    // It ends without asking; while it goes on, the check stays armed.
    EXPECT_EQ(BoxCount(), 0u);
    EXPECT_EQ(dlg_->timers().isActive(Dlg::kTimerQuitAfterComplete), !r.ends);
    dlg_->m_bFolderChooserOpen = false;
    Close();
  }
}

TEST_F(RowsTest, QuitAfterCompletionWaitsForAPendingRow) {
  qoxtest::WriteOptions("[QOXDIALOG]\nQUITAFTERCOMPLETE=1\n");
  OpenWithoutStartRow();
  AddRow(TRANSPORT_DOWNLOAD, COMPLETED);
  // A row whose start reply is still to come, outside the slots.
  CTransportFileEntry* pending = AddRow(TRANSPORT_DOWNLOAD, PREPARATION);
  {
    std::lock_guard<platform::CriticalSection> lock(CTransportFileList::CriticalSection());
    auto& active = dlg_->list()->ActiveEntries();
    active.erase(std::find(active.begin(), active.end(), pending));
    dlg_->list()->PendingEntries().push_back(pending);
  }
  delete dlg_->list()->FindLine(pending->m_nSequence);
  Tick();
  dlg_->timers().fire(Dlg::kTimerQuitAfterComplete);
  EXPECT_FALSE(dlg_->IsEnded());
}

// The check runs between a row's completion and the scheduler's next tick,
// then while its end command waits for the reply: the program ends only
// once the balloon was shown and the reply (here a failed exchange) came.
TEST_F(RowsTest, QuitAfterCompletionWaitsUntilTheSchedulerHasEndedTheRow) {
  qoxtest::WriteOptions("[QOXDIALOG]\nQUITAFTERCOMPLETE=1\n");
  for (int direction : {TRANSPORT_UPLOAD, TRANSPORT_DOWNLOAD}) {
    SCOPED_TRACE(direction);
    OpenWithoutStartRow();
    // Nothing listens on the exchange server's port: the end command fails
    // at once.
    auto* param = new CPexTransportParam();
    param->m_strServerUrl = u"http://127.0.0.1:9/pex/";
    param->m_strSessionId = u"sid=c2Vzc2lvbg";
    (direction == TRANSPORT_UPLOAD ? param->m_strDeliveryId : param->m_strReceiveId) = u"ID9";
    CTransportFileEntry* row = CTransportFileEntry::CreateInstance(param);
    ASSERT_NE(row, nullptr);
    row->m_strMessageId = u"MSG9";
    row->SetStatus(COMPLETED);
    {
      std::lock_guard<platform::CriticalSection> lock(CTransportFileList::CriticalSection());
      dlg_->list()->ActiveEntries().push_back(row);
    }
    dlg_->list()->InsertTransportEntry(row);

    // Completed, not yet seen by the scheduler.
    dlg_->timers().fire(Dlg::kTimerQuitAfterComplete);
    EXPECT_FALSE(dlg_->IsEnded());
    // Its finish told, its end command not sent.
    row->m_bCompletionNotified = 1;
    dlg_->timers().fire(Dlg::kTimerQuitAfterComplete);
    EXPECT_FALSE(dlg_->IsEnded());
    // The tick sends it; until its reply has been handled the program stays.
    row->m_bCompletionNotified = 0;
    Tick();
    EXPECT_EQ(row->m_bCompletionNotified, 1);
    ASSERT_EQ(trayWnd_->PendingEndCommands(), 1u);
    dlg_->timers().fire(Dlg::kTimerQuitAfterComplete);
    EXPECT_FALSE(dlg_->IsEnded());
    ASSERT_TRUE(testenv::WaitUntil(
        [&] {
          trayWnd_->timers().fire(CKelvaneQoxTrayWnd::kTimerEndResponses);
          return trayWnd_->PendingEndCommands() == 0;
        },
        60000));
    dlg_->timers().fire(Dlg::kTimerQuitAfterComplete);
    EXPECT_TRUE(dlg_->IsEnded());
    Close();
  }
}

TEST_F(RowsTest, QuitAfterCompletionWaitsForAnEndCommand) {
  qoxtest::WriteOptions("[QOXDIALOG]\nQUITAFTERCOMPLETE=1\n");
  OpenWithoutStartRow();
  ASSERT_NE(trayWnd_->scheduler(), nullptr);
  // A finished row whose end command went out; the row itself is gone.
  auto* param = new CPexTransportParam();
  param->m_strServerUrl = u"http://127.0.0.1:9/pex/";
  param->m_strSessionId = u"sid=c2Vzc2lvbg";
  param->m_strDeliveryId = u"DLV0009";
  std::unique_ptr<CTransportFileEntry> row(CTransportFileEntry::CreateInstance(param));
  ASSERT_NE(row, nullptr);
  trayWnd_->scheduler()->_SendEndCommand(row.get());
  row.reset();
  ASSERT_EQ(trayWnd_->PendingEndCommands(), 1u);

  dlg_->timers().fire(Dlg::kTimerQuitAfterComplete);
  EXPECT_FALSE(dlg_->IsEnded());
}

// The texts the scheduler collects for its boxes (timer 15) are the user's
// only word of a file that did not go (the warning of a completed upload)
// or of a failure (the error of a row deleted since): the quit after
// completion waits while such a text is still to be shown and while its box
// is open, and ends at the first check after the user's OK.
TEST_F(RowsTest, QuitAfterCompletionWaitsUntilTheCollectedTextsAreAnswered) {
  struct Row {
    const char* name;
    int status;         // the row's status when the tick collects its text
    bool warning;       // a warning text, else an error text
    bool deletedSince;  // the user deletes the row after the tick
    uint32_t icon;
  } rows[] = {
      {"the warning of a completed upload", COMPLETED, true, false, ui::kBoxIconExclamation},
      {"the error of a row deleted since", CRITICAL_ERROR, false, true, ui::kBoxIconStop},
  };
  CkvLog log(platform::Utf8ToUtf16((testenv::Root() / "tmp").string()), CkvLog::kQoxFileName);
  log.SetLevel(CkvLog::kDebug);
  CkvLog::SetCurrent(&log);
  constexpr char kCheck[] = "TIMER_CHECK_IS_QUITING_AFTER_COMPLETED";
  constexpr char kTextWait[] =
      "Quit after completion waits: an error or warning text is still to be shown.";
  constexpr char kBoxWait[] = "Quit after completion waits: a message box is open.";
  const auto logged = [](const std::string& text) {
    const std::string lines = testenv::ReadFile(testenv::Root() / "tmp" / "TessaroQOX.log");
    size_t n = 0;
    for (size_t at = lines.find(text); at != std::string::npos; at = lines.find(text, at + 1)) ++n;
    return n;
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    qoxtest::WriteOptions("[QOXDIALOG]\nQUITAFTERCOMPLETE=1\n");
    OpenWithoutStartRow();
    const size_t boxes = BoxCount();
    CTransportFileEntry* row = AddRow(TRANSPORT_UPLOAD, r.status);
    const std::u16string text = CkvMessage::LoadString(1414) + u"\n/home/user/outbox/gone.txt";
    if (r.warning) {
      row->SetWarningMessage(text);
    } else {
      row->SetErrorMessage(text);
    }
    Tick();
    if (r.deletedSince) {
      const int sequence = row->m_nSequence;
      row->SetStatus(DELETING);
      Tick();
      ASSERT_EQ(dlg_->list()->FindTransportEntry(sequence), nullptr);
    }

    // The text waits for timer 15.
    const size_t textWaits = logged(kTextWait);
    dlg_->timers().fire(Dlg::kTimerQuitAfterComplete);
    EXPECT_FALSE(dlg_->IsEnded());
    EXPECT_EQ(logged(kTextWait), textWaits + 1);

    // Its box stays open until the check has run twice on its own timer
    // inside it (or the program has ended).
    dlg_->timers().setTimer(Dlg::kTimerQuitAfterComplete, ui::IdTimers::kMinimumPeriodMs);
    const size_t checks = logged(kCheck);
    const size_t boxWaits = logged(kBoxWait);
    modal_.box(ui::kIdOk).until([&] { return dlg_->IsEnded() || logged(kCheck) >= checks + 2; });
    trayWnd_->scheduler()->_OnTimer(CKelvaneQoxTrayWnd::kTimerErrorBoxes);
    ASSERT_EQ(BoxCount(), boxes + 1);
    EXPECT_EQ(Box(boxes).text, text);
    EXPECT_EQ(Box(boxes).style, ui::kBoxOk | r.icon);
    EXPECT_FALSE(dlg_->IsEnded());
    // Every check inside the box told why it waited.
    EXPECT_EQ(logged(kBoxWait) - boxWaits, logged(kCheck) - checks);

    // Answered: the next check ends the program, without asking.
    dlg_->timers().fire(Dlg::kTimerQuitAfterComplete);
    EXPECT_TRUE(dlg_->IsEnded());
    EXPECT_EQ(BoxCount(), boxes + 1);
    Close();
  }
  CkvLog::SetCurrent(nullptr);
}

TEST_F(RowsTest, RowCommandsFollowTheSelection) {
  OpenWithoutStartRow();
  CTransportFileEntry* doneDownload = AddRow(TRANSPORT_DOWNLOAD, COMPLETED);
  CTransportFileEntry* doneUpload = AddRow(TRANSPORT_UPLOAD, COMPLETED);
  CTransportFileEntry* running = AddRow(TRANSPORT_DOWNLOAD, RUNNING);
  CTransportFileEntry* retrying = AddRow(TRANSPORT_DOWNLOAD, TEMPORARY_ERROR);
  CTransportFileEntry* suspended = AddRow(TRANSPORT_DOWNLOAD, SUSPENDED);
  CTransportFileEntry* failed = AddRow(TRANSPORT_DOWNLOAD, CRITICAL_ERROR);

  struct Row {
    const char* name;
    std::vector<const CTransportFileEntry*> selected;
    bool del, detail, open, retry;
  } rows[] = {
      {"nothing", {}, false, false, false, false},
      {"a finished download", {doneDownload}, true, true, true, false},
      {"a finished upload", {doneUpload}, true, true, false, false},
      {"a running download", {running}, true, true, false, false},
      {"a temporary error", {retrying}, true, true, true, true},
      {"a suspended download", {suspended}, true, true, false, true},
      {"a failed download", {failed}, true, true, true, false},
      {"two lines", {doneDownload, retrying}, true, false, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    dlg_->list()->clearSelection();
    for (const CTransportFileEntry* row : r.selected) {
      dlg_->list()->FindLine(row->m_nSequence)->setSelected(true);
    }
    QApplication::processEvents();
    EXPECT_EQ(Enabled(Dlg::kCommandEntryDelete), r.del);
    EXPECT_EQ(Enabled(Dlg::kCommandShowDetail), r.detail);
    EXPECT_EQ(Enabled(Dlg::kCommandOpenFolder), r.open);
    EXPECT_EQ(Enabled(Dlg::kCommandEntryRetry), r.retry);
  }
}

TEST_F(RowsTest, CommandsActOnTheSelection) {
  OpenWithoutStartRow();
  ui::RecordingShell shell;
  ui::Scoped<ui::Shell> scopedShell(shell);
  CTransportFileEntry* done = AddRow(TRANSPORT_DOWNLOAD, COMPLETED);
  done->SetStoreFolder(platform::Utf8ToUtf16(testenv::MakeDir("received").string()));
  CTransportFileEntry* retrying = AddRow(TRANSPORT_DOWNLOAD, TEMPORARY_ERROR);

  // Select all takes every line.
  dlg_->action(Dlg::kCommandSelectAll)->trigger();
  EXPECT_EQ(dlg_->list()->GetSelectedSequences().size(), 2u);

  // Retry runs the selection's temporary errors again.
  dlg_->action(Dlg::kCommandEntryRetry)->trigger();
  EXPECT_EQ(retrying->GetStatus(), RUNNING);

  // Show Detail opens the detail dialog of the selected row, modally.
  Select({done});
  modal_.dialog(ui::kIdOk);
  dlg_->action(Dlg::kCommandShowDetail)->trigger();
  ASSERT_EQ(modal_.records().size(), 1u);
  EXPECT_EQ(modal_.records()[0].question.kind, ui::ModalKind::kDialog);
  EXPECT_EQ(modal_.records()[0].question.caption, u"File Transfer Information");

  // Open Download Folder shows a finished download's folder.
  dlg_->action(Dlg::kCommandOpenFolder)->trigger();
  ASSERT_EQ(shell.opened().size(), 1u);
  EXPECT_EQ(shell.opened()[0], done->GetStoreFolder());

  // Delete asks first: Cancel keeps the row, OK removes it.
  modal_.box(ui::kIdCancel).box(ui::kIdOk);
  dlg_->action(Dlg::kCommandEntryDelete)->trigger();
  EXPECT_EQ(dlg_->list()->topLevelItemCount(), 2);
  dlg_->action(Dlg::kCommandEntryDelete)->trigger();
  EXPECT_EQ(Box(0).text, CkvMessage::LoadString(1102));
  EXPECT_EQ(dlg_->list()->topLevelItemCount(), 1);
  EXPECT_FALSE(Enabled(Dlg::kCommandEntryDelete));
}

// --- the teardown while a worker runs --------------------------------------------

// A transfer whose worker keeps asking the UI thread for a call until it is
// deleted: the quit must cancel those calls, end the worker and only then
// free the row.
class AskingTransfer : public CTessaroTransfer {
 public:
  static CTessaroTransferSetup SetupFor(CTransportFileEntry& row) {
    CTessaroTransferSetup setup;
    setup.url = u"http://127.0.0.1:9/transfer";
    setup.agent = u"Tessaro(test)";
    setup.sessionId = u"sid=c2Vzc2lvbg";
    setup.connectTimeoutSec = setup.sendTimeoutSec = setup.recvTimeoutSec = 10;
    setup.retryCount = 1;
    setup.retryIntervalSec = 1;
    setup.failureMessageId = 1405;
    setup.recorder = std::make_unique<CTessaroTransferRecorder>();
    setup.controller =
        std::make_unique<CTessaroDefaultDownloadStateController>(&row, setup.recorder.get());
    setup.modifier =
        std::make_unique<CTessaroDefaultDownloadStateModifier>(&row, setup.recorder.get());
    setup.wait = std::make_unique<CTessaroRowStatusWait>(row);
    return setup;
  }

  explicit AskingTransfer(CTransportFileEntry& row) : CTessaroTransfer(SetupFor(row)) {}
  ~AskingTransfer() override { EndWorker(); }

  TransferResultCode ResumingSupportLoop() override {
    while (!GetWait()->IsCancelled()) {
      running = true;
      if (!ui::CallOnUi([] {})) ++cancelledCalls;
      GetWait()->Wait(5);
    }
    return RESULT_OK;
  }
  void DoFinal() override {}

  std::atomic<bool> running{false};
  std::atomic<int> cancelledCalls{0};
};

TEST_F(RowsTest, AQuitWhileAWorkerRunsEndsItBeforeTheRowGoes) {
  OpenQuiet();
  CTransportFileEntry* row = AddRow(TRANSPORT_DOWNLOAD, PREPARATION);
  auto* transfer = new AskingTransfer(*row);
  row->m_pTransfer = transfer;
  ASSERT_TRUE(transfer->Exec());
  // The worker waits until the scheduler lets it run.
  ASSERT_TRUE(WaitFor([&] { return row->GetStatus() == WAITING; }, 10000));
  row->SetStatus(RUNNING);
  ASSERT_TRUE(WaitFor([&] { return transfer->running.load(); }, 10000));

  modal_.box(ui::kIdOk);
  dlg_->OnQuit();
  EXPECT_TRUE(dlg_->IsEnded());
  // The program's teardown: the worker's calls are refused, it is joined,
  // then the rows and the start row's exchanger go.
  dlg_->DestroyWindow();
  EXPECT_TRUE(ui::UiShuttingDown());
  std::lock_guard<platform::CriticalSection> lock(CTransportFileList::CriticalSection());
  EXPECT_TRUE(dlg_->list()->ActiveEntries().empty());
  EXPECT_TRUE(dlg_->list()->PendingEntries().empty());
  EXPECT_EQ(dlg_->m_pCmdLineEntry, nullptr);
}

}  // namespace
