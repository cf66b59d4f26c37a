// The transfer base: the retry policy of a step with a scripted executor and
// the recording wait, the passes of the worker and the row's end states, the
// skipped-file list, and a transfer deleted while its worker runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "testing/httpdouble/http_double.h"
#include "transfer/executors/KelvaneSendExecutor.h"
#include "transfer_fixture.h"

namespace {

using namespace enginetest;
using Clock = std::chrono::steady_clock;

// Each test gets a download row, the HTTP double as the transfer's network, and a pointer to the
// newest transfer's recording wait; tests that loop replace the row and the transfer for each
// case, so no status or flag carries over.
class TransferTest : public ::testing::Test {
 protected:
  // A transfer on the running row.
  std::unique_ptr<TestTransfer> MakeTransfer(TestTransfer::Pass pass = {}, int retryCount = 3,
                                             int retryIntervalSec = 5) {
    // MakeTransfer always leaves the row running; TryToExec refuses the other statuses tried in
    // StepsThatCannotStart with RESULT_NOT_RUNNABLE.
    row->SetStatus(RUNNING);
    // MakeSetup writes the new recording wait into wait, so wait always belongs to the transfer
    // made last and lives only as long as it does.
    return std::make_unique<TestTransfer>(
        MakeSetup(*row, &wait, retryCount, retryIntervalSec, &net), std::move(pass));
  }

  // Run gives the step the session id FTSID and the first transfer key KEY0; retryCount and
  // interval go to TryToExec itself, apart from the values stored in the setup.
  TransferResultCode Run(TestTransfer& transfer, ScriptedExecutor& executor, int retryCount = 3,
                         int interval = 5) {
    CTessaroSendArgument argument(transfer.CommonValues(u"FTSID", u"KEY0"));
    return transfer.TryToExec(&executor, &argument, retryCount, interval);
  }

  EngineEnvironment env;
  httpdouble::HttpDouble net;
  std::unique_ptr<CTransportFileEntry> row = MakeRow(TRANSPORT_DOWNLOAD);
  // Not owned: the transfer's setup holds the wait.
  RecordingWait* wait = nullptr;
};

constexpr TransferResultCode kNet = RESULT_NETWORK_ERROR;
constexpr TransferResultCode kKey = RESULT_TRANSFER_KEY_ERROR;

// A network error pauses retryIntervalSec × 1000 ms before the next attempt and never after the
// last, so three network errors give two 5000 ms pauses; a key error retries at once;
// RESULT_PATH_TOO_LONG and RESULT_ALREADY_EXISTS come back unchanged; running out of attempts
// leaves TEMPORARY_ERROR; any other code fails the step with m_bFailurePut set while the row stays
// running.
TEST_F(TransferTest, RetryPolicyOfAStep) {
  struct Case {
    const char* name;
    std::deque<TransferResultCode> codes;
    int retryCount;
    TransferResultCode result;
    // Pause lengths in milliseconds, in the order the recording wait saw them.
    std::vector<uint64_t> waits;
    int attempts;
    int status;
    bool failurePut;
  } const cases[] = {
      {"two network errors, then success", {kNet, kNet, 0}, 3, 0, {5000, 5000}, 3, RUNNING, false},
      {"one attempt allowed", {kNet}, 1, RESULT_TRANSFER_FAILED, {}, 1, TEMPORARY_ERROR, false},
      {"network errors use up the attempts",
       {kNet, kNet, kNet},
       3,
       RESULT_TRANSFER_FAILED,
       {5000, 5000},
       3,
       TEMPORARY_ERROR,
       false},
      {"a key error retries at once, a network error waits",
       {kKey, kNet, 0},
       3,
       0,
       {5000},
       3,
       RUNNING,
       false},
      {"path too long comes back",
       {RESULT_PATH_TOO_LONG},
       3,
       RESULT_PATH_TOO_LONG,
       {},
       1,
       RUNNING,
       false},
      {"already exists comes back",
       {RESULT_ALREADY_EXISTS},
       3,
       RESULT_ALREADY_EXISTS,
       {},
       1,
       RUNNING,
       false},
      {"any other code fails the step",
       {RESULT_PROTOCOL_ERROR},
       3,
       RESULT_TRANSFER_FAILED,
       {},
       1,
       RUNNING,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    row = MakeRow(TRANSPORT_DOWNLOAD);
    auto transfer = MakeTransfer();
    std::deque<Step> steps;
    for (TransferResultCode code : c.codes) {
      // Only key errors carry a new key; every step reports 9 available.
      steps.push_back({.code = code, .newKey = code == kKey ? u"KEY1" : nullptr, .available = 9});
    }
    ScriptedExecutor executor(steps);
    EXPECT_EQ(Run(*transfer, executor, c.retryCount), c.result);
    EXPECT_EQ(executor.attempts, c.attempts);
    // Every attempt, whether it fails or succeeds, is disposed once.
    EXPECT_EQ(executor.disposes, c.attempts);
    EXPECT_EQ(wait->Waits(), c.waits);
    EXPECT_EQ(row->GetStatus(), c.status);
    EXPECT_EQ(transfer->m_bFailurePut.load(), c.failurePut);
    // No case makes the step fatal.
    EXPECT_FALSE(transfer->m_bFatal.load());
  }
}

TEST_F(TransferTest, AKeyErrorCarriesTheNewKeyIntoTheNextAttempt) {
  auto transfer = MakeTransfer();
  // The default second Step returns RESULT_OK.
  ScriptedExecutor executor({{.code = kKey, .newKey = u"KEY1", .available = 4096}, {}});
  EXPECT_EQ(Run(*transfer, executor), RESULT_OK);
  // Init records the key each attempt carried: KEY0 from Run, then the key from the first reply.
  EXPECT_EQ(executor.keys, (std::vector<std::u16string>{u"KEY0", u"KEY1"}));
  EXPECT_EQ(transfer->m_pszTransferKey, u"KEY1");
  // The available count of the key-error reply stays on the transfer after the successful attempt.
  EXPECT_EQ(transfer->m_nTransferAvailable, 4096u);
  // The key is a secret: the log shows its length only.
  EXPECT_EQ(env.CountInLog("newTransferKey=***(len=4)]"), 1);
  EXPECT_EQ(env.LogText().find("KEY1"), std::string::npos);
}

TEST_F(TransferTest, AtMost100KeyErrorsInARowAreRetriedAtOnce) {
  auto transfer = MakeTransfer();
  // 101 key errors, each with a new key, then a default step that succeeds: 102 attempts in all.
  std::deque<Step> steps(101, Step{.code = kKey, .newKey = u"KEYn", .available = 1});
  steps.push_back({});
  ScriptedExecutor executor(steps);
  EXPECT_EQ(Run(*transfer, executor), RESULT_OK);
  EXPECT_EQ(executor.attempts, 102);
  // The 101st counts as a network error, with its pause.
  EXPECT_EQ(wait->Waits(), std::vector<uint64_t>{5000});
}

TEST_F(TransferTest, AKeyErrorThatNeverEndsRunsOutOfAttempts) {
  auto transfer = MakeTransfer();
  ScriptedExecutor executor(std::deque<Step>(1000, Step{.code = kKey, .newKey = u"K"}));
  EXPECT_EQ(Run(*transfer, executor, 2), RESULT_TRANSFER_FAILED);
  // With retryCount 2, each attempt slot takes 100 immediate key retries plus a 101st that counts
  // as a network error: 2 × 101 = 202 attempts, after which the row is left in TEMPORARY_ERROR.
  EXPECT_EQ(executor.attempts, 2 * 101);
  EXPECT_EQ(row->GetStatus(), TEMPORARY_ERROR);
}

TEST_F(TransferTest, ThePauseIsTheIntervalInMillisecondsIn64Bits) {
  auto transfer = MakeTransfer({}, 3, 2147483647);
  ScriptedExecutor executor({{.code = kNet}, {}});
  EXPECT_EQ(Run(*transfer, executor, 3, 2147483647), RESULT_OK);
  // 2,147,483,647 s × 1000 = 2,147,483,647,000 ms, past the 32-bit range, so the pause has to be
  // computed in 64 bits to come out whole.
  EXPECT_EQ(wait->Waits(), std::vector<uint64_t>{2147483647000ull});
}

// Both ways of deleting the row end the step with RESULT_TRANSFER_FAILED and leave the row in
// DELETING, after which CanRetry is false.
TEST_F(TransferTest, DeletingTheRowEndsTheStep) {
  struct Case {
    const char* name;
    bool duringPause;
  } const cases[] = {{"while an attempt runs", false}, {"during a pause", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    row = MakeRow(TRANSPORT_DOWNLOAD);
    auto transfer = MakeTransfer();
    std::deque<Step> steps(5, Step{.code = kNet});
    // The second attempt deletes the row while it runs: that attempt still returns its network
    // error, the pause after the first attempt stays the only one, and no third attempt follows.
    if (!c.duringPause) steps[1].during = [&] { row->SetStatus(DELETING); };
    ScriptedExecutor executor(steps);
    // The hook runs with each pause's length; here it deletes the row inside the first pause.
    if (c.duringPause) wait->SetHook([&](uint64_t) { row->SetStatus(DELETING); });
    EXPECT_EQ(Run(*transfer, executor), RESULT_TRANSFER_FAILED);
    // A pause cut short by the deletion returns at once, without a further
    // attempt.
    EXPECT_EQ(executor.attempts, c.duringPause ? 1 : 2);
    EXPECT_EQ(wait->Waits().size(), 1u);
    EXPECT_EQ(row->GetStatus(), DELETING);
    EXPECT_FALSE(transfer->CanRetry());
  }
  // Both cases log the same failure line, with deleted=1 and the other flags 0, so the count is 2.
  EXPECT_EQ(env.CountInLog("TRANSFER FAILED OR INTERRUPTED (ScriptedStep, 12289, suspended=0, "
                           "deleted=1, fatal=0, failed=0)."),
            2);
}

// A failing step always leaves an error text on the modifier: the step's detail alone in brackets
// when it gave one, or else the text of the setup's failureMessageId 1405, a CRLF, and the
// bracketed method name with a code.
TEST_F(TransferTest, AStepFailureAlwaysCarriesAText) {
  struct Case {
    std::u16string detail;
    std::u16string text;
  } const cases[] = {{u"bad reply", u"[bad reply]"},
                     {u"", Text(1405) + u"\r\n[ScriptedStep:0x4005]"}};
  for (const Case& c : cases) {
    row = MakeRow(TRANSPORT_DOWNLOAD);
    auto transfer = MakeTransfer();
    ScriptedExecutor executor({{.code = RESULT_PROTOCOL_ERROR, .error = c.detail}});
    EXPECT_EQ(Run(*transfer, executor), RESULT_TRANSFER_FAILED);
    EXPECT_TRUE(transfer->m_bFailurePut.load());
    EXPECT_EQ(transfer->GetModifier()->GetErrorMessage(), c.text);
  }
}

TEST_F(TransferTest, StepsThatCannotStart) {
  {
    // The block scopes the first transfer, so it is destroyed before the status loop builds its
    // own.
    auto transfer = MakeTransfer();
    ScriptedExecutor executor({});
    // A nonzero Init result makes TryToExec return RESULT_EXECUTOR_INIT_FAILED before any attempt.
    executor.initResult = RESULT_NULL_ARGUMENT;
    EXPECT_EQ(Run(*transfer, executor), RESULT_EXECUTOR_INIT_FAILED);
    EXPECT_EQ(executor.attempts, 0);
  }
  for (int status : {WAITING, SUSPENDED, TEMPORARY_ERROR, DELETING}) {
    auto transfer = MakeTransfer();
    // Set after MakeTransfer, which always sets RUNNING; for each of these statuses the step
    // returns before it calls Init.
    row->SetStatus(status);
    ScriptedExecutor executor({});
    EXPECT_EQ(Run(*transfer, executor), RESULT_NOT_RUNNABLE) << status;
    EXPECT_EQ(executor.inits, 0);
  }
}

TEST_F(TransferTest, InitChecksTheCommonValues) {
  struct Case {
    const char* name;
    void (*spoil)(CTessaroTransferSetup&);
    const char* line;
  } const cases[] = {
      {"connect", [](CTessaroTransferSetup& s) { s.connectTimeoutSec = 0; },
       "INVALID CONNECTION TIMEOUT (sec=0)."},
      {"send", [](CTessaroTransferSetup& s) { s.sendTimeoutSec = -1; },
       "INVALID SEND TIMEOUT (sec=-1)."},
      {"receive", [](CTessaroTransferSetup& s) { s.recvTimeoutSec = 0; },
       "INVALID RECV TIMEOUT (sec=0)."},
      {"retries", [](CTessaroTransferSetup& s) { s.retryCount = 0; },
       "INVALID RETRY COUNT (count=0)."},
      {"interval", [](CTessaroTransferSetup& s) { s.retryIntervalSec = 0; },
       "INVALID RETRY INTERVAL (sec=0)."},
      {"url", [](CTessaroTransferSetup& s) { s.url.clear(); }, "INVALID SERVER URL ()."},
      {"session", [](CTessaroTransferSetup& s) { s.sessionId.clear(); },
       "INVALID SESSION ID(***(len=0))."},
  };
  for (const Case& c : cases) {
    // Every case shares one row and one log, so a count of exactly 1 for each line also shows that
    // no other case wrote it.
    CTessaroTransferSetup setup = MakeSetup(*row, nullptr);
    // Each case spoils a single value of an otherwise valid setup: zero or negative numbers and
    // empty strings are refused, and the session id is logged by its length only.
    c.spoil(setup);
    TestTransfer transfer(std::move(setup), {});
    EXPECT_EQ(transfer.Init(), RESULT_INVALID_PARAMETER) << c.name;
    EXPECT_EQ(env.CountInLog(c.line), 1) << c.name;
  }
  // The same setup, unspoiled, passes, so each failure above comes from its one spoiled value.
  TestTransfer good(MakeSetup(*row, nullptr), {});
  EXPECT_EQ(good.Init(), RESULT_OK);
}

// The worker's passes and how they leave the row, run on the worker's own
// thread.
class WorkerTest : public TransferTest {
 protected:
  // Starts the worker and waits for it to end.
  void RunWorker(TestTransfer& transfer) {
    // Only a recording wait has playScheduler; any other wait is left as it is.
    auto* recording = dynamic_cast<RecordingWait*>(transfer.GetWait());
    if (recording != nullptr) recording->playScheduler = true;
    // Exec starts the worker thread and returns at once; the loop below polls IsThreadEnded every
    // 2 ms for up to 30 s.
    ASSERT_TRUE(transfer.Exec());
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!transfer.IsThreadEnded() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(transfer.IsThreadEnded());
  }
};

// A completing pass: the bytes and warning it reports reach the row, which ends COMPLETED with no
// error text, and DoFinal runs once.
TEST_F(WorkerTest, APassThatCompletesLeavesTheRowCompletedWithItsWarning) {
  row->m_ullDownloadTotalBytes = 10;
  auto transfer = MakeTransfer([](TestTransfer& t) {
    t.GetModifier()->UpdateTransfered(0, 10, u"a");
    t.GetModifier()->AppendWarningMessage(u"note");
    t.m_bCompleted = true;
    return RESULT_OK;
  });
  RunWorker(*transfer);
  EXPECT_EQ(transfer->passes.load(), 1);
  EXPECT_EQ(transfer->finals.load(), 1);
  EXPECT_EQ(row->GetStatus(), COMPLETED);
  EXPECT_EQ(row->GetWarningMessage(), u"note");
  EXPECT_TRUE(row->GetErrorMessage().empty());
}

TEST_F(WorkerTest, APassEndingWithoutAResultFailsTheRowAfterOnePass) {
  // An error code returned without m_bFailurePut: only one pass runs, the row fails with the 1405
  // text and a bracketed code, and DoFinal still runs.
  auto transfer = MakeTransfer([](TestTransfer&) { return RESULT_LOCAL_FILE_ERROR; });
  RunWorker(*transfer);
  EXPECT_EQ(transfer->passes.load(), 1);
  EXPECT_EQ(row->GetStatus(), CRITICAL_ERROR);
  EXPECT_EQ(row->GetErrorMessage(), Text(1405) + u"\r\n[0x2001]");
  EXPECT_EQ(transfer->finals.load(), 1);
}

TEST_F(WorkerTest, AFailurePutWithoutATextStillGivesTheRowOne) {
  auto transfer = MakeTransfer([](TestTransfer& t) {
    // m_bFailurePut is set but no text was put, so the row gets the 1405 text with nothing
    // appended.
    t.m_bFailurePut = true;
    return RESULT_TRANSFER_FAILED;
  });
  RunWorker(*transfer);
  EXPECT_EQ(row->GetStatus(), CRITICAL_ERROR);
  EXPECT_EQ(row->GetErrorMessage(), Text(1405));
}

TEST_F(WorkerTest, RepeatedHandleResetsWithoutProgressEndInATemporaryError) {
  // The user deletes the row once it shows the temporary error.
  std::vector<int> seen;
  // Every pass resets without moving data; with retry count 3 the worker stops after three such
  // passes.
  auto transfer = MakeTransfer([&](TestTransfer&) { return RESULT_ACC_SHUT_DOWN; }, 3);
  wait->SetHook([&](uint64_t) {
    seen.push_back(row->GetStatus());
    if (row->GetStatus() == TEMPORARY_ERROR) row->SetStatus(DELETING);
  });
  RunWorker(*transfer);
  EXPECT_EQ(transfer->passes.load(), 3);
  // The row shows TEMPORARY_ERROR at exactly one pause, where the hook deletes it; after that it
  // is expected to sit in COLLECTION with no error text.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), TEMPORARY_ERROR), 1);
  EXPECT_EQ(row->GetStatus(), COLLECTION);
  EXPECT_TRUE(row->GetErrorMessage().empty());
}

TEST_F(WorkerTest, HandleResetsThatMoveDataGoOn) {
  // left counts down from 6: passes 1 to 5 each move 100 bytes and reset, and pass 6 completes.
  int left = 6;
  auto transfer = MakeTransfer(
      [&](TestTransfer& t) {
        if (--left == 0) {
          t.m_bCompleted = true;
          return RESULT_OK;
        }
        t.GetModifier()->UpdateTransportTransfered(100);
        return RESULT_ACC_SHUT_DOWN;
      },
      2);
  RunWorker(*transfer);
  EXPECT_EQ(transfer->passes.load(), 6);
  EXPECT_TRUE(transfer->m_bResuming.load());
  EXPECT_EQ(row->GetStatus(), COMPLETED);
}

TEST_F(WorkerTest, InitFailureFailsTheRowWithoutWaitingAndNamesTheValue) {
  row->SetStatus(PREPARATION);
  CTessaroTransferSetup setup = MakeSetup(*row, &wait);
  // retryCount 0 fails Init, so the worker runs no pass and no DoFinal, and the row's text names
  // the bad value after the 1405 text.
  setup.retryCount = 0;
  TestTransfer transfer(std::move(setup), {});
  RunWorker(transfer);
  EXPECT_EQ(transfer.passes.load(), 0);
  EXPECT_EQ(transfer.finals.load(), 0);
  EXPECT_EQ(row->GetStatus(), CRITICAL_ERROR);
  EXPECT_EQ(row->GetErrorMessage(), Text(1405) + u"\r\n[transferRetryCount=0]");
  EXPECT_EQ(env.CountInLog("TessaroTransfer::Run: INITIALIZATION FAILED (nInitResult=4098)."), 1);
}

TEST_F(WorkerTest, ANetworkFailureWaitsForTheSchedulerAndResumes) {
  int pass = 0;
  auto transfer = MakeTransfer([&](TestTransfer& t) {
    // The first pass stops temporarily and fails; the hook sets the row running again, the second
    // pass completes, and m_bResuming is set by then.
    if (++pass == 1) {
      t.UpdateStatusIntoTemporaryStopped();
      return RESULT_TRANSFER_FAILED;
    }
    t.m_bCompleted = true;
    return RESULT_OK;
  });
  // The scheduler lets the row run again after its pause.
  wait->SetHook([&](uint64_t) {
    if (row->GetStatus() == TEMPORARY_ERROR) row->SetStatus(RUNNING);
  });
  RunWorker(*transfer);
  EXPECT_EQ(transfer->passes.load(), 2);
  EXPECT_TRUE(transfer->m_bResuming.load());
  EXPECT_EQ(row->GetStatus(), COMPLETED);
}

TEST_F(WorkerTest, ARowDeletedWhileItsWorkerWaitsEndsTheWorkerFirst) {
  row->SetStatus(PREPARATION);
  // The real wait: only the deletion ends it.
  CTessaroTransferSetup setup = MakeSetup(*row, nullptr);
  // CTessaroRowStatusWait blocks the worker while the row is in WAITING, and nothing in this test
  // sets the row running again.
  setup.wait = std::make_unique<CTessaroRowStatusWait>(*row);
  // From here on the row owns the transfer through m_pTransfer, not a smart pointer.
  auto* transfer = new TestTransfer(std::move(setup), {});
  row->m_pTransfer = transfer;
  ASSERT_TRUE(transfer->Exec());
  const auto waitingBy = Clock::now() + std::chrono::seconds(10);
  // Waits up to 10 s, in 1 ms steps, for the worker to put the row into WAITING.
  while (row->GetStatus() != WAITING && Clock::now() < waitingBy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(row->GetStatus(), WAITING);
  const auto before = Clock::now();
  row.reset();  // deletes the transfer, which ends and joins its worker
  // The worker has to end within 2 s, and the log must hold the critical error with the 1405 text
  // and "[cancelled]" exactly once.
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(2));
  EXPECT_EQ(env.CountInLog("CRITICAL ERROR : " + Narrow(Text(1405))), 1);
  EXPECT_EQ(env.CountInLog("[cancelled]"), 1);
}

TEST_F(WorkerTest, DeletingATransferEndsItsStalledStepAtOnce) {
  struct Case {
    const char* name;
    bool once;
  } const cases[] = {{"a step with retries", false}, {"a closing report", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case queues one reply that stalls at its end step, so the executor blocks on the HTTP
    // double until it is cancelled.
    net.push({.status = 200, .fault = {.step = httpdouble::Step::End, .stall = true}});
    std::atomic<bool> inStep{false};
    std::atomic<TransferResultCode> result{0};
    row = MakeRow(TRANSPORT_DOWNLOAD);
    auto transfer = MakeTransfer([&](TestTransfer& t) {
      KelvaneSendExecutor executor;
      CTessaroSendArgument argument(t.CommonValues(u"FTSID", nullptr));
      // A 60 s receive timeout means only the deletion can end the step within the 3 s bound
      // below.
      argument.common.receiveTimeout = 60;
      inStep = true;
      // ExecOnce makes one attempt and returns its network error, while TryToExec turns the
      // cancelled attempt into RESULT_TRANSFER_FAILED.
      result = c.once ? t.ExecOnce(&executor, &argument) : t.TryToExec(&executor, &argument, 3, 5);
      return result.load();
    });
    wait->playScheduler = true;
    ASSERT_TRUE(transfer->Exec());
    const auto stepBy = Clock::now() + std::chrono::seconds(10);
    while (!inStep.load() && Clock::now() < stepBy) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(inStep.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // now blocked in the reply
    const auto before = Clock::now();
    // TestTransfer's destructor calls EndWorker; the 3 s bound shows the stalled request did not
    // hold up the deletion, after which the row fails with "[cancelled]".
    transfer.reset();
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(3));
    EXPECT_EQ(result.load(), c.once ? RESULT_NETWORK_ERROR : RESULT_TRANSFER_FAILED);
    EXPECT_EQ(row->GetStatus(), CRITICAL_ERROR);
    EXPECT_EQ(row->GetErrorMessage(), Text(1405) + u"\r\n[cancelled]");
  }
}

// The deletion's "[cancelled]" stays, whatever the worker meets after it
// in the call that the deletion ended.
TEST_F(WorkerTest, TheDeletionsFailureStaysWhateverTheWorkerMeetsAfterIt) {
  struct Case {
    const char* name;
    std::function<TransferResultCode(TestTransfer&)> after;
  } const cases[] = {
      {"a temporary stop",
       [](TestTransfer& t) {
         t.UpdateStatusIntoTemporaryStopped();
         return RESULT_TRANSFER_FAILED;
       }},
      {"a failure of its own",
       [](TestTransfer& t) {
         t.GetModifier()->PutErrorMessage(u"a later failure");
         t.m_bFailurePut = true;
         return RESULT_TRANSFER_FAILED;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    row = MakeRow(TRANSPORT_DOWNLOAD);
    std::atomic<bool> inCall{false};
    auto transfer = MakeTransfer([&](TestTransfer& t) {
      // A call that only the deletion ends.
      inCall = true;
      while (!t.GetWait()->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // Runs only once the wait reports cancelled, that is, after the deletion has begun.
      return c.after(t);
    });
    wait->playScheduler = true;
    ASSERT_TRUE(transfer->Exec());
    const auto callBy = Clock::now() + std::chrono::seconds(10);
    while (!inCall.load() && Clock::now() < callBy) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(inCall.load());
    // The pass's loop ends only when the deletion cancels the wait, and the row has to keep the
    // deletion's text rather than the later stop or failure.
    transfer.reset();
    EXPECT_EQ(row->GetStatus(), CRITICAL_ERROR);
    EXPECT_EQ(row->GetErrorMessage(), Text(1405) + u"\r\n[cancelled]");
  }
}

TEST_F(WorkerTest, ATransferStartsOneWorkerOnly) {
  row->SetStatus(COLLECTION);
  auto transfer = MakeTransfer({});
  // MakeTransfer sets RUNNING, so the row goes back to COLLECTION before Exec.
  row->SetStatus(COLLECTION);
  EXPECT_TRUE(transfer->Exec());
  EXPECT_FALSE(transfer->Exec());
}

TEST_F(TransferTest, OneAttemptWithoutTheRunnableCheckAndShortTimeOuts) {
  struct Case {
    int timeout;
    int capped;
  } const cases[] = {{30, 5}, {5, 5}, {2, 2}, {0, 5}, {-1, 5}};
  for (const Case& c : cases) {
    auto transfer = MakeTransfer();
    row->SetStatus(DELETING);  // the closing report goes out all the same
    ScriptedExecutor executor({{.code = kNet}, {}});
    CTessaroExecutorCommon common = transfer->CommonValues(u"FTSID", nullptr);
    common.connectTimeout = c.timeout;
    common.sendTimeout = c.timeout;
    common.receiveTimeout = c.timeout;
    common.network = nullptr;
    CTessaroNotifyReceivingResultArgument argument(common);
    // ExecOnce makes one attempt, returns its network error as it is and never pauses, even on a
    // row in DELETING.
    EXPECT_EQ(transfer->ExecOnce(&executor, &argument), kNet);
    EXPECT_EQ(executor.attempts, 1);
    EXPECT_EQ(executor.timeouts.back(), (std::array<int, 3>{c.capped, c.capped, c.capped}));
    // A null network is replaced by the transfer's own.
    EXPECT_EQ(executor.network, &transfer->Network());
    EXPECT_TRUE(wait->Waits().empty());
  }
}

TEST_F(TransferTest, EveryStepGoesThroughTheTransfersOwnNetwork) {
  auto transfer = MakeTransfer();
  ScriptedExecutor executor(std::deque<Step>(1));
  CTessaroExecutorCommon common = transfer->CommonValues(u"FTSID", u"KEY0");
  common.network = &net;  // even when a step names another layer
  CTessaroSendArgument argument(common);
  EXPECT_EQ(transfer->TryToExec(&executor, &argument, 3, 5), RESULT_OK);
  // TryToExec gives the executor transfer->Network() rather than the double, and CommonValues
  // fills in the same layer.
  EXPECT_EQ(executor.network, &transfer->Network());
  EXPECT_EQ(transfer->CommonValues(nullptr, nullptr).network, &transfer->Network());
}

TEST_F(TransferTest, SkippedPathsAreListedUntilTheListIsFull) {
  auto transfer = MakeTransfer();
  const std::u16string path(100, u'p');
  // The last nine of the thirty paths are left off the list but are still logged.
  for (int i = 0; i < 30; ++i) transfer->AppendSkkipedFilePath(path);
  const std::u16string list = transfer->m_strSkippedFiles;
  // The note must be nonempty for the size check to tell it apart from nothing.
  ASSERT_FALSE(Text(1428).empty());
  // 21 paths of 101 units reach 2121 > 2048; then the note, once.
  EXPECT_EQ(list.size(), 21 * 101 + 1 + Text(1428).size());
  EXPECT_EQ(list.substr(21 * 101), u"\n" + Text(1428));
  EXPECT_TRUE(transfer->m_bSkippedListFull);
  // Every skipped path is logged, including those past the full list.
  EXPECT_EQ(env.CountInLog("A file is skipped (" + std::string(100, 'p') + ")."), 30);
}

}  // namespace
