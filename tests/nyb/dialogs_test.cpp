// The panel's own dialogs as the user meets them (real Qt dialogs,
// offscreen, driven by QTest): the forbidden-files dialog and the picker of
// one file or folders.

#include <QCheckBox>
#include <QFileSystemModel>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <filesystem>
#include <functional>

#include "common/kvMessage.h"
#include "common/kvStrUtil.h"
#include "nyb/ErrorFileListDlg.h"
#include "nyb/FileFolderDialog.h"
#include "platform/file.h"
#include "platform/text.h"
#include "testing/ui/ScriptedModal.h"
#include "testing/ui/UiTestApp.h"
#include "tests/nyb/nyb_fixture.h"
#include "tests/support/test_env.h"
#include "ui/QtModal.h"

namespace {

namespace fs = std::filesystem;

QString Q(const fs::path& p) { return QString::fromStdString(p.string()); }

// Runs `step` once the modal dialog of type T is shown.
template <class T>
void WhenShown(std::function<void(T&)> step) {
  // Polls every 20 ms for a visible top-level widget that is both a QDialog and a T. It must be
  // armed before the call that blocks in the dialog's modal loop, because the step runs from
  // inside that loop.
  auto* timer = new QTimer;
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, [timer, step] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<QDialog*>(w);
      auto* mine = dynamic_cast<T*>(w);
      if (dialog == nullptr || mine == nullptr || !dialog->isVisible()) continue;
      // The timer is stopped before `step` runs. Steps spin nested event loops (WaitFor, modal
      // boxes), and a live timer would fire again there, find the same dialog and run the step a
      // second time.
      timer->stop();
      timer->deleteLater();
      step(*mine);
      return;
    }
  });
  timer->start();
}

// Dialogs here are real Qt dialogs: QtModal is installed as the current modal, and a loaded
// CkvMessage supplies the resource texts the dialogs show, such as ResText 1001.
class NybDialogsTest : public ui::UiTest {
 protected:
  void SetUp() override {
    ui::UiTest::SetUp();
    // Held in an optional so TearDown can end the scope before the base fixture tears down, in the
    // reverse order of SetUp.
    scope_.emplace(modal_);
    CkvMessage::SetCurrent(&message_);
    message_.LoadResource();
  }
  void TearDown() override {
    // Cleared before `message_` is destroyed with the fixture, so no current-message pointer
    // outlives it.
    CkvMessage::SetCurrent(nullptr);
    scope_.reset();
    ui::UiTest::TearDown();
  }

  ui::QtModal modal_;
  std::optional<ui::ScopedModal> scope_;
  CkvMessage message_;
};

TEST_F(NybDialogsTest, TheForbiddenFilesDialogListsReasonsAndEndsOnlyByItsButtons) {
  // A size of 2048 shows as "2.00KB" and -1 as "Unknown". Reason 6 has no text of its own, so its
  // row shows the generic text the second row expects.
  CkvErrorFileEntry exe(u"run.exe", u"/d/run.exe", CkvStrUtil::kForbiddenExtension, 2048);
  CkvErrorFileEntry pipe(u"pipe", u"/d/sub/pipe", 6, -1);
  CkvErrorFileEntry own(u"d", u"/d", CkvStrUtil::kForbiddenCharacter, -1);
  struct Case {
    const char* name;
    std::vector<const CkvErrorFileEntry*> rows;
    bool continueShown;
  } cases[] = {
      {"items inside a folder", {&exe, &pipe}, true},
      {"the entry's own path", {&own, &exe}, false},
  };
  // Set after the cases are built, which still takes effect because the cases hold pointers. With
  // `own` as a row, the dialog hides Continue; `exe` and `pipe` keep their default flag.
  own.m_nFlag = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CErrorFileListDlg dlg;
    dlg.m_listErrorFiles.m_vecErrorFiles = c.rows;
    bool checked = false;
    // Armed before DoModal so the checks run inside the modal loop, while the dialog is shown.
    WhenShown<CErrorFileListDlg>([&](CErrorFileListDlg& d) {
      EXPECT_EQ(d.windowTitle(), QStringLiteral("Confirm Forbidden Files"));
      EXPECT_FALSE(d.windowFlags() & Qt::WindowCloseButtonHint);
      EXPECT_EQ(d.m_btnContinue->isVisible(), c.continueShown);
      EXPECT_EQ(d.m_strMessage1, nybtest::ResText("en", 1001));
      ASSERT_EQ(d.m_listErrorFiles.topLevelItemCount(), 2);
      QTreeWidgetItem* first = d.m_listErrorFiles.topLevelItem(0);
      if (c.continueShown) {
        EXPECT_EQ(first->text(0), QStringLiteral("run.exe"));
        // Column 1 is the size, from 2048 bytes. Column 3 is the folder part of the path, so
        // "/d/run.exe" gives "/d".
        EXPECT_EQ(first->text(1), QStringLiteral("2.00KB"));
        EXPECT_EQ(first->text(2), QStringLiteral("Prohibited file type"));
        EXPECT_EQ(first->text(3), QStringLiteral("/d"));
        QTreeWidgetItem* second = d.m_listErrorFiles.topLevelItem(1);
        EXPECT_EQ(second->text(1), QStringLiteral("Unknown"));
        EXPECT_EQ(second->text(2), QStringLiteral("Unkown Error"));
        EXPECT_EQ(second->text(3), QStringLiteral("/d/sub"));
      } else {
        EXPECT_EQ(first->text(2), QStringLiteral("Prohibited charactor"));
      }
      // No row stays selected.
      first->setSelected(true);
      // The list refuses selection, even when it is set from code.
      EXPECT_TRUE(d.m_listErrorFiles.selectedItems().isEmpty());
      // Enter, Escape and close() leave it open.
      QTest::keyClick(&d, Qt::Key_Return);
      QTest::keyClick(&d, Qt::Key_Escape);
      d.close();
      // Whatever the keys and the close posted has been handled once a call
      // posted after them has run.
      bool handled = false;
      // A queued call posted after the key events and the close runs only after they have been
      // dispatched, so the visibility check below sees their effect.
      QMetaObject::invokeMethod(
          &d, [&handled] { handled = true; }, Qt::QueuedConnection);
      EXPECT_TRUE(WaitFor([&handled] { return handled; }));
      EXPECT_TRUE(d.isVisible());
      checked = true;
      // Cancel is the only way out tested here, so DoModal must return kIdCancel.
      QTest::mouseClick(d.m_btnCancel, Qt::LeftButton);
    });
    EXPECT_EQ(dlg.DoModal(), ui::kIdCancel);
    EXPECT_TRUE(checked);
    const ui::DialogDescription d = dlg.Describe();
    // Describe lists only the visible buttons: CANCEL alone when Continue is hidden.
    EXPECT_EQ(d.buttons.size(), c.continueShown ? 2u : 1u);
    EXPECT_EQ(d.buttons.back(), u"CANCEL");
  }
  // REMOVE && CONTINUE accepts.
  CErrorFileListDlg dlg;
  // A single row with no flag, so Continue is shown and clicking it accepts.
  dlg.m_listErrorFiles.m_vecErrorFiles = {&exe};
  WhenShown<CErrorFileListDlg>(
      [](CErrorFileListDlg& d) { QTest::mouseClick(d.m_btnContinue, Qt::LeftButton); });
  EXPECT_EQ(dlg.DoModal(), ui::kIdOk);
}

class NybPickerTest : public NybDialogsTest {
 protected:
  void SetUp() override {
    NybDialogsTest::SetUp();
    root_ = testenv::MakeDir("pick");
    // The dot-named folder and file are hidden by default; b and .dots each hold one file for
    // entering and listing.
    for (const char* f : {"a", "b", ".dots"}) fs::create_directories(root_ / f);
    for (const char* f : {"x.txt", "y.txt", ".hidden", "b/inner.txt", ".dots/in.txt"}) {
      testenv::WriteFile(root_ / f, "x");
    }
  }

  // Whether the picker comes to list exactly these names for the folder it
  // shows (its model loads in the background), in this order.
  ::testing::AssertionResult Lists(CFileFolderDialog& d, const std::vector<std::string>& names) {
    std::vector<std::string> listed;
    // QFileSystemModel fills rows in the background, so the listing is rebuilt on every poll. The
    // last one is kept for the failure message.
    const bool same = WaitFor([&] {
      QFileSystemModel* model = d.model();
      const QModelIndex parent = model->index(d.folder());
      listed.clear();
      for (int i = 0; i < model->rowCount(parent); ++i) {
        listed.push_back(model->fileName(model->index(i, 0, parent)).toStdString());
      }
      return listed == names;
    });
    if (same) return ::testing::AssertionSuccess();
    std::string text;
    for (const auto& n : listed) text += " " + n;
    return ::testing::AssertionFailure() << "listed:" << text;
  }

  // Selects the names in the picker and reports whether Open is enabled;
  // then clicks Open (when `open`) or Cancel.
  std::optional<ui::FilesOrFolders> Pick(std::vector<std::string> names, bool& enabled,
                                         bool open = true) {
    // The step waits for the sorted listing before selecting, so every name resolves to a loaded
    // row.
    WhenShown<CFileFolderDialog>([this, names, &enabled, open](CFileFolderDialog& d) {
      // Picked from the list as the user sees it: loaded and sorted.
      const auto listed = Lists(d, {"a", "b", "x.txt", "y.txt"});
      if (!listed) {
        ADD_FAILURE() << listed.message();
        // Rejecting ends the modal loop, so a failed listing fails the test instead of hanging it.
        d.reject();
        return;
      }
      QItemSelectionModel* selection = d.tree()->selectionModel();
      for (const std::string& n : names) {
        const QModelIndex index = d.model()->index(Q(root_ / n));
        ASSERT_TRUE(index.isValid()) << n;
        // Rows selects the whole row, as a click in the tree would.
        selection->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
      }
      // Read before any click, so the caller learns whether Open was enabled even when the dialog
      // is then cancelled.
      enabled = d.openButton()->isEnabled();
      if (open && enabled) {
        QTest::mouseClick(d.openButton(), Qt::LeftButton);
      } else {
        d.reject();
      }
    });
    ui::PickRequest request;
    request.startFolder = platform::Utf8ToUtf16(root_.string());
    // Blocks until the step accepts or rejects; a rejected dialog gives no value (see the last
    // test).
    return CFileFolderDialog::Pick(request);
  }

  fs::path root_;
};

TEST_F(NybPickerTest, OneFileOrFoldersArePickedInOneFolder) {
  const std::u16string folder = platform::Utf8ToUtf16(root_.string());
  const struct {
    std::vector<std::string> names;
    std::vector<std::u16string> picked;
  } cases[] = {
      {{"a"}, {u"a"}},
      {{"a", "b"}, {u"a", u"b"}},
      {{"b", "a"}, {u"a", u"b"}},  // in the list's order
      {{"x.txt"}, {u"x.txt"}},
  };
  for (const auto& c : cases) {
    // Traced by the count of names only, so the two one-name cases share a trace.
    SCOPED_TRACE(c.names.size());
    bool enabled = false;
    const auto picked = Pick(c.names, enabled);
    EXPECT_TRUE(enabled);
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->folder, folder);
    EXPECT_EQ(picked->names, c.picked);
  }
}

TEST_F(NybPickerTest, ItOpensInItsStartFolderAndShowsDotFilesOnlyWhenAsked) {
  CFileFolderDialog d(platform::Utf8ToUtf16(root_.string()));
  EXPECT_EQ(d.folder(), Q(root_));
  EXPECT_EQ(d.pathEdit()->text(), Q(root_));
  // The tree's root is the start folder itself, not its parent.
  EXPECT_EQ(d.tree()->rootIndex(), d.model()->index(Q(root_)));
  EXPECT_FALSE(d.openButton()->isEnabled());
  // Folders first, then files; no dot-files.
  EXPECT_TRUE(Lists(d, {"a", "b", "x.txt", "y.txt"}));
  // Clicks near the left edge, on the check indicator, rather than at the centre of a possibly
  // wider box.
  QTest::mouseClick(d.hiddenBox(), Qt::LeftButton, {}, QPoint(4, d.hiddenBox()->height() / 2));
  EXPECT_TRUE(d.hiddenBox()->isChecked());
  // Within folders and within files, dot names sort before letters.
  EXPECT_TRUE(Lists(d, {".dots", "a", "b", ".hidden", "x.txt", "y.txt"}));
  d.show();
  // Shown and exposed first so the Ctrl+H shortcut reaches the window.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
  QTest::keyClick(&d, Qt::Key_H, Qt::ControlModifier);
  EXPECT_FALSE(d.hiddenBox()->isChecked());
  EXPECT_TRUE(Lists(d, {"a", "b", "x.txt", "y.txt"}));
}

TEST_F(NybPickerTest, WithoutAStartFolderItOpensInTheDocumentsFolderElseAtHome) {
  const fs::path home = fs::path(std::getenv("HOME"));
  const std::u16string missing = platform::Utf8ToUtf16((root_ / "gone").string());
  const std::u16string file = platform::Utf8ToUtf16((root_ / "x.txt").string());
  // With no Documents folder under HOME, an empty, missing, file or bare relative request all fall
  // back to home.
  for (const std::u16string& asked : {std::u16string(), missing, file, std::u16string(u"a")}) {
    SCOPED_TRACE(platform::Utf16ToUtf8(asked));
    EXPECT_EQ(CFileFolderDialog::StartFolder(asked), platform::Utf8ToUtf16(home.string()));
  }
  // Once Documents exists, an empty request opens there instead.
  fs::create_directories(home / "Documents");
  EXPECT_EQ(CFileFolderDialog::StartFolder(u""),
            platform::Utf8ToUtf16((home / "Documents").string()));
  CFileFolderDialog d(u"");
  EXPECT_EQ(d.folder(), Q(home / "Documents"));
  // An existing folder given with a trailing slash comes back without it: root_/b/ gives root_/b.
  EXPECT_EQ(CFileFolderDialog::StartFolder(platform::Utf8ToUtf16(root_.string() + "/b/")),
            platform::Utf8ToUtf16((root_ / "b").string()));
}

TEST_F(NybPickerTest, ATypedPathShowsItsFolderOrPicksItsFile) {
  // Records message boxes instead of showing them, answering from its script.
  ui::ScriptedModal boxes;
  ui::ScopedModal scope(boxes);
  const fs::path home = fs::path(std::getenv("HOME"));
  const struct {
    const char* name;
    std::string typed;
    fs::path shown;  // empty: the file is picked
  } cases[] = {
      {"a folder inside", "b", root_ / "b"},
      {"an absolute folder with blanks around", "  " + (root_ / "a").string() + "/ ", root_ / "a"},
      {"a hidden folder", (root_ / ".dots").string(), root_ / ".dots"},
      {"home", "~", home},
      {"the parent", "..", root_.parent_path()},
      {"a file inside", "x.txt", {}},
      {"an absolute file", (root_ / "b" / "inner.txt").string(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CFileFolderDialog d(platform::Utf8ToUtf16(root_.string()));
    // A selection in the list does not take the Enter of the field.
    d.tree()->selectionModel()->select(d.model()->index(Q(root_ / "a")),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // Selecting all first makes the typed text replace the folder path the field starts with.
    d.pathEdit()->selectAll();
    QTest::keyClicks(d.pathEdit(), QString::fromStdString(c.typed));
    EXPECT_TRUE(d.openButton()->isEnabled());
    // For a folder, Enter changes the shown folder and leaves the dialog open: its result stays
    // Rejected, and no names are picked.
    QTest::keyClick(d.pathEdit(), Qt::Key_Return);
    if (!c.shown.empty()) {
      EXPECT_EQ(d.result(), QDialog::Rejected);
      EXPECT_EQ(d.folder(), Q(c.shown));
      EXPECT_EQ(d.pathEdit()->text(), Q(c.shown));
      EXPECT_TRUE(d.m_vecFolderNames.empty());
    } else {
      // A relative path is taken against the shown folder root_; a leading '/' marks an absolute
      // one.
      const fs::path picked = c.typed[0] == '/' ? fs::path(c.typed) : root_ / c.typed;
      EXPECT_EQ(d.result(), QDialog::Accepted);
      EXPECT_EQ(d.m_strFolder, platform::Utf8ToUtf16(picked.parent_path().string()));
      EXPECT_EQ(d.m_vecFolderNames,
                std::vector<std::u16string>{platform::Utf8ToUtf16(picked.filename().string())});
    }
  }
  // A path that names nothing is refused with Qt's own words, and stays to
  // be corrected; Open refuses it as Enter does.
  boxes.box(ui::kIdOk);
  CFileFolderDialog d(platform::Utf8ToUtf16(root_.string()));
  d.pathEdit()->selectAll();
  QTest::keyClicks(d.pathEdit(), QStringLiteral("nothing/here"));
  QTest::mouseClick(d.openButton(), Qt::LeftButton);
  ASSERT_EQ(boxes.records().size(), 1u);
  EXPECT_EQ(
      boxes.records()[0].question.text,
      platform::Utf8ToUtf16((root_ / "nothing/here").string() +
                            "\nFile not found.\nPlease verify the correct file name was given."));
  EXPECT_EQ(d.result(), QDialog::Rejected);
  EXPECT_EQ(d.folder(), Q(root_));
  EXPECT_EQ(d.pathEdit()->text(), QStringLiteral("nothing/here"));
}

// Open takes a typed folder as the selection of that folder; the root
// folder, which has no name to pick, is shown instead.
TEST_F(NybPickerTest, OpenPicksATypedFolder) {
  for (const std::string& typed : {std::string("b"), (root_ / "a").string() + "/"}) {
    SCOPED_TRACE(typed);
    CFileFolderDialog d(platform::Utf8ToUtf16(root_.string()));
    d.pathEdit()->selectAll();
    QTest::keyClicks(d.pathEdit(), QString::fromStdString(typed));
    QTest::mouseClick(d.openButton(), Qt::LeftButton);
    EXPECT_EQ(d.result(), QDialog::Accepted);
    int pos = 0;
    // GetNextFolderPath walks the picked names with `pos` as its cursor. One folder is picked, so
    // the first call leaves `pos` at -1.
    EXPECT_EQ(d.GetNextFolderPath(pos),
              platform::Utf8ToUtf16((root_ / (typed == "b" ? "b" : "a")).string()));
    EXPECT_EQ(pos, -1);
  }
  CFileFolderDialog d(platform::Utf8ToUtf16(root_.string()));
  d.pathEdit()->selectAll();
  // "/" has no name to pick in a parent, so Open only shows it and the dialog stays open.
  QTest::keyClicks(d.pathEdit(), QStringLiteral("/"));
  QTest::mouseClick(d.openButton(), Qt::LeftButton);
  EXPECT_EQ(d.result(), QDialog::Rejected);
  EXPECT_EQ(d.folder(), QStringLiteral("/"));
}

// A folder the process may not read is never shown as if empty: opening
// it, typing it or going up into it tells that access to it was denied and
// leaves the folder shown; a file typed inside it is told the same way,
// not as missing. The picker does not start in it.
TEST_F(NybPickerTest, AFolderThatCannotBeReadIsTold) {
  ui::ScriptedModal boxes;
  ui::ScopedModal scope(boxes);
  const fs::path locked = root_ / "a";
  fs::create_directories(locked / "deeper");
  testenv::WriteFile(locked / "in.txt", "x");
  const std::string lockedText = locked.string();
  // As a folder without read and search permission, also for root.
  platform::SetFileAccessHookForTest([lockedText](platform::FileAccess kind, const std::string& p) {
    // Listing the folder fails, and so does the status of anything below it, as for a folder
    // without read and search permission.
    if (kind == platform::FileAccess::kList && p == lockedText) return EACCES;
    if (kind == platform::FileAccess::kStat && p.rfind(lockedText + "/", 0) == 0) return EACCES;
    return 0;
  });
  const std::u16string denied = CkvMessage::LoadString(1069) + u"\n\n";
  // Guards the comparison: with an empty text the prefix would match any box that only named the
  // path.
  ASSERT_FALSE(CkvMessage::LoadString(1069).empty());
  const auto told = [&](const fs::path& path) {
    return boxes.records().back().question.text == denied + platform::Utf8ToUtf16(path.string());
  };
  // The start folder falls back to another folder rather than opening in one it cannot list.
  EXPECT_NE(CFileFolderDialog::StartFolder(platform::Utf8ToUtf16(lockedText)),
            platform::Utf8ToUtf16(lockedText));
  CFileFolderDialog d(platform::Utf8ToUtf16(root_.string()));
  // Opened from the list.
  boxes.box(ui::kIdOk);
  // Emitting activated stands in for a double-click or Enter on the row.
  emit d.tree()->activated(d.model()->index(Q(locked)));
  ASSERT_EQ(boxes.records().size(), 1u);
  EXPECT_TRUE(told(locked));
  EXPECT_EQ(boxes.records().back().question.style, ui::kBoxOk | ui::kBoxIconExclamation);
  EXPECT_EQ(d.folder(), Q(root_));
  // Typed, with Enter; a file or a folder inside it, with Enter or Open.
  const struct {
    fs::path typed;
    bool open;
  } typedCases[] = {{locked, false},
                    {locked / "in.txt", false},
                    {locked / "in.txt", true},
                    {locked / "deeper", true}};
  for (const auto& c : typedCases) {
    SCOPED_TRACE(c.typed.string() + (c.open ? " Open" : " Enter"));
    const size_t before = boxes.records().size();
    boxes.box(ui::kIdOk);
    d.pathEdit()->selectAll();
    QTest::keyClicks(d.pathEdit(), Q(c.typed));
    if (c.open) {
      QTest::mouseClick(d.openButton(), Qt::LeftButton);
    } else {
      QTest::keyClick(d.pathEdit(), Qt::Key_Return);
    }
    ASSERT_EQ(boxes.records().size(), before + 1);
    EXPECT_TRUE(told(c.typed)) << platform::Utf16ToUtf8(boxes.records().back().question.text);
    EXPECT_EQ(d.result(), QDialog::Rejected);
    EXPECT_EQ(d.folder(), Q(root_));
  }
  // Up from a folder inside it.
  platform::SetFileAccessHookForTest({});
  ASSERT_TRUE(d.SetFolder(Q(locked / "deeper")));
  platform::SetFileAccessHookForTest([lockedText](platform::FileAccess kind, const std::string& p) {
    return kind == platform::FileAccess::kList && p == lockedText ? EACCES : 0;
  });
  boxes.box(ui::kIdOk);
  QTest::mouseClick(d.upButton(), Qt::LeftButton);
  EXPECT_TRUE(told(locked));
  // After the denial the picker stays in the folder it was showing.
  EXPECT_EQ(d.folder(), Q(locked / "deeper"));
  platform::SetFileAccessHookForTest({});
}

// 1280 x 720 pixels at twice the scale: 640 x 360 for the windows.
class NybSmallScreenPickerTest : public NybPickerTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp so everything the fixture builds sees the small screen.
    nybtest::UseScreen(1280, 720, 2);
    NybPickerTest::SetUp();
  }
};

// The picker opens no larger than the screen leaves room for.
TEST_F(NybSmallScreenPickerTest, ThePickerFitsTheScreen) {
  const QSize area = QGuiApplication::primaryScreen()->availableGeometry().size();
  // 1280 x 720 device pixels at scale 2 leave 640 x 360 logical pixels.
  ASSERT_EQ(area, QSize(640, 360));
  CFileFolderDialog d(platform::Utf8ToUtf16(root_.string()));
  d.show();
  // Lets the show, the layout and the window frame take effect before sizes are read.
  QApplication::processEvents();
  // The frame's margins: the outer geometry less the client size, added back so the whole framed
  // window must fit.
  const QSize around = d.frameGeometry().size() - d.size();
  EXPECT_LE(d.width() + around.width(), area.width());
  EXPECT_LE(d.height() + around.height(), area.height());
  EXPECT_TRUE(d.rect().contains(d.openButton()->geometry()));
}

TEST_F(NybPickerTest, OpeningAFolderEntersItAndUpSelectsTheFolderLeft) {
  CFileFolderDialog d(platform::Utf8ToUtf16(root_.string()));
  // Activating a folder row enters it instead of picking it.
  emit d.tree()->activated(d.model()->index(Q(root_ / "b")));
  EXPECT_EQ(d.folder(), Q(root_ / "b"));
  EXPECT_TRUE(Lists(d, {"inner.txt"}));
  QTest::mouseClick(d.upButton(), Qt::LeftButton);
  EXPECT_EQ(d.folder(), Q(root_));
  // Up selects the folder just left, b, which is what enables Open.
  EXPECT_TRUE(d.openButton()->isEnabled());
  QTest::mouseClick(d.openButton(), Qt::LeftButton);
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_EQ(d.m_strFolder, platform::Utf8ToUtf16(root_.string()));
  EXPECT_EQ(d.m_vecFolderNames, std::vector<std::u16string>{u"b"});
  // Opening a file picks it.
  CFileFolderDialog e(platform::Utf8ToUtf16(root_.string()));
  const QModelIndex y = e.model()->index(Q(root_ / "y.txt"));
  e.tree()->selectionModel()->select(y, QItemSelectionModel::Select | QItemSelectionModel::Rows);
  // Activating a file accepts the dialog with that file as the pick.
  emit e.tree()->activated(y);
  EXPECT_EQ(e.result(), QDialog::Accepted);
  EXPECT_EQ(e.m_vecFolderNames, std::vector<std::u16string>{u"y.txt"});
  // The root has no parent.
  e.SetFolder(QStringLiteral("/"));
  // The root has no parent, so Up is disabled there.
  EXPECT_FALSE(e.upButton()->isEnabled());
}

TEST_F(NybPickerTest, AFileWithAFolderOrTwoFilesCannotBeOpenedAndCancelGivesNothing) {
  for (const auto& names :
       {std::vector<std::string>{"a", "x.txt"}, std::vector<std::string>{"x.txt", "y.txt"}}) {
    // Starts true so that a false result proves Pick read the Open button's state.
    bool enabled = true;
    EXPECT_EQ(Pick(names, enabled), std::nullopt);
    EXPECT_FALSE(enabled);
  }
  bool enabled = false;
  // Open is enabled for a single folder, but cancelling still gives no pick.
  EXPECT_EQ(Pick({"a"}, enabled, false), std::nullopt);
  EXPECT_TRUE(enabled);
}

}  // namespace
