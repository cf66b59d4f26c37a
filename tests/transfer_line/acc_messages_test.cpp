// The empty folders of an accelerated upload go to the server as text
// messages on the handle of their folder's gather. A message whose request
// failed is answered by nothing else: the server's answer to a later one
// names the highest id it has seen, and the failed one is offered again.
// Real library against the test peer.

#include <string>
#include <vector>

#include "acc_e2e_fixture.h"

namespace linetest {
namespace {

class AccMessagesTest : public AccE2ETest {
 protected:
  // The row completed without a warning, every file and folder of sent is
  // at the server, and the upload was committed once.
  void ExpectAllCommittedOnce(const Outcome& out, const fs::path& sent, uint64_t total) {
    EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
    EXPECT_EQ(engine_harness::CompareTrees(sent, store_), "");
    EXPECT_EQ(out.doneBytes, total);
    EXPECT_EQ(out.warning, u"");
    EXPECT_EQ(Requests("Send").size(), 1u);
  }
};

// A folder of one file and ten empty folders (messages 0 to 9 of its
// handle), then a second file or nothing; one message's request fails once
// in the way the case says. Every folder reaches the server, the row
// completes without a warning and the upload is committed once.
TEST_F(AccMessagesTest, AFolderWhoseMessageFailedOnceIsStillMade) {
  const auto fault = [](int messageId, const char* kind, int value) {
    nlohmann::json f = {{"command", "MSG"}, {"messageId", messageId}, {"times", 1}, {"kind", kind}};
    if (value != 0) f["value"] = value;
    return f;
  };
  struct Case {
    const char* name;
    nlohmann::json fault;
    bool secondFile;  // the folder is the last entry otherwise: its close waits
  } const cases[] = {
      {"third message answered 500, then a file", fault(2, "status", 500), true},
      {"second message's request dropped, then a file", fault(1, "cutRequestBody", 0), true},
      {"third message answered 500 at the last close", fault(2, "status", 500), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const fs::path sent = testenv::MakeDir("sent");
    WritePatternFile(sent / "tree" / "a.txt", 1000, 1);
    for (int i = 0; i < 10; ++i) fs::create_directories(sent / "tree" / ('e' + std::to_string(i)));
    std::vector<nlohmann::json> entries = {File(sent / "tree", "d", 1000, 1)};
    uint64_t total = 1000;
    if (c.secondFile) {
      WritePatternFile(sent / "second.bin", 3000, 2);
      entries.push_back(File(sent / "second.bin", "f", 3000));
      total += 3000;
    }
    StartAcceleratedPeer({{"uploadDir", store_.string()}}, {{"faults", {c.fault}}});
    auto row = UploadRow(entries);
    ASSERT_NE(row, nullptr);
    ExpectAllCommittedOnce(RunRow(*row), sent, total);
    peer_->Stop();
  }
}

// Folders whose empty folders go as messages on the handles of one
// session, one handle after the other: a gather, then a folder's file
// that goes alone, then another gather, the later ones with more empty
// folders than the first. Whatever id the server's answers name (the
// highest it has seen on the session, on the handle, or the end of the run
// of ids it has taken), and also when one message of the last folder is
// answered 500 once, every folder reaches the server and the upload is
// committed once.
TEST_F(AccMessagesTest, EveryEmptyFolderOfEveryHandleOfTheSessionIsMade) {
  struct Folder {
    const char* name;
    uint64_t fileSize;  // above the gather threshold: the file goes alone
    int empty;
  };
  struct Case {
    const char* name;
    const char* ackIds;
    std::vector<Folder> folders;
    bool failOne;  // the last folder's third message answered 500 once
  };
  const std::vector<Folder> two = {{"A", 1000, 3}, {"B", 1000, 8}};
  const std::vector<Folder> three = {{"A", 1000, 3}, {"C", 100000, 5}, {"B", 1000, 8}};
  const Case cases[] = {
      {"two gathers, the session's highest id", "session", two, false},
      {"two gathers, the handle's highest id", "handle", two, false},
      {"two gathers, the run of ids taken", "prefix", two, false},
      {"two gathers, a message answered 500", "session", two, true},
      {"gather, file, gather", "session", three, false},
      {"gather, file, gather, the run of ids taken", "prefix", three, false},
      {"gather, file, gather, a message answered 500", "session", three, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const fs::path sent = testenv::MakeDir("sent");
    std::vector<nlohmann::json> entries;
    uint64_t total = 0;
    uint32_t seed = 1;
    for (const Folder& f : c.folders) {
      const fs::path folder = sent / f.name;
      WritePatternFile(folder / "file.bin", f.fileSize, seed++);
      for (int i = 0; i < f.empty; ++i)
        fs::create_directories(folder / (std::string(f.name) + "x" + std::to_string(i)));
      entries.push_back(File(folder, "d", f.fileSize, 1));
      total += f.fileSize;
    }
    nlohmann::json acceleration = {{"ackMessageIds", c.ackIds}};
    if (c.failOne) {
      // Picked by its text: whatever id the library gave it.
      acceleration["faults"] = {{{"command", "MSG"},
                                 {"messageText", std::string(c.folders.back().name) + "x2"},
                                 {"times", 1},
                                 {"kind", "status"},
                                 {"value", 500}}};
    }
    StartAcceleratedPeer({{"uploadDir", store_.string()}}, acceleration);
    auto row = UploadRow(entries, {{"accGatherThreshold", 64}});  // KiB
    ASSERT_NE(row, nullptr);
    ExpectAllCommittedOnce(RunRow(*row), sent, total);
    EXPECT_TRUE(Requests("RequestResumeSending").empty()) << "the upload went on anew";
    peer_->Stop();
  }
}

// A folder of more empty folders than the library's queue of messages
// holds (1024), against a server that answers no MSG: the message that
// finds the queue full waits for room, and that wait ends as the handle's
// other waits do. On the handle's time-out the pass stops as it does when
// the next item's open meets messages never answered, and the row goes on
// later (a temporary error, nothing committed); on a Delete (the transfer
// manager's quit) the worker ends within a moment.
TEST_F(AccMessagesTest, AWaitForRoomForAFolderMessageEndsOnATimeOutOrADelete) {
  struct Case {
    const char* name;
    int handleTimeoutSec;
    bool deleteOnceSending;  // else once the row has stopped for a temporary error
  } const cases[] = {{"handle time-out", 2, false}, {"Delete", 600, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const fs::path sent = testenv::MakeDir("sent");
    WritePatternFile(sent / "tree" / "a.txt", 1000, 1);
    for (int i = 0; i < 1100; ++i)
      fs::create_directories(sent / "tree" / ('e' + std::to_string(i)));
    const nlohmann::json unanswered = {
        {"command", "MSG"}, {"from", 1}, {"times", 1000000}, {"kind", "status"}, {"value", 500}};
    StartAcceleratedPeer({{"uploadDir", store_.string()}}, {{"faults", {unanswered}}});
    auto row = UploadRow({File(sent / "tree", "d", 1000, 1)},
                         {{"accSendHandleTimeoutSec", c.handleTimeoutSec}});
    ASSERT_NE(row, nullptr);
    RunOptions options;
    bool stopped = false;
    options.deleteWhen = [&](CTransportFileEntry& r) {
      // Once the server has had a message, the worker is in the loop that
      // queues them, and the queue cannot empty any more.
      if (c.deleteOnceSending) return !AccRequests("MSG").empty();
      stopped = stopped || r.GetStatus() == TEMPORARY_ERROR;
      return stopped;
    };
    const Outcome out = RunRow(*row, options);
    EXPECT_FALSE(out.timedOut) << "the row never stopped";
    EXPECT_LT(out.deletion, std::chrono::seconds(10));
    EXPECT_EQ(stopped, !c.deleteOnceSending);
    EXPECT_TRUE(Requests("Send").empty());
    peer_->Stop();
  }
}

}  // namespace
}  // namespace linetest
