// The real TessaroNyb program: offscreen, in a fresh XDG tree of its own,
// with a UI script and transcript (the environment mode), against
// tessaro-peer.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/datagram.h"
#include "platform/text.h"
#include "tests/nyb/nyb_fixture.h"
#include "tests/support/program_run.h"
#include "tests/support/test_env.h"

namespace {

using nybtest::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Tests take this text in the log as the sign that the panel has written its start-up lines, and
// after exit they expect the log's last non-empty line to hold it.
const char kVersionText[] = "2.0.2.Rev.000(NYB) : 2024/06/29";

// A fresh per-user tree (the shared program tree) with the panel's log.
struct Tree : testenv::ProgramTree {
  fs::path Log() const { return LogFolder() / "TessaroNYB.log"; }
  std::string LogText() const { return testenv::ReadFile(Log()); }
};

// `withSecret` decides whether the tree's configuration is given the development secret; the tree
// without it drives the test in which nothing may be sent.
Tree MakeTree(bool withSecret) {
  return Tree{testenv::MakeProgramTree("xdg", withSecret ? testenv::DevelopmentSecret() : "")};
}

// The program and its platform library copied into a folder of their own,
// without the string tables.
fs::path ProgramWithoutTables() {
  // Only the program and its platform library are copied; the kvRes libraries are left out so the
  // program finds no string table beside it.
  const fs::path dir = testenv::MakeDir("program");
  const std::vector<std::string> names = {"TessaroNyb", "libtessaro_platform.so"};
  for (const auto& n : names) fs::copy_file(testenv::BinDir() / n, dir / n);
  return dir / "TessaroNyb";
}

// The real panel started with one URL, on the shared program runner; the
// transcript lines come back parsed.
class Program {
 public:
  // The default script "[]" scripts no UI actions, and the default program is the built binary.
  bool Start(const Tree& tree, const std::string& url, const std::string& script = "[]",
             fs::path program = testenv::BinDir() / "TessaroNyb") {
    return run_.Start(tree, program, {url}, script);
  }

  // The exit status, or -2 when it is still running after `ms`.
  int Wait(int ms = 60000) { return run_.Wait(ms); }

  void Signal(int signal) { run_.Signal(signal); }

  void SetEnvironment(const std::string& name, const std::string& value) {
    run_.SetEnvironment(name, value);
  }

  std::string ShownArguments() const { return run_.ShownArguments(); }

  // Each transcript line is parsed as JSON; a line that does not parse throws and fails the test.
  std::vector<json> Transcript() const {
    std::vector<json> lines;
    for (const auto& l : run_.Transcript()) lines.push_back(json::parse(l));
    return lines;
  }

  std::vector<json> Boxes() const {
    std::vector<json> boxes;
    for (const json& l : Transcript()) {
      if (l["kind"] == "box") boxes.push_back(l);
    }
    return boxes;
  }

 private:
  testenv::ProgramRun run_;
};

// The whole log is reread every 20 ms until the text appears; the result is false once the
// deadline passes.
bool WaitForText(const Tree& tree, const std::string& text, int ms = 60000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (tree.LogText().find(text) == std::string::npos) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string LastLine(const Tree& tree) {
  auto lines = nybtest::ReadLines(tree.Log());
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines.empty() ? std::string() : lines.back();
}

std::string U8(const std::u16string& s) { return platform::Utf16ToUtf8(s); }

// Unlike NybAppTest, this fixture runs the program as a separate process, so only the peer is
// owned here; an unclean peer exit fails the test.
class NybProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { nybtest::RegisterSecrets(); }
  void TearDown() override {
    if (peer_.Stop() != 0) ADD_FAILURE() << "the peer did not end cleanly: " << peer_.error();
  }
  nybtest::ExchangePeer peer_;
};

TEST_F(NybProgramTest, IncompleteStartUrlsEndSilently) {
  ASSERT_TRUE(peer_.Start()) << peer_.error();
  const std::string server = "serverurl=" + nybtest::Escape(peer_.ServerUrl());
  const std::string session = "&sessionid=" + nybtest::Escape(nybtest::kSessionId);
  const struct {
    const char* name;
    std::string url;
  } cases[] = {
      {"receive id only", "tessaro-nyb://start/?" + server + session + "&receiveid=R-7"},
      {"no session id", "tessaro-nyb://start/?" + server + "&deliveryid=D-1"},
      {"no server url", "tessaro-nyb://start/?deliveryid=D-1" + session},
      {"another scheme", "tessaro-qox://start/?" + server + session + "&deliveryid=D-1"},
  };
  // Each URL lacks a part the panel needs or uses another scheme; each case gets a fresh tree, so
  // the check that no log exists applies to that case alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Tree tree = MakeTree(true);
    Program p;
    ASSERT_TRUE(p.Start(tree, c.url));
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_TRUE(p.Transcript().empty());
    EXPECT_FALSE(fs::exists(tree.Log()));
  }
  // None of the cases may reach the server.
  EXPECT_TRUE(peer_.Entries("StartAttachment").empty());
}

TEST_F(NybProgramTest, AFailedStartShowsItsBoxAndExitsWhenTimer25Fires) {
  // The scripted StartAttachment reply carries result 2; the test expects this to lead to one box
  // with table string 1085 and a program exit with status 0.
  ASSERT_TRUE(peer_.Start({{"StartAttachment", {{"element", {{"result", 2}}}}}})) << peer_.error();
  const Tree tree = MakeTree(true);
  Program p;
  // The receive id is ignored: the delivery id alone is sent.
  ASSERT_TRUE(p.Start(tree, nybtest::StartUrl(peer_.ServerUrl(), "&receiveid=R-7&loglevel=3")));
  EXPECT_EQ(p.Wait(), 0);
  const auto starts = peer_.Entries("StartAttachment");
  ASSERT_EQ(starts.size(), 1u);
  // The peer checked the request's signature against the development secret and noted the result.
  EXPECT_EQ(starts[0]["note"]["signature"], "ok");
  const json body = json::parse(starts[0]["body"].get<std::string>());
  EXPECT_EQ(body["deliveryId"], nybtest::kDeliveryId);
  EXPECT_FALSE(body.contains("receiveId"));

  const auto boxes = p.Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["text"], U8(nybtest::ResText("en", 1085)));
  EXPECT_EQ(boxes[0]["caption"], "TessaroNyb");
  EXPECT_EQ(boxes[0]["thread"], "ui");
  const std::string log = tree.LogText();
  EXPECT_NE(log.find("Starting Tessaro NYB"), std::string::npos);
  EXPECT_NE(log.find("event : 25"), std::string::npos);
  EXPECT_NE(LastLine(tree).find(kVersionText), std::string::npos) << LastLine(tree);
  // The session value must be absent from the log even at log level 3.
  EXPECT_EQ(log.find(nybtest::kSessionValue), std::string::npos);
}

TEST_F(NybProgramTest, ASecondPanelShows1097AndRaisesTheFirst) {
  ASSERT_TRUE(peer_.Start({{"StartAttachment", {{"element", {{"localWorkKSize", 0}}}}}}))
      << peer_.error();
  const Tree tree = MakeTree(true);
  Program first;
  ASSERT_TRUE(first.Start(tree, nybtest::StartUrl(peer_.ServerUrl())));
  // The second panels start only after the first has logged its start-up and sent its one request,
  // so the first is already running when they are poked.
  ASSERT_TRUE(WaitForText(tree, kVersionText));
  ASSERT_EQ(peer_.WaitForEntries("StartAttachment", 1).size(), 1u);

  const struct {
    const char* name;
    std::string url;
    std::u16string text;
  } cases[] = {
      {"complete URL", nybtest::StartUrl(peer_.ServerUrl()), nybtest::ResText("en", 1097)},
      {"Japanese", nybtest::StartUrl(peer_.ServerUrl(), "&lang=ja"), nybtest::ResText("ja", 1097)},
      {"incomplete URL", "tessaro-nyb://start/?deliveryid=D-2",
       u"An attachment application has been already started."},
  };
  // The first panel's transcript keeps every raise line, so after case k the count must reach k;
  // the loop polls for up to 30 s.
  size_t raises = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program second;
    ASSERT_TRUE(second.Start(tree, c.url));
    EXPECT_EQ(second.Wait(), 0);
    const auto boxes = second.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0]["text"], U8(c.text));
    // The first panel raises its window for each poke.
    ++raises;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    size_t seen = 0;
    while (Clock::now() < deadline) {
      seen = 0;
      for (const json& l : first.Transcript()) {
        if (l["kind"] == "raise") {
          ++seen;
          EXPECT_EQ(l["caption"], "Tessaro Brisbold");
        }
      }
      if (seen >= raises) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Equality rather than at-least also catches a second raise for one poke.
    EXPECT_EQ(seen, raises);
  }
  // Only the first panel talked to the server.
  EXPECT_EQ(peer_.Entries("StartAttachment").size(), 1u);
  // The first panel is ended by SIGTERM and must still exit with 0 and write the version line
  // last.
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_NE(LastLine(tree).find(kVersionText), std::string::npos) << LastLine(tree);
}

// The start URL (the session id, the server and the free parameters) leaves
// the process list once the panel has read it.
TEST_F(NybProgramTest, TheStartUrlLeavesTheProcessList) {
  ASSERT_TRUE(peer_.Start({{"StartAttachment", {{"element", {{"localWorkKSize", 0}}}}}}))
      << peer_.error();
  const Tree tree = MakeTree(true);
  Program p;
  ASSERT_TRUE(p.Start(tree, nybtest::StartUrl(peer_.ServerUrl(), "&us_key=value")));
  // Waiting for the start-up lines makes sure the panel has read its URL before the process list
  // is checked.
  ASSERT_TRUE(WaitForText(tree, kVersionText));
  EXPECT_EQ(p.ShownArguments(), "tessaro-nyb:");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// The start URL has left the process list before Qt starts: what the list
// shows of the arguments at the moment the QApplication is built.
TEST_F(NybProgramTest, TheStartUrlLeavesTheProcessListBeforeQtStarts) {
  const Tree tree = MakeTree(true);
  const fs::path shown = tree.root / "shown-arguments";
  Program p;
  // The program is told, through this variable, which file to write its shown arguments into when
  // it builds its QApplication.
  p.SetEnvironment("TESSARO_TEST_ARGUMENTS_AT_QT", shown.string());
  // No delivery id: the panel ends at once, silently, after its QApplication.
  const std::string session = "&sessionid=" + nybtest::Escape(nybtest::kSessionId);
  // The URL has a server and session but no delivery id; the server address is escaped as Escape
  // would do it.
  ASSERT_TRUE(p.Start(tree, "tessaro-nyb://start/?serverurl=http%3A%2F%2F127.0.0.1%3A1%2F" +
                                session + "&receiveid=R-7"));
  EXPECT_EQ(p.Wait(), 0);
  ASSERT_TRUE(fs::exists(shown));
  EXPECT_EQ(testenv::ReadFile(shown), "tessaro-nyb:");
}

// A poke larger than the raise endpoint takes is refused with a WRN line in
// the panel's log, and raises nothing.
TEST_F(NybProgramTest, AnOversizedPokeIsRefusedWithAWarningInTheLog) {
  ASSERT_TRUE(peer_.Start({{"StartAttachment", {{"element", {{"localWorkKSize", 0}}}}}}))
      << peer_.error();
  const Tree tree = MakeTree(true);
  Program p;
  ASSERT_TRUE(p.Start(tree, nybtest::StartUrl(peer_.ServerUrl())));
  ASSERT_TRUE(WaitForText(tree, kVersionText));
  ::setenv("XDG_RUNTIME_DIR", (tree.root / "run").c_str(), 1);
  auto sender = platform::DatagramSender::Open(u"QR-Tessaro-Brisbold.raise");
  ASSERT_NE(sender, nullptr);
  // A 100-byte datagram, which the log line below must report by its size.
  const std::string poke(100, 'x');
  ASSERT_TRUE(sender->Send(poke.data(), poke.size(), 10000));
  EXPECT_TRUE(WaitForText(tree, "Refused a datagram of 100 bytes")) << tree.LogText();
  EXPECT_NE(tree.LogText().find(" WRN DatagramEndpoint Receive "), std::string::npos);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  // A refused poke must not produce a raise line.
  for (const json& l : p.Transcript()) EXPECT_NE(l["kind"], "raise");
}

TEST_F(NybProgramTest, TerminationSignalsEndThePanelThroughItsExit) {
  ASSERT_TRUE(peer_.Start({{"StartAttachment", {{"element", {{"localWorkKSize", 0}}}}}}))
      << peer_.error();
  // Each signal gets a fresh tree and program; loglevel=4 is needed for the "done" line being
  // waited on.
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    const Tree tree = MakeTree(true);
    Program p;
    ASSERT_TRUE(p.Start(tree, nybtest::StartUrl(peer_.ServerUrl(), "&loglevel=4")));
    // Waiting for the start to finish means the signal arrives while the dialog exists, so its
    // discard is logged.
    ASSERT_TRUE(WaitForText(tree, "Start attachment processing done."));
    p.Signal(signal);
    EXPECT_EQ(p.Wait(), 0);
    const std::string log = tree.LogText();
    EXPECT_NE(log.find("The upload dialog discarded."), std::string::npos);
    EXPECT_NE(log.find(std::string("ExitInstance")), std::string::npos);
    EXPECT_EQ(log.find(nybtest::kSessionValue), std::string::npos);
  }
}

// With no secret anywhere, the box must name the missing setting, the log must hold an ERROR line
// naming it, and no request may be sent.
TEST_F(NybProgramTest, WithoutASignatureSecretTheReasonIsShownAndNothingIsSent) {
  ASSERT_TRUE(peer_.Start()) << peer_.error();
  const Tree tree = MakeTree(false);
  Program p;
  // The installed defaults carry no secret either.
  ASSERT_TRUE(p.Start(tree, nybtest::StartUrl(peer_.ServerUrl())));
  EXPECT_EQ(p.Wait(), 0);
  const auto boxes = p.Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  const std::string text = boxes[0]["text"];
  EXPECT_NE(text.find("[Pex] SignatureSecret"), std::string::npos) << text;
  bool error = false;
  // Any one log line with both " ERROR " and "SignatureSecret" is enough.
  for (const auto& line : nybtest::ReadLines(tree.Log())) {
    error = error || (line.find(" ERROR ") != std::string::npos &&
                      line.find("SignatureSecret") != std::string::npos);
  }
  EXPECT_TRUE(error) << tree.LogText();
  EXPECT_TRUE(peer_.Entries("StartAttachment").empty());
  EXPECT_NE(LastLine(tree).find(kVersionText), std::string::npos);
}

// Without its tables the program still sends its start request and shows the failure box, now with
// empty text.
TEST_F(NybProgramTest, WithoutStringTablesThePanelRunsOnWithEmptyTexts) {
  ASSERT_TRUE(peer_.Start({{"StartAttachment", {{"element", {{"result", 2}}}}}})) << peer_.error();
  const Tree tree = MakeTree(true);
  Program p;
  ASSERT_TRUE(p.Start(tree, nybtest::StartUrl(peer_.ServerUrl()), "[]", ProgramWithoutTables()));
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_NE(tree.LogText().find("Could not load resource dll!"), std::string::npos);
  EXPECT_EQ(peer_.Entries("StartAttachment").size(), 1u);
  const auto boxes = p.Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["text"], "");
}

}  // namespace
