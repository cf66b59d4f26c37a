// A folder downloaded by find and scatter through the module table of the
// built library, as the transfer manager does, at every thread maximum:
// every byte arrives, and the READ-AHEAD requests stay a small share of
// the READs, both against a server that announces the stream's end at the
// OPEN and against one that reveals its stream only as READ-AHEAD requests
// ask for it.

#include <random>

#include "plov_gs/peer_fixture.h"

namespace plovgs {
namespace {

constexpr uint32_t kBlock = 65536;
// What one READ-AHEAD reveals of the stream where the server reveals it.
constexpr uint32_t kReveal = 4 * kBlock;

std::string Bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = char(gen());
  return out;
}

// Relative path -> content: files of a few blocks, small ones between
// them.
std::map<std::string, std::string> MakeFolder(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (int i = 0; i < 5; ++i)
    tree["big" + std::to_string(i) + ".bin"] = Bytes(3 * kBlock + 1000 * size_t(i), uint32_t(i));
  for (int i = 0; i < 20; ++i)
    tree["small/s" + std::to_string(i) + ".txt"] = Bytes(size_t(100 + i), uint32_t(100 + i));
  for (const auto& [name, data] : tree) {
    fs::create_directories((root / name).parent_path());
    testenv::WriteFile(root / name, data);
  }
  return tree;
}

// The peer's log entries of one command.
size_t Count(const std::vector<json>& log, const char* command) {
  size_t n = 0;
  for (const json& e : log)
    n += e["note"].is_object() && e["note"].value("command", "") == command ? 1 : 0;
  return n;
}

TEST_F(PeerFixture, AFindDownloadReadsAtEveryThreadMaximumWithFewReadAheads) {
  // A loaded machine measures longer round trips, from which the handle
  // would overlap reads or fit its blocks to the ring: pinned at a
  // loopback's.
  const auto pinned = testenv::PinRoundTrip(1);
  plovtest::PlovModule module;
  ASSERT_TRUE(module.Load());
  ASSERT_TRUE(module.Startup());
  api_ = Api::FromTable(module);
  const auto tree = MakeFolder(root_ / "down" / "folder");
  struct Case {
    uint32_t threads;
    uint32_t reveal;  // 0: the end is announced at the OPEN
  };
  const Case cases[] = {{1, 0}, {2, 0}, {32, 0}, {1, kReveal}, {2, kReveal}, {32, kReveal}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, reveal " << c.reveal);
    // What a server grants: the thread maximum within as many connections,
    // no flow control to lower it, 64 KiB blocks in a ring of many.
    for (auto [id, value] :
         {std::pair{PLOVOptionMaxConnections, c.threads},
          std::pair{PLOVOptionMaxThreads, c.threads}, std::pair{PLOVOptionReadBlockSize, kBlock},
          std::pair{PLOVOptionRingBufferSize, 64 * kBlock},
          std::pair{PLOVOptionFlowControl, 0xFFFFFFFFu}})
      ASSERT_TRUE(module.SetOption(nullptr, uint32_t(id), &value, 4u)) << id;
    log_ = testenv::Root() / ("peer-log-" + std::to_string(++n) + ".jsonl");
    json section = json::object();
    if (c.reveal != 0) section["readAheadReveals"] = c.reveal;
    StartPeer(section);
    const fs::path dest = testenv::MakeDir("download-" + std::to_string(n));
    std::map<std::string, Found> found;
    FindInto(Url("down/folder"), dest, &found);
    peer_.Stop();
    for (const auto& [name, data] : tree) {
      const std::string listed = "folder/" + name;
      ASSERT_TRUE(found.count(listed)) << listed;
      EXPECT_EQ(testenv::ReadFile(dest / listed), data) << listed;
    }
    const std::vector<json> log = Log();
    const size_t reads = Count(log, "READ"), readAheads = Count(log, "READ-AHEAD");
    // Each READ-AHEAD asks only while the end is unknown and the reader has
    // taken what is known; against the revealing server each reveals four
    // blocks of the stream, so that a quarter of the READs (one more for a
    // stream that does not end on such a boundary) is what they may take.
    EXPECT_GT(reads, 0u);
    EXPECT_LE(readAheads * 4, reads + 4) << readAheads << " READ-AHEAD, " << reads << " READ";
    if (c.reveal == 0) {
      EXPECT_EQ(readAheads, 0u) << "the end was known from the OPEN on";
    }
  }
  module.Cleanup();
  EXPECT_TRUE(module.FreeTable());
}

}  // namespace
}  // namespace plovgs
