// The real TessaroNyb program: offscreen, in a fresh XDG tree of its own,
// with a UI script and transcript (the environment mode), against
// tessaro-peer.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/text.h"
#include "tests/nyb/nyb_fixture.h"
#include "tests/support/test_env.h"

extern char** environ;

namespace {

using nybtest::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const char kVersionText[] = "2.0.2.Rev.000(NYB) : 2024/06/29";

// A fresh per-user tree: home, temporary, runtime and configuration folders.
struct Tree {
  fs::path root;
  fs::path Log() const { return root / "tmp" / "_Tessaro" / "TessaroNYB.log"; }
  std::string LogText() const { return testenv::ReadFile(Log()); }
};

Tree MakeTree(bool withSecret) {
  Tree t{testenv::MakeDir("xdg")};
  for (const char* d : {"home", "tmp", "run", "config"}) {
    fs::create_directories(t.root / d);
    ::chmod((t.root / d).c_str(), 0700);
  }
  if (withSecret) {
    const fs::path settings = t.root / "config" / "Tessaro" / "tessaro.ini";
    testenv::WriteFile(settings, "[Pex]\nSignatureSecret=" + testenv::DevelopmentSecret() + "\n");
    ::chmod(settings.parent_path().c_str(), 0700);
    ::chmod(settings.c_str(), 0600);
  }
  return t;
}

// The program and its platform library copied into a folder of their own,
// without the string tables.
fs::path ProgramWithoutTables() {
  const fs::path dir = testenv::MakeDir("program");
  const std::vector<std::string> names = {"TessaroNyb", "libtessaro_platform.so"};
  for (const auto& n : names) fs::copy_file(testenv::BinDir() / n, dir / n);
  return dir / "TessaroNyb";
}

class Program {
 public:
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool Start(const Tree& tree, const std::string& url, const std::string& script = "[]",
             fs::path program = testenv::BinDir() / "TessaroNyb") {
    transcript_ = tree.root / ("transcript-" + std::to_string(++count_) + ".jsonl");
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string v = *e;
      const std::string name = v.substr(0, v.find('='));
      if (name == "HOME" || name == "TMPDIR" || name == "XDG_RUNTIME_DIR" ||
          name == "XDG_CONFIG_HOME" || name == "QT_QPA_PLATFORM" ||
          name.rfind("TESSARO_UI_", 0) == 0) {
        continue;
      }
      env.push_back(v);
    }
    env.push_back("HOME=" + (tree.root / "home").string());
    env.push_back("TMPDIR=" + (tree.root / "tmp").string());
    env.push_back("XDG_RUNTIME_DIR=" + (tree.root / "run").string());
    env.push_back("XDG_CONFIG_HOME=" + (tree.root / "config").string());
    env.push_back("QT_QPA_PLATFORM=offscreen");
    env.push_back("TESSARO_UI_SCRIPT=" + script);
    env.push_back("TESSARO_UI_TRANSCRIPT=" + transcript_.string());
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string path = program.string();
    std::string arg = url;
    char* argv[] = {path.data(), arg.data(), nullptr};
    return ::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, envp.data()) == 0;
  }

  // The exit status, or -2 when it is still running after `ms`.
  int Wait(int ms = 60000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return 128 + WTERMSIG(status);
      }
      if (Clock::now() > deadline) return -2;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void Signal(int signal) { ::kill(pid_, signal); }

  std::vector<json> Transcript() const {
    std::vector<json> lines;
    for (const auto& l : nybtest::ReadLines(transcript_)) {
      if (!l.empty()) lines.push_back(json::parse(l));
    }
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
  pid_t pid_ = -1;
  fs::path transcript_;
  static inline int count_ = 0;
};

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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Tree tree = MakeTree(true);
    Program p;
    ASSERT_TRUE(p.Start(tree, c.url));
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_TRUE(p.Transcript().empty());
    EXPECT_FALSE(fs::exists(tree.Log()));
  }
  EXPECT_TRUE(peer_.Entries("StartAttachment").empty());
}

TEST_F(NybProgramTest, AFailedStartShowsItsBoxAndExitsWhenTimer25Fires) {
  ASSERT_TRUE(peer_.Start({{"StartAttachment", {{"element", {{"result", 2}}}}}})) << peer_.error();
  const Tree tree = MakeTree(true);
  Program p;
  // The receive id is ignored: the delivery id alone is sent.
  ASSERT_TRUE(p.Start(tree, nybtest::StartUrl(peer_.ServerUrl(), "&receiveid=R-7&loglevel=3")));
  EXPECT_EQ(p.Wait(), 0);
  const auto starts = peer_.Entries("StartAttachment");
  ASSERT_EQ(starts.size(), 1u);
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
  EXPECT_EQ(log.find(nybtest::kSessionValue), std::string::npos);
}

TEST_F(NybProgramTest, ASecondPanelShows1097AndRaisesTheFirst) {
  ASSERT_TRUE(peer_.Start({{"StartAttachment", {{"element", {{"localWorkKSize", 0}}}}}}))
      << peer_.error();
  const Tree tree = MakeTree(true);
  Program first;
  ASSERT_TRUE(first.Start(tree, nybtest::StartUrl(peer_.ServerUrl())));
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
    EXPECT_EQ(seen, raises);
  }
  // Only the first panel talked to the server.
  EXPECT_EQ(peer_.Entries("StartAttachment").size(), 1u);
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_NE(LastLine(tree).find(kVersionText), std::string::npos) << LastLine(tree);
}

TEST_F(NybProgramTest, TerminationSignalsEndThePanelThroughItsExit) {
  ASSERT_TRUE(peer_.Start({{"StartAttachment", {{"element", {{"localWorkKSize", 0}}}}}}))
      << peer_.error();
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    const Tree tree = MakeTree(true);
    Program p;
    ASSERT_TRUE(p.Start(tree, nybtest::StartUrl(peer_.ServerUrl(), "&loglevel=4")));
    ASSERT_TRUE(WaitForText(tree, "Start attachment processing done."));
    p.Signal(signal);
    EXPECT_EQ(p.Wait(), 0);
    const std::string log = tree.LogText();
    EXPECT_NE(log.find("The upload dialog discarded."), std::string::npos);
    EXPECT_NE(log.find(std::string("ExitInstance")), std::string::npos);
    EXPECT_EQ(log.find(nybtest::kSessionValue), std::string::npos);
  }
}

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
  for (const auto& line : nybtest::ReadLines(tree.Log())) {
    error = error || (line.find(" ERROR ") != std::string::npos &&
                      line.find("SignatureSecret") != std::string::npos);
  }
  EXPECT_TRUE(error) << tree.LogText();
  EXPECT_TRUE(peer_.Entries("StartAttachment").empty());
  EXPECT_NE(LastLine(tree).find(kVersionText), std::string::npos);
}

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
