// The panel's start-up in process: the log (level, rotation, masked session
// id, a log that cannot be opened) and the raise endpoint a second panel
// pokes.

#include <sys/stat.h>

#include <QTest>

#include "nyb/FileUploadDlg.h"
#include "nyb/MainFrm.h"
#include "nyb/TessaroNybApp.h"
#include "platform/datagram.h"
#include "tests/nyb/nyb_fixture.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;

// The fixture adds nothing to NybAppTest; it only gives these tests their own name.
class NybStartupTest : public NybAppTest {};

TEST_F(NybStartupTest, TheLogTakesItsLevelAndSizeFromTheUrlAndMasksTheSession) {
  // A log at least as large as the limit becomes the backup at start-up.
  const fs::path log = testenv::LogFolder() / "TessaroNYB.log";
  testenv::WriteFile(log, std::string(2048, 'x') + "\r\n");
  ::chmod(log.c_str(), 0600);
  ASSERT_TRUE(peer_.Start({{"StartAttachment", {{"element", {{"localWorkKSize", 0}}}}}}));
  // logmaxksize=1 puts the 2048-byte log over the limit, so it is rotated at start-up; us_a and
  // ui_b are free parameters for the user map.
  ASSERT_TRUE(
      Start(nybtest::StartUrl(peer_.ServerUrl(), "&loglevel=4&logmaxksize=1&us_a=1&ui_b=2")));
  ASSERT_TRUE(WaitStarted());
  Finish();

  // The backup starts with the old content and also holds the start-up banner and command line,
  // while the fresh log has no banner, so the rotation happens after those lines are written.
  const std::string backup = testenv::ReadFile(testenv::LogFolder() / "TessaroNYB.log_bak");
  EXPECT_EQ(backup.rfind(std::string(2048, 'x'), 0), 0u);
  EXPECT_NE(backup.find("Starting Tessaro NYB"), std::string::npos);
  EXPECT_NE(backup.find("cmdline : "), std::string::npos);
  const std::string text = testenv::ReadFile(log);
  EXPECT_EQ(text.find("Starting Tessaro NYB"), std::string::npos);
  // len=28 is the length of kSessionId: 4 for "sid=" plus the 24-character value; the user map
  // counts us_a as str and ui_b as int.
  for (const char* line : {" DEBUG CTessaroNybApp InitInstance ",
                           "Server URL : http://127.0.0.1:", "Parameter exchanger is setup.",
                           "An upload dialog drawn.", "Start attachment was queued.",
                           "UploadMaxEntry=", "UserKVMap[str=1, int=1]", "SessionID=***(len=28)",
                           "sessionid=***(len=", "event : 20", "ExitInstance"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(text.find(nybtest::kSessionValue), std::string::npos);
  EXPECT_EQ(backup.find(nybtest::kSessionValue), std::string::npos);
}

TEST_F(NybStartupTest, WithoutDebugLevelNoDebugLineIsWritten) {
  ASSERT_TRUE(peer_.Start({{"StartAttachment", {{"element", {{"localWorkKSize", 0}}}}}}));
  ASSERT_TRUE(Start(nybtest::StartUrl(peer_.ServerUrl())));
  ASSERT_TRUE(WaitStarted());
  Finish();
  const std::string text = testenv::ReadFile(testenv::LogFolder() / "TessaroNYB.log");
  EXPECT_NE(text.find(" INFO CTessaroNybApp InitInstance "), std::string::npos);
  EXPECT_EQ(text.find(" DEBUG "), std::string::npos);
}

TEST_F(NybStartupTest, ALogThatCannotBeOpenedEndsTheStartSilently) {
  // A folder where the log file should be.
  fs::create_directories(testenv::LogFolder() / "TessaroNYB.log");
  ASSERT_TRUE(peer_.Start());
  EXPECT_FALSE(Start(nybtest::StartUrl(peer_.ServerUrl())));
  EXPECT_EQ(app_->exchanger(), nullptr);
  EXPECT_EQ(app_->mainWindow(), nullptr);
  EXPECT_TRUE(modal_.records().empty());
  EXPECT_TRUE(peer_.Entries("StartAttachment").empty());
}

TEST_F(NybStartupTest, APokeRaisesTheMainWindowAndMakesItActive) {
  ASSERT_TRUE(peer_.Start({{"StartAttachment", {{"element", {{"localWorkKSize", 0}}}}}}));
  ASSERT_TRUE(Start(nybtest::StartUrl(peer_.ServerUrl())));
  ASSERT_TRUE(WaitStarted());
  CMainFrame* frame = app_->mainWindow();
  // Minimising the frame and activating another window means only the poke can restore and
  // activate it.
  frame->showMinimized();
  QWidget other;
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));

  auto sender = platform::DatagramSender::Open(CTessaroNybApp::kRaiseEndpointName);
  ASSERT_NE(sender, nullptr);
  // A zero-length datagram is enough to raise the window.
  const char nothing = 0;
  ASSERT_TRUE(sender->Send(&nothing, 0, 1000));
  EXPECT_TRUE(WaitFor([&] { return QApplication::activeWindow() == frame; }, 10000));
  EXPECT_FALSE(frame->isMinimized());
  EXPECT_FALSE(app_->mainClosed());
}

}  // namespace
