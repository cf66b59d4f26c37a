// A next open on a handle (of a file or of a gather) gives up the previous
// file only once the server has answered every text message queued on it
// (a folder to create, say), as the close does: messages answered late all reach the server before
// the next file's OPEN; a server that never answers them, or resets the
// session instead, makes the next open fail with that reason, and the
// previous handle stays to be closed or shut down.

#include <atomic>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "peer_fixture.h"
#include "platform/clock.h"

namespace plovgs {
namespace {

class NextOpenTest : public PeerFixture {};

TEST_F(NextOpenTest, TheNextFileGoesOnOnlyOnceEveryMessageIsAnswered) {
  const fs::path gate = testenv::MakeDir("gates") / "answer";
  // Every MSG of the server, answered as the kind says; "held" waits until
  // the gate exists.
  const auto msg = [&](const char* kind, int value) {
    json fault = {{"command", "MSG"}, {"from", 1}, {"times", 1000}, {"kind", kind}};
    if (std::string(kind) == "held") {
      fault["gate"] = gate.string();
    } else {
      fault["value"] = value;
    }
    return fault;
  };
  // When the test lets the held answers go.
  enum class Gate {
    kBeforeNextOpen,    // once every message is queued, before the next open
    kOnceNextOpenRuns,  // once the next open pauses in the library for them
    kAfterNextOpen,     // once the next open has returned
  };
  // The handle's time-out while the first file goes up and its messages are
  // queued: one that only a hang reaches. The case whose open ends with the
  // time-out gives the handle a short one just before the next open, once
  // nothing is left to wait for but the answers that never come.
  constexpr uint32_t kFarAbove = 60000;
  struct Case {
    const char* name;
    json faults;           // what the server does with the MSG requests
    Gate gate;             // when the held answers are let go
    uint32_t nextTimeout;  // the handle's time-out (ms) from the next open on; 0: as it was
    uint32_t error;        // the next open's last error; 0: it succeeds
    bool reset;            // the handle then knows of a reset by the server
  } const cases[] = {
      // Held until the next open has begun: every answer comes while it
      // waits.
      {"answered late", {msg("held", 0)}, Gate::kOnceNextOpenRuns, 0, 0, false},
      {"never answered",
       {msg("held", 0)},
       Gate::kAfterNextOpen,
       1000,
       platform::ERROR_INTERNET_TIMEOUT,
       false},
      // Held until every message is queued, so that the reset cannot refuse
      // a message the test is still handing over.
      {"refused with a reset",
       {msg("held", 0), msg("result", 400)},
       Gate::kBeforeNextOpen,
       0,
       platform::ERROR_INVALID_HANDLE,
       true},
  };
  constexpr int kMessages = 6;
  for (const Case& c : cases) {
    for (const bool gatherNext : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (gatherNext ? ", then a gather" : ", then a file"));
      StartPeer({{"faults", c.faults}});
      HANDLE options = PLOVDuplicateOptions();
      ASSERT_NE(options, INVALID_HANDLE_VALUE);
      ASSERT_TRUE(PLOVSetOption(options, PLOVOptionHandleTimeout, &kFarAbove, 4));
      const uint32_t flags = FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL;
      HANDLE handle = PLOVCreateFile(Url("first.bin").c_str(), GENERIC_WRITE, 0, nullptr,
                                     CREATE_ALWAYS, flags, nullptr, options);
      ASSERT_NE(handle, INVALID_HANDLE_VALUE) << platform::GetLastError();
      const std::string data(100000, 'f');
      for (size_t at = 0; at < data.size();) {
        uint32_t written = 0;
        ASSERT_TRUE(
            PLOVWriteFile(handle, data.data() + at, uint32_t(data.size() - at), &written, nullptr));
        at += written;
      }
      // The server holds every byte of the first file before the messages
      // go (a block left partly filled goes out once it has waited), so
      // that the next open has nothing left to wait for but the answers.
      {
        const auto completed = [handle] {
          uint64_t value = 0;
          uint32_t width = 0;
          EXPECT_TRUE(
              PLOVQueryStatistics(handle, PLOVStatisticsWriteBytesCompleted, &value, &width))
              << platform::GetLastError();
          return width == 4 ? uint64_t(uint32_t(value)) : value;
        };
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (completed() < data.size() && std::chrono::steady_clock::now() < bound)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(completed(), data.size());
      }
      for (int i = 0; i < kMessages; ++i) {
        const std::u16string text = u"CREATE_FOLDER:1:/e" + std::u16string(1, char16_t(u'0' + i));
        ASSERT_TRUE(
            PLOVSendMessage(handle, nullptr, text.c_str(), uint32_t(text.size()), ~0u, FALSE));
      }
      const std::u16string next = Url(gatherNext ? "g/one.txt" : "second.bin");
      const char16_t* urls[] = {next.c_str()};
      std::vector<HANDLE> children(1, nullptr);
      uint32_t accepted = 0;
      if (c.gate == Gate::kBeforeNextOpen) testenv::WriteFile(gate, "");
      if (c.nextTimeout != 0) {
        ASSERT_TRUE(PLOVSetOption(handle, PLOVOptionHandleTimeout, &c.nextTimeout, 4))
            << platform::GetLastError();
      }
      // Opens the gate once the next open pauses on this thread in the
      // library, as it waits for the answers (or once it has returned, or a
      // hang's bound has passed): the pauses of the library's waits go
      // through the sleep hook while one is set. What the hook reads is its
      // own, as the library's threads may still be in it when it is unset.
      struct Pause {
        std::thread::id caller = std::this_thread::get_id();
        std::atomic<bool> inNextOpen{false}, seen{false};
      };
      const auto pause = std::make_shared<Pause>();
      std::atomic<bool> returned{false};
      std::thread opener;
      if (c.gate == Gate::kOnceNextOpenRuns) {
        platform::SetSleepHookForTesting([pause](uint32_t ms) {
          if (pause->inNextOpen && std::this_thread::get_id() == pause->caller) pause->seen = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        });
        opener = std::thread([&] {
          const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (!returned.load() && !pause->seen.load() &&
                 std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          testenv::WriteFile(gate, "");
        });
      }
      pause->inNextOpen = true;
      const BOOL opened =
          gatherNext
              ? PLOVCreateNextFilesGather(handle, 1, urls, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                          flags, nullptr, &accepted, children.data(), options)
              : PLOVCreateNextFile(handle, next.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   flags, nullptr, options);
      const uint32_t error = opened ? 0 : platform::GetLastError();
      pause->inNextOpen = false;
      returned = true;
      if (opener.joinable()) opener.join();
      platform::SetSleepHookForTesting({});
      EXPECT_EQ(error, c.error);
      if (c.gate == Gate::kOnceNextOpenRuns) {
        EXPECT_TRUE(pause->seen.load()) << "the next open never waited for the answers";
      }
      uint8_t reset = 0;
      uint32_t length = 4;
      ASSERT_TRUE(PLOVQueryShutdownState(handle, PLOVResetByRemote, &reset, &length));
      EXPECT_EQ(reset != 0, c.reset);
      testenv::WriteFile(gate, "");
      if (opened && gatherNext) {
        WriteAndConfirm(handle, children, accepted, {"next"});
        EXPECT_TRUE(PLOVCloseHandle(handle)) << platform::GetLastError();
      } else if (opened) {
        uint32_t written = 0;
        ASSERT_TRUE(PLOVWriteFile(handle, "next", 4, &written, nullptr));
        EXPECT_TRUE(PLOVCloseHandle(handle)) << platform::GetLastError();
      } else {
        // The previous file's handle is still there to be let go.
        EXPECT_TRUE(PLOVShutdownHandle(handle, -1, nullptr, 1000)) << platform::GetLastError();
      }
      // The messages the server answered, and where the next file's OPEN
      // came among the requests.
      std::set<std::string> answered;  // a message offered again counts once
      int opens = 0, openAfterAnswers = 0;
      for (const json& e : Log()) {
        if (!e.contains("note") || !e["note"].is_object()) continue;
        const json& note = e["note"];
        const std::string command = note.value("command", "");
        if (command == "MSG" && e.value("status", 0) == 200 && note.contains("texts")) {
          for (const json& t : note["texts"]) answered.insert(t.get<std::string>());
        }
        if (command == "OPEN" && ++opens == 2) openAfterAnswers = int(answered.size());
      }
      EXPECT_EQ(opens, c.error == 0 ? 2 : 1) << "the next file's OPEN";
      if (c.error == 0) {
        EXPECT_EQ(openAfterAnswers, kMessages) << "the next file went on before every answer";
      }
      PLOVDisposeOptions(options);
      peer_.Stop();
      fs::remove(gate);
    }
  }
}

}  // namespace
}  // namespace plovgs
