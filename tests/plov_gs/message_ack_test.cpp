// A text message counts as answered only when a reply answers it: the
// server names the highest message id it has seen, so an answer to a later
// message says nothing of an earlier one still on its way. The next open
// and the close wait until the earlier one is answered too.

#include <algorithm>
#include <future>
#include <set>
#include <string>

#include "peer_fixture.h"

namespace plovgs {
namespace {

class MessageAckTest : public PeerFixture {
 protected:
  // The peer's logged requests of a command.
  std::vector<json> Requests(const std::string& command) {
    std::vector<json> out;
    for (json& e : Log()) {
      if (e.contains("note") && e["note"].is_object() &&
          e["note"].value("command", "") == command) {
        out.push_back(std::move(e));
      }
    }
    return out;
  }

  // The texts of the MSG requests the peer logged, and how often each came.
  std::map<std::string, int> MsgTexts() {
    std::map<std::string, int> texts;
    for (const json& e : Requests("MSG")) {
      if (!e["note"].contains("texts")) continue;
      for (const json& t : e["note"]["texts"]) ++texts[t.get<std::string>()];
    }
    return texts;
  }

  // The sequence numbers of the logged requests of a command.
  std::vector<int64_t> Seqs(const std::string& command) {
    std::vector<int64_t> seqs;
    for (const json& e : Requests(command)) seqs.push_back(e.value("seq", int64_t(0)));
    return seqs;
  }

  int64_t LastSeq() {
    int64_t last = 0;
    for (const json& e : Log()) last = std::max(last, e.value("seq", int64_t(0)));
    return last;
  }
};

// The answer to the first message is held on a gate while the later ones
// are answered at once (the server then names a higher id). What the call
// waits for comes only once the gate is open: the next file's or gather's
// OPEN, or the CLOSE. The test opens the gate once the first message has
// been offered again (it is still unanswered), or once the request it waits
// for has come anyway (the fault).
TEST_F(MessageAckTest, AnAnswerToALaterMessageLeavesAnEarlierOneWaiting) {
  enum class Then { kNextFile, kNextGather, kClose };
  struct Case {
    const char* name;
    Then then;
    const char* command;  // the request that must wait for every answer
    size_t nth;           // which one of its kind
  } const cases[] = {
      {"next file", Then::kNextFile, "OPEN", 2},
      {"next gather", Then::kNextGather, "OPEN", 2},
      {"close", Then::kClose, "CLOSE", 1},
  };
  constexpr int kMessages = 4;
  const std::string first = "CREATE_FOLDER:1:/e0";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path gate = testenv::MakeDir(std::string("gates-") + c.name) / "first";
    StartPeer({{"faults",
                {{{"command", "MSG"},
                  {"messageId", 0},
                  {"times", 100000},
                  {"kind", "held"},
                  {"gate", gate.string()}}}}});
    HANDLE options = PLOVDuplicateOptions();
    ASSERT_NE(options, INVALID_HANDLE_VALUE);
    // Far above what the case needs: a wait that never ends shows as the
    // bound below, not as a time-out of the library.
    const uint32_t handleTimeout = 600000;
    ASSERT_TRUE(PLOVSetOption(options, PLOVOptionHandleTimeout, &handleTimeout, 4));
    const uint32_t flags = FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL;
    HANDLE handle = PLOVCreateFile(Url("first.bin").c_str(), GENERIC_WRITE, 0, nullptr,
                                   CREATE_ALWAYS, flags, nullptr, options);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << platform::GetLastError();
    uint32_t written = 0;
    ASSERT_TRUE(PLOVWriteFile(handle, "first", 5, &written, nullptr));
    for (int i = 0; i < kMessages; ++i) {
      const std::u16string text = u"CREATE_FOLDER:1:/e" + std::u16string(1, char16_t(u'0' + i));
      ASSERT_TRUE(
          PLOVSendMessage(handle, nullptr, text.c_str(), uint32_t(text.size()), ~0u, FALSE));
    }
    const std::u16string next = Url(c.then == Then::kNextGather ? "g/one.txt" : "second.bin");
    const char16_t* urls[] = {next.c_str()};
    std::vector<HANDLE> children(1, nullptr);
    uint32_t accepted = 0;
    auto call = std::async(std::launch::async, [&]() -> uint32_t {
      BOOL ok = FALSE;
      switch (c.then) {
        case Then::kNextFile:
          ok = PLOVCreateNextFile(handle, next.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  flags, nullptr, options);
          break;
        case Then::kNextGather:
          ok = PLOVCreateNextFilesGather(handle, 1, urls, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                         flags, nullptr, &accepted, children.data(), options);
          break;
        case Then::kClose:
          ok = PLOVCloseHandle(handle);
          break;
      }
      return ok ? 0 : platform::GetLastError();
    });
    // Until the first message is offered again, or the request the call
    // must hold back has come anyway (a bound against a hang only).
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (MsgTexts()[first] < 2 && Seqs(c.command).size() < c.nth &&
           std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    const int64_t gateOpened = LastSeq();
    testenv::WriteFile(gate, "");
    EXPECT_EQ(call.get(), 0u);
    const std::map<std::string, int> texts = MsgTexts();
    for (int i = 0; i < kMessages; ++i) {
      EXPECT_EQ(texts.count("CREATE_FOLDER:1:/e" + std::to_string(i)), 1u) << i;
    }
    const std::vector<int64_t> seqs = Seqs(c.command);
    ASSERT_GE(seqs.size(), c.nth);
    EXPECT_GT(seqs[c.nth - 1], gateOpened)
        << c.command << " came before the first message was answered";
    if (c.then == Then::kNextGather) {
      WriteAndConfirm(handle, children, accepted, {"next"});
      EXPECT_TRUE(PLOVCloseHandle(handle)) << platform::GetLastError();
    } else if (c.then == Then::kNextFile) {
      ASSERT_TRUE(PLOVWriteFile(handle, "next", 4, &written, nullptr));
      EXPECT_TRUE(PLOVCloseHandle(handle)) << platform::GetLastError();
    }
    PLOVDisposeOptions(options);
    peer_.Stop();
  }
}

// Two files on one session, three messages on the first handle and eight
// on the next one (the handle the next file goes on). Whatever id a
// server's answers name (the highest it has seen on the session, on the
// handle, or the end of the run of ids it has taken), and also when the
// next handle's third message is answered 500 once, every message reaches
// the server: an answer never takes a message it did not carry or name,
// one never sent above all.
TEST_F(MessageAckTest, EveryMessageOfTheNextHandleReachesTheServer) {
  const auto text = [](char handle, int i) {
    return std::string("CREATE_FOLDER:1:/") + handle + std::to_string(i);
  };
  struct Case {
    const char* name;
    const char* ackIds;
    bool failThird;
  } const cases[] = {
      {"session's highest id", "session", false},
      {"handle's highest id", "handle", false},
      {"run of ids taken", "prefix", false},
      {"session's highest id, third message answered 500", "session", true},
      {"handle's highest id, third message answered 500", "handle", true},
      {"run of ids taken, third message answered 500", "prefix", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json section = {{"ackMessageIds", c.ackIds}};
    if (c.failThird) {
      section["faults"] = {{{"command", "MSG"},
                            {"messageText", text('b', 2)},
                            {"times", 1},
                            {"kind", "status"},
                            {"value", 500}}};
    }
    StartPeer(section);
    const uint32_t flags = FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL;
    HANDLE handle = PLOVCreateFile(Url("first.bin").c_str(), GENERIC_WRITE, 0, nullptr,
                                   CREATE_ALWAYS, flags, nullptr, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << platform::GetLastError();
    const auto send = [&](char h, int count) {
      for (int i = 0; i < count; ++i) {
        const std::u16string t = platform::Utf8ToUtf16(text(h, i));
        ASSERT_TRUE(PLOVSendMessage(handle, nullptr, t.c_str(), uint32_t(t.size()), ~0u, FALSE))
            << platform::GetLastError();
      }
    };
    uint32_t written = 0;
    ASSERT_TRUE(PLOVWriteFile(handle, "first", 5, &written, nullptr));
    send('a', 3);
    ASSERT_TRUE(PLOVCreateNextFile(handle, Url("second.bin").c_str(), GENERIC_WRITE, 0, nullptr,
                                   CREATE_ALWAYS, flags, nullptr, nullptr))
        << platform::GetLastError();
    ASSERT_TRUE(PLOVWriteFile(handle, "second", 6, &written, nullptr));
    send('b', 8);
    EXPECT_TRUE(PLOVCloseHandle(handle)) << platform::GetLastError();
    const std::map<std::string, int> texts = MsgTexts();
    for (const auto& [h, count] : {std::pair{'a', 3}, std::pair{'b', 8}}) {
      for (int i = 0; i < count; ++i) EXPECT_GE(texts.count(text(h, i)), 1u) << text(h, i);
    }
    peer_.Stop();
  }
}

// The server answers every MSG 500, so the outgoing queue fills (it holds
// 1024 messages) and the next message waits for room. That wait ends like
// the handle's other waits: with the handle's time-out, on its cancel mark
// and on its shutdown.
TEST_F(MessageAckTest, AWaitForRoomInTheQueueEndsLikeTheHandlesOtherWaits) {
  enum class Then { kNothing, kCancel, kShutdown };
  struct Case {
    const char* name;
    uint32_t handleTimeout;
    Then then;
    std::vector<uint32_t> errors;  // what the waiting send may fail with
  } const cases[] = {
      {"handle time-out", 3000, Then::kNothing, {platform::ERROR_INTERNET_TIMEOUT}},
      {"cancel mark", 600000, Then::kCancel, {platform::ERROR_CANCELLED}},
      // Refused as shut down, or ended by the release that follows.
      {"shutdown",
       600000,
       Then::kShutdown,
       {platform::ERROR_INVALID_STATE, platform::ERROR_OPERATION_ABORTED}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != cases) {
      TearDown();
      SetUp();
    }
    StartPeer({{"faults",
                {{{"command", "MSG"},
                  {"from", 1},
                  {"times", 1000000},
                  {"kind", "status"},
                  {"value", 500}}}}});
    HANDLE options = PLOVDuplicateOptions();
    ASSERT_NE(options, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(PLOVSetOption(options, PLOVOptionHandleTimeout, &c.handleTimeout, 4));
    HANDLE handle =
        PLOVCreateFile(Url("first.bin").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                       FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL, nullptr, options);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << platform::GetLastError();
    const std::u16string text = u"CREATE_FOLDER:1:/e";
    for (int i = 0; i < 1024; ++i) {
      ASSERT_TRUE(PLOVSendMessage(handle, nullptr, text.c_str(), uint32_t(text.size()), ~0u, FALSE))
          << i << ": " << platform::GetLastError();
    }
    auto send = std::async(std::launch::async, [&]() -> uint32_t {
      return PLOVSendMessage(handle, nullptr, text.c_str(), uint32_t(text.size()), ~0u, FALSE)
                 ? 0
                 : platform::GetLastError();
    });
    if (c.then == Then::kCancel) {
      const uint32_t one = 1;
      EXPECT_TRUE(PLOVSetOption(options, PLOVOptionCancel, &one, 4));
    } else if (c.then == Then::kShutdown) {
      EXPECT_TRUE(PLOVShutdownHandle(handle, 0, u"stopped", 1000)) << platform::GetLastError();
    }
    // A bound against a hang only, far above the time-out of the case.
    ASSERT_EQ(send.wait_for(std::chrono::seconds(120)), std::future_status::ready)
        << "the send still waits for room";
    const uint32_t error = send.get();
    EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), error), c.errors.end()) << error;
    PLOVDisposeOptions(options);
    peer_.Stop();
  }
}

// The server sends a message; the first two MSGs are answered 500: the one
// that pulls the message, if the message does not come with another reply,
// and one that carries its acknowledgement. No reply answered that
// acknowledgement, so it goes again with a later MSG, which the server
// answers.
TEST_F(MessageAckTest, AnAcknowledgementWhoseRequestFailedGoesAgain) {
  StartPeer(
      {{"messages", {{{"text", "hello"}}}},
       {"faults",
        {{{"command", "MSG"}, {"from", 1}, {"times", 2}, {"kind", "status"}, {"value", 500}}}}});
  HANDLE handle =
      PLOVCreateFile(Url("first.bin").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                     FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL, nullptr, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE) << platform::GetLastError();
  uint32_t written = 0;
  ASSERT_TRUE(PLOVWriteFile(handle, "first", 5, &written, nullptr));
  // The MSGs that acknowledged the server's message 0, by reply status (a
  // bound against a hang only).
  std::map<int, int> acks;
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (acks[200] == 0 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
    acks.clear();
    for (const json& e : Requests("MSG")) {
      if (e["note"].value("inboundId", int64_t(-1)) == 0) ++acks[e.value("status", 0)];
    }
  }
  std::string msgs;
  for (const json& e : Requests("MSG")) msgs += e.dump() + "\n";
  EXPECT_GE(acks[500], 1) << msgs;
  EXPECT_GE(acks[200], 1) << "the acknowledgement was never sent again\n" << msgs;
  EXPECT_TRUE(PLOVCloseHandle(handle)) << platform::GetLastError();
  peer_.Stop();
}

}  // namespace
}  // namespace plovgs
