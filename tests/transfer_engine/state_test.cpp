// The default state controllers and modifiers on a row: refused writes while
// the row is deleted or paused, the completion check, the mean throughput on
// a fixed clock, rewinds, and the waits for running by status.

#include <gtest/gtest.h>

#include <memory>

#include "engine_fixture.h"
#include "platform/clock.h"
#include "transfer/engine/CTessaroTransferRecorder.h"
#include "transfer/engine/CTessaroTransferStateController.h"
#include "transfer/engine/CTessaroTransferStateModifier.h"

namespace {

using enginetest::EngineEnvironment;
using enginetest::MakeRow;
using enginetest::RecordingWait;
using enginetest::Text;

// A fixed wall clock (a file time), and one millisecond in its units.
constexpr uint64_t kClock = 133590240000000000ull;
constexpr uint64_t kMs = 10000;

// Picks the default modifier for a row's direction; any direction other than TRANSPORT_DOWNLOAD
// gets the upload one. Each test declares the row and the recorder before the returned modifier,
// so both outlive it.
std::unique_ptr<CTessaroTransferStateModifier> MakeModifier(int direction, CTransportFileEntry* row,
                                                            CTessaroTransferRecorder* recorder) {
  if (direction == TRANSPORT_DOWNLOAD) {
    return std::make_unique<CTessaroDefaultDownloadStateModifier>(row, recorder);
  }
  return std::make_unique<CTessaroDefaultUploadStateModifier>(row, recorder);
}

// Each test gets its own environment for log counts, and TearDown drops the fake wall clock so a
// test that sets it cannot leave a fixed time for the next test.
class StateTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::ClearFakeWallClock(); }
  EngineEnvironment env;
};

// A collected row is refused too: a failure written after the worker's last
// write (by the transfer's deletion) must not bring it back.
TEST_F(StateTest, StatusWritesAreRefusedWhileTheRowIsDeletedOrPaused) {
  using Write = bool (*)(CTessaroTransferStateModifier&);
  // Each write is paired with the status it sets when the row accepts it.
  struct Op {
    const char* name;
    Write write;
    int status;
  } const ops[] = {
      {"waiting", [](CTessaroTransferStateModifier& m) { return m.UpdateStatusIntoWaiting(); },
       WAITING},
      {"completed", [](CTessaroTransferStateModifier& m) { return m.UpdateStatusIntoCompleted(); },
       COMPLETED},
      {"temporary",
       [](CTessaroTransferStateModifier& m) { return m.UpdateStatusIntoTemporaryStopped(); },
       TEMPORARY_ERROR},
      {"failed",
       [](CTessaroTransferStateModifier& m) { return m.UpdateStatusIntoFailed(u"broken"); },
       CRITICAL_ERROR},
  };
  for (int direction : {TRANSPORT_UPLOAD, TRANSPORT_DOWNLOAD}) {
    for (const Op& op : ops) {
      // Three held statuses refuse the write; RUNNING is the control case that lets it through.
      for (int held : {DELETING, SUSPENDED, COLLECTION, RUNNING}) {
        SCOPED_TRACE(std::string(op.name) + " over " + std::to_string(held) + " dir " +
                     std::to_string(direction));
        auto row = MakeRow(direction);
        row->m_ullDownloadTotalBytes = row->m_ullUploadTotalBytes = 10;
        CTessaroTransferRecorder recorder;
        auto modifier = MakeModifier(direction, row.get(), &recorder);
        row->SetStatus(held);
        EXPECT_TRUE(op.write(*modifier));  // success even when refused
        // A refused write leaves the held status and every side field untouched; an accepted one
        // sets the status and only its own field, e.g. COMPLETED fills the done count up to the
        // declared 10 and stamps the completion time.
        const bool refused = held != RUNNING;
        EXPECT_EQ(row->GetStatus(), refused ? held : op.status);
        EXPECT_EQ(row->GetErrorMessage(),
                  !refused && op.status == CRITICAL_ERROR ? u"broken" : u"");
        EXPECT_EQ(row->m_ullDoneBytes.load(), !refused && op.status == COMPLETED ? 10u : 0u);
        EXPECT_EQ(row->m_tCompletionTime.load() != 0, !refused && op.status == COMPLETED);
        EXPECT_EQ(row->m_tTemporaryErrorTime.load() != 0, !refused && op.status == TEMPORARY_ERROR);
        // COLLECTION is always written.
        EXPECT_TRUE(modifier->UpdateStatusIntoCollection());
        // Collection goes through over DELETING, SUSPENDED, or the status just written, whatever
        // it was.
        EXPECT_EQ(row->GetStatus(), COLLECTION);
      }
    }
  }
  // At least one refusal per direction logs this line; the count is not pinned, since many cases
  // in the loop refuse.
  EXPECT_GT(env.CountInLog("DOWNLOAD ENTRY STATUS : NOT UPDATED BECAUSE USER DELETING THE ENTRY"),
            0);
  EXPECT_GT(env.CountInLog("UPLOAD ENTRY STATUS : NOT UPDATED BECAUSE USER DELETING THE ENTRY"), 0);
}

// A row the user deleted shows no warning: what the worker collected
// (skipped files, sizes that differ) is not written onto a DELETING or
// COLLECTION row. Any other row takes it, a paused one too.
TEST_F(StateTest, AWarningIsNotWrittenOntoADeletedOrCollectedRow) {
  struct Case {
    int status;
    bool written;
  } const cases[] = {{DELETING, false},     {COLLECTION, false}, {RUNNING, true},
                     {SUSPENDED, true},     {WAITING, true},     {TEMPORARY_ERROR, true},
                     {CRITICAL_ERROR, true}};
  for (int direction : {TRANSPORT_UPLOAD, TRANSPORT_DOWNLOAD}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.status) + " dir " + std::to_string(direction));
      auto row = MakeRow(direction);
      CTessaroTransferRecorder recorder;
      auto modifier = MakeModifier(direction, row.get(), &recorder);
      row->SetStatus(c.status);
      EXPECT_TRUE(modifier->UpdateWarningMessage(u"skipped: /home/u/gone.txt"));
      EXPECT_EQ(row->GetWarningMessage(), c.written ? u"skipped: /home/u/gone.txt" : u"");
      // A refused warning still reports success and never changes the status.
      EXPECT_EQ(row->GetStatus(), c.status);
    }
  }
  // Two refused cases per direction, DELETING and COLLECTION, give exactly two lines each, so the
  // COLLECTION refusal writes the same deleting text.
  EXPECT_EQ(env.CountInLog("UPLOAD ENTRY WARNING : NOT UPDATED BECAUSE USER DELETING THE ENTRY"),
            2);
  EXPECT_EQ(env.CountInLog("DOWNLOAD ENTRY WARNING : NOT UPDATED BECAUSE USER DELETING THE ENTRY"),
            2);
}

// When the counted bytes differ from a non-zero declared size, completion sets the count to the
// declared size and appends a warning after the earlier text. Example: a download that counted 990
// of 1000 ends at 1000 with Text(1410) after a blank line; an upload that counted 1200 of 1000
// ends at 1000 with Text(1409).
TEST_F(StateTest, CompletionCorrectsTheCountAndWarnsBeforeTheStatus) {
  struct Case {
    int direction;
    uint64_t declared;
    uint64_t counted;
    uint32_t warning;  // 0: none
    uint64_t done;     // the count afterwards
  } const cases[] = {{TRANSPORT_DOWNLOAD, 1000, 990, 1410, 1000},
                     {TRANSPORT_UPLOAD, 1000, 1200, 1409, 1000},
                     {TRANSPORT_DOWNLOAD, 1000, 1000, 0, 1000},
                     {TRANSPORT_UPLOAD, 0, 0, 0, 0},
                     // A download reply that declared no size: nothing to
                     // compare, the count stays.
                     {TRANSPORT_DOWNLOAD, 0, 5000, 0, 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.direction << " " << c.declared << " " << c.counted);
    auto row = MakeRow(c.direction);
    row->m_ullDownloadTotalBytes = row->m_ullUploadTotalBytes = c.declared;
    row->m_ullDoneBytes = c.counted;
    row->SetStatus(RUNNING);
    CTessaroTransferRecorder recorder;
    auto modifier = MakeModifier(c.direction, row.get(), &recorder);
    // A warning put on the modifier before completion stays first; the mismatch text is appended
    // after it, and the row receives the joined text together with the status.
    modifier->PutWarningMessage(u"earlier");
    EXPECT_TRUE(modifier->UpdateStatusIntoCompleted());
    EXPECT_EQ(row->GetStatus(), COMPLETED);
    EXPECT_EQ(row->m_ullDoneBytes.load(), c.done);
    // Progress reads 100 on completion even for the 0 of 0 case.
    EXPECT_EQ(row->GetProgressPercent(), 100);
    const std::u16string expected =
        c.warning != 0 ? u"earlier\n\n" + Text(c.warning) : std::u16string(u"earlier");
    EXPECT_EQ(modifier->GetWarningMessage(), expected);
    EXPECT_EQ(row->GetWarningMessage(), expected);
  }
  // Guards the expected strings: an empty Text(1410) would make a mismatch case look just like a
  // warning-free one.
  ASSERT_FALSE(Text(1410).empty());
  // Two mismatched cases give two log lines; equal sizes and a zero declared size log nothing.
  EXPECT_EQ(env.CountInLog("The total size of transfered bytes is not equals to declared one."), 2);
}

// Throughput comes from the recorder's start time and the fake wall clock; with no start time, or
// with no millisecond elapsed, the previous value of 77 is kept.
TEST_F(StateTest, MeanThroughputNeedsAStartTimeAndAnElapsedMillisecond) {
  auto row = MakeRow(TRANSPORT_DOWNLOAD);
  CTessaroTransferRecorder recorder;
  CTessaroDefaultDownloadStateModifier modifier(row.get(), &recorder);
  platform::SetFakeWallClock(kClock);
  row->m_ullMeanThroughput = 77;
  // The bytes are still counted while the throughput update fails and logs.
  modifier.UpdateTransfered(0, 1000, u"a");
  EXPECT_EQ(row->m_ullMeanThroughput.load(), 77u);  // no start time yet
  EXPECT_EQ(env.CountInLog("Setting mean throughput is failed."), 1);

  recorder.SetStartTime(platform::GetSystemTime());
  modifier.UpdateTransfered(0, 1000, u"a");
  EXPECT_EQ(row->m_ullMeanThroughput.load(), 77u);  // no millisecond has passed
  // Trace: two updates of 1000 give 2000 bytes over 1000 milliseconds, that is 2000 bytes per
  // second, times 8 gives 16000 bits per second, the value in the log line.
  platform::SetFakeWallClock(kClock + 1000 * kMs);
  EXPECT_TRUE(modifier.UpdateMeanThroughput());
  EXPECT_EQ(row->m_ullMeanThroughput.load(), 2000u * 8);
  EXPECT_EQ(env.CountInLog("Set mean throughput in acceleration (16000 bps)."), 1);
}

TEST_F(StateTest, TransportBytesGoThroughTheRecorder) {
  // The tick counter is faked here and cleared at the end, since TearDown clears only the wall
  // clock.
  platform::SetFakeTickCount(10000);
  auto row = MakeRow(TRANSPORT_UPLOAD);
  CTessaroTransferRecorder recorder;
  CTessaroDefaultUploadStateModifier modifier(row.get(), &recorder);
  CTessaroTransferProgress& progress = modifier;  // as the executors see it
  progress.UpdateTransportTransfered(500);
  progress.UpdateTransportTransfered(250);
  // 500 plus 250 bytes is 750, stored as 6000 bits; the same 750 is the progress count.
  EXPECT_EQ(row->m_ullTransportThroughput.load(), 750u * 8);
  EXPECT_EQ(modifier.GetProgressCount(), 750u);
  platform::AdvanceFakeTickCount(1001);
  // After 1001 ticks with no new bytes, the recomputed transport throughput is 0.
  modifier.UpdateTransportThroughput();
  EXPECT_EQ(row->m_ullTransportThroughput.load(), 0u);
  platform::ClearFakeTickCount();
}

// A negative rewind is a server that holds more than the row counted: the
// count goes up to it.
TEST_F(StateTest, RewindsTakeUploadsBackButNeverBelowZero) {
  // Upload: 100 minus 30 is 70, and a rewind of 500 or of 100 stops at 0 rather than wrapping the
  // unsigned count; -5 raises it to 105. A download ignores the rewind and still reports success.
  struct Case {
    int direction;
    uint64_t done;
    int64_t rewind;
    uint64_t after;
  } const cases[] = {{TRANSPORT_UPLOAD, 100, 30, 70},
                     {TRANSPORT_UPLOAD, 100, 500, 0},
                     {TRANSPORT_UPLOAD, 100, 100, 0},
                     {TRANSPORT_UPLOAD, 100, -5, 105},
                     {TRANSPORT_DOWNLOAD, 100, 30, 100}};
  for (const Case& c : cases) {
    auto row = MakeRow(c.direction);
    row->m_ullDoneBytes = c.done;
    CTessaroTransferRecorder recorder;
    auto modifier = MakeModifier(c.direction, row.get(), &recorder);
    EXPECT_TRUE(modifier->UpdateTransferedByAccRewind(c.rewind));
    EXPECT_EQ(row->m_ullDoneBytes.load(), c.after) << c.direction << " " << c.rewind;
  }
}

// Warnings appended on the modifier are joined by a blank line, and an empty warning or an empty
// store folder never clears what the row already holds.
TEST_F(StateTest, TextsForTheUser) {
  auto row = MakeRow(TRANSPORT_DOWNLOAD);
  CTessaroTransferRecorder recorder;
  CTessaroDefaultDownloadStateModifier modifier(row.get(), &recorder);
  modifier.AppendWarningMessage(u"one");
  modifier.AppendWarningMessage(u"two");
  EXPECT_EQ(modifier.GetWarningMessage(), u"one\n\ntwo");
  modifier.PutErrorMessage(u"bad");
  EXPECT_EQ(modifier.GetErrorMessage(), u"bad");
  EXPECT_TRUE(row->GetErrorMessage().empty());  // the row gets it at the end

  row->SetWarningMessage(u"kept");
  modifier.UpdateWarningMessage(u"");
  EXPECT_EQ(row->GetWarningMessage(), u"kept");
  modifier.UpdateDownloadStore(u"/home/u/(Temp)x");
  modifier.UpdateDownloadStore(u"");
  EXPECT_EQ(row->GetStoreFolder(), u"/home/u/(Temp)x");

  // A failure over a row already failed keeps the first text when the new
  // one is empty.
  row->SetStatus(RUNNING);
  modifier.UpdateStatusIntoFailed(u"first");
  modifier.UpdateStatusIntoFailed(u"");
  EXPECT_EQ(row->GetErrorMessage(), u"first");
}

// RUNNING, COMPLETED, COLLECTION, DELETING and CRITICAL_ERROR return at once; PREPARATION,
// WAITING, SUSPENDED and TEMPORARY_ERROR poll with a wait of 500 each until the hook sets RUNNING
// at the third, so three waits are recorded. Both waits poll alike; they differ only in the start
// stamp.
TEST_F(StateTest, WaitsForRunningByStatus) {
  struct Case {
    int status;
    size_t waits;  // polls before the test's hook lets the row run
  } const cases[] = {{RUNNING, 0},  {COMPLETED, 0},      {COLLECTION, 0},
                     {DELETING, 0}, {CRITICAL_ERROR, 0}, {PREPARATION, 3},
                     {WAITING, 3},  {SUSPENDED, 3},      {TEMPORARY_ERROR, 3}};
  // The fixed clock gives the stamp written by WaitForRunning a non-zero time.
  platform::SetFakeWallClock(kClock);
  for (bool resume : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.status) + (resume ? " resume" : " run"));
      auto row = MakeRow(TRANSPORT_UPLOAD);
      CTessaroTransferRecorder recorder;
      CTessaroDefaultUploadStateController controller(row.get(), &recorder);
      RecordingWait wait(*row);
      wait.SetHook([&](uint64_t) {
        // Runs on every recorded wait; the third one lets the row run, which ends the polling.
        if (wait.Waits().size() == 3) row->SetStatus(RUNNING);
      });
      controller.SetTransferWait(&wait);
      row->SetStatus(c.status);
      if (resume) {
        controller.WaitForResuming();
      } else {
        controller.WaitForRunning();
      }
      EXPECT_EQ(wait.Waits(), std::vector<uint64_t>(c.waits, 500));
      // Only the wait for running stamps the start.
      EXPECT_EQ(row->m_tStartTime.load() != 0, !resume);
      EXPECT_EQ(recorder.GetStartTime().year != 0, !resume);
    }
  }
}

TEST_F(StateTest, ACancelledWaitEndsTheWaitForRunning) {
  auto row = MakeRow(TRANSPORT_DOWNLOAD);
  CTessaroTransferRecorder recorder;
  CTessaroDefaultDownloadStateController controller(row.get(), &recorder);
  // A real row status wait, not the recording one: cancelled before the call, it lets
  // WaitForRunning return while the row stays SUSPENDED.
  CTessaroRowStatusWait wait(*row);
  controller.SetTransferWait(&wait);
  row->SetStatus(SUSPENDED);
  wait.Cancel();
  controller.WaitForRunning();  // returns although nothing lets the row run
  EXPECT_EQ(row->GetStatus(), SUSPENDED);
}

TEST_F(StateTest, ControllerAnswers) {
  auto row = MakeRow(TRANSPORT_DOWNLOAD);
  CTessaroTransferRecorder recorder;
  CTessaroDefaultDownloadStateController controller(row.get(), &recorder);
  // TEMPORARY_ERROR counts as suspended, and WAITING is none of the three.
  struct Case {
    int status;
    bool runnable, suspended, deleted;
  } const cases[] = {{RUNNING, true, false, false},
                     {SUSPENDED, false, true, false},
                     {TEMPORARY_ERROR, false, true, false},
                     {DELETING, false, false, true},
                     {WAITING, false, false, false}};
  for (const Case& c : cases) {
    row->SetStatus(c.status);
    EXPECT_EQ(controller.IsRunnable(), c.runnable) << c.status;
    EXPECT_EQ(controller.IsSuspended(), c.suspended) << c.status;
    EXPECT_EQ(controller.IsDeleted(), c.deleted) << c.status;
  }
}

}  // namespace
