// The folder picker over the modal seam.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QTimer>
#include <filesystem>

#include "common/qt/DirectoryDialog.h"
#include "testing/ui/ScriptedModal.h"
#include "testing/ui/UiTestApp.h"
#include "tests/support/test_env.h"
#include "ui/QtModal.h"

using namespace ui;
namespace fs = std::filesystem;

namespace {

// Each test gets a ScriptedModal and a home folder holding Documents under the test root.
class DirectoryDialogTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // The number-based cases expect paths under this home, so the folders must exist before any
    // test asks for them.
    home = testenv::Root() / "home";
    fs::create_directories(home / "Documents");
  }
  ScriptedModal modal;
  fs::path home;
};

}  // namespace

TEST_F(DirectoryDialogTest, AChoiceFillsThePathAndItsName) {
  ScopedModal scope(modal);
  // One queued answer: the picker returns this folder as if the user chose it.
  modal.folder(u"/data/Incoming");
  CDirectoryDialog dlg;
  dlg.SetTitle(u"Choose the download folder");
  // The flags reach the question unchanged as its style, checked below as 0x4041.
  dlg.SetFlags(0x4041);
  EXPECT_EQ(dlg.DoModal(), kIdOk);
  EXPECT_EQ(dlg.m_strPath, u"/data/Incoming");
  // The display name is the last component of the chosen path.
  EXPECT_EQ(dlg.m_strDisplayName, u"Incoming");
  const auto q = modal.records().at(0).question;
  EXPECT_EQ(q.caption, u"Choose the download folder");
  EXPECT_EQ(q.style, 0x4041u);
  // With neither SetRoot nor SetSelection called, both reach the picker empty.
  EXPECT_TRUE(q.root.empty());
  EXPECT_TRUE(q.selection.empty());
}

TEST_F(DirectoryDialogTest, CancelGivesTwoAndKeepsThePath) {
  ScopedModal scope(modal);
  // A nullopt answer plays the user cancelling; DoModal then gives kIdCancel and m_strPath keeps
  // its earlier value.
  modal.folder(std::nullopt);
  CDirectoryDialog dlg;
  dlg.m_strPath = u"/before";
  EXPECT_EQ(dlg.DoModal(), kIdCancel);
  EXPECT_EQ(dlg.m_strPath, u"/before");
}

// Root and selection, by path or by special-folder number, reach the
// picker; an invalid one gives false and leaves none.
TEST_F(DirectoryDialogTest, RootAndSelectionReachThePicker) {
  ScopedModal scope(modal);
  // The number cases for Documents are expected to resolve to this path, the one the fixture
  // created.
  const std::u16string documents = (home / "Documents").u16string();
  const std::u16string data = testenv::MakeDir("data").u16string();
  struct Case {
    const char* name;
    std::function<bool(CDirectoryDialog&)> set;
    bool result;
    std::u16string root;
    std::u16string selection;
  };
  // Each case calls a setter, states its return value and the root and selection the next question
  // carries; several first set a valid value, so a clearing or failing call is seen to leave none.
  const Case cases[] = {
      {"selection by number", [](auto& d) { return d.SetSelection(0x0005); }, true, u"", documents},
      {"selection by path", [&](auto& d) { return d.SetSelection(data); }, true, u"", data},
      {"root by number", [](auto& d) { return d.SetRoot(0x0005); }, true, documents, u""},
      {"root by path", [&](auto& d) { return d.SetRoot(data); }, true, data, u""},
      {"profile", [](auto& d) { return d.SetRoot(0x0028); }, true,
       (testenv::Root() / "home").u16string(), u""},
      {"desktop (0) clears",
       [&](auto& d) {
         d.SetRoot(data);
         return d.SetRoot(0);
       },
       true, u"", u""},
      {"empty path clears",
       [&](auto& d) {
         d.SetSelection(data);
         return d.SetSelection(u"");
       },
       true, u"", u""},
      {"no such folder here",
       [&](auto& d) {
         d.SetRoot(data);
         // A number with no folder in this environment returns false and also drops the root set
         // just before.
         return d.SetRoot(0x0006);
       },
       false, u"", u""},
      {"missing special folder", [](auto& d) { return d.SetSelection(0x000d); }, false, u"", u""},
      {"missing path",
       [&](auto& d) {
         d.SetSelection(data);
         return d.SetSelection(data + u"/gone");
       },
       false, u"", u""},
      {"relative path", [](auto& d) { return d.SetRoot(u"Documents"); }, false, u"", u""},
  };
  for (const Case& c : cases) {
    // Each case queues a cancel, so DoModal only records its question; records().back() is this
    // case's.
    modal.folder(std::nullopt);
    CDirectoryDialog dlg;
    EXPECT_EQ(c.set(dlg), c.result) << c.name;
    dlg.DoModal();
    const auto q = modal.records().back().question;
    EXPECT_EQ(q.root, c.root) << c.name;
    EXPECT_EQ(q.selection, c.selection) << c.name;
  }
}

TEST_F(DirectoryDialogTest, ASecondChoiceStartsWithoutRootAndSelection) {
  ScopedModal scope(modal);
  // Two answers, taken in order, one per DoModal call.
  modal.folder(u"/a").folder(u"/b");
  CDirectoryDialog dlg;
  ASSERT_TRUE(dlg.SetRoot(0x0028));
  ASSERT_TRUE(dlg.SetSelection(0x0005));
  EXPECT_EQ(dlg.DoModal(), kIdOk);
  // The second run's question is expected to carry no root or selection, so the values set before
  // the first run do not carry over.
  EXPECT_EQ(dlg.DoModal(), kIdOk);
  EXPECT_EQ(dlg.m_strPath, u"/b");
  const auto records = modal.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_FALSE(records[0].question.root.empty());
  EXPECT_FALSE(records[0].question.selection.empty());
  EXPECT_TRUE(records[1].question.root.empty());
  EXPECT_TRUE(records[1].question.selection.empty());
}

// A path longer than the platform's 259 units is kept whole: cut short it
// would name another folder.
TEST_F(DirectoryDialogTest, ALongChoiceIsKeptWhole) {
  ScopedModal scope(modal);
  // A slash plus 300 units makes 301, past the 259-unit limit.
  const std::u16string longPath = u"/" + std::u16string(300, u'd');
  modal.folder(longPath);
  CDirectoryDialog dlg;
  EXPECT_EQ(dlg.DoModal(), kIdOk);
  EXPECT_EQ(dlg.m_strPath, longPath);
}

// The real picker opens inside the selection, which Open takes as it is,
// and gives back what the user accepts.
TEST_F(DirectoryDialogTest, TheRealPickerOpensAtTheSelection) {
  QtModal real;
  ScopedModal scope(real);
  const fs::path data = testenv::MakeDir("real");
  fs::create_directories(data / "sub");
  CDirectoryDialog dlg;
  dlg.SetTitle(u"Choose");
  ASSERT_TRUE(dlg.SetSelection((data / "sub").u16string()));
  QStringList selectedAtStart;
  QString title;
  QString shown;
  // The real picker blocks inside DoModal, so a timer polls every 10 ms for the visible
  // QFileDialog, records what it shows and accepts it; the timer stops first so it fires no more,
  // and deleteLater frees it.
  auto* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, [&, poll] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* picker = qobject_cast<QFileDialog*>(w);
      if (!picker || !picker->isVisible()) continue;
      poll->stop();
      poll->deleteLater();
      selectedAtStart = picker->selectedFiles();
      title = picker->windowTitle();
      shown = picker->directory().absolutePath();
      static_cast<QDialog*>(picker)->accept();
      return;
    }
  });
  poll->start(10);
  EXPECT_EQ(dlg.DoModal(), kIdOk);
  EXPECT_EQ(title, "Choose");
  EXPECT_EQ(shown, QString::fromStdString((data / "sub").string()));
  ASSERT_EQ(selectedAtStart.size(), 1);
  // The selection itself is both the directory shown and the one selected entry.
  EXPECT_EQ(selectedAtStart[0], QString::fromStdString((data / "sub").string()));
  EXPECT_EQ(dlg.m_strPath, (data / "sub").u16string());
  EXPECT_EQ(dlg.m_strDisplayName, u"sub");
}
