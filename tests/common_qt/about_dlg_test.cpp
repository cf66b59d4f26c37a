// The about box.

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "common/qt/AboutDlg.h"
#include "testing/ui/ScriptedModal.h"
#include "testing/ui/UiTestApp.h"
#include "ui/QtModal.h"

using namespace ui;

namespace {
// Empty fixture: it only gives these tests their own suite name on top of UiTest.
class AboutDlgTest : public UiTest {};
}  // namespace

TEST_F(AboutDlgTest, ShowsTheProgramsTextsAsPlainText) {
  struct Case {
    CAboutDlg::Program program;
    const char* title;
    const char* subtitle;
  };
  // Both programs run through the same checks; they differ only in the window title and the second
  // label's text.
  for (const Case& c : {Case{CAboutDlg::Program::kWendmoor, "Tessaro Wendmoor", "Wendmoor"},
                        Case{CAboutDlg::Program::kBrisbold, "Tessaro Brisbold", "Brisbold"}}) {
    CAboutDlg dlg(c.program);
    EXPECT_EQ(dlg.windowTitle(), c.title);
    EXPECT_EQ(dlg.label(0)->text(), "Tessaro");
    EXPECT_EQ(dlg.label(1)->text(), c.subtitle);
    EXPECT_EQ(dlg.label(2)->text(), "Version 2.0.2.0");
    EXPECT_FALSE(dlg.label(3)->text().isEmpty());
    // All four labels, the non-empty fourth included, must be plain text so their strings are
    // shown as given.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(dlg.label(i)->textFormat(), Qt::PlainText);
  }
}

TEST_F(AboutDlgTest, RunsModallyThroughTheSeam) {
  ScriptedModal modal;
  ScopedModal scope(modal);
  // The scripted answer is queued before DoModal runs, so the dialog's question gets kIdOk back.
  modal.dialog(kIdOk);
  CAboutDlg dlg(CAboutDlg::Program::kBrisbold);
  EXPECT_EQ(dlg.DoModal(), kIdOk);
  // The first record is the question the dialog passed through the seam; its caption, third row
  // and single OK button are checked.
  const auto q = modal.records().at(0).question;
  EXPECT_EQ(q.caption, u"Tessaro Brisbold");
  EXPECT_EQ(q.description.rows.at(2), u"Version 2.0.2.0");
  EXPECT_EQ(q.description.buttons, std::vector<std::u16string>{u"OK"});
}

TEST_F(AboutDlgTest, TheRealBoxClosesWithOk) {
  QtModal modal;
  ScopedModal scope(modal);
  CAboutDlg dlg(CAboutDlg::Program::kWendmoor);
  // DoModal blocks in the real dialog's loop, so the click is scheduled 50 ms ahead; it presses
  // the default button, which must end the box with kIdOk.
  QTimer::singleShot(50, [&] {
    for (QPushButton* b : dlg.findChildren<QPushButton*>()) {
      if (b->isDefault()) QTest::mouseClick(b, Qt::LeftButton);
    }
  });
  EXPECT_EQ(dlg.DoModal(), kIdOk);
}
