#pragma once
// The QApplication of a UI test (offscreen, as the test entry point sets
// QT_QPA_PLATFORM), with the UI-call state reset around each case.
//
//   class MyTest : public ui::UiTest {};
//   TEST_F(MyTest, ...) { ... }

#include <gtest/gtest.h>

#include <QApplication>
#include <functional>
#include <memory>

namespace ui {

class UiTest : public ::testing::Test {
 public:
  // Runs the event loop until `done` is true or `ms` pass; returns `done`.
  static bool WaitFor(const std::function<bool()>& done, int ms = 10000);
  // The text of the Cancel button of a Qt box made now: English, or Qt's
  // translation when one is installed.
  static QString QtCancelText();
  // Whether Qt's Japanese texts (qtbase_ja.qm, from Debian's
  // qt6-translations-l10n, which scripts/setup.sh installs) are in Qt's
  // translations folder; without them the programs go on in English, and a
  // test of those texts skips, saying so:
  //   if (!HasQtJapanese()) GTEST_SKIP() << kNoQtJapanese;
  static bool HasQtJapanese();
  static constexpr char kNoQtJapanese[] =
      "Qt's Japanese texts (qtbase_ja.qm) are not installed (qt6-translations-l10n)";

 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  std::unique_ptr<QApplication> app_;
};

}  // namespace ui
