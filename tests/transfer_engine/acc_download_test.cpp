// The downloader's accelerated reception through the fake module table: the
// library's options in their order, the find URLs, and what a find over a
// fixture tree leaves in the "(Temp)" folder.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>

#include "support/test_env.h"
#include "testing/plovfake/plov_fake.h"
#include "transfer/engine/CTessaroAccelerationModule.h"
#include "transfer/engine/CTessaroDownloader.h"
#include "transfer/engine/CTessaroUploader.h"
#include "transfer_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace enginetest;
using plovfake::FakeModule;

class AccDownloader : public CTessaroDownloader {
 public:
  using CTessaroDownloader::CTessaroDownloader;
  using CTessaroTransfer::m_bAccGranted;
  using CTessaroTransfer::m_bFailurePut;
  using CTessaroTransfer::m_hAcc;
  using CTessaroTransfer::m_pszFileTransferSessionId;
  using CTessaroTransfer::m_strSkippedFiles;
};

class AccUploader : public CTessaroUploader {
 public:
  using CTessaroTransfer::m_pszFileTransferSessionId;
  using CTessaroUploader::CTessaroUploader;
};

std::unique_ptr<CTessaroAccelerationParameters> Parameters() {
  auto p = std::make_unique<CTessaroAccelerationParameters>();
  p->DivSize = 131072;
  p->ConTimeoutSec = 30;
  p->HdlTimeoutSec = 0x7FFFFFFF;  // a huge time-out
  p->MaxBufCapacity = 8 << 20;
  p->FlowCtrl = 2;
  p->QoSLimitReq = 5000;
  p->LogLevel = 4;
  return p;
}

class AccDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.Reset();
    CTessaroAccelerationModule::InstallTableForTesting(fake.Table());
    fixture = testenv::MakeDir("server");
    save = testenv::MakeDir("save");
    fake.SetFixtureTree(fixture);
    row->SetStatus(RUNNING);
  }

  // A downloader of the data paths, granted acceleration, its "(Temp)"
  // folder made; entries is empty for a message download.
  std::unique_ptr<AccDownloader> Make(std::vector<std::u16string> entries, int multiplicity = 3) {
    CTessaroTransferSetup setup = MakeSetup(*row, &wait);
    setup.url = u"https://transfer.example/svc/";
    setup.accParameters = Parameters();
    setup.accRequested = true;
    setup.accMultiplicity = multiplicity;
    CTessaroDownloaderValues values;
    values.divSize = 65536;
    values.saveFolder = Wide(save.string());
    values.messageId = u"MSG1";
    for (const std::u16string& path : entries) {
      auto entry = std::make_unique<KelvaneFileSystemEntry>();
      entry->SetPath(path);
      values.entries.push_back(std::move(entry));
    }
    auto d = std::make_unique<AccDownloader>(std::move(setup), std::move(values));
    EXPECT_EQ(d->Init(), RESULT_OK);
    d->m_bAccGranted = true;
    d->m_pszFileTransferSessionId = u"FTS-secret-1234";
    return d;
  }

  fs::path Temp(const AccDownloader& d) const { return Narrow(d.TemporalFolderToSave()); }

  // The fixture entry the find URL of entry n names.
  fs::path Entry(int n, const std::string& path) const {
    return fixture / "svc/acc/io" / std::to_string(n) / path;
  }

  EngineEnvironment env;
  FakeModule& fake = FakeModule::Instance();
  std::unique_ptr<CTransportFileEntry> row = MakeRow(TRANSPORT_DOWNLOAD);
  RecordingWait* wait = nullptr;
  fs::path fixture, save;
};

// The options set, in order: the log level on the process defaults, the
// transfer's values on its own options object.
std::vector<uint32_t> SetOptionOrder(FakeModule& fake) {
  std::vector<uint32_t> ids;
  for (const plovfake::Call& call : fake.CallsOf(PLOVSlotSetOption)) {
    ids.push_back(static_cast<uint32_t>(call.number));
  }
  return ids;
}

TEST_F(AccDownloadTest, SetupWritesTheOptionsInOrderPerDirection) {
  struct Case {
    const char* name;
    bool upload;
    int multiplicity;
    std::vector<uint32_t> order;
    bool timeoutsGiven = true;  // else -1: the library's own defaults
  } const cases[] = {
      {"download", false, 3, {38, 4, 6, 7, 8, 13, 1, 2, 3, 10, 14, 15, 16, 17, 18, 33}},
      {"upload", true, 3, {38, 4, 6, 7, 8, 12, 1, 2, 3, 10, 14, 15, 16, 17, 18, 33, 34, 35}},
      {"download, multiplicity -3",
       false,
       -3,
       {38, 4, 6, 8, 13, 1, 2, 3, 10, 14, 15, 16, 17, 18, 33}},
      // The process defaults hold other time-outs, which an options object
      // copies: the transfer still gets the library's defaults.
      {"upload, set-up and handle time-outs not given",
       true,
       3,
       {14, 15, 38, 4, 6, 7, 8, 12, 1, 2, 3, 10, 14, 15, 16, 17, 18, 33, 34, 35},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Reset();
    std::unique_ptr<CTessaroTransfer> keep;
    TransferResultCode r = 0;
    if (c.upload) {
      auto uprow = MakeRow(TRANSPORT_UPLOAD);
      CTessaroTransferSetup setup = MakeSetup(*uprow, nullptr);
      setup.accParameters = Parameters();
      if (!c.timeoutsGiven) {
        setup.accParameters->ConTimeoutSec = 0xFFFFFFFFu;
        setup.accParameters->HdlTimeoutSec = 0xFFFFFFFFu;
        const uint32_t setupMs = 5000, handleMs = 60000;
        CTessaroAccelerationModule::SetOption(nullptr, PLOVOptionSetupTimeout, &setupMs, 4);
        CTessaroAccelerationModule::SetOption(nullptr, PLOVOptionHandleTimeout, &handleMs, 4);
      }
      setup.accMultiplicity = c.multiplicity;
      auto u = std::make_unique<AccUploader>(std::move(setup), CTessaroUploaderValues{});
      u->m_pszFileTransferSessionId = u"FTS-secret-1234";
      r = u->AccSetup();
      keep = std::move(u);
    } else {
      auto d = Make({u"docs"}, c.multiplicity);
      fake.Reset();
      r = d->AccSetup();
      keep = std::move(d);
    }
    ASSERT_EQ(r, RESULT_OK);
    EXPECT_EQ(SetOptionOrder(fake), c.order);
    EXPECT_EQ(fake.DefaultOptionU32(PLOVOptionLogLevel), 2u);
    // The transfer's values go into its own options object, which its
    // opens are given; the defaults keep none of them.
    const std::vector<HANDLE> objects = fake.OptionsObjects();
    ASSERT_EQ(objects.size(), 1u);
    const HANDLE o = objects.front();
    EXPECT_EQ(fake.OptionU32(o, 4), 0x13180u);
    EXPECT_EQ(fake.OptionText(o, 6), u"Tessaro(test)");
    EXPECT_EQ(fake.OptionU32(o, 8), c.multiplicity >= 1 ? 3u : 32u);
    EXPECT_EQ(fake.OptionU32(o, c.upload ? 12 : 13), 131072u);
    EXPECT_EQ(fake.OptionU32(o, 1), 30000u);
    if (c.timeoutsGiven) {
      EXPECT_EQ(fake.OptionU32(o, 14), 30000u);
      // seconds x 1000 saturate below "not set"
      EXPECT_EQ(fake.OptionU32(o, 15), 0xFFFFFFFEu);
    } else {
      EXPECT_EQ(fake.OptionU32(o, 14), PLOV_SETUP_TIMEOUT_DEFAULT_MS);
      EXPECT_EQ(fake.OptionU32(o, 15), PLOV_HANDLE_TIMEOUT_DEFAULT_MS);
    }
    EXPECT_EQ(fake.OptionU32(o, 16), 2u);
    EXPECT_EQ(fake.Option(o, 17)->size(), 8u);
    EXPECT_EQ(fake.OptionText(o, 33), u"FTS-secret-1234");
    EXPECT_FALSE(fake.DefaultOption(33).has_value());
    if (c.upload) {
      EXPECT_EQ(fake.Option(o, 34)->size(), 8u);
      EXPECT_EQ(fake.OptionText(o, 35).value_or(u""), u"");
    }
    // The object goes with the transfer.
    keep.reset();
    EXPECT_TRUE(fake.OptionsObjects().empty());
  }
  EXPECT_EQ(env.CountInLog("FTS-secret-1234"), 0);
  EXPECT_EQ(env.CountInLog("The multiplicity is not usable (-3)"), 1);
}

TEST_F(AccDownloadTest, SetupStopsAtTheFirstRefusedOption) {
  auto d = Make({u"docs"});
  fake.Reset();
  fake.Script(PLOVSlotSetOption, {});  // the log level
  fake.Script(PLOVSlotSetOption, {});
  fake.Script(PLOVSlotSetOption, {.ok = false, .lastError = 87});
  EXPECT_EQ(d->AccSetup(), RESULT_SETUP_FAILED);
  EXPECT_EQ(SetOptionOrder(fake), (std::vector<uint32_t>{38, 4, 6}));
  CTessaroAccelerationModule::InstallTableForTesting(nullptr);
  EXPECT_EQ(d->AccSetup(), RESULT_SETUP_FAILED);
  CTessaroAccelerationModule::InstallTableForTesting(fake.Table());
}

TEST_F(AccDownloadTest, Urls) {
  auto d = Make({u"docs"});
  std::u16string url;
  ASSERT_EQ(d->AccMakeURLInFind(u"docs", &url), RESULT_OK);
  EXPECT_EQ(url, u"plovs://transfer.example/svc/acc/io/1/docs");
  ASSERT_EQ(d->AccMakeURLInFind(nullptr, &url), RESULT_OK);
  EXPECT_EQ(url, u"plovs://transfer.example/svc/acc/io/1");

  struct Case {
    const char16_t* text;
    const char16_t* url;
  } const schemes[] = {
      {u"https://h/svc/acc/io/2/docs", u"plovs://h/svc/acc/io/2/docs"},
      {u"http://h:8080/acc/io/2", u"plov://h:8080/acc/io/2"},
      {u"HTTPS://h/acc/io/2", u"plov://h/acc/io/2"},  // case-sensitive
      {u"ftp://h/acc", u"plov://h/acc"},
  };
  for (const Case& c : schemes) {
    ASSERT_EQ(CTessaroTransfer::AccSchemeUrl(c.text, &url), RESULT_OK);
    EXPECT_EQ(url, c.url);
  }
  EXPECT_EQ(CTessaroTransfer::AccSchemeUrl(u"no scheme", &url), RESULT_SETUP_FAILED);

  auto uprow = MakeRow(TRANSPORT_UPLOAD);
  CTessaroTransferSetup setup = MakeSetup(*uprow, nullptr);
  setup.url = u"https://host/svc/";
  AccUploader u(std::move(setup), CTessaroUploaderValues{});
  ASSERT_EQ(u.AccMakeURLInSeqIO(u"/sub/b.txt", 1000, &url), RESULT_OK);
  EXPECT_EQ(url, u"plovs://host/svc/acc/io/1/1000/0/sub/b.txt");
  ASSERT_EQ(u.AccMakeURLInSeqIO(u"sub/b.txt", 1000, &url), RESULT_OK);
  EXPECT_EQ(url, u"plovs://host/svc/acc/io/1/1000/0/sub/b.txt");
  ASSERT_EQ(u.AccMakeURLInSeqIO(nullptr, 7, &url), RESULT_OK);
  EXPECT_EQ(url, u"plovs://host/svc/acc/io/1/7/0");
  CTessaroGatherEntry entry(u"/l/a#1.txt", u"/a#1.txt", 12, 4);
  ASSERT_EQ(u.AccMakeURLInGatherEntry(entry, &url), RESULT_OK);
  EXPECT_EQ(url, u"plovs://host/svc/acc/io/1/12/4/a#1.txt");
  ASSERT_EQ(u.AccMakeURLInCreateFolders(&url), RESULT_OK);
  EXPECT_EQ(url, u"plovs://host/svc/acc/cf/1");
  std::u16string text;
  ASSERT_EQ(CTessaroUploader::AccMakeRequestToCreateFolder(1, u"/a", &text), RESULT_OK);
  EXPECT_EQ(text, u"CREATE_FOLDER:1:/a");
}

TEST_F(AccDownloadTest, TreesOfEntriesReachTheTempFolder) {
  testenv::WriteFile(Entry(1, "docs/a.txt"), "alpha");
  testenv::WriteFile(Entry(1, "docs/sub/b.txt"), std::string(200000, 'b'));
  fs::create_directories(Entry(1, "docs/empty"));
  fs::create_directories(Entry(2, "none"));  // an empty second entry
  testenv::WriteFile(Entry(3, "one.bin"), "single");
  auto d = Make({u"docs", u"none", u"one.bin"});
  ASSERT_EQ(d->RecvFileEntries(), RESULT_OK);
  const fs::path temp = Temp(*d);
  EXPECT_EQ(testenv::ReadFile(temp / "docs/a.txt"), "alpha");
  EXPECT_EQ(testenv::ReadFile(temp / "docs/sub/b.txt"), std::string(200000, 'b'));
  EXPECT_TRUE(fs::is_directory(temp / "docs/empty"));
  EXPECT_EQ(testenv::ReadFile(temp / "one.bin"), "single");
  // The empty entry released the handle; the third entry found anew.
  EXPECT_EQ(fake.Count(PLOVSlotFindFirstFileScatter), 2);
  EXPECT_EQ(fake.Count(PLOVSlotFindNextFirstFileScatter), 1);
  // Reads are at most 64 KiB.
  for (const plovfake::Call& call : fake.CallsOf(PLOVSlotReadFilesScatter)) {
    EXPECT_LE(call.number, 65536u);
  }
  EXPECT_TRUE(d->m_strSkippedFiles.empty());
}

// Every find of the transfer is given its own options object, which its
// cancel marks, also when the cancel came before the object was made.
TEST_F(AccDownloadTest, EveryFindIsGivenTheObjectThatTheCancelMarks) {
  testenv::WriteFile(Entry(1, "docs/a.txt"), "alpha");
  testenv::WriteFile(Entry(2, "one.bin"), "one");
  auto d = Make({u"docs", u"one.bin"});
  ASSERT_EQ(d->RecvFileEntries(), RESULT_OK);
  const std::vector<HANDLE> objects = fake.OptionsObjects();
  ASSERT_EQ(objects.size(), 1u);
  int finds = 0;
  for (const plovfake::Call& call : fake.Calls()) {
    if (call.slot != PLOVSlotFindFirstFileScatter && call.slot != PLOVSlotFindNextFirstFileScatter)
      continue;
    ++finds;
    EXPECT_EQ(call.options, objects.front());
  }
  EXPECT_EQ(finds, 2);
  EXPECT_FALSE(fake.IsCancelled(objects.front()));
  d->CancelAccCalls();
  EXPECT_TRUE(fake.IsCancelled(objects.front()));

  auto early = Make({u"docs"});
  early->CancelAccCalls();
  ASSERT_EQ(early->AccSetup(), RESULT_OK);
  ASSERT_EQ(fake.OptionsObjects().size(), 2u);
  EXPECT_TRUE(fake.IsCancelled(fake.OptionsObjects().back()));
}

TEST_F(AccDownloadTest, AFindThatFailsWithAStaleLastErrorIsNotAnEmptyEntry) {
  testenv::WriteFile(Entry(1, "docs/a.txt"), "alpha");
  auto d = Make({u"docs"});
  platform::SetLastError(platform::ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(d->RecvFileEntries(), RESULT_OK);
  EXPECT_EQ(testenv::ReadFile(Temp(*d) / "docs/a.txt"), "alpha");

  // A find refused for a lost connection asks the library why: a
  // connection lost on the way (neither reset nor shut down by the server)
  // is a temporary stop that a later pass retries; when the library cannot
  // tell, the find fails for good with the failure text.
  struct Case {
    const char* name;
    bool stateKnown;
    TransferResultCode result;
    bool failurePut;
    int status;
  } const cases[] = {
      {"the library cannot tell", false, RESULT_TRANSFER_FAILED, true, RUNNING},
      {"lost on the way", true, RESULT_NETWORK_ERROR, false, TEMPORARY_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    row->SetStatus(RUNNING);
    if (c.stateKnown) {
      fake.SetShutdownBoolean(PLOVResetByRemote, false);
      fake.SetShutdownBoolean(PLOVShutdownByRemote, false);
    }
    auto d2 = Make({u"docs"});
    fake.Script(PLOVSlotFindFirstFileScatter,
                {.ok = false, .lastError = platform::ERROR_CONNECTION_REFUSED});
    EXPECT_EQ(d2->RecvFileEntries(), c.result);
    EXPECT_EQ(d2->m_bFailurePut.load(), c.failurePut);
    EXPECT_EQ(row->GetStatus(), c.status);
  }
  row->SetStatus(RUNNING);
  auto d3 = Make({u"docs"});
  fake.Script(PLOVSlotFindFirstFileScatter, {.ok = false, .lastError = 87});
  EXPECT_EQ(d3->RecvFileEntries(), RESULT_SETUP_FAILED);
}

TEST_F(AccDownloadTest, FoundNamesAreJoinedBelowTheEntry) {
  testenv::WriteFile(Entry(1, "E1/evil.txt"), "evil");
  testenv::WriteFile(Entry(1, "E1/folder"), "");
  testenv::WriteFile(Entry(1, "E1/ok.txt"), "ok");
  fake.RewriteFound(u"E1/evil.txt", u"E1/../../x");
  fake.RewriteFound(u"E1/folder", u"E1/folder", 0x30);  // archive and folder bits
  auto d = Make({u"E1"});
  ASSERT_EQ(d->RecvFileEntries(), RESULT_OK);
  const fs::path temp = Temp(*d);
  EXPECT_EQ(testenv::ReadFile(temp / "E1/ok.txt"), "ok");
  EXPECT_TRUE(fs::is_directory(temp / "E1/folder"));
  EXPECT_FALSE(fs::exists(temp.parent_path() / "x"));
  EXPECT_FALSE(fs::exists(save / "x"));
  EXPECT_FALSE(fs::exists(temp / "x"));
  EXPECT_NE(d->m_strSkippedFiles.find(u"E1/../../x"), std::u16string::npos);
}

// Local paths of 260 units or more are not made: the item is listed, and
// the rest of the entry arrives.
TEST_F(AccDownloadTest, LocalNamesOf260UnitsOrMoreAreListed) {
  auto d = Make({u"docs"});
  const fs::path docs = Temp(*d) / "docs";
  const size_t room = 260 - docs.string().size() - 1;  // a name that makes 260
  const std::string fits(room - 1, 'f');
  const std::string tooLong(room, 'l');
  const std::string folder(room, 'd');
  testenv::WriteFile(Entry(1, "docs/" + fits), "fits");
  testenv::WriteFile(Entry(1, "docs/" + tooLong), "long");
  testenv::WriteFile(Entry(1, "docs/" + folder + "/in.txt"), "in");
  ASSERT_EQ(d->RecvFileEntries(), RESULT_OK);
  EXPECT_EQ(testenv::ReadFile(docs / fits), "fits");
  EXPECT_FALSE(fs::exists(docs / tooLong));
  EXPECT_FALSE(fs::exists(docs / folder));
  const std::string skipped = Narrow(d->m_strSkippedFiles);
  for (const fs::path& listed : {docs / tooLong, docs / folder, docs / folder / "in.txt"}) {
    EXPECT_NE(skipped.find(listed.string() + "\n"), std::string::npos) << listed;
  }
  EXPECT_EQ(skipped.find(fits), std::string::npos);
}

TEST_F(AccDownloadTest, AnExistingLongerFileIsCutToTheServersSize) {
  testenv::WriteFile(Entry(1, "docs/a.txt"), "new");
  auto d = Make({u"docs"});
  testenv::WriteFile(Temp(*d) / "docs/a.txt", "an older and longer content");
  ASSERT_EQ(d->RecvFileEntries(), RESULT_OK);
  EXPECT_EQ(testenv::ReadFile(Temp(*d) / "docs/a.txt"), "new");
}

TEST_F(AccDownloadTest, ReadsWithoutDataPauseAndGoOn) {
  testenv::WriteFile(Entry(1, "docs/a.txt"), "alpha");
  auto d = Make({u"docs"});
  fake.SetEmptyReads(3);
  ASSERT_EQ(d->RecvFileEntries(), RESULT_OK);
  EXPECT_EQ(testenv::ReadFile(Temp(*d) / "docs/a.txt"), "alpha");
  EXPECT_EQ(wait->Waits(), (std::vector<uint64_t>{16, 16, 16}));
}

TEST_F(AccDownloadTest, AFileCutOffResumesAtItsByte) {
  std::string big(200000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  testenv::WriteFile(Entry(1, "docs/big.bin"), big);
  auto d = Make({u"docs"});
  // The connection was lost; the server did not shut the handle down.
  fake.SetShutdownBoolean(PLOVResetByRemote, false);
  fake.SetShutdownBoolean(PLOVShutdownByRemote, false);
  fake.Script(PLOVSlotReadFilesScatter, {});
  fake.Script(PLOVSlotReadFilesScatter,
              {.ok = false, .lastError = platform::ERROR_INTERNET_TIMEOUT});
  EXPECT_EQ(d->RecvFileEntries(), RESULT_NETWORK_ERROR);
  EXPECT_EQ(d->m_hAcc, INVALID_HANDLE_VALUE);
  EXPECT_EQ(fs::file_size(Temp(*d) / "docs/big.bin"), 65536u);
  row->SetStatus(RUNNING);
  ASSERT_EQ(d->RecvFileEntries(), RESULT_OK);
  EXPECT_EQ(testenv::ReadFile(Temp(*d) / "docs/big.bin"), big);
  // The second find asked for the file and byte where the first stopped.
  const auto sets = fake.CallsOf(PLOVSlotSetOption);
  std::vector<std::u16string> texts;
  for (const plovfake::Call& call : sets) {
    if (call.number == PLOVOptionOpenNumberText) texts.push_back(call.text);
  }
  EXPECT_EQ(texts, (std::vector<std::u16string>{u"", u"docs/big.bin"}));
}

// A server that does not take the resume point lists the entry from its
// first item again: a file other than the one that was cut is received from
// its first byte, and so is the cut one.
TEST_F(AccDownloadTest, AResumeTheServerIgnoresStartsOtherFilesFromTheirFirstByte) {
  std::string big(200000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  testenv::WriteFile(Entry(1, "docs/a.txt"), "alpha");
  testenv::WriteFile(Entry(1, "docs/big.bin"), big);
  auto d = Make({u"docs"});
  fake.SetShutdownBoolean(PLOVResetByRemote, false);
  fake.SetShutdownBoolean(PLOVShutdownByRemote, false);
  fake.Script(PLOVSlotReadFilesScatter, {});  // a.txt
  fake.Script(PLOVSlotReadFilesScatter, {});  // the first piece of big.bin
  fake.Script(PLOVSlotReadFilesScatter,
              {.ok = false, .lastError = platform::ERROR_INTERNET_TIMEOUT});
  EXPECT_EQ(d->RecvFileEntries(), RESULT_NETWORK_ERROR);
  EXPECT_EQ(fs::file_size(Temp(*d) / "docs/big.bin"), 65536u);
  row->SetStatus(RUNNING);
  fake.IgnoreResumePoint(true);
  ASSERT_EQ(d->RecvFileEntries(), RESULT_OK);
  EXPECT_EQ(testenv::ReadFile(Temp(*d) / "docs/a.txt"), "alpha");
  EXPECT_EQ(testenv::ReadFile(Temp(*d) / "docs/big.bin"), big);
}

// A write that fails is logged with its number, and a full disk (the file
// size limit stands in for one) is named in the row's failure text.
TEST_F(AccDownloadTest, AWriteOnAFullDiskFailsNamingIt) {
  testenv::WriteFile(Entry(1, "docs/big.bin"), std::string(3 << 20, 'z'));
  auto d = Make({u"docs"});
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit limit = saved;
  limit.rlim_cur = 1 << 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const TransferResultCode r = d->RecvFileEntries();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  EXPECT_EQ(r, RESULT_LOCAL_FILE_ERROR);
  EXPECT_TRUE(d->m_bFailurePut.load());
  EXPECT_EQ(d->GetModifier()->GetErrorMessage(), Text(1405) + u"\r\n[" + Text(1103) + u"]");
  EXPECT_EQ(env.CountInLog("Writing received data to a file is failed (error=112, path="), 1);
}

// A next find that fails on the previous entry's handle: a lost link
// closes the handle and finds the entry anew; a refusal of the server (the
// entry before was read whole) is its answer about the entry: the handle
// is shut down without a close, nothing is found anew, and the row fails
// naming the entry.
TEST_F(AccDownloadTest, ANextFindThatFailsGoesOnAnewUnlessTheServerRefusedIt) {
  struct Case {
    const char* name;
    uint32_t error;
    bool refused;
  } const cases[] = {
      {"the link is lost", platform::ERROR_INTERNET_TIMEOUT, false},
      {"the server refuses the entry", platform::ERROR_CONNECTION_REFUSED, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Reset();
    testenv::WriteFile(Entry(1, "e1/a.txt"), "one");
    testenv::WriteFile(Entry(2, "e2/b.txt"), "two");
    auto d = Make({u"e1", u"e2"});
    fake.Script(PLOVSlotFindNextFirstFileScatter, {.ok = false, .lastError = c.error});
    const TransferResultCode r = d->RecvFileEntries();
    EXPECT_EQ(testenv::ReadFile(Temp(*d) / "e1/a.txt"), "one");
    if (c.refused) {
      EXPECT_EQ(r, RESULT_SETUP_FAILED);
      EXPECT_FALSE(fs::exists(Temp(*d) / "e2/b.txt"));
      EXPECT_EQ(d->GetModifier()->GetErrorMessage(),
                Text(1405) + u"\r\n" + Text(1415) + u"\n\n" + d->TemporalFolderToSave() + u"/e2\n");
      EXPECT_EQ(fake.Count(PLOVSlotCloseHandle), 0);
      EXPECT_EQ(fake.Count(PLOVSlotShutdownHandle), 1);
      EXPECT_EQ(fake.Count(PLOVSlotFindFirstFileScatter), 1);
    } else {
      ASSERT_EQ(r, RESULT_OK);
      EXPECT_EQ(testenv::ReadFile(Temp(*d) / "e2/b.txt"), "two");
      EXPECT_EQ(fake.Count(PLOVSlotCloseHandle), 1);
      EXPECT_EQ(fake.Count(PLOVSlotFindFirstFileScatter), 2);
    }
  }
}

}  // namespace
