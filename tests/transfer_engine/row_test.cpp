// The transfer request row: direction and exchanger by the parameters,
// sequence numbers, status texts, progress, the pending start request, the
// shared state accessors and what the destructor deletes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "engine_fixture.h"
#include "pex/PexSignatureSecret.h"
#include "pex/TessaroParameterExchanger.h"
#include "pex/TessaroPexRequests.h"
#include "platform/base64.h"
#include "platform/error.h"
#include "platform/http.h"
#include "testing/httpdouble/http_double.h"
#include "transfer/engine/CDownloadFileEntry.h"
#include "transfer/engine/CTransportFileEntry.h"
#include "transfer/engine/CTransportSetting.h"
#include "transfer/engine/CUploadFileEntry.h"

namespace {

using enginetest::EngineEnvironment;
using enginetest::MakeParam;
using enginetest::MakeRow;

// 768 bytes in the repeating pattern 0 to 250, Base64-encoded. It serves as the signature secret,
// which lets the rows' exchangers start.
std::u16string DevelopmentSecret() {
  std::string bytes;
  for (int i = 0; i < 768; ++i) bytes.push_back(static_cast<char>(i % 251));
  return platform::Base64EncodeW(bytes);
}

// The process's proxy sign-in while it lives: fixed credentials.
class ProxyAnswer : public platform::http::CredentialProvider {
 public:
  // Becomes the process's default proxy credential provider while it lives and removes itself on
  // destruction.
  ProxyAnswer() { platform::http::SetDefaultCredentialProvider(this); }
  ~ProxyAnswer() override { platform::http::SetDefaultCredentialProvider(nullptr); }
  // Hands back fixed credentials with ERROR_INTERNET_FORCE_RETRY and counts each call, so a test
  // can see how often the proxy asked.
  uint32_t proxyCredentials(std::u16string_view, std::u16string_view, std::u16string& user,
                            std::u16string& password) override {
    ++asked;
    user = u"puser";
    password = u"ppass";
    return platform::ERROR_INTERNET_FORCE_RETRY;
  }
  std::atomic<int> asked{0};
};

// The secret is set before each test and cleared after it. Each test gets its own log and its own
// HTTP double, which the rows' exchangers talk to.
class RowTest : public ::testing::Test {
 protected:
  void SetUp() override { PexSetSignatureSecret(DevelopmentSecret()); }
  void TearDown() override { PexSetSignatureSecret(u""); }

  EngineEnvironment env;
  httpdouble::HttpDouble net;
};

TEST_F(RowTest, DirectionAndExchangerFollowTheParameters) {
  struct Case {
    const char* name;
    const char16_t* delivery;
    const char16_t* receive;
    bool secret;
    bool made;
    int direction;
  } const cases[] = {
      {"upload", u"D1", u"", true, true, TRANSPORT_UPLOAD},
      {"download", u"", u"R1", true, true, TRANSPORT_DOWNLOAD},
      {"both: the delivery wins", u"D1", u"R1", true, true, TRANSPORT_UPLOAD},
      {"neither", u"", u"", true, false, 0},
      {"an exchanger that cannot start", u"D1", u"", false, false, TRANSPORT_UPLOAD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case sets a text that is not a valid secret. There the exchanger cannot start, and
    // CreateInstance returns null.
    PexSetSignatureSecret(c.secret ? DevelopmentSecret() : u"not a secret");
    // MakeParam(0) sets neither id, so the case's delivery and receive ids alone decide the
    // direction.
    auto* param = MakeParam(0);
    param->m_strDeliveryId = c.delivery;
    param->m_strReceiveId = c.receive;
    // The row keeps the given parameters as m_pParam. A row starts in PREPARATION with
    // m_nDecryptionMethod at -1 and no settings.
    std::unique_ptr<CTransportFileEntry> row(CTransportFileEntry::CreateInstance(param, &net));
    ASSERT_EQ(row != nullptr, c.made);
    if (!row) continue;
    EXPECT_EQ(row->m_nDirection, c.direction);
    EXPECT_EQ(row->m_pUploadExchanger != nullptr, c.direction == TRANSPORT_UPLOAD);
    EXPECT_EQ(row->m_pDownloadExchanger != nullptr, c.direction == TRANSPORT_DOWNLOAD);
    EXPECT_NE(row->m_pProxyAuthHandler, nullptr);
    EXPECT_EQ(row->GetStatus(), PREPARATION);
    EXPECT_EQ(row->m_nDecryptionMethod, -1);
    EXPECT_EQ(row->m_pParam, param);
    EXPECT_EQ(row->m_pSetting, nullptr);
  }
  // The failed case logs the failure once on its own and once with details in parentheses.
  EXPECT_EQ(env.CountInLog("Setting a parameter exchanger was failed."), 1);
  EXPECT_EQ(env.CountInLog("Setting a parameter exchanger was failed ("), 1);
  // The session id never reaches the log in the clear.
  EXPECT_EQ(env.LogText().find("c2Vzc2lvbg"), std::string::npos);
  // Three cases carry a delivery id, the failing one included, so the upload PEX line appears
  // three times. The 14-character session id shows only as its length.
  EXPECT_EQ(env.CountInLog("Upload PEX created (url=http://pex.example/pex/, sess=***(len=14)"), 3);
}

// The first two rows get 1 and 2. Deleting the first does not free its number: the next row gets
// 3.
TEST_F(RowTest, SequenceNumbersCountFromOneAndAreNeverReused) {
  auto first = MakeRow(TRANSPORT_UPLOAD);
  auto second = MakeRow(TRANSPORT_DOWNLOAD);
  EXPECT_EQ(first->m_nSequence, 1);
  EXPECT_EQ(second->m_nSequence, 2);
  first.reset();
  EXPECT_EQ(MakeRow(TRANSPORT_UPLOAD)->m_nSequence, 3);
}

// Any status outside the known set, such as 4 or -2, reads as Unknown.
TEST_F(RowTest, StatusTexts) {
  struct Case {
    int status;
    const char16_t* text;
  } const cases[] = {{PREPARATION, u"Preparation"},
                     {WAITING, u"Waiting"},
                     {RUNNING, u"Running"},
                     {SUSPENDED, u"Suspend"},
                     {COMPLETED, u"Finished"},
                     {COLLECTION, u"Remove"},
                     {TEMPORARY_ERROR, u"Temporary Error"},
                     {DELETING, u"Cancel"},
                     {CRITICAL_ERROR, u"Critical Error"},
                     {4, u"Unknown"},
                     {-2, u"Unknown"}};
  auto row = MakeRow(TRANSPORT_UPLOAD);
  for (const Case& c : cases) {
    row->SetStatus(c.status);
    EXPECT_EQ(row->GetStatusText(), c.text) << c.status;
  }
}

// The percent is done × 100 / total, truncated. A total of 0 gives 100, more done than the total
// still gives 100, and a row of neither direction gives 0. For example, 999 of 1000 is 99, 1 of 3
// is 33, and 1 of 2^40 is 0.
TEST_F(RowTest, ProgressPercent) {
  struct Case {
    int direction;
    uint64_t total;
    uint64_t done;
    int percent;
  } const cases[] = {
      {TRANSPORT_UPLOAD, 0, 0, 100},          {TRANSPORT_DOWNLOAD, 0, 5, 100},
      {TRANSPORT_DOWNLOAD, 1000, 999, 99},    {TRANSPORT_UPLOAD, 1000, 1000, 100},
      {TRANSPORT_UPLOAD, 1000, 1500, 100},    {TRANSPORT_UPLOAD, 3, 1, 33},
      {TRANSPORT_DOWNLOAD, 1ull << 40, 1, 0}, {0, 1000, 500, 0},
  };
  for (const Case& c : cases) {
    auto row = MakeRow(c.direction);
    row->m_nDirection = c.direction;
    // The other direction's total is set to 7, so a percent taken from the wrong total would show.
    // Direction 0 sets both totals to the case's total.
    row->m_ullUploadTotalBytes = c.direction == TRANSPORT_UPLOAD ? c.total : 7;
    row->m_ullDownloadTotalBytes = c.direction == TRANSPORT_DOWNLOAD ? c.total : 7;
    if (c.direction == 0) row->m_ullUploadTotalBytes = row->m_ullDownloadTotalBytes = c.total;
    row->m_ullDoneBytes = c.done;
    EXPECT_EQ(row->GetProgressPercent(), c.percent)
        << c.direction << " " << c.total << " " << c.done;
  }
}

TEST_F(RowTest, TheStartRequestGoesOnceAndIsTakenOnce) {
  // Only one reply is queued. The single exchange counted at the end shows the second RequestStart
  // sent nothing.
  net.push({.status = 200,
            .body =
                R"({"result":"success","resultList":[{"type":"resp","commandName":)"
                R"("StartUpload","result":0,"serverUrl":"https://t.example/x/","files":[]}]})"});
  auto* param = MakeParam(TRANSPORT_UPLOAD);
  // The string and integer parameters must be copied into the start request's strParams and
  // intParams.
  param->m_mapStrParams = {{u"k", u"v"}};
  param->m_mapIntParams = {{u"n", 3}};
  std::unique_ptr<CTransportFileEntry> row(CTransportFileEntry::CreateInstance(param, &net));
  ASSERT_NE(row, nullptr);
  row->RequestStart();
  CTessaroPexRequestCommand* pending = row->m_pParam->m_pPendingRequest;
  ASSERT_NE(pending, nullptr);
  row->RequestStart();  // already pending: nothing more
  EXPECT_EQ(row->m_pParam->m_pPendingRequest, pending);
  auto* start = dynamic_cast<CTessaroPexStartUploadRequest*>(pending);
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->deliveryId, u"DELIV1");
  EXPECT_EQ(start->appVersion, u"2.0.2.0");
  ASSERT_EQ(start->strParams.size(), 1u);
  EXPECT_EQ(start->strParams[0].key, u"k");
  ASSERT_EQ(start->intParams.size(), 1u);
  EXPECT_EQ(start->intParams[0].value, 3);

  // TakePendingStartRequest hands the request over once, and a second take gives null.
  CTessaroPexRequestCommand* taken = row->TakePendingStartRequest();
  EXPECT_EQ(taken, pending);
  EXPECT_EQ(row->TakePendingStartRequest(), nullptr);

  CTessaroPexResponseCommand* reply = nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls the exchanger's pair manager under its mutex for up to ten seconds until the reply to
  // the taken request arrives.
  while (reply == nullptr && std::chrono::steady_clock::now() < deadline) {
    std::lock_guard<std::mutex> guard(row->m_pUploadExchanger->mutex());
    reply = row->m_pUploadExchanger->pairManager().getResponse(taken);
    if (reply == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(reply, nullptr);
  // ReleaseStartPair gives back both the request and its reply.
  row->ReleaseStartPair(taken, reply);
  EXPECT_EQ(net.exchanges().size(), 1u);
}

TEST_F(RowTest, DeletingARowReleasesItsPendingRequestAndTearsDownItsExchanger) {
  // The stall at the End step keeps the exchange from finishing, so deleting the row must cancel
  // it.
  net.push({.status = 200, .body = "{}", .fault = {.step = httpdouble::Step::End, .stall = true}});
  std::unique_ptr<CTransportFileEntry> row(
      CTransportFileEntry::CreateInstance(MakeParam(TRANSPORT_DOWNLOAD), &net));
  ASSERT_NE(row, nullptr);
  row->RequestStart();
  ASSERT_NE(row->m_pParam->m_pPendingRequest, nullptr);
  // An entry and a setting are added so the destructor has them to delete too.
  row->m_vDownloadFileEntries.push_back(new CDownloadFileEntry(u"/data/a", 2, 100));
  row->m_pSetting = new CTransportSetting();
  const auto before = std::chrono::steady_clock::now();
  // The five-second bound shows deletion does not wait out the stalled exchange.
  row.reset();  // the stalled exchange is cancelled; nothing leaks
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

// The scheduler takes the exchanger over for the end command and may delete
// the row before the exchange runs: everything the exchanger's worker uses,
// the row's proxy sign-in handler included, must outlive the row.
TEST_F(RowTest, AnExchangerTakenOverOutlivesTheRow) {
  ProxyAnswer proxy;
  net.setProxyName(u"gate:3128");
  // The first reply demands proxy sign-in with a Basic challenge. The second reply answers the end
  // command after the retry.
  net.push({.status = 407, .headers = "Proxy-Authenticate: Basic realm=\"corp\"\r\n"});
  net.push({.status = 200,
            .body = R"({"result":"success","resultList":[{"type":"resp","commandName":)"
                    R"("EndUpload","result":0}]})"});
  std::unique_ptr<CTransportFileEntry> row(
      CTransportFileEntry::CreateInstance(MakeParam(TRANSPORT_UPLOAD), &net));
  ASSERT_NE(row, nullptr);
  // The exchanger is taken out of the row and the row's pointer cleared, so deleting the row
  // leaves it running.
  std::unique_ptr<CTessaroUploadParameterExchanger> exchanger(row->m_pUploadExchanger);
  row->m_pUploadExchanger = nullptr;
  row.reset();

  // The end request is built from the exchanger's own version and signature, as the row is gone.
  CTessaroPexRequestCommand* end = CTessaroPexEndUploadRequest::create(
      u"DELIV1", exchanger->appVersion(), exchanger->appSignature());
  exchanger->pushRequest(end);
  CTessaroPexResponseCommand* reply = nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (reply == nullptr && std::chrono::steady_clock::now() < deadline) {
    reply = exchanger->getResponse(end);
    if (reply == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->commandName(), u"EndUpload");
  // The proxy's demand went through the row's handler to the sign-in.
  EXPECT_EQ(proxy.asked.load(), 1);
  const auto rounds = net.exchanges();
  ASSERT_EQ(rounds.size(), 2u);
  EXPECT_EQ(rounds[1].proxyUser, u"puser");
  // With the row gone, the test must release the pair and tear the exchanger down itself.
  exchanger->releasePair(end, reply);
  exchanger->teardown();
}

// The row deletes its upload entries (a null one is passed over). It waits
// for each entry's own mutex first and lets it go again; a mutex another
// thread holds delays the deletion, never stops it.
TEST_F(RowTest, UploadEntriesAreDeletedWithTheRow) {
  const auto dir = testenv::MakeDir("entries");
  testenv::WriteFile(dir / "a.txt", "abc");
  testenv::WriteFile(dir / "b.txt", "def");
  auto row = MakeRow(TRANSPORT_UPLOAD);
  auto* a = new CUploadFileEntry(enginetest::Wide((dir / "a.txt").string()), u"");
  auto* b = new CUploadFileEntry(enginetest::Wide((dir / "b.txt").string()), u"");
  row->m_vUploadFileEntries = {a, nullptr, b};
  // The test keeps its own references to both mutexes, so use_count can show afterwards that the
  // entries let go of them.
  const std::shared_ptr<platform::Mutex> freeMutex = a->m_hMutex;
  const std::shared_ptr<platform::Mutex> heldMutex = b->m_hMutex;
  ASSERT_NE(freeMutex, nullptr);
  ASSERT_NE(heldMutex, nullptr);
  ASSERT_NE(freeMutex, heldMutex);

  std::atomic<bool> held{false};
  std::atomic<bool> rowGone{false};
  // The holder lets go of b's mutex only after row.reset() returns. So reset can finish only if
  // its wait on that mutex ends without getting it.
  std::thread holder([&] {
    ASSERT_EQ(platform::WaitForSingleObject(heldMutex.get(), platform::kInfinite),
              platform::kWaitObject0);
    held = true;
    while (!rowGone.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    heldMutex->Release();
  });
  while (!held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  row.reset();
  rowGone = true;
  holder.join();

  // Both entries are gone: only the test holds their mutexes now.
  EXPECT_EQ(freeMutex.use_count(), 1);
  EXPECT_EQ(heldMutex.use_count(), 1);
  // The mutex the row took is free for another thread.
  bool taken = false;
  // A second thread takes a's mutex with a zero timeout. This succeeds only if the row released it
  // after taking it.
  std::thread other([&] {
    taken = platform::WaitForSingleObject(freeMutex.get(), 0) == platform::kWaitObject0;
    if (taken) freeMutex->Release();
  });
  other.join();
  EXPECT_TRUE(taken);
}

// The error, warning and folder texts are read by the user-interface
// thread while the worker writes them: every read is one whole text that
// was written, never a mix (ThreadSanitizer sees a missing lock here).
TEST_F(RowTest, TextsAreCopiedUnderTheRowLock) {
  auto row = MakeRow(TRANSPORT_DOWNLOAD);
  struct Text {
    const char* name;
    void (CTransportFileEntry::*set)(std::u16string_view);
    std::u16string (CTransportFileEntry::*get)() const;
  } const texts[] = {
      {"error", &CTransportFileEntry::SetErrorMessage, &CTransportFileEntry::GetErrorMessage},
      {"warning", &CTransportFileEntry::SetWarningMessage, &CTransportFileEntry::GetWarningMessage},
      {"store folder", &CTransportFileEntry::SetStoreFolder, &CTransportFileEntry::GetStoreFolder},
  };
  // The writer alternates between a 400-character text and a 40-character text. A torn read would
  // match neither.
  const std::u16string shortText(40, u'a');
  const std::u16string longText(400, u'b');
  constexpr int kRounds = 2000;
  for (const Text& t : texts) {
    SCOPED_TRACE(t.name);
    std::thread writer([&] {
      for (int i = 0; i < kRounds; ++i) ((*row).*t.set)(i % 2 == 0 ? longText : shortText);
    });
    int mixed = 0;
    for (int i = 0; i < kRounds; ++i) {
      const std::u16string seen = ((*row).*t.get)();
      // Empty is allowed, because the reader may run before the first write.
      if (!seen.empty() && seen != shortText && seen != longText) ++mixed;
    }
    writer.join();
    EXPECT_EQ(mixed, 0);
    // The last of the 2000 writes uses an odd index, so the short text is what stays.
    EXPECT_EQ(((*row).*t.get)(), shortText);
  }
}

TEST_F(RowTest, AStatusWriteWakesAWaiterAndARefusedWriteChangesNothing) {
  auto row = MakeRow(TRANSPORT_DOWNLOAD);
  // The waiter blocks until the write count moves past this value or 60000 ms pass.
  const uint64_t seen = row->GetStatusWriteCount();
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    row->WaitForStatusWrite(seen, 60000, nullptr);
    woke = true;
  });
  // The pause shows the waiter does not wake without a status write.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(woke.load());
  row->SetStatus(RUNNING);
  waiter.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(row->GetStatusWriteCount(), seen + 1);

  row->SetStatus(DELETING);
  int found = 0;
  // A write refused because the current status is in the list reports that status through found.
  // It changes neither the status nor the write count, which stays at seen + 2 from the RUNNING
  // and DELETING writes.
  EXPECT_FALSE(row->SetStatusUnless(WAITING, {DELETING, SUSPENDED}, &found));
  EXPECT_EQ(found, DELETING);
  EXPECT_EQ(row->GetStatus(), DELETING);
  EXPECT_EQ(row->GetStatusWriteCount(), seen + 2);
  // SUSPENDED is not the current status, so the write goes through. The found pointer may be left
  // out.
  EXPECT_TRUE(row->SetStatusUnless(COLLECTION, {SUSPENDED}));
  EXPECT_EQ(row->GetStatus(), COLLECTION);
}

// A deletion written between a worker's last look at the row and the start
// of its pause must not be waited out.
TEST_F(RowTest, AWaitBegunAfterTheDeletionReturnsAtOnce) {
  auto row = MakeRow(TRANSPORT_DOWNLOAD);
  row->SetStatus(DELETING);
  const auto start = std::chrono::steady_clock::now();
  // The count passed is already the current one, so only the DELETING status can end this wait
  // early.
  row->WaitForStatusWrite(row->GetStatusWriteCount(), 60000, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(RowTest, EveryRowSharesTheNamedMutex) {
  auto a = MakeRow(TRANSPORT_UPLOAD);
  auto b = MakeRow(TRANSPORT_DOWNLOAD);
  ASSERT_NE(a->m_hMutex, nullptr);
  EXPECT_EQ(a->m_hMutex, b->m_hMutex);
  // Both rows hold the same mutex object. One thread can take it twice and must release it twice.
  EXPECT_EQ(platform::WaitForSingleObject(a->m_hMutex.get(), 1000), platform::kWaitObject0);
  EXPECT_EQ(platform::WaitForSingleObject(b->m_hMutex.get(), 1000), platform::kWaitObject0);
  a->m_hMutex->Release();
  b->m_hMutex->Release();
}

}  // namespace
