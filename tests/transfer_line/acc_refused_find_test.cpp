// An accelerated download whose entry the server refuses at its find,
// through the real acceleration library against the test peer.

#include "acc_e2e_fixture.h"

namespace linetest {
namespace {

// The OPENs that started a session of their own (not one going on on the
// session of the entry before).
size_t NewSessions(const std::vector<nlohmann::json>& opens) {
  size_t n = 0;
  for (const auto& r : opens) n += r["note"].value("descriptor", 0) <= 0 ? 1 : 0;
  return n;
}

// The server refuses an entry's find. After an entry read whole on the same
// handle, the refusal is its answer about that entry: the row fails at
// once naming it, with no temporary error and on the one session, and the
// entry before is there whole; the handle goes without waiting out its
// time-out (far above the run's bound, so a wait shows as a run that never
// ends). The find that opens a session (nothing read on it before) may meet
// a server that forgot the session: it is resumed, and the row fails once
// the refusals in a row reach their bound.
TEST_F(AccE2ETest, AnEntryTheServerRefusesAtItsFindFailsTheRowNamingIt) {
  struct Case {
    const char* name;
    bool entryBefore;  // an entry read whole comes first, on the same handle
  } const cases[] = {
      {"after an entry read whole", true},
      {"at the first find of a session", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    WritePatternFile(source_ / "first" / "one.bin", 300000, 1);
    WritePatternFile(source_ / "second" / "two.bin", 100000, 2);
    std::vector<nlohmann::json> entries;
    if (c.entryBefore) entries.push_back({{"path", "first"}, {"fileCount", 1}, {"size", 300000}});
    entries.push_back({{"path", "second"}, {"fileCount", 1}, {"size", 100000}});
    StartAcceleratedPeer({{"downloadDir", source_.string()}}, {{"refuseFinds", {"second"}}});
    auto row = DownloadRow(entries, {{"accRecvHandleTimeoutSec", 600}});
    ASSERT_NE(row, nullptr);
    const Outcome out = RunRow(*row);
    EXPECT_FALSE(out.timedOut);
    EXPECT_EQ(out.status, CRITICAL_ERROR) << Narrow(CTransportFileEntry::StatusText(out.status));
    const fs::path received = base_ / "(Temp)M";
    EXPECT_FALSE(fs::exists(received / "second" / "two.bin"));
    if (c.entryBefore) {
      EXPECT_EQ(out.temporaryErrors, 0);
      EXPECT_EQ(out.error,
                Text(1405) + u"\r\n" + Text(1415) + u"\n\n" + W(received / "second") + u"\n");
      EXPECT_EQ(testenv::ReadFile(received / "first" / "one.bin"),
                testenv::ReadFile(source_ / "first" / "one.bin"));
      EXPECT_EQ(NewSessions(AccRequests("OPEN")), 1u);
    } else {
      EXPECT_GE(out.temporaryErrors, 1);
      EXPECT_NE(out.error.find(u"ACC:1225"), std::u16string::npos) << Narrow(out.error);
    }
    peer_->Stop();
    EXPECT_TRUE(ThreadsBack()) << ThreadCount() << " threads, " << threadsBefore_ << " before";
  }
}

}  // namespace
}  // namespace linetest
