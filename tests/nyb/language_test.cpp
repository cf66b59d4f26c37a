// The panel's start-up and what the desktop shows of it: its window title
// as it is (no program name added) and Qt's own buttons in the language of
// the start URL.

#include <QGuiApplication>

#include "nyb/MainFrm.h"
#include "nyb/TessaroNybApp.h"
#include "tests/nyb/nyb_fixture.h"
#include "ui/QtTranslation.h"

namespace {

class NybLanguageTest : public NybAppTest {
 protected:
  void TearDown() override {
    NybAppTest::TearDown();
    ui::InstallQtTranslation(false);
  }
};

TEST_F(NybLanguageTest, TheTitleStaysAsItIsAndQtSpeaksTheStartLanguage) {
  if (!HasQtJapanese()) GTEST_SKIP() << kNoQtJapanese;
  ASSERT_TRUE(peer_.Start({{"StartAttachment", {{"element", {{"localWorkKSize", 0}}}}}}));
  ASSERT_TRUE(Start(nybtest::StartUrl(peer_.ServerUrl(), "&lang=ja")));
  ASSERT_TRUE(WaitStarted());
  EXPECT_EQ(app_->mainWindow()->windowTitle(), "Tessaro Brisbold");
  EXPECT_EQ(QCoreApplication::applicationName(), "TessaroNyb");
  // No display name is fixed (the platform would add it to every window
  // title): the name shown follows the application's name.
  QCoreApplication::setApplicationName("probe");
  EXPECT_EQ(QGuiApplication::applicationDisplayName(), "probe");
  QCoreApplication::setApplicationName("TessaroNyb");
  EXPECT_EQ(QtCancelText(), QString::fromUtf8("キャンセル"));
}

}  // namespace
