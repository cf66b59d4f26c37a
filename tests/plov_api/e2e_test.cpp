// The file functions through the module table of the built library against
// the test peer's acceleration role on 127.0.0.1: files up and down arrive
// byte-identical, text messages travel both ways, the statistics match the
// bytes moved, and a shutdown the server never takes still releases the
// handle and its threads.

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/sync.h"
#include "plov/plov_api.h"
#include "plov/wire/plov_codec.h"
#include "plov_api/plov_module.h"
#include "support/test_env.h"
#include "testing/peer/harness/peer_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kFlags = FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL;
constexpr size_t kBlock = 262144;  // the block size picked for a loopback round trip

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& ch : out) ch = char(gen());
  return out;
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Threads of this process. A first thread is started and ended before the
// first count, so that threads a runtime starts with the first one (such as
// a sanitizer's) are already there.
int ThreadCount() {
  static const bool warm = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warm;
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Waits up to the limit for the condition.
template <typename F>
bool WaitFor(F done, int seconds = 20) {
  auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class PlovFileE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    threadsBefore_ = ThreadCount();
    root_ = testenv::MakeDir("peer-root");
    log_ = testenv::Root() / "peer-log.jsonl";
    ASSERT_TRUE(lib_.Load()) << platform::GetLastError();
    ASSERT_TRUE(lib_.Startup());
    // The library log at its most detailed level, where the programs keep
    // it; the session text of option 33 is a secret it must never hold.
    const std::u16string plovLog = (testenv::LogFolder() / "plov.log").u16string();
    ASSERT_TRUE(lib_.SetOption(nullptr, uint32_t(PLOVOptionLogFile), plovLog.c_str(),
                               uint32_t(plovLog.size())));
    const uint32_t mostDetailed = 1;
    ASSERT_TRUE(lib_.SetOption(nullptr, uint32_t(PLOVOptionLogLevel), &mostDetailed, 4u));
    const std::u16string session = u"FTSID0e2eSessionText0123456789abcdefghijklmn";
    ASSERT_TRUE(lib_.SetOption(nullptr, uint32_t(PLOVOptionOpenText), session.c_str(),
                               uint32_t(session.size())));
    testenv::RegisterSecret("FileTransfer-SessionID (option 33)", session);
  }
  void TearDown() override {
    if (lib_.table()) {
      lib_.Cleanup();
      EXPECT_TRUE(lib_.FreeTable());
    }
    peer_.Stop();
    // The process ends only once the library's threads have: LeakSanitizer's
    // exit check fails when a thread is still ending while it runs.
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= threadsBefore_; }, 30))
        << ThreadCount() << " threads, " << threadsBefore_ << " before the test";
  }
  int threadsBefore_ = 0;

  void StartPeer(json section = json::object()) {
    section["root"] = root_.string();
    fs::path file = testenv::Root() / "scenario.json";
    testenv::WriteFile(file, json{{"acceleration", section}}.dump());
    ASSERT_TRUE(peer_.Start({"--roles", "acceleration", "--port", "0", "--scenario", file.string(),
                             "--log", log_.string()}))
        << peer_.error();
  }

  std::u16string Url(const std::string& path) const {
    return u"plov://127.0.0.1:" + Wide(std::to_string(peer_.port())) + Wide(path);
  }

  HANDLE OpenWrite(const std::string& path) {
    return lib_.CreateFile(Url(path).c_str(), GENERIC_WRITE, 0u, nullptr, CREATE_ALWAYS, kFlags,
                           nullptr, nullptr);
  }
  HANDLE OpenRead(const std::string& path) {
    return lib_.CreateFile(Url(path).c_str(), GENERIC_READ, 0u, nullptr, OPEN_EXISTING, kFlags,
                           nullptr, nullptr);
  }

  // Hands every byte to the handle; writes take what the buffer has room
  // for.
  bool WriteAll(HANDLE h, const std::string& data) {
    size_t done = 0;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (done < data.size()) {
      if (Clock::now() > deadline) return false;
      uint32_t piece = uint32_t(std::min<size_t>(data.size() - done, 100000));
      uint32_t written = 0;
      if (!lib_.WriteFile(h, data.data() + done, piece, &written, nullptr)) return false;
      done += written;
    }
    return true;
  }

  // Reads the whole file; a read that finds nothing yet returns 0 bytes.
  bool ReadAll(HANDLE h, uint64_t size, std::string* out) {
    out->assign(size_t(size), '\0');
    uint64_t done = 0;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (done < size) {
      if (Clock::now() > deadline) return false;
      uint32_t piece = uint32_t(std::min<uint64_t>(size - done, 65536));
      uint32_t got = 0;
      if (!lib_.ReadFile(h, out->data() + done, piece, &got, nullptr)) return false;
      done += got;
    }
    return true;
  }

  // Puts `data` on the peer as `name` and reads it back whole through a
  // handle, which it returns open (invalid when anything failed).
  HANDLE ServeAndReadBack(const std::string& name, const std::string& data) {
    testenv::WriteFile(root_ / name, data);
    HANDLE down = OpenRead("/" + name);
    EXPECT_NE(down, INVALID_HANDLE_VALUE) << platform::GetLastError();
    std::string back;
    if (down == INVALID_HANDLE_VALUE || !ReadAll(down, data.size(), &back) || back != data) {
      ADD_FAILURE() << "the file did not come back whole";
      if (down != INVALID_HANDLE_VALUE) lib_.ShutdownHandle(down, 1, nullptr, 0);
      return INVALID_HANDLE_VALUE;
    }
    return down;
  }

  uint64_t Statistic(HANDLE h, uint32_t id) {
    uint64_t v = 0;
    uint32_t length = 0;
    EXPECT_TRUE(lib_.QueryStatistics(h, id, &v, &length)) << id << " " << platform::GetLastError();
    return length == 4 ? uint64_t(uint32_t(v)) : v;
  }

  // Whether the handle is still registered (a released one is refused).
  bool Registered(HANDLE h) {
    uint8_t flag = 0;
    uint32_t length = 4;
    if (lib_.QueryShutdownState(h, uint32_t(PLOVShutdownByLocal), &flag, &length)) return true;
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_HANDLE);
    return false;
  }

  fs::path root_;
  fs::path log_;
  peer_harness::PeerProcess peer_;
  plovtest::PlovModule lib_;

  // Moves one file of three blocks up and down for each ring size under the
  // given grants, stops the peer, and returns the largest WRITE and READ it
  // saw for each file.
  std::vector<std::pair<uint64_t, uint64_t>> LargestRequestsPerRing(
      const std::vector<uint32_t>& rings, uint32_t threads, uint32_t block);
};

TEST_F(PlovFileE2E, FilesGoUpAndComeDownByteIdentical) {
  StartPeer();
  struct Case {
    size_t size;
    std::string path;
    std::string stored;  // below the peer's root
  };
  const Case cases[] = {
      {0, "/acc/io/1/0/0/empty.bin", "acc/io/1/0/0/empty.bin"},
      {1, "/acc/io/1/1/0/one.bin", "acc/io/1/1/0/one.bin"},
      {kBlock, "/acc/io/2/block.bin", "acc/io/2/block.bin"},
      {3 * kBlock + 12345, "/acc/io/3/odd.bin", "acc/io/3/odd.bin"},
      // "?" and "#" are part of the file's path, not a query.
      {1000, "/acc/io/4/q?x=1#y", "acc/io/4/q?x=1#y"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    std::string data = RandomBytes(k.size, uint32_t(k.size) + 1);
    HANDLE up = OpenWrite(k.path);
    ASSERT_NE(up, INVALID_HANDLE_VALUE) << platform::GetLastError();
    ASSERT_TRUE(WriteAll(up, data)) << platform::GetLastError();
    ASSERT_TRUE(lib_.CloseHandle(up)) << platform::GetLastError();
    EXPECT_TRUE(testenv::ReadFile(root_ / k.stored) == data);

    HANDLE down = OpenRead(k.path);
    ASSERT_NE(down, INVALID_HANDLE_VALUE) << platform::GetLastError();
    int64_t size = -1;
    ASSERT_TRUE(lib_.GetFileSizeEx(down, &size));
    ASSERT_EQ(size, int64_t(k.size));
    uint32_t high = 99;
    EXPECT_EQ(lib_.GetFileSize(down, &high), uint32_t(k.size));
    EXPECT_EQ(high, 0u);
    std::string back;
    ASSERT_TRUE(ReadAll(down, uint64_t(size), &back)) << platform::GetLastError();
    EXPECT_TRUE(back == data);
    ASSERT_TRUE(lib_.CloseHandle(down)) << platform::GetLastError();
    // A closed handle is refused, never used.
    EXPECT_FALSE(lib_.CloseHandle(down));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_HANDLE);
  }
}

TEST_F(PlovFileE2E, NoRequestOfAHandleReachesTheServerAfterItsClose) {
  // The peer counts the requests of a session that come after it confirmed
  // the session's CLOSE. Downloads read their last bytes and close at once,
  // while acknowledgements and keep-alives may be due.
  StartPeer();
  std::string data = RandomBytes(3 * kBlock + 777, 81);
  testenv::WriteFile(root_ / "after-close.bin", data);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    HANDLE up = OpenWrite("/after-close-up.bin");
    ASSERT_NE(up, INVALID_HANDLE_VALUE) << platform::GetLastError();
    ASSERT_TRUE(WriteAll(up, data));
    ASSERT_TRUE(lib_.CloseHandle(up)) << platform::GetLastError();
    EXPECT_TRUE(testenv::ReadFile(root_ / "after-close-up.bin") == data);

    HANDLE down = OpenRead("/after-close.bin");
    ASSERT_NE(down, INVALID_HANDLE_VALUE) << platform::GetLastError();
    std::string back;
    ASSERT_TRUE(ReadAll(down, data.size(), &back));
    EXPECT_TRUE(back == data);
    ASSERT_TRUE(lib_.CloseHandle(down)) << platform::GetLastError();
  }
  peer_.Stop();  // every request has been logged
  for (const json& e : peer_harness::ReadLog(log_))
    EXPECT_FALSE(e["note"].is_object() && e["note"].contains("afterClose")) << e.dump();
}

TEST_F(PlovFileE2E, NextFileOfTheSessionKeepsTheHandleAndLosesNoData) {
  StartPeer();
  std::string first = RandomBytes(2 * kBlock + 999, 11);
  std::string second = RandomBytes(kBlock / 2, 12);
  HANDLE h = OpenWrite("/acc/io/1/first.bin");
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << platform::GetLastError();
  ASSERT_TRUE(WriteAll(h, first));
  // Moving on while the first file's last blocks may still be on their way.
  ASSERT_TRUE(lib_.CreateNextFile(h, Url("/acc/io/1/second.bin").c_str(), GENERIC_WRITE, 0u,
                                  nullptr, CREATE_ALWAYS, kFlags, nullptr, nullptr))
      << platform::GetLastError();
  EXPECT_EQ(Statistic(h, PLOVStatisticsWriteBytesStarted), 0u) << "counters start again";
  ASSERT_TRUE(WriteAll(h, second));
  ASSERT_TRUE(lib_.CloseHandle(h)) << platform::GetLastError();
  EXPECT_TRUE(testenv::ReadFile(root_ / "acc/io/1/first.bin") == first);
  EXPECT_TRUE(testenv::ReadFile(root_ / "acc/io/1/second.bin") == second);
  // Both files went over one session: one OPEN without a descriptor.
  int fresh = 0, reused = 0;
  for (const json& e : peer_harness::ReadLog(log_)) {
    if (!e["note"].is_object() || e["note"].value("command", "") != "OPEN") continue;
    (e["note"].value("descriptor", 0) > 0 ? reused : fresh) += 1;
  }
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(reused, 1);
}

TEST_F(PlovFileE2E, ReadingHandlePositionsOnceBeforeItsFirstRead) {
  StartPeer();
  std::string data = RandomBytes(kBlock + 5000, 21);
  testenv::WriteFile(root_ / "src.bin", data);
  HANDLE h = OpenRead("/src.bin");
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << platform::GetLastError();
  int32_t high = 0;
  // A low part of 2^31 or more is refused, whatever the high part says.
  EXPECT_EQ(lib_.SetFilePointer(h, int32_t(0x80000000u), &high, FILE_BEGIN),
            INVALID_SET_FILE_POINTER);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_BAD_ARGUMENTS);
  EXPECT_EQ(lib_.SetFilePointer(h, 4000, &high, FILE_END), 4000u);
  EXPECT_EQ(platform::GetLastError(), 0u);
  std::string back;
  ASSERT_TRUE(ReadAll(h, data.size() - 4000, &back)) << platform::GetLastError();
  EXPECT_TRUE(back == data.substr(4000));
  EXPECT_FALSE(lib_.SetFilePointerEx(h, 0, nullptr, FILE_BEGIN));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_STATE);
  EXPECT_TRUE(lib_.CloseHandle(h));

  HANDLE up = OpenWrite("/dst.bin");
  ASSERT_NE(up, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(lib_.SetFilePointerEx(up, 10, nullptr, FILE_BEGIN));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_BAD_ARGUMENTS);
  // A writing handle has nothing to read.
  char byte = 0;
  uint32_t got = 0;
  EXPECT_FALSE(lib_.ReadFile(up, &byte, 1u, &got, nullptr));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_ACCESS_DENIED);
  EXPECT_TRUE(lib_.CloseHandle(up));
}

TEST_F(PlovFileE2E, TextMessagesTravelBothWays) {
  StartPeer({{"messages", json::array({{{"text", "from the server"}, {"value", 7}}})}});
  HANDLE h = OpenWrite("/acc/io/5/m.bin");
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << platform::GetLastError();
  const std::u16string out = u"CREATE_FOLDER:5:docs/\u65e5\u672c";
  ASSERT_TRUE(lib_.SendMessage(h, nullptr, out.c_str(), uint32_t(out.size()), 0xFFFFFFFFu, FALSE));

  // The server's message: a buffer one character short is told the length
  // it needs, and the message stays first in line.
  const std::u16string in = u"from the server";
  uint32_t length = 0;
  ASSERT_TRUE(WaitFor([&] {
    length = 0;
    if (lib_.RecvMessage(h, nullptr, nullptr, &length)) return false;  // none yet
    return platform::GetLastError() == platform::ERROR_INSUFFICIENT_BUFFER;
  }));
  EXPECT_EQ(length, in.size() + 1);
  std::u16string buffer(in.size() + 1, u'?');
  length = uint32_t(in.size());
  EXPECT_FALSE(lib_.RecvMessage(h, nullptr, buffer.data(), &length));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(length, in.size() + 1);
  ASSERT_TRUE(lib_.RecvMessage(h, nullptr, buffer.data(), &length));
  EXPECT_EQ(length, in.size() + 1);
  EXPECT_EQ(std::u16string(buffer.c_str()), in);
  length = 16;
  ASSERT_TRUE(lib_.RecvMessage(h, nullptr, buffer.data(), &length));
  EXPECT_EQ(length, 0u) << "no second message";

  // The client's message reaches the server as a text line of a MSG.
  std::string expected = "CREATE_FOLDER:5:docs/\xe6\x97\xa5\xe6\x9c\xac";
  json entry = peer_harness::WaitForLogEntry(
      log_,
      [&](const json& e) {
        if (!e["note"].is_object() || e["note"].value("command", "") != "MSG") return false;
        std::string body = e.value("body", "");
        size_t at = 0;
        while (at < body.size()) {
          size_t end = body.find("\r\n", at);
          if (end == std::string::npos) end = body.size();
          plov::codec::Message m;
          if (plov::codec::DecodeMessage(std::string_view(body).substr(at, end - at), m) &&
              m.type == plov::codec::kMessageTypeText && m.payload.size() >= 16 &&
              m.payload.substr(16) == expected &&
              plov::codec::GetU32(reinterpret_cast<const uint8_t*>(m.payload.data()) + 4) ==
                  0xFFFFFFFFu)
            return true;
          at = end + 2;
        }
        return false;
      },
      20000);
  EXPECT_FALSE(entry.is_null());
  EXPECT_TRUE(lib_.CloseHandle(h));
}

// The peer's log entries of one command.
std::vector<json> Entries(const fs::path& log, const char* command) {
  std::vector<json> out;
  for (const json& e : peer_harness::ReadLog(log))
    if (e["note"].is_object() && e["note"].value("command", "") == command) out.push_back(e);
  return out;
}

// Checks that the WRITEs the peer logged follow one another from the file's
// start to its end (`size`), none at a position another had, none over
// bytes another carried; returns how many it logged.
size_t ExpectWritesCoverTheFileOnce(const fs::path& log, uint64_t size) {
  std::map<uint64_t, int> sent;         // WRITEs per position
  std::map<uint64_t, uint64_t> length;  // the bytes of the block at a position
  const std::vector<json> writes = Entries(log, "WRITE");
  for (const json& e : writes) {
    const uint64_t position = e["note"]["position"].get<uint64_t>();
    ++sent[position];
    length[position] = e["note"]["length"].get<uint64_t>();
  }
  for (auto [position, times] : sent) EXPECT_EQ(times, 1) << position;
  uint64_t next = 0;  // where the next block must begin
  for (auto [position, bytes] : length) {
    EXPECT_EQ(position, next) << "a block over bytes already sent, or a gap";
    EXPECT_GT(bytes, 0u) << position;
    next = position + bytes;
  }
  EXPECT_EQ(next, size);
  return writes.size();
}

TEST_F(PlovFileE2E, StatisticsMatchTheBytesMoved) {
  StartPeer();
  const size_t blocks = 5;
  std::string data = RandomBytes(blocks * kBlock, 31);
  HANDLE up = OpenWrite("/stats.bin");
  ASSERT_NE(up, INVALID_HANDLE_VALUE) << platform::GetLastError();
  for (uint32_t id :
       {PLOVStatisticsInFlight, PLOVStatisticsBytesStarted, PLOVStatisticsRequestsCompleted})
    EXPECT_EQ(Statistic(up, id), 0u) << id;
  ASSERT_TRUE(WriteAll(up, data));
  // During the transfer the bytes completed never run ahead of what was
  // handed over, nor ahead of the bytes started.
  ASSERT_TRUE(WaitFor([&] {
    uint64_t completed = Statistic(up, PLOVStatisticsWriteBytesCompleted);
    uint64_t started = Statistic(up, PLOVStatisticsWriteBytesStarted);
    EXPECT_LE(completed, started);
    EXPECT_LE(completed, data.size());
    return completed == data.size();
  }));
  // How the bytes fall into requests is the library's choice: a block it
  // has waited too long to fill goes out partly filled, the rest in the
  // next. What holds whatever the load: every byte completed once, each
  // request started completed (the peer fails none), and the requests the
  // peer saw follow one another from the file's start to its end, none at a
  // position another had.
  EXPECT_EQ(Statistic(up, PLOVStatisticsWriteBytesStarted), data.size());
  EXPECT_EQ(Statistic(up, PLOVStatisticsBytesCompleted), data.size());
  EXPECT_EQ(Statistic(up, PLOVStatisticsReadBytesCompleted), 0u);
  const uint64_t writes = Statistic(up, PLOVStatisticsWriteRequestsCompleted);
  EXPECT_GE(writes, blocks);
  EXPECT_EQ(Statistic(up, PLOVStatisticsWriteRequestsStarted), writes);
  EXPECT_EQ(Statistic(up, PLOVStatisticsRequestsCompleted), writes);
  EXPECT_EQ(Statistic(up, PLOVStatisticsRequestsStarted), writes);
  EXPECT_EQ(Statistic(up, PLOVStatisticsInFlight), 0u);
  EXPECT_GE(Statistic(up, PLOVStatisticsPeakInFlight), 1u);
  EXPECT_GT(Statistic(up, PLOVStatisticsPeakWriteThroughput), 0u);
  EXPECT_GT(Statistic(up, PLOVStatisticsAverageWriteRate), 0u);
  EXPECT_EQ(Statistic(up, PLOVStatisticsPeakReadThroughput), 0u);
  ASSERT_TRUE(lib_.CloseHandle(up));
  // The peer logs each WRITE as it arrives, so every one is there by now.
  EXPECT_EQ(ExpectWritesCoverTheFileOnce(log_, data.size()), writes);

  HANDLE down = OpenRead("/stats.bin");
  ASSERT_NE(down, INVALID_HANDLE_VALUE) << platform::GetLastError();
  std::string back;
  ASSERT_TRUE(ReadAll(down, data.size(), &back));
  EXPECT_TRUE(back == data);
  // A block's data can be read out before its request has counted itself
  // complete.
  ASSERT_TRUE(WaitFor([&] {
    uint64_t completed = Statistic(down, PLOVStatisticsReadBytesCompleted);
    EXPECT_LE(completed, data.size());
    return completed == data.size();
  }));
  EXPECT_GE(Statistic(down, PLOVStatisticsReadBytesStarted), data.size());
  EXPECT_EQ(Statistic(down, PLOVStatisticsBytesStarted),
            Statistic(down, PLOVStatisticsReadBytesStarted));
  // A short reply is completed by a request for the rest of its block.
  EXPECT_GE(Statistic(down, PLOVStatisticsReadRequestsCompleted), blocks);
  EXPECT_GE(Statistic(down, PLOVStatisticsReadRequestsStarted), blocks);
  EXPECT_EQ(Statistic(down, PLOVStatisticsRequestsStarted),
            Statistic(down, PLOVStatisticsReadRequestsStarted));
  EXPECT_EQ(Statistic(down, PLOVStatisticsWriteBytesCompleted), 0u);
  EXPECT_GT(Statistic(down, PLOVStatisticsPeakReadThroughput), 0u);
  ASSERT_TRUE(lib_.CloseHandle(down));
}

// Sets the process defaults for the next handle: `threads` requests at
// most, `block`-byte blocks both ways, a ring of `ring` bytes, no flow
// control (a server's grants for a fast client).
void SetGrants(plovtest::PlovModule& lib, uint32_t threads, uint32_t block, uint32_t ring) {
  for (auto [id, value] :
       {std::pair{PLOVOptionMaxConnections, threads}, std::pair{PLOVOptionMaxThreads, threads},
        std::pair{PLOVOptionWriteBlockSize, block}, std::pair{PLOVOptionReadBlockSize, block},
        std::pair{PLOVOptionRingBufferSize, ring}, std::pair{PLOVOptionFlowControl, 0xFFFFFFFFu}})
    ASSERT_TRUE(lib.SetOption(nullptr, uint32_t(id), &value, 4u)) << id;
}

// A scenario in which the peer holds the reply to the first request of a
// command for `ms` (or until it stops).
json HoldFirst(const char* command, int ms) {
  return {{"faults", json::array({{{"command", command},
                                   {"from", 1},
                                   {"times", 1},
                                   {"kind", "delayMs"},
                                   {"value", ms}}})}};
}

TEST_F(PlovFileE2E, LateWriteIsNeverSentTwice) {
  // A WRITE that is late is waited for: no block goes to the server twice
  // at once, whatever the ring. How the bytes fall into blocks is the
  // library's choice (one it has waited too long to fill goes out partly
  // filled, the rest in the next), so the check is on the bytes: the blocks
  // the server saw follow one another from the file's start to its end,
  // none at a position another had, none over bytes another carried.
  const uint32_t threads = 4, block = 65536;
  SetGrants(lib_, threads, block, threads * block);
  StartPeer(HoldFirst("WRITE", 2500));
  std::string data = RandomBytes(16 * size_t(block), 93);
  HANDLE up = OpenWrite("/late-up.bin");
  ASSERT_NE(up, INVALID_HANDLE_VALUE) << platform::GetLastError();
  ASSERT_TRUE(WriteAll(up, data));
  ASSERT_TRUE(lib_.CloseHandle(up)) << platform::GetLastError();
  EXPECT_TRUE(testenv::ReadFile(root_ / "late-up.bin") == data);
  peer_.Stop();
  ExpectWritesCoverTheFileOnce(log_, data.size());
}

TEST_F(PlovFileE2E, ConnectionsCarryBlockAfterBlockWithEveryThreadBusy) {
  // Each of the handle's connections carries one block after another: the
  // peer sees the data requests arrive over no more connections than the
  // handle runs requests, and the handle had every thread's request out at
  // once. At a loopback's round trip (pinned: a loaded machine measures
  // more), no READ hands its place on beside them. The peer holds the READs
  // past the file's first block until it has as many at once as the handle
  // has threads (the ring has room for many more), so that a loaded
  // machine cannot end one before the last is out; a handle that runs
  // fewer never reaches that, and the gate opens at a hang's bound.
  const auto pinned = testenv::PinRoundTrip(1);
  const uint32_t threads = 4, block = 65536;
  SetGrants(lib_, threads, block, 4 * threads * block);
  const fs::path gate = testenv::MakeDir("gates") / "reads";
  StartPeer({{"connectionRate", 1000000},
             {"faults", json::array({{{"command", "READ"},
                                      {"fromPosition", block},
                                      {"kind", "held"},
                                      {"gate", gate.string()}}})}});
  std::atomic<bool> done{false};
  std::thread opener([&] {
    const auto bound = Clock::now() + std::chrono::seconds(60);
    for (;;) {
      int held = 0;
      for (const json& e : Entries(log_, "READ"))
        held += e["note"]["position"].get<uint64_t>() >= block ? 1 : 0;
      if (held >= int(threads) || done.load() || Clock::now() > bound) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    testenv::WriteFile(gate, "");
  });
  const size_t blocks = 48;
  HANDLE down = ServeAndReadBack("busy.bin", RandomBytes(blocks * block, 95));
  done = true;
  opener.join();
  ASSERT_NE(down, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Statistic(down, PLOVStatisticsPeakInFlight), threads);
  ASSERT_TRUE(lib_.CloseHandle(down)) << platform::GetLastError();
  peer_.Stop();
  std::map<int, size_t> perConnection;
  std::vector<json> reads = Entries(log_, "READ");
  for (const json& e : reads) ++perConnection[e["remotePort"].get<int>()];
  EXPECT_EQ(reads.size(), blocks);
  EXPECT_LE(perConnection.size(), size_t(threads)) << "blocks did not share connections";
}

TEST_F(PlovFileE2E, AReadHandsItsPlaceOnWhileItsLastBytesComeIn) {
  // Across a round trip of 1600 ms, a READ whose rest comes within half a
  // round trip (but not within an eighth) lets the next block's request go
  // out beside it: the handle runs more READs at once than its threads,
  // never more than twice as many, and the bytes come down whole. A block's
  // reply takes 800 ms (16 KiB every 200 ms), so its rest falls in that
  // window unless the reader is held up for about as long; the round trip
  // is pinned, as a loaded machine would measure anything. The peer never
  // serves more than twice the threads' READs either; whether it still
  // serves the ending READ when the next one arrives is a matter of timing,
  // so the overlap itself is checked on the handle's own count.
  const auto pinned = testenv::PinRoundTrip(1600);
  const uint32_t threads = 4, block = 65536, ring = 32 * block;
  for (auto [id, value] :
       {std::pair{PLOVOptionMaxThreads, threads}, std::pair{PLOVOptionReadBlockSize, block},
        std::pair{PLOVOptionWriteBlockSize, block}, std::pair{PLOVOptionRingBufferSize, ring},
        std::pair{PLOVOptionFlowControl, 0xFFFFFFFFu}})
    ASSERT_TRUE(lib_.SetOption(nullptr, uint32_t(id), &value, 4u)) << id;
  StartPeer({{"connectionRate", 81920}});
  const size_t blocks = 16;
  HANDLE down = ServeAndReadBack("overlap.bin", RandomBytes(blocks * block, 97));
  ASSERT_NE(down, INVALID_HANDLE_VALUE);
  const uint64_t peak = Statistic(down, PLOVStatisticsPeakInFlight);
  ASSERT_TRUE(lib_.CloseHandle(down)) << platform::GetLastError();
  peer_.Stop();
  EXPECT_GT(peak, threads);
  EXPECT_LE(peak, 2 * threads);
  int most = 0;
  for (const json& e : Entries(log_, "READ"))
    most = std::max(most, e["note"]["inFlight"].get<int>());
  EXPECT_LE(most, 2 * int(threads));
}

std::vector<std::pair<uint64_t, uint64_t>> PlovFileE2E::LargestRequestsPerRing(
    const std::vector<uint32_t>& rings, uint32_t threads, uint32_t block) {
  int n = 0;
  for (uint32_t ring : rings) {
    SCOPED_TRACE(ring);
    SetGrants(lib_, threads, block, ring);
    const std::string name = "fit" + std::to_string(++n) + ".bin";
    std::string data = RandomBytes(3 * size_t(block), 101 + n);
    HANDLE up = OpenWrite("/" + name);
    EXPECT_NE(up, INVALID_HANDLE_VALUE) << platform::GetLastError();
    if (up == INVALID_HANDLE_VALUE) break;
    EXPECT_TRUE(WriteAll(up, data));
    EXPECT_TRUE(lib_.CloseHandle(up)) << platform::GetLastError();
    EXPECT_TRUE(testenv::ReadFile(root_ / name) == data);
    HANDLE down = OpenRead("/" + name);
    EXPECT_NE(down, INVALID_HANDLE_VALUE) << platform::GetLastError();
    if (down == INVALID_HANDLE_VALUE) break;
    std::string back;
    EXPECT_TRUE(ReadAll(down, data.size(), &back));
    EXPECT_TRUE(back == data);
    EXPECT_TRUE(lib_.CloseHandle(down)) << platform::GetLastError();
  }
  peer_.Stop();
  std::map<std::string, std::pair<uint64_t, uint64_t>> largest;
  for (const char* command : {"WRITE", "READ"})
    for (const json& e : Entries(log_, command)) {
      auto& [w, r] = largest[e["path"].get<std::string>()];
      uint64_t& most = std::string(command) == "WRITE" ? w : r;
      most = std::max(most, e["note"]["length"].get<uint64_t>());
    }
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (int i = 1; i <= int(rings.size()); ++i)
    out.push_back(largest["/fit" + std::to_string(i) + ".bin"]);
  return out;
}

TEST_F(PlovFileE2E, GrantedBlocksShrinkUntilTheRingHoldsTwoPerRequest) {
  // Across a round trip of 20 ms (pinned: a loaded machine measures more,
  // and a longer one has smaller blocks in its table), blocks granted larger
  // than the round-trip table's own (256 KiB there) are halved until the
  // ring holds two per request in flight,
  // both ways, and never below the table's size (the third ring would ask
  // for 128 KiB); a ring that holds two already keeps them. The bytes go up
  // and come down whole.
  const auto pinned = testenv::PinRoundTrip(20);
  const uint32_t threads = 4, block = 1 << 20;
  StartPeer();
  const auto largest = LargestRequestsPerRing(
      {threads * block, 2 * threads * block, threads * block / 4}, threads, block);
  const uint64_t expected[] = {block / 2, block, block / 4};
  ASSERT_EQ(largest.size(), std::size(expected));
  for (size_t i = 0; i < largest.size(); ++i) {
    EXPECT_EQ(largest[i].first, expected[i]) << "case " << i;
    EXPECT_EQ(largest[i].second, expected[i]) << "case " << i;
  }
}

TEST_F(PlovFileE2E, OnLoopbackGrantedBlocksAreKeptWhateverTheRing) {
  // On a round trip below 10 ms the ring's waves cost nothing and halved
  // blocks would cost CPU for every byte: a ring of one block per request
  // keeps the granted 1 MiB. The round trip is pinned at a loopback's 1 ms:
  // a loaded machine measures more, and from 10 ms on the blocks are fitted
  // to the ring as they should be.
  const auto pinned = testenv::PinRoundTrip(1);
  const uint32_t threads = 4, block = 1 << 20;
  StartPeer();
  const auto largest = LargestRequestsPerRing({threads * block}, threads, block);
  ASSERT_EQ(largest.size(), 1u);
  EXPECT_EQ(largest[0].first, block);
  EXPECT_EQ(largest[0].second, block);
}

TEST_F(PlovFileE2E, StatisticsArgumentsAreChecked) {
  StartPeer();
  HANDLE h = OpenWrite("/args.bin");
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << platform::GetLastError();
  struct Case {
    uint32_t id;
    uint32_t length;
    bool accepted;
    uint32_t width;
  };
  const Case cases[] = {
      {PLOVStatisticsInFlight, 0, true, 4},
      {PLOVStatisticsInFlight, 4, true, 4},
      {PLOVStatisticsInFlight, 2, false, 0},
      {PLOVStatisticsInFlight, 8, false, 0},
      {PLOVStatisticsBytesStarted, 8, true, 8},
      {PLOVStatisticsBytesStarted, 4, false, 0},
      {PLOVStatisticsWriteThroughput, 0, true, 8},
      {0, 8, false, 0},
      {1, 8, false, 0},
      {7, 8, false, 0},
      {22, 8, false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.id << "/" << k.length);
    uint64_t v = 0;
    uint32_t length = k.length;
    BOOL ok = lib_.QueryStatistics(h, k.id, &v, &length);
    EXPECT_EQ(bool(ok), k.accepted);
    if (ok) {
      EXPECT_EQ(length, k.width);
    } else {
      EXPECT_EQ(platform::GetLastError(), platform::ERROR_BAD_ARGUMENTS);
    }
  }
  uint32_t length = 8;
  uint64_t v = 0;
  EXPECT_FALSE(lib_.QueryStatistics(h, PLOVStatisticsBytesStarted, nullptr, &length));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_BAD_ARGUMENTS);
  ASSERT_TRUE(lib_.CloseHandle(h));
  EXPECT_FALSE(lib_.QueryStatistics(h, PLOVStatisticsBytesStarted, &v, &length));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_HANDLE);
  EXPECT_FALSE(lib_.QueryStatistics(INVALID_HANDLE_VALUE, PLOVStatisticsBytesStarted, &v, &length));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_HANDLE);
}

TEST_F(PlovFileE2E, ReadsAndWritesNeverWaitForTheNetwork) {
  // A slow server and a ring of two small blocks.
  StartPeer({{"connectionRate", 200000}});
  const uint32_t block = 65536, ring = 2 * block;
  for (auto [id, value] :
       {std::pair{PLOVOptionWriteBlockSize, block}, std::pair{PLOVOptionReadBlockSize, block},
        std::pair{PLOVOptionRingBufferSize, ring}})
    ASSERT_TRUE(lib_.SetOption(nullptr, uint32_t(id), &value, 4u)) << id;
  std::string data = RandomBytes(1 << 20, 61);
  testenv::WriteFile(root_ / "slow.bin", data);

  HANDLE up = OpenWrite("/slow-up.bin");
  ASSERT_NE(up, INVALID_HANDLE_VALUE) << platform::GetLastError();
  uint32_t first = 0, second = 0;
  ASSERT_TRUE(lib_.WriteFile(up, data.data(), uint32_t(data.size()), &first, nullptr));
  EXPECT_GT(first, 0u);
  EXPECT_LE(first, ring) << "a write takes what the ring has room for";
  ASSERT_TRUE(
      lib_.WriteFile(up, data.data() + first, uint32_t(data.size() - first), &second, nullptr));
  EXPECT_LT(uint64_t(first) + second, data.size());
  // Abandoned without waiting for the server.
  ASSERT_TRUE(lib_.ShutdownHandle(up, 1, nullptr, 0));
  EXPECT_TRUE(WaitFor([&] { return !Registered(up); }));

  HANDLE down = OpenRead("/slow.bin");
  ASSERT_NE(down, INVALID_HANDLE_VALUE) << platform::GetLastError();
  std::string back(4096, '\0');
  uint32_t got = 99;
  ASSERT_TRUE(lib_.ReadFile(down, back.data(), uint32_t(back.size()), &got, nullptr));
  EXPECT_EQ(got, 0u) << "nothing has arrived right after the open";
  ASSERT_TRUE(ReadAll(down, back.size(), &back));
  EXPECT_TRUE(back == data.substr(0, back.size()));
  ASSERT_TRUE(lib_.ShutdownHandle(down, 1, nullptr, 0));
  EXPECT_TRUE(WaitFor([&] { return !Registered(down); }));
}

TEST_F(PlovFileE2E, WriteWaitsForRoomWithoutHoldingTheWriteLock) {
  // While a write pauses for ring space, the polling thread must be able to
  // take the handle's write lock to queue the block being filled; a caller
  // that retries at once would otherwise keep it from the lock for good.
  StartPeer({{"connectionRate", 400000}});
  const uint32_t block = 65536, ring = 2 * block;
  for (auto [id, value] :
       {std::pair{PLOVOptionWriteBlockSize, block}, std::pair{PLOVOptionReadBlockSize, block},
        std::pair{PLOVOptionRingBufferSize, ring}})
    ASSERT_TRUE(lib_.SetOption(nullptr, uint32_t(id), &value, 4u)) << id;
  HANDLE up = OpenWrite("/paused.bin");
  ASSERT_NE(up, INVALID_HANDLE_VALUE) << platform::GetLastError();
  std::shared_ptr<platform::Mutex> writeLock = platform::OpenMutex(u"PLOVContext#MutexToWrite");
  ASSERT_TRUE(writeLock);
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> inWrite{false};
  std::atomic<int> pauses{0}, held{0};
  platform::SetSleepHookForTesting([&](uint32_t ms) {
    if (std::this_thread::get_id() == caller && inWrite) {
      ++pauses;
      uint32_t got = platform::kWaitFailed;
      std::thread([&] {
        // The polling thread or a worker may hold the lock for a moment;
        // only a caller that sleeps holding it keeps it for the whole wait.
        got = writeLock->Wait(1000);
        if (got == platform::kWaitObject0) writeLock->Release();
      }).join();
      if (got != platform::kWaitObject0) ++held;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  });
  std::string data = RandomBytes(size_t(4) * ring, 71);
  inWrite = true;
  uint32_t written = 0;
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(lib_.WriteFile(up, data.data(), uint32_t(data.size()), &written, nullptr));
  inWrite = false;
  platform::SetSleepHookForTesting({});
  EXPECT_GT(pauses.load(), 0) << "the ring never filled";
  EXPECT_EQ(held.load(), 0) << "paused while holding the write lock";
  writeLock.reset();
  ASSERT_TRUE(lib_.ShutdownHandle(up, 1, nullptr, 0));
  EXPECT_TRUE(WaitFor([&] { return !Registered(up); }));
}

TEST_F(PlovFileE2E, CloseThatFailsLeavesTheHandleForShutdownAndLeaksNoThreads) {
  StartPeer();
  const int before = ThreadCount();
  HANDLE h = OpenWrite("/acc/io/8/gone.bin");
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << platform::GetLastError();
  std::string data = RandomBytes(1000, 71);
  ASSERT_TRUE(WriteAll(h, data));
  // A short time-out from here on, where it is what ends the close: the
  // open and the write had the default one.
  const uint32_t timeout = 2000;
  ASSERT_TRUE(lib_.SetOption(h, uint32_t(PLOVOptionHandleTimeout), &timeout, 4u))
      << platform::GetLastError();
  peer_.Stop();  // the server goes away
  // Closing gives up once the handle's time-out has passed.
  EXPECT_FALSE(lib_.CloseHandle(h));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INTERNET_TIMEOUT);
  EXPECT_TRUE(Registered(h)) << "a failed close leaves the handle to the caller";
  // What the transfer engine does then: ask why, and release the handle.
  uint8_t flag = 1;
  uint32_t length = 4;
  ASSERT_TRUE(lib_.QueryShutdownState(h, uint32_t(PLOVResetByRemote), &flag, &length));
  EXPECT_EQ(flag, 0);
  ASSERT_TRUE(lib_.ShutdownHandle(h, -1, nullptr, 3000)) << platform::GetLastError();
  EXPECT_FALSE(Registered(h));
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= before; }, 30))
      << ThreadCount() << " threads, " << before << " before the handle";
}

TEST_F(PlovFileE2E, HandleTheServerResetIsReleasedByShutdownAtOnce) {
  // The server resets the session at the first block written.
  StartPeer(
      {{"faults", json::array({{{"command", "WRITE"}, {"kind", "result"}, {"value", 400}}})}});
  HANDLE h = OpenWrite("/acc/io/7/reset.bin");
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << platform::GetLastError();
  std::string data = RandomBytes(kBlock, 51);
  uint32_t written = 0;
  ASSERT_TRUE(lib_.WriteFile(h, data.data(), uint32_t(data.size()), &written, nullptr));
  uint8_t flag = 0;
  ASSERT_TRUE(WaitFor([&] {
    uint32_t length = 4;
    return lib_.QueryShutdownState(h, uint32_t(PLOVResetByRemote), &flag, &length) && flag == 1;
  }));
  uint32_t status = 0, length = 4;
  ASSERT_TRUE(lib_.QueryShutdownState(h, uint32_t(PLOVResetStatusByRemote), &status, &length));
  EXPECT_EQ(status, 400u);
  // Every other function refuses it; closing fails, shutting down
  // releases it without waiting for the server.
  EXPECT_FALSE(lib_.WriteFile(h, data.data(), 1u, &written, nullptr));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_HANDLE);
  EXPECT_FALSE(lib_.CloseHandle(h));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_HANDLE);
  ASSERT_TRUE(lib_.ShutdownHandle(h, -1, nullptr, 3000));
  EXPECT_FALSE(Registered(h));
  // A plain handle has no children to name.
  HANDLE plain = OpenWrite("/acc/io/7/plain.bin");
  ASSERT_NE(plain, INVALID_HANDLE_VALUE) << platform::GetLastError();
  char16_t* name = nullptr;
  EXPECT_FALSE(lib_.QueryFileName(plain, nullptr, &name));
  EXPECT_EQ(platform::GetLastError(), 1609u);
  EXPECT_TRUE(lib_.CloseHandle(plain));
}

struct ShutdownCase {
  const char* name;
  int32_t wait;            // the shutdown's wait
  uint32_t handleTimeout;  // option 15
};

class PlovShutdownE2E : public PlovFileE2E, public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(PlovShutdownE2E, UnacknowledgedShutdownReleasesTheHandleAndItsThreads) {
  const ShutdownCase& k = GetParam();
  StartPeer({{"ignoreShutdown", true}});
  const int before = ThreadCount();
  HANDLE h = OpenWrite("/acc/io/6/abandoned.bin");
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << platform::GetLastError();
  // The handle's time-out bounds the shutdown's wait: set once the handle
  // is open, so that a slow open cannot run into it.
  ASSERT_TRUE(lib_.SetOption(h, uint32_t(PLOVOptionHandleTimeout), &k.handleTimeout, 4u))
      << platform::GetLastError();

  EXPECT_FALSE(lib_.ShutdownHandle(h, -2, nullptr, k.wait));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_BAD_ARGUMENTS);
  const std::u16string reason = u"user cancelled";
  ASSERT_TRUE(lib_.ShutdownHandle(h, 5, reason.c_str(), k.wait)) << platform::GetLastError();
  // From now on the handle is refused, also for closing and a second
  // shutdown, but it still tells its state.
  EXPECT_FALSE(lib_.CloseHandle(h));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_STATE);
  EXPECT_FALSE(lib_.ShutdownHandle(h, 5, nullptr, k.wait));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_STATE);
  uint8_t flag[4] = {};
  uint32_t length = 4;
  if (lib_.QueryShutdownState(h, uint32_t(PLOVShutdownByLocal), flag, &length)) {
    EXPECT_EQ(flag[0], 1);
    char16_t text[32] = {};
    length = 32;
    ASSERT_TRUE(lib_.QueryShutdownState(h, uint32_t(PLOVShutdownTextByLocal), text, &length));
    EXPECT_EQ(std::u16string(text), reason);
    EXPECT_EQ(length, reason.size() + 1);
  }
  // The server is offered the reason but never takes it.
  json offered = peer_harness::WaitForLogEntry(log_, [](const json& e) {
    return e["note"].is_object() && e["note"].value("command", "") == "MSG";
  });
  EXPECT_FALSE(offered.is_null());

  ASSERT_TRUE(WaitFor([&] { return !Registered(h); }, 30)) << "the handle is never released";
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= before; }, 30))
      << ThreadCount() << " threads, " << before << " before the handle";
}

INSTANTIATE_TEST_SUITE_P(Waits, PlovShutdownE2E,
                         ::testing::Values(ShutdownCase{"Limited", 400, 180000},
                                           ShutdownCase{"UnlimitedBoundByTimeOut", -1, 6000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlovFileE2E, ShutdownStateOfAHandleAndOfAFailedCreate) {
  StartPeer();
  HANDLE h = OpenWrite("/state.bin");
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << platform::GetLastError();
  struct Case {
    uint32_t type;
    uint32_t length;
    bool ok;
    uint32_t error;
    uint32_t lengthAfter;
  };
  const Case cases[] = {
      {PLOVShutdownByLocal, 3, false, platform::ERROR_INSUFFICIENT_BUFFER, 4},
      {PLOVShutdownByLocal, 4, true, 0, 4},
      {PLOVShutdownCodeByRemote, 3, false, platform::ERROR_INSUFFICIENT_BUFFER, 4},
      {PLOVShutdownCodeByRemote, 4, true, 0, 0},  // not set
      {PLOVShutdownTextByRemote, 0, true, 0, 0},  // not set
      {PLOVResetByRemote, 8, true, 0, 4},
      {99, 7, true, 0, 7},  // no such information: untouched
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.type);
    uint8_t buffer[8] = {9, 9, 9, 9};
    uint32_t length = k.length;
    EXPECT_EQ(bool(lib_.QueryShutdownState(h, k.type, buffer, &length)), k.ok);
    if (!k.ok) {
      EXPECT_EQ(platform::GetLastError(), k.error);
    }
    EXPECT_EQ(length, k.lengthAfter);
    if (k.ok && k.lengthAfter == 4 &&
        (k.type == PLOVShutdownByLocal || k.type == PLOVResetByRemote)) {
      EXPECT_EQ(buffer[0], 0);
    }
  }
  uint32_t length = 4;
  EXPECT_FALSE(lib_.QueryShutdownState(h, uint32_t(PLOVShutdownByLocal), nullptr, nullptr));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_BAD_ARGUMENTS);
  ASSERT_TRUE(lib_.CloseHandle(h));
  uint8_t flag = 0;
  EXPECT_FALSE(lib_.QueryShutdownState(h, uint32_t(PLOVShutdownByLocal), &flag, &length));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_HANDLE) << "unknown handle";

  // A create the server refuses leaves its reason with the thread: the
  // peer resets a download of a file that does not exist.
  EXPECT_EQ(OpenRead("/missing.bin"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_HANDLE);
  length = 4;
  ASSERT_TRUE(lib_.QueryShutdownState(nullptr, uint32_t(PLOVResetByRemote), &flag, &length));
  EXPECT_EQ(flag, 1);
  uint32_t status = 0;
  length = 4;
  ASSERT_TRUE(
      lib_.QueryShutdownState(nullptr, uint32_t(PLOVResetStatusByRemote), &status, &length));
  EXPECT_EQ(status, 400u);
  length = 4;
  ASSERT_TRUE(lib_.QueryShutdownState(nullptr, uint32_t(PLOVShutdownByLocal), &flag, &length));
  EXPECT_EQ(flag, 0) << "a thread has no local shutdown";
}

}  // namespace
