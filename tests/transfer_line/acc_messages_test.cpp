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

// A folder of one file and ten empty folders (messages 0 to 9 of its
// handle), then a second file or nothing; one message's request fails once
// in the way the case says. Every folder reaches the server, the row
// completes without a warning and the upload is committed once.
TEST_F(AccE2ETest, AFolderWhoseMessageFailedOnceIsStillMade) {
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
    const Outcome out = RunRow(*row);
    EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
    EXPECT_EQ(engine_harness::CompareTrees(sent, store_), "");
    EXPECT_EQ(out.doneBytes, total);
    EXPECT_EQ(out.warning, u"");
    EXPECT_EQ(Requests("Send").size(), 1u);
    peer_->Stop();
  }
}

}  // namespace
}  // namespace linetest
