#pragma once
// Shared by the panel's tests: the exchange peer with the development
// secret, start URLs, the string tables, and the in-process application
// fixture (the real classes from the URL, boxes answered by a ScriptedModal).

#include <gtest/gtest.h>

#include <QApplication>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/peer/harness/peer_process.h"
#include "testing/ui/ScriptedModal.h"
#include "testing/ui/UiTestApp.h"

class CTessaroNybApp;
class CFileUploadDlg;

namespace nybtest {

using nlohmann::json;

// The session id of the start URLs: cookie "sid" with a value that must
// never reach a log in the clear. The cookie value and the delivery id are
// Base64 text, as the signature source must be.
inline constexpr char kSessionId[] = "sid=c2Vzc2lvbjlmM2IyYzcxZDAx";
inline constexpr char kSessionValue[] = "c2Vzc2lvbjlmM2IyYzcxZDAx";
inline constexpr char kDeliveryId[] = "DLV0042";

// Registers the session value and the development signature secret with the
// scan of the test's log files.
void RegisterSecrets();

// Every byte but the unreserved ones as %XX.
std::string Escape(const std::string& text);

// "tessaro-nyb://start/?serverurl=..." with the session id and the delivery
// id, then `extra` ("&lang=ja").
std::string StartUrl(const std::string& serverUrl, const std::string& extra = "");

// A text of a string table ("en" or "ja"), read straight from its library.
std::u16string ResText(const char* language, uint32_t id);

// The lines of a text file (CR LF or LF).
std::vector<std::string> ReadLines(const std::filesystem::path& file);

// The offscreen platform's screen for the application made next (call it
// before the fixture makes it): `width` x `height` pixels at `scale` times
// the usual scale. (The platform's own screen is 800 x 600.)
void UseScreen(int width, int height, int scale);

// tessaro-peer playing the exchange server below "/pex/", checking every
// request and its signature with the development secret.
class ExchangePeer {
 public:
  ~ExchangePeer();
  // `replies`: the exchange role's scripted replies per command;
  // `exchange`: more knobs of the exchange role; `transfer`: when not null,
  // the peer plays the transfer server too, with this section.
  bool Start(const json& replies = json::object(), const json& exchange = json::object(),
             const json& transfer = nullptr);
  std::string ServerUrl() const;
  // The log entries of one command, in order.
  std::vector<json> Entries(const std::string& command) const;
  // Waits for `count` entries of the command.
  std::vector<json> WaitForEntries(const std::string& command, size_t count,
                                   int timeoutMs = 30000) const;
  // Stops the peer; its exit status.
  int Stop();
  const std::string& error() const { return process_.error(); }

 private:
  peer_harness::PeerProcess process_;
  std::filesystem::path log_;
};

}  // namespace nybtest

// The panel's classes in this process, started from a URL.
class NybAppTest : public ui::UiTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Makes the application with the URL as its only argument and runs
  // InitInstance.
  bool Start(const std::string& url);
  // The upload dialog once the view has made it.
  CFileUploadDlg* Dialog() const;
  // Runs the event loop until the StartAttachment reply has been handled
  // (the list enabled or the close timer armed).
  bool WaitStarted(int ms = 60000);
  // Runs the event loop until the main window has closed.
  bool WaitClosed(int ms = 60000);
  // The shutdown and ExitInstance, as the program ends.
  void Finish();
  // The text of the `index`th box asked.
  std::u16string BoxText(size_t index) const;
  size_t BoxCount() const;

  std::unique_ptr<CTessaroNybApp> app_;
  ui::ScriptedModal modal_;
  std::optional<ui::ScopedModal> scope_;
  nybtest::ExchangePeer peer_;
};
