// The uploader's accelerated sending through the fake module table: how a
// folder's files are grouped into gathers and single sends, what reaches
// the library per child, empty folders, and files that change under way.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/kvLog.h"
#include "platform/base64.h"
#include "platform/file.h"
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

class AccUploader : public CTessaroUploader {
 public:
  using CTessaroTransfer::m_bAccGranted;
  using CTessaroTransfer::m_bResuming;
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

  // An uploader of the one folder entry (then the files given, as entries
  // of their own), granted acceleration.
  std::unique_ptr<AccUploader> Make(int64_t threshold, const std::vector<fs::path>& files = {}) {
    CTessaroTransferSetup setup = MakeSetup(*row, &wait, 3, 5, &net);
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
    for (const fs::path& file : files) {
      auto e = std::make_unique<KelvaneFileSystemEntry>();
      e->SetFolder(0);
      e->SetPath(Wide(file.filename().string()));
      e->SetName(Wide(file.filename().string()));
      e->SetSize(static_cast<int64_t>(fs::file_size(file)));
      values.entries.push_back(std::move(e));
      values.localPaths.push_back(Wide(file.string()));
    }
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
        opens.push_back('G' + std::to_string(call.number));
      } else if (call.slot == PLOVSlotCreateFile || call.slot == PLOVSlotCreateNextFile) {
        opens.push_back("F");
      }
    }
    return opens;
  }

  EngineEnvironment env;
  httpdouble::HttpDouble net;
  FakeModule& fake = FakeModule::Instance();
  std::unique_ptr<CTransportFileEntry> row = MakeRow(TRANSPORT_UPLOAD);
  RecordingWait* wait = nullptr;
  fs::path folder;
};

TEST_F(AccUploadTest, FilesGoInGathersOfAtMostAThousand) {
  // The engine's debug lines, some per file, would be most of the work of
  // 2500 files: the gathers are seen in the calls, not in the log.
  CkvLog::Current()->SetLevel(CkvLog::kWarning);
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

// Every open of the upload, of a file or a gather, new or next, is given
// the transfer's own options object, which its cancel marks.
TEST_F(AccUploadTest, EveryOpenIsGivenTheObjectThatTheCancelMarks) {
  testenv::WriteFile(folder / "a", std::string(10, 'a'));
  testenv::WriteFile(folder / "b", std::string(5 * 1024, 'b'));
  testenv::WriteFile(folder / "c", std::string(10, 'c'));
  auto u = Make(1024);
  ASSERT_EQ(u->SendFileEntries(), RESULT_OK);
  EXPECT_EQ(Opens(), (std::vector<std::string>{"G1", "F", "G1"}));
  const std::vector<HANDLE> objects = fake.OptionsObjects();
  ASSERT_EQ(objects.size(), 1u);
  int opens = 0;
  for (const plovfake::Call& call : fake.Calls()) {
    switch (call.slot) {
      case PLOVSlotCreateFile:
      case PLOVSlotCreateNextFile:
      case PLOVSlotCreateFilesGather:
      case PLOVSlotCreateNextFilesGather:
        ++opens;
        EXPECT_EQ(call.options, objects.front());
        break;
      default:
        break;
    }
  }
  EXPECT_EQ(opens, 3);
  EXPECT_FALSE(fake.IsCancelled(objects.front()));
  u->CancelAccCalls();
  EXPECT_TRUE(fake.IsCancelled(objects.front()));
}

// The library refuses to go on from a file handed over whole to the next
// item (a file entry, or a gather): the blocks the server had not
// acknowledged are gone, so the pass ends with the reason the close gives
// instead of a new handle for the next item. Only a handle that still
// closes cleanly lets a new one go on. When the server itself refused the
// next item's open (it had acknowledged the previous one), that is its
// answer about the item: the previous handle is let go at once, never
// closed, and the row fails naming the item, with no temporary stop.
TEST_F(AccUploadTest, ARefusedNextItemEndsThePassUnlessTheHandleClosesCleanly) {
  testenv::WriteFile(folder / "big", std::string(5 * 1024, 'b'));
  const fs::path one = testenv::MakeDir("single") / "one.bin";
  testenv::WriteFile(one, std::string(100, '1'));
  enum Close { kClean, kReset, kLost, kFinal, kRefusedOpen };
  struct Case {
    const char* name;
    bool gatherNext;  // the next item is a gather of the folder, else a file entry
    Close close;
    TransferResultCode result;
  } const cases[] = {
      {"a file after a reset", false, kReset, RESULT_ACC_SHUT_DOWN},
      {"a gather after a reset", true, kReset, RESULT_ACC_SHUT_DOWN},
      {"a file after a lost connection", false, kLost, RESULT_NETWORK_ERROR},
      {"a gather after a lost connection", true, kLost, RESULT_NETWORK_ERROR},
      {"a file after the server's final error", false, kFinal, RESULT_SETUP_FAILED},
      {"a gather after the server's final error", true, kFinal, RESULT_SETUP_FAILED},
      {"a file after a clean close", false, kClean, RESULT_OK},
      {"a gather after a clean close", true, kClean, RESULT_OK},
      {"a file the server refuses at its open", false, kRefusedOpen, RESULT_SETUP_FAILED},
      {"a gather the server refuses at its open", true, kRefusedOpen, RESULT_SETUP_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Reset();
    row->SetStatus(RUNNING);
    fs::remove(folder / "small");
    if (c.gatherNext) testenv::WriteFile(folder / "small", "s");
    auto u = c.gatherNext ? Make(1024) : Make(1024, {one});
    fake.Script(c.gatherNext ? PLOVSlotCreateNextFilesGather : PLOVSlotCreateNextFile,
                {.ok = false,
                 .lastError = c.close == kRefusedOpen ? platform::ERROR_CONNECTION_REFUSED
                                                      : platform::ERROR_INVALID_HANDLE});
    if (c.close != kClean && c.close != kRefusedOpen) {
      fake.Script(PLOVSlotCloseHandle, {.ok = false, .lastError = platform::ERROR_INVALID_HANDLE});
    }
    fake.SetShutdownBoolean(PLOVResetByRemote, c.close == kReset);
    fake.SetShutdownBoolean(PLOVShutdownByRemote, false);
    if (c.close == kFinal) fake.SetServerShutdown(999, u"no more");
    EXPECT_EQ(u->SendFileEntries(), c.result);
    // No new handle for the next item, unless the server took the last.
    const int newHandles =
        fake.Count(PLOVSlotCreateFile) + fake.Count(PLOVSlotCreateFilesGather) - 1;
    EXPECT_EQ(newHandles, c.close == kClean ? 1 : 0);
    EXPECT_EQ(fake.Written(u"plov://transfer.example/svc/acc/io/2/100/0"),
              c.close == kClean && !c.gatherNext ? std::string(100, '1') : "");
    EXPECT_EQ(row->GetStatus(), c.close == kLost ? TEMPORARY_ERROR : RUNNING);
    const std::u16string refused = Wide((c.gatherNext ? folder / "small" : one).string());
    EXPECT_EQ(u->GetModifier()->GetErrorMessage(),
              c.close == kFinal ? Text(1402) + u"\r\n[" + Text(1408) + u"\r\nIF:999:no more]"
              : c.close == kRefusedOpen
                  ? Text(1402) + u"\r\n" + Text(1414) + u"\n\n" + refused + u"\n"
                  : u"");
    // The previous handle: closed, or after a refused open let go without
    // a close; only the new handle of a clean close stays.
    EXPECT_EQ(fake.Count(PLOVSlotCloseHandle), c.close == kRefusedOpen ? 0 : 1);
    EXPECT_EQ(fake.OpenHandles(), c.close == kClean ? 1 : 0);
  }
}

// The server accepts only some files of a gather at its open: those go,
// the others are listed as not sent. A gather with none accepted, first or
// after a file that went alone, fails naming its files; the handle of the
// file before it goes without a close, which the server could no longer
// answer.
TEST_F(AccUploadTest, GatherFilesTheServerDoesNotAcceptAreListed) {
  for (const char* name : {"a", "b", "c"}) testenv::WriteFile(folder / name, name);
  const std::u16string all = Wide((folder / "a").string()) + u"\n" + Wide((folder / "b").string()) +
                             u"\n" + Wide((folder / "c").string()) + u"\n";
  const std::u16string allRefused = Text(1402) + u"\r\n" + Text(1414) + u"\n\n" + all;
  struct Case {
    const char* name;
    std::vector<std::u16string> refused;
    bool fileFirst;  // a file above the threshold goes alone before the gather
    TransferResultCode result;
    std::u16string listed;
    std::u16string error;
  } const cases[] = {
      {"one of three refused",
       {u"/b"},
       false,
       RESULT_OK,
       Wide((folder / "b").string()) + u"\n",
       u""},
      {"all refused", {u"/a", u"/b", u"/c"}, false, RESULT_SETUP_FAILED, u"", allRefused},
      {"all refused after a file",
       {u"/a", u"/b", u"/c"},
       true,
       RESULT_SETUP_FAILED,
       u"",
       allRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Reset();
    row->SetStatus(RUNNING);
    fs::remove(folder / "0big");
    if (c.fileFirst) testenv::WriteFile(folder / "0big", std::string(5 * 1024, 'B'));
    fake.RefuseChildren(c.refused);
    auto u = Make(c.fileFirst ? 1024 : -1);
    EXPECT_EQ(u->SendFileEntries(), c.result);
    EXPECT_EQ(u->m_strSkippedFiles, c.listed);
    EXPECT_EQ(u->GetModifier()->GetErrorMessage(), c.error);
    EXPECT_EQ(row->GetStatus(), RUNNING) << "a temporary stop";
    EXPECT_EQ(fake.Count(PLOVSlotCloseHandle), 0);
    // The gather's handle stays for the upload's last close.
    EXPECT_EQ(fake.OpenHandles(), c.result == RESULT_OK ? 1 : 0);
    if (c.result == RESULT_OK) {
      EXPECT_EQ(fake.Written(std::u16string(kBase) + u"1/0/a"), "a");
      EXPECT_EQ(fake.Written(std::u16string(kBase) + u"1/0/b"), "");
      EXPECT_EQ(fake.Written(std::u16string(kBase) + u"1/0/c"), "c");
    }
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
      // Opened, but its size cannot be read: the gather cannot go on.
      {"unreadable status",
       [&] {
         const std::string path = fs::canonical(folder / "m").string();
         platform::SetFileAccessHookForTest(
             [path](platform::FileAccess kind, const std::string& p) {
               return kind == platform::FileAccess::kStatOpen && p == path ? EIO : 0;
             });
       },
       RESULT_SETUP_FAILED, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Reset();
    row->SetStatus(RUNNING);
    testenv::WriteFile(folder / "m", "middle");
    auto u = Make(-1);
    fake.OnCall(PLOVSlotCreateFilesGather, c.change);
    EXPECT_EQ(u->SendFileEntries(), c.result);
    platform::SetFileAccessHookForTest(nullptr);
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
    EXPECT_EQ(env.CountInLog("Getting the file to read for gather is failed."),
              std::string(c.name) == "unreadable status" ? 1 : 0);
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

// A file that grows after it was opened goes up as it was then; the row
// warns that the sizes differ from the planned ones, over the line
// protocol and through the library, alone or in a gather.
TEST_F(AccUploadTest, AFileThatGrowsWhileItIsSentWarnsThatTheSizesDiffer) {
  struct Case {
    const char* name;
    bool accelerated;
    int64_t threshold;
    int growAt;  // the library slot whose first call grows the file; 0: none
  } const cases[] = {
      {"line protocol", false, -1, 0},
      {"alone", true, 1024, PLOVSlotWriteFile},
      {"in a gather", true, -1, PLOVSlotWriteFilesGather},
      {"unchanged", true, -1, 0},
  };
  const std::string data(100000, 'g');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Reset();
    row->SetStatus(RUNNING);
    testenv::WriteFile(folder / "g.bin", data);
    bool grown = false;
    const auto grow = [&] {
      if (grown) return;
      grown = true;
      std::ofstream(folder / "g.bin", std::ios::app) << "more";
    };
    const bool grows = !c.accelerated || c.growAt != 0;
    if (c.growAt != 0) fake.OnCall(c.growAt, grow);
    net.setHandler([&](const httpdouble::Exchange&) {
      grow();
      return httpdouble::Reply{.status = 200,
                               .body =
                                   "Version:1.0.0\r\nMethod:SendFileEntity\r\nIFResult-Code:"
                                   "1\r\nTransfer-Available:65536\r\n"};
    });
    auto u = Make(c.threshold);
    u->m_bAccGranted = c.accelerated;
    ASSERT_EQ(u->SendFileEntries(), RESULT_OK);
    EXPECT_EQ(grown, grows);
    const std::u16string warning = u->GetModifier()->GetWarningMessage();
    EXPECT_EQ(warning, grows ? Text(1409) : u"") << Narrow(warning);
    if (c.accelerated) {
      EXPECT_TRUE(fake.Written(std::u16string(kBase) + u"100000/0/g.bin") == data);
    }
    // The completion's own check of the planned size adds no second one.
    row->m_ullUploadTotalBytes = 1;
    ASSERT_TRUE(u->GetModifier()->UpdateStatusIntoCompleted());
    EXPECT_EQ(row->GetWarningMessage(), Text(1409));
    fs::remove(folder / "g.bin");
  }
}

// The line-protocol replies of an upload's session, as the transfer
// server sends them (texts in Base64 of UTF-16LE): the result lines, the
// closing lines, then any lines that follow them.
std::string B64(const char16_t* text) { return platform::Base64Encode(platform::ToUtf16LE(text)); }
std::string Reply(const std::string& method, const std::string& result,
                  const std::string& after = "") {
  return "Version:1.0.0\r\nMethod:" + method + "\r\n" + result +
         "APIVersion:1.0.0\r\nExitCode:" + B64(u"0") + "\r\nExitMessage:\r\n" + after;
}
std::string RequestSendingReply() {
  return Reply("RequestSending",
               "IFResult-Code:1\r\nFileTransfer-SessionID:" + std::string(44, 'S') +
                   "\r\nFileTransfer-Key:" + std::string(44, 'K') +
                   "\r\nFileTransfer-Timeout:600\r\nFileTransfer-Available:65536\r\n",
               "AccelerationAvailable:1\r\n");
}

// A pass stopped in the middle of the second entry; the next one asks the
// server where to go on and sends from there. The row then counts what the
// server holds: the files before the point it names, in the order the
// upload sends them, and what it holds of that file; the resumed pass
// never takes the count past the total.
TEST_F(AccUploadTest, TheResumeReplySaysWhereTheNextPassGoesOn) {
  std::string a(1000, 'a'), b, one;
  for (int i = 0; i < 8192; ++i) b += char('0' + i % 10);
  for (int i = 0; i < 70000; ++i) one += char('A' + i % 26);
  testenv::WriteFile(folder / "a.txt", a);
  const fs::path file = folder.parent_path() / "one.bin";
  testenv::WriteFile(file, one);
  const std::u16string kA = std::u16string(kBase) + u"1000/0/a.txt";
  const std::u16string kOne = u"plov://transfer.example/svc/acc/io/2/70000/";
  constexpr uint64_t kTotal = 1000 + 8192 + 70000;
  struct Case {
    const char* name;
    std::string reply;
    std::vector<std::pair<std::u16string, std::string>> written;  // url, bytes
    std::vector<std::u16string> unsent;
    uint64_t done;          // the row's count after the second pass
    bool vanishes = false;  // b.txt is gone before the second pass
  } const cases[] = {
      {"the file in progress of a folder entry",
       "IFResult-Code:1\r\nFileEntry-Number:1\r\nFile-Relative-Path:" + B64(u"sub/b.txt") +
           "\r\nFile-Length:4096\r\n",
       {{std::u16string(kBase) + u"8192/4096/sub/b.txt", b.substr(4096)}, {kOne + u"0", one}},
       {kA},
       kTotal},
      {"the file in progress named with an empty part, as the name gate reads it",
       "IFResult-Code:1\r\nFileEntry-Number:1\r\nFile-Relative-Path:" + B64(u"sub//b.txt") +
           "\r\nFile-Length:4096\r\n",
       {{std::u16string(kBase) + u"8192/4096/sub/b.txt", b.substr(4096)}, {kOne + u"0", one}},
       {kA},
       kTotal},
      {"nothing to resume: everything from the first entry",
       "IFResult-Code:2\r\n",
       {{kA, a}, {std::u16string(kBase) + u"8192/0/sub/b.txt", b}, {kOne + u"0", one}},
       {},
       kTotal},
      {"a folder entry without a path: its files go again whole, counted once",
       "IFResult-Code:1\r\nFileEntry-Number:1\r\nFile-Length:4096\r\n",
       {{kA, a}, {std::u16string(kBase) + u"8192/0/sub/b.txt", b}, {kOne + u"0", one}},
       {},
       kTotal},
      {"a file entry without a path, at the server's length",
       "IFResult-Code:1\r\nFileEntry-Number:2\r\nFile-Length:65536\r\n",
       {{kOne + u"65536", one.substr(65536)}},
       {kA, kOne + u"0"},
       kTotal},
      {"the file in progress vanished: its folder goes again whole, and it is listed",
       "IFResult-Code:1\r\nFileEntry-Number:1\r\nFile-Relative-Path:" + B64(u"sub/b.txt") +
           "\r\nFile-Length:4096\r\n",
       {{kA, a}, {kOne + u"0", one}},
       {std::u16string(kBase) + u"8192/4096/sub/b.txt"},
       // What the server holds of the vanished file stays with the delivery.
       1000 + 4096 + 70000,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Reset();
    row->SetStatus(RUNNING);
    row->m_ullDoneBytes = 0;
    testenv::WriteFile(folder / "sub" / "b.txt", b);
    auto u = Make(-1, {file});
    u->m_bAccGranted = false;
    // The first pass stops for a later one when the second write of
    // one.bin fails with the connection lost.
    fake.SetShutdownBoolean(PLOVResetByRemote, false);
    fake.SetShutdownBoolean(PLOVShutdownByRemote, false);
    fake.Script(PLOVSlotWriteFile, {});
    fake.Script(PLOVSlotWriteFile, {.ok = false, .lastError = platform::ERROR_INTERNET_TIMEOUT});
    net.push({.status = 200, .body = RequestSendingReply()});
    ASSERT_EQ(u->ResumingSupportLoop(), RESULT_NETWORK_ERROR);
    ASSERT_TRUE(u->m_bAccGranted);
    ASSERT_EQ(u->m_hAcc, INVALID_HANDLE_VALUE);
    fake.Reset();
    row->SetStatus(RUNNING);
    u->m_bResuming = true;
    if (c.vanishes) fs::remove(folder / "sub" / "b.txt");
    uint64_t most = 0;
    const auto sample = [&] { most = std::max(most, row->m_ullDoneBytes.load()); };
    fake.OnCall(PLOVSlotWriteFile, sample);
    fake.OnCall(PLOVSlotWriteFilesGather, sample);
    net.push({.status = 200, .body = "Version:1.0.0\r\nMethod:RequestResumeSending\r\n" + c.reply});
    net.push({.status = 200, .body = Reply("Send", "IFResult-Code:0\r\n")});
    ASSERT_EQ(u->ResumingSupportLoop(), RESULT_OK);
    for (const auto& [url, bytes] : c.written) {
      EXPECT_TRUE(fake.Written(url) == bytes) << Narrow(url);
    }
    for (const std::u16string& url : c.unsent) {
      EXPECT_EQ(fake.Written(url), "") << Narrow(url);
    }
    EXPECT_EQ(u->m_strSkippedFiles,
              c.vanishes ? Wide((folder / "sub" / "b.txt").string()) + u"\n" : u"");
    sample();
    EXPECT_EQ(row->m_ullDoneBytes.load(), c.done);
    EXPECT_LE(most, kTotal);
    const auto exchanges = net.exchanges();
    ASSERT_GE(exchanges.size(), 2u);
    EXPECT_NE(exchanges[exchanges.size() - 2].body.find("Method:RequestResumeSending"),
              std::string::npos);
  }
}

// The server resets the session at the upload's last close, after it had
// acknowledged the first of two files (the handle went on from it), and
// then says it holds nothing: the row counts nothing of the first pass,
// sends both files again, never counts past the total and ends whole,
// without the warning that the sizes differ.
TEST_F(AccUploadTest, AResumptionFromTheStartCountsNothingOfThePassBefore) {
  const fs::path dir = testenv::MakeDir("two");
  testenv::WriteFile(dir / "one.bin", std::string(70000, '1'));
  testenv::WriteFile(dir / "two.bin", std::string(3000, '2'));
  constexpr uint64_t kTotal = 73000;
  row->m_ullUploadTotalBytes = kTotal;
  auto u = Make(-1, {dir / "one.bin", dir / "two.bin"});
  u->m_bAccGranted = false;
  fake.SetShutdownBoolean(PLOVResetByRemote, true);
  fake.SetShutdownBoolean(PLOVShutdownByRemote, false);
  fake.Script(PLOVSlotCloseHandle, {.ok = false, .lastError = platform::ERROR_INVALID_HANDLE});
  net.push({.status = 200, .body = RequestSendingReply()});
  ASSERT_EQ(u->ResumingSupportLoop(), RESULT_ACC_SHUT_DOWN);
  EXPECT_EQ(fake.Count(PLOVSlotCreateNextFile), 1) << "the first file was not acknowledged";
  uint64_t most = row->m_ullDoneBytes.load();
  const auto sample = [&] { most = std::max(most, row->m_ullDoneBytes.load()); };
  fake.OnCall(PLOVSlotWriteFile, sample);
  u->m_bResuming = true;
  net.push({.status = 200,
            .body = "Version:1.0.0\r\nMethod:RequestResumeSending\r\nIFResult-Code:2\r\n"});
  net.push({.status = 200, .body = Reply("Send", "IFResult-Code:0\r\n")});
  ASSERT_EQ(u->ResumingSupportLoop(), RESULT_OK);
  sample();
  // Each file went whole on each pass (the fake keeps both).
  EXPECT_EQ(fake.Written(u"plov://transfer.example/svc/acc/io/2/70000/0"),
            std::string(2 * 70000, '1'));
  EXPECT_EQ(fake.Written(u"plov://transfer.example/svc/acc/io/3/3000/0"),
            std::string(2 * 3000, '2'));
  EXPECT_EQ(row->m_ullDoneBytes.load(), kTotal);
  EXPECT_LE(most, kTotal);
  u->GetModifier()->UpdateStatusIntoCompleted();
  EXPECT_EQ(row->GetStatus(), COMPLETED);
  EXPECT_EQ(row->GetWarningMessage(), u"");
}

// The server answers none of the lines of a folder entry that holds only
// empty folders: its create-folder handle never opens, and the pass stops.
// The folders wait for the resumed pass wherever it starts: with the first
// handle of the entry it resumes in, or, when it resumes past the last
// entry, on a handle of their own; only then is the upload committed.
TEST_F(AccUploadTest, EmptyFoldersOfAStoppedPassAreMadeWhereverTheResumedPassStarts) {
  fs::create_directories(folder / "a");
  fs::create_directories(folder / "b");
  const fs::path file = testenv::MakeDir("single") / "one.bin";
  testenv::WriteFile(file, std::string(100, '1'));
  struct Case {
    const char* name;
    int entry;  // where the server says the resumed pass goes on
    std::vector<std::u16string> messages;
    std::string lines;
  } const cases[] = {
      {"at the next entry", 2, {u"CREATE_FOLDER:1:/a", u"CREATE_FOLDER:1:/b"}, ""},
      {"past the last entry", 3, {}, "CREATE_FOLDER:1:/a\nCREATE_FOLDER:1:/b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Reset();
    row->SetStatus(RUNNING);
    auto u = Make(-1, {file});
    u->m_bAccGranted = false;
    fake.SetShutdownBoolean(PLOVResetByRemote, false);
    fake.SetShutdownBoolean(PLOVShutdownByRemote, false);
    fake.Script(PLOVSlotCreateFile, {.ok = false, .lastError = platform::ERROR_INTERNET_TIMEOUT});
    net.push({.status = 200, .body = RequestSendingReply()});
    ASSERT_EQ(u->ResumingSupportLoop(), RESULT_NETWORK_ERROR);
    ASSERT_EQ(fake.Written(u"plov://transfer.example/svc/acc/cf/1"), "");
    fake.Reset();
    row->SetStatus(RUNNING);
    u->m_bResuming = true;
    // The commit goes out only after the handle's close.
    const auto commits = [&] {
      int n = 0;
      for (const auto& e : net.exchanges())
        n += e.body.find("Method:Send\r\n") != std::string::npos;
      return n;
    };
    const int before = commits();
    fake.OnCall(PLOVSlotCloseHandle, [&] { EXPECT_EQ(commits(), before); });
    net.push({.status = 200,
              .body = "Version:1.0.0\r\nMethod:RequestResumeSending\r\nIFResult-Code:1\r\n"
                      "FileEntry-Number:" +
                      std::to_string(c.entry) + "\r\nFile-Length:0\r\n"});
    net.push({.status = 200, .body = Reply("Send", "IFResult-Code:0\r\n")});
    ASSERT_EQ(u->ResumingSupportLoop(), RESULT_OK);
    std::vector<std::u16string> messages;
    for (const plovfake::Call& call : fake.CallsOf(PLOVSlotSendMessage)) {
      messages.push_back(call.text);
    }
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(fake.Written(u"plov://transfer.example/svc/acc/cf/1"), c.lines);
    EXPECT_EQ(fake.Count(PLOVSlotCloseHandle), 1);
    EXPECT_EQ(commits(), before + 1);
  }
}

// A file of a gather that the server refuses on the first pass, which then
// stops on a lost connection, is accepted on the resumed pass and sent
// whole: it leaves the list of files not sent, and the row completes with
// the whole count and no warning.
TEST_F(AccUploadTest, AGatherFileRefusedOnOnePassAndSentWholeOnTheNextIsNotListed) {
  testenv::WriteFile(folder / "a", std::string(1000, 'a'));
  testenv::WriteFile(folder / "b", std::string(1000, 'b'));
  testenv::WriteFile(folder / "c", std::string(70000, 'c'));
  constexpr uint64_t kTotal = 72000;
  struct Case {
    const char* name;
    std::string reply;
  } const cases[] = {
      {"resumed from the start", "IFResult-Code:2\r\n"},
      {"resumed at the refused file",
       "IFResult-Code:1\r\nFileEntry-Number:1\r\nFile-Relative-Path:" + B64(u"b") +
           "\r\nFile-Length:0\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Reset();
    row = MakeRow(TRANSPORT_UPLOAD);
    row->SetStatus(RUNNING);
    row->m_ullUploadTotalBytes = kTotal;
    auto u = Make(-1);
    u->m_bAccGranted = false;
    fake.RefuseChildren({u"/b"});
    fake.SetShutdownBoolean(PLOVResetByRemote, false);
    fake.SetShutdownBoolean(PLOVShutdownByRemote, false);
    // a, then c's first piece; its second is lost with the connection.
    fake.Script(PLOVSlotWriteFilesGather, {});
    fake.Script(PLOVSlotWriteFilesGather, {});
    fake.Script(PLOVSlotWriteFilesGather,
                {.ok = false, .lastError = platform::ERROR_INTERNET_TIMEOUT});
    net.push({.status = 200, .body = RequestSendingReply()});
    ASSERT_EQ(u->ResumingSupportLoop(), RESULT_NETWORK_ERROR);
    ASSERT_EQ(u->m_strSkippedFiles, Wide((folder / "b").string()) + u"\n");
    fake.Reset();
    row->SetStatus(RUNNING);
    u->m_bResuming = true;
    net.push({.status = 200, .body = "Version:1.0.0\r\nMethod:RequestResumeSending\r\n" + c.reply});
    net.push({.status = 200, .body = Reply("Send", "IFResult-Code:0\r\n")});
    ASSERT_EQ(u->ResumingSupportLoop(), RESULT_OK);
    EXPECT_EQ(fake.Written(std::u16string(kBase) + u"1000/0/b"), std::string(1000, 'b'));
    EXPECT_EQ(u->m_strSkippedFiles, u"");
    EXPECT_EQ(row->m_ullDoneBytes.load(), kTotal);
    ASSERT_TRUE(u->GetModifier()->UpdateStatusIntoCompleted());
    EXPECT_EQ(row->GetStatus(), COMPLETED);
    EXPECT_EQ(row->GetWarningMessage(), u"");
  }
}

}  // namespace
