// The library's clean-up against a handle whose shutdown the server takes
// while the clean-up runs: the release that the acknowledgement starts, on
// a thread of its own, ends before the clean-up returns, so that nothing of
// the library (its log, its registry) is used after it.

#include <atomic>
#include <chrono>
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

  bool LogSays(const std::string& text) {
    return testenv::ReadFile(testenv::LogFolder() / "plov.log").find(text) != std::string::npos;
  }
};

TEST_F(CleanupTest, ReturnsOnlyOnceTheReleaseStartedDuringItHasEnded) {
  // The MSG that carries the handle's shutdown waits at the peer until the
  // clean-up has begun to stop the handle.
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

  std::future<void> started = g_releaseStarted.get_future();
  PLOVContextSetReleaseHook(HeldRelease);

  std::atomic<bool> returned{false};
  std::atomic<bool> releasedFirst{false};
  std::thread cleanup([&] {
    PLOVCleanup();
    releasedFirst = g_releaseDone.load();
    returned = true;
  });
  // Once the clean-up stops the handle (and waits for its MSG worker), the
  // acknowledgement that worker reads starts the release.
  const auto stopBound = Clock::now() + kBound;
  while (!returned && !LogSays("PLOV[0008]") && Clock::now() < stopBound)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(LogSays("PLOV[0008]")) << "the clean-up never stopped the open handle";
  testenv::WriteFile(msgGate, "");
  const bool releaseStarted = started.wait_for(kBound) == std::future_status::ready;
  EXPECT_TRUE(releaseStarted) << "the server's acknowledgement started no release";
  // The clean-up either says that it waits for the release, or returns.
  const std::string waiting = "Waiting for handles being released (1).";
  const auto waitBound = Clock::now() + kBound;
  while (releaseStarted && !returned && !LogSays(waiting) && Clock::now() < waitBound)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(returned) << "the clean-up returned while the release was held";
  EXPECT_TRUE(LogSays(waiting));
  g_releaseGate.set_value();
  cleanup.join();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(releasedFirst) << "the release ended after the clean-up returned";
}

}  // namespace
}  // namespace plovgs
