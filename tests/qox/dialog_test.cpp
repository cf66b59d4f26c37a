// The main dialog's shell: the options, the quit question, the keys, the
// placement and the minimise to the tray.

#include <QAction>
#include <QGuiApplication>
#include <QHeaderView>
#include <QScreen>
#include <QScrollBar>
#include <QTest>

#include "common/kvLog.h"
#include "pex/PexSignatureSecret.h"
#include "platform/text.h"
#include "qox/KelvaneQoxDlg.h"
#include "qox/KelvaneQoxTrayWnd.h"
#include "qox/transport/TransportFileList.h"
#include "tests/qox/qox_fixture.h"
#include "tests/support/res_text.h"
#include "tests/support/test_env.h"
#include "transfer/engine/CPexTransportParam.h"
#include "transfer/engine/CTransportFileEntry.h"

namespace {

using Dlg = CKelvaneQoxDlg;
using TrayWnd = CKelvaneQoxTrayWnd;

// Builds on QoxWindowTest, whose dlg_, trayWnd_, tray_, modal_, Open and Close these tests use,
// and adds a filter for the tray's balloons.
class DialogTest : public QoxWindowTest {
 protected:
  // The balloons the tray showed.
  std::vector<ui::UiEvent> Balloons() const {
    std::vector<ui::UiEvent> out;
    // Keeps only the balloon events out of everything the tray recorded.
    for (const auto& e : tray_->records())
      if (e.kind == "balloon") out.push_back(e);
    return out;
  }
};

TEST_F(DialogTest, OptionsAtStart) {
  // With no file both options are off. AFTERQUIT drives minimise on start and QUITAFTERCOMPLETE
  // drives quit after complete. Only 1 and above turn an option on: -1, 0 and 'yes' leave it off
  // and 7 turns it on. The lower-case section and key are read too.
  struct Row {
    const char* name;
    std::optional<std::string> file;
    bool hasTray;
    bool minimize;
    bool quitAfter;
  } rows[] = {
      {"missing", std::nullopt, true, false, false},
      {"both on, tray", "[QOXDIALOG]\nAFTERQUIT=1\nQUITAFTERCOMPLETE=1\n", true, true, true},
      {"minimise, no tray", "[QOXDIALOG]\nAFTERQUIT=1\n", false, true, false},
      {"negative", "[QOXDIALOG]\nAFTERQUIT=-1\nQUITAFTERCOMPLETE=-1\n", true, false, false},
      {"zero and text", "[QOXDIALOG]\nAFTERQUIT=0\nQUITAFTERCOMPLETE=yes\n", true, false, false},
      {"above one", "[qoxdialog]\nafterquit=7\n", true, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Removed first, so each row starts from its own options, or from none in the first row.
    std::filesystem::remove(qoxtest::OptionsPath());
    if (r.file) qoxtest::WriteOptions(*r.file);
    Open(r.hasTray);
    // Lets queued start-up work run before the state is read.
    QApplication::processEvents();

    EXPECT_EQ(dlg_->m_bMinimizeOnStart, r.minimize);
    EXPECT_EQ(dlg_->action(Dlg::kCommandMinimizeOnStart)->isChecked(), r.minimize);
    EXPECT_EQ(dlg_->m_bQuitAfterComplete, r.quitAfter);
    EXPECT_EQ(dlg_->action(Dlg::kCommandQuitAfterComplete)->isChecked(), r.quitAfter);
    // The quit-after-complete timer runs with a 10000 ms period only when that option is on.
    EXPECT_EQ(dlg_->timers().period(Dlg::kTimerQuitAfterComplete),
              r.quitAfter ? std::optional<uint32_t>(10000) : std::nullopt);

    const auto balloons = Balloons();
    if (r.minimize) {
      // Minimising on start shows exactly one balloon.
      ASSERT_EQ(balloons.size(), 1u);
      EXPECT_EQ(balloons[0].caption, u"Tessaro");
      EXPECT_EQ(balloons[0].text, u"Starting Wendmoor");
      // Waited for up to 5000 ms rather than read at once, since the minimise may finish after the
      // events processed above.
      EXPECT_TRUE(WaitFor([&] { return dlg_->isMinimized(); }, 5000));
      QApplication::processEvents();
      // With a tray the window goes to the tray; without one it stays
      // minimised where the user can bring it back.
      EXPECT_EQ(dlg_->isVisible(), !r.hasTray);
      EXPECT_FALSE(trayWnd_->m_bDialogVisible);
    } else {
      EXPECT_TRUE(balloons.empty());
      EXPECT_TRUE(dlg_->isVisible());
      EXPECT_FALSE(dlg_->isMinimized());
      EXPECT_TRUE(trayWnd_->m_bDialogVisible);
    }
    // Either way the command-line request became a row and was sent.
    ASSERT_NE(dlg_->m_pCmdLineEntry, nullptr);
    EXPECT_NE(dlg_->m_pCmdLineEntry->m_pParam->m_pPendingRequest, nullptr);
    // The scheduler's timers run on the tray window.
    EXPECT_EQ(trayWnd_->timers().period(TrayWnd::kTimerCheck), std::optional<uint32_t>(1000));
    EXPECT_EQ(trayWnd_->timers().period(TrayWnd::kTimerErrorBoxes), std::optional<uint32_t>(1000));
    // Delete, Retry and Show Detail start disabled.
    EXPECT_FALSE(dlg_->action(Dlg::kCommandEntryDelete)->isEnabled());
    EXPECT_FALSE(dlg_->action(Dlg::kCommandEntryRetry)->isEnabled());
    EXPECT_FALSE(dlg_->action(Dlg::kCommandShowDetail)->isEnabled());
    Close();
  }
}

TEST_F(DialogTest, CommandLineRowAndItsStartCommand) {
  Open(true, false);
  EXPECT_TRUE(dlg_->OnInitDialog());
  ASSERT_NE(dlg_->m_pCmdLineEntry, nullptr);
  EXPECT_EQ(dlg_->m_pCmdLineEntry->m_nDirection, TRANSPORT_DOWNLOAD);
  EXPECT_EQ(dlg_->m_pCmdLineEntry->m_pParam->m_strReceiveId, u"RCV0001");
  EXPECT_NE(dlg_->m_pCmdLineEntry->m_pParam->m_pPendingRequest, nullptr);
  // Once OnInitDialog has left a request pending, the start-response timer runs with a 64 ms
  // period.
  EXPECT_EQ(dlg_->timers().period(Dlg::kTimerStartResponse), std::optional<uint32_t>(64));
  // A download waits for its free-space check; an upload needs none.
  EXPECT_FALSE(dlg_->m_bDiskCheckPassed);
}

TEST_F(DialogTest, AMissingOrMalformedSecretIsToldAndLogged) {
  CkvLog log(platform::Utf8ToUtf16((testenv::Root() / "tmp").string()), CkvLog::kQoxFileName);
  CkvLog::SetCurrent(&log);
  // Two bad secrets, one not Base64 and one short. Each must make OnInitDialog fail, leave no
  // command-line row, start no timer and show one box.
  for (const char16_t* secret : {u"not Base64 and far too short", u"QUJD"}) {
    PexSetSignatureSecret(secret);
    // One OK answer is queued for each open, for that open's box.
    modal_.box(ui::kIdOk);
    Open(true, false);
    EXPECT_FALSE(dlg_->OnInitDialog());
    EXPECT_EQ(dlg_->m_pCmdLineEntry, nullptr);
    EXPECT_FALSE(dlg_->timers().isActive(Dlg::kTimerStartResponse));
    // The window stays.
    EXPECT_TRUE(dlg_->isVisible());
    Close();
  }
  PexSetSignatureSecret(u"");
  CkvLog::SetCurrent(nullptr);
  // One box per bad secret, each naming the setting with the stop icon. The log file holds an
  // ERROR line from OnInitDialog that names the same setting.
  ASSERT_EQ(BoxCount(), 2u);
  EXPECT_NE(Box(0).text.find(u"[Pex] SignatureSecret"), std::u16string::npos);
  EXPECT_EQ(Box(0).style, ui::kBoxOk | ui::kBoxIconStop);
  const std::string text = testenv::ReadFile(testenv::Root() / "tmp" / "TessaroQOX.log");
  EXPECT_NE(text.find(" ERROR CKelvaneQoxDlg OnInitDialog "), std::string::npos) << text;
  EXPECT_NE(text.find("[Pex] SignatureSecret"), std::string::npos) << text;
}

// Each trigger flips its option and rewrites the options file at once, so the file is read right
// after each step.
TEST_F(DialogTest, TogglesWriteOneThenZero) {
  Open(true);
  dlg_->action(Dlg::kCommandMinimizeOnStart)->trigger();
  EXPECT_TRUE(dlg_->m_bMinimizeOnStart);
  EXPECT_TRUE(dlg_->action(Dlg::kCommandMinimizeOnStart)->isChecked());
  EXPECT_NE(qoxtest::ReadOptions().find("AFTERQUIT=1"), std::string::npos);

  dlg_->action(Dlg::kCommandQuitAfterComplete)->trigger();
  EXPECT_TRUE(dlg_->m_bQuitAfterComplete);
  EXPECT_NE(qoxtest::ReadOptions().find("QUITAFTERCOMPLETE=1"), std::string::npos);
  // Turning quit after complete on starts its 10000 ms timer; turning it off below stops the
  // timer.
  EXPECT_EQ(dlg_->timers().period(Dlg::kTimerQuitAfterComplete), std::optional<uint32_t>(10000));

  dlg_->action(Dlg::kCommandMinimizeOnStart)->trigger();
  dlg_->action(Dlg::kCommandQuitAfterComplete)->trigger();
  EXPECT_FALSE(dlg_->m_bMinimizeOnStart);
  EXPECT_FALSE(dlg_->action(Dlg::kCommandQuitAfterComplete)->isChecked());
  EXPECT_FALSE(dlg_->timers().isActive(Dlg::kTimerQuitAfterComplete));
  const std::string text = qoxtest::ReadOptions();
  EXPECT_NE(text.find("[QOXDIALOG]"), std::string::npos) << text;
  EXPECT_NE(text.find("AFTERQUIT=0"), std::string::npos) << text;
  EXPECT_NE(text.find("QUITAFTERCOMPLETE=0"), std::string::npos) << text;

  // The next start reads what was written.
  Close();
  // Written by hand after the close, so the next open is shown to read the file rather than keep
  // the closed dialog's state.
  qoxtest::WriteOptions("[QOXDIALOG]\nAFTERQUIT=1\nQUITAFTERCOMPLETE=0\n");
  Open(true);
  EXPECT_TRUE(dlg_->m_bMinimizeOnStart);
  EXPECT_FALSE(dlg_->m_bQuitAfterComplete);
}

TEST_F(DialogTest, QuitQuestionFromEveryPlace) {
  Open(true);
  bool closed = false;
  trayWnd_->SetClosedHandler([&] { closed = true; });
  // Text 1051 is the quit question. It must not be empty, so the compares below test real text.
  const std::u16string question = CkvMessage::LoadString(1051);
  ASSERT_FALSE(question.empty());

  // Cancel keeps the program running, whether the menu, the close button,
  // Ctrl+Q's command or the tray's Exit asked.
  modal_.box(ui::kIdCancel).box(ui::kIdCancel).box(ui::kIdCancel);
  dlg_->action(Dlg::kCommandQuit)->trigger();
  dlg_->close();
  trayWnd_->action(TrayWnd::kCommandExit)->trigger();
  // Lets any question that the close or the tray command leaves queued be asked before the boxes
  // are counted.
  QApplication::processEvents();
  ASSERT_EQ(BoxCount(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const ui::ModalQuestion q = Box(i);
    EXPECT_EQ(q.caption, u"Quit Wendmoor");
    EXPECT_EQ(q.text, question);
    EXPECT_EQ(q.style, ui::kBoxOkCancel | ui::kBoxIconExclamation);
  }
  EXPECT_TRUE(dlg_->isVisible());
  EXPECT_FALSE(dlg_->IsEnded());
  EXPECT_FALSE(closed);

  // OK ends the dialog and closes the tray window, which ends the program.
  modal_.box(ui::kIdOk);
  trayWnd_->action(TrayWnd::kCommandExit)->trigger();
  EXPECT_TRUE(dlg_->IsEnded());
  EXPECT_FALSE(dlg_->isVisible());
  EXPECT_TRUE(WaitFor([&] { return closed; }, 5000));
  EXPECT_TRUE(trayWnd_->IsClosed());
}

TEST_F(DialogTest, QuitQuestionInTheStartLanguage) {
  // 'JA' and 'ja' both pick the Japanese table, so the language match ignores case. An empty or
  // unknown code such as 'Jap' falls back to English.
  struct Row {
    const char16_t* lang;
    const char* table;
  } rows[] = {{u"JA", "ja"}, {u"ja", "ja"}, {u"en", "en"}, {u"", "en"}, {u"Jap", "en"}};
  for (const Row& r : rows) {
    message_->SetLanguage(r.lang);
    Open(true);
    // Boxes accumulate in the fixture's modal across rows, so the count taken before asking marks
    // where this row's box is.
    const size_t asked = BoxCount();
    modal_.box(ui::kIdCancel);
    dlg_->OnQuit();
    ASSERT_EQ(BoxCount(), asked + 1);
    // Reads text 1051 from the named table, the one the dialog is expected to use for this row's
    // language.
    const std::u16string expected = testenv::ResText(r.table, 1051);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(Box(asked).text, expected) << r.table;
    Close();
  }
}

TEST_F(DialogTest, EnterAndEscapeKeepItOpenWhileCtrlQAsks) {
  Open(true);
  dlg_->activateWindow();
  // Keys go to the active window, so the test waits until the dialog is active before sending
  // them.
  ASSERT_TRUE(QTest::qWaitForWindowActive(dlg_.get()));
  // Return, Enter and Escape would close a plain QDialog through its default button or reject.
  // Here they must leave the window open and ask nothing.
  QTest::keyClick(dlg_.get(), Qt::Key_Return);
  QTest::keyClick(dlg_.get(), Qt::Key_Enter);
  QTest::keyClick(dlg_.get(), Qt::Key_Escape);
  QApplication::processEvents();
  EXPECT_TRUE(dlg_->isVisible());
  EXPECT_EQ(BoxCount(), 0u);

  modal_.box(ui::kIdCancel);
  // Ctrl+Q asks the quit question, and the queued Cancel keeps the window open.
  QTest::keyClick(dlg_.get(), Qt::Key_Q, Qt::ControlModifier);
  ASSERT_EQ(BoxCount(), 1u);
  EXPECT_EQ(Box(0).caption, u"Quit Wendmoor");
  EXPECT_TRUE(dlg_->isVisible());
}

TEST_F(DialogTest, PlacedAtTheBottomRight) {
  Open(true);
  QApplication::processEvents();
  const QRect area = dlg_->screen()->availableGeometry();
  const QRect frame = dlg_->frameGeometry();
  // The frame, decoration included, ends kPlacementMargin pixels short of the available area's
  // right and bottom edges.
  EXPECT_EQ(frame.right(), area.right() - Dlg::kPlacementMargin);
  EXPECT_EQ(frame.bottom(), area.bottom() - Dlg::kPlacementMargin);
  EXPECT_EQ(dlg_->windowTitle(), QStringLiteral("Tessaro Wendmoor"));
}

// On a screen of 1280 x 800 pixels (the offscreen platform's own is
// 800 x 600, too narrow for the list's columns).
class WideScreenDialogTest : public QoxWindowTest {
 protected:
  void SetUp() override {
    // The file describes one 1280 x 800 screen at 96 dpi with a pixel ratio of 1.
    const auto config = testenv::Root() / "screen.json";
    testenv::WriteFile(config,
                       R"({"screens": [{"name": "wide", "x": 0, "y": 0, "width": 1280,)"
                       R"( "height": 800, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    // Read when the application starts.
    setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config.string()).c_str(), 1);
    // Called only after the variable is set, since the base SetUp starts the application that
    // reads it.
    QoxWindowTest::SetUp();
  }
};

// The dialog opens wide enough for every column of its list, also once
// the lines need a vertical scroll bar: nothing is hidden to the right.
TEST_F(WideScreenDialogTest, TheListShowsEveryColumnWithoutScrollingSideways) {
  // Checks that the file was taken; otherwise the test would measure the offscreen platform's
  // default screen.
  ASSERT_EQ(QGuiApplication::primaryScreen()->geometry().width(), 1280);
  Open(true);
  // Twenty rows, enough to need the vertical scroll bar, whose width must then fit beside the
  // columns.
  for (int i = 0; i < 20; ++i) AddRow(TRANSPORT_DOWNLOAD, CRITICAL_ERROR);
  QApplication::processEvents();
  CTransportFileList* list = dlg_->list();
  EXPECT_TRUE(list->verticalScrollBar()->isVisible());
  EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
  // A header no longer than the viewport is wide means every column fits, while the subject column
  // still keeps at least its minimum width.
  EXPECT_LE(list->header()->length(), list->viewport()->width());
  EXPECT_GE(list->columnWidth(CTransportFileList::kColumnSubject),
            CTransportFileList::kMinimumSubjectWidth);
}

TEST_F(DialogTest, MinimiseGoesToTheTrayOnlyWhenThereIsOne) {
  // With a tray the minimised window is hidden; without one it stays visible though minimised. In
  // both cases the tray window records the dialog as not visible.
  for (bool hasTray : {true, false}) {
    SCOPED_TRACE(hasTray ? "tray" : "no tray");
    Open(hasTray);
    dlg_->showMinimized();
    QApplication::processEvents();
    EXPECT_TRUE(dlg_->isMinimized());
    EXPECT_EQ(dlg_->isVisible(), !hasTray);
    EXPECT_FALSE(trayWnd_->m_bDialogVisible);
    Close();
  }
}

}  // namespace
