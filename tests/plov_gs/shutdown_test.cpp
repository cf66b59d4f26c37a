// A server that shuts a session down gets no more data requests for it:
// once a reply has carried the shutdown, the handle asks for no more blocks
// and sends no more read acknowledgements or read-aheads, while it waits
// for the server to take its acknowledgement (which this server refuses,
// so the wait runs out) and lets the handle go.

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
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

  // Waits (at most `bound`) until the peer's log satisfies `seen`.
  static bool WaitForPeer(const std::function<bool()>& seen, std::chrono::seconds bound) {
    const auto deadline = Clock::now() + bound;
    while (!seen() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return seen();
  }

  // Whether the peer holds a request of `command` for the block at
  // `position`.
  bool HeldAt(const std::string& command, uint64_t position) const {
    for (const json& e : peer_harness::ReadLog(log_)) {
      if (!e.contains("note") || !e["note"].is_object() || !e.contains("fault") ||
          !e["fault"].is_object())
        continue;
      if (e["note"].value("command", "") == command &&
          e["note"].value("position", uint64_t{0}) == position && e["fault"].contains("heldUntil"))
        return true;
    }
    return false;
  }

  // Whether the acknowledgement of the server's shutdown reached the peer.
  bool AckWent() const {
    for (const json& e : peer_harness::ReadLog(log_))
      if (e.contains("note") && e["note"].is_object() && e["note"].value("ackHeld", false))
        return true;
    return false;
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

// Letting go of a handle the server shut down while it holds one of the
// handle's data requests, far past the test: the handle's acknowledgement
// of the shutdown still goes out first, and then the held request ends at
// once, so the call returns within a moment and not after the request's
// receive time-out. Which request is held is chosen by its place in the
// file: the block just before the one the server shuts the session down
// at, which the library hands out before that one whatever the order the
// requests arrive in.
TEST_F(ShutdownTest, LettingGoOfAShutDownHandleDoesNotWaitForARequestTheServerHolds) {
  constexpr uint32_t kBlock = 16384;
  constexpr uint64_t kHeldAt = 4 * kBlock;
  constexpr uint64_t kCut = kHeldAt + kBlock;
  // Only against hangs: far above the moment a release takes, far below
  // the receive time-out.
  constexpr auto kBound = std::chrono::seconds(30);
  testenv::WriteFile(root_ / "a.bin", std::string(1 << 20, 'a'));
  const std::string data(1 << 20, 'u');
  struct Case {
    const char* name;
    const char* command;
    std::function<HANDLE(HANDLE object)> run;  // opens, moves data until the shutdown
  };
  const Case cases[] = {
      {"a READ held", "READ",
       [&](HANDLE object) {
         PLOVFindData record{};
         HANDLE handle = PLOVFindFirstFileScatter(Url("a.bin").c_str(), &record, object);
         EXPECT_NE(handle, INVALID_HANDLE_VALUE) << platform::GetLastError();
         std::string read;
         if (handle != INVALID_HANDLE_VALUE) {
           EXPECT_FALSE(ReadFound(handle, record.nFileSizeLow, &read));
         }
         return handle;
       }},
      {"a WRITE held", "WRITE",
       [&](HANDLE object) {
         HANDLE handle = PLOVCreateFile(Url("up.bin").c_str(), GENERIC_WRITE, 0, nullptr,
                                        CREATE_ALWAYS, FILE_FLAG_SEQUENTIAL_SCAN, nullptr, object);
         EXPECT_NE(handle, INVALID_HANDLE_VALUE) << platform::GetLastError();
         for (size_t at = 0;
              handle != INVALID_HANDLE_VALUE && at < data.size() && !ShutDownByServer(handle);) {
           uint32_t written = 0;
           const uint32_t piece = uint32_t(std::min<size_t>(data.size() - at, 65536));
           if (!PLOVWriteFile(handle, data.data() + at, piece, &written, nullptr)) break;
           at += written;
           if (written < piece) std::this_thread::sleep_for(std::chrono::milliseconds(1));
         }
         return handle;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No gate: the held request is answered only when the peer stops. The
    // acknowledgement of the shutdown is held too, to show that it went.
    StartPeer({{"faults",
                {{{"command", c.command},
                  {"fromPosition", kHeldAt},
                  {"toPosition", kCut},
                  {"kind", "held"}}}},
               {"shutdown",
                {{"atPosition", kCut}, {"code", 999}, {"text", "no more"}, {"holdAck", true}}}});
    HANDLE object = Object();
    const uint32_t ring = 16 * kBlock, longWait = 300000;
    ASSERT_TRUE(PLOVSetOption(object, PLOVOptionRingBufferSize, &ring, 4));
    ASSERT_TRUE(PLOVSetOption(object, PLOVOptionReceiveTimeout, &longWait, 4));
    ASSERT_TRUE(PLOVSetOption(object, PLOVOptionHandleTimeout, &longWait, 4));
    HANDLE handle = c.run(object);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(WaitForShutdown(handle));
    ASSERT_TRUE(WaitForPeer([&] { return HeldAt(c.command, kHeldAt); }, kBound))
        << "the block before the shutdown was never held";

    auto released = std::async(std::launch::async, [handle] {
      return PLOVShutdownHandle(handle, -1, nullptr, 3000) != FALSE;
    });
    const bool inTime = released.wait_for(kBound) == std::future_status::ready;
    EXPECT_TRUE(inTime) << "letting go of the handle waited for the held " << c.command;
    // The peer's stop ends what it holds, and with it a call that waited.
    if (!inTime) peer_.Stop();
    EXPECT_TRUE(released.get()) << platform::GetLastError();
    EXPECT_TRUE(AckWent()) << "the shutdown was not acknowledged before the handle went";
    PLOVDisposeOptions(object);
    peer_.Stop();
  }
}

// A handle shut down by its application while the server holds the one
// request its single thread may have in flight: no MSG can carry the
// signal, and when its time runs out the handle is let go all the same,
// without waiting for the held request.
TEST_F(ShutdownTest, ASignalNotTakenInTimeLetsGoOfAHandleWhoseRequestsAreAllHeld) {
  StartPeer({{"faults", {{{"command", "WRITE"}, {"fromPosition", 0}, {"kind", "held"}}}}});
  HANDLE object = Object();
  const uint32_t one = 1, longWait = 300000;
  ASSERT_TRUE(PLOVSetOption(object, PLOVOptionMaxThreads, &one, 4));
  ASSERT_TRUE(PLOVSetOption(object, PLOVOptionReceiveTimeout, &longWait, 4));
  ASSERT_TRUE(PLOVSetOption(object, PLOVOptionHandleTimeout, &longWait, 4));
  HANDLE handle = PLOVCreateFile(Url("up.bin").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_FLAG_SEQUENTIAL_SCAN, nullptr, object);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE) << platform::GetLastError();
  const std::string data(65536, 'u');
  uint32_t written = 0;
  ASSERT_TRUE(PLOVWriteFile(handle, data.data(), uint32_t(data.size()), &written, nullptr));
  // Only against hangs: far above the signal's second, far below the
  // receive time-out.
  constexpr auto kBound = std::chrono::seconds(30);
  ASSERT_TRUE(WaitForPeer([&] { return HeldAt("WRITE", 0); }, kBound));
  ASSERT_TRUE(PLOVShutdownHandle(handle, 0, u"stopped", 1000)) << platform::GetLastError();
  const auto registered = [handle] {
    uint8_t local = 0;
    uint32_t length = 4;
    return PLOVQueryShutdownState(handle, PLOVShutdownByLocal, &local, &length) != FALSE ||
           platform::GetLastError() != platform::ERROR_INVALID_HANDLE;
  };
  const auto deadline = Clock::now() + kBound;
  while (registered() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(registered()) << "the handle waited for its held request";
  PLOVDisposeOptions(object);
  peer_.Stop();
}

}  // namespace
}  // namespace plovgs
