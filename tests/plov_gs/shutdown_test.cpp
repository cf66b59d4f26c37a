// A server that shuts a session down gets no more data requests for it:
// once a reply has carried the shutdown, the handle asks for no more blocks
// and sends no more read acknowledgements or read-aheads, while it waits
// for the server to take its acknowledgement (which this server refuses,
// so the wait runs out) and lets the handle go.

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "peer_fixture.h"

// The library's test seam (built in with the tests).
extern "C" void PLOVPinRoundTripForTesting(uint32_t ms);

namespace plovgs {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kThreads = 4;

class ShutdownTest : public PeerFixture {
 protected:
  void SetUp() override {
    PeerFixture::SetUp();
    // What a handle makes of a round trip of 10 ms or more (a READ whose
    // last bytes are on their way hands its place on) would let one more
    // request be in flight; a loaded machine measures such round trips.
    PLOVPinRoundTripForTesting(1);
  }
  void TearDown() override {
    PLOVPinRoundTripForTesting(kPLOVNotSet);
    PeerFixture::TearDown();
  }

  // An options object with few threads and small blocks, so that the
  // shutdown comes with many blocks still to go.
  static HANDLE Object() {
    HANDLE o = PLOVDuplicateOptions();
    EXPECT_NE(o, INVALID_HANDLE_VALUE);
    const uint32_t threads = kThreads, block = 16384;
    EXPECT_TRUE(PLOVSetOption(o, PLOVOptionMaxThreads, &threads, 4));
    EXPECT_TRUE(PLOVSetOption(o, PLOVOptionReadBlockSize, &block, 4));
    EXPECT_TRUE(PLOVSetOption(o, PLOVOptionWriteBlockSize, &block, 4));
    return o;
  }

  static bool ShutDownByServer(HANDLE handle) {
    uint8_t remote = 0;
    uint32_t length = 4;
    return PLOVQueryShutdownState(handle, PLOVShutdownByRemote, &remote, &length) && remote == 1;
  }

  // Waits until the handle knows of the server's shutdown.
  static bool WaitForShutdown(HANDLE handle) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!ShutDownByServer(handle) && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ShutDownByServer(handle);
  }

  // The data requests that reached the peer after its first shutdown reply,
  // by command, and how many there were.
  std::string LateDataRequests(int* count) const {
    std::string out;
    *count = 0;
    for (const json& e : peer_harness::ReadLog(log_)) {
      if (!e.contains("note") || !e["note"].is_object()) continue;
      const json& note = e["note"];
      if (!note.contains("dataAfterShutdown")) continue;
      *count = std::max(*count, note["dataAfterShutdown"].get<int>());
      out += ' ' + note.value("command", "?");
    }
    return out;
  }
};

// Downloading by find (blocks, read acknowledgements and read-aheads) and
// uploading one file (blocks): after the shutdown reply, the peer sees at
// most the requests that were on their way already, one per thread.
TEST_F(ShutdownTest, NoDataRequestFollowsTheServersShutdown) {
  testenv::WriteFile(root_ / "a.bin", std::string(4 << 20, 'a'));
  const std::string data(4 << 20, 'u');
  for (const bool upload : {false, true}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    StartPeer({{"shutdown", {{"afterBlocks", 8}, {"code", 999}, {"text", "no more"}}}});
    HANDLE object = Object();
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (upload) {
      handle = PLOVCreateFile(Url("up.bin").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr, object);
      ASSERT_NE(handle, INVALID_HANDLE_VALUE) << platform::GetLastError();
      // Writes until the handle refuses: the ring fills while the server
      // refuses every block.
      for (size_t at = 0; at < data.size() && !ShutDownByServer(handle);) {
        uint32_t written = 0;
        const uint32_t piece = uint32_t(std::min<size_t>(data.size() - at, 65536));
        if (!PLOVWriteFile(handle, data.data() + at, piece, &written, nullptr)) break;
        at += written;
        if (written < piece) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } else {
      PLOVFindData record{};
      handle = PLOVFindFirstFileScatter(Url("a.bin").c_str(), &record, object);
      ASSERT_NE(handle, INVALID_HANDLE_VALUE) << platform::GetLastError();
      std::string read;
      EXPECT_FALSE(ReadFound(handle, record.nFileSizeLow, &read));
    }
    ASSERT_TRUE(WaitForShutdown(handle));
    // The server refuses the acknowledgement: the library lets the handle
    // go when the wait runs out.
    EXPECT_TRUE(PLOVShutdownHandle(handle, -1, nullptr, 1000)) << platform::GetLastError();
    int late = 0;
    const std::string commands = LateDataRequests(&late);
    EXPECT_LE(late, int(kThreads)) << commands;
    PLOVDisposeOptions(object);
    peer_.Stop();
  }
}

}  // namespace
}  // namespace plovgs
