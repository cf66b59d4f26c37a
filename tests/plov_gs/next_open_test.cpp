// A next open on a handle (of a file or of a gather) gives up the previous
// file only once the server has answered every text message queued on it
// (a folder to create, say), as the close does: messages answered late all reach the server before
// the next file's OPEN; a server that never answers them, or resets the
// session instead, makes the next open fail with that reason, and the
// previous handle stays to be closed or shut down.

#include <set>
#include <string>

#include "peer_fixture.h"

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
  struct Case {
    const char* name;
    json faults;      // what the server does with the MSG requests
    bool gateBefore;  // the answers are let go before the next open, else after it
    uint32_t error;   // the next open's last error; 0: it succeeds
    bool reset;       // the handle then knows of a reset by the server
  } const cases[] = {
      {"answered late", {msg("delayMs", 100)}, false, 0, false},
      {"never answered", {msg("held", 0)}, false, platform::ERROR_INTERNET_TIMEOUT, false},
      // Held until every message is queued, so that the reset cannot refuse
      // a message the test is still handing over.
      {"refused with a reset",
       {msg("held", 0), msg("result", 400)},
       true,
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
      const uint32_t handleTimeout = 1000;
      ASSERT_TRUE(PLOVSetOption(options, PLOVOptionHandleTimeout, &handleTimeout, 4));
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
      for (int i = 0; i < kMessages; ++i) {
        const std::u16string text = u"CREATE_FOLDER:1:/e" + std::u16string(1, char16_t(u'0' + i));
        ASSERT_TRUE(
            PLOVSendMessage(handle, nullptr, text.c_str(), uint32_t(text.size()), ~0u, FALSE));
      }
      const std::u16string next = Url(gatherNext ? "g/one.txt" : "second.bin");
      const char16_t* urls[] = {next.c_str()};
      std::vector<HANDLE> children(1, nullptr);
      uint32_t accepted = 0;
      if (c.gateBefore) testenv::WriteFile(gate, "");
      const BOOL opened =
          gatherNext
              ? PLOVCreateNextFilesGather(handle, 1, urls, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                          flags, nullptr, &accepted, children.data(), options)
              : PLOVCreateNextFile(handle, next.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   flags, nullptr, options);
      const uint32_t error = opened ? 0 : platform::GetLastError();
      EXPECT_EQ(error, c.error);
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
