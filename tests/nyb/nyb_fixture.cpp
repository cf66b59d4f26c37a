/*
 * Helpers shared by the panel's tests: they register the values no log may hold, build start URLs,
 * read string tables and text files, configure the offscreen screen, and run a scripted peer
 * process. ExchangePeer writes a scenario file and starts the peer process on it. It then reads
 * the peer's request log back, filtered by command. NybAppTest installs the scripted modal in
 * SetUp. Its TearDown shuts down any application still alive before it drops the modal scope, then
 * checks that every scripted answer was used, then stops the peer.
 */
#include "tests/nyb/nyb_fixture.h"

#include <dlfcn.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/kvResTable.h"
#include "nyb/FileUploadDlg.h"
#include "nyb/TessaroNybApp.h"
#include "nyb/UploadFileList.h"
#include "tests/support/program_run.h"
#include "tests/support/test_env.h"
#include "ui/CallOnUi.h"

namespace nybtest {

// Both values are handed to the log scan before anything starts, so a test fails if either one
// shows up in a log file.
void RegisterSecrets() {
  testenv::RegisterSecret("session id", kSessionValue);
  testenv::RegisterSecretSlices("signature secret", testenv::DevelopmentSecret());
}

std::string Escape(const std::string& text) { return testenv::EscapeQueryValue(text); }

// The delivery id and `extra` are appended as they are, so `extra` must bring its own leading "&";
// for example, "&lang=ja" ends the URL with "&deliveryid=DLV0042&lang=ja", while the server URL
// has its ":" and "/" turned into %3A and %2F.
std::string StartUrl(const std::string& serverUrl, const std::string& extra) {
  return "tessaro-nyb://start/?serverurl=" + Escape(serverUrl) +
         "&sessionid=" + Escape(kSessionId) + "&deliveryid=" + kDeliveryId + extra;
}

// The library is opened anew for every call; a missing library or symbol gives an empty text,
// which then compares equal only to an empty expectation.
std::u16string ResText(const char* language, uint32_t id) {
  const std::string path =
      (testenv::BinDir() / (std::string("kvRes.") + language + ".so")).string();
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return {};
  std::u16string text;
  if (auto load = reinterpret_cast<KvResLoadStringFn>(::dlsym(library, kKvResLoadStringSymbol))) {
    char16_t buffer[4096];
    const int n = load(id, buffer, 4096);
    // A negative count from the loader is clamped to zero, so a failed lookup also gives an empty
    // text.
    text.assign(buffer, static_cast<size_t>(std::max(0, n)));
  }
  ::dlclose(library);
  return text;
}

std::vector<std::string> ReadLines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // A trailing CR is dropped so that CR LF and LF files give the same lines; empty lines are
    // kept.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// logicalDpi is 96 times `scale`, so for example 1600 x 1000 pixels at scale 2 gives 192 dpi and
// 800 x 500 logical units; the variable must be set before the QApplication is built.
void UseScreen(int width, int height, int scale) {
  const auto config = testenv::Root() / "screen.json";
  testenv::WriteFile(config,
                     "{\"screens\": [{\"name\": \"screen\", \"x\": 0, \"y\": 0, \"width\": " +
                         std::to_string(width) + ", \"height\": " + std::to_string(height) +
                         ", \"logicalDpi\": " + std::to_string(96 * scale) +
                         ", \"logicalBaseDpi\": 96, \"dpr\": 1}]}");
  setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config.string()).c_str(), 1);
}

ExchangePeer::~ExchangePeer() { Stop(); }

// Keys in `exchange` are copied over the defaults, so a test can override checkSignature or
// prefix; the transfer role is added to --roles only when `transfer` is not null.
bool ExchangePeer::Start(const json& replies, const json& exchange, const json& transfer) {
  const auto dir = testenv::MakeDir("peer");
  const auto scenario = dir / "scenario.json";
  log_ = dir / "requests.jsonl";
  json section = {{"prefix", "/pex/"},
                  {"signatureSecret", testenv::DevelopmentSecret()},
                  {"checkSignature", true}};
  if (!replies.empty()) section["replies"] = replies;
  for (const auto& [key, value] : exchange.items()) section[key] = value;
  json sections = {{"exchange", section}};
  if (!transfer.is_null()) sections["transfer"] = transfer;
  testenv::WriteFile(scenario, sections.dump());
  // Port 0 lets the peer pick a free port, which ServerUrl later reads back from the process.
  return process_.Start({"--roles", transfer.is_null() ? "exchange" : "exchange,transfer", "--port",
                         "0", "--scenario", scenario.string(), "--log", log_.string(),
                         "--max-seconds", "300"});
}

std::string ExchangePeer::ServerUrl() const {
  return "http://127.0.0.1:" + std::to_string(process_.port()) + "/pex/";
}

// The log file is read on each call, so the result holds only the requests logged so far.
std::vector<json> ExchangePeer::Entries(const std::string& command) const {
  return peer_harness::NotedEntries(log_, "exchange", "command", command);
}

// Polls every 20 ms and returns whatever it has at the deadline, even if that is fewer than
// `count`; callers check the size themselves.
std::vector<json> ExchangePeer::WaitForEntries(const std::string& command, size_t count,
                                               int timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto entries = Entries(command);
    if (entries.size() >= count || std::chrono::steady_clock::now() > deadline) return entries;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A peer that was never started reports 0, so TearDown passes in tests that have no peer.
int ExchangePeer::Stop() { return process_.pid() > 0 ? process_.Stop() : 0; }

}  // namespace nybtest

void NybAppTest::SetUp() {
  ui::UiTest::SetUp();
  nybtest::RegisterSecrets();
  // The scope comes after the base SetUp, and boxes asked from here on go to modal_.
  scope_.emplace(modal_);
}

void NybAppTest::TearDown() {
  // The application is shut down and destroyed while the modal scope still exists, so boxes asked
  // during shutdown are still answered from the script.
  if (app_) {
    Finish();
    app_.reset();
  }
  scope_.reset();
  EXPECT_EQ(modal_.answersLeft(), 0u);
  if (peer_.Stop() != 0) ADD_FAILURE() << "the peer did not end cleanly: " << peer_.error();
  ui::UiTest::TearDown();
}

// The program path is passed as argv[0] and the URL as the only argument; assigning app_ destroys
// any previous application first.
bool NybAppTest::Start(const std::string& url) {
  app_ = std::make_unique<CTessaroNybApp>(
      std::vector<std::string>{(testenv::BinDir() / "TessaroNyb").string(), url});
  return app_->InitInstance();
}

CFileUploadDlg* NybAppTest::Dialog() const { return app_ ? app_->m_pUploadDlg : nullptr; }

bool NybAppTest::WaitStarted(int ms) {
  return WaitFor(
      [&] {
        CFileUploadDlg* d = Dialog();
        // Any of three states counts as handled: the refer button enabled (start accepted), the
        // close timer armed (start failed), or the main window already closed; the dialog may
        // still be null early on.
        return d != nullptr &&
               (d->GetDlgItem(CFileUploadDlg::kRefer)->isEnabled() ||
                d->timers().isActive(CFileUploadDlg::kTimerClose) || app_->mainClosed());
      },
      ms);
}

bool NybAppTest::WaitClosed(int ms) {
  return WaitFor([&] { return app_->mainClosed(); }, ms);
}

void NybAppTest::Finish() {
  if (!app_) return;
  app_->Shutdown();
  app_->ExitInstance();
}

// Only kBox records are counted, so dialogs such as the about box do not shift the index; an index
// out of range gives a placeholder that names the index, so a failed comparison shows which box
// was missing.
std::u16string NybAppTest::BoxText(size_t index) const {
  size_t seen = 0;
  for (const auto& r : modal_.records()) {
    if (r.question.kind != ui::ModalKind::kBox) continue;
    if (seen++ == index) return r.question.text;
  }
  return u"<no box " + std::u16string(1, static_cast<char16_t>(u'0' + index)) + u">";
}

size_t NybAppTest::BoxCount() const {
  size_t n = 0;
  for (const auto& r : modal_.records()) n += r.question.kind == ui::ModalKind::kBox ? 1 : 0;
  return n;
}
