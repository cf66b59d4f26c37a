// Accelerated downloads and uploads through the real acceleration library
// against the test peer's transfer and acceleration roles, through the
// engine harness: trees both ways byte-identical, the library's limits as
// the peer sees them, cuts and resumes, the server's shutdown, a server
// that is not there; and a Delete at every moment of a row's life, over
// the line protocol and through the library.

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "acc_e2e_fixture.h"
#include "platform/http.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "platform/userdirs.h"
#include "plov/plov_api.h"

namespace linetest {
namespace {

TEST_F(AccE2ETest, ATreeArrivesByteIdenticalThroughTheLibrary) {
  const uint64_t size = MakeTree(source_ / "tree", 1000, true);
  WritePatternFile(source_ / "one.bin", 70000, 99);
  StartAcceleratedPeer({{"downloadDir", source_.string()}});
  auto row =
      DownloadRow({{{"path", "tree"}, {"fileCount", CountFiles(source_ / "tree")}, {"size", size}},
                   {{"path", "one.bin"}, {"fileCount", 1}, {"size", 70000}}});
  ASSERT_NE(row, nullptr);
  const Outcome out = RunRow(*row);
  EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
  EXPECT_EQ(engine_harness::CompareTrees(source_, base_ / "M"), "");
  EXPECT_EQ(out.doneBytes, size + 70000);
  EXPECT_EQ(out.warning, u"");
  // Nothing went over the line protocol's data method; the finds were tied
  // to the session.
  EXPECT_TRUE(Requests("ReceiveFileEntity").empty());
  EXPECT_FALSE(AccRequests("OPEN").empty());
  for (const auto& r : AccRequests("OPEN")) {
    EXPECT_FALSE(r["note"].contains("error")) << r.dump();
  }
}

TEST_F(AccE2ETest, ATreeIsStoredByteIdenticalThroughTheLibrary) {
  const uint64_t size = MakeTree(source_ / "tree", 1000, false);
  WritePatternFile(source_ / "one.bin", 70000, 99);
  StartAcceleratedPeer({{"uploadDir", store_.string()}});
  auto row = UploadRow({File(source_ / "tree", "d", size, uint32_t(CountFiles(source_ / "tree"))),
                        File(source_ / "one.bin", "f", 70000)});
  ASSERT_NE(row, nullptr);
  const Outcome out = RunRow(*row);
  EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
  EXPECT_EQ(engine_harness::CompareTrees(source_, store_), "");
  EXPECT_EQ(out.doneBytes, size + 70000);
  EXPECT_EQ(out.warning, u"");
  EXPECT_TRUE(Requests("SendFileEntity").empty());
  EXPECT_EQ(Requests("Send").size(), 1u);
}

// Entries of different kinds follow each other on the one handle of the
// upload: each entry's blocks reach the server on that entry's own open,
// so nothing is refused and one pass stores everything.
TEST_F(AccE2ETest, EntriesOfEveryKindFollowEachOtherOnOneHandle) {
  WritePatternFile(source_ / "one.txt", 31, 1);
  WritePatternFile(source_ / "two.bin", 70000, 2);
  WritePatternFile(source_ / "tree" / "a.txt", 1000, 3);
  WritePatternFile(source_ / "tree" / "sub" / "b.txt", 2000, 4);
  fs::create_directories(source_ / "tree" / "empty");
  fs::create_directories(source_ / "hollow" / "inner");
  auto file = [this](const char* name) {
    return File(source_ / name, "f", fs::file_size(source_ / name));
  };
  auto folder = [this](const char* name, uint64_t size, uint32_t count) {
    return File(source_ / name, "d", size, count);
  };
  struct Case {
    const char* name;
    std::vector<nlohmann::json> entries;
    std::vector<const char*> stored;
  };
  const std::vector<Case> cases = {
      {"a file, then a folder", {file("one.txt"), folder("tree", 3000, 2)}, {"one.txt", "tree"}},
      {"a folder, then a file", {folder("tree", 3000, 2), file("one.txt")}, {"tree", "one.txt"}},
      {"two files, then a folder",
       {file("one.txt"), file("two.bin"), folder("tree", 3000, 2)},
       {"one.txt", "two.bin", "tree"}},
      {"only empty folders, then a folder",
       {folder("hollow", 0, 0), folder("tree", 3000, 2)},
       {"hollow", "tree"}},
      {"a file, then only empty folders",
       {file("one.txt"), folder("hollow", 0, 0)},
       {"one.txt", "hollow"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = testenv::MakeDir(std::string("store-") + std::to_string(&c - cases.data()));
    StartAcceleratedPeer({{"uploadDir", store_.string()}});
    auto row = UploadRow(c.entries);
    ASSERT_NE(row, nullptr);
    const Outcome out = RunRow(*row);
    EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
    const fs::path expected =
        testenv::MakeDir(std::string("expected-") + std::to_string(&c - cases.data()));
    for (const char* name : c.stored)
      fs::copy(source_ / name, expected / name, fs::copy_options::recursive);
    EXPECT_EQ(engine_harness::CompareTrees(expected, store_), "");
    EXPECT_EQ(out.temporaryErrors, 0);
    EXPECT_TRUE(Requests("RequestResumeSending").empty());
    for (const auto& r : AccRequests("WRITE")) {
      EXPECT_FALSE(r["note"].contains("error"))
          << r.value("path", "") << ": " << r["note"].value("error", "");
    }
    peer_->Stop();
  }
}

// The row's FileTransfer-SessionID, from a later line-protocol request.
std::string SessionIdOf(const std::vector<nlohmann::json>& requests) {
  for (const auto& r : requests) {
    std::string body = r.value("body", "");
    size_t at = body.find("FileTransfer-SessionID:");
    if (at == std::string::npos) continue;
    at += 23;
    return body.substr(at, body.find("\r\n", at) - at);
  }
  return {};
}

// A cut in the middle of a file: the acceleration role's section for a
// download (READ) or an upload (WRITE), and whether the row must pass
// through TEMPORARY_ERROR on the way.
struct Cut {
  const char* id;
  const char* name;
  std::function<nlohmann::json(const char* command)> section;
  bool temporary;
};

const std::vector<Cut>& Cuts() {
  static const std::vector<Cut> cuts = {
      {"Reset", "reset by the server",
       [](const char* command) {
         return nlohmann::json{
             {"faults",
              {{{"command", command}, {"from", 10}, {"kind", "result"}, {"value", 400}}}}};
       },
       false},
      {"Shutdown150", "shut down with code 150",
       [](const char*) {
         return nlohmann::json{
             {"shutdown", {{"afterBlocks", 10}, {"code", 150}, {"text", "server busy"}}}};
       },
       true},
      {"Stall", "no answer past the handle time-out",
       [](const char* command) {
         return nlohmann::json{
             {"faults",
              {{{"command", command}, {"from", 10}, {"kind", "delayMs"}, {"value", 5000}}}}};
       },
       true},
  };
  return cuts;
}

// The tree of the cut cases: a 6 MiB file between two small ones.
uint64_t MakeCutTree(const fs::path& dir) {
  WritePatternFile(dir / "a.txt", 3000, 1);
  WritePatternFile(dir / "big.bin", 6 << 20, 2);
  WritePatternFile(dir / "z.txt", 4000, 3);
  return 7000 + (6 << 20);
}

class AccCutTest : public AccE2ETest, public ::testing::WithParamInterface<size_t> {};

TEST_P(AccCutTest, ADownloadGoesOnFromTheBytesThatArrived) {
  {
    const Cut& cut = Cuts()[GetParam()];
    SCOPED_TRACE(cut.name);
    const uint64_t size = MakeCutTree(source_ / "tree");
    StartAcceleratedPeer({{"downloadDir", source_.string()}}, cut.section("READ"));
    // A ring of four blocks: the library hands out a block only when the ring
    // has room for it, so by the time the peer cuts the eleventh block the
    // engine has taken seven (1.8 MB), more than a MiB of big.bin, however
    // the threads are scheduled. With a ring that holds the whole tree, a
    // busy machine could see the cut before the engine took a byte of it.
    auto row = DownloadRow({{{"path", "tree"}, {"fileCount", 3}, {"size", size}}},
                           {{"accRecvHandleTimeoutSec", 2},
                            {"accRecvDivSize", 262144},
                            {"accMaximumBufferCapacity", 1 << 20}});
    ASSERT_NE(row, nullptr);
    const Outcome out = RunRow(*row);
    EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
    EXPECT_EQ(engine_harness::CompareTrees(source_, base_ / "M"), "");
    EXPECT_EQ(out.doneBytes, size);
    if (cut.temporary) {
      EXPECT_GE(out.temporaryErrors, 1);
    }
    // The next find starts at the file in progress, past the bytes held.
    bool resumed = false;
    for (const auto& r : AccRequests("OPEN")) {
      const auto& note = r["note"];
      if (note.contains("openNumber") && note["openNumber"].value("text", "") == "tree/big.bin" &&
          note["openNumber"].value("offset", 0ull) > 0) {
        resumed = true;
      }
    }
    EXPECT_TRUE(resumed);
    peer_->Stop();
  }
}

TEST_P(AccCutTest, AnUploadGoesOnFromTheBytesTheServerHolds) {
  {
    const Cut& cut = Cuts()[GetParam()];
    SCOPED_TRACE(cut.name);
    const uint64_t size = MakeCutTree(source_ / "tree");
    StartAcceleratedPeer({{"uploadDir", store_.string()}}, cut.section("WRITE"));
    auto row = UploadRow({File(source_ / "tree", "d", size, 3)},
                         {{"accSendHandleTimeoutSec", 2}, {"accSendDivSize", 262144}});
    ASSERT_NE(row, nullptr);
    // After the resumption the row counts what the server holds, so its
    // count never passes the total, and a tree that arrived whole ends
    // without the warning that the sizes differ.
    RunOptions options;
    uint64_t most = 0;
    options.onTick = [&](CTransportFileEntry& r) {
      most = std::max(most, r.m_ullDoneBytes.load());
    };
    const Outcome out = RunRow(*row, options);
    EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
    EXPECT_EQ(engine_harness::CompareTrees(source_, store_), "");
    EXPECT_EQ(out.doneBytes, size);
    EXPECT_EQ(out.warning, u"");
    EXPECT_LE(most, size);
    if (cut.temporary) {
      EXPECT_GE(out.temporaryErrors, 1);
    }
    // What had arrived was not sent again: the blocks taken add up to
    // little more than the tree (a restart of the file from 0 would add
    // megabytes).
    EXPECT_LT(WrittenBytes(), size + size / 4);
    EXPECT_FALSE(Requests("RequestResumeSending").empty());
    peer_->Stop();
  }
}

std::string CutName(const ::testing::TestParamInfo<size_t>& info) { return Cuts()[info.param].id; }

INSTANTIATE_TEST_SUITE_P(Cuts, AccCutTest, ::testing::Range<size_t>(0, 3), CutName);

// A shutdown whose code is no I/O failure fails the row with the server's
// code and text, also when it reaches the library before a find has its
// first file's header: then the find call fails and releases the handle,
// but the server's reason is not taken for a lost connection (which would
// start a new session that the peer serves to the end).
TEST_F(AccE2ETest, AShutdownWithCode999FailsTheRowWithTheServersText) {
  struct Case {
    const char* name;
    int afterBlocks;      // data blocks the peer serves before it shuts down
    int firstReadLateMs;  // how long the reply to the first READ is held back
    bool entryBefore;     // a one-block entry comes first, over the same handle
  };
  for (const Case& c : {Case{"during the big file", 5, 0, false},
                        Case{"while the first block is late", 5, 1000, false},
                        Case{"at the first block", 0, 0, false},
                        Case{"at the next entry's first block", 1, 0, true}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    const uint64_t size = MakeCutTree(source_ / "tree");
    std::vector<nlohmann::json> entries;
    if (c.entryBefore) {
      WritePatternFile(source_ / "first" / "one.bin", 3000, 9);
      entries.push_back({{"path", "first"}, {"fileCount", 1}, {"size", 3000}});
    }
    entries.push_back({{"path", "tree"}, {"fileCount", 3}, {"size", size}});
    nlohmann::json acc = {
        {"shutdown", {{"afterBlocks", c.afterBlocks}, {"code", 999}, {"text", "no more"}}}};
    if (c.firstReadLateMs > 0) {
      acc["faults"] = {
          {{"command", "READ"}, {"from", 1}, {"kind", "delayMs"}, {"value", c.firstReadLateMs}}};
    }
    StartAcceleratedPeer({{"downloadDir", source_.string()}}, acc);
    const uint64_t logStart = PlovLogSize();
    auto row = DownloadRow(entries, {{"accLogLevel", 3}});
    ASSERT_NE(row, nullptr);
    const Outcome out = RunRow(*row);
    EXPECT_EQ(out.status, CRITICAL_ERROR) << ShutdownEvidence(logStart);
    EXPECT_EQ(out.error, Text(1405) + u"\r\n[" + Text(1408) + u"\r\nIF:999:no more]");
    peer_->Stop();
  }
}

// The server shuts an upload's session down a few blocks into the file,
// and the library learns of it only once the engine has handed it what
// the ring takes (the shutdown's reply and every block's from there on are
// held until then): a file the ring holds whole meets the shutdown in the
// close, a larger one in a write. Either way the row fails with the
// server's reason, nothing is committed, and the library's threads end.
// The ring is the row's cap: below the blocks of all the threads the
// library may run, so its size does not hang on the block size it picks.
TEST_F(AccE2ETest, AnUploadTheServerShutsDownFailsWithItsReasonAndCommitsNothing) {
  constexpr uint64_t kBlock = 65536;
  constexpr uint64_t kRing = 2 << 20;
  static_assert(kRing < kBlock * (PLOV_MAX_THREADS_DEFAULT + 1));
  constexpr uint64_t kCut = 4 * kBlock;
  struct Case {
    const char* name;
    uint64_t size;  // the file that goes alone
    bool inFolder;  // the last file of a folder, after a gather of small ones
  };
  const Case cases[] = {{"one file smaller than the ring", 1 << 20, false},
                        {"one file about the ring", kRing, false},
                        {"one file larger than the ring", kRing + (1 << 20), false},
                        {"a folder whose last file goes alone", 1 << 20, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const std::string id = std::to_string(++n);
    const fs::path handedOver = testenv::MakeDir("gates-" + id) / "handed-over";
    nlohmann::json file;
    uint64_t total = c.size;
    if (c.inFolder) {
      const fs::path folder = source_ / ("folder" + id);
      for (uint32_t i = 0; i < 3; ++i) {
        WritePatternFile(folder / ("a" + std::to_string(i) + ".txt"), 1000, i);
      }
      WritePatternFile(folder / "z.bin", c.size, 9);
      total += 3000;
      file = File(folder, "d", total, 4);
    } else {
      const fs::path path = source_ / ("data" + id + ".bin");
      WritePatternFile(path, c.size, uint32_t(n));
      file = File(path, "f", c.size);
    }
    const nlohmann::json held = {{"command", "WRITE"},
                                 {"fromPosition", kCut},
                                 {"kind", "held"},
                                 {"gate", handedOver.string()}};
    StartAcceleratedPeer({{"uploadDir", store_.string()}},
                         {{"shutdown", {{"atPosition", kCut}, {"code", 999}, {"text", "no more"}}},
                          {"faults", {held}}});
    const uint64_t logStart = PlovLogSize();
    auto row = UploadRow({file}, {{"accSendDivSize", kBlock},
                                  {"accMaximumBufferCapacity", kRing},
                                  {"accGatherThreshold", 64},  // KiB
                                  {"accLogLevel", 3}});
    ASSERT_NE(row, nullptr);
    RunOptions options;
    bool opened = false;
    options.onTick = [&](CTransportFileEntry& r) {
      if (opened || r.m_ullDoneBytes.load() < std::min(total, kRing)) return;
      testenv::WriteFile(handedOver, "");
      opened = true;
    };
    const Outcome out = RunRow(*row, options);
    EXPECT_TRUE(opened) << "the engine never handed the data over";
    EXPECT_EQ(out.status, CRITICAL_ERROR)
        << Narrow(CTransportFileEntry::StatusText(out.status)) << ShutdownEvidence(logStart);
    EXPECT_EQ(out.error, Text(1402) + u"\r\n[" + Text(1408) + u"\r\nIF:999:no more]");
    EXPECT_TRUE(Requests("Send").empty()) << "the cut file was committed";
    peer_->Stop();
    // The handle the server shut down is let go, and its threads with it.
    EXPECT_TRUE(ThreadsBack()) << ThreadCount() << " threads, " << threadsBefore_ << " before";
  }
}

// The server shuts a session down while it holds one of the session's data
// requests far past the test, and the row's receive time-out is long: the
// row fails with the server's reason within a moment of the shutdown, not
// once the held request's time-out is over. The held request is the block
// just before the one the shutdown falls on, which the library hands out
// first whatever order the requests arrive in.
TEST_F(AccE2ETest, AShutdownFailsTheRowAtOnceWhileTheServerHoldsARequest) {
  constexpr uint64_t kBlock = 65536;
  constexpr uint64_t kCut = 5 * kBlock;
  constexpr uint64_t kSize = 2 << 20;
  struct Case {
    const char* name;
    bool upload;
  };
  for (const Case& c : {Case{"a download", false}, Case{"an upload", true}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    WritePatternFile(source_ / "data.bin", kSize, 7);
    // No gate: the held request is answered only when the peer stops.
    const nlohmann::json held = {{"command", c.upload ? "WRITE" : "READ"},
                                 {"fromPosition", kCut - kBlock},
                                 {"toPosition", kCut},
                                 {"kind", "held"}};
    StartAcceleratedPeer(
        {{c.upload ? "uploadDir" : "downloadDir", (c.upload ? store_ : source_).string()}},
        {{"shutdown", {{"atPosition", kCut}, {"code", 999}, {"text", "no more"}}},
         {"faults", {held}}});
    const uint64_t logStart = PlovLogSize();
    const nlohmann::json extra = {{"recvTimeOutSec", 300},
                                  {"sendTimeOutSec", 300},
                                  {c.upload ? "accSendDivSize" : "accRecvDivSize", kBlock},
                                  {"accLogLevel", 3}};
    auto row =
        c.upload ? UploadRow({File(source_ / "data.bin", "f", kSize)}, extra)
                 : DownloadRow({{{"path", "data.bin"}, {"fileCount", 1}, {"size", kSize}}}, extra);
    ASSERT_NE(row, nullptr);
    RunOptions options;
    // Only against hangs: far above what the row needs, far below the
    // receive time-out.
    options.timeout = std::chrono::seconds(60);
    const Outcome out = RunRow(*row, options);
    EXPECT_FALSE(out.timedOut) << "the row waited for the request the server holds"
                               << ShutdownEvidence(logStart);
    EXPECT_EQ(out.status, CRITICAL_ERROR) << Narrow(CTransportFileEntry::StatusText(out.status));
    EXPECT_EQ(out.error,
              Text(c.upload ? 1402 : 1405) + u"\r\n[" + Text(1408) + u"\r\nIF:999:no more]");
    bool heldSeen = false;
    for (const auto& r : AccRequests(held["command"].get<std::string>())) {
      heldSeen =
          heldSeen || (r["note"].value("position", 0ull) == kCut - kBlock && r.contains("fault") &&
                       r["fault"].is_object() && r["fault"].contains("heldUntil"));
    }
    EXPECT_TRUE(heldSeen) << "the block before the shutdown was never held"
                          << ShutdownEvidence(logStart);
    peer_->Stop();
  }
}

// The server resets an upload's session on the first file's blocks past
// its first quarter, and the library learns of it only once the engine has
// handed it the whole file (the resets are held until then): the file fits
// in the ring, so its writes returned before the server took its blocks,
// and the library refuses to go on to the next item. The row asks the
// server where to go on and sends the rest on a new session, which the
// resets are not for: every file arrives whole, nothing was counted twice,
// and the upload is committed once. It never goes on past the cut file.
TEST_F(AccE2ETest, AnUploadGoesPastAFileOnlyOnceTheServerHoldsItWhole) {
  constexpr uint64_t kBlock = 65536;
  constexpr uint64_t kFirst = 1 << 20;
  struct Case {
    const char* name;
    bool folderNext;  // a folder of small files (a gather) follows, else a file
  };
  int n = 0;
  for (const Case& c : {Case{"then a second file", false}, Case{"then a folder", true}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    const std::string id = std::to_string(++n);
    const fs::path handedOver = testenv::MakeDir("gates-" + id) / "handed-over";
    const fs::path sent = testenv::MakeDir("sent-" + id);
    WritePatternFile(sent / "first.bin", kFirst, 1);
    std::vector<nlohmann::json> entries = {File(sent / "first.bin", "f", kFirst)};
    uint64_t total = kFirst;
    if (c.folderNext) {
      for (uint32_t i = 0; i < 3; ++i) {
        WritePatternFile(sent / "next" / ("a" + std::to_string(i) + ".txt"), 1000, 10 + i);
      }
      entries.push_back(File(sent / "next", "d", 3000, 3));
    } else {
      WritePatternFile(sent / "second.bin", 3000, 2);
      entries.push_back(File(sent / "second.bin", "f", 3000));
    }
    total += 3000;
    const auto fault = [&](const char* kind) {
      return nlohmann::json{{"command", "WRITE"},
                            {"fromPosition", kFirst / 4},
                            {"firstSession", true},
                            {"kind", kind}};
    };
    nlohmann::json reset = fault("result");
    reset["value"] = 400;
    nlohmann::json held = fault("held");
    held["gate"] = handedOver.string();
    StartAcceleratedPeer({{"uploadDir", store_.string()}}, {{"faults", {reset, held}}});
    const uint64_t logStart = PlovLogSize();
    auto row = UploadRow(entries, {{"accSendDivSize", kBlock}, {"accLogLevel", 3}});
    ASSERT_NE(row, nullptr);
    RunOptions options;
    bool opened = false;
    options.onTick = [&](CTransportFileEntry& r) {
      if (opened || r.m_ullDoneBytes.load() < kFirst) return;
      testenv::WriteFile(handedOver, "");
      opened = true;
    };
    const Outcome out = RunRow(*row, options);
    EXPECT_TRUE(opened) << "the engine never handed the first file over";
    EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error) << ShutdownEvidence(logStart);
    EXPECT_EQ(engine_harness::CompareTrees(sent, store_), "") << "a cut file went through";
    EXPECT_EQ(out.doneBytes, total);
    EXPECT_EQ(out.warning, u"");
    EXPECT_EQ(Requests("RequestResumeSending").size(), 1u);
    EXPECT_EQ(Requests("Send").size(), 1u);
    peer_->Stop();
  }
}

// The server refuses one file of a folder's gather at its open: the others
// are stored whole, and the row's warning lists the refused one.
TEST_F(AccE2ETest, AGatherFileTheServerRefusesIsListed) {
  const fs::path folder = source_ / "tree";
  for (uint32_t i = 0; i < 3; ++i) {
    WritePatternFile(folder / (std::string(1, char('a' + i)) + ".txt"), 1000, i);
  }
  StartAcceleratedPeer({{"uploadDir", store_.string()}}, {{"refuseChildren", {"b.txt"}}});
  auto row = UploadRow({File(folder, "d", 3000, 3)});
  ASSERT_NE(row, nullptr);
  const Outcome out = RunRow(*row);
  EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
  EXPECT_NE(out.warning.find(Text(1414) + u"\n\n" + W(folder / "b.txt") + u"\n"),
            std::u16string::npos)
      << Narrow(out.warning);
  fs::remove(folder / "b.txt");
  EXPECT_EQ(engine_harness::CompareTrees(source_, store_), "");
  EXPECT_EQ(Requests("Send").size(), 1u);
}

// The peer never sees more data requests at once than the multiplicity,
// nor a block above the division size; with throughput control the cap
// holds over a run longer than one raise of the connection count.
TEST_F(AccE2ETest, TheMultiplicityCapsTheRequestsInFlight) {
  // On a round trip of 10 ms or more a READ whose last bytes are on their
  // way hands its place to the next block, which the server then counts
  // beside it; the round trip is pinned at a loopback's 1 ms, as a loaded
  // machine would measure more.
  const auto pinned = testenv::PinRoundTrip(1);
  struct Case {
    const char* name;
    int flowControl;
    bool upload;
  };
  for (const Case& c : {Case{"download, no throughput control", 2, false},
                        Case{"upload, no throughput control", 2, true},
                        Case{"download, throughput control", 1, false}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    // With throughput control, a file that three connections at the peer's
    // rate take over 10 s to move: the run outlasts a raise at any load.
    const uint64_t size = c.flowControl == 1 ? 12 << 20 : 6 << 20;
    WritePatternFile(source_ / "data.bin", size, 7);
    nlohmann::json acc = {{"connectionRate", c.flowControl == 1 ? 400000 : 2000000}};
    if (c.flowControl == 1) acc["qosGuarantee"] = 100000000;
    // Without throughput control, the data requests are held until the
    // peer has as many as the multiplicity at once, so that the cap is
    // reached whatever the load; a library that never sends that many
    // leaves the gate shut, and the row runs into the harness's bound.
    const char* command = c.upload ? "WRITE" : "READ";
    const fs::path gate = testenv::MakeDir("gates") / "full";
    if (c.flowControl == 2) {
      acc["faults"] = {
          {{"command", command}, {"fromPosition", 0}, {"kind", "held"}, {"gate", gate.string()}}};
    }
    // Throughput control raises the connection count while the rate stays
    // below the guarantee asked for.
    const nlohmann::json extra = {{"transportAccMultiplicity", 3},
                                  {"accFlowControl", c.flowControl},
                                  {"accQoSGuaranteeReq", 100000000},
                                  {"accRecvDivSize", 65536},
                                  {"accSendDivSize", 65536}};
    std::unique_ptr<CTransportFileEntry> row;
    if (c.upload) {
      StartAcceleratedPeer({{"uploadDir", store_.string()}}, acc);
      row = UploadRow({File(source_ / "data.bin", "f", size)}, extra);
    } else {
      StartAcceleratedPeer({{"downloadDir", source_.string()}}, acc);
      row = DownloadRow({{{"path", "data.bin"}, {"fileCount", 1}, {"size", size}}}, extra);
    }
    ASSERT_NE(row, nullptr);
    RunOptions options;
    options.onTick = [&](CTransportFileEntry&) {
      if (c.flowControl == 2 && !fs::exists(gate) && AccRequests(command).size() >= 3)
        testenv::WriteFile(gate, "");
    };
    const Outcome out = RunRow(*row, options);
    EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
    int most = 0;
    uint64_t longest = 0;
    for (const auto& r : AccRequests(command)) {
      most = std::max(most, r["note"].value("inFlight", 0));
      longest = std::max<uint64_t>(longest, r["note"].value("length", 0ull));
    }
    EXPECT_LE(most, 3);
    EXPECT_LE(longest, 65536u);
    if (c.flowControl == 2) {
      EXPECT_EQ(most, 3);  // the cap was reached, not merely never tried
    } else {
      // Throughput control raises the count as it measures; on a loaded
      // machine it may never need to, so only the cap and the length of
      // the run (longer than one raise) are checked.
      EXPECT_GT(out.elapsed.count(), 6000);
    }
    peer_->Stop();
  }
}

// The start check and the library keep one rule for the ring buffer, the
// block size and the time-outs: on either side of each limit, a value the
// check lets through runs through the library, and a value the library
// would refuse is refused by the check, naming it, before the library is
// asked. The round trip is pinned short, where the library chooses its
// largest blocks when none is given. "div" and "handle" stand for the
// direction's block size and handle time-out.
TEST_F(AccE2ETest, TheStartCheckAndTheLibraryAgreeAtEveryLimit) {
  const auto pinned = testenv::PinRoundTrip(1);
  struct Case {
    nlohmann::json values;
    const char* refused;  // the value the check refuses; null: the row runs
  } const cases[] = {
      // The ring holds the largest block the library chooses by itself.
      {{{"div", -1}, {"accMaximumBufferCapacity", 131072}}, "accMaximumBufferCapacity"},
      {{{"div", -1}, {"accMaximumBufferCapacity", 131073}}, nullptr},
      {{{"div", -1}, {"accMaximumBufferCapacity", 65536}}, "accMaximumBufferCapacity"},
      // Or the block given; a block of the other direction takes no room.
      {{{"div", 65536}, {"accMaximumBufferCapacity", 65536}}, nullptr},
      {{{"div", 65537}, {"accMaximumBufferCapacity", 65536}}, "accMaximumBufferCapacity"},
      {{{"div", 65537}, {"accMaximumBufferCapacity", 65537}}, nullptr},
      {{{"div", 1}, {"accMaximumBufferCapacity", 65536}}, nullptr},
      {{{"div", 0}}, "div"},
      {{{"div", 8388608}, {"accMaximumBufferCapacity", 4194304}}, "accMaximumBufferCapacity"},
      {{{"div", 8388608}, {"accMaximumBufferCapacity", 4194305}}, nullptr},
      {{{"div", 8388609}}, "div"},
      {{{"accMaximumBufferCapacity", 33554432}}, nullptr},
      {{{"accMaximumBufferCapacity", 33554433}}, "accMaximumBufferCapacity"},
      // -1 leaves a time-out to the library's default.
      {{{"accConnectTimeoutSec", -1}, {"handle", -1}}, nullptr},
      {{{"accConnectTimeoutSec", -2}}, "accConnectTimeoutSec"},
      {{{"accConnectTimeoutSec", 0}}, nullptr},
      {{{"handle", -2}}, "handle"},
      {{{"handle", 0}}, "handle"},
      {{{"handle", 1}}, nullptr},
  };
  for (const Case& c : cases) {
    for (const bool upload : {false, true}) {
      SCOPED_TRACE(c.values.dump() + (upload ? " upload" : " download"));
      SetUp();
      auto name = [upload](const std::string& key) -> std::string {
        if (key == "div") return upload ? "accSendDivSize" : "accRecvDivSize";
        if (key == "handle") return upload ? "accSendHandleTimeoutSec" : "accRecvHandleTimeoutSec";
        return key;
      };
      nlohmann::json extra = {{"transportAccMultiplicity", 2}};
      for (const auto& [key, value] : c.values.items()) extra[name(key)] = value;
      WritePatternFile(source_ / "one.bin", 100, 5);
      std::unique_ptr<CTransportFileEntry> row;
      if (upload) {
        StartAcceleratedPeer({{"uploadDir", store_.string()}});
        row = UploadRow({File(source_ / "one.bin", "f", 100)}, extra);
      } else {
        StartAcceleratedPeer({{"downloadDir", source_.string()}});
        row = OneFileRow("one.bin", extra);
      }
      ASSERT_NE(row, nullptr);
      const Outcome out = RunRow(*row);
      if (c.refused != nullptr) {
        const std::string field = name(c.refused);
        EXPECT_EQ(out.status, CRITICAL_ERROR);
        EXPECT_EQ(out.error, Text(upload ? 1402 : 1405) + u"\r\n[" + Wide(field) + u"=" +
                                 Wide(extra[field].dump()) + u"]");
        EXPECT_TRUE(AccRequests("OPEN").empty());
      } else {
        EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
        EXPECT_FALSE(AccRequests("OPEN").empty());
        EXPECT_EQ(testenv::ReadFile(upload ? store_ / "one.bin" : base_ / "M" / "one.bin"),
                  testenv::ReadFile(source_ / "one.bin"));
      }
      peer_->Stop();
    }
  }
}

// The library's log lies in the per-user log folder at the row's level and
// never holds the transfer session id: a row at level 4 has the library's
// DEBUG lines written, one at level 2 none.
TEST_F(AccE2ETest, TheLibraryLogsToPlovLogAtTheRowsLevelWithoutTheSessionId) {
  WritePatternFile(source_ / "one.bin", 300000, 1);
  StartAcceleratedPeer({{"downloadDir", source_.string()}});
  const fs::path log = fs::path(Narrow(platform::UserLogFolderW())) / "plov.log";
  struct Case {
    int level;
    bool debug;
  };
  for (const Case c : {Case{2, false}, Case{4, true}}) {
    SCOPED_TRACE(c.level);
    std::error_code ec;
    const uint64_t before = fs::exists(log) ? fs::file_size(log, ec) : 0;
    base_ = testenv::MakeDir("base");
    auto row = DownloadRow({{{"path", "one.bin"}, {"fileCount", 1}, {"size", 300000}}},
                           {{"accLogLevel", c.level}});
    ASSERT_NE(row, nullptr);
    const Outcome out = RunRow(*row);
    EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
    // What the library wrote during this row.
    std::ifstream in(log);
    ASSERT_TRUE(in.good()) << log;
    std::stringstream whole;
    whole << in.rdbuf();
    const std::string text = whole.str().substr(std::min<uint64_t>(before, whole.str().size()));
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find("DEBUG") != std::string::npos, c.debug);
    const auto results = Requests("NotifyReceivingResult");
    ASSERT_FALSE(results.empty());
    const std::string id = SessionIdOf({results.back()});
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(whole.str().find(id), std::string::npos);
  }
}

// Sends a row's line-protocol requests to the peer whatever port their URL
// names, so that only the library meets the port in the row's server URL.
class ToPeer : public platform::http::Internet {
 public:
  // caFile: an extra authority that the row's sessions trust.
  explicit ToPeer(uint16_t port, std::string caFile = {}) : port_(port), caFile_(caFile) {}
  std::unique_ptr<platform::http::Session> openSession(std::u16string_view agent) override {
    auto session =
        std::make_unique<Session>(platform::http::SystemInternet().openSession(agent), port_);
    if (!caFile_.empty()) session->setCaFile(caFile_);
    return session;
  }
  bool setCookie(std::u16string_view url, std::u16string_view name,
                 std::u16string_view value) override {
    return platform::http::SystemInternet().setCookie(url, name, value);
  }

 private:
  class Session : public platform::http::Session {
   public:
    Session(std::unique_ptr<platform::http::Session> session, uint16_t port)
        : session_(std::move(session)), port_(port) {}
    void setTimeouts(const platform::http::Timeouts& t) override { session_->setTimeouts(t); }
    platform::http::Timeouts timeouts() const override { return session_->timeouts(); }
    void setCredentialProvider(platform::http::CredentialProvider* p) override {
      session_->setCredentialProvider(p);
    }
    void setCaFile(const std::string& path) override { session_->setCaFile(path); }
    std::unique_ptr<platform::http::Connection> connect(platform::http::Scheme scheme,
                                                        std::u16string_view host,
                                                        uint16_t) override {
      return session_->connect(scheme, host, port_);
    }

   private:
    std::unique_ptr<platform::http::Session> session_;
    uint16_t port_;
  };
  uint16_t port_;
  std::string caFile_;
};

// A find against a port where nothing listens ends the pass with a
// temporary error once the set-up time-out has passed; the log shows the
// library's time-out error, not a missing library.
TEST_F(AccE2ETest, AFindWhereNothingListensStopsThePassForALaterOne) {
  WritePatternFile(source_ / "one.bin", 1000, 1);
  StartAcceleratedPeer({{"downloadDir", source_.string()}});
  ToPeer network(uint16_t(peer_->port()));
  auto row = OneFileRow("one.bin", {{"accConnectTimeoutSec", 2}}, &network);
  ASSERT_NE(row, nullptr);
  bool temporary = false;
  RunOptions options;
  options.onTick = [&temporary](CTransportFileEntry& r) {
    if (r.GetStatus() != TEMPORARY_ERROR) return;
    temporary = true;
    r.SetStatus(DELETING);
  };
  RunRow(*row, options);
  EXPECT_TRUE(temporary);
  EXPECT_EQ(Requests("RequestReceiving").size(), 1u);
  EXPECT_GT(env_.CountInLog("PLOVFindFirstFileScatter failed (12002)"), 0);
  EXPECT_EQ(env_.CountInLog("(1114)"), 0);
}

// Only the test authority makes the peer's certificate good: the library
// that does not trust it never reaches the acceleration role.
TEST_F(AccE2ETest, HttpsWorksOnlyWithTheTestAuthority) {
  peer_harness::TestCerts certs;
  ASSERT_TRUE(peer_harness::MakeTestCerts(testenv::MakeDir("certs"), &certs));
  tls_ = certs;
  const uint64_t size = MakeTree(source_ / "tree", 20, true);
  StartAcceleratedPeer({{"downloadDir", source_.string()}});
  const std::vector<nlohmann::json> paths = {
      {{"path", "tree"}, {"fileCount", CountFiles(source_ / "tree")}, {"size", size}}};
  {
    // The line protocol trusts the authority; the library does not.
    ToPeer network(uint16_t(peer_->port()), certs.ca.string());
    std::string error;
    auto row = engine_harness::MakeDownloadRow(
        DownloadReply("M", 0, paths, {{"accConnectTimeoutSec", 2}}), W(base_), &error, &network);
    ASSERT_NE(row, nullptr) << error;
    // The pass ends without data; a row stopped for a later pass is not
    // waited on further.
    RunOptions options;
    options.onTick = [](CTransportFileEntry& r) {
      if (r.GetStatus() == TEMPORARY_ERROR) r.SetStatus(DELETING);
    };
    const Outcome out = RunRow(*row, options);
    EXPECT_NE(out.status, COMPLETED);
    EXPECT_EQ(Requests("RequestReceiving").size(), 1u);
    EXPECT_TRUE(AccRequests("OPEN").empty());
    EXPECT_FALSE(fs::exists(base_ / "M"));
  }
  // The user's setting names the authority: the library's sessions read it
  // under the settings' lock, while the environment stays as the process
  // began (its threads read proxies from it).
  ASSERT_TRUE(platform::ProcessSettings().SetString(u"HTTP", u"CAFile", W(certs.ca)));
  auto row = DownloadRow(paths);
  ASSERT_NE(row, nullptr);
  const Outcome out = RunRow(*row);
  EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
  EXPECT_EQ(engine_harness::CompareTrees(source_, base_ / "M"), "");
  EXPECT_FALSE(AccRequests("READ").empty());
}

// The table of hostile names that the line protocol is held to: names the
// library passes over are listed just as those the engine refuses.
TEST_F(AccE2ETest, TheHostileNamesTableThroughTheLibrary) {
  WriteHostileEntry(source_);
  nlohmann::json renames = nlohmann::json::object();
  size_t n = 0;
  for (const HostileName& h : kHostileNames) {
    renames["E/f" + std::to_string(++n) + ".bin"] = std::string("E/") + h.sent;
  }
  StartAcceleratedPeer({{"downloadDir", source_.string()}}, {{"findRenames", renames}});
  const fs::path root = testenv::MakeDir("root");
  base_ = root / "base";
  fs::create_directories(base_);
  auto row = DownloadRow(
      {{{"path", "E"}, {"fileCount", std::size(kHostileNames)}, {"size", HostileEntrySize()}}});
  ASSERT_NE(row, nullptr);
  ExpectHostileNamesHeld(RunRow(*row), root, source_);
}

// The lines of the library's log holding `text`.
int PlovLogCount(const fs::path& log, const std::string& text) {
  std::ifstream in(log);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  return n;
}

// Deleting a transfer (as the transfer manager does when it quits) ends the
// call into the library its worker waits in within a moment, and the row
// keeps the deletion's "[cancelled]": an open that retries against a port
// where nothing listens (set-up time-out 20 s), reads that wait for blocks
// the server holds back, and a close the server does not answer.
TEST_F(AccE2ETest, DeletingATransferEndsTheCallItWaitsInTheLibrary) {
  WritePatternFile(source_ / "big.bin", 1 << 20, 1);
  WritePatternFile(source_ / "small.bin", 1000, 2);
  // Held until the peer stops: only the deletion ends the call. The
  // requests are picked by what they carry (`which`: "from" and "times",
  // or "fromPosition"), never by the order in which they arrive.
  auto held = [](const char* command, nlohmann::json which) {
    which["command"] = command;
    which["kind"] = "held";
    return nlohmann::json{{"faults", {which}}};
  };
  // Whether the peer holds a request of the command: it logs one as it
  // arrives, and the call waits for its answer.
  auto holds = [this](const char* command) {
    for (const auto& r : AccRequests(command)) {
      if (r["fault"].is_object() && r["fault"].contains("heldUntil")) return true;
    }
    return false;
  };
  // With no server there, nothing holds the open: the library's log tells
  // that it has tried twice since the case began.
  int opensBefore = 0;
  struct Case {
    const char* name;
    const char* path;
    nlohmann::json acceleration;
    bool nothingListens;
    std::function<bool(CTransportFileEntry&)> waiting;  // the worker waits in the call
  };
  const Case cases[] = {
      {"an open that retries", "small.bin", nlohmann::json::object(), true,
       [&opensBefore](CTransportFileEntry&) {
         return PlovLogCount(PlovLog(), "PLOV[0400]") - opensBefore >= 2;
       }},
      // Every block past the file's start is held, whichever READ asks
      // for it (a READ of the start that goes again is served): the row
      // has its first bytes, and a READ of the rest waits.
      {"reads without data", "big.bin", held("READ", {{"fromPosition", 1}}), false,
       [&holds](CTransportFileEntry& r) { return r.m_ullDoneBytes.load() > 0 && holds("READ"); }},
      {"a close without an answer", "small.bin", held("CLOSE", {{"from", 1}, {"times", 100000}}),
       false, [&holds](CTransportFileEntry&) { return holds("CLOSE"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    opensBefore = PlovLogCount(PlovLog(), "PLOV[0400]");
    base_ = testenv::MakeDir(std::string("base-") + std::to_string(&c - cases));
    StartAcceleratedPeer({{"downloadDir", source_.string()}}, c.acceleration);
    ToPeer network(uint16_t(peer_->port()));
    auto row = OneFileRow(
        c.path, {{"accConnectTimeoutSec", 20}, {"accLogLevel", 4}, {"transportAccMultiplicity", 1}},
        c.nothingListens ? &network : nullptr);
    ASSERT_NE(row, nullptr);
    RunOptions options;
    options.deleteWhen = c.waiting;
    const Outcome out = RunRow(*row, options);
    EXPECT_FALSE(out.timedOut);
    EXPECT_LT(out.deletion, std::chrono::seconds(3));
    EXPECT_EQ(out.status, CRITICAL_ERROR);
    EXPECT_EQ(out.error, Text(1405) + u"\r\n[cancelled]");
    EXPECT_EQ(out.temporaryErrors, 0);
    peer_->Stop();
  }
}

// The user's Delete of a row whose open retries against a port where
// nothing listens: the row goes within a moment, not after the set-up
// time-out.
TEST_F(AccE2ETest, ADeletedRowDoesNotWaitOutTheOpen) {
  WritePatternFile(source_ / "one.bin", 1000, 1);
  StartAcceleratedPeer({{"downloadDir", source_.string()}});
  ToPeer network(uint16_t(peer_->port()));
  auto row = OneFileRow("one.bin", {{"accConnectTimeoutSec", 20}, {"accLogLevel", 4}}, &network);
  ASSERT_NE(row, nullptr);
  std::chrono::steady_clock::time_point deleted{};
  RunOptions options;
  options.onTick = [&deleted](CTransportFileEntry& r) {
    if (deleted == std::chrono::steady_clock::time_point{} &&
        PlovLogCount(PlovLog(), "PLOV[0400]") >= 2) {
      r.SetStatus(DELETING);
      deleted = std::chrono::steady_clock::now();
    }
  };
  const Outcome out = RunRow(*row, options);
  ASSERT_NE(deleted, std::chrono::steady_clock::time_point{});
  EXPECT_LT(std::chrono::steady_clock::now() - deleted, std::chrono::seconds(3));
  EXPECT_EQ(out.status, COLLECTION);
}

// A Delete at every moment of a row's life, over the line protocol and
// through the library, both ways: the row ends in COLLECTION within a
// moment of the Delete, whatever the worker was doing and whichever side
// wrote last. The peer holds each moment open on a gate that the test opens
// only once it has given the Delete: a request it does not answer, blocks
// it holds back, a block after which it shuts the session down (its
// acknowledgement held, so that the library's release of the handle waits),
// a failure whose report it holds. A busy machine makes a case slower; it
// cannot move the Delete out of its moment.
struct DeleteWay {
  bool accelerated;
  bool upload;
};

class DeleteAtEveryMomentTest : public AccE2ETest, public ::testing::WithParamInterface<DeleteWay> {
 protected:
  // One moment: the peer's sections, the row's extra settings, and when the
  // Delete comes. The sections may name the moment's gates (Gate()): "held"
  // opens once the Delete is given; "start", when a moment needs one, once
  // `start` holds, to let the peer go on into the moment.
  struct Moment {
    const char* name;
    nlohmann::json transfer;      // added to the transfer role's section
    nlohmann::json acceleration;  // the acceleration role's section
    nlohmann::json extra;         // the row's settings
    std::function<bool(CTransportFileEntry&)> now;
    // The moment may be over before the Delete comes (a release whose
    // acknowledgement the peer answers at once): a Delete that finds the
    // row failed leaves it so, as the list removes such a row at once.
    bool mayPass = false;
    std::function<bool(CTransportFileEntry&)> start = nullptr;
  };

  // The gate of the moment numbered `n` (from 1) that opens at `what`.
  std::string Gate(size_t n, const char* what) const {
    return (gates_ / (std::to_string(n) + "-" + what)).string();
  }

  // The data method of the way: the line protocol's, or the library's block.
  const char* DataMethod() const {
    if (GetParam().accelerated) return GetParam().upload ? "WRITE" : "READ";
    return GetParam().upload ? "SendFileEntity" : "ReceiveFileEntity";
  }

  // The acknowledgements of the server's shutdown that the peer holds.
  bool AckHeld() const {
    for (const auto& r : AccRequests("MSG")) {
      if (r["note"].value("ackHeld", false)) return true;
    }
    return false;
  }

  std::vector<Moment> Moments() {
    const bool acc = GetParam().accelerated;
    const bool upload = GetParam().upload;
    const std::string first = upload ? "RequestSending" : "RequestReceiving";
    std::vector<Moment> moments;
    // The gate of the moment about to be added.
    const auto gate = [&moments, this](const char* what) { return Gate(moments.size() + 1, what); };
    // Line-protocol requests of a method, the first `skip` let through.
    const auto heldLine = [&gate](const std::string& method, int skip) {
      return nlohmann::json{{"method", method},
                            {"kind", "held"},
                            {"gate", gate("held")},
                            {"skip", skip},
                            {"times", 100000}};
    };
    // Requests of a library command from the `from`th on.
    const auto heldAcc = [](const std::string& command, int from, const std::string& at) {
      return nlohmann::json{
          {"command", command}, {"from", from}, {"times", 100000}, {"kind", "held"}, {"gate", at}};
    };
    // The data blocks past the fourth, by their place in the file whatever
    // the order they arrive in: the first ones are served, so the engine has
    // data to read (or its writes taken) before the moment.
    const auto heldPastFour = [this](const std::string& at) {
      return nlohmann::json{{"command", DataMethod()},
                            {"fromPosition", 4 * kMomentBlock},
                            {"kind", "held"},
                            {"gate", at}};
    };
    const auto logged = [this](const std::string& text) {
      return [this, text](CTransportFileEntry&) { return Logged(text); };
    };
    moments.push_back({"before the reply to the first request",
                       {{"faults", {heldLine(first, 0)}}},
                       {},
                       {},
                       [this, first](CTransportFileEntry&) { return !Requests(first).empty(); }});
    if (acc) {
      moments.push_back({"during the open",
                         {},
                         {{"faults", {heldAcc("OPEN", 1, gate("held"))}}},
                         {},
                         [this](CTransportFileEntry&) { return !AccRequests("OPEN").empty(); }});
    }
    // The first data arrived; the rest is held.
    moments.push_back(
        {"in the middle of the data",
         acc ? nlohmann::json::object() : nlohmann::json{{"faults", {heldLine(DataMethod(), 1)}}},
         acc ? nlohmann::json{{"faults", {heldPastFour(gate("held"))}}} : nlohmann::json::object(),
         {},
         [](CTransportFileEntry& r) { return r.m_ullDoneBytes.load() > 0; }});
    if (acc) {
      // Blocks the server does not answer time the handle out, which
      // stops the row for a later pass (which never comes here).
      moments.push_back({"in a temporary error",
                         {},
                         {{"faults", {heldPastFour(gate("held"))}}},
                         {{"accRecvHandleTimeoutSec", 2}, {"accSendHandleTimeoutSec", 2}},
                         [](CTransportFileEntry& r) { return r.GetStatus() == TEMPORARY_ERROR; }});
    } else {
      // The pause is the row's own, ten minutes, far past the run's bound;
      // only the Delete cuts it short.
      moments.push_back(
          {"in a retry pause",
           {{"faults", {{{"method", DataMethod()}, {"kind", "http500"}, {"times", 100000}}}}},
           {},
           {{"transferRetryIntervalSec", 600}, {"transferRetryCount", 5}},
           logged("RETRY BLOCK TRANSFER DUE TO NETWORK IO ERROR.")});
    }
    // The server shuts the session down at the fifth block, and the blocks
    // past the fourth are held until the moment's start. A download's
    // shutdown comes only once the engine reads the file: earlier, the
    // library's find call could meet it and let the handle go by itself,
    // with nothing left to release. An upload's falls on the fifth block,
    // whose answer reaches the library only once the engine has handed it
    // the whole file: the library's close meets the shutdown.
    const auto shutdownAtTheFifth = [&](nlohmann::json shutdown) {
      if (upload) {
        shutdown["atPosition"] = 4 * kMomentBlock;
      } else {
        shutdown["afterBlocks"] = 4;
        shutdown["gate"] = gate("start");
      }
      return nlohmann::json{{"faults", {heldPastFour(gate("start"))}},
                            {"shutdown", std::move(shutdown)}};
    };
    // The start of such a moment: the engine reads, or the library holds the
    // whole file.
    const auto started = [upload](CTransportFileEntry& r) {
      return upload ? r.m_ullDoneBytes.load() >= kMomentFile : r.m_ullDoneBytes.load() > 0;
    };
    if (!upload) {
      // The failure is put; its report to the server is held.
      nlohmann::json transfer = {{"faults", {heldLine("NotifyReceivingResult", 0)}}};
      nlohmann::json acceleration = nlohmann::json::object();
      std::function<bool(CTransportFileEntry&)> start = nullptr;
      if (acc) {
        acceleration = shutdownAtTheFifth({{"code", 999}, {"text", "no more"}});
        start = started;
      } else {
        transfer["faults"].push_back(
            {{"method", DataMethod()}, {"kind", "ifCode"}, {"code", 999}, {"skip", 2}});
      }
      moments.push_back({"between a failure and the row's status",
                         transfer,
                         acceleration,
                         {},
                         [this](CTransportFileEntry&) {
                           return Logged("TRANSFER FAILED (") &&
                                  !Requests("NotifyReceivingResult").empty();
                         },
                         false,
                         start});
    }
    if (acc) {
      // The peer answers the acknowledgement at once: the release may be
      // over before a tick sees it, which is right.
      moments.push_back({"while the library releases a handle the server shut down",
                         {},
                         shutdownAtTheFifth({{"code", 999}, {"text", "no more"}}),
                         {},
                         logged("TRANSFER FAILED (999, no more)."),
                         true,
                         started});
      // The release waits for the acknowledgement the peer holds, but no
      // longer than the engine offers it (then the handle goes without
      // waiting for the held request): a Delete that comes after that
      // finds the row failed.
      moments.push_back(
          {"while the library releases a handle the server shut down, its "
           "acknowledgement held",
           {},
           shutdownAtTheFifth(
               {{"code", 999}, {"text", "no more"}, {"holdAck", true}, {"ackGate", gate("held")}}),
           {},
           [this](CTransportFileEntry&) {
             return Logged("TRANSFER FAILED (999, no more).") && AckHeld();
           },
           true,
           started});
    }
    return moments;
  }

  // The block size of every moment's row, both ways, and the size of its
  // one file.
  static constexpr uint64_t kMomentBlock = 65536;
  static constexpr uint64_t kMomentFile = 3 << 20;

  // Whether the engine logged the text since the current moment began.
  bool Logged(const std::string& text) const {
    return env_.LogText().find(text, logStart_) != std::string::npos;
  }
  size_t logStart_ = 0;
  fs::path gates_;
};

TEST_P(DeleteAtEveryMomentTest, TheRowEndsInCollection) {
  const bool upload = GetParam().upload;
  gates_ = testenv::MakeDir("gates");
  size_t n = 0;
  for (const Moment& m : Moments()) {
    SCOPED_TRACE(m.name);
    SetUp();
    logStart_ = env_.LogText().size();
    const std::string id = std::to_string(++n);
    WritePatternFile(source_ / ("data" + id + ".bin"), kMomentFile, uint32_t(n));
    nlohmann::json transfer = m.transfer.is_null() ? nlohmann::json::object() : m.transfer;
    transfer[upload ? "uploadDir" : "downloadDir"] = (upload ? store_ : source_).string();
    if (GetParam().accelerated) {
      StartAcceleratedPeer(transfer,
                           m.acceleration.is_null() ? nlohmann::json::object() : m.acceleration);
    } else {
      StartPeer(transfer);
    }
    nlohmann::json extra = m.extra.is_null() ? nlohmann::json::object() : m.extra;
    extra["accRecvDivSize"] = kMomentBlock;
    extra["accSendDivSize"] = kMomentBlock;
    extra["accLogLevel"] = 3;
    const std::string name = "data" + id + ".bin";
    auto row =
        upload ? UploadRow({File(source_ / name, "f", kMomentFile)}, extra)
               : DownloadRow({{{"path", name}, {"fileCount", 1}, {"size", kMomentFile}}}, extra);
    ASSERT_NE(row, nullptr);
    std::chrono::steady_clock::time_point deleted{};
    int foundAtDelete = PREPARATION;
    bool started = !m.start;
    RunOptions options;
    // No case resumes: a temporary error is where the Delete comes.
    options.temporaryErrorDelay = std::chrono::hours(1);
    options.timeout = std::chrono::seconds(60);
    options.onTick = [&](CTransportFileEntry& r) {
      if (!started && m.start(r)) {
        started = true;
        testenv::WriteFile(Gate(n, "start"), "");
      }
      if (deleted != std::chrono::steady_clock::time_point{} || !started || !m.now(r)) return;
      // As the list's Delete does it.
      r.SetStatusUnless(DELETING, {COMPLETED, CRITICAL_ERROR, COLLECTION, DELETING},
                        &foundAtDelete);
      deleted = std::chrono::steady_clock::now();
      testenv::WriteFile(Gate(n, "held"), "");
    };
    const Outcome out = RunRow(*row, options);
    if (m.mayPass &&
        (deleted == std::chrono::steady_clock::time_point{} || foundAtDelete == CRITICAL_ERROR)) {
      // The release was over, and the row failed, before the Delete came:
      // nothing was left to delete.
      EXPECT_EQ(out.status, CRITICAL_ERROR);
      peer_->Stop();
      continue;
    }
    ASSERT_NE(deleted, std::chrono::steady_clock::time_point{})
        << "the moment never came: " << Narrow(CTransportFileEntry::StatusText(out.status)) << " "
        << Narrow(out.error);
    EXPECT_NE(foundAtDelete, COMPLETED) << "the Delete came too late";
    EXPECT_NE(foundAtDelete, CRITICAL_ERROR) << "the Delete came too late";
    EXPECT_EQ(out.status, COLLECTION) << Narrow(CTransportFileEntry::StatusText(out.status));
    EXPECT_FALSE(out.timedOut);
    // What is held opens with the Delete: the row goes within a moment (a
    // bound against a hang, generous for a sanitizer build on a busy
    // machine).
    EXPECT_LT(std::chrono::steady_clock::now() - deleted, std::chrono::seconds(20));
    peer_->Stop();
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, DeleteAtEveryMomentTest,
                         ::testing::Values(DeleteWay{false, false}, DeleteWay{false, true},
                                           DeleteWay{true, false}, DeleteWay{true, true}),
                         [](const ::testing::TestParamInfo<DeleteWay>& info) {
                           return std::string(info.param.accelerated ? "Accelerated" : "Line") +
                                  (info.param.upload ? "Upload" : "Download");
                         });

}  // namespace
}  // namespace linetest
