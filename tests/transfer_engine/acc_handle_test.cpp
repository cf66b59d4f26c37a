// A transfer's acceleration handle on failure, through the fake module
// table: why the handle stopped (Booleans written as one byte into buffers
// whose other bytes hold garbage), closing and shutting it down.

#include <gtest/gtest.h>

#include "testing/plovfake/plov_fake.h"
#include "transfer/engine/CTessaroAccelerationModule.h"
#include "transfer_fixture.h"

namespace {

using namespace enginetest;
using plovfake::FakeModule;

class AccHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.Reset();
    CTessaroAccelerationModule::InstallTableForTesting(fake.Table());
    row->SetStatus(RUNNING);
    transfer = std::make_unique<TestTransfer>(MakeSetup(*row, nullptr), TestTransfer::Pass{});
    transfer->m_hAcc = CTessaroAccelerationModule::CreateFile(
        u"plov://acc.example/x", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr, nullptr);
    ASSERT_NE(transfer->m_hAcc, INVALID_HANDLE_VALUE);
  }

  EngineEnvironment env;
  FakeModule& fake = FakeModule::Instance();
  std::unique_ptr<CTransportFileEntry> row = MakeRow(TRANSPORT_DOWNLOAD);
  std::unique_ptr<TestTransfer> transfer;
};

TEST_F(AccHandleTest, WhyTheHandleStopped) {
  struct Case {
    const char* name;
    bool reset;
    bool remote;
    uint32_t code;
    const char16_t* text;
    int failAt;  // the query that fails (an information type), 0: none
    TransferResultCode result;
    bool failurePut;
  } const cases[] = {
      {"the server reset the handle", true, true, 999, u"x", 0, RESULT_ACC_SHUT_DOWN, false},
      {"no shutdown by the server", false, false, 0, u"", 0, RESULT_NETWORK_ERROR, false},
      {"an I/O-class code", false, true, 150, u"busy", 0, RESULT_NETWORK_ERROR, false},
      {"code 208", false, true, 208, u"", 0, RESULT_NETWORK_ERROR, false},
      {"a final code", false, true, 999, u"disk full", 0, 0x4242, true},
      {"a final code without a text", false, true, 500, nullptr, 0, 0x4242, true},
      {"the reset query fails", false, true, 999, u"x", PLOVResetByRemote, 0x4242, false},
      {"the shutdown query fails", false, true, 999, u"x", PLOVShutdownByRemote, 0x4242, false},
      {"the code query fails", false, true, 999, u"x", PLOVShutdownCodeByRemote, 0x4242, false},
  };
  for (const Case& c : cases) {
    for (bool garbage : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (garbage ? " over garbage" : ""));
      fake.Reset();
      transfer->m_bFailurePut = false;
      transfer->GetModifier()->PutErrorMessage(u"");
      fake.SetBooleanTailFill(garbage ? std::optional<uint8_t>(0xFF) : std::nullopt);
      fake.SetShutdownBoolean(PLOVResetByRemote, c.reset);
      fake.SetShutdownBoolean(PLOVShutdownByRemote, c.remote);
      fake.SetShutdownCode(PLOVShutdownCodeByRemote, c.code);
      if (c.text != nullptr) fake.SetShutdownText(PLOVShutdownTextByRemote, c.text);
      if (c.failAt != 0) {
        // The queries run in order: reset, shutdown, code, text.
        const int order[] = {PLOVResetByRemote, PLOVShutdownByRemote, PLOVShutdownCodeByRemote};
        for (int type : order) {
          fake.Script(PLOVSlotQueryShutdownState,
                      {.ok = type != c.failAt, .lastError = platform::ERROR_INVALID_HANDLE});
          if (type == c.failAt) break;
        }
      }
      EXPECT_EQ(transfer->CheckAccShutdownState(0x4242), c.result);
      EXPECT_EQ(transfer->m_bFailurePut.load(), c.failurePut);
    }
  }
}

TEST_F(AccHandleTest, AFinalServerErrorBecomesTheFailureText) {
  fake.SetBooleanTailFill(0xFF);
  fake.SetServerShutdown(999, u"disk full");
  EXPECT_EQ(transfer->CheckAccShutdownState(RESULT_TRANSFER_FAILED), RESULT_TRANSFER_FAILED);
  EXPECT_EQ(transfer->GetModifier()->GetErrorMessage(),
            Text(1405) + u"\r\n[" + Text(1408) + u"\r\nIF:999:disk full]");
  EXPECT_EQ(env.CountInLog("TRANSFER FAILED (999, disk full)."), 1);
  // The text went by its length first, then into a buffer of that length.
  const auto queries = fake.CallsOf(PLOVSlotQueryShutdownState);
  ASSERT_EQ(queries.size(), 5u);
  EXPECT_EQ(queries[3].number, uint64_t{PLOVShutdownTextByRemote});
  EXPECT_EQ(queries[4].number, uint64_t{PLOVShutdownTextByRemote});
}

TEST_F(AccHandleTest, ClosingTheHandle) {
  // The session is alive: a failed close reads as a lost connection.
  struct Case {
    const char* name;
    bool closes;
    uint32_t error;
    bool released;  // the library no longer holds the handle
    bool ignoreState;
    bool result;
    int handleQueries;  // queries with the handle (the first asks whether it is held)
    int threadQueries;  // queries of the thread's record
    int shutdowns;
  } const cases[] = {
      {"closed", true, 0, false, false, true, 0, 0, 0},
      {"refused, no server error", false, platform::ERROR_INTERNET_TIMEOUT, false, false, true, 3,
       0, 1},
      {"refused, state ignored", false, platform::ERROR_INTERNET_TIMEOUT, false, true, false, 3, 0,
       1},
      // The library's error of a handle the server shut down or reset, on
      // a handle it still holds: asked through the handle and shut down.
      {"invalid, still held", false, platform::ERROR_INVALID_HANDLE, false, false, true, 3, 0, 1},
      {"invalid, still held, state ignored", false, platform::ERROR_INVALID_HANDLE, false, true,
       false, 3, 0, 1},
      // Let go by a failed next find or gather: the thread's record is asked.
      {"already released by the library", false, platform::ERROR_INVALID_HANDLE, true, false, true,
       1, 2, 0},
      {"already released, state ignored", false, platform::ERROR_INVALID_HANDLE, true, true, false,
       1, 2, 0},
      // A close that failed for another reason after letting the handle go.
      {"refused after the release", false, platform::ERROR_INTERNET_TIMEOUT, true, false, true, 1,
       2, 0},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Reset();
    const HANDLE handle = CTessaroAccelerationModule::CreateFile(
        u"plov://acc.example/x", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr, nullptr);
    transfer->m_hAcc = handle;
    fake.SetShutdownBoolean(PLOVResetByRemote, false);
    fake.SetShutdownBoolean(PLOVShutdownByRemote, false);  // a network error (not 0)
    if (!c.closes) fake.Script(PLOVSlotCloseHandle, {.ok = false, .lastError = c.error});
    if (c.released) {
      fake.Script(PLOVSlotQueryShutdownState,
                  {.ok = false, .lastError = platform::ERROR_INVALID_HANDLE});
    }
    EXPECT_EQ(transfer->CloseAccHandle(c.ignoreState), c.result);
    EXPECT_EQ(transfer->m_hAcc, INVALID_HANDLE_VALUE);
    int withHandle = 0, withoutHandle = 0;
    for (const auto& query : fake.CallsOf(PLOVSlotQueryShutdownState)) {
      if (query.handle == handle) {
        ++withHandle;
      } else {
        ++withoutHandle;
        EXPECT_EQ(query.handle, INVALID_HANDLE_VALUE);
      }
    }
    EXPECT_EQ(withHandle, c.handleQueries);
    EXPECT_EQ(withoutHandle, c.threadQueries);
    const auto shutdowns = fake.CallsOf(PLOVSlotShutdownHandle);
    ASSERT_EQ(static_cast<int>(shutdowns.size()), c.shutdowns);
    if (!shutdowns.empty()) {
      EXPECT_EQ(shutdowns[0].handle, handle);
    }
  }
  // Without a handle nothing is called.
  fake.Reset();
  EXPECT_TRUE(transfer->CloseAccHandle(false));
  EXPECT_TRUE(fake.Calls().empty());
}

// The close of a handle whose session the server shut down with a final
// error (the library's "already shut down by the remote side") is a
// failure with the server's reason, whether or not the caller goes on to a
// new handle; the handle is shut down, so that the library lets it and its
// threads go.
TEST_F(AccHandleTest, ClosingAHandleTheServerShutDownFailsWithTheServersError) {
  for (bool ignoreState : {true, false}) {
    SCOPED_TRACE(ignoreState ? "state ignored" : "state asked");
    fake.Reset();
    transfer->m_bFailurePut = false;
    transfer->GetModifier()->PutErrorMessage(u"");
    const HANDLE handle = CTessaroAccelerationModule::CreateFile(
        u"plov://acc.example/x", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr, nullptr);
    transfer->m_hAcc = handle;
    fake.Script(PLOVSlotCloseHandle, {.ok = false, .lastError = platform::ERROR_INVALID_HANDLE});
    fake.SetServerShutdown(999, u"no more");
    TransferResultCode state = RESULT_NETWORK_ERROR;
    EXPECT_FALSE(transfer->CloseAccHandle(ignoreState, &state));
    EXPECT_EQ(state, RESULT_OK);
    EXPECT_TRUE(transfer->m_bFailurePut.load());
    EXPECT_EQ(transfer->GetModifier()->GetErrorMessage(),
              Text(1405) + u"\r\n[" + Text(1408) + u"\r\nIF:999:no more]");
    for (const auto& query : fake.CallsOf(PLOVSlotQueryShutdownState)) {
      EXPECT_EQ(query.handle, handle);
    }
    const auto shutdowns = fake.CallsOf(PLOVSlotShutdownHandle);
    ASSERT_EQ(shutdowns.size(), 1u);
    EXPECT_EQ(shutdowns[0].handle, handle);
    EXPECT_EQ(transfer->m_hAcc, INVALID_HANDLE_VALUE);
    EXPECT_EQ(fake.OpenHandles(), 0);
  }
}

// A next find that the server shut down released the handle and left the
// server's final error with the thread: the close fails with that error.
TEST_F(AccHandleTest, ClosingAReleasedHandleTellsTheServersErrorLeftWithTheThread) {
  const HANDLE handle = transfer->m_hAcc;
  fake.Script(PLOVSlotCloseHandle, {.ok = false, .lastError = platform::ERROR_INVALID_HANDLE});
  fake.Script(PLOVSlotQueryShutdownState,
              {.ok = false, .lastError = platform::ERROR_INVALID_HANDLE});
  fake.SetServerShutdown(999, u"no more");
  TransferResultCode state = RESULT_NETWORK_ERROR;
  EXPECT_FALSE(transfer->CloseAccHandle(false, &state));
  EXPECT_EQ(state, RESULT_OK);
  EXPECT_EQ(transfer->m_hAcc, INVALID_HANDLE_VALUE);
  EXPECT_EQ(transfer->GetModifier()->GetErrorMessage(),
            Text(1405) + u"\r\n[" + Text(1408) + u"\r\nIF:999:no more]");
  const auto queries = fake.CallsOf(PLOVSlotQueryShutdownState);
  ASSERT_FALSE(queries.empty());
  // Whether the library still holds the handle, then the thread's record.
  EXPECT_EQ(queries[0].handle, handle);
  for (size_t i = 1; i < queries.size(); ++i) EXPECT_EQ(queries[i].handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(fake.Count(PLOVSlotShutdownHandle), 0);
}

TEST_F(AccHandleTest, ShuttingTheHandleDownAndTheAccelerationError) {
  const HANDLE handle = transfer->m_hAcc;
  transfer->ShutdownAccHandle();
  EXPECT_EQ(transfer->m_hAcc, INVALID_HANDLE_VALUE);
  const auto shutdowns = fake.CallsOf(PLOVSlotShutdownHandle);
  ASSERT_EQ(shutdowns.size(), 1u);
  EXPECT_EQ(shutdowns[0].handle, handle);
  EXPECT_EQ(static_cast<int32_t>(shutdowns[0].number), -1);
  transfer->ShutdownAccHandle();
  EXPECT_EQ(fake.Count(PLOVSlotShutdownHandle), 1);

  transfer->SetAccError(u"");
  EXPECT_EQ(transfer->GetModifier()->GetErrorMessage(), Text(1405));
  transfer->SetAccError(u"detail");
  EXPECT_EQ(transfer->GetModifier()->GetErrorMessage(), Text(1405) + u"\r\n[detail]");
  EXPECT_TRUE(transfer->m_bFailurePut.load());
}

TEST(AccHandleWithoutLibrary, QueriesFailWith1114AndGiveTheDefault) {
  EngineEnvironment env;
  CTessaroAccelerationModule::SetLibraryPathForTesting(u"/nonexistent/kvDll.plov.so");
  // The module is built once per process: when another test has built it
  // already, the path above comes too late, so the table goes as well.
  PLOVHelperModule* previous = CTessaroAccelerationModule::InstallTableForTesting(nullptr);
  auto row = MakeRow(TRANSPORT_UPLOAD);
  row->SetStatus(RUNNING);
  TestTransfer transfer(MakeSetup(*row, nullptr), {});
  transfer.m_hAcc = reinterpret_cast<HANDLE>(0x100);
  EXPECT_EQ(transfer.CheckAccShutdownState(0x1234), 0x1234);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_DLL_INIT_FAILED);
  // The close fails too; the handle is given up, with no server error known.
  EXPECT_FALSE(transfer.CloseAccHandle(false));
  EXPECT_EQ(transfer.m_hAcc, INVALID_HANDLE_VALUE);
  CTessaroAccelerationModule::InstallTableForTesting(previous);
}

}  // namespace
