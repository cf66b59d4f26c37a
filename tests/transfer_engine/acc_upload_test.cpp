// The uploader's accelerated sending through the fake module table: how a
// folder's files are grouped into gathers and single sends, what reaches
// the library per child, empty folders, and files that change under way.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_env.h"
#include "testing/plovfake/plov_fake.h"
#include "transfer/engine/CTessaroAccelerationModule.h"
#include "transfer/engine/CTessaroUploader.h"
#include "transfer_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace enginetest;
using plovfake::FakeModule;

class AccUploader : public CTessaroUploader {
 public:
  using CTessaroTransfer::m_bAccGranted;
  using CTessaroTransfer::m_hAcc;
  using CTessaroTransfer::m_pszFileTransferSessionId;
  using CTessaroTransfer::m_strSkippedFiles;
  using CTessaroUploader::CTessaroUploader;
};

constexpr char16_t kBase[] = u"plov://transfer.example/svc/acc/io/1/";

class AccUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.Reset();
    CTessaroAccelerationModule::InstallTableForTesting(fake.Table());
    folder = testenv::MakeDir("up") / "tree";
    fs::create_directories(folder);
    row->SetStatus(RUNNING);
  }

  // An uploader of the one folder entry, granted acceleration.
  std::unique_ptr<AccUploader> Make(int64_t threshold) {
    CTessaroTransferSetup setup = MakeSetup(*row, &wait);
    setup.url = u"http://transfer.example/svc/";
    auto p = std::make_unique<CTessaroAccelerationParameters>();
    p->DivSize = 65536;
    p->HdlTimeoutSec = 60;
    p->GSThreshold = static_cast<uint64_t>(threshold);
    setup.accParameters = std::move(p);
    setup.accMultiplicity = 3;
    CTessaroUploaderValues values;
    values.divSize = 65536;
    auto entry = std::make_unique<KelvaneFileSystemEntry>();
    entry->SetFolder(1);
    entry->SetPath(u"tree");
    entry->SetName(u"tree");
    values.entries.push_back(std::move(entry));
    values.localPaths.push_back(Wide(folder.string()));
    auto u = std::make_unique<AccUploader>(std::move(setup), std::move(values));
    u->m_bAccGranted = true;
    u->m_pszFileTransferSessionId = u"FTS-1";
    return u;
  }

  // The handle-opening calls in order: 'G' a gather (with its size), 'F' a
  // single file.
  std::vector<std::string> Opens() const {
    std::vector<std::string> opens;
    for (const plovfake::Call& call : fake.Calls()) {
      if (call.slot == PLOVSlotCreateFilesGather || call.slot == PLOVSlotCreateNextFilesGather) {
        opens.push_back("G" + std::to_string(call.number));
      } else if (call.slot == PLOVSlotCreateFile || call.slot == PLOVSlotCreateNextFile) {
        opens.push_back("F");
      }
    }
    return opens;
  }

  EngineEnvironment env;
  FakeModule& fake = FakeModule::Instance();
  std::unique_ptr<CTransportFileEntry> row = MakeRow(TRANSPORT_UPLOAD);
  RecordingWait* wait = nullptr;
  fs::path folder;
};

TEST_F(AccUploadTest, FilesGoInGathersOfAtMostAThousand) {
  for (int i = 0; i < 2500; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%04d", i);
    testenv::WriteFile(folder / name, "x");
  }
  auto u = Make(-1);
  ASSERT_EQ(u->SendFileEntries(), RESULT_OK);
  EXPECT_EQ(Opens(), (std::vector<std::string>{"G1000", "G1000", "G500"}));
  EXPECT_EQ(fake.Written(std::u16string(kBase) + u"1/0/f2499"), "x");
}

TEST_F(AccUploadTest, TheThresholdSendsLargerFilesAlone) {
  testenv::WriteFile(folder / "a", std::string(10, 'a'));
  testenv::WriteFile(folder / "b", std::string(5 * 1024, 'b'));
  testenv::WriteFile(folder / "c", std::string(10, 'c'));
  struct Case {
    int64_t threshold;
    std::vector<std::string> opens;
  } const cases[] = {
      {1024, {"G1", "F", "G1"}},
      {-1, {"G3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    fake.Reset();
    auto u = Make(c.threshold);
    ASSERT_EQ(u->SendFileEntries(), RESULT_OK);
    EXPECT_EQ(Opens(), c.opens);
    EXPECT_EQ(fake.Written(std::u16string(kBase) + u"5120/0/b"), std::string(5 * 1024, 'b'));
    EXPECT_EQ(fake.Written(std::u16string(kBase) + u"10/0/c"), std::string(10, 'c'));
  }
}

TEST_F(AccUploadTest, TheNextGatherOpensOnlyOnceEveryChildIsConfirmed) {
  testenv::WriteFile(folder / "a", "aa");
  testenv::WriteFile(folder / "b", std::string(5 * 1024, 'b'));
  auto u = Make(1024);
  fake.SetPendingStatusPolls(3);
  ASSERT_EQ(u->SendFileEntries(), RESULT_OK);
  EXPECT_EQ(wait->Waits(), (std::vector<uint64_t>{16, 16, 16}));
  int lastStatus = -1, single = -1, i = 0;
  for (const plovfake::Call& call : fake.Calls()) {
    if (call.slot == PLOVSlotQueryGatherStatus) lastStatus = i;
    if (call.slot == PLOVSlotCreateNextFile && single < 0) single = i;
    ++i;
  }
  EXPECT_LT(lastStatus, single);
}

TEST_F(AccUploadTest, OnlyEmptyFoldersAreWrittenAsCreateFolderLines) {
  fs::create_directories(folder / "a");
  fs::create_directories(folder / "b");
  auto u = Make(-1);
  ASSERT_EQ(u->SendFileEntries(), RESULT_OK);
  EXPECT_EQ(fake.Written(u"plov://transfer.example/svc/acc/cf/1"),
            "CREATE_FOLDER:1:/a\nCREATE_FOLDER:1:/b\n");
}

TEST_F(AccUploadTest, EmptyFoldersRideOnTheGathersHandleAsMessages) {
  fs::create_directories(folder / "e");
  testenv::WriteFile(folder / "z", "zz");
  auto u = Make(-1);
  ASSERT_EQ(u->SendFileEntries(), RESULT_OK);
  const auto messages = fake.CallsOf(PLOVSlotSendMessage);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, u"CREATE_FOLDER:1:/e");
  EXPECT_EQ(fake.Count(PLOVSlotCreateFile), 0);
}

TEST_F(AccUploadTest, NamesWithHashesGetTheirOwnBytes) {
  testenv::WriteFile(folder / "a#1.txt", "one");
  testenv::WriteFile(folder / "a#2.txt", "two!");
  auto u = Make(-1);
  ASSERT_EQ(u->SendFileEntries(), RESULT_OK);
  EXPECT_EQ(fake.Written(std::u16string(kBase) + u"3/0/a#1.txt"), "one");
  EXPECT_EQ(fake.Written(std::u16string(kBase) + u"4/0/a#2.txt"), "two!");
}

TEST_F(AccUploadTest, FilesThatChangeBeforeTheirChild) {
  struct Case {
    const char* name;
    std::function<void()> change;
    TransferResultCode result;
    std::string written;  // "-": nothing
  } const cases[] = {
      {"gone", [&] { fs::remove(folder / "m"); }, RESULT_OK, "-"},
      {"grown", [&] { testenv::WriteFile(folder / "m", "middle+more"); }, RESULT_OK, "middle+more"},
      {"shrunk", [&] { testenv::WriteFile(folder / "m", "mid"); }, RESULT_LOCAL_FILE_ERROR, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Reset();
    row->SetStatus(RUNNING);
    testenv::WriteFile(folder / "m", "middle");
    auto u = Make(-1);
    fake.OnCall(PLOVSlotCreateFilesGather, c.change);
    EXPECT_EQ(u->SendFileEntries(), c.result);
    const std::string written = fake.Written(std::u16string(kBase) + u"6/0/m");
    EXPECT_EQ(written.empty() ? "-" : written, c.written);
    if (std::string(c.name) == "gone") {
      const auto ends = fake.CallsOf(PLOVSlotEndFilesGather);
      ASSERT_EQ(ends.size(), 1u);
      EXPECT_EQ(ends[0].number, 1u);
      EXPECT_NE(u->m_strSkippedFiles.find(u"/m"), std::u16string::npos);
    }
    if (c.result != RESULT_OK) {
      EXPECT_EQ(u->m_hAcc, INVALID_HANDLE_VALUE);
    }
  }
}

TEST_F(AccUploadTest, WritesThatTakeNothingAreMadeAgainAtOnce) {
  testenv::WriteFile(folder / "big", std::string(70000, 'q'));
  auto u = Make(1024);
  fake.SetZeroWrites(3);
  ASSERT_EQ(u->SendFileEntries(), RESULT_OK);
  EXPECT_EQ(fake.Written(std::u16string(kBase) + u"70000/0/big"), std::string(70000, 'q'));
  EXPECT_TRUE(wait->Waits().empty());
  EXPECT_EQ(fake.Count(PLOVSlotWriteFile), 2 + 3);
}

}  // namespace
