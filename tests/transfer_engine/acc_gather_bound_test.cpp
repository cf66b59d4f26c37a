// A gather whose children the server never confirms: the uploader waits
// for the confirmations no longer than the handle time-out of the row, the
// library's own default when the start reply left it out (-1), and then
// fails the row with its text (and the server's reason, when it ended the
// session), so that the user is told and the row ends instead of being
// resumed: the session was alive, nothing was lost on the way.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <thread>

#include "platform/base64.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "support/test_env.h"
#include "testing/httpdouble/http_double.h"
#include "testing/plovfake/plov_fake.h"
#include "transfer/engine/CTessaroAccelerationModule.h"
#include "transfer/engine/CTessaroUploader.h"
#include "transfer_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace enginetest;
using plovfake::FakeModule;

constexpr uint64_t kStartTick = 1000;
// Far beyond every bound of the table: a worker still polling then is
// stopped by deleting its row, and the case fails.
constexpr uint32_t kGiveUpMs = 300 * 1000;

std::string B64(const char16_t* text) { return platform::Base64Encode(platform::ToUtf16LE(text)); }

// The transfer server grants acceleration to the upload's session.
httpdouble::Reply Answer(const httpdouble::Exchange& exchange) {
  if (exchange.body.find("Method:RequestSending") == std::string::npos) return {.status = 500};
  return {.status = 200,
          .body =
              "Version:1.0.0\r\nMethod:RequestSending\r\nIFResult-Code:1\r\n"
              "FileTransfer-SessionID:" +
              std::string(44, 'S') + "\r\nFileTransfer-Key:" + std::string(44, 'K') +
              "\r\nFileTransfer-Timeout:600\r\nFileTransfer-Available:65536\r\n"
              "APIVersion:1.0.0\r\nExitCode:" +
              B64(u"0") + "\r\nExitMessage:\r\nAccelerationAvailable:1\r\n"};
}

class AccGatherBoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.Reset();
    CTessaroAccelerationModule::InstallTableForTesting(fake.Table());
    net.setHandler(Answer);
    platform::SetFakeTickCount(kStartTick);
  }
  void TearDown() override {
    platform::ClearFakeTickCount();
    CTessaroAccelerationModule::InstallTableForTesting(nullptr);
  }

  // An accelerated upload of one folder of two small files: one gather.
  std::unique_ptr<CTessaroUploader> Make(CTransportFileEntry& row, uint32_t handleTimeoutSec) {
    const fs::path folder = testenv::MakeDir("up") / "tree";
    fs::create_directories(folder);
    testenv::WriteFile(folder / "a", "aa");
    testenv::WriteFile(folder / "b", "bbb");
    CTessaroTransferSetup setup = MakeSetup(row, &wait, 3, 5, &net);
    setup.url = u"http://transfer.example/svc/";
    setup.failureMessageId = 1402;
    setup.accParameters = std::make_unique<CTessaroAccelerationParameters>();
    setup.accParameters->DivSize = 65536;
    setup.accParameters->ConTimeoutSec = 0xFFFFFFFFu;
    setup.accParameters->HdlTimeoutSec = handleTimeoutSec;
    setup.accParameters->MaxBufCapacity = 8 << 20;
    setup.accParameters->FlowCtrl = 1;
    setup.accParameters->GSThreshold = CTessaroAccelerationParameters::kNotSet64;
    setup.accRequested = true;
    setup.accMultiplicity = 2;
    CTessaroUploaderValues values;
    values.divSize = 65536;
    auto entry = std::make_unique<KelvaneFileSystemEntry>();
    entry->SetFolder(1);
    entry->SetPath(u"tree");
    entry->SetName(u"tree");
    values.entries.push_back(std::move(entry));
    values.localPaths.push_back(Wide(folder.string()));
    return std::make_unique<CTessaroUploader>(std::move(setup), std::move(values));
  }

  EngineEnvironment env;
  httpdouble::HttpDouble net;
  FakeModule& fake = FakeModule::Instance();
  RecordingWait* wait = nullptr;
};

TEST_F(AccGatherBoundTest, AGatherNeverConfirmedFailsTheRowAfterTheHandleTimeOut) {
  struct Case {
    const char* name;
    uint32_t handleTimeoutSec;  // as the start reply gave it
    uint32_t boundMs;           // how long the confirmations are waited for
    bool endedByServer;         // else the session is alive, as the library tells
    std::u16string error;       // the row's error text after its own
  } const cases[] = {
      {"60 s", 60, 60 * 1000, false, u""},
      {"not given: the library's default", 0xFFFFFFFFu, PLOV_HANDLE_TIMEOUT_DEFAULT_MS, false, u""},
      {"not given, the server ended the session with its reason", 0xFFFFFFFFu,
       PLOV_HANDLE_TIMEOUT_DEFAULT_MS, true, u"\r\n[" + Text(1408) + u"\r\nIF:999:no more]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Reset();
    platform::SetFakeTickCount(kStartTick);
    // Every child is ended and never confirmed by the server.
    fake.SetPendingStatusPolls(INT_MAX);
    fake.SetShutdownBoolean(PLOVResetByRemote, false);
    fake.SetShutdownBoolean(PLOVShutdownByRemote, c.endedByServer);
    if (c.endedByServer) {
      fake.SetShutdownCode(PLOVShutdownCodeByRemote, 999);
      fake.SetShutdownText(PLOVShutdownTextByRemote, u"no more");
    }
    std::atomic<uint32_t> firstPoll{0}, lastPoll{0};
    fake.OnCall(PLOVSlotQueryGatherStatus, [&] {
      const uint32_t now = platform::GetTickCount();
      uint32_t none = 0;
      firstPoll.compare_exchange_strong(none, now);
      lastPoll.store(now);
    });
    auto row = MakeRow(TRANSPORT_UPLOAD);
    row->SetStatus(WAITING);
    auto transfer = Make(*row, c.handleTimeoutSec);
    // Each wait of the worker lets that much time pass.
    wait->playScheduler = true;
    wait->SetHook([&](uint64_t ms) {
      platform::AdvanceFakeTickCount(ms);
      if (platform::GetTickCount() - kStartTick > kGiveUpMs) row->SetStatus(DELETING);
    });
    ASSERT_TRUE(transfer->Exec());
    // The worker's own time is the fake tick, which its waits advance, and
    // kGiveUpMs of it ends a worker that polls for ever. Thousands of polls
    // take a while on a loaded machine: only a worker whose tick stands
    // still for a long real time is taken as hung.
    constexpr auto kStill = std::chrono::seconds(60);
    uint32_t tick = platform::GetTickCount();
    auto moved = std::chrono::steady_clock::now();
    while (!transfer->IsThreadEnded() && std::chrono::steady_clock::now() - moved < kStill) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (const uint32_t now = platform::GetTickCount(); now != tick) {
        tick = now;
        moved = std::chrono::steady_clock::now();
      }
    }
    ASSERT_TRUE(transfer->IsThreadEnded()) << "the worker's tick stood still";
    EXPECT_EQ(row->GetStatus(), CRITICAL_ERROR);
    EXPECT_EQ(row->GetErrorMessage(), Text(1402) + c.error);
    // The confirmations were waited for as long as the bound says, and not
    // more than one poll longer.
    const uint32_t waited = lastPoll.load() - firstPoll.load();
    EXPECT_GE(waited, c.boundMs);
    EXPECT_LE(waited, c.boundMs + 2 * 16);
    EXPECT_EQ(fake.OpenHandles(), 0);
    transfer.reset();
  }
  EXPECT_EQ(env.CountInLog("The server did not confirm every child of the gather in 60000 msec."),
            1);
  EXPECT_EQ(env.CountInLog("The server did not confirm every child of the gather in 180000 msec."),
            2);
}

}  // namespace
