// Uploads over the line protocol against the test peer, through the engine
// harness: what goes on the wire and in which order, what a folder walk
// passes over or lists, registered uploads only, cuts and resumes.

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <set>

#include "common/kvRegisteredUploads.h"
#include "line_fixture.h"
#include "platform/file.h"
#include "transfer/engine/CTransportSetting.h"

namespace linetest {
namespace {

constexpr const char16_t* kDelivery = u"DELIV-1";

class UploadTest : public LineTest {
 protected:
  void SetUp() override {
    source_ = testenv::MakeDir("picked");
    store_ = testenv::MakeDir("store");
  }

  // Folder F (a.txt, sub/b.txt, an empty e, a 0-byte z.txt, a 250 KiB
  // big.bin) and a 100 KiB file t.bin.
  uint64_t MakeSelection() {
    WritePatternFile(source_ / "F" / "a.txt", 100, 1);
    WritePatternFile(source_ / "F" / "sub" / "b.txt", 200, 2);
    fs::create_directories(source_ / "F" / "e");
    WritePatternFile(source_ / "F" / "z.txt", 0, 3);
    WritePatternFile(source_ / "F" / "big.bin", 256000, 4);
    WritePatternFile(source_ / "t.bin", 102400, 5);
    return 100 + 200 + 256000 + 102400;
  }

  // A row for the files, registered first unless told otherwise.
  std::unique_ptr<CTransportFileEntry> Row(const std::vector<nlohmann::json>& files,
                                           bool registerAll = true,
                                           const nlohmann::json& extra = nlohmann::json::object()) {
    if (registerAll) {
      std::vector<std::pair<std::u16string, char16_t>> paths;
      for (const auto& f : files) {
        paths.push_back({Wide(f["path"].get<std::string>()),
                         f["type"].get<std::string>() == "d" ? u'd' : u'f'});
      }
      EXPECT_TRUE(engine_harness::RegisterUploads(kDelivery, paths));
    }
    std::string error;
    auto row = engine_harness::MakeUploadRow(UploadReply(files, extra), kDelivery, &error);
    EXPECT_NE(row, nullptr) << error;
    return row;
  }

  // The relative paths (or "-" for none) and sizes of the SendFileEntity
  // requests, in order.
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& r : Requests("SendFileEntity")) {
      const std::string rel = Line(r, "File-Relative-Path");
      std::string text = Line(r, "FileEntry-Number") + ":" + (rel.empty() ? "-" : Decoded(rel));
      if (Line(r, "Create-Folder") == "1") {
        text += " folder";
      } else {
        text += ' ' + Line(r, "File-Offset") + '+' + Line(r, "Transfer-Size");
      }
      out.push_back(text);
    }
    return out;
  }

  static std::string Decoded(const std::string& base64) {
    std::string bytes;
    if (!platform::Base64Decode(std::string_view(base64), platform::kBase64, bytes)) return "?";
    return platform::Utf16ToUtf8(platform::FromUtf16LE(bytes));
  }

  fs::path source_;
  fs::path store_;
};

TEST_F(UploadTest, AFolderAndAFileArriveInListingOrder) {
  const uint64_t size = MakeSelection();
  StartPeer({{"uploadDir", store_.string()}});
  auto row = Row({File(source_ / "F", "d", 256300, 4), File(source_ / "t.bin", "f", 102400)});
  ASSERT_NE(row, nullptr);
  const Outcome out = RunRow(*row);
  EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
  EXPECT_EQ(engine_harness::CompareTrees(source_, store_), "");
  EXPECT_EQ(out.doneBytes, size);
  EXPECT_EQ(out.declaredBytes, size);
  EXPECT_EQ(out.warning, u"");
  EXPECT_EQ(Sent(), (std::vector<std::string>{"1:a.txt 0+100", "1:big.bin 0+102400",
                                              "1:big.bin 102400+102400", "1:big.bin 204800+51200",
                                              "1:/e folder", "1:/sub/b.txt 0+200", "1:z.txt 0+0",
                                              "2:- 0+102400"}));
  // The file length goes with the first block of a file only.
  for (const auto& r : Requests("SendFileEntity")) {
    if (Line(r, "Create-Folder") == "1") continue;
    EXPECT_EQ(HasLine(r, "File-Length"), Line(r, "File-Offset") == "0") << r.value("body", "");
  }
  const auto request = Requests("RequestSending");
  ASSERT_EQ(request.size(), 1u);
  EXPECT_EQ(Line(request[0], "Folder1-Name"), Encoded("F"));
  EXPECT_EQ(Line(request[0], "File2-Name"), Encoded("t.bin"));
  EXPECT_EQ(Requests("Send").size(), 1u);
}

TEST_F(UploadTest, BlocksFollowTheServersTransferAvailable) {
  WritePatternFile(source_ / "t.bin", 70000, 1);
  StartPeer({{"uploadDir", store_.string()}, {"transferAvailable", 30000}});
  auto row = Row({File(source_ / "t.bin", "f", 70000)});
  ASSERT_NE(row, nullptr);
  const Outcome out = RunRow(*row);
  EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
  EXPECT_EQ(Sent(),
            (std::vector<std::string>{"1:- 0+30000", "1:- 30000+30000", "1:- 60000+10000"}));
  EXPECT_EQ(engine_harness::CompareTrees(source_, store_), "");
}

// A session opened with a transfer-available value of 0 sets no bound (a
// block of 0 bytes would never end the file): the first block is as large
// as the block size allows; a later reply's value bounds the blocks after
// it.
TEST_F(UploadTest, ATransferAvailableOfZeroIsNoBound) {
  WritePatternFile(source_ / "t.bin", 200000, 1);
  StartPeer(
      {{"uploadDir", store_.string()},
       {"transferAvailable", 30000},
       {"faults", {{{"method", "RequestSending"}, {"kind", "available"}, {"available", 0}}}}});
  auto row = Row({File(source_ / "t.bin", "f", 200000)});
  ASSERT_NE(row, nullptr);
  const Outcome out = RunRow(*row);
  EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
  EXPECT_EQ(Sent(),
            (std::vector<std::string>{"1:- 0+102400", "1:- 102400+30000", "1:- 132400+30000",
                                      "1:- 162400+30000", "1:- 192400+7600"}));
  EXPECT_EQ(engine_harness::CompareTrees(source_, store_), "");
}

// What a walk passes over or lists, and that nothing of it hangs.
TEST_F(UploadTest, TheWalkListsWhatItCannotSendAndPassesOverRefusedNames) {
  const fs::path f = source_ / "F";
  WritePatternFile(f / "ok.txt", 10, 1);
  WritePatternFile(f / "locked.txt", 10, 2);
  ASSERT_EQ(::mkfifo((f / "pipe").c_str(), 0600), 0);
  fs::create_directories(source_ / "elsewhere");
  WritePatternFile(source_ / "elsewhere" / "inside.txt", 10, 3);
  fs::create_directory_symlink(source_ / "elsewhere", f / "folder-link");
  fs::create_symlink(f / "loop-b", f / "loop-a");
  fs::create_symlink(f / "loop-a", f / "loop-b");
  WritePatternFile(source_ / "target.txt", 10, 4);
  fs::create_symlink(source_ / "target.txt", f / "file-link");
  WritePatternFile(f / "x.TMP", 10, 5);
  WritePatternFile(f / "ng" / "Thumbs.db", 10, 6);
  // Long paths: one of 245 units is passed over silently, one of 265 is
  // listed.
  const fs::path deep = f / std::string(200 - f.string().size() - 1, 'd');
  ASSERT_EQ(deep.string().size(), 200u);
  const fs::path quiet = deep / std::string(44, 'q');
  const fs::path listed = deep / std::string(64, 'l');
  WritePatternFile(quiet, 10, 7);
  WritePatternFile(listed, 10, 8);
  const std::string locked = (f / "locked.txt").string();
  platform::SetFileAccessHookForTest([locked](platform::FileAccess kind, const std::string& p) {
    return kind == platform::FileAccess::kOpen && p == locked ? EACCES : 0;
  });
  StartPeer({{"uploadDir", store_.string()}});
  auto row = Row({File(f, "d", 20, 2)}, true, {{"uploadNGFileList", ".tmp,Thumbs.db"}});
  ASSERT_NE(row, nullptr);
  const Outcome out = RunRow(*row);
  platform::SetFileAccessHookForTest(nullptr);
  EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
  const std::string warning = Narrow(out.warning);
  EXPECT_EQ(out.warning.rfind(Text(1414) + u"\n\n", 0), 0u) << warning;
  for (const fs::path& p :
       {f / "locked.txt", f / "pipe", f / "folder-link", f / "loop-a", f / "loop-b", listed}) {
    EXPECT_NE(warning.find(p.string() + "\n"), std::string::npos) << p;
  }
  for (const char* quietName : {"x.TMP", "Thumbs.db", "qqqq"}) {
    EXPECT_EQ(warning.find(quietName), std::string::npos) << quietName;
  }
  // The link to a file is read as the file; the folder of NG files is made
  // empty; the deep folder holds nothing that could be sent.
  EXPECT_EQ(Sent(),
            (std::vector<std::string>{"1:/" + deep.filename().string() + " folder",
                                      "1:file-link 0+10", "1:/ng folder", "1:ok.txt 0+10"}));
  EXPECT_EQ(testenv::ReadFile(store_ / "F" / "file-link"),
            testenv::ReadFile(source_ / "target.txt"));
}

TEST_F(UploadTest, ASubfolderThatCannotBeListedFailsTheRowNamingIt) {
  const fs::path f = source_ / "F";
  WritePatternFile(f / "a.txt", 10, 1);
  WritePatternFile(f / "sub" / "b.txt", 10, 2);
  const std::string closed = (f / "sub").string();
  platform::SetFileAccessHookForTest([closed](platform::FileAccess kind, const std::string& p) {
    return kind == platform::FileAccess::kList && p == closed ? EACCES : 0;
  });
  StartPeer({{"uploadDir", store_.string()}});
  auto row = Row({File(f, "d", 20, 2)});
  ASSERT_NE(row, nullptr);
  const Outcome out = RunRow(*row);
  platform::SetFileAccessHookForTest(nullptr);
  EXPECT_EQ(out.status, CRITICAL_ERROR);
  EXPECT_EQ(out.temporaryErrors, 0);
  EXPECT_EQ(out.error.rfind(Text(1402), 0), 0u) << Narrow(out.error);
  EXPECT_NE(Narrow(out.error).find(closed), std::string::npos) << Narrow(out.error);
  EXPECT_TRUE(Requests("Send").empty());
}

// The file in progress is gone when the next pass looks for it: the pass
// finds nothing to resume at, walks the folder again whole, and lists the
// file as one that could not be sent; what had arrived of it stays on the
// server.
TEST_F(UploadTest, AVanishedFileInProgressIsListedAndItsFolderSentAgain) {
  MakeSelection();
  const fs::path vanished = source_ / "F" / "big.bin";
  const std::string original = testenv::ReadFile(vanished);
  StartPeer({{"uploadDir", store_.string()},
             {"faults", {{{"method", "SendFileEntity"}, {"kind", "closeMidBody"}, {"skip", 2}}}}});
  auto row = Row({File(source_ / "F", "d", 256300, 4), File(source_ / "t.bin", "f", 102400)}, true,
                 {{"transferRetryCount", 1}});
  ASSERT_NE(row, nullptr);
  RunOptions options;
  options.temporaryErrorDelay = std::chrono::milliseconds(500);
  options.onTick = [&](CTransportFileEntry& r) {
    if (r.GetStatus() == TEMPORARY_ERROR) fs::remove(vanished);
  };
  const Outcome out = RunRow(*row, options);
  EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
  EXPECT_EQ(out.temporaryErrors, 1);
  // Passing over files to the vanished one still makes the subfolders,
  // then the whole folder goes again.
  EXPECT_EQ(Sent(), (std::vector<std::string>{
                        "1:a.txt 0+100", "1:big.bin 0+102400", "1:big.bin 102400+102400",
                        "1:/e folder", "1:/sub folder", "1:a.txt 0+100", "1:/e folder",
                        "1:/sub/b.txt 0+200", "1:z.txt 0+0", "2:- 0+102400"}));
  EXPECT_EQ(env_.CountInLog("The file to resume was not found in the folder"), 1);
  // The user learns which file did not go, besides the size that differs.
  const std::string warning = Narrow(out.warning);
  EXPECT_EQ(out.warning.rfind(Text(1414) + u"\n\n", 0), 0u) << warning;
  EXPECT_NE(warning.find(vanished.string() + "\n"), std::string::npos) << warning;
  EXPECT_NE(out.warning.find(Text(1409)), std::u16string::npos) << warning;
  // The blocks that had arrived stay on the server under the file's name.
  EXPECT_EQ(testenv::ReadFile(store_ / "F" / "big.bin"), original.substr(0, 204800));
}

TEST_F(UploadTest, TheRepliesMaxPathLengthIsTheNameChecksBase) {
  const fs::path f = source_ / "F";
  const size_t room = 103 - f.string().size() - 1;
  ASSERT_GT(room, 2u);
  const fs::path fits = f / std::string(room, 'a');         // 103 units
  const fs::path tooLong = f / std::string(room + 1, 'b');  // 104 units
  WritePatternFile(fits, 10, 1);
  WritePatternFile(tooLong, 10, 2);
  StartPeer({{"uploadDir", store_.string()}});
  auto row = Row({File(f, "d", 10, 1)}, true, {{"maxPathLength", 100}});
  ASSERT_NE(row, nullptr);
  const Outcome out = RunRow(*row);
  EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"1:" + fits.filename().string() + " 0+10"}));
  EXPECT_EQ(out.warning, u"");
}

// Unregistered paths are never opened or announced.
TEST_F(UploadTest, OnlyRegisteredPathsAreOpenedOrAnnounced) {
  WritePatternFile(source_ / "mine.txt", 10, 1);
  WritePatternFile(source_ / "secret.txt", 10, 2);
  ASSERT_EQ(::mkfifo((source_ / "pipe").c_str(), 0600), 0);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, (source_ / "secret.txt").c_str(), IN_OPEN), 0);
  ASSERT_TRUE(engine_harness::RegisterUploads(kDelivery, {{W(source_ / "mine.txt"), u'f'}}));
  StartPeer({{"uploadDir", store_.string()}});

  auto row = Row({File(source_ / "mine.txt", "f", 10), File(source_ / "secret.txt", "f", 10),
                  File(source_ / "pipe", "f", 0)},
                 false);
  ASSERT_NE(row, nullptr);
  const Outcome out = RunRow(*row);
  EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
  EXPECT_EQ(out.warning,
            Text(1414) + u"\n\n" + W(source_ / "secret.txt") + u"\n" + W(source_ / "pipe") + u"\n");
  char events[4096];
  EXPECT_LT(read(watch, events, sizeof events), 0);  // no IN_OPEN
  EXPECT_EQ(errno, EAGAIN);
  close(watch);
  const auto request = Requests("RequestSending");
  ASSERT_EQ(request.size(), 1u);
  EXPECT_EQ(Line(request[0], "File1-Name"), Encoded("mine.txt"));
  EXPECT_FALSE(HasLine(request[0], "File2-Name"));
  EXPECT_EQ(Sent(), (std::vector<std::string>{"1:- 0+10"}));
}

TEST_F(UploadTest, ARowWithNothingRegisteredFailsAndSendsNothing) {
  WritePatternFile(source_ / "a.txt", 10, 1);
  fs::create_directories(source_ / "d");
  StartPeer({{"uploadDir", store_.string()}});
  auto row = Row({File(source_ / "a.txt", "f", 10), File(source_ / "d", "d", 0, 0)}, false);
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(row->m_vUploadFileEntries.empty());
  const Outcome out = RunRow(*row);
  EXPECT_EQ(out.status, CRITICAL_ERROR);
  EXPECT_EQ(out.error, Text(1402) + u"\r\n" + Text(1414) + u"\n\n" + W(source_ / "a.txt") + u"\n" +
                           W(source_ / "d") + u"\n");
  EXPECT_TRUE(peer_harness::ReadLog(log_).empty());
}

// A store of registered uploads that cannot be used registers nothing; the
// row's box says which store and why, after the refused paths.
TEST_F(UploadTest, AnUnusableStoreIsNamedInTheFailure) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::u16string why;
  } const cases[] = {
      {"malformed",
       [] { testenv::WriteFile(CkvRegisteredUploads::FilePath(), "{\"format\":1,\"records\":["); },
       u"the file is malformed"},
      {"open to others", [] { ::chmod(CkvRegisteredUploads::FilePath().c_str(), 0644); },
       u"the file is not the user's own or is open to others"},
  };
  WritePatternFile(source_ / "a.txt", 10, 1);
  StartPeer({{"uploadDir", store_.string()}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(engine_harness::RegisterUploads(kDelivery, {{W(source_ / "a.txt"), u'f'}}));
    c.spoil();
    auto row = Row({File(source_ / "a.txt", "f", 10)}, false);
    ASSERT_NE(row, nullptr);
    const Outcome out = RunRow(*row);
    EXPECT_EQ(out.status, CRITICAL_ERROR);
    EXPECT_EQ(out.error, Text(1402) + u"\r\n" + Text(1414) + u"\n\n" + W(source_ / "a.txt") +
                             u"\n\n[" + Wide(CkvRegisteredUploads::FilePath()) + u": " + c.why +
                             u"]");
    fs::remove_all(CkvRegisteredUploads::FolderPath());
  }
  EXPECT_TRUE(peer_harness::ReadLog(log_).empty());
}

TEST_F(UploadTest, EncryptionValuesTravelInTheirOwnLinesOnly) {
  const std::string key = "Kx9-encryption-key-7Qz";
  for (bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted);
    WritePatternFile(source_ / "a.txt", 10, 1);
    StartPeer({{"uploadDir", testenv::MakeDir("store").string()}});
    nlohmann::json extra = {{"strParams", {{{"key", "k1"}, {"value", "v1"}}}}};
    if (encrypted) extra["strParams"].push_back({{"key", "_encryption_data_key"}, {"value", key}});
    auto row = Row({File(source_ / "a.txt", "f", 10)}, true, extra);
    ASSERT_NE(row, nullptr);
    if (encrypted) row->m_pSetting->intParams[u"_encryption_data_method"] = 1;
    row->m_pSetting->intParams[u"n1"] = 5;
    const Outcome out = RunRow(*row);
    EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
    const auto request = Requests("RequestSending");
    ASSERT_EQ(request.size(), 1u);
    EXPECT_EQ(Line(request[0], "EncryptionDataMethod"), encrypted ? "1" : "");
    EXPECT_EQ(Line(request[0], "EncryptionDataKey"), encrypted ? Encoded(key) : "");
    const std::string body = request[0].value("body", "");
    EXPECT_EQ(body.find("_encryption_data"), std::string::npos);
    EXPECT_EQ(Line(request[0], "k1"), Encoded("v1"));
    EXPECT_EQ(Line(request[0], "n1"), Encoded("5"));
    EXPECT_EQ(env_.LogText().find(key), std::string::npos);
    EXPECT_EQ(env_.LogText().find(Encoded(key)), std::string::npos);
    peer_->Stop();
  }
}

// A connection cut in the middle of the reply or of the upload body, or a reply
// held back past the receive time-out, with one attempt per step: the next
// pass goes on at the failed block, and no finished file is sent again.
TEST_F(UploadTest, ACutOrStallResumesAtTheFailedBlock) {
  struct Case {
    const char* name;
    nlohmann::json fault;
    int recvTimeoutSec;  // only the stall needs a short one
  } const cases[] = {
      {"cut mid-body", {{"kind", "closeMidBody"}}, 60},
      {"request body cut mid-way", {{"kind", "cutRequestBody"}}, 60},
      {"held back past the receive time-out", {{"kind", "delay"}, {"delayMs", 15000}}, 5},
  };
  const uint64_t size = MakeSelection();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path store = testenv::MakeDir("store");
    nlohmann::json fault = c.fault;
    fault["method"] = "SendFileEntity";
    fault["skip"] = 2;  // big.bin's second block
    StartPeer({{"uploadDir", store.string()}, {"faults", {fault}}});
    WarmUpPeer();
    auto row = Row({File(source_ / "F", "d", 256300, 4), File(source_ / "t.bin", "f", 102400)},
                   true, {{"transferRetryCount", 1}, {"recvTimeOutSec", c.recvTimeoutSec}});
    ASSERT_NE(row, nullptr);
    const Outcome out = RunRow(*row);
    EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
    EXPECT_EQ(out.temporaryErrors, 1);
    EXPECT_EQ(engine_harness::CompareTrees(source_, store), "");
    EXPECT_EQ(out.doneBytes, size);
    EXPECT_EQ(Requests("RequestSending").size(), 1u);
    EXPECT_EQ(Sent(), (std::vector<std::string>{
                          "1:a.txt 0+100", "1:big.bin 0+102400", "1:big.bin 102400+102400",
                          "1:big.bin 102400+102400", "1:big.bin 204800+51200", "1:/e folder",
                          "1:/sub/b.txt 0+200", "1:z.txt 0+0", "2:- 0+102400"}));
    peer_->Stop();
  }
}

// A failure at the first request of a folder entry that follows a file
// entry: the resumed pass still sends the whole folder.
TEST_F(UploadTest, AFailureAtTheNextEntrysFirstFolderStillBringsAllOfIt) {
  WritePatternFile(source_ / "t.bin", 1000, 1);
  fs::create_directories(source_ / "G" / "a-empty");
  WritePatternFile(source_ / "G" / "b.txt", 20, 2);
  WritePatternFile(source_ / "G" / "c" / "d.txt", 30, 3);
  StartPeer({{"uploadDir", store_.string()},
             {"faults", {{{"method", "SendFileEntity"}, {"kind", "http500"}, {"skip", 1}}}}});
  auto row = Row({File(source_ / "t.bin", "f", 1000), File(source_ / "G", "d", 50, 2)}, true,
                 {{"transferRetryCount", 1}});
  ASSERT_NE(row, nullptr);
  const Outcome out = RunRow(*row);
  EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
  EXPECT_EQ(out.temporaryErrors, 1);
  EXPECT_EQ(engine_harness::CompareTrees(source_, store_), "");
  EXPECT_EQ(Sent(),
            (std::vector<std::string>{"1:- 0+1000", "2:/a-empty folder", "2:/a-empty folder",
                                      "2:b.txt 0+20", "2:/c/d.txt 0+30"}));
}

TEST_F(UploadTest, AKeyRotationGoesOnAtOnce) {
  WritePatternFile(source_ / "t.bin", 300000, 1);
  StartPeer({{"uploadDir", store_.string()},
             {"faults", {{{"method", "SendFileEntity"}, {"kind", "keyRotation"}, {"skip", 1}}}}});
  // A retry pause of ten minutes would outlast the harness's bound.
  auto row = Row({File(source_ / "t.bin", "f", 300000)}, true, {{"transferRetryIntervalSec", 600}});
  ASSERT_NE(row, nullptr);
  const Outcome out = RunRow(*row);
  EXPECT_FALSE(out.timedOut);
  EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
  EXPECT_EQ(engine_harness::CompareTrees(source_, store_), "");
  EXPECT_EQ(out.temporaryErrors, 0);
}

TEST_F(UploadTest, ARowDeletedDuringALongRetryPauseEndsAtOnce) {
  WritePatternFile(source_ / "t.bin", 100, 1);
  StartPeer({{"uploadDir", store_.string()},
             {"faults", {{{"method", "SendFileEntity"}, {"kind", "http500"}, {"times", 100}}}}});
  auto row = Row({File(source_ / "t.bin", "f", 100)}, true,
                 {{"transferRetryIntervalSec", 600}, {"transferRetryCount", 5}});
  ASSERT_NE(row, nullptr);
  int status = PREPARATION;
  EXPECT_LT(DeleteDuringThePause(*row, "SendFileEntity", &status), 1000);
  EXPECT_EQ(status, COLLECTION);
}

// Rows of concurrent sessions, each on its own server path.
TEST_F(UploadTest, ConcurrentSessionsRunSideBySide) {
  const fs::path down = testenv::MakeDir("down");
  WritePatternFile(down / "d.bin", 500000, 1);
  WritePatternFile(source_ / "u.bin", 400000, 2);
  StartPeer({{"uploadDir", store_.string()},
             {"downloadDir", down.string()},
             {"path", "/s[0-9]+/transfer"}});
  ASSERT_TRUE(engine_harness::RegisterUploads(kDelivery, {{W(source_ / "u.bin"), u'f'}}));
  std::string error;
  auto upload = engine_harness::MakeUploadRow(
      UploadReply({File(source_ / "u.bin", "f", 400000)}, {{"serverUrl", Url("/s1/transfer")}}),
      kDelivery, &error);
  ASSERT_NE(upload, nullptr) << error;
  const fs::path base = testenv::MakeDir("base");
  auto download = engine_harness::MakeDownloadRow(
      DownloadReply("M", 500000, {}, {{"serverUrl", Url("/s2/transfer")}}), W(base), &error);
  ASSERT_NE(download, nullptr) << error;
  const auto outs = engine_harness::RunRows({upload.get(), download.get()});
  EXPECT_EQ(outs[0].status, COMPLETED) << Narrow(outs[0].error);
  EXPECT_EQ(outs[1].status, COMPLETED) << Narrow(outs[1].error);
  EXPECT_EQ(engine_harness::CompareTrees(source_, store_), "");
  EXPECT_EQ(engine_harness::CompareTrees(down, base / "M"), "");
}

}  // namespace
}  // namespace linetest
