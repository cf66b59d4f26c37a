// The panel's windows in process: the controls in their first states, the
// colours and the size from the start URL, the keys, the about box, the
// language of the texts, termination signals and a clean exit.

#include <dirent.h>
#include <signal.h>

#include <QAction>
#include <QImage>
#include <QLabel>
#include <QMenuBar>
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

// Delivers everything queued so far: the window system's answer to a
// resize, and the layouts, paints and closes the widgets posted. What a
// resize, a paint or a key does to these windows it does at once or through
// such events (never through a timer), so a fault has shown by then.
void DeliverQueuedEvents() {
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
}

QString Text(QWidget* w) {
  if (auto* b = qobject_cast<QPushButton*>(w)) return b->text();
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
  return {};
}

class NybWindowTest : public NybAppTest {
 protected:
  // A screen with room for the dialog's own size.
  void SetUp() override {
    nybtest::UseScreen(1600, 1000, 1);
    NybAppTest::SetUp();
  }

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

TEST_F(NybWindowTest, TheDialogAndListColoursComeFromTheUrl) {
  ASSERT_TRUE(peer_.Start({{"StartAttachment", {{"element", {{"localWorkKSize", 0}}}}}}));
  const QColor grey(200, 200, 200);
  const QColor white(Qt::white);
  const struct {
    const char* query;
    QColor dialog;
    QColor list;
  } cases[] = {
      {"", grey, white},
      {"&bgcolor=0A141E", QColor(10, 20, 30), white},
      {"&dacolor=F0E0D0", grey, QColor(240, 224, 208)},
      {"&bgcolor=0A141E&dacolor=F0E0D0", QColor(10, 20, 30), QColor(240, 224, 208)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    ASSERT_TRUE(Start(nybtest::StartUrl(peer_.ServerUrl(), c.query)));
    ASSERT_TRUE(WaitStarted());
    CFileUploadDlg* dlg = Dialog();
    EXPECT_EQ(dlg->backgroundColor(), c.dialog);
    EXPECT_EQ(dlg->palette().color(QPalette::Window), c.dialog);
    // What is painted: the dialog beside the list, and the list's empty
    // space below its header.
    CUploadFileList& list = dlg->list();
    ASSERT_TRUE(list.isEnabled());
    EXPECT_EQ(dlg->grab().toImage().pixelColor(3, 3), c.dialog);
    const QImage rows = list.viewport()->grab().toImage();
    EXPECT_EQ(rows.pixelColor(rows.width() / 2, rows.height() / 2), c.list);
    Finish();
    app_.reset();
    ui::detail::ResetUiCallsForTests();
  }
}

// Where the dialog's controls sit for its size: the list fills the space
// beside the right column of buttons and above the submit button, which
// stays centred; the totals line follows the list's bottom.
void ExpectLayoutFor(CFileUploadDlg* dlg, QSize size) {
  SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
  EXPECT_EQ(dlg->size(), size);
  const QRect list = dlg->GetDlgItem(CFileUploadDlg::kList)->geometry();
  const QRect refer = dlg->GetDlgItem(CFileUploadDlg::kRefer)->geometry();
  const QRect del = dlg->GetDlgItem(CFileUploadDlg::kDelete)->geometry();
  const QRect submit = dlg->GetDlgItem(CFileUploadDlg::kSubmit)->geometry();
  const QRect totals = dlg->GetDlgItem(CFileUploadDlg::kTotals)->geometry();
  EXPECT_EQ(list.topLeft(), QPoint(11, 11));
  EXPECT_EQ(list.width(), size.width() - 3 * 11 - refer.width());
  EXPECT_EQ(refer.left(), size.width() - 11 - refer.width() - 5);
  EXPECT_EQ(del.left(), refer.left());
  EXPECT_GT(del.top(), refer.bottom());
  EXPECT_EQ(submit.left(), (size.width() - submit.width()) / 2);
  EXPECT_EQ(submit.top(), size.height() - 35 - submit.height() + 5);
  EXPECT_EQ(list.bottom() + 1, submit.top() - 5 - 10);
  EXPECT_GT(totals.top(), list.bottom());
  EXPECT_LE(totals.right(), submit.left());
  // Nothing leaves the dialog.
  for (const QRect& r : {list, refer, del, submit, totals}) {
    EXPECT_TRUE(QRect(QPoint(0, 0), size).contains(r)) << r.x() << "," << r.y();
  }
}

TEST_F(NybWindowTest, WithoutADialogSizeTheWindowOpensAtTheDialogsOwnSizeAndTheListGrows) {
  StartReady();
  CMainFrame* frame = app_->mainWindow();
  const QSize own(CFileUploadDlg::kTemplateWidth, CFileUploadDlg::kTemplateHeight);
  const int menu = frame->menuBar()->height();
  ASSERT_TRUE(WaitFor([&] { return Dialog()->size() == own; }, 10000))
      << Dialog()->width() << "x" << Dialog()->height();
  EXPECT_EQ(frame->size(), QSize(own.width(), own.height() + menu));
  EXPECT_EQ(frame->minimumSize(), frame->size());
  EXPECT_EQ(Dialog()->geometry(), frame->view()->rect());
  EXPECT_EQ(app_->document()->m_nPendingCx, -1);
  ExpectLayoutFor(Dialog(), own);
  // The list takes what the user adds to the window.
  frame->resize(own.width() + 200, own.height() + menu + 100);
  ASSERT_TRUE(WaitFor([&] { return Dialog()->width() == own.width() + 200; }, 10000));
  ExpectLayoutFor(Dialog(), own + QSize(200, 100));
  EXPECT_EQ(Dialog()->GetDlgItem(CFileUploadDlg::kList)->size(), QSize(830 + 200, 335 + 100));
  // It never gets smaller than the dialog's own size.
  frame->resize(400, 200);
  EXPECT_EQ(frame->size(), QSize(own.width(), own.height() + menu));
  DeliverQueuedEvents();
  EXPECT_EQ(frame->size(), QSize(own.width(), own.height() + menu));
  ExpectLayoutFor(Dialog(), own);
}

// 1600 x 1000 pixels at twice the scale: 800 x 500 for the window, less
// than the dialog's own width.
class NybSmallScreenTest : public NybWindowTest {
 protected:
  void SetUp() override {
    nybtest::UseScreen(1600, 1000, 2);
    NybAppTest::SetUp();
  }
};

// On a screen narrower than the dialog the window, its frame included,
// opens no larger than the screen leaves room for, its smallest size is no
// larger, and every control shows: the list takes what is left.
TEST_F(NybSmallScreenTest, TheWindowFitsTheScreen) {
  ASSERT_EQ(QGuiApplication::primaryScreen()->availableGeometry().size(), QSize(800, 500));
  StartReady();
  CMainFrame* frame = app_->mainWindow();
  const QRect area = frame->screen()->availableGeometry();
  ASSERT_TRUE(WaitFor([&] { return Dialog()->geometry() == frame->view()->rect(); }, 10000));
  QApplication::processEvents();
  const QSize around = frame->frameGeometry().size() - frame->size();
  EXPECT_LE(frame->width() + around.width(), area.width());
  EXPECT_LE(frame->height() + around.height(), area.height());
  EXPECT_LT(frame->width(), CFileUploadDlg::kTemplateWidth);
  EXPECT_LE(frame->minimumWidth(), frame->width());
  EXPECT_LE(frame->minimumHeight(), frame->height());
  ExpectLayoutFor(Dialog(), Dialog()->size());
}

TEST_F(NybWindowTest, ADialogSizeResizesTheMainWindowOnce) {
  StartReady("&dlgsize=800_400");
  CMainFrame* frame = app_->mainWindow();
  ASSERT_TRUE(WaitFor([&] { return frame->size() == QSize(800, 450); }, 10000))
      << frame->width() << "x" << frame->height();
  EXPECT_EQ(app_->document()->m_nPendingCx, -1);
  EXPECT_EQ(app_->document()->m_nPendingCy, -1);
  // The dialog covers the view below the menu and lays itself out for it.
  ASSERT_TRUE(WaitFor([&] { return Dialog()->geometry() == frame->view()->rect(); }, 10000));
  EXPECT_EQ(Dialog()->height(), 450 - frame->menuBar()->height());
  ExpectLayoutFor(Dialog(), Dialog()->size());
  // A size smaller than the dialog's own is allowed.
  EXPECT_LE(frame->minimumWidth(), 800);
  EXPECT_LE(frame->minimumHeight(), 450);
  // Later paints leave a size the user chose alone.
  frame->resize(900, 500);
  frame->view()->repaint();
  EXPECT_EQ(frame->size(), QSize(900, 500));
  DeliverQueuedEvents();
  EXPECT_EQ(frame->size(), QSize(900, 500));
  ExpectLayoutFor(Dialog(), QSize(900, 500 - frame->menuBar()->height()));
}

TEST_F(NybWindowTest, ASmallDialogSizeIsKeptAsTheSmallestSize) {
  StartReady("&dlgsize=500_250");
  CMainFrame* frame = app_->mainWindow();
  ASSERT_TRUE(WaitFor([&] { return frame->size() == QSize(500, 300); }, 10000))
      << frame->width() << "x" << frame->height();
  EXPECT_EQ(frame->minimumSize(), QSize(500, 250 + frame->menuBar()->height()));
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
  DeliverQueuedEvents();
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
