// The block protocol against the test peer's acceleration role on
// 127.0.0.1: uploads and downloads arriving byte-identical, retries after
// scripted faults, the round-trip probe and the thread bound.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "platform/error.h"
#include "plov/base/plov_util.h"
#include "plov/context/plov_ctx_sys.h"
#include "plov/context/plov_opt.h"
#include "plov/net/plov_net.h"
#include "support/test_env.h"
#include "testing/peer/harness/peer_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& ch : out) ch = char(gen());
  return out;
}

class PlovNetPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PLOVSystemContextInitialize());
    PLOVProtocolVersionInitBaseVersion();
    root_ = testenv::MakeDir("peer-root");
    log_ = testenv::Root() / "peer-log.jsonl";
  }
  void TearDown() override {
    peer_.Stop();
    PLOVSystemContextCleanup();
  }

  void StartPeer(json section = json::object()) {
    section["root"] = root_.string();
    json scenario = {{"acceleration", section}};
    fs::path file = testenv::Root() / "scenario.json";
    testenv::WriteFile(file, scenario.dump());
    ASSERT_TRUE(peer_.Start({"--roles", "acceleration", "--port", "0", "--scenario", file.string(),
                             "--log", log_.string()}))
        << peer_.error();
  }

  // A context for the object path, with the options given.
  PLOVContext* Open(const std::u16string& path, bool write, PLOVOptions* options = nullptr) {
    PLOVOptions defaults;
    std::memset(&defaults, 0, sizeof defaults);
    PLOVOptionsConstruct(&defaults);
    PLOVContext* c = PLOVContextNew();
    EXPECT_TRUE(PLOVContextInitialize(c));
    EXPECT_TRUE(PLOVContextConstruct(c, options ? options : &defaults, nullptr));
    PLOVOptionsFreeTexts(&defaults);
    c->openMode = kPLOVOpenSequential | (write ? kPLOVOpenWrite : kPLOVOpenRead);
    c->writeHandle = write;
    c->readHandle = !write;
    std::u16string host = u"127.0.0.1";
    PLOVMakeString(host.c_str(), uint32_t(host.size()), &c->hostName);
    PLOVMakeString(path.c_str(), uint32_t(path.size()), &c->objectName);
    c->port = uint32_t(peer_.port());
    return c;
  }

  // A write handle with that many threads, 64 KiB blocks and no throughput
  // control (which may add threads).
  PLOVContext* OpenWithThreads(const std::u16string& path, uint32_t threads) {
    PLOVOptions o;
    std::memset(&o, 0, sizeof o);
    PLOVOptionsConstruct(&o);
    o.maxThreads = threads;
    o.flowControl = kPLOVFlowControlOff;
    o.writeBlockSize = 65536;
    PLOVContext* c = Open(path, true, &o);
    PLOVOptionsFreeTexts(&o);
    return c;
  }

  void Close(PLOVContext* c) {
    PLOVNetStop(c);
    PLOVContextDispose(c, 1);
  }

  // The bound of a close, and of a whole download, against a hang.
  using Bound = std::chrono::steady_clock::duration;
  static constexpr Bound kCloseBound = std::chrono::seconds(20);
  static constexpr Bound kDownloadBound = std::chrono::seconds(60);

  // Uploads the bytes through the buffers and the polling thread; true once
  // the server confirmed every byte.
  bool Upload(PLOVContext* c, const std::string& data, Bound closeBound = kCloseBound) {
    if (!PLOVSetupConnection(0, c) || !PLOVStartPollingThread(c)) return false;
    size_t done = 0;
    while (done < data.size()) {
      uint32_t piece = uint32_t(std::min<size_t>(data.size() - done, 100000));
      uint32_t written = 0;
      plov::sys::Lock(c->writeLock);
      BOOL ok = PLOVWriteToBuffer(c, reinterpret_cast<const uint8_t*>(data.data()) + done, piece,
                                  &written, 1);
      plov::sys::Unlock(c->writeLock);
      if (!ok) return false;
      done += written;
    }
    return PLOVPrepareToClose(c) && CloseUntilDone(c, closeBound);
  }

  // Sends CLOSE until the server confirms it (it answers 1 while data is
  // still missing).
  static bool CloseUntilDone(PLOVContext* c, Bound bound = kCloseBound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      uint8_t succeeded = 0;
      int32_t code = -1;
      PLOVCloseBlock(c, &succeeded, &code);
      if (succeeded) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Downloads the whole remote file.
  bool Download(PLOVContext* c, std::string* out, Bound bound = kDownloadBound) {
    if (!PLOVSetupConnection(0, c) || !PLOVStartPollingThread(c)) return false;
    uint64_t size = c->fileSize;
    out->assign(size_t(size), '\0');
    uint64_t done = 0;
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (done < size && std::chrono::steady_clock::now() < deadline) {
      if (!PLOVRequestToRead(c, size)) return false;
      uint32_t copied = 0;
      uint32_t piece = uint32_t(std::min<uint64_t>(size - done, 1 << 20));
      if (!PLOVReadDataForReadFile(c, reinterpret_cast<uint8_t*>(out->data()) + done, piece,
                                   &copied))
        return false;
      done += copied;
      if (copied == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done == size && CloseUntilDone(c, bound);
  }

  std::vector<json> Log() { return peer_harness::ReadLog(log_); }

  fs::path root_;
  fs::path log_;
  peer_harness::PeerProcess peer_;
};

constexpr size_t kBlock = 262144;  // the block size picked for a loopback round trip

TEST_F(PlovNetPeer, UploadAndDownloadArriveIntact) {
  StartPeer();
  const size_t sizes[] = {1, kBlock, kBlock + 1, 3 * kBlock + 12345};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string data = RandomBytes(size, uint32_t(size));
    std::u16string name = u"/up/" + std::u16string(u"f") + char16_t(u'0' + size % 10);
    PLOVContext* up = Open(name, true);
    EXPECT_TRUE(Upload(up, data)) << platform::GetLastError();
    Close(up);
    fs::path stored = root_ / "up" / ('f' + std::to_string(size % 10));
    EXPECT_TRUE(testenv::ReadFile(stored) == data);
    PLOVContext* down = Open(name, false);
    std::string back;
    EXPECT_TRUE(Download(down, &back)) << platform::GetLastError();
    Close(down);
    EXPECT_TRUE(back == data);
  }
}

// Every block states its body length, a READ (a GET without a body) too:
// the server reads the body by it.
TEST_F(PlovNetPeer, EveryBlockStatesItsBodyLengthAReadZero) {
  StartPeer();
  std::string data = RandomBytes(3 * kBlock + 5, 3);
  PLOVContext* up = Open(u"/cl.bin", true);
  EXPECT_TRUE(Upload(up, data)) << platform::GetLastError();
  Close(up);
  PLOVContext* down = Open(u"/cl.bin", false);
  std::string back;
  EXPECT_TRUE(Download(down, &back)) << platform::GetLastError();
  Close(down);
  EXPECT_TRUE(back == data);
  int reads = 0;
  for (const json& e : Log()) {
    const std::string command = e["note"].value("command", "");
    SCOPED_TRACE(command);
    ASSERT_TRUE(e["contentLength"].is_string()) << e.dump();
    EXPECT_EQ(e["contentLength"].get<std::string>(),
              std::to_string(e["bodyLength"].get<int64_t>()));
    if (command == "READ") {
      ++reads;
      EXPECT_EQ(e["method"], "GET");
      EXPECT_EQ(e["contentLength"], "0");
    }
  }
  EXPECT_GE(reads, 4);
}

// A server that announces rates above the signed 64-bit range (2^63, and
// all ones but one) has them taken as "not set": the transfer runs under
// the throughput control as without them.
TEST_F(PlovNetPeer, ServerRatesAboveTheSignedRangeAreNotSet) {
  StartPeer({{"qosGuarantee", INT64_MIN}, {"qosLimit", -2}});
  std::string data = RandomBytes(4 * kBlock + 7, 11);
  PLOVContext* up = Open(u"/qos.bin", true);
  EXPECT_TRUE(Upload(up, data)) << platform::GetLastError();
  EXPECT_EQ(up->options.qosGuaranteePermitted, kPLOVNotSet64);
  EXPECT_EQ(up->options.qosLimitPermitted, kPLOVNotSet64);
  Close(up);
  EXPECT_TRUE(testenv::ReadFile(root_ / "qos.bin") == data);
}

TEST_F(PlovNetPeer, SixtyFourMiBArriveIntactBothWays) {
  StartPeer();
  std::string data = RandomBytes(64 << 20, 64);
  PLOVContext* up = Open(u"/big.bin", true);
  EXPECT_TRUE(Upload(up, data));
  Close(up);
  EXPECT_TRUE(testenv::ReadFile(root_ / "big.bin") == data);
  PLOVContext* down = Open(u"/big.bin", false);
  std::string back;
  EXPECT_TRUE(Download(down, &back));
  Close(down);
  EXPECT_TRUE(back == data);
}

struct FaultCase {
  const char* name;
  json fault;
};

class PlovNetFault : public PlovNetPeer, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(PlovNetFault, FaultyBlocksAreRetriedAndDataArrivesIntact) {
  std::string data = RandomBytes(5 * kBlock + 77, 7);
  testenv::WriteFile(root_ / "src.bin", data);
  StartPeer({{"faults", json::array({GetParam().fault})}});
  PLOVContext* up = Open(u"/dst.bin", true);
  EXPECT_TRUE(Upload(up, data));
  Close(up);
  EXPECT_TRUE(testenv::ReadFile(root_ / "dst.bin") == data);
  PLOVContext* down = Open(u"/src.bin", false);
  std::string back;
  EXPECT_TRUE(Download(down, &back));
  Close(down);
  EXPECT_TRUE(back == data);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PlovNetFault,
    ::testing::Values(
        FaultCase{"WrongCrc", {{"command", "READ"}, {"from", 2}, {"kind", "wrongCrc"}}},
        FaultCase{
            "ReadStatus500",
            {{"command", "READ"}, {"from", 1}, {"times", 2}, {"kind", "status"}, {"value", 500}}},
        FaultCase{"ReadDroppedConnection",
                  {{"command", "READ"}, {"from", 3}, {"kind", "closeMidBody"}}},
        FaultCase{"WriteStatus500",
                  {{"command", "WRITE"}, {"from", 2}, {"kind", "status"}, {"value", 500}}},
        FaultCase{"WriteBodyCut", {{"command", "WRITE"}, {"from", 2}, {"kind", "cutRequestBody"}}},
        FaultCase{"WriteResult2",
                  {{"command", "WRITE"}, {"from", 1}, {"kind", "result"}, {"value", 2}}},
        FaultCase{"ShortReplyRecord", {{"command", "READ"}, {"from", 2}, {"kind", "shortRecord"}}},
        FaultCase{"MissingServerHeader",
                  {{"command", "WRITE"}, {"from", 3}, {"kind", "noServerHeader"}}},
        FaultCase{"MalformedRecord", {{"command", "*"}, {"from", 4}, {"kind", "malformedRecord"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlovNetPeer, RecordInLocationHeaderIsRead) {
  StartPeer({{"recordInLocation", true}});
  std::string data = RandomBytes(kBlock + 5, 3);
  PLOVContext* up = Open(u"/loc.bin", true);
  EXPECT_TRUE(Upload(up, data));
  Close(up);
  EXPECT_TRUE(testenv::ReadFile(root_ / "loc.bin") == data);
}

// Each WRITE is held long enough for the next blocks to be filled and sent
// beside it, however slow the build. The uploads go with 64 KiB blocks and
// no throughput control, which may add threads.
class PlovNetInFlight : public PlovNetPeer {
 protected:
  void SetUp() override {
    PlovNetPeer::SetUp();
    StartPeer({{"faults", json::array({{{"command", "WRITE"},
                                        {"from", 1},
                                        {"times", 1000},
                                        {"kind", "delayMs"},
                                        {"value", 100}}})}});
  }

  // Uploads blocks of 64 KiB and checks what arrived; the most requests
  // the peer saw at once meanwhile.
  int UploadAndCountInFlight(PLOVContext* up, const std::u16string& path, int blocks) {
    size_t from = Log().size();
    std::string data = RandomBytes(size_t(blocks) * 65536, uint32_t(blocks));
    EXPECT_TRUE(Upload(up, data));
    Close(up);
    EXPECT_TRUE(testenv::ReadFile(root_ / fs::path(path).relative_path()) == data);
    int most = 0;
    std::vector<json> log = Log();
    for (size_t i = from; i < log.size(); ++i)
      if (log[i].contains("note") && log[i]["note"].contains("inFlight"))
        most = std::max(most, log[i]["note"]["inFlight"].get<int>());
    return most;
  }
};

TEST_F(PlovNetInFlight, RequestsInFlightNeverExceedTheThreadMaximum) {
  int most = UploadAndCountInFlight(OpenWithThreads(u"/many.bin", 3), u"/many.bin", 40);
  EXPECT_GE(most, 2);
  EXPECT_LE(most, 3);
}

TEST_F(PlovNetInFlight, RequestsInFlightNeverExceedTheConnectionLimit) {
  // Eight threads, but option 7 allows two connections: set on the handle,
  // or on the process for a handle that has none of its own. CLOSE, sent
  // beside the last WRITE requests, counts too.
  for (bool onHandle : {true, false}) {
    SCOPED_TRACE(onHandle ? "handle" : "process");
    PLOVSystemContextSetConnectionLimit(kPLOVNotSet);
    PLOVContext* up = OpenWithThreads(u"/limited.bin", 8);
    ASSERT_TRUE(PLOVSetInetMaxConnections(2, onHandle ? up : nullptr));
    EXPECT_EQ(UploadAndCountInFlight(up, u"/limited.bin", 12), 2);
  }
}

TEST_F(PlovNetPeer, WriteBlocksOfALongPathGoOutSpreadOverTheRoundTrip) {
  // The probe's NOPs are held 120 ms, so the handle takes the path for a
  // long one; with two threads its blocks leave at least half a round trip
  // apart, where on loopback they would all be confirmed within a few ms.
  StartPeer({{"faults", json::array({{{"command", "NOP"},
                                      {"from", 1},
                                      {"times", 3},
                                      {"kind", "delayMs"},
                                      {"value", 120}}})}});
  PLOVContext* up = OpenWithThreads(u"/spread.bin", 2);
  const int blocks = 8;
  std::string data = RandomBytes(size_t(blocks) * 65536, 21);
  ASSERT_TRUE(Upload(up, data));
  uint32_t gap = PLOVWriteBlockSpacing(up->meanRtt, 2);
  Close(up);
  EXPECT_TRUE(testenv::ReadFile(root_ / "spread.bin") == data);
  ASSERT_GE(gap, 55u);
  // The peer logs a request as it answers it: the probe's last NOP before
  // the first block leaves, the last WRITE after the last block left.
  int64_t lastNop = -1, lastWrite = -1;
  int writes = 0;
  for (const json& e : Log()) {
    if (!e["note"].is_object()) continue;
    std::string command = e["note"].value("command", "");
    if (command == "NOP" && writes == 0) lastNop = e["ms"].get<int64_t>();
    if (command == "WRITE") {
      ++writes;
      lastWrite = e["ms"].get<int64_t>();
    }
  }
  // A block the writer left partly filled for a while goes out as it is,
  // the rest in the next: a busy machine may make more WRITEs than blocks.
  ASSERT_GE(writes, blocks);
  ASSERT_GE(lastNop, 0);
  // Ticks count whole milliseconds: each gap lasts at least gap - 1 ms.
  EXPECT_GE(lastWrite - lastNop, int64_t(writes - 1) * (gap - 1));
}

TEST_F(PlovNetPeer, StopDuringBackOffAndWithAFullQueueIsClean) {
  // Every WRITE fails, so workers wait in their back-off while the ring is
  // full of queued blocks.
  StartPeer({{"faults", json::array({{{"command", "WRITE"},
                                      {"from", 1},
                                      {"times", 100000},
                                      {"kind", "status"},
                                      {"value", 500}}})}});
  PLOVContext* up = Open(u"/never.bin", true);
  ASSERT_TRUE(PLOVSetupConnection(0, up));
  ASSERT_TRUE(PLOVStartPollingThread(up));
  std::string data = RandomBytes(4 << 20, 9);
  uint32_t written = 0;
  plov::sys::Lock(up->writeLock);
  EXPECT_TRUE(PLOVWriteToBuffer(up, reinterpret_cast<const uint8_t*>(data.data()),
                                uint32_t(data.size()), &written, 0));
  plov::sys::Unlock(up->writeLock);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(PLOVNetStop(up));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(PLOVContextWorkerCount(up), 0u);
  PLOVContextDispose(up, 1);
}

TEST_F(PlovNetPeer, ServerQoSLimitKeepsTheRateUnderIt) {
  // The rate is the transfer's bytes over its whole time, set-up and close
  // included, which only slowness can lower: an upper bound on speed.
  const uint64_t limit = 40000000;  // bit/s
  StartPeer({{"qosLimit", limit}});
  std::string data = RandomBytes(16 << 20, 11);
  testenv::WriteFile(root_ / "qos-src.bin", data);
  // The whole file takes about 3.4 s at the limit; the close (which waits
  // for the bytes still on their way) and the download are bounded only
  // against a hang, far above that on a loaded machine.
  const auto atTheLimit = std::chrono::seconds(data.size() * 8 / limit + 1);
  const Bound bound = 30 * atTheLimit;
  for (bool upload : {true, false}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    PLOVContext* c = Open(upload ? u"/qos-dst.bin" : u"/qos-src.bin", upload);
    std::string back;
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(upload ? Upload(c, data, bound) : Download(c, &back, bound));
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Workers write the server's values as their replies come in; CLOSE
    // goes once every other request of the handle has ended, so the value
    // is settled when it is confirmed.
    EXPECT_EQ(c->options.qosLimitPermitted, limit);
    Close(c);
    EXPECT_TRUE((upload ? testenv::ReadFile(root_ / "qos-dst.bin") : back) == data);
    double rate = double(data.size()) * 8 / seconds;
    EXPECT_LT(rate, 1.3 * double(limit)) << seconds << " s";
  }
}

TEST_F(PlovNetPeer, ProbeMeasuresTheNopDelayAndPicksSizesByIt) {
  StartPeer({{"faults", json::array({{{"command", "NOP"},
                                      {"from", 1},
                                      {"times", 3},
                                      {"kind", "delayMs"},
                                      {"value", 120}}})}});
  PLOVContext* c = Open(u"/probe.bin", true);
  ASSERT_TRUE(PLOVSetupConnection(0, c));
  uint32_t rtt = c->meanRtt;
  EXPECT_GE(rtt, 110u);
  EXPECT_LT(rtt, 1000u);
  uint32_t threads = 0, read = 0, write = 0;
  PLOVGetNumberOfThreadsByRtt(rtt, &threads);
  PLOVGetReadBlockSize(rtt, &read);
  PLOVGetWriteBlockSize(&write, rtt);
  EXPECT_EQ(c->threadsByRtt, threads);
  EXPECT_EQ(c->readBlockSize, read);
  EXPECT_EQ(c->writeBlockSize, write);
  EXPECT_EQ(c->threadMaximum.load(), std::min<uint32_t>(threads, 32));
  Close(c);
}

TEST_F(PlovNetPeer, ProbeTakesTheShortestOfAtLeastTwoAnswers) {
  // The first NOP comes back late, as a resent one would: alone it would
  // end the probe window, and in a mean it would raise the estimate.
  StartPeer({{"faults", json::array({{{"command", "NOP"},
                                      {"from", 1},
                                      {"times", 1},
                                      {"kind", "delayMs"},
                                      {"value", 400}}})}});
  PLOVContext* c = Open(u"/probe.bin", true);
  ASSERT_TRUE(PLOVSetupConnection(0, c));
  EXPECT_LT(c->meanRtt.load(), 300u);
  int nops = 0;
  for (const json& e : Log())
    if (e["note"].is_object() && e["note"].value("command", "") == "NOP") ++nops;
  EXPECT_GE(nops, 2);
  Close(c);
}

TEST_F(PlovNetPeer, SetupFailsWithTimeoutWhenNopIsNeverAnswered) {
  StartPeer({{"neverAnswerNop", true}});
  PLOVOptions o;
  std::memset(&o, 0, sizeof o);
  PLOVOptionsConstruct(&o);
  o.setupTimeout = 500;
  PLOVContext* c = Open(u"/x.bin", true, &o);
  PLOVOptionsFreeTexts(&o);
  EXPECT_FALSE(PLOVSetupConnection(0, c));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INTERNET_TIMEOUT);
  Close(c);
}

TEST_F(PlovNetPeer, OpenRefusalsEndTheSetup) {
  struct Case {
    int code;
    uint32_t error;
  };
  const Case cases[] = {{301, platform::ERROR_BUSY}, {302, platform::ERROR_CONNECTION_REFUSED}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.code);
    peer_.Stop();
    StartPeer(
        {{"faults", json::array({{{"command", "OPEN"}, {"kind", "result"}, {"value", k.code}}})}});
    PLOVContext* c = Open(u"/x.bin", true);
    EXPECT_FALSE(PLOVSetupConnection(0, c));
    EXPECT_EQ(platform::GetLastError(), k.error);
    Close(c);
  }
}

}  // namespace
