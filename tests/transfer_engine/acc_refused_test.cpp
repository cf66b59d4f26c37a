// A server that lost the acceleration session refuses every OPEN of it
// (302: the library fails the open with ERROR_CONNECTION_REFUSED; 400: it
// records a reset with that status). The worker resumes the row a few
// times, then fails it with the direction's text and the library's reason,
// instead of resuming it every minute for ever. And a server that shuts the
// session down as the last handle is closed fails the row with its reason.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/base64.h"
#include "platform/error.h"
#include "platform/text.h"
#include "support/test_env.h"
#include "testing/httpdouble/http_double.h"
#include "testing/plovfake/plov_fake.h"
#include "transfer/engine/CTessaroAccelerationModule.h"
#include "transfer/engine/CTessaroDownloader.h"
#include "transfer/engine/CTessaroUploader.h"
#include "transfer_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace enginetest;
using plovfake::FakeModule;

std::string B64(const char16_t* text) { return platform::Base64Encode(platform::ToUtf16LE(text)); }

// A line-protocol reply of the transfer server granting acceleration.
std::string SessionReply(const std::string& method, const std::string& extra) {
  return "Version:1.0.0\r\nMethod:" + method +
         "\r\nIFResult-Code:1\r\nFileTransfer-SessionID:" + std::string(44, 'S') +
         "\r\nFileTransfer-Key:" + std::string(44, 'K') +
         "\r\nFileTransfer-Timeout:600\r\nFileTransfer-Available:65536\r\n" + extra +
         "APIVersion:1.0.0\r\nExitCode:" + B64(u"0") +
         "\r\nExitMessage:\r\nAccelerationAvailable:1\r\n";
}

// The transfer server: the request of the session grants acceleration; a
// resumed upload finds nothing kept; everything else succeeds empty.
httpdouble::Reply Answer(const httpdouble::Exchange& exchange) {
  const auto has = [&](const char* method) {
    return exchange.body.find(std::string("Method:") + method) != std::string::npos;
  };
  if (has("RequestReceiving")) {
    return {.status = 200, .body = SessionReply("RequestReceiving", "Number-Of-Entry:1\r\n")};
  }
  if (has("RequestSending")) return {.status = 200, .body = SessionReply("RequestSending", "")};
  for (const char* method : {"Send", "NotifyReceivingResult"}) {
    if (has(method)) {
      return {.status = 200,
              .body = std::string("Version:1.0.0\r\nMethod:") + method +
                      "\r\nIFResult-Code:0\r\nAPIVersion:1.0.0\r\nExitCode:" + B64(u"0") +
                      "\r\nExitMessage:\r\n"};
    }
  }
  if (has("RequestResumeSending")) {
    return {.status = 200,
            .body = "Version:1.0.0\r\nMethod:RequestResumeSending\r\nIFResult-Code:2\r\n"};
  }
  return {.status = 500};
}

class AccRefusedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.Reset();
    CTessaroAccelerationModule::InstallTableForTesting(fake.Table());
    net.setHandler(Answer);
  }

  // A transfer of the row; an upload sends one file of `size` bytes.
  std::unique_ptr<CTessaroTransfer> Make(int direction, CTransportFileEntry& row,
                                         size_t size = 1000) {
    CTessaroTransferSetup setup = MakeSetup(row, &wait, 3, 5, &net);
    setup.url = u"http://transfer.example/svc/";
    setup.accParameters = std::make_unique<CTessaroAccelerationParameters>();
    setup.accParameters->DivSize = 65536;
    setup.accParameters->HdlTimeoutSec = 60;
    setup.accParameters->MaxBufCapacity = 8 << 20;
    setup.accParameters->FlowCtrl = 1;
    setup.accRequested = true;
    setup.accMultiplicity = 2;
    auto entry = std::make_unique<KelvaneFileSystemEntry>();
    if (direction == TRANSPORT_DOWNLOAD) {
      setup.failureMessageId = 1405;
      CTessaroDownloaderValues values;
      values.divSize = 65536;
      values.saveFolder = Wide(testenv::MakeDir("save").string());
      values.messageId = u"MSG1";
      entry->SetPath(u"docs");
      values.entries.push_back(std::move(entry));
      return std::make_unique<CTessaroDownloader>(std::move(setup), std::move(values));
    }
    setup.failureMessageId = 1402;
    const fs::path file = testenv::MakeDir("up") / "one.bin";
    testenv::WriteFile(file, std::string(size, 'x'));
    CTessaroUploaderValues values;
    values.divSize = 65536;
    entry->SetFolder(0);
    entry->SetPath(u"one.bin");
    entry->SetName(u"one.bin");
    entry->SetSize(static_cast<int64_t>(size));
    values.entries.push_back(std::move(entry));
    values.localPaths.push_back(Wide(file.string()));
    return std::make_unique<CTessaroUploader>(std::move(setup), std::move(values));
  }

  // Starts the worker and waits until it has ended (a bound against a
  // hang).
  static bool RunsToItsEnd(CTessaroTransfer& transfer) {
    if (!transfer.Exec()) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!transfer.IsThreadEnded() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return transfer.IsThreadEnded();
  }

  // A fresh fake library whose first close fails as it does for a handle
  // the server ended, over one entry "docs" (a.txt) to download; an upload
  // sends Make's one file. The test then sets why the session ended.
  void PrepareLastCloseRefused() {
    if (tree_.empty()) {
      tree_ = testenv::MakeDir("server");
      testenv::WriteFile(tree_ / "svc/acc/io/1/docs/a.txt", "alpha");
    }
    fake.Reset();
    fake.SetFixtureTree(tree_);
    fake.Script(PLOVSlotCloseHandle, {.ok = false, .lastError = platform::ERROR_INVALID_HANDLE});
  }

  // A row of the direction whose worker ran to its end, with the number of
  // requests the network had seen before it (the transfer goes first). An
  // upload sends one file of `size` bytes; `beforeStart` may hook the
  // row's wait and the library before the worker starts.
  struct Run {
    std::unique_ptr<CTransportFileEntry> row;
    std::unique_ptr<CTessaroTransfer> transfer;
    size_t sentBefore = 0;
    bool ended = false;
  };
  Run RunToItsEnd(int direction, size_t size = 1000,
                  const std::function<void(CTransportFileEntry&)>& beforeStart = {}) {
    Run run;
    run.sentBefore = net.exchanges().size();
    run.row = MakeRow(direction);
    run.row->SetStatus(WAITING);
    run.transfer = Make(direction, *run.row, size);
    wait->playScheduler = true;
    if (beforeStart) beforeStart(*run.row);
    run.ended = RunsToItsEnd(*run.transfer);
    return run;
  }

  // The requests since the first `from` whose body holds `text`.
  int SentSince(size_t from, std::string_view text) const {
    const std::vector<httpdouble::Exchange> sent = net.exchanges();
    int n = 0;
    for (size_t i = from; i < sent.size(); ++i) n += sent[i].body.find(text) != std::string::npos;
    return n;
  }

  fs::path tree_;
  EngineEnvironment env;
  httpdouble::HttpDouble net;
  FakeModule& fake = FakeModule::Instance();
  RecordingWait* wait = nullptr;
};

TEST_F(AccRefusedTest, ASessionRefusedOnEveryResumptionFailsTheRow) {
  struct Case {
    const char* name;
    int direction;
    uint32_t error;   // what the library's open fails with
    uint32_t status;  // the reset status it records; 0: none
    std::u16string reason;
    int opens;  // opens until the row fails: 4 passes, each reset 3 at once
  } const cases[] = {
      {"download, OPEN answered 302", TRANSPORT_DOWNLOAD, platform::ERROR_CONNECTION_REFUSED, 0,
       u"ACC:1225", 4},
      {"download, OPEN answered 400", TRANSPORT_DOWNLOAD, platform::ERROR_INVALID_HANDLE, 400,
       u"ACC:6:400", 10},
      {"upload, OPEN answered 302", TRANSPORT_UPLOAD, platform::ERROR_CONNECTION_REFUSED, 0,
       u"ACC:1225", 4},
      {"upload, OPEN answered 400", TRANSPORT_UPLOAD, platform::ERROR_INVALID_HANDLE, 400,
       u"ACC:6:400", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Reset();
    const int open =
        c.direction == TRANSPORT_DOWNLOAD ? PLOVSlotFindFirstFileScatter : PLOVSlotCreateFile;
    fake.ScriptAlways(open, {.ok = false, .lastError = c.error});
    fake.SetShutdownBoolean(PLOVResetByRemote, c.status != 0);
    fake.SetShutdownCode(PLOVResetStatusByRemote, c.status);
    fake.SetShutdownBoolean(PLOVShutdownByRemote, false);
    auto row = MakeRow(c.direction);
    row->SetStatus(WAITING);
    auto transfer = Make(c.direction, *row);
    // The scheduler resumes a row in a temporary error, and deletes it once
    // it has resumed it far more often than a refused session may take.
    int stops = 0;
    wait->playScheduler = true;
    wait->SetHook([&](uint64_t) {
      if (row->GetStatus() != TEMPORARY_ERROR) return;
      row->SetStatus(++stops > 10 ? DELETING : RUNNING);
    });
    ASSERT_TRUE(RunsToItsEnd(*transfer));
    EXPECT_EQ(row->GetStatus(), CRITICAL_ERROR);
    EXPECT_EQ(row->GetErrorMessage(), Text(c.direction == TRANSPORT_DOWNLOAD ? 1405 : 1402) +
                                          u"\r\n[" + Text(1408) + u"\r\n" + c.reason + u"]");
    EXPECT_EQ(stops, 3);
    EXPECT_EQ(fake.Count(open), c.opens);
    transfer.reset();
  }
}

// A refusal only counts while nothing moves: a pass that moved bytes, or
// one that failed for another reason, starts the count again.
TEST_F(AccRefusedTest, ARefusalBetweenOtherFailuresKeepsTheRowResuming) {
  fake.ScriptAlways(PLOVSlotFindFirstFileScatter,
                    {.ok = false, .lastError = platform::ERROR_CONNECTION_REFUSED});
  // Every third open fails with a lost connection instead.
  for (int i = 0; i < 4; ++i) {
    fake.Script(PLOVSlotFindFirstFileScatter,
                {.ok = false, .lastError = platform::ERROR_CONNECTION_REFUSED});
    fake.Script(PLOVSlotFindFirstFileScatter,
                {.ok = false, .lastError = platform::ERROR_CONNECTION_REFUSED});
    fake.Script(PLOVSlotFindFirstFileScatter,
                {.ok = false, .lastError = platform::ERROR_INTERNET_TIMEOUT});
  }
  fake.SetShutdownBoolean(PLOVResetByRemote, false);
  fake.SetShutdownBoolean(PLOVShutdownByRemote, false);
  auto row = MakeRow(TRANSPORT_DOWNLOAD);
  row->SetStatus(WAITING);
  auto transfer = Make(TRANSPORT_DOWNLOAD, *row);
  int stops = 0;
  wait->playScheduler = true;
  wait->SetHook([&](uint64_t) {
    if (row->GetStatus() != TEMPORARY_ERROR) return;
    row->SetStatus(++stops >= 12 ? DELETING : RUNNING);
  });
  ASSERT_TRUE(transfer->Exec());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!transfer->IsThreadEnded() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(transfer->IsThreadEnded());
  EXPECT_EQ(stops, 12);
  EXPECT_NE(row->GetStatus(), CRITICAL_ERROR);
  EXPECT_EQ(fake.Count(PLOVSlotFindFirstFileScatter), 12);
}

// The server shuts the session down while the library closes the last
// handle (the library's close fails: "shut down by the remote side"), after
// every byte went into the library: the row fails with the server's code
// and text either way, nothing is committed or reported as received, and
// the handle is shut down, so that the library lets it and its threads go.
TEST_F(AccRefusedTest, AShutdownMetByTheLastCloseFailsTheRowWithTheServersReason) {
  for (int direction : {TRANSPORT_DOWNLOAD, TRANSPORT_UPLOAD}) {
    SCOPED_TRACE(direction == TRANSPORT_DOWNLOAD ? "download" : "upload");
    PrepareLastCloseRefused();
    fake.SetServerShutdown(999, u"no more");
    const Run run = RunToItsEnd(direction);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.row->GetStatus(), CRITICAL_ERROR);
    EXPECT_EQ(run.row->GetErrorMessage(), Text(direction == TRANSPORT_DOWNLOAD ? 1405 : 1402) +
                                              u"\r\n[" + Text(1408) + u"\r\nIF:999:no more]");
    EXPECT_EQ(SentSince(run.sentBefore, "Method:Send\r\n"), 0) << "the upload was committed";
    EXPECT_EQ(SentSince(run.sentBefore, "Method:NotifyReceivingResult"), 0)
        << "the download was reported as received";
    EXPECT_EQ(fake.Count(PLOVSlotCloseHandle), 1);
    EXPECT_EQ(fake.Count(PLOVSlotShutdownHandle), 1);
    EXPECT_EQ(fake.OpenHandles(), 0);
  }
}

// The server resets the session as the last handle is closed: an upload
// opens a session again at once, asks the server where to go on and sends
// the file again; a download, which has every file whole, completes. The
// reset handle is shut down either way.
TEST_F(AccRefusedTest, AResetMetByTheLastCloseSendsAgainOrCompletes) {
  struct Case {
    const char* name;
    int direction;
    int opens;  // handles the row opened
    int closes;
    const char* commit;  // the line-protocol request that ends the row well
  } const cases[] = {
      {"upload", TRANSPORT_UPLOAD, 2, 2, "Method:Send\r\n"},
      {"download", TRANSPORT_DOWNLOAD, 1, 1, "Method:NotifyReceivingResult\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrepareLastCloseRefused();
    fake.SetShutdownBoolean(PLOVResetByRemote, true);
    const Run run = RunToItsEnd(c.direction);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.row->GetStatus(), COMPLETED) << Narrow(run.row->GetErrorMessage());
    const int open =
        c.direction == TRANSPORT_DOWNLOAD ? PLOVSlotFindFirstFileScatter : PLOVSlotCreateFile;
    EXPECT_EQ(fake.Count(open), c.opens);
    EXPECT_EQ(fake.Count(PLOVSlotCloseHandle), c.closes);
    EXPECT_EQ(fake.Count(PLOVSlotShutdownHandle), 1);
    EXPECT_EQ(fake.OpenHandles(), 0);
    EXPECT_EQ(SentSince(run.sentBefore, c.commit), 1);
  }
}

// A server that resets the session on every pass of an upload: a pass
// counts as getting the row further only when the server's resume point at
// the next pass lies past every earlier one. One that keeps nothing (every
// resume "from the start") makes the row send the file the retry count of
// times, then wait in a temporary error; one that keeps what arrived gets
// the row to its end however often it resets.
TEST_F(AccRefusedTest, ResetPassesCountOnlyWhatTheServerKept) {
  constexpr size_t kPiece = 65536;
  constexpr size_t kSize = 6 * kPiece;
  struct Case {
    const char* name;
    bool closeReset;   // every last close is refused by a reset
    bool writeReset;   // every pass's second write is refused by a reset
    bool serverKeeps;  // the resume point is what the passes' writes took
    int status;        // where the row is once it stopped
    int opens;         // sessions the row opened
  } const cases[] = {
      {"every last close reset, nothing kept", true, false, false, TEMPORARY_ERROR, 3},
      {"a write reset after one piece, nothing kept", false, true, false, TEMPORARY_ERROR, 3},
      {"a write reset after one piece, what arrived kept", false, true, true, COMPLETED, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Reset();
    fake.SetShutdownBoolean(PLOVResetByRemote, true);
    if (c.closeReset) {
      fake.ScriptAlways(PLOVSlotCloseHandle,
                        {.ok = false, .lastError = platform::ERROR_INVALID_HANDLE});
    }
    if (c.writeReset) {
      // The first pieces of five passes: one taken, the next refused; the
      // sixth pass is left alone.
      for (int pass = 0; pass < 5; ++pass) {
        fake.Script(PLOVSlotWriteFile, {});
        fake.Script(PLOVSlotWriteFile, {.ok = false, .lastError = platform::ERROR_INVALID_HANDLE});
      }
    }
    int resumptions = 0;
    net.setHandler([&](const httpdouble::Exchange& exchange) -> httpdouble::Reply {
      if (exchange.body.find("Method:RequestResumeSending") == std::string::npos) {
        return Answer(exchange);
      }
      ++resumptions;
      const std::string kept = std::to_string(c.serverKeeps ? resumptions * kPiece : 0);
      return {.status = 200,
              .body =
                  "Version:1.0.0\r\nMethod:RequestResumeSending\r\nIFResult-Code:1\r\n"
                  "FileEntry-Number:1\r\nFile-Length:" +
                  kept + "\r\n"};
    });
    // The scheduler leaves a row in a temporary error there and deletes it
    // once it stopped, or once it opened far more sessions than the bound.
    int stoppedAfter = -1;
    const Run run = RunToItsEnd(TRANSPORT_UPLOAD, kSize, [&](CTransportFileEntry& row) {
      wait->SetHook([&, r = &row](uint64_t) {
        if (r->GetStatus() != TEMPORARY_ERROR) return;
        stoppedAfter = fake.Count(PLOVSlotCreateFile);
        r->SetStatus(DELETING);
      });
      fake.OnCall(PLOVSlotCreateFile, [this, r = &row] {
        if (fake.Count(PLOVSlotCreateFile) > 50) r->SetStatus(DELETING);
      });
    });
    ASSERT_TRUE(run.ended);
    if (c.status == TEMPORARY_ERROR) {
      EXPECT_EQ(stoppedAfter, c.opens) << "the row never stopped";
      EXPECT_EQ(run.row->GetStatus(), COLLECTION);
    } else {
      EXPECT_EQ(run.row->GetStatus(), c.status) << Narrow(run.row->GetErrorMessage());
      EXPECT_EQ(stoppedAfter, -1);
    }
    EXPECT_EQ(fake.Count(PLOVSlotCreateFile), c.opens);
    EXPECT_EQ(fake.OpenHandles(), 0);
  }
}

}  // namespace
