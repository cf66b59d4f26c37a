// The program's start-up in process: window titles reach the desktop as
// they are (no program name added), boxes without a caption carry the
// program's name, and Qt's own buttons speak the language of the start URL.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <string>
#include <vector>

#include "common/kvMessage.h"
#include "qox/KelvaneQoxApp.h"
#include "qox/KelvaneQoxDlg.h"
#include "testing/ui/FakeTray.h"
#include "testing/ui/ScriptedModal.h"
#include "testing/ui/UiTestApp.h"
#include "tests/support/program_run.h"
#include "tests/support/test_env.h"
#include "ui/QtTranslation.h"

namespace {

class AppTest : public ui::UiTest {
 protected:
  void TearDown() override {
    ui::InstallQtTranslation(false);
    UiTest::TearDown();
  }
};

TEST_F(AppTest, TitlesStayAsTheyAreAndQtSpeaksTheStartLanguage) {
  if (!HasQtJapanese()) GTEST_SKIP() << kNoQtJapanese;
  ui::ScriptedModal modal;
  ui::ScopedModal scope(modal);
  // Nothing listens on the server's port: the start fails with a box, and
  // the program ends with its list empty.
  modal.box(ui::kIdOk);
  std::vector<std::string> args = {
      (testenv::BinDir() / "TessaroQox").string(),
      "tessaro-qox://start/?serverurl=" + testenv::EscapeQueryValue("http://127.0.0.1:1/pex/") +
          "&sessionid=" + testenv::EscapeQueryValue("sid=c2Vzc2lvbg") +
          "&receiveid=RCV0001&lang=ja"};
  ui::FakeTray tray(true);
  CKelvaneQoxApp app(args, &tray);
  ASSERT_TRUE(app.init());

  EXPECT_EQ(app.mainDialog()->windowTitle(), "Tessaro Wendmoor");
  EXPECT_EQ(QCoreApplication::applicationName(), "TessaroQox");
  // No display name is fixed (the platform would add it to every window
  // title): the name shown follows the application's name.
  QCoreApplication::setApplicationName("probe");
  EXPECT_EQ(QGuiApplication::applicationDisplayName(), "probe");
  QCoreApplication::setApplicationName("TessaroQox");

  EXPECT_EQ(QtCancelText(), QString::fromUtf8("キャンセル"));

  ASSERT_TRUE(WaitFor([&] { return app.mainClosed(); }));
  const auto records = modal.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].question.text, CkvMessage::LoadString(1080));
  EXPECT_EQ(records[0].question.caption, u"TessaroQox");
  app.Shutdown();
  app.ExitInstance();
}

}  // namespace
