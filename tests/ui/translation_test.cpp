// Qt's own texts in the programs' language: the buttons of a real box are
// Japanese with Qt's translation, English without it, and a system without
// the translation file keeps working in English.

#include <gtest/gtest.h>

#include <QLocale>

#include "testing/ui/UiTestApp.h"
#include "tests/support/test_env.h"
#include "ui/QtTranslation.h"

namespace {

class TranslationTest : public ui::UiTest {
 protected:
  void TearDown() override {
    ui::InstallQtTranslation(false);
    UiTest::TearDown();
  }
};

TEST_F(TranslationTest, QtsButtonsFollowTheLanguage) {
  if (!HasQtJapanese()) GTEST_SKIP() << kNoQtJapanese;
  const QString english = QtCancelText();
  EXPECT_EQ(english, "Cancel");

  const QLocale system = QLocale::system();
  ASSERT_TRUE(ui::InstallQtTranslation(true));
  EXPECT_EQ(QtCancelText(), QString::fromUtf8("キャンセル"));
  EXPECT_EQ(QLocale().language(), QLocale::Japanese);

  // Back to English: the translation goes, the starting locale is back.
  EXPECT_FALSE(ui::InstallQtTranslation(false));
  EXPECT_EQ(QtCancelText(), english);
  EXPECT_EQ(QLocale(), system);
}

TEST_F(TranslationTest, WithoutTheFileQtStaysEnglish) {
  const std::filesystem::path empty = testenv::MakeDir("no-translations");
  EXPECT_FALSE(ui::InstallQtTranslation(true, QString::fromStdString(empty.string())));
  EXPECT_EQ(QtCancelText(), "Cancel");
}

}  // namespace
