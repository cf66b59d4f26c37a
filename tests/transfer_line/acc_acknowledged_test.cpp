// An accelerated upload goes on to its next item only on what the server
// acknowledged, through the real library against the test peer: the empty
// folders announced on a handle, a gather the server refuses whole, a
// refused gather file and a resumed pass, and a file refused at its open.

#include <string>
#include <vector>

#include "acc_e2e_fixture.h"

namespace linetest {
namespace {

size_t Occurrences(const std::u16string& text, const std::u16string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::u16string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The sessions the acceleration role opened (an OPEN that names no earlier
// session's descriptor).
size_t NewSessions(const std::vector<nlohmann::json>& opens) {
  size_t n = 0;
  for (const auto& r : opens) n += r["note"].value("descriptor", 0) <= 0 ? 1 : 0;
  return n;
}

// A folder's empty folders go to the server as messages on the handle of
// its gather; the server answers each one late, so most are still queued
// when the gather's file is confirmed. The next item (a file) goes on only
// once the server has answered every one of them: all the folders are
// there, and the upload is committed once.
TEST_F(AccE2ETest, TheNextItemWaitsUntilTheServerHasMadeEveryEmptyFolder) {
  const fs::path sent = testenv::MakeDir("sent");
  WritePatternFile(sent / "tree" / "a.txt", 1000, 1);
  for (int i = 0; i < 20; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "e%02d", i);
    fs::create_directories(sent / "tree" / name);
  }
  WritePatternFile(sent / "second.bin", 3000, 2);
  const nlohmann::json late = {
      {"command", "MSG"}, {"from", 1}, {"times", 100000}, {"kind", "delayMs"}, {"value", 100}};
  StartAcceleratedPeer({{"uploadDir", store_.string()}}, {{"faults", {late}}});
  auto row = UploadRow({File(sent / "tree", "d", 1000, 1), File(sent / "second.bin", "f", 3000)});
  ASSERT_NE(row, nullptr);
  const Outcome out = RunRow(*row);
  EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
  EXPECT_EQ(engine_harness::CompareTrees(sent, store_), "");
  EXPECT_EQ(out.doneBytes, 4000u);
  EXPECT_EQ(out.warning, u"");
  EXPECT_EQ(Requests("Send").size(), 1u);
}

// The server answers none of the messages that announce a folder's empty
// folders on the first session: the next item's open, or the last close,
// waits out the handle's time-out, and the pass stops. The server then
// says it holds every file of that folder (the resumption names the entry
// after it: the next one, or, when the folder is the last entry, the one
// after the last), so the resumed walk does not go through the folder
// again: the folders go again with the first handle of the resumed pass,
// or, when it has none, on a handle of their own; every one is made, and
// the upload is committed once.
TEST_F(AccE2ETest, EmptyFoldersNeverAnsweredAreAnnouncedAgainPastTheirEntry) {
  struct Case {
    const char* name;
    bool folderLast;
  } const cases[] = {{"resumed at the next entry", false}, {"resumed past the last entry", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const fs::path sent = testenv::MakeDir("sent");
    WritePatternFile(sent / "tree" / "a.txt", 1000, 1);
    for (const char* name : {"e1", "e2", "e3", "e4", "e5"})
      fs::create_directories(sent / "tree" / name);
    WritePatternFile(sent / "second.bin", 3000, 2);
    const nlohmann::json unanswered = {{"command", "MSG"}, {"from", 1},    {"times", 100000},
                                       {"kind", "status"}, {"value", 500}, {"firstSession", true}};
    StartAcceleratedPeer({{"uploadDir", store_.string()},
                          {"resume", {{"entry", c.folderLast ? 3 : 2}, {"length", 0}}}},
                         {{"faults", {unanswered}}});
    const nlohmann::json folder = File(sent / "tree", "d", 1000, 1);
    const nlohmann::json file = File(sent / "second.bin", "f", 3000);
    auto row = UploadRow(c.folderLast ? std::vector<nlohmann::json>{file, folder}
                                      : std::vector<nlohmann::json>{folder, file},
                         {{"accSendHandleTimeoutSec", 2}});
    ASSERT_NE(row, nullptr);
    const Outcome out = RunRow(*row);
    EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
    EXPECT_FALSE(Requests("RequestResumeSending").empty()) << "the pass never stopped";
    EXPECT_EQ(engine_harness::CompareTrees(sent, store_), "");
    EXPECT_EQ(out.doneBytes, 4000u);
    EXPECT_EQ(out.warning, u"");
    EXPECT_EQ(Requests("Send").size(), 1u);
    peer_->Stop();
  }
}

// A gather whose only file the server refuses at its open, as the upload's
// first item and after a file: the server's answer about that file, so the
// row fails at once naming it (no wait for the handle's time-out, no
// temporary error, no second pass), commits nothing, opens one session,
// and lets the library's threads go.
TEST_F(AccE2ETest, AGatherTheServerRefusesWholeFailsTheRowNamingItsFiles) {
  for (const bool fileFirst : {false, true}) {
    SCOPED_TRACE(fileFirst ? "after a file" : "as the first item");
    SetUp();
    const fs::path sent = testenv::MakeDir(fileFirst ? "sent-after" : "sent-first");
    std::vector<nlohmann::json> entries;
    if (fileFirst) {
      WritePatternFile(sent / "first.bin", 300000, 1);
      entries.push_back(File(sent / "first.bin", "f", 300000));
    }
    WritePatternFile(sent / "folder" / "only.txt", 1000, 2);
    entries.push_back(File(sent / "folder", "d", 1000, 1));
    StartAcceleratedPeer({{"uploadDir", store_.string()}}, {{"refuseChildren", {"only.txt"}}});
    // A time-out longer than the run's bound: a wait for it shows as a run
    // that never ends.
    auto row = UploadRow(entries, {{"accSendHandleTimeoutSec", 600}});
    ASSERT_NE(row, nullptr);
    const Outcome out = RunRow(*row);
    EXPECT_FALSE(out.timedOut);
    EXPECT_EQ(out.status, CRITICAL_ERROR) << Narrow(CTransportFileEntry::StatusText(out.status));
    EXPECT_EQ(out.temporaryErrors, 0);
    EXPECT_EQ(out.error, Text(1402) + u"\r\n" + Text(1414) + u"\n\n" +
                             W(sent / "folder" / "only.txt") + u"\n");
    EXPECT_TRUE(Requests("Send").empty());
    EXPECT_TRUE(Requests("RequestResumeSending").empty());
    EXPECT_EQ(NewSessions(AccRequests("OPEN")), 1u);
    peer_->Stop();
    EXPECT_TRUE(ThreadsBack()) << ThreadCount() << " threads, " << threadsBefore_ << " before";
  }
}

// The server refuses one file of a gather at its open and resets the
// session later on the first session, in the file after the refused one or
// in the one before it: the resumed pass starts past the refused file, or
// opens it again and has it refused again. Either way it is listed once;
// the others arrive whole and the upload is committed once.
TEST_F(AccE2ETest, ARefusedGatherFileIsListedOnceWhereverTheResumedPassStarts) {
  struct Case {
    const char* name;
    const char* before;  // the file before the refused one
    uint64_t beforeSize;
    const char* after;  // the file after it
    uint64_t afterSize;
  } const cases[] = {{"reset after the refused file", "a.txt", 1000, "c.bin", 3 << 20},
                     {"reset before the refused file", "a.bin", 3 << 20, "c.txt", 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const fs::path sent = testenv::MakeDir("sent");
    WritePatternFile(sent / "tree" / c.before, c.beforeSize, 1);
    WritePatternFile(sent / "tree" / "b.txt", 1000, 2);
    WritePatternFile(sent / "tree" / c.after, c.afterSize, 3);
    const uint64_t total = c.beforeSize + 1000 + c.afterSize;
    const nlohmann::json reset = {{"command", "WRITE"},
                                  {"fromPosition", 1 << 20},
                                  {"firstSession", true},
                                  {"kind", "result"},
                                  {"value", 400}};
    StartAcceleratedPeer({{"uploadDir", store_.string()}},
                         {{"refuseChildren", {"b.txt"}}, {"faults", {reset}}});
    auto row = UploadRow({File(sent / "tree", "d", total, 3)}, {{"accSendDivSize", 65536}});
    ASSERT_NE(row, nullptr);
    const Outcome out = RunRow(*row);
    EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
    EXPECT_FALSE(Requests("RequestResumeSending").empty()) << "the reset never came";
    const std::u16string refused = W(sent / "tree" / "b.txt") + u"\n";
    EXPECT_EQ(Occurrences(out.warning, refused), 1u) << Narrow(out.warning);
    EXPECT_NE(out.warning.find(Text(1414)), std::u16string::npos) << Narrow(out.warning);
    fs::remove(sent / "tree" / "b.txt");
    EXPECT_EQ(engine_harness::CompareTrees(sent, store_), "");
    EXPECT_EQ(Requests("Send").size(), 1u);
    peer_->Stop();
  }
}

// The server refuses, at its open, a file that goes alone after another
// item: a folder's file above the gather threshold, or a second file
// entry. It answered that open after it had acknowledged the item before,
// so the refusal is its answer about that file, whatever it would say of
// a resumption (where it holds, or "from the start"): the row fails at
// once naming the file, with no temporary error, no second pass and no
// commit, on the one session, and the library's threads go.
TEST_F(AccE2ETest, AFileTheServerRefusesAtItsOpenAfterAnotherFailsTheRowNamingIt) {
  struct Case {
    const char* name;
    bool inFolder;       // the refused file is a folder's file, else a file entry
    bool resumeAtStart;  // a resumption would be told "from the start"
  } const cases[] = {
      {"a folder's large file", true, false},
      {"a folder's large file, resumptions from the start", true, true},
      {"a second file entry", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const fs::path sent = testenv::MakeDir("sent");
    WritePatternFile(sent / "first.bin", 300000, 1);
    const fs::path refused = c.inFolder ? sent / "tree" / "big.bin" : sent / "big.bin";
    WritePatternFile(refused, 100000, 2);
    nlohmann::json transfer = {{"uploadDir", store_.string()}};
    if (c.resumeAtStart) transfer["resume"] = {{"entry", 1}, {"length", 0}};
    StartAcceleratedPeer(transfer, {{"refuseFiles", {"big.bin"}}});
    // A time-out longer than the run's bound: a wait for it shows as a run
    // that never ends.
    auto row =
        UploadRow({File(sent / "first.bin", "f", 300000),
                   c.inFolder ? File(sent / "tree", "d", 100000, 1) : File(refused, "f", 100000)},
                  {{"accSendHandleTimeoutSec", 600}, {"accGatherThreshold", 64}});  // KiB
    ASSERT_NE(row, nullptr);
    const Outcome out = RunRow(*row);
    EXPECT_FALSE(out.timedOut);
    EXPECT_EQ(out.status, CRITICAL_ERROR) << Narrow(CTransportFileEntry::StatusText(out.status));
    EXPECT_EQ(out.temporaryErrors, 0);
    EXPECT_EQ(out.error, Text(1402) + u"\r\n" + Text(1414) + u"\n\n" + W(refused) + u"\n");
    EXPECT_TRUE(Requests("Send").empty());
    EXPECT_TRUE(Requests("RequestResumeSending").empty());
    EXPECT_EQ(NewSessions(AccRequests("OPEN")), 1u);
    peer_->Stop();
    EXPECT_TRUE(ThreadsBack()) << ThreadCount() << " threads, " << threadsBefore_ << " before";
  }
}

}  // namespace
}  // namespace linetest
