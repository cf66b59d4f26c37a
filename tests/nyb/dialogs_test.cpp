// The panel's own dialogs as the user meets them (real Qt dialogs,
// offscreen, driven by QTest): the forbidden-files dialog and the picker of
// one file or folders.

#include <QFileSystemModel>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <filesystem>
#include <functional>

#include "common/kvMessage.h"
#include "common/kvStrUtil.h"
#include "nyb/ErrorFileListDlg.h"
#include "nyb/FileFolderDialog.h"
#include "platform/text.h"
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
  auto* timer = new QTimer;
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, [timer, step] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<QDialog*>(w);
      auto* mine = dynamic_cast<T*>(w);
      if (dialog == nullptr || mine == nullptr || !dialog->isVisible()) continue;
      timer->stop();
      timer->deleteLater();
      step(*mine);
      return;
    }
  });
  timer->start();
}

class NybDialogsTest : public ui::UiTest {
 protected:
  void SetUp() override {
    ui::UiTest::SetUp();
    scope_.emplace(modal_);
    CkvMessage::SetCurrent(&message_);
    message_.LoadResource();
  }
  void TearDown() override {
    CkvMessage::SetCurrent(nullptr);
    scope_.reset();
    ui::UiTest::TearDown();
  }

  ui::QtModal modal_;
  std::optional<ui::ScopedModal> scope_;
  CkvMessage message_;
};

TEST_F(NybDialogsTest, TheForbiddenFilesDialogListsReasonsAndEndsOnlyByItsButtons) {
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
  own.m_nFlag = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CErrorFileListDlg dlg;
    dlg.m_listErrorFiles.m_vecErrorFiles = c.rows;
    bool checked = false;
    WhenShown<CErrorFileListDlg>([&](CErrorFileListDlg& d) {
      EXPECT_EQ(d.windowTitle(), QStringLiteral("Confirm Forbidden Files"));
      EXPECT_FALSE(d.windowFlags() & Qt::WindowCloseButtonHint);
      EXPECT_EQ(d.m_btnContinue->isVisible(), c.continueShown);
      EXPECT_EQ(d.m_strMessage1, nybtest::ResText("en", 1001));
      ASSERT_EQ(d.m_listErrorFiles.topLevelItemCount(), 2);
      QTreeWidgetItem* first = d.m_listErrorFiles.topLevelItem(0);
      if (c.continueShown) {
        EXPECT_EQ(first->text(0), QStringLiteral("run.exe"));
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
      EXPECT_TRUE(d.m_listErrorFiles.selectedItems().isEmpty());
      // Enter, Escape and close() leave it open.
      QTest::keyClick(&d, Qt::Key_Return);
      QTest::keyClick(&d, Qt::Key_Escape);
      d.close();
      QTest::qWait(50);
      EXPECT_TRUE(d.isVisible());
      checked = true;
      QTest::mouseClick(d.m_btnCancel, Qt::LeftButton);
    });
    EXPECT_EQ(dlg.DoModal(), ui::kIdCancel);
    EXPECT_TRUE(checked);
    const ui::DialogDescription d = dlg.Describe();
    EXPECT_EQ(d.buttons.size(), c.continueShown ? 2u : 1u);
    EXPECT_EQ(d.buttons.back(), u"CANCEL");
  }
  // REMOVE && CONTINUE accepts.
  CErrorFileListDlg dlg;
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
    for (const char* f : {"a", "b"}) fs::create_directories(root_ / f);
    for (const char* f : {"x.txt", "y.txt"}) testenv::WriteFile(root_ / f, "x");
  }

  // Selects the names in the picker and reports whether Open is enabled;
  // then clicks Open (when `open`) or Cancel.
  std::optional<ui::FilesOrFolders> Pick(std::vector<std::string> names, bool& enabled,
                                         bool open = true) {
    WhenShown<CFileFolderDialog>([this, names, &enabled, open](CFileFolderDialog& d) {
      QItemSelectionModel* selection = d.tree()->selectionModel();
      for (const std::string& n : names) {
        const QModelIndex index = d.model()->index(Q(root_ / n));
        ASSERT_TRUE(index.isValid()) << n;
        selection->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
      }
      enabled = d.openButton()->isEnabled();
      if (open && enabled) {
        QTest::mouseClick(d.openButton(), Qt::LeftButton);
      } else {
        d.reject();
      }
    });
    ui::PickRequest request;
    request.startFolder = platform::Utf8ToUtf16(root_.string());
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
      {{"x.txt"}, {u"x.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.size());
    bool enabled = false;
    const auto picked = Pick(c.names, enabled);
    EXPECT_TRUE(enabled);
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->folder, folder);
    EXPECT_EQ(picked->names, c.picked);
  }
}

TEST_F(NybPickerTest, AFileWithAFolderOrTwoFilesCannotBeOpenedAndCancelGivesNothing) {
  for (const auto& names :
       {std::vector<std::string>{"a", "x.txt"}, std::vector<std::string>{"x.txt", "y.txt"}}) {
    bool enabled = true;
    EXPECT_EQ(Pick(names, enabled), std::nullopt);
    EXPECT_FALSE(enabled);
  }
  bool enabled = false;
  EXPECT_EQ(Pick({"a"}, enabled, false), std::nullopt);
  EXPECT_TRUE(enabled);
}

}  // namespace
