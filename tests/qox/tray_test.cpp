// The tray window and the splash: the icon's tip and removal, the menu, the
// double-click, the about box, and the splash's own end.

#include <QAction>
#include <QMenu>
#include <QPointer>

#include "qox/KelvaneQoxDlg.h"
#include "qox/KelvaneQoxTrayWnd.h"
#include "qox/SplashDlg.h"
#include "tests/qox/qox_fixture.h"

namespace {

using TrayWnd = CKelvaneQoxTrayWnd;

class TrayTest : public QoxWindowTest {};

TEST_F(TrayTest, TipAtStartRemovalAtExit) {
  // The fake tray records its calls in order; the tip is expected as the first record, set while
  // the window opens.
  Open(true);
  ASSERT_FALSE(tray_->records().empty());
  EXPECT_EQ(tray_->records()[0].kind, "tip");
  EXPECT_EQ(tray_->records()[0].text, u"Tessaro Wendmoor");
  EXPECT_TRUE(tray_->iconShown());
  // The raw pointer is taken before OnDestroy so that the removal record and the icon state can
  // still be read through it afterwards.
  ui::FakeTray* tray = tray_.get();
  trayWnd_->OnDestroy();
  EXPECT_EQ(tray->records().back().kind, "trayRemove");
  EXPECT_FALSE(tray->iconShown());
}

TEST_F(TrayTest, DoubleClickAndShowBringTheDialogBack) {
  Open(true);
  dlg_->showMinimized();
  // Events are processed after each change of the window's state so that it has taken effect
  // before visibility is checked.
  QApplication::processEvents();
  ASSERT_FALSE(dlg_->isVisible());

  tray_->doubleClick();
  QApplication::processEvents();
  EXPECT_TRUE(dlg_->isVisible());
  EXPECT_FALSE(dlg_->isMinimized());
  EXPECT_TRUE(trayWnd_->m_bDialogVisible);

  // The menu's Show does the same, but not while the folder chooser is open.
  dlg_->showMinimized();
  QApplication::processEvents();
  // While the flag is set, the menu's Show leaves the minimised dialog hidden; once it is cleared,
  // the same command shows it.
  dlg_->m_bFolderChooserOpen = true;
  trayWnd_->action(TrayWnd::kCommandShow)->trigger();
  QApplication::processEvents();
  EXPECT_FALSE(dlg_->isVisible());
  dlg_->m_bFolderChooserOpen = false;
  trayWnd_->action(TrayWnd::kCommandShow)->trigger();
  QApplication::processEvents();
  EXPECT_TRUE(dlg_->isVisible());
}

TEST_F(TrayTest, ShowIsGreyedWhileTheDialogIsVisibleOrChoosing) {
  Open(true);
  QMenu* menu = tray_->menu();
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(menu->actions().size(), 4);
  EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("Show Tessaro"));
  EXPECT_EQ(menu->actions()[1]->text(), QStringLiteral("Exit"));
  EXPECT_TRUE(menu->actions()[2]->isSeparator());
  EXPECT_EQ(menu->actions()[3]->text(), QStringLiteral("About..."));

  // Each row gives the dialog's state and whether Show must be enabled: a visible dialog greys it,
  // a minimised one enables it, and an open folder chooser greys it again.
  struct Row {
    bool minimised;
    bool choosing;
    bool enabled;
  } rows[] = {{false, false, false}, {true, false, true}, {true, true, false}};
  for (const Row& r : rows) {
    if (r.minimised) {
      dlg_->showMinimized();
    } else {
      dlg_->ShowFromTray();
    }
    QApplication::processEvents();
    dlg_->m_bFolderChooserOpen = r.choosing;
    // Emitting aboutToShow makes the tray window refresh the enabled state, as it would before the
    // menu opens.
    Q_EMIT menu->aboutToShow();
    EXPECT_EQ(trayWnd_->action(TrayWnd::kCommandShow)->isEnabled(), r.enabled)
        << r.minimised << r.choosing;
  }
  // The flag is cleared so it does not carry into the rest of the fixture's run.
  dlg_->m_bFolderChooserOpen = false;
}

TEST_F(TrayTest, AboutOpensTheAboutBox) {
  Open(true);
  // Each queued answer serves one modal dialog. The tray's About and the dialog's own About must
  // each show a dialog whose second description row is the same text.
  modal_.dialog(ui::kIdOk);
  trayWnd_->action(TrayWnd::kCommandAbout)->trigger();
  modal_.dialog(ui::kIdOk);
  dlg_->action(CKelvaneQoxDlg::kCommandAbout)->trigger();
  const auto records = modal_.records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r.question.kind, ui::ModalKind::kDialog);
    ASSERT_GE(r.question.description.rows.size(), 2u);
    EXPECT_EQ(r.question.description.rows[1], u"Wendmoor");
  }
}

TEST_F(TrayTest, SplashEndsOnItsTimer) {
  QPointer<CSplashDlg> splash = new CSplashDlg();
  splash->show();
  // Start arms kTimerClose with the given period in milliseconds, and the splash becomes Current()
  // at once.
  splash->Start(1500);
  EXPECT_EQ(CSplashDlg::Current(), splash.data());
  EXPECT_EQ(splash->timers().period(CSplashDlg::kTimerClose), std::optional<uint32_t>(1500));
  EXPECT_TRUE(splash->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(splash->windowFlags() & Qt::FramelessWindowHint);

  // Firing the close timer clears Current() at once, while the window itself goes later; the
  // QPointer turning null shows it was deleted, waited for up to 5000 ms.
  ASSERT_TRUE(splash->timers().fire(CSplashDlg::kTimerClose));
  EXPECT_EQ(CSplashDlg::Current(), nullptr);
  EXPECT_TRUE(WaitFor([&] { return splash.isNull(); }, 5000));
}

}  // namespace
