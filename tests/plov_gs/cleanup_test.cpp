// The library's clean-up against handles being let go: the release that
// the server's acknowledgement of a handle's shutdown starts, on a thread
// of its own, ends before the clean-up returns, so that nothing of the
// library (its log, its registry) is used after it; and neither that
// release nor a handle still open keeps the clean-up waiting for a request
// the server holds.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "peer_fixture.h"
#include "plov/api/plov_api_file.h"

namespace plovgs {
namespace {

using Clock = std::chrono::steady_clock;

// Only against hangs: every step here needs milliseconds.
constexpr auto kBound = std::chrono::seconds(60);

// The release the acknowledgement starts, held on a gate before it does the
// library's own release.
std::promise<void> g_releaseStarted;
std::promise<void> g_releaseGate;
std::atomic<bool> g_releaseDone{false};

void HeldRelease(PLOVContext* c) {
  static std::shared_future<void> gate = g_releaseGate.get_future().share();
  g_releaseStarted.set_value();
  gate.wait();
  PLOVApiReleaseAfterSignal(c);
  g_releaseDone = true;
}

class CleanupTest : public PeerFixture {
 protected:
  void TearDown() override {
    PLOVContextSetReleaseHook(nullptr);
    PeerFixture::TearDown();
  }

  bool PeerSaw(const char* command) {
    for (const json& e : Log())
      if (e.contains("note") && e["note"].is_object() && e["note"].value("command", "") == command)
        return true;
    return false;
  }

  // Waits (at most `bound`) until `done` holds.
  static bool WaitFor(const std::function<bool()>& done, std::chrono::seconds bound) {
    const auto deadline = Clock::now() + bound;
    while (!done() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  }

  // Whether the library still holds the handle in its registry.
  static bool Registered(HANDLE handle) {
    uint8_t flag = 0;
    uint32_t length = 4;
    return PLOVQueryShutdownState(handle, PLOVShutdownByLocal, &flag, &length) ||
           platform::GetLastError() != platform::ERROR_INVALID_HANDLE;
  }

  bool LogSays(const std::string& text) {
    return testenv::ReadFile(testenv::LogFolder() / "plov.log").find(text) != std::string::npos;
  }
};

TEST_F(CleanupTest, ReturnsOnlyOnceTheReleaseUnderWayHasEnded) {
  // The MSG that carries the handle's shutdown waits at the peer until the
  // release is held where the test can see it.
  const fs::path msgGate = testenv::Root() / "msg-gate";
  StartPeer({{"faults", json::array({{{"command", "MSG"},
                                      {"kind", "held"},
                                      {"gate", msgGate.string()},
                                      {"from", 1},
                                      {"times", 1000}}})}});
  HANDLE handle = PLOVCreateFile(Url("up.bin").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_FLAG_SEQUENTIAL_SCAN, nullptr, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE) << platform::GetLastError();
  ASSERT_TRUE(PLOVShutdownHandle(handle, 0, u"going", -1)) << platform::GetLastError();
  const auto deadline = Clock::now() + kBound;
  while (!PeerSaw("MSG") && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(PeerSaw("MSG"));

  // The acknowledgement starts the release, on a thread of its own, which
  // the hook holds.
  std::future<void> started = g_releaseStarted.get_future();
  PLOVContextSetReleaseHook(HeldRelease);
  testenv::WriteFile(msgGate, "");
  ASSERT_EQ(started.wait_for(kBound), std::future_status::ready)
      << "the server's acknowledgement started no release";

  std::atomic<bool> returned{false};
  std::atomic<bool> releasedFirst{false};
  std::thread cleanup([&] {
    PLOVCleanup();
    releasedFirst = g_releaseDone.load();
    returned = true;
  });
  // The clean-up either says that it waits for the release, or returns.
  const std::string waiting = "Waiting for handles being released (1).";
  const auto waitBound = Clock::now() + kBound;
  while (!returned && !LogSays(waiting) && Clock::now() < waitBound)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(returned) << "the clean-up returned while the release was held";
  EXPECT_TRUE(LogSays(waiting));
  g_releaseGate.set_value();
  cleanup.join();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(releasedFirst) << "the release ended after the clean-up returned";
}

// The clean-up waits for no request the server holds, far past the test:
// not behind the release that the server's acknowledgement of a handle's
// shutdown started (as a download is let go after the server refused its
// next entry), nor of a handle still open. Nothing reads their answers any
// more.
TEST_F(CleanupTest, WaitsForNoRequestTheServerHolds) {
  // Only against hangs: far above what a clean-up takes, far below the
  // receive time-out of the held request.
  constexpr auto kGuard = std::chrono::seconds(30);
  struct Case {
    const char* name;
    bool letGo;  // shut down, with a reason the server takes, before the clean-up
  };
  const Case cases[] = {{"behind a release under way", true}, {"of a handle still open", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clean-up of the case before ended the library.
    if (&c != cases) PeerFixture::SetUp();
    testenv::WriteFile(root_ / "a.bin", std::string(300000, 'a'));
    // No gate: the acknowledgement of what was read is answered only when
    // the peer stops.
    StartPeer({{"faults",
                {{{"command", "READ-ACK"}, {"from", 1}, {"times", 100000}, {"kind", "held"}}}}});
    HANDLE object = PLOVDuplicateOptions();
    ASSERT_NE(object, INVALID_HANDLE_VALUE);
    const uint32_t longWait = 300000;
    ASSERT_TRUE(PLOVSetOption(object, PLOVOptionReceiveTimeout, &longWait, 4));
    ASSERT_TRUE(PLOVSetOption(object, PLOVOptionHandleTimeout, &longWait, 4));
    PLOVFindData record{};
    HANDLE find = PLOVFindFirstFileScatter(Url("a.bin").c_str(), &record, object);
    ASSERT_NE(find, INVALID_HANDLE_VALUE) << platform::GetLastError();
    PLOVDisposeOptions(object);  // the handle keeps what it needs
    std::string data;
    ASSERT_TRUE(ReadFound(find, record.nFileSizeLow, &data));
    ASSERT_TRUE(WaitFor([&] { return PeerSaw("READ-ACK"); }, kGuard))
        << "no acknowledgement of what was read reached the peer";
    if (c.letGo) {
      ASSERT_TRUE(PLOVShutdownHandle(find, 0, u"going", -1)) << platform::GetLastError();
      ASSERT_TRUE(WaitFor([&] { return !Registered(find); }, kGuard))
          << "the server's acknowledgement started no release";
    }
    auto cleanup = std::async(std::launch::async, [] { PLOVCleanup(); });
    const bool inTime = cleanup.wait_for(kGuard) == std::future_status::ready;
    EXPECT_TRUE(inTime) << "the clean-up waited for the held READ-ACK";
    // The peer's stop ends what it holds, and with it a clean-up that waited.
    if (!inTime) peer_.Stop();
    cleanup.get();
    peer_.Stop();
  }
}

}  // namespace
}  // namespace plovgs
