// Downloads over the line protocol against the test peer, through the engine
// harness: whole messages and data paths, the folder names, hostile names,
// cuts and resumes, server failures and local failures.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <set>

#include "line_fixture.h"
#include "platform/file.h"
#include "transfer/engine/CTransportSetting.h"

namespace linetest {
namespace {

class DownloadTest : public LineTest {
 protected:
  // The message of the first cases: a 300 KB file and a folder with nested
  // folders, an empty folder, a 0-byte and a 5 MiB file.
  uint64_t MakeMessage(const fs::path& dir) {
    WritePatternFile(dir / "report.bin", 300000, 1);
    WritePatternFile(dir / "F" / "big.bin", 5 << 20, 2);
    WritePatternFile(dir / "F" / "a" / "b" / "c.txt", 1234, 3);
    WritePatternFile(dir / "F" / "zero.txt", 0, 4);
    fs::create_directories(dir / "F" / "empty");
    return 300000 + (5 << 20) + 1234;
  }

  std::unique_ptr<CTransportFileEntry> Row(const nlohmann::json& reply, const fs::path& base) {
    std::string error;
    auto row = engine_harness::MakeDownloadRow(reply, W(base), &error);
    EXPECT_NE(row, nullptr) << error;
    return row;
  }

  // A new folder below root whose path is `units` long (nested, since one
  // name holds at most 255 bytes).
  static fs::path FolderOfLength(const fs::path& root, size_t units) {
    fs::path folder = root;
    while (folder.string().size() < units) {
      const size_t room = units - folder.string().size() - 1;
      folder /= std::string(std::min<size_t>(room, 100), 'd');
    }
    fs::create_directories(folder);
    EXPECT_EQ(folder.string().size(), units);
    return folder;
  }

  // Every path below root.
  static std::set<std::string> Tree(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      out.insert(fs::relative(e.path(), root).string());
    }
    return out;
  }
};

TEST_F(DownloadTest, AWholeMessageArrivesByteIdentical) {
  const fs::path source = testenv::MakeDir("source");
  const uint64_t size = MakeMessage(source);
  StartPeer({{"downloadDir", source.string()}});
  const fs::path base = testenv::MakeDir("base");
  auto row = Row(DownloadReply("M", size), base);
  ASSERT_NE(row, nullptr);
  const Outcome out = RunRow(*row);

  EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
  EXPECT_EQ(engine_harness::CompareTrees(source, base / "M"), "");
  EXPECT_EQ(Tree(base),
            (std::set<std::string>{"M", "M/F", "M/F/a", "M/F/a/b", "M/F/a/b/c.txt", "M/F/big.bin",
                                   "M/F/empty", "M/F/zero.txt", "M/report.bin"}));
  EXPECT_EQ(out.doneBytes, size);
  EXPECT_EQ(out.declaredBytes, size);
  EXPECT_EQ(out.warning, u"");
  EXPECT_EQ(out.storeFolder, W(base / "M"));
  EXPECT_EQ(out.temporaryErrors, 0);
  const auto notices = Requests("NotifyReceivingResult");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["note"].value("receivingResult", ""), "0");
  EXPECT_EQ(Requests("RequestReceiving").size(), 1u);
  // Blocks of 64 KiB at most.
  for (const auto& r : Requests("ReceiveFileEntity")) {
    EXPECT_EQ(Line(r, "Maximum-Transfer-Size"), "65536");
  }
}

// A single message without data paths is the whole message too; its reply
// declares no size, so there is nothing to warn about.
TEST_F(DownloadTest, ASingleMessageWithoutDataPathsArrivesWholeWithoutASizeWarning) {
  const fs::path source = testenv::MakeDir("source");
  const uint64_t size = MakeMessage(source);
  StartPeer({{"downloadDir", source.string()}});
  const fs::path base = testenv::MakeDir("base");
  nlohmann::json reply = DownloadReply("M", 0, {{{"path", "x"}, {"fileCount", 1}, {"size", 1}}});
  reply["singleMessageId"]["dataPaths"] = nlohmann::json::array();
  auto row = Row(reply, base);
  ASSERT_NE(row, nullptr);
  const Outcome out = RunRow(*row);

  EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
  EXPECT_EQ(engine_harness::CompareTrees(source, base / "M"), "");
  EXPECT_EQ(out.declaredBytes, 0u);
  EXPECT_EQ(out.doneBytes, size);
  EXPECT_EQ(out.warning, u"");
  EXPECT_EQ(env_.CountInLog("The total size of transfered bytes is not equals to declared one."),
            0);
}

TEST_F(DownloadTest, DataPathsAreOneEntryEach) {
  const fs::path source = testenv::MakeDir("source");
  WritePatternFile(source / "one.bin", 70000, 1);
  WritePatternFile(source / "dir" / "two.bin", 1000, 2);
  WritePatternFile(source / "dir" / "sub" / "three.bin", 10, 3);
  WritePatternFile(source / "other.bin", 5, 4);  // not asked for
  StartPeer({{"downloadDir", source.string()}});
  const fs::path base = testenv::MakeDir("base");
  auto row = Row(DownloadReply("M", 0,
                               {{{"path", "one.bin"}, {"fileCount", 1}, {"size", 70000}},
                                {{"path", "dir"}, {"fileCount", 2}, {"size", 1010}}}),
                 base);
  ASSERT_NE(row, nullptr);
  const Outcome out = RunRow(*row);
  EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
  fs::remove(source / "other.bin");
  EXPECT_EQ(engine_harness::CompareTrees(source, base / "M"), "");
  EXPECT_EQ(out.doneBytes, 71010u);
  EXPECT_EQ(out.warning, u"");
  const auto request = Requests("RequestReceiving");
  ASSERT_EQ(request.size(), 1u);
  EXPECT_EQ(Line(request[0], "File1-Path"), Encoded("one.bin"));
  EXPECT_EQ(Line(request[0], "File2-Path"), Encoded("dir"));
  std::set<std::string> entries;
  for (const auto& r : Requests("ReceiveFileEntity")) {
    entries.insert(Line(r, "FileEntry-Number").substr(0, 1));
  }
  EXPECT_EQ(entries, (std::set<std::string>{"1", "2"}));
}

TEST_F(DownloadTest, TakenNamesMoveOnToTheNextNumber) {
  const fs::path source = testenv::MakeDir("source");
  WritePatternFile(source / "x.bin", 100, 1);
  StartPeer({{"downloadDir", source.string()}});

  // M and M(1) exist: M(2).
  const fs::path base = testenv::MakeDir("base");
  fs::create_directories(base / "M" / "keep");
  fs::create_directories(base / "M(1)");
  auto row = Row(DownloadReply("M", 100), base);
  ASSERT_NE(row, nullptr);
  Outcome out = RunRow(*row);
  EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
  EXPECT_EQ(engine_harness::CompareTrees(source, base / "M(2)"), "");
  EXPECT_TRUE(fs::is_empty(base / "M(1)"));
  EXPECT_EQ(out.storeFolder, W(base / "M(2)"));
}

TEST_F(DownloadTest, ANameTakenDuringTheRunIsNeverReplaced) {
  const fs::path source = testenv::MakeDir("source");
  WritePatternFile(source / "x.bin", 100, 1);
  StartPeer(
      {{"downloadDir", source.string()},
       {"faults", {{{"method", "NotifyReceivingResult"}, {"kind", "delay"}, {"delayMs", 1500}}}}});
  const fs::path base = testenv::MakeDir("base");
  auto row = Row(DownloadReply("M", 100), base);
  ASSERT_NE(row, nullptr);
  // While the report is held back, an empty M appears.
  std::atomic<bool> made{false};
  RunOptions options;
  options.onTick = [&](CTransportFileEntry&) {
    if (!made && !Requests("NotifyReceivingResult").empty()) {
      fs::create_directories(base / "M");
      made = true;
    }
  };
  const Outcome out = RunRow(*row, options);
  ASSERT_TRUE(made);
  EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
  EXPECT_TRUE(fs::is_empty(base / "M"));
  EXPECT_EQ(engine_harness::CompareTrees(source, base / "M(1)"), "");
  EXPECT_EQ(out.warning, u"");
}

TEST_F(DownloadTest, AllHundredNamesTakenFailsBeforeAnyRequest) {
  StartPeer({{"downloadDir", testenv::MakeDir("source").string()}});
  const fs::path base = testenv::MakeDir("base");
  fs::create_directories(base / "M");
  for (int n = 1; n < 100; ++n) fs::create_directories(base / ("M(" + std::to_string(n) + ")"));
  auto row = Row(DownloadReply("M", 0), base);
  ASSERT_NE(row, nullptr);
  const Outcome out = RunRow(*row);
  EXPECT_EQ(out.status, CRITICAL_ERROR);
  EXPECT_EQ(out.error, Text(1411));
  EXPECT_TRUE(peer_harness::ReadLog(log_).empty());
  EXPECT_FALSE(fs::exists(base / "(Temp)M"));
}

TEST_F(DownloadTest, AnUnsafeMessageIdOrBaseCreatesNothing) {
  StartPeer({{"downloadDir", testenv::MakeDir("source").string()}});
  struct Case {
    const char16_t* messageId;
    bool emptyBase;
  } const cases[] = {{u"../evil", false}, {u"a/b", false}, {u"", false}, {u"M", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.messageId));
    const fs::path root = testenv::MakeDir("root");
    const fs::path base = root / "base";
    fs::create_directories(base);
    auto row = Row(DownloadReply("M", 0), base);
    ASSERT_NE(row, nullptr);
    row->m_strMessageId = c.messageId;
    if (c.emptyBase) row->m_strSaveFolder.clear();
    const Outcome out = RunRow(*row);
    EXPECT_EQ(out.status, CRITICAL_ERROR);
    EXPECT_EQ(out.error, Text(1417));
    EXPECT_EQ(Tree(root), std::set<std::string>{"base"});
  }
  EXPECT_TRUE(peer_harness::ReadLog(log_).empty());
}

TEST_F(DownloadTest, HostileNamesStayInsideAndAreListed) {
  const fs::path source = testenv::MakeDir("source");
  // Entry 1 a folder of six files, entry 2 a file, entry 3 a folder of one.
  for (int i = 1; i <= 6; ++i) {
    WritePatternFile(source / "A" / ('f' + std::to_string(i) + ".bin"), 10 * i, i);
  }
  WritePatternFile(source / "B.bin", 7, 7);
  WritePatternFile(source / "C" / "x", 8, 8);
  // ReceiveFileEntity requests in order: 1 = A itself, 2..7 = A's files,
  // 8 = B.bin, 9 = C, 10 = C/x.
  auto name = [](int request, const char* knob, const char* value) {
    return nlohmann::json{
        {"method", "ReceiveFileEntity"}, {"kind", "name"}, {"skip", request - 1}, {knob, value}};
  };
  StartPeer({{"downloadDir", source.string()},
             {"faults",
              {name(2, "relativePath", "../../x"), name(3, "relativePath", "a/../../x"),
               name(4, "relativePath", "..\\x"), name(5, "relativePath", "C:\\x"),
               name(6, "folderName", ".."), name(8, "fileName", "a/b"),
               name(10, "relativePath", "/sub/x")}}});
  const fs::path root = testenv::MakeDir("root");
  const fs::path base = root / "base";
  fs::create_directories(base);
  // What arrives: A/f6.bin and C/x.
  auto row = Row(DownloadReply("M", 60 + 8), base);
  ASSERT_NE(row, nullptr);
  const Outcome out = RunRow(*row);
  EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
  // Nothing outside the base; the refused items listed after text 1415.
  for (const std::string& p : Tree(root)) EXPECT_EQ(p.rfind("base", 0), 0u) << p;
  EXPECT_EQ(Tree(base / "M"), (std::set<std::string>{"A", "A/f6.bin", "C", "C/sub", "C/sub/x"}));
  EXPECT_EQ(out.warning.rfind(Text(1415) + u"\n\n", 0), 0u) << Narrow(out.warning);
  for (const char* listed : {"../../x", "a/../../x", "..\\x", "C:\\x", "/../f5.bin", "a/b"}) {
    EXPECT_NE(Narrow(out.warning).find(listed), std::string::npos) << listed;
  }
}

// The table of hostile names that the accelerated download is held to as
// well: each refused one is listed, the one with a leading separator lands
// below the entry.
TEST_F(DownloadTest, TheHostileNamesTableOverTheLineProtocol) {
  const fs::path source = testenv::MakeDir("source");
  WriteHostileEntry(source);
  // ReceiveFileEntity requests in order: 1 = E itself, n + 1 = its n-th file.
  nlohmann::json faults = nlohmann::json::array();
  size_t n = 0;
  for (const HostileName& h : kHostileNames) {
    faults.push_back({{"method", "ReceiveFileEntity"},
                      {"kind", "name"},
                      {"skip", ++n},
                      {"relativePath", h.sent}});
  }
  StartPeer({{"downloadDir", source.string()}, {"faults", faults}});
  const fs::path root = testenv::MakeDir("root");
  fs::create_directories(root / "base");
  auto row = Row(
      DownloadReply(
          "M", 0,
          {{{"path", "E"}, {"fileCount", std::size(kHostileNames)}, {"size", HostileEntrySize()}}}),
      root / "base");
  ASSERT_NE(row, nullptr);
  ExpectHostileNamesHeld(RunRow(*row), root, source);
}

TEST_F(DownloadTest, ANestedDataPathArrivesWhole) {
  const fs::path source = testenv::MakeDir("source");
  WritePatternFile(source / "deep" / "inner" / "a.bin", 3000, 1);
  WritePatternFile(source / "deep" / "inner" / "b" / "c.bin", 20, 2);
  StartPeer({{"downloadDir", source.string()}});
  const fs::path base = testenv::MakeDir("base");
  auto row = Row(
      DownloadReply("M", 0, {{{"path", "deep/inner"}, {"fileCount", 2}, {"size", 3020}}}), base);
  ASSERT_NE(row, nullptr);
  const Outcome out = RunRow(*row);
  EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
  EXPECT_EQ(engine_harness::CompareTrees(source, base / "M"), "");
  EXPECT_EQ(out.warning, u"");
}

// A connection cut in the middle of a body, or a reply held back past the
// receive time-out, with one attempt per step: the row goes TEMPORARY_ERROR
// and the next pass goes on where it stopped.
TEST_F(DownloadTest, ACutOrStallResumesWhereItStopped) {
  struct Case {
    const char* name;
    nlohmann::json fault;
    int recvTimeoutSec;  // only the stall needs a short one
  } const cases[] = {
      {"cut mid-body", {{"kind", "closeMidBody"}, {"closeAfterBytes", 40000}}, 60},
      {"held back past the receive time-out", {{"kind", "delay"}, {"delayMs", 15000}}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = testenv::MakeDir("source");
    const uint64_t size = MakeMessage(source);
    nlohmann::json fault = c.fault;
    fault["method"] = "ReceiveFileEntity";
    fault["skip"] = 10;  // inside big.bin
    StartPeer({{"downloadDir", source.string()}, {"faults", {fault}}});
    WarmUpPeer();
    const fs::path base = testenv::MakeDir("base");
    auto row = Row(DownloadReply("M", size, {},
                                 {{"transferRetryCount", 1}, {"recvTimeOutSec", c.recvTimeoutSec}}),
                   base);
    ASSERT_NE(row, nullptr);
    const Outcome out = RunRow(*row);
    EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
    EXPECT_EQ(out.temporaryErrors, 1);
    EXPECT_EQ(engine_harness::CompareTrees(source, base / "M"), "");
    EXPECT_EQ(out.doneBytes, size);
    EXPECT_EQ(Requests("RequestReceiving").size(), 1u);
    // The failed request is asked again at the same item and offset.
    const auto blocks = Requests("ReceiveFileEntity");
    ASSERT_GT(blocks.size(), 12u);
    EXPECT_EQ(Line(blocks[10], "FileEntry-Number"), Line(blocks[11], "FileEntry-Number"));
    EXPECT_EQ(Line(blocks[10], "File-Offset"), Line(blocks[11], "File-Offset"));
    EXPECT_NE(Line(blocks[10], "File-Offset"), "0");
    peer_->Stop();
  }
}

// A session opened with a transfer-available value of 0 sets no bound: the
// first block is as large as the block size allows; a later reply's value
// bounds the blocks after it.
TEST_F(DownloadTest, ATransferAvailableOfZeroIsNoBound) {
  const fs::path source = testenv::MakeDir("source");
  WritePatternFile(source / "k.bin", 200000, 1);
  StartPeer(
      {{"downloadDir", source.string()},
       {"transferAvailable", 30000},
       {"faults", {{{"method", "RequestReceiving"}, {"kind", "available"}, {"available", 0}}}}});
  const fs::path base = testenv::MakeDir("base");
  auto row = Row(DownloadReply("M", 200000), base);
  ASSERT_NE(row, nullptr);
  const Outcome out = RunRow(*row);
  EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
  EXPECT_EQ(engine_harness::CompareTrees(source, base / "M"), "");
  std::vector<std::string> sizes;
  for (const auto& r : Requests("ReceiveFileEntity")) {
    sizes.push_back(Line(r, "Maximum-Transfer-Size"));
  }
  ASSERT_GE(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], "65536");
  for (size_t i = 1; i < sizes.size(); ++i) EXPECT_EQ(sizes[i], "30000") << i;
}

TEST_F(DownloadTest, AKeyRotationGoesOnAtOnce) {
  const fs::path source = testenv::MakeDir("source");
  WritePatternFile(source / "k.bin", 200000, 1);
  StartPeer(
      {{"downloadDir", source.string()},
       {"faults", {{{"method", "ReceiveFileEntity"}, {"kind", "keyRotation"}, {"skip", 1}}}}});
  const fs::path base = testenv::MakeDir("base");
  // A retry pause of ten minutes would outlast the harness's bound.
  auto row = Row(DownloadReply("M", 200000, {}, {{"transferRetryIntervalSec", 600}}), base);
  ASSERT_NE(row, nullptr);
  const Outcome out = RunRow(*row);
  EXPECT_FALSE(out.timedOut);
  EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
  EXPECT_EQ(engine_harness::CompareTrees(source, base / "M"), "");
  EXPECT_EQ(out.temporaryErrors, 0);
}

TEST_F(DownloadTest, AServerFailureEndsTheRowAndIsReported) {
  const fs::path source = testenv::MakeDir("source");
  WritePatternFile(source / "k.bin", 200000, 1);
  StartPeer(
      {{"downloadDir", source.string()},
       {"faults",
        {{{"method", "ReceiveFileEntity"}, {"kind", "ifCode"}, {"code", 999}, {"skip", 1}}}}});
  const fs::path base = testenv::MakeDir("base");
  auto row = Row(DownloadReply("M", 200000), base);
  ASSERT_NE(row, nullptr);
  const Outcome out = RunRow(*row);
  EXPECT_EQ(out.status, CRITICAL_ERROR);
  EXPECT_EQ(out.error.rfind(Text(1405), 0), 0u) << Narrow(out.error);
  EXPECT_NE(Narrow(out.error).find("scripted failure"), std::string::npos) << Narrow(out.error);
  const auto notices = Requests("NotifyReceivingResult");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["note"].value("receivingResult", ""), "1");
  EXPECT_FALSE(fs::exists(base / "M"));
  EXPECT_TRUE(fs::exists(base / "(Temp)M"));
}

TEST_F(DownloadTest, AnEntryCountThatDiffersFromTheDataPathsFails) {
  const fs::path source = testenv::MakeDir("source");
  WritePatternFile(source / "one.bin", 10, 1);
  StartPeer({{"downloadDir", source.string()}, {"entryCountDelta", 1}});
  const fs::path base = testenv::MakeDir("base");
  auto row =
      Row(DownloadReply("M", 0, {{{"path", "one.bin"}, {"fileCount", 1}, {"size", 10}}}), base);
  ASSERT_NE(row, nullptr);
  const Outcome out = RunRow(*row);
  EXPECT_EQ(out.status, CRITICAL_ERROR);
  EXPECT_EQ(out.error, Text(1404) + u"\r\n[Number-Of-Entry=2, expected 1]");
  EXPECT_TRUE(Requests("ReceiveFileEntity").empty());
  const auto notices = Requests("NotifyReceivingResult");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["note"].value("receivingResult", ""), "1");
}

TEST_F(DownloadTest, AHalfWrittenFileRemovedBetweenPassesFails) {
  const fs::path source = testenv::MakeDir("source");
  WritePatternFile(source / "k.bin", 300000, 1);
  StartPeer({{"downloadDir", source.string()},
             {"faults", {{{"method", "ReceiveFileEntity"}, {"kind", "http500"}, {"skip", 2}}}}});
  const fs::path base = testenv::MakeDir("base");
  auto row = Row(DownloadReply("M", 300000, {}, {{"transferRetryCount", 1}}), base);
  ASSERT_NE(row, nullptr);
  RunOptions options;
  options.temporaryErrorDelay = std::chrono::milliseconds(500);
  options.onTick = [&](CTransportFileEntry& r) {
    if (r.GetStatus() == TEMPORARY_ERROR) fs::remove(base / "(Temp)M" / "k.bin");
  };
  const Outcome out = RunRow(*row, options);
  EXPECT_EQ(out.status, CRITICAL_ERROR);
  EXPECT_EQ(out.temporaryErrors, 1);
  EXPECT_EQ(out.error.rfind(Text(1405), 0), 0u) << Narrow(out.error);
  EXPECT_EQ(Requests("ReceiveFileEntity").size(), 3u);  // nothing asked after the reopen failed
  EXPECT_FALSE(fs::exists(base / "M"));
}

// Local failures are never retried as network ones: the row fails with a
// text and the "(Temp)" folder never becomes the final one.
TEST_F(DownloadTest, ADiskFullOrReadOnlyTargetFailsWithAText) {
  for (const char* kind : {"disk full", "read-only"}) {
    SCOPED_TRACE(kind);
    const fs::path source = testenv::MakeDir("source");
    WritePatternFile(source / "big.bin", 3 << 20, 1);
    StartPeer({{"downloadDir", source.string()}});
    const fs::path base = testenv::MakeDir("base");
    auto row = Row(DownloadReply("M", 3 << 20), base);
    ASSERT_NE(row, nullptr);
    struct rlimit saved {};
    const bool diskFull = std::string(kind) == "disk full";
    if (diskFull) {
      // Set after the peer started, so that only this process is limited.
      signal(SIGXFSZ, SIG_IGN);
      getrlimit(RLIMIT_FSIZE, &saved);
      struct rlimit limit = saved;
      limit.rlim_cur = 1 << 20;
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    } else {
      const std::string below = base.string() + "/";
      platform::SetFileAccessHookForTest(
          [below](platform::FileAccess access, const std::string& p) {
            return access == platform::FileAccess::kWrite && p.rfind(below, 0) == 0 ? EROFS : 0;
          });
    }
    const Outcome out = RunRow(*row);
    if (diskFull) {
      setrlimit(RLIMIT_FSIZE, &saved);
    } else {
      platform::SetFileAccessHookForTest(nullptr);
    }
    EXPECT_EQ(out.status, CRITICAL_ERROR);
    EXPECT_EQ(out.temporaryErrors, 0);
    EXPECT_EQ(out.error.rfind(Text(1405), 0), 0u) << Narrow(out.error);
    // Only a full disk is named as one.
    const bool named = out.error.find(Text(1103)) != std::u16string::npos;
    EXPECT_EQ(named, diskFull) << Narrow(out.error);
    EXPECT_FALSE(fs::exists(base / "M"));
    EXPECT_EQ(Requests("NotifyReceivingResult").size(), 1u);
    peer_->Stop();
  }
}

// A folder to save into that cannot be made fails the row with the text of
// its cause before anything is asked of the server.
TEST_F(DownloadTest, AFolderToSaveThatCannotBeMadeFailsWithItsText) {
  StartPeer({{"downloadDir", testenv::MakeDir("source").string()}});
  struct Case {
    const char* name;
    size_t baseUnits;  // 0: a short base
    int makeFolderErrno;
    bool takeEveryTempName;
    uint32_t text;
  } const cases[] = {
      {"the final folder's path reaches 260 units", 258, 0, false, 1416},
      {"the (Temp) folder's path reaches 260 units", 253, 0, false, 1421},
      {"the (Temp) folder may not be made", 0, EACCES, false, 1422},
      {"every (Temp) name is taken", 0, 0, true, 1420},
      {"the (Temp) folder cannot be made", 0, EIO, false, 1419},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = testenv::MakeDir("root");
    const fs::path base = c.baseUnits != 0 ? FolderOfLength(root, c.baseUnits) : root;
    if (c.takeEveryTempName) {
      fs::create_directories(base / "(Temp)M");
      for (int n = 1; n < 100; ++n) {
        fs::create_directories(base / ("(Temp)M(" + std::to_string(n) + ")"));
      }
    }
    const std::set<std::string> before = Tree(root);
    auto row = Row(DownloadReply("M", 0), base);
    ASSERT_NE(row, nullptr);
    if (c.makeFolderErrno != 0) {
      const int err = c.makeFolderErrno;
      platform::SetFileAccessHookForTest([err](platform::FileAccess kind, const std::string&) {
        return kind == platform::FileAccess::kMakeFolder ? err : 0;
      });
    }
    const Outcome out = RunRow(*row);
    platform::SetFileAccessHookForTest(nullptr);
    EXPECT_EQ(out.status, CRITICAL_ERROR);
    EXPECT_EQ(out.error, Text(c.text));
    EXPECT_EQ(Tree(root), before);
  }
  EXPECT_TRUE(peer_harness::ReadLog(log_).empty());
}

// The final rename that fails still completes the row: the data stays in
// the "(Temp)" folder, which the row names, and the warning tells why.
TEST_F(DownloadTest, AFinalRenameThatFailsLeavesTheDataInTheTempFolder) {
  const fs::path source = testenv::MakeDir("source");
  WritePatternFile(source / "a.bin", 70000, 1);
  WritePatternFile(source / "F" / "b.txt", 10, 2);
  StartPeer({{"downloadDir", source.string()}});
  struct Case {
    const char* name;
    int renameErrno;
    uint32_t text;
  } const cases[] = {
      {"refused", EACCES, 1426},
      {"too long for the file system", ENAMETOOLONG, 1425},
      {"every name taken", EEXIST, 1424},
      {"another failure", EIO, 1423},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = testenv::MakeDir("base");
    auto row = Row(DownloadReply("M", 70010), base);
    ASSERT_NE(row, nullptr);
    int renames = 0;
    const int err = c.renameErrno;
    platform::SetFileAccessHookForTest(
        [err, &renames](platform::FileAccess kind, const std::string&) {
          if (kind != platform::FileAccess::kRename) return 0;
          ++renames;
          return err;
        });
    const Outcome out = RunRow(*row);
    platform::SetFileAccessHookForTest(nullptr);
    EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
    EXPECT_EQ(out.warning, Text(c.text) + u"\n" + Text(1427));
    EXPECT_EQ(engine_harness::CompareTrees(source, base / "(Temp)M"), "");
    EXPECT_EQ(Tree(base).count("M"), 0u);
    EXPECT_EQ(out.storeFolder, W(base / "(Temp)M"));
    // A refusal or a name too long stops at the first attempt; a taken name
    // or another failure moves on through every number.
    const bool stops = c.renameErrno == EACCES || c.renameErrno == ENAMETOOLONG;
    EXPECT_EQ(renames, stops ? 1 : 1000);
  }
}

// Local paths of 260 units or more are not made: the item is listed after
// text 1415, and the rest of the message arrives.
TEST_F(DownloadTest, LocalNamesOf260UnitsOrMoreAreListed) {
  const fs::path source = testenv::MakeDir("source");
  const fs::path base = testenv::MakeDir("base");
  const size_t temp = (base / "(Temp)M").string().size();
  // Top-level files of 259 and 260 units, and a file of 260 inside F.
  const std::string fits(259 - temp - 1, 'f');
  const std::string tooLong(260 - temp - 1, 'l');
  const std::string inner(260 - temp - 3, 'i');
  WritePatternFile(source / fits, 10, 1);
  WritePatternFile(source / tooLong, 20, 2);
  WritePatternFile(source / "F" / inner, 30, 3);
  WritePatternFile(source / "F" / "short.txt", 40, 4);
  StartPeer({{"downloadDir", source.string()}});
  auto row = Row(DownloadReply("M", 100), base);
  ASSERT_NE(row, nullptr);
  const Outcome out = RunRow(*row);
  EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
  EXPECT_EQ(Tree(base / "M"), (std::set<std::string>{fits, "F", "F/short.txt"}));
  const std::string warning = Narrow(out.warning);
  EXPECT_EQ(out.warning.rfind(Text(1415) + u"\n\n", 0), 0u) << warning;
  // Listed below the folder the user finds.
  for (const fs::path& listed : {base / "M" / tooLong, base / "M" / "F" / inner}) {
    EXPECT_NE(warning.find(listed.string() + "\n"), std::string::npos) << listed;
  }
  EXPECT_EQ(warning.find(fits), std::string::npos);
}

// A data path that would leave the folder to save into is never asked for:
// it is listed, and the other data paths arrive.
TEST_F(DownloadTest, ADataPathOutsideTheFolderIsListedAndNotAskedFor) {
  const fs::path root = testenv::MakeDir("root");
  const fs::path source = root / "source";
  WritePatternFile(source / "one.bin", 10, 1);
  WritePatternFile(root / "x", 5, 2);  // what "../x" would name on the server
  StartPeer({{"downloadDir", source.string()}});
  const fs::path base = root / "base";
  fs::create_directories(base);
  auto row = Row(DownloadReply("M", 0,
                               {{{"path", "../x"}, {"fileCount", 1}, {"size", 5}},
                                {{"path", "one.bin"}, {"fileCount", 1}, {"size", 10}}}),
                 base);
  ASSERT_NE(row, nullptr);
  const Outcome out = RunRow(*row);
  EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
  EXPECT_EQ(Tree(base), (std::set<std::string>{"M", "M/one.bin"}));
  EXPECT_EQ(Tree(root), (std::set<std::string>{"base", "base/M", "base/M/one.bin", "source",
                                               "source/one.bin", "x"}));
  // Listed first; the size the reply declared for it is missing, too.
  const std::u16string listed = Text(1415) + u"\n\n" + W(base / "M" / "../x") + u"\n";
  EXPECT_EQ(out.warning.rfind(listed, 0), 0u) << Narrow(out.warning);
  EXPECT_NE(out.warning.find(Text(1410)), std::u16string::npos) << Narrow(out.warning);
  const auto blocks = Requests("ReceiveFileEntity");
  ASSERT_FALSE(blocks.empty());
  for (const auto& r : blocks) EXPECT_EQ(Line(r, "FileEntry-Number").substr(0, 2), "2.");
}

TEST_F(DownloadTest, ARowDeletedDuringALongRetryPauseEndsAtOnce) {
  const fs::path source = testenv::MakeDir("source");
  WritePatternFile(source / "k.bin", 100, 1);
  StartPeer({{"downloadDir", source.string()},
             {"faults", {{{"method", "ReceiveFileEntity"}, {"kind", "http500"}, {"times", 100}}}}});
  const fs::path base = testenv::MakeDir("base");
  auto row = Row(
      DownloadReply("M", 100, {}, {{"transferRetryIntervalSec", 600}, {"transferRetryCount", 5}}),
      base);
  ASSERT_NE(row, nullptr);
  int status = PREPARATION;
  EXPECT_LT(DeleteDuringThePause(*row, "ReceiveFileEntity", &status), 1000);
  EXPECT_EQ(status, COLLECTION);
}

}  // namespace
}  // namespace linetest
