// The real TessaroQox program, offscreen in a per-user tree of its own, in
// the environment mode, against tessaro-peer playing the exchange server.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "platform/datagram.h"
#include "testing/peer/harness/peer_process.h"
#include "tests/support/program_run.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The session cookie of the start URLs; its value must never reach a log.
constexpr char kSessionValue[] = "c2Vzc2lvbjlmM2IyYzcxZDAx";
constexpr char kSessionId[] = "sid=c2Vzc2lvbjlmM2IyYzcxZDAx";
// How long a start that is refused, or a program told to end, may take to
// end: a bound against hangs, generous for a sanitizer build on a loaded
// machine, where the start of the program alone takes seconds.
constexpr int kEndMs = 30000;

std::string Escape(const std::string& text) { return testenv::EscapeQueryValue(text); }

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every log file of the test's tree is searched for these at its end.
    testenv::RegisterSecret("session cookie value", std::string_view(kSessionValue));
    testenv::RegisterSecretSlices("signature secret", testenv::DevelopmentSecret());
    StartPeer();
  }

  // The peer as the exchange server; `replies` scripts its replies per
  // command. With a `transfer` section it is the transfer server as well.
  void StartPeer(const json& replies = json::object(), const json& transfer = nullptr) {
    const fs::path dir = testenv::MakeDir("peer");
    log_ = dir / "requests.jsonl";
    json scenario = {{"exchange",
                      {{"prefix", "/pex/"},
                       {"signatureSecret", testenv::DevelopmentSecret()},
                       {"checkSignature", true},
                       {"replies", replies}}}};
    if (!transfer.is_null()) scenario["transfer"] = transfer;
    testenv::WriteFile(dir / "scenario.json", scenario.dump());
    const char* roles = transfer.is_null() ? "exchange" : "exchange,transfer";
    ASSERT_TRUE(peer_.Start({"--roles", roles, "--port", "0", "--scenario",
                             (dir / "scenario.json").string(), "--log", log_.string(),
                             "--max-seconds", "300"}))
        << peer_.error();
  }

  void TearDown() override { EXPECT_EQ(peer_.Stop(), 0) << peer_.error(); }

  std::string ServerUrl() const {
    return "http://127.0.0.1:" + std::to_string(peer_.port()) + "/pex/";
  }

  // A start URL of the program's scheme on the peer, with `query` after the
  // server URL.
  std::string Url(const std::string& query, const std::string& scheme = "tessaro-qox") const {
    return scheme + "://start/?serverurl=" + Escape(ServerUrl()) + query;
  }

  static std::string Session() { return std::string("&sessionid=") + Escape(kSessionId); }

  // The first StartDownload the peer logged, waiting for it.
  json WaitForStartDownload(int ms = 60000) const { return WaitForCommand("StartDownload", ms); }

  // The first exchange command of that name the peer logged, waiting for it.
  json WaitForCommand(const std::string& command, int ms = 60000) const {
    return peer_harness::WaitForLogEntry(
        log_,
        [&](const json& e) {
          return e.value("role", json()) == "exchange" && e.contains("note") &&
                 e["note"].value("command", "") == command;
        },
        ms);
  }

  static std::vector<json> Kind(const testenv::ProgramRun& run, const std::string& kind) {
    return run.Events(kind);
  }

  peer_harness::PeerProcess peer_;
  fs::path log_;
};

TEST_F(ProgramTest, IncompleteStartsEndSilently) {
  struct Row {
    const char* name;
    std::string url;
  } rows[] = {
      {"both ids", Url(Session() + "&deliveryid=DLV0001&receiveid=RCV0001")},
      {"neither id", Url(Session())},
      {"no session id", Url("&receiveid=RCV0001")},
      {"the panel's scheme", Url(Session() + "&receiveid=RCV0001", "tessaro-nyb")},
      {"no query", "tessaro-qox://start/"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const testenv::ProgramTree tree =
        testenv::MakeProgramTree("refused", testenv::DevelopmentSecret());
    testenv::ProgramRun run;
    ASSERT_TRUE(run.Start(tree, testenv::BinDir() / "TessaroQox", {r.url}));
    EXPECT_EQ(run.Wait(kEndMs), 0);
    EXPECT_FALSE(fs::exists(tree.LogFolder() / "TessaroQOX.log"));
    EXPECT_TRUE(run.Transcript().empty());
  }
  EXPECT_TRUE(peer_harness::ReadLog(log_).empty());
}

TEST_F(ProgramTest, DownloadStartsAndATerminationEndsCleanly) {
  const testenv::ProgramTree tree =
      testenv::MakeProgramTree("download", testenv::DevelopmentSecret());
  testenv::ProgramRun run;
  ASSERT_TRUE(run.Start(tree, testenv::BinDir() / "TessaroQox",
                        {Url(Session() + "&receiveid=RCV0001&loglevel=4&lang=en")}));
  const json start = WaitForStartDownload();
  ASSERT_FALSE(start.is_null());
  EXPECT_EQ(start.value("cookie", json()), kSessionId);
  EXPECT_EQ(start["note"].value("signature", ""), "ok");

  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(kEndMs), 0);

  const std::string log = testenv::ReadFile(tree.LogFolder() / "TessaroQOX.log");
  const size_t starting = log.find("Starting Tessaro QOX");
  const size_t exiting = log.find("Exit Tessaro QOX");
  ASSERT_NE(starting, std::string::npos) << log;
  ASSERT_NE(exiting, std::string::npos) << log;
  EXPECT_LT(starting, exiting);
  EXPECT_EQ(log.find(kSessionValue), std::string::npos) << log;
  // The command line is there, at INFO and at DEBUG, with the session masked.
  EXPECT_NE(log.find("cmdline : tessaro-qox://start/"), std::string::npos);
  EXPECT_NE(log.find(" DEBUG CKelvaneQoxApp InitInstance "), std::string::npos);
  EXPECT_NE(log.find("sessionid=***(len="), std::string::npos);

  const auto tips = Kind(run, "tip");
  ASSERT_EQ(tips.size(), 1u);
  EXPECT_EQ(tips[0].value("text", ""), "Tessaro Wendmoor");
  EXPECT_EQ(Kind(run, "trayRemove").size(), 1u);
}

// The start URL (the session id, the server and the free parameters) leaves
// the process list once the program has read it, in the first instance and
// in a second one while it waits on its hand-over.
TEST_F(ProgramTest, StartUrlsLeaveTheProcessList) {
  EXPECT_EQ(peer_.Stop(), 0) << peer_.error();
  StartPeer({{"StartUpload", json::array({json{{"delayBeforeHeadersMs", 120000}}})}});
  const testenv::ProgramTree tree =
      testenv::MakeProgramTree("process-list", testenv::DevelopmentSecret());
  testenv::ProgramRun first;
  ASSERT_TRUE(first.Start(tree, testenv::BinDir() / "TessaroQox",
                          {Url(Session() + "&receiveid=RCV0001&us_key=value")}));
  ASSERT_FALSE(WaitForStartDownload().is_null());
  EXPECT_EQ(first.ShownArguments(), "tessaro-qox:");

  testenv::ProgramRun second;
  ASSERT_TRUE(second.Start(tree, testenv::BinDir() / "TessaroQox",
                           {Url(Session() + "&deliveryid=DLV0002")}));
  // The request was handed over; the second waits for the first's answer,
  // which the start reply held back by the peer delays.
  ASSERT_FALSE(WaitForCommand("StartUpload").is_null());
  EXPECT_EQ(second.ShownArguments(), "tessaro-qox:");
  EXPECT_EQ(second.Wait(0), -2);
  first.Signal(SIGINT);
  EXPECT_EQ(first.Wait(kEndMs), 0);
  EXPECT_EQ(second.Wait(kEndMs), 0);
}

// The start URL has left the process list before Qt starts: what the list
// shows of the arguments at the moment the QApplication is built.
TEST_F(ProgramTest, TheStartUrlLeavesTheProcessListBeforeQtStarts) {
  const testenv::ProgramTree tree =
      testenv::MakeProgramTree("before-qt", testenv::DevelopmentSecret());
  const fs::path shown = tree.root / "shown-arguments";
  testenv::ProgramRun run;
  run.SetEnvironment("TESSARO_TEST_ARGUMENTS_AT_QT", shown.string());
  // Neither id: the program ends at once, silently, after its QApplication.
  ASSERT_TRUE(run.Start(tree, testenv::BinDir() / "TessaroQox", {Url(Session() + "&us_key=v")}));
  EXPECT_EQ(run.Wait(kEndMs), 0);
  ASSERT_TRUE(fs::exists(shown));
  EXPECT_EQ(testenv::ReadFile(shown), "tessaro-qox:");
}

// What the platform and UI layers log lands in the program's log: a UI
// script the program refuses, and a datagram from another user on the
// request endpoint (sent as another user when the test may change its user).
TEST_F(ProgramTest, TheLayersBelowWriteIntoTheProgramsLog) {
  const testenv::ProgramTree tree =
      testenv::MakeProgramTree("layers", testenv::DevelopmentSecret());
  testenv::ProgramRun run;
  ASSERT_TRUE(run.Start(tree, testenv::BinDir() / "TessaroQox",
                        {Url(Session() + "&receiveid=RCV0001")}, R"([{"box":"maybe"}])"));
  ASSERT_FALSE(WaitForStartDownload().is_null());
  const fs::path log = tree.LogFolder() / "TessaroQOX.log";
  auto logged = [&](const std::string& text) {
    return testenv::WaitUntil(
        [&] { return testenv::ReadFile(log).find(text) != std::string::npos; }, 60000);
  };
  // The start reply's folder question reads the script.
  EXPECT_TRUE(logged(" ERROR UiEnvironment UiScript ")) << testenv::ReadFile(log);
  EXPECT_TRUE(logged("The UI script is refused")) << testenv::ReadFile(log);

  if (::geteuid() == 0) {
    ::setenv("XDG_RUNTIME_DIR", (tree.root / "run").c_str(), 1);
    // The program reads its end once a client has bound its own.
    auto client = platform::DatagramEndpoint::Bind(u"qrtessa_exe2ocx");
    ASSERT_NE(client, nullptr);
    std::unique_ptr<platform::DatagramSender> sender;
    ASSERT_TRUE(testenv::WaitUntil(
        [&] { return (sender = platform::DatagramSender::Open(u"qrtessa_ocx2exe")) != nullptr; },
        60000));
    // Connected as this user, sent as another one: the credentials are the
    // sender's at the time of the send.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const char record[] = "HELLO";
      const bool sent = ::setresgid(65534, 65534, 65534) == 0 &&
                        ::setresuid(65534, 65534, 65534) == 0 &&
                        ::send(sender->fd(), record, sizeof record, 0) == sizeof record;
      ::_exit(sent ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(logged(" WRN DatagramEndpoint Receive ")) << testenv::ReadFile(log);
    EXPECT_TRUE(logged("Dropped a datagram from uid 65534")) << testenv::ReadFile(log);
  }
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(kEndMs), 0);
}

TEST_F(ProgramTest, WithoutStringTablesTheBoxesShowAndTheDialogStillComesUp) {
  // The program and its platform library alone in a folder.
  const fs::path dir = testenv::MakeDir("program");
  for (const char* name : {"TessaroQox", "libtessaro_platform.so"}) {
    fs::copy_file(testenv::BinDir() / name, dir / name);
  }
  const testenv::ProgramTree tree =
      testenv::MakeProgramTree("no-tables", testenv::DevelopmentSecret());
  testenv::ProgramRun run;
  ASSERT_TRUE(run.Start(tree, dir / "TessaroQox", {Url(Session() + "&receiveid=RCV0001")}));
  // The dialog came up: its start command reached the peer.
  ASSERT_FALSE(WaitForStartDownload().is_null());
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(kEndMs), 0);

  // The start reply may have been handled before the end: its folder
  // question is answered Cancel, which is told in a third box.
  const auto boxes = Kind(run, "box");
  ASSERT_GE(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].value("text", "").rfind("Resource DLL Read Error! LastError=", 0), 0u)
      << boxes[0].dump();
  EXPECT_EQ(boxes[1].value("text", ""), "Could not load resource dll!");
  EXPECT_EQ(boxes[1].value("caption", ""), "kv");
  EXPECT_EQ(boxes[1].value("style", -1), 0);
  const std::string log = testenv::ReadFile(tree.LogFolder() / "TessaroQOX.log");
  EXPECT_NE(log.find(" ERROR CkvMessage LoadString "), std::string::npos) << log;
}

// Without a place for its log ("_Tessaro" is taken by a file) the program
// still comes up, works and ends cleanly; it writes no log anywhere.
TEST_F(ProgramTest, WithoutALogFolderTheProgramStillRuns) {
  const testenv::ProgramTree tree =
      testenv::MakeProgramTree("no-log-folder", testenv::DevelopmentSecret());
  testenv::WriteFile(tree.LogFolder(), "not a folder");
  testenv::ProgramRun run;
  ASSERT_TRUE(run.Start(tree, testenv::BinDir() / "TessaroQox",
                        {Url(Session() + "&receiveid=RCV0001&loglevel=4")}));
  // The dialog came up: its start command reached the peer.
  ASSERT_FALSE(WaitForStartDownload().is_null());
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(kEndMs), 0);

  const auto tips = Kind(run, "tip");
  ASSERT_EQ(tips.size(), 1u);
  EXPECT_EQ(tips[0].value("text", ""), "Tessaro Wendmoor");
  EXPECT_EQ(Kind(run, "trayRemove").size(), 1u);
  EXPECT_EQ(testenv::ReadFile(tree.LogFolder()), "not a folder");
  for (const auto& entry : fs::recursive_directory_iterator(tree.root)) {
    EXPECT_NE(entry.path().filename(), "TessaroQOX.log") << entry.path();
  }
}

TEST_F(ProgramTest, ASecondInstanceHandsItsRequestToTheFirst) {
  // The handed-over request's start reply comes late: the second instance
  // must still be waiting for its answer meanwhile.
  EXPECT_EQ(peer_.Stop(), 0) << peer_.error();
  StartPeer({{"StartUpload", json::array({json{{"delayBeforeHeadersMs", 5000}}})}});
  const testenv::ProgramTree tree =
      testenv::MakeProgramTree("instances", testenv::DevelopmentSecret());
  testenv::ProgramRun first;
  ASSERT_TRUE(
      first.Start(tree, testenv::BinDir() / "TessaroQox", {Url(Session() + "&receiveid=RCV0001")}));
  ASSERT_FALSE(WaitForStartDownload().is_null());

  testenv::ProgramRun second;
  ASSERT_TRUE(
      second.Start(tree, testenv::BinDir() / "TessaroQox",
                   {Url(Session() + "&deliveryid=DLV0002&us_note=" + Escape("two words"))}));
  // The first starts the request: the peer gets its StartUpload.
  const json upload = peer_harness::WaitForLogEntry(
      log_,
      [](const json& e) {
        return e.value("role", json()) == "exchange" && e.contains("note") &&
               e["note"].value("command", "") == "StartUpload";
      },
      60000);
  ASSERT_FALSE(upload.is_null());
  EXPECT_EQ(upload.value("cookie", json()), kSessionId);
  // The second waits for the first's answer, which comes once the start
  // reply is handled, or until the first ends.
  EXPECT_EQ(second.Wait(0), -2);
  first.Signal(SIGINT);
  EXPECT_EQ(first.Wait(kEndMs), 0);
  EXPECT_EQ(second.Wait(kEndMs), 0);
  // The first came to the front for the request.
  bool raised = false;
  for (const std::string& line : first.Transcript()) {
    raised = raised || json::parse(line).value("kind", "") == "raise";
  }
  EXPECT_TRUE(raised);
}

TEST_F(ProgramTest, ASecondInstanceSendsNothingWhileTheClientEndIsHeldAndSaysSo) {
  const testenv::ProgramTree tree = testenv::MakeProgramTree("held", testenv::DevelopmentSecret());
  testenv::ProgramRun first;
  ASSERT_TRUE(
      first.Start(tree, testenv::BinDir() / "TessaroQox", {Url(Session() + "&receiveid=RCV0001")}));
  ASSERT_FALSE(WaitForStartDownload().is_null());
  // Another client (the product's control) holds the client's end.
  ::setenv("XDG_RUNTIME_DIR", (tree.root / "run").c_str(), 1);
  auto held = platform::DatagramEndpoint::Bind(u"qrtessa_exe2ocx");
  ASSERT_NE(held, nullptr);
  // The second tries for 3 s instead of 30.
  testenv::ProgramRun second;
  second.SetEnvironment("TESSARO_TEST_HANDOVER_BOUND_MS", "3000");
  ASSERT_TRUE(second.Start(tree, testenv::BinDir() / "TessaroQox",
                           {Url(Session() + "&deliveryid=DLV0002")}));
  EXPECT_EQ(second.Wait(kEndMs), 0);
  // It tells that the request did not get through.
  const auto boxes = Kind(second, "box");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].value("text", "").find("(1151)"), std::string::npos) << boxes[0].dump();
  // An error: the stop icon.
  EXPECT_EQ(boxes[0].value("style", -1), 0x10);
  first.Signal(SIGINT);
  EXPECT_EQ(first.Wait(kEndMs), 0);
  size_t uploads = 0;
  for (const json& e : peer_harness::ReadLog(log_)) {
    uploads += e.contains("note") && e["note"].value("command", "") == "StartUpload";
  }
  EXPECT_EQ(uploads, 0u);
}

TEST_F(ProgramTest, AHandOverCarriesThirtyFreeParametersWhole) {
  const testenv::ProgramTree tree =
      testenv::MakeProgramTree("thirty", testenv::DevelopmentSecret());
  testenv::ProgramRun first;
  ASSERT_TRUE(
      first.Start(tree, testenv::BinDir() / "TessaroQox", {Url(Session() + "&receiveid=RCV0001")}));
  ASSERT_FALSE(WaitForStartDownload().is_null());

  // More parameters than the running one's queue holds at once, with blanks
  // and Japanese in their values (the Japanese as it stands: an escape is
  // one UTF-16 unit, not a UTF-8 byte).
  std::string query = Session() + "&deliveryid=DLV0030";
  std::map<std::string, std::string> sent;
  for (int i = 1; i <= 30; ++i) {
    const std::string key = 'p' + std::to_string(100 + i);
    const std::string japanese = "\xe6\x97\xa5\xe6\x9c\xac";
    const std::string value = "value " + std::to_string(i) + " " + japanese;
    sent[key] = value;
    query += "&us_" + key + "=" + Escape("value " + std::to_string(i) + " ") + japanese;
  }
  testenv::ProgramRun second;
  ASSERT_TRUE(second.Start(tree, testenv::BinDir() / "TessaroQox", {Url(query)}));
  const json upload = peer_harness::WaitForLogEntry(
      log_,
      [](const json& e) {
        return e.value("role", json()) == "exchange" && e.contains("note") &&
               e["note"].value("command", "") == "StartUpload";
      },
      60000);
  ASSERT_FALSE(upload.is_null());
  EXPECT_EQ(second.Wait(kEndMs), 0);
  first.Signal(SIGINT);
  EXPECT_EQ(first.Wait(kEndMs), 0);

  const json body = json::parse(upload.value("body", std::string("{}")));
  EXPECT_EQ(body.value("deliveryId", ""), "DLV0030");
  std::map<std::string, std::string> arrived;
  for (const json& p : body.value("strParams", json::array())) {
    arrived[p.value("key", "")] = p.value("value", "");
  }
  EXPECT_EQ(arrived, sent);
}

TEST_F(ProgramTest, WithTheHandOverEndHeldTheDownloadStillCompletes) {
  const fs::path source = testenv::MakeDir("source");
  testenv::WriteFile(source / "sample.txt", "12345");
  EXPECT_EQ(peer_.Stop(), 0) << peer_.error();
  StartPeer(json::object(), {{"downloadDir", source.string()}});
  const testenv::ProgramTree tree =
      testenv::MakeProgramTree("endpoint-held", testenv::DevelopmentSecret());
  testenv::WriteFile(tree.SettingsFolder() / "TessaroQox.ini",
                     "[QOXDIALOG]\nQUITAFTERCOMPLETE=1\n");
  // Another live endpoint holds the running instance's name.
  ::setenv("XDG_RUNTIME_DIR", (tree.root / "run").c_str(), 1);
  auto held = platform::DatagramEndpoint::Bind(u"qrtessa_ocx2exe");
  ASSERT_NE(held, nullptr);
  const fs::path target = testenv::MakeDir("target");
  testenv::ProgramRun run;
  ASSERT_TRUE(run.Start(tree, testenv::BinDir() / "TessaroQox",
                        {Url(Session() + "&receiveid=RCV0001&lang=en")},
                        json::array({{{"folder", target.string()}}}).dump()));
  // It ends on its own once the download is done.
  EXPECT_EQ(run.Wait(120000), 0);
  EXPECT_EQ(testenv::ReadFile(target / "MSG-0001" / "sample.txt"), "12345");
  const auto boxes = Kind(run, "box");
  ASSERT_FALSE(boxes.empty());
  EXPECT_NE(boxes[0].value("text", "").find("(1151)"), std::string::npos) << boxes[0].dump();
  size_t ends = 0;
  for (const json& e : peer_harness::ReadLog(log_)) {
    ends += e.contains("note") && e["note"].is_object() &&
            e["note"].value("command", "") == "EndDownload";
  }
  EXPECT_EQ(ends, 1u);
}

}  // namespace
