// The modal seam: scripted answers, the real Qt boxes, and timers that fire
// while a question is open.

#include "ui/Modal.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "testing/ui/ScriptedModal.h"
#include "testing/ui/UiTestApp.h"
#include "ui/CallOnUi.h"
#include "ui/IdTimers.h"
#include "ui/QtModal.h"

using namespace ui;

namespace {

class ModalTest : public UiTest {};

// The open message box, once it is shown.
QMessageBox* OpenBox() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
  }
  return nullptr;
}

// Runs `step` with the box as soon as one is open.
void WhenBoxOpens(std::function<void(QMessageBox&)> step) {
  auto* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, [poll, step] {
    if (QMessageBox* box = OpenBox()) {
      poll->stop();
      poll->deleteLater();
      step(*box);
    }
  });
  poll->start(10);
}

ScriptedModal* g_unscripted = nullptr;

}  // namespace

TEST_F(ModalTest, ScriptedAnswersReachTheirCallers) {
  ScriptedModal modal;
  ScopedModal scope(modal);
  modal.box(kIdCancel)
      .folder(u"/data/in")
      .pick(FilesOrFolders{u"/data", {u"a", u"b"}})
      .dialog(kIdOk)
      .credentials(Credentials{u"user", u"secret"});

  EXPECT_EQ(Modal::Current().box(u"Quit?", u"Quit Wendmoor", 0x40031), kIdCancel);
  FolderRequest folder;
  folder.title = u"Choose";
  folder.flags = 0x41;
  folder.root = u"/data";
  folder.selection = u"/data/in";
  EXPECT_EQ(Modal::Current().pickFolder(folder), std::u16string(u"/data/in"));
  const auto picked = Modal::Current().pickFilesOrFolders({});
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->names, (std::vector<std::u16string>{u"a", u"b"}));
  QDialog dialog;
  dialog.setWindowTitle("Files");
  EXPECT_EQ(Modal::Current().exec(dialog, {{u"row 1"}, {u"Continue", u"Cancel"}}), kIdOk);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  const auto creds = Modal::Current().proxyCredentials(u"proxy:3128", u"corp");
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->password, u"secret");
  EXPECT_EQ(modal.answersLeft(), 0u);

  const auto records = modal.records();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].question.caption, u"Quit Wendmoor");
  EXPECT_EQ(records[0].question.text, u"Quit?");
  EXPECT_EQ(records[0].question.style, 0x40031u);
  EXPECT_FALSE(records[0].question.fromWorker);
  EXPECT_EQ(records[1].question.root, u"/data");
  EXPECT_EQ(records[1].question.selection, u"/data/in");
  EXPECT_EQ(records[1].question.style, 0x41u);
  EXPECT_EQ(records[3].question.caption, u"Files");
  EXPECT_EQ(records[3].question.description.buttons.size(), 2u);
  EXPECT_EQ(records[4].question.caption, u"proxy:3128");
  EXPECT_EQ(records[4].event.answer->at("password"), "***(len=6)");
}

TEST_F(ModalTest, AWorkersQuestionIsAskedOnTheUiThread) {
  ScriptedModal modal;
  ScopedModal scope(modal);
  bool askedOnUi = false;
  modal.box(kIdOk).during([&](const ModalQuestion&) { askedOnUi = IsUiThread(); });
  std::atomic<int> answer{0};
  std::thread worker([&] { answer = Modal::Current().box(u"text", u"cap", kBoxOkCancel); });
  ASSERT_TRUE(WaitFor([&] { return answer != 0; }));
  worker.join();
  EXPECT_EQ(answer, kIdOk);
  EXPECT_TRUE(askedOnUi);
  ASSERT_EQ(modal.records().size(), 1u);
  EXPECT_TRUE(modal.records()[0].question.fromWorker);
  EXPECT_EQ(modal.records()[0].event.toJson()["thread"], "worker");
}

TEST_F(ModalTest, AnUnscriptedQuestionFailsTheTestAndAnswersCancel) {
  static int answer;
  ScriptedModal modal;
  ScopedModal scope(modal);
  g_unscripted = &modal;
  modal.folder(u"/x");  // of another kind than the question
  EXPECT_NONFATAL_FAILURE(answer = g_unscripted->box(u"Delete?", u"Delete", kBoxOkCancel),
                          "unscripted box question");
  EXPECT_EQ(answer, kIdCancel);
  EXPECT_TRUE(modal.records()[0].event.unscripted);
}

TEST_F(ModalTest, TimersFireInsideAScriptedModal) {
  ScriptedModal modal;
  ScopedModal scope(modal);
  int fired = 0;
  IdTimers timers([&](uint32_t id) {
    if (id == 15) ++fired;
  });
  timers.setTimer(15, 20);
  modal.box(kIdOk).after(300);
  EXPECT_EQ(Modal::Current().box(u"text", u"", kBoxOk), kIdOk);
  EXPECT_GT(fired, 0);
}

// A box counts as open while it is asked: one asked inside another counts
// twice, a worker's counts on the UI thread, and none is left afterwards.
// The outer scripted answer is held by its gate until a timer inside it has
// asked the inner box.
TEST_F(ModalTest, ABoxCountsAsOpenWhileItIsAsked) {
  ScriptedModal modal;
  ScopedModal scope(modal);
  std::vector<int> open;
  const auto note = [&](const ModalQuestion&) { open.push_back(Modal::OpenBoxes()); };
  bool innerAsked = false;
  IdTimers timers;
  timers.setHandler([&](uint32_t id) {
    timers.killTimer(id);
    Modal::Current().box(u"inner", u"", kBoxOk);
    innerAsked = true;
  });
  timers.setTimer(1, IdTimers::kMinimumPeriodMs);
  modal.box(kIdOk).until([&] { return innerAsked; }).during(note);
  modal.box(kIdOk).during(note);
  EXPECT_EQ(Modal::Current().box(u"outer", u"", kBoxOk), kIdOk);
  EXPECT_TRUE(innerAsked);

  modal.box(kIdOk).during(note);
  std::atomic<int> answer{0};
  std::thread worker([&] { answer = Modal::Current().box(u"worker", u"", kBoxOk); });
  ASSERT_TRUE(WaitFor([&] { return answer != 0; }));
  worker.join();
  EXPECT_EQ(open, (std::vector<int>{2, 1, 1}));
  EXPECT_EQ(Modal::OpenBoxes(), 0);
}

// The real box shows its text as plain text and answers by the button.
TEST_F(ModalTest, TheRealBoxShowsPlainTextAndAnswersItsButton) {
  QtModal modal;
  ScopedModal scope(modal);
  QString shown;
  Qt::TextFormat format = Qt::AutoText;
  QString title;
  WhenBoxOpens([&](QMessageBox& box) {
    shown = box.text();
    format = box.textFormat();
    title = box.windowTitle();
    QTest::mouseClick(box.button(QMessageBox::Cancel), Qt::LeftButton);
  });
  EXPECT_EQ(Modal::Current().box(u"<b>bold</b>", u"Tessaro", 0x40031), kIdCancel);
  EXPECT_EQ(shown, "<b>bold</b>");
  EXPECT_EQ(format, Qt::PlainText);
  EXPECT_EQ(title, "Tessaro");

  WhenBoxOpens(
      [](QMessageBox& box) { QTest::mouseClick(box.button(QMessageBox::Ok), Qt::LeftButton); });
  EXPECT_EQ(Modal::Current().box(u"again", u"Tessaro", kBoxOkCancel), kIdOk);
  // The label of the box really takes the text literally.
  bool plainLabel = false;
  WhenBoxOpens([&](QMessageBox& box) {
    for (QLabel* label : box.findChildren<QLabel*>()) {
      if (label->text() == "<i>x</i>") plainLabel = label->textFormat() == Qt::PlainText;
    }
    QTest::keyClick(&box, Qt::Key_Escape);
  });
  // Escape on a box with only OK answers OK: the box has no Cancel to give.
  EXPECT_EQ(Modal::Current().box(u"<i>x</i>", u"", kBoxOk), kIdOk);
  EXPECT_TRUE(plainLabel);
}

TEST_F(ModalTest, TimersFireInsideARealBox) {
  QtModal modal;
  ScopedModal scope(modal);
  int fired = 0;
  IdTimers timers([&](uint32_t id) {
    if (++fired == 3) {
      timers.killTimer(id);
      if (QMessageBox* box = OpenBox()) box->button(QMessageBox::Ok)->click();
    }
  });
  timers.setTimer(15, 20);
  EXPECT_EQ(Modal::Current().box(u"waiting", u"", kBoxOk), kIdOk);
  EXPECT_EQ(fired, 3);
}

// A box still open at shutdown ends and answers 2, never 0, even with OK
// as its only button; later questions answer 2 at once.
TEST_F(ModalTest, ShutdownEndsAnOpenBoxWithCancel) {
  QtModal modal;
  ScopedModal scope(modal);
  WhenBoxOpens([](QMessageBox&) { BeginUiShutdown(); });
  EXPECT_EQ(Modal::Current().box(u"open", u"", kBoxOk), kIdCancel);
  EXPECT_EQ(Modal::Current().box(u"late", u"", kBoxOk), kIdCancel);
  EXPECT_EQ(OpenBox(), nullptr);
}

// A worker's box is ended when the UI thread cancels that worker's calls
// before joining it (here from a timer inside the box's own loop).
TEST_F(ModalTest, CancellingAWorkerEndsItsRealBox) {
  QtModal modal;
  ScopedModal scope(modal);
  std::atomic<uint32_t> tid{0};
  std::atomic<int> answer{0};
  bool joined = false;
  std::thread worker([&] {
    tid = platform::GetCurrentThreadId();
    answer = Modal::Current().box(u"from a worker", u"", kBoxOkCancel);
  });
  WhenBoxOpens([&](QMessageBox&) {
    UiCallsCancelled cancelled(tid);
    worker.join();
    joined = true;
  });
  ASSERT_TRUE(WaitFor([&] { return joined; }));
  EXPECT_EQ(answer, kIdCancel);
  ASSERT_TRUE(WaitFor([] { return OpenBox() == nullptr; }));
}

// A box asked without an owner opens over the program's main window, or
// over the dialog that is open, not in the middle of the screen; one asked
// while the main window is hidden opens in the middle of the screen.
TEST_F(ModalTest, TheRealBoxOpensOverItsOwner) {
  QtModal modal;
  ScopedModal scope(modal);
  QWidget main;
  main.setGeometry(400, 300, 380, 280);
  main.show();
  QtModal::SetMainWindow(&main);
  QDialog other;
  other.setGeometry(60, 40, 300, 200);

  // Where the box's centre was, and whose child it was.
  auto ask = [&] {
    QPoint centre;
    QWidget* parent = nullptr;
    WhenBoxOpens([&](QMessageBox& box) {
      centre = box.frameGeometry().center();
      parent = box.parentWidget();
      box.button(QMessageBox::Ok)->click();
    });
    EXPECT_EQ(Modal::Current().box(u"where am I?", u"", kBoxOk), kIdOk);
    return std::make_pair(centre, parent);
  };
  auto near = [](QPoint a, QPoint b) { return (a - b).manhattanLength() <= 4; };

  auto [centre, parent] = ask();
  EXPECT_TRUE(near(centre, main.frameGeometry().center())) << centre.x() << "," << centre.y();
  EXPECT_EQ(parent, &main);

  // Over the dialog that is open.
  QTimer::singleShot(0, [&] {
    std::tie(centre, parent) = ask();
    other.accept();
  });
  other.exec();
  EXPECT_TRUE(near(centre, other.frameGeometry().center())) << centre.x() << "," << centre.y();
  EXPECT_EQ(parent, &other);

  // Nothing shown to open over: the middle of the screen.
  main.hide();
  std::tie(centre, parent) = ask();
  EXPECT_EQ(parent, nullptr);
  EXPECT_TRUE(near(centre, QGuiApplication::primaryScreen()->availableGeometry().center()))
      << centre.x() << "," << centre.y();
  QtModal::SetMainWindow(nullptr);
}

// The file-or-folder picker's dialog comes with the attachment panel; the
// real mode hands the request to the dialog installed for the process.
TEST_F(ModalTest, TheRealPickUsesTheInstalledDialog) {
  QtModal modal;
  ScopedModal scope(modal);
  EXPECT_EQ(Modal::Current().pickFilesOrFolders({}), std::nullopt);
  std::u16string asked;
  QtModal::SetPickDialog([&](const PickRequest& r) -> std::optional<FilesOrFolders> {
    asked = r.startFolder;
    return FilesOrFolders{u"/docs", {u"a", u"b"}};
  });
  PickRequest request;
  request.startFolder = u"/docs";
  const auto picked = Modal::Current().pickFilesOrFolders(request);
  QtModal::SetPickDialog(nullptr);
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->names.size(), 2u);
  EXPECT_EQ(asked, u"/docs");
}

TEST_F(ModalTest, AFlushRunsOnTheUiThreadBeforeEachQuestionWhileItLives) {
  ScriptedModal modal;
  ScopedModal scope(modal);
  std::vector<std::string> seen;
  modal.box(kIdOk)
      .during([&](const ModalQuestion&) { seen.push_back("box"); })
      .dialog(kIdOk)
      .during([&](const ModalQuestion&) { seen.push_back("dialog"); })
      .box(kIdOk)
      .during([&](const ModalQuestion&) { seen.push_back("worker's box"); })
      .box(kIdOk)
      .during([&](const ModalQuestion&) { seen.push_back("outer box"); })
      .box(kIdOk);
  {
    BeforeQuestion outer([&] { seen.push_back("outer flush"); });
    {
      BeforeQuestion flush([&] { seen.push_back(IsUiThread() ? "flush" : "flush off the UI"); });
      Modal::Current().box(u"text", u"cap", kBoxOk);
      QDialog dialog;
      Modal::Current().exec(dialog, {});
      std::atomic<int> answer{0};
      std::thread worker([&] { answer = Modal::Current().box(u"text", u"cap", kBoxOk); });
      ASSERT_TRUE(WaitFor([&] { return answer != 0; }));
      worker.join();
    }
    Modal::Current().box(u"text", u"cap", kBoxOk);
  }
  Modal::Current().box(u"text", u"cap", kBoxOk);
  EXPECT_EQ(seen, (std::vector<std::string>{"flush", "box", "flush", "dialog", "flush",
                                            "worker's box", "outer flush", "outer box"}));
}
