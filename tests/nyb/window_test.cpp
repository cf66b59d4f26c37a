// The panel's windows in process: the controls in their first states, the
// colours and the size from the start URL, the keys, the about box, the
// language of the texts, termination signals and a clean exit.

#include <dirent.h>
#include <signal.h>

#include <QAction>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QThreadPool>
#include <thread>

#include "nyb/FileUploadDlg.h"
#include "nyb/MainFrm.h"
#include "nyb/TessaroNybApp.h"
#include "nyb/TessaroNybDoc.h"
#include "nyb/TessaroNybView.h"
#include "nyb/UploadFileList.h"
#include "tests/nyb/nyb_fixture.h"
#include "tests/support/test_env.h"
#include "ui/CallOnUi.h"

namespace {

using nybtest::json;

// The threads of this process; Qt's own idle pool threads are ended first.
int ThreadCount() {
  QThreadPool::globalInstance()->waitForDone();
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(d);
  }
  return n;
}

std::string ThreadNames() {
  std::string names;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      names += testenv::ReadFile(std::string("/proc/self/task/") + e->d_name + "/comm");
    }
    ::closedir(d);
  }
  return names;
}

QString Text(QWidget* w) {
  if (auto* b = qobject_cast<QPushButton*>(w)) return b->text();
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
  return {};
}

class NybWindowTest : public NybAppTest {
 protected:
  void StartReady(const std::string& extra = "") {
    ASSERT_TRUE(peer_.Start({{"StartAttachment", {{"element", {{"localWorkKSize", 0}}}}}}))
        << peer_.error();
    ASSERT_TRUE(Start(nybtest::StartUrl(peer_.ServerUrl(), extra)));
    ASSERT_TRUE(WaitStarted());
    ASSERT_TRUE(Dialog()->GetDlgItem(CFileUploadDlg::kRefer)->isEnabled());
  }
};

TEST_F(NybWindowTest, ControlsStartInTheirFirstStatesAndTheStartIsQueued) {
  ASSERT_TRUE(peer_.Start()) << peer_.error();
  ASSERT_TRUE(Start(nybtest::StartUrl(peer_.ServerUrl())));
  CFileUploadDlg* dlg = Dialog();
  ASSERT_NE(dlg, nullptr);
  EXPECT_EQ(app_->mainWindow()->windowTitle(), QStringLiteral("Tessaro Brisbold"));
  struct Case {
    int id;
    bool visible;
    bool enabled;
    QString text;
  } cases[] = {
      {CFileUploadDlg::kList, true, false, {}},
      {CFileUploadDlg::kFolder, false, false, QStringLiteral("Folder")},
      {CFileUploadDlg::kRefer, true, false,
       QString::fromStdU16String(nybtest::ResText("en", 1077))},
      {CFileUploadDlg::kDelete, true, false,
       QString::fromStdU16String(nybtest::ResText("en", 1078))},
      {CFileUploadDlg::kUpload, false, false, QStringLiteral("Upload")},
      {CFileUploadDlg::kProgress, false, true, {}},
      {CFileUploadDlg::kTotals, true, true, QString()},
      {CFileUploadDlg::kBusyText, false, true, QString()},
      {CFileUploadDlg::kBusyIcon, false, true, {}},
      {CFileUploadDlg::kSubmit, true, false,
       QString::fromStdU16String(nybtest::ResText("en", 1079))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    QWidget* w = dlg->GetDlgItem(c.id);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->isVisibleTo(dlg), c.visible);
    EXPECT_EQ(w->isEnabled(), c.enabled);
    if (!c.text.isNull()) {
      EXPECT_EQ(Text(w), c.text);
    }
  }
  auto* progress = qobject_cast<QProgressBar*>(dlg->GetDlgItem(CFileUploadDlg::kProgress));
  EXPECT_EQ(progress->minimum(), 0);
  EXPECT_EQ(progress->maximum(), 10000);
  EXPECT_EQ(progress->value(), 0);
  EXPECT_EQ(dlg->backgroundColor(), QColor(200, 200, 200));
  EXPECT_EQ(dlg->timers().period(CFileUploadDlg::kTimerPoll), 64u);
  EXPECT_EQ(dlg->timers().period(CFileUploadDlg::kTimerTick), 1000u);
  EXPECT_NE(g_pPendingRequest, nullptr);
  // Nothing asked for a size.
  EXPECT_EQ(app_->document()->m_nPendingCx, -1);
  EXPECT_EQ(app_->document()->m_nDialogWidth, -1);
  EXPECT_EQ(app_->document()->m_nBgRed, -1);
  EXPECT_EQ(app_->document()->m_nDaRed, -1);
  ASSERT_TRUE(WaitStarted());
}

TEST_F(NybWindowTest, BackgroundColourComesFromTheUrl) {
  StartReady("&bgcolor=0A141E");
  EXPECT_EQ(Dialog()->backgroundColor(), QColor(10, 20, 30));
  EXPECT_EQ(Dialog()->palette().color(QPalette::Window), QColor(10, 20, 30));
}

TEST_F(NybWindowTest, ADialogSizeResizesTheMainWindowOnce) {
  StartReady("&dlgsize=800_400");
  CMainFrame* frame = app_->mainWindow();
  ASSERT_TRUE(WaitFor([&] { return frame->size() == QSize(800, 450); }, 10000))
      << frame->width() << "x" << frame->height();
  EXPECT_EQ(app_->document()->m_nPendingCx, -1);
  EXPECT_EQ(app_->document()->m_nPendingCy, -1);
  // The submit button sits centred near the bottom of 800 x 400.
  const QRect submit = Dialog()->GetDlgItem(CFileUploadDlg::kSubmit)->geometry();
  EXPECT_EQ(submit.left(), (800 - submit.width()) / 2);
  EXPECT_EQ(submit.top(), 400 - 35 - submit.height() + 5);
  // Later paints leave a size the user chose alone.
  frame->resize(900, 500);
  frame->view()->repaint();
  QTest::qWait(50);
  EXPECT_EQ(frame->size(), QSize(900, 500));
}

TEST_F(NybWindowTest, EnterAndEscapeCloseNothingAndCtrlQQuits) {
  StartReady();
  CMainFrame* frame = app_->mainWindow();
  frame->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(frame));
  QWidget* targets[] = {Dialog(), Dialog()->GetDlgItem(CFileUploadDlg::kList),
                        Dialog()->GetDlgItem(CFileUploadDlg::kRefer), frame};
  for (QWidget* w : targets) {
    w->setFocus();
    QTest::keyClick(w, Qt::Key_Return);
    QTest::keyClick(w, Qt::Key_Enter);
    QTest::keyClick(w, Qt::Key_Escape);
  }
  QTest::qWait(50);
  EXPECT_FALSE(app_->mainClosed());
  EXPECT_TRUE(Dialog()->isVisible());
  EXPECT_TRUE(frame->isVisible());
  QTest::keyClick(Dialog()->GetDlgItem(CFileUploadDlg::kList), Qt::Key_Q, Qt::ControlModifier);
  EXPECT_TRUE(WaitClosed(5000));
}

TEST_F(NybWindowTest, FileExitQuitsAndHelpAboutShowsTheAboutBox) {
  StartReady();
  modal_.dialog(ui::kIdOk);
  app_->mainWindow()->aboutAction()->trigger();
  ASSERT_EQ(modal_.records().size(), 1u);
  EXPECT_EQ(modal_.records()[0].question.kind, ui::ModalKind::kDialog);
  EXPECT_FALSE(app_->mainClosed());
  EXPECT_EQ(app_->mainWindow()->exitAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
  app_->mainWindow()->exitAction()->trigger();
  EXPECT_TRUE(WaitClosed(5000));
}

TEST_F(NybWindowTest, JapaneseTextsForJaInAnyCase) {
  ASSERT_TRUE(peer_.Start()) << peer_.error();
  const struct {
    const char* lang;
    const char* table;
  } cases[] = {{"JA", "ja"}, {"ja", "ja"}, {"Ja", "ja"}, {"en", "en"}, {"jp", "en"}, {"", "en"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    ASSERT_TRUE(Start(nybtest::StartUrl(peer_.ServerUrl(), std::string("&lang=") + c.lang)));
    EXPECT_EQ(Text(Dialog()->GetDlgItem(CFileUploadDlg::kRefer)).toStdU16String(),
              nybtest::ResText(c.table, 1077));
    Finish();
    app_.reset();
    ui::detail::ResetUiCallsForTests();
  }
  EXPECT_NE(nybtest::ResText("ja", 1077), nybtest::ResText("en", 1077));
}

TEST_F(NybWindowTest, TerminationSignalsCloseTheMainWindow) {
  ASSERT_TRUE(peer_.Start({{"StartAttachment", {{"element", {{"localWorkKSize", 0}}}}}}));
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    ASSERT_TRUE(Start(nybtest::StartUrl(peer_.ServerUrl())));
    ASSERT_TRUE(WaitStarted());
    ::raise(signal);
    EXPECT_TRUE(WaitClosed(5000));
    Finish();
    app_.reset();
    ui::detail::ResetUiCallsForTests();
  }
}

TEST_F(NybWindowTest, ExitLeavesNoThread) {
  ASSERT_TRUE(peer_.Start({{"StartAttachment", {{"element", {{"localWorkKSize", 0}}}}}}));
  // A sanitizer may start a helper thread of its own at the first thread.
  std::thread([] {}).join();
  const int before = ThreadCount();
  ASSERT_TRUE(Start(nybtest::StartUrl(peer_.ServerUrl())));
  ASSERT_TRUE(WaitStarted());
  EXPECT_GT(ThreadCount(), before);
  app_->mainWindow()->close();
  ASSERT_TRUE(WaitClosed(5000));
  Finish();
  app_.reset();
  EXPECT_EQ(ThreadCount(), before) << ThreadNames();
}

}  // namespace
