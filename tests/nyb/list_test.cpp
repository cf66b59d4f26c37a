// The upload list on its own: which keys overlap, the size texts, sorting,
// the row menu, and the counting thread's messages, including a deletion
// while a large folder is being counted; with many rows: the place of each
// new row, the indexed refusals, deletions in one pass, and batches.

#include <sys/stat.h>

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QMenu>
#include <QMimeData>
#include <QTest>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "common/kvMessage.h"
#include "nyb/FileFolderDialog.h"
#include "nyb/UploadFileEntry.h"
#include "nyb/UploadFileList.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/text.h"
#include "testing/ui/ScriptedModal.h"
#include "testing/ui/UiTestApp.h"
#include "tests/nyb/nyb_fixture.h"
#include "tests/support/test_env.h"
#include "ui/Shell.h"

// The fixture makes this lock before each list and drops it only after the list is destroyed, so
// the list and its counting thread never run without it.
extern std::unique_ptr<std::recursive_mutex> g_csUploadList;
extern std::atomic<int> g_bCountingThreadRun;

namespace {

namespace fs = std::filesystem;
using nyb::CUploadFileEntry;
using nyb::UploadEntryPtr;

// Entries keep their paths as UTF-16, so every comparison with m_csPath, or with a path handed to
// the desktop, goes through this conversion of the narrow path string.
std::u16string U(const fs::path& p) { return platform::Utf8ToUtf16(p.string()); }

// Each case is checked with the arguments both ways round, so overlap is symmetric. "/d/Dat" is a
// prefix of "/d/Data/a", but the next character is 'a', not '/', so the two do not overlap. Case
// counts ("/d/data"), a relative path never matches an absolute one, an empty path matches
// nothing, and "/" holds everything.
TEST(NybPaths, OverlapIsEqualityOrAPrefixEndingAtASeparator) {
  const struct {
    const char16_t* existing;
    bool overlaps;
  } cases[] = {
      {u"/", true},         {u"/d/Data", true},   {u"/d/Data/a/b.txt", true},
      {u"/d/Data/a", true}, {u"/d/Dat", false},   {u"/d/Data/ab", false},
      {u"/d/data", false},  {u"d/Data/a", false}, {u"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.existing));
    EXPECT_EQ(PathsOverlap(u"/d/Data/a", c.existing), c.overlaps);
    EXPECT_EQ(PathsOverlap(c.existing, u"/d/Data/a"), c.overlaps);
  }
}

// A name without a separator has an empty folder, and a trailing '/' leaves an empty file name.
TEST(NybPaths, FileAndFolderPartsSplitAtTheLastSeparator) {
  EXPECT_EQ(GetPathFileName(u"/a/b.txt"), u"b.txt");
  EXPECT_EQ(GetPathFolder(u"/a/b.txt"), u"/a");
  EXPECT_EQ(GetPathFileName(u"b.txt"), u"b.txt");
  EXPECT_EQ(GetPathFolder(u"b.txt"), u"");
  EXPECT_EQ(GetPathFileName(u"/a/"), u"");
  std::vector<std::u16string> names = {u"x", u"y"};
  int pos = 0;
  // GetNextFolderPath joins the folder with names[pos] and advances pos, or sets it to -1 after
  // the last name. Joining with "/" gives "/y", not "//y". Once pos is -1 it returns an empty
  // path.
  EXPECT_EQ(CFileFolderDialog::GetNextFolderPath(u"/p", names, pos), u"/p/x");
  EXPECT_EQ(pos, 1);
  EXPECT_EQ(CFileFolderDialog::GetNextFolderPath(u"/", names, pos), u"/y");
  EXPECT_EQ(pos, -1);
  EXPECT_EQ(CFileFolderDialog::GetNextFolderPath(u"/p", names, pos), u"");
}

// The folder holds a regular file, a subfolder, a link to each of them, a link to nothing, and a
// fifo. Links take the kind of their target, the fifo counts as a file, and both the dangling link
// and a name that was never made are missing. A trailing '/' on the folder is accepted, and so is
// "/" with the root's relative path.
TEST(NybPaths, ThePickerResolvesAndKnowsTheItemsItLists) {
  const fs::path root = testenv::MakeDir("items");
  testenv::WriteFile(root / "file.txt", "x");
  fs::create_directories(root / "folder");
  fs::create_symlink(root / "folder", root / "to-folder");
  fs::create_symlink(root / "file.txt", root / "to-file");
  fs::create_symlink(root / "gone", root / "dangling");
  // A fifo is neither a regular file nor a folder, which tests how the picker treats other special
  // files.
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  const std::u16string folder = U(root);
  const struct {
    std::u16string folder;
    std::u16string name;
    int kind;
  } kinds[] = {
      {folder, u"file.txt", CFileFolderDialog::kItemFile},
      {folder, u"folder", CFileFolderDialog::kItemFolder},
      {folder, u"to-folder", CFileFolderDialog::kItemFolder},
      {folder, u"to-file", CFileFolderDialog::kItemFile},
      {folder, u"fifo", CFileFolderDialog::kItemFile},
      {folder, u"dangling", CFileFolderDialog::kItemMissing},
      {folder, u"gone", CFileFolderDialog::kItemMissing},
      {folder + u"/", u"folder", CFileFolderDialog::kItemFolder},
      {u"/", U(root.relative_path()), CFileFolderDialog::kItemFolder},
      // A view without a file-system folder lists drives.
      {u"", u"Local Disk (C:)", CFileFolderDialog::kItemFolder},
      {u"", u"file.txt", CFileFolderDialog::kItemNoFolderView},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(platform::Utf16ToUtf8(k.folder + u" | " + k.name));
    EXPECT_EQ(CFileFolderDialog::GetItemKind(k.folder, k.name), k.kind);
  }
  // Inside a real folder the name comes back unchanged, even "a:b" and an empty name. In the drive
  // view the drive part is taken: "Local Disk (C:)" gives "C:" and "a:b:" gives "b:". A name
  // without one fails and leaves out as it was.
  const struct {
    std::u16string folder;
    std::u16string name;
    bool resolved;
    std::u16string out;
  } names[] = {
      {folder, u"a:b", true, u"a:b"},
      {folder, u"", true, u""},
      {u"", u"Local Disk (C:)", true, u"C:"},
      {u"", u"D:", true, u"D:"},
      {u"", u"a:b:", true, u"b:"},
      {u"", u"Network", false, u"unchanged"},
  };
  for (const auto& n : names) {
    SCOPED_TRACE(platform::Utf16ToUtf8(n.folder + u" | " + n.name));
    std::u16string out = u"unchanged";
    EXPECT_EQ(CFileFolderDialog::ResolveItemPath(n.folder, n.name, out), n.resolved);
    EXPECT_EQ(out, n.out);
  }
  std::u16string out;
  // The error is cleared first, so the check below can only see the error this call sets for ":x",
  // where no letter comes before the colon.
  platform::SetLastError(0);
  EXPECT_FALSE(CFileFolderDialog::ResolveItemPath(u"", u":x", out));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_PARAMETER);
}

// Each test gets a fresh list with no parent window. Every message the list sends to its parent is
// recorded in messages_, and every modal box is answered from modal_'s script.
class NybListTest : public ui::UiTest {
 protected:
  // One parent message as the handler sees it; the path list that comes with a drop is not kept.
  struct Message {
    int id;
    uintptr_t w;
    uintptr_t l;
  };

  void SetUp() override {
    ui::UiTest::SetUp();
    // Held in an optional so TearDown can end the scope before it checks that the script was used
    // up.
    scope_.emplace(modal_);
    CkvMessage::SetCurrent(&message_);
    // The expected question texts, such as resource 1102 and 1075, come from these loaded
    // messages.
    message_.LoadResource();
    g_csUploadList = std::make_unique<std::recursive_mutex>();
    root_ = testenv::MakeDir("tree");
    list_ = std::make_unique<CUploadFileList>(nullptr);
    // The drop test replaces this handler with one that keeps the dropped paths.
    list_->SetParentHandler(
        [this](int id, uintptr_t w, uintptr_t l, const std::vector<std::u16string>*) {
          messages_.push_back({id, w, l});
        });
  }
  // The list goes first, since it or its counting thread may still take the lock. Then the lock,
  // the message source and the modal scope follow, and finally every scripted answer must have
  // been consumed.
  void TearDown() override {
    list_.reset();
    g_csUploadList.reset();
    CkvMessage::SetCurrent(nullptr);
    scope_.reset();
    EXPECT_EQ(modal_.answersLeft(), 0u);
    ui::UiTest::TearDown();
  }

  // A new entry for the path, not yet added to any list.
  UploadEntryPtr Entry(const fs::path& path) {
    std::u16string p = U(path);
    return std::make_shared<CUploadFileEntry>(p, u"");
  }
  // Writes files f0 to f<count-1>, each holding size bytes of 'x'. create_directories runs
  // afterwards so that a count of 0 still leaves an empty folder to list.
  fs::path Files(const std::string& folder, int count, size_t size = 1) {
    for (int i = 0; i < count; ++i) {
      testenv::WriteFile(root_ / folder / ('f' + std::to_string(i)), std::string(size, 'x'));
    }
    fs::create_directories(root_ / folder);
    return root_ / folder;
  }
  // True if any recorded parent message matches all three values.
  bool Seen(int id, uintptr_t w, uintptr_t l) const {
    for (const Message& m : messages_) {
      if (m.id == id && m.w == w && m.l == l) return true;
    }
    return false;
  }
  // Column 1 holds each row's name; the names are read in display order.
  std::vector<std::u16string> Names() const {
    std::vector<std::u16string> names;
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
      names.push_back(list_->topLevelItem(i)->text(1).toStdU16String());
    }
    return names;
  }

  ui::ScriptedModal modal_;
  std::optional<ui::ScopedModal> scope_;
  CkvMessage message_;
  fs::path root_;
  std::unique_ptr<CUploadFileList> list_;
  std::vector<Message> messages_;
};

// Folders get count, 0 files for an empty folder, and the texts are checked at three stages.
// Before counting, false gives dashes and true gives question marks. Once CountCountents returns
// 1, n files of 3 bytes read "3n Byte" with "file" singular for one. A single file of 1536 bytes
// shows 1536/1024 = 1.50KB.
TEST_F(NybListTest, SizeTextsAtInsertionAndAfterTheCount) {
  const struct {
    int files;
    const char16_t* counted;
  } cases[] = {{0, u"0Byte/0 file"}, {1, u"3Byte/1 file"}, {2, u"6Byte/2 files"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files);
    const UploadEntryPtr e = Entry(Files('n' + std::to_string(c.files), c.files, 3));
    EXPECT_EQ(CUploadFileList::SizeText(*e, false), u"--- / --- files");
    EXPECT_EQ(CUploadFileList::SizeText(*e, true), u"?\?\?/?\?\? files");
    ASSERT_EQ(e->CountCountents(1, nullptr), 1);
    EXPECT_EQ(CUploadFileList::SizeText(*e, true), c.counted);
  }
  const UploadEntryPtr file = Entry(Files("one", 1, 1536) / "f0");
  EXPECT_EQ(CUploadFileList::SizeText(*file, false), u"1.50KB");
}

// StopCounting keeps the counting thread from changing sizes while the order is checked. Name
// order puts folders first in ascending order, and clicking the same column reverses everything,
// putting folders last.
TEST_F(NybListTest, NameSortPutsFoldersFirstAscendingAndLastDescending) {
  list_->Setup(nullptr);
  list_->StopCounting();
  list_->AddFileEntry(Entry(Files("b-folder", 0)));
  list_->AddFileEntry(Entry(Files("x", 1, 2) / "f0"));
  list_->AddFileEntry(Entry(Files("a-folder", 0)));
  testenv::WriteFile(root_ / "c.txt", "c");
  list_->AddFileEntry(Entry(root_ / "c.txt"));
  EXPECT_EQ(Names(), (std::vector<std::u16string>{u"a-folder", u"b-folder", u"c.txt", u"f0"}));
  list_->SortByColumn(1);
  EXPECT_FALSE(list_->sortAscending());
  EXPECT_EQ(Names(), (std::vector<std::u16string>{u"f0", u"c.txt", u"b-folder", u"a-folder"}));
  EXPECT_EQ(list_->header()->sortIndicatorOrder(), Qt::DescendingOrder);
  // A new column starts ascending; uncounted folders sort as 0 bytes.
  list_->SortByColumn(2);
  // The uncounted folders sort as 0 bytes, c.txt has 1 byte and f0 has 2, so f0 is the largest and
  // comes last.
  EXPECT_TRUE(list_->sortAscending());
  EXPECT_EQ(list_->sortColumn(), 2);
  EXPECT_EQ(Names().back(), u"f0");
}

// With no selection there is no menu. With two rows selected the menu has Delete first and a
// second action that stays disabled while more than one row is selected.
TEST_F(NybListTest, TheRowMenuOpensOneEntryAndDeletesAfterTheQuestion) {
  list_->Setup(nullptr);
  list_->StopCounting();
  list_->AddFileEntry(Entry(Files("a", 0)));
  list_->AddFileEntry(Entry(Files("b", 0)));
  EXPECT_EQ(list_->MakeRowMenu(), nullptr);
  list_->selectAll();
  auto two = list_->MakeRowMenu();
  ASSERT_NE(two, nullptr);
  ASSERT_EQ(two->actions().size(), 2);
  EXPECT_EQ(two->actions()[0]->text(), QStringLiteral("Delete"));
  EXPECT_FALSE(two->actions()[1]->isEnabled());
  // Cancel keeps the rows and clears the selection; OK deletes them.
  modal_.box(ui::kIdCancel).box(ui::kIdOk);
  // The first scripted answer is Cancel.
  list_->OnDelete();
  EXPECT_EQ(list_->GetItemCount(), 2);
  EXPECT_TRUE(list_->selectedItems().isEmpty());
  EXPECT_EQ(modal_.records()[0].question.caption, u"Delete");
  EXPECT_EQ(modal_.records()[0].question.text, nybtest::ResText("en", 1102));
  list_->topLevelItem(0)->setSelected(true);
  auto one = list_->MakeRowMenu();
  EXPECT_TRUE(one->actions()[1]->isEnabled());
  // The second scripted answer is OK, which deletes the one selected row; the parent then hears
  // WM_LIST_UPDATE with 0, 0.
  list_->OnDelete();
  EXPECT_EQ(list_->GetItemCount(), 1);
  EXPECT_TRUE(Seen(WM_LIST_UPDATE, 0, 0));
}

// A desktop that has no program for anything.
class NothingOpensShell : public ui::Shell {
 protected:
  // Every launch is refused at once, so Open has to fall back to message 1075.
  bool launch(const std::u16string&, LaunchFailed) override { return false; }
};

// The file in "vanishing" is removed after it has been listed. Each case swaps in its own shell,
// and the counts of opens and boxes are taken first so that only this case's change is compared.
TEST_F(NybListTest, OpenHandsTheRowsEntryToTheDesktopOrShows1075) {
  list_->Setup(nullptr);
  list_->StopCounting();
  const fs::path folder = Files("folder", 1);
  const fs::path file = Files("files", 1) / "f0";
  const fs::path vanishing = Files("vanishing", 1) / "f0";
  for (const fs::path& p : {folder, file, vanishing}) list_->AddFileEntry(Entry(p));
  fs::remove(vanishing);
  // The entry number is stored in column 0's UserRole data; that number leads back to the entry
  // and its path.
  const auto row = [&](const fs::path& p) {
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
      QTreeWidgetItem* item = list_->topLevelItem(i);
      if (list_->FindFileEntry(item->data(0, Qt::UserRole).toUInt())->m_csPath == U(p)) {
        return item;
      }
    }
    return static_cast<QTreeWidgetItem*>(nullptr);
  };
  // failingLauncher accepts the launch and reports a failure only when failLaunches is called,
  // after the Open.
  ui::RecordingShell desktop;
  NothingOpensShell nothing;
  ui::RecordingShell failingLauncher;
  const struct {
    const char* name;
    ui::Shell* shell;
    fs::path path;
    bool opened;
  } cases[] = {
      {"a folder", &desktop, folder, true},
      {"a file", &desktop, file, true},
      {"a file that is gone", &desktop, vanishing, false},
      {"a file the desktop cannot open", &nothing, file, false},
      {"a folder whose launcher fails once started", &failingLauncher, folder, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui::Scoped<ui::Shell> scope(*c.shell);
    const size_t opened = desktop.opened().size();
    const size_t boxes = modal_.records().size();
    // An OK answer is queued before the Open, since the error box is modal and must find an
    // answer.
    if (!c.opened) modal_.box(ui::kIdOk);
    list_->ClearSelection();
    QTreeWidgetItem* item = row(c.path);
    ASSERT_NE(item, nullptr);
    item->setSelected(true);
    // Through the row menu's Open, as a double click does.
    std::unique_ptr<QMenu> menu = list_->MakeRowMenu();
    ASSERT_TRUE(menu->actions()[1]->isEnabled());
    menu->actions()[1]->trigger();
    // A launch that fails later raises no box at the Open itself; the box appears only once the
    // failure is reported.
    if (c.shell == &failingLauncher) {
      EXPECT_EQ(modal_.records().size(), boxes);
      failingLauncher.failLaunches();
    }
    if (c.opened) {
      ASSERT_EQ(desktop.opened().size(), opened + 1);
      EXPECT_EQ(desktop.opened().back(), U(c.path));
      EXPECT_EQ(modal_.records().size(), boxes);
    } else {
      EXPECT_EQ(desktop.opened().size(), opened);
      ASSERT_EQ(modal_.records().size(), boxes + 1);
      EXPECT_EQ(modal_.records().back().question.text, nybtest::ResText("en", 1075));
      EXPECT_EQ(modal_.records().back().question.style, ui::kBoxOk);
    }
  }
  // A double click on a row opens it too; without a selection nothing opens.
  ui::Scoped<ui::Shell> scope(desktop);
  list_->ClearSelection();
  list_->OnOpen();
  // The count is taken after OnOpen ran with nothing selected, so only the double click below adds
  // to it.
  const size_t opened = desktop.opened().size();
  QTreeWidgetItem* item = row(folder);
  item->setSelected(true);
  const QPoint at = list_->visualItemRect(item).center();
  // The double click lands in the middle of the row's rectangle on the viewport, where the view
  // receives mouse input.
  QTest::mouseDClick(list_->viewport(), Qt::LeftButton, {}, at);
  ASSERT_EQ(desktop.opened().size(), opened + 1);
  EXPECT_EQ(desktop.opened().back(), U(folder));
}

TEST_F(NybListTest, SameNamesDifferOnlyInTheCaseOfAnyLetter) {
  const struct {
    const char* listed;
    const char* added;
    bool same;
  } cases[] = {
      {"Report.txt", "REPORT.TXT", true},
      {"\xC3\x84rger.txt", "\xC3\xA4rger.txt", true},  // Ä ä
      {"\xCE\xA3\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1",
       true},  // Σοφία σοφία
      {"\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82", "\xD0\xBE\xD0\xA2\xD0\xA7\xD0\x81\xD0\xA2",
       true},                                          // Отчёт оТЧЁТ
      {"\xEF\xBC\xA1.txt", "\xEF\xBD\x81.txt", true},  // Ａ ａ
      {"\xC4\xB0stanbul", "istanbul", false},          // İ i
      {"\xC3\x84rger.txt", "Arger.txt", false},
  };
  // Each case gets its own folders l<n> and a<n>, and the list is emptied at the end of the case,
  // so only that case's entry can be found.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.added);
    const std::string tag = std::to_string(n++);
    const fs::path listed = root_ / ("l" + tag) / c.listed;
    const fs::path added = root_ / ("a" + tag) / c.added;
    testenv::WriteFile(listed, "x");
    fs::create_directories(added);  // a folder: its name is the last part of its path
    list_->AddFileEntry(Entry(listed));
    EXPECT_EQ(list_->FindSameName(*Entry(added)) != nullptr, c.same);
    list_->DeleteAllFileEntries(1);
  }
}

TEST_F(NybListTest, DropsReachTheDialogOnlyWhileTheListIsEnabled) {
  list_->Setup(nullptr);
  list_->StopCounting();
  std::vector<std::vector<std::u16string>> dropped;
  list_->SetParentHandler(
      [&](int id, uintptr_t, uintptr_t, const std::vector<std::u16string>* paths) {
        if (id == WM_LIST_DROPFILES && paths != nullptr) dropped.push_back(*paths);
      });
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/a b.txt")),
                QUrl(QStringLiteral("https://example.com/x.txt"))});
  // The drag-enter event is sent before the drop, as in a real drag, so the view can accept the
  // drag first.
  const auto drop = [&] {
    const QPoint at = list_->viewport()->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list_->viewport(), &enter);
    QDropEvent event(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list_->viewport(), &event);
  };
  // Before the StartAttachment reply the list is disabled.
  list_->setEnabled(false);
  drop();
  EXPECT_TRUE(dropped.empty());
  list_->setEnabled(true);
  drop();
  // Local files only, each path whole.
  ASSERT_EQ(dropped.size(), 1u);
  // The https URL is not passed on, and the local path arrives as one piece, space included.
  EXPECT_EQ(dropped[0], std::vector<std::u16string>{u"/tmp/a b.txt"});
}

// Here Setup leaves the counting thread running. A new folder row shows dashes and a 0 in
// UserRole+1 until it is counted. The thread then reports WM_LIST_BUSY 1,1 and WM_LIST_UPDATE 1
// with the entry number.
TEST_F(NybListTest, TheCountingThreadReportsBusyThenTheCountedEntry) {
  list_->Setup(nullptr);
  const UploadEntryPtr e = list_->AddFileEntry(Entry(Files("many", 3, 2)));
  QTreeWidgetItem* row = list_->FindRow(e->m_nNumber);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->text(2), QStringLiteral("--- / --- files"));
  EXPECT_EQ(row->data(0, Qt::UserRole + 1).toInt(), 0);
  ASSERT_TRUE(WaitFor([&] { return Seen(WM_LIST_UPDATE, 1, e->m_nNumber); }));
  EXPECT_TRUE(Seen(WM_LIST_BUSY, 1, 1));
  // Refreshing the row shows the result: 3 files of 2 bytes give "6Byte/3 files", and the row's
  // flag becomes 1.
  list_->UpdateEntryItem(row, *e);
  EXPECT_EQ(row->data(0, Qt::UserRole + 1).toInt(), 1);
  EXPECT_EQ(row->text(2), QStringLiteral("6Byte/3 files"));
  // A pass with nothing to count says so.
  ASSERT_TRUE(WaitFor([&] { return Seen(WM_LIST_BUSY, 1, 0); }));
  list_->StopCounting();
  EXPECT_FALSE(list_->counting());
}

TEST_F(NybListTest, ADeletionDuringALargeCountIsClean) {
  // With the names sorted, f5000 comes after thousands of other files, so the count is well under
  // way when it stops there.
  const fs::path big = Files("big", 20000);
  // The count is held at one file, after thousands of others (the listing
  // is sorted by name), until the entry has been deleted. Shared with the
  // counting thread, which may outlive this body when a check fails.
  struct Hold {
    std::u16string at;
    std::atomic<bool> taken{false};
    std::atomic<bool> reached{false};
    std::promise<void> open;
    // A shared future lets the counting thread wait on it. call_once lets both the test and
    // OpenAtEnd call Open, because a second set_value would throw.
    std::shared_future<void> opened = open.get_future().share();
    std::once_flag once;
    void Open() {
      std::call_once(once, [this] { open.set_value(); });
    }
  };
  const auto hold = std::make_shared<Hold>();
  hold->at = U(big / "f5000");
  nyb::EntryProbe probe;
  // exchange makes only the first open of f5000 block, so the probe stops the thread exactly once.
  // Every other path is only tested for opening.
  probe.openForReading = [hold](const std::u16string& path) {
    if (path == hold->at && !hold->taken.exchange(true)) {
      hold->reached = true;
      hold->opened.wait();
    }
    return platform::File::Open(path, platform::kAccessRead, platform::Disposition::kOpenExisting,
                                platform::kOpenNonBlocking)
        .IsValid();
  };
  nyb::SetEntryProbeForTesting(probe);
  // However a check below ends the case, the count goes on to its end.
  struct OpenAtEnd {
    std::shared_ptr<Hold> hold;
    // The destructor runs before TearDown destroys the list, so a failed check can never leave the
    // counting thread blocked while the list waits for it to stop.
    ~OpenAtEnd() { hold->Open(); }
  } const openAtEnd{hold};
  // Bounds only against a hang: listing and counting thousands of files
  // takes a moment, a loaded machine longer.
  constexpr int kHangMs = 120000;
  list_->Setup(nullptr);
  const UploadEntryPtr e = list_->AddFileEntry(Entry(big));
  const unsigned number = e->m_nNumber;
  // Once the thread is blocked, the entry is still being counted and more than ten files are
  // already behind it.
  ASSERT_TRUE(WaitFor([&] { return hold->reached.load(); }, kHangMs));
  EXPECT_EQ(e->m_bCounting.load(), 1);
  EXPECT_GT(e->m_nRunFileCount.load(), 10);
  // The list lets the entry go at once; the count holds its own reference.
  EXPECT_EQ(list_->DeleteFileEntry(number, 1), 1);
  EXPECT_EQ(list_->GetItemCount(), 0);
  EXPECT_EQ(list_->FindFileEntry(number), nullptr);
  EXPECT_EQ(e->m_bValid, 0);
  // The count stops at its next file and lets the entry go.
  hold->Open();
  // A use count of 1 means only this test still holds the entry. By then the thread has stopped
  // early, left the entry uncounted and posted no update for it.
  ASSERT_TRUE(WaitFor([&] { return e.use_count() == 1; }, kHangMs));
  EXPECT_EQ(e->m_bFilesCounted, 0);
  EXPECT_LT(e->m_nRunFileCount.load(), 20000);
  EXPECT_FALSE(Seen(WM_LIST_UPDATE, 1, number));
  list_->StopCounting();
  // The probe is cleared so later tests open their files the usual way.
  nyb::SetEntryProbeForTesting({});
}

}  // namespace

// The order the list had before rows went to their place directly: each new
// row appended, then every row sorted again (stable) by the current column.
class NybListOrderTest : public NybListTest {
 protected:
  // Counting stops here, so sizes change only when a test counts an entry itself.
  void SetUp() override {
    NybListTest::SetUp();
    list_->Setup(nullptr);
    list_->StopCounting();
  }

  // The reference order, giving -1, 0 or 1. For column 1, folders come before files, then names
  // compare by code unit, case included. Column 2 compares total sizes, with 0 for an entry not
  // yet counted. Any other column compares folder paths without case.
  static int Compare(const CUploadFileEntry& a, const CUploadFileEntry& b, int column) {
    switch (column) {
      case 1:
        if (a.m_nType != b.m_nType) return a.m_nType == CUploadFileEntry::kTypeFolder ? -1 : 1;
        return a.m_csName < b.m_csName ? -1 : (b.m_csName < a.m_csName ? 1 : 0);
      case 2: {
        const uint64_t s1 = a.m_bSizeCounted != 0 ? a.m_nTotalSize.load() : 0;
        const uint64_t s2 = b.m_bSizeCounted != 0 ? b.m_nTotalSize.load() : 0;
        return s1 < s2 ? -1 : (s2 < s1 ? 1 : 0);
      }
      default:
        return platform::CompareNoCase(a.GetFolderPath(), b.GetFolderPath());
    }
  }

  // Entry numbers of the rows in display order.
  std::vector<unsigned> Rows() const {
    std::vector<unsigned> numbers;
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
      numbers.push_back(list_->topLevelItem(i)->data(0, Qt::UserRole).toUInt());
    }
    return numbers;
  }

  // Counts the list-changed notices only; the counting thread sends its own updates with w set to
  // 1.
  size_t Updates() const {
    return static_cast<size_t>(
        std::count_if(messages_.begin(), messages_.end(),
                      [](const Message& m) { return m.id == WM_LIST_UPDATE && m.w == 0; }));
  }
};

// The size given to each item is -1 for the folders, and each folder gets 2 files of 5 bytes.
TEST_F(NybListOrderTest, EachNewRowLandsWhereAFullStableSortPutsIt) {
  // Ties in every column: the same name in two folders, equal sizes,
  // folders whose paths differ only in case; two folders, one counted
  // while the rows go in.
  const struct {
    const char* path;
    int size;  // -1: a folder
  } items[] = {{"p/b.txt", 3}, {"q/B.txt", 1}, {"P/b.txt", 1}, {"q/sub", -1}, {"q/a", 0},
               {"P/c.txt", 3}, {"p/sub", -1},  {"q/b.txt", 2}, {"P/a", 1},    {"p/B.txt", 2}};
  std::vector<fs::path> paths;
  for (const auto& item : items) {
    paths.push_back(root_ / item.path);
    if (item.size < 0) {
      Files(item.path, item.size == -1 ? 2 : 0, 5);
    } else {
      testenv::WriteFile(paths.back(), std::string(static_cast<size_t>(item.size), 'x'));
    }
  }
  const struct {
    int column;
    bool ascending;
  } sorts[] = {{1, true}, {1, false}, {2, true}, {2, false}, {3, true}, {3, false}};
  for (const auto& sort : sorts) {
    SCOPED_TRACE(std::to_string(sort.column) + (sort.ascending ? " ascending" : " descending"));
    list_->DeleteAllFileEntries(1);
    // SortByColumn moves to a new column in ascending order, and a second call on the same column
    // flips the direction. These two lines reach any column and direction from the current state.
    if (sort.column != list_->sortColumn()) list_->SortByColumn(sort.column);
    if (list_->sortAscending() != sort.ascending) list_->SortByColumn(sort.column);
    ASSERT_EQ(list_->sortColumn(), sort.column);
    std::vector<UploadEntryPtr> expected;
    for (size_t i = 0; i < paths.size(); ++i) {
      const UploadEntryPtr e = Entry(paths[i]);
      std::optional<CUploadFileList::Batch> batch;
      // Every second row goes in inside a batch that ends right after the add, so insertion under
      // a batch is checked too.
      if (i % 2 == 1) batch.emplace(*list_);
      list_->AddFileEntry(e);
      batch.reset();
      expected.push_back(e);
      // A stable sort of the entries in insertion order keeps tied rows in the order they were
      // added. For descending order the sign of Compare is flipped.
      std::stable_sort(expected.begin(), expected.end(), [&](const auto& a, const auto& b) {
        const int r = Compare(*a, *b, sort.column);
        return (sort.ascending ? r : -r) < 0;
      });
      std::vector<unsigned> numbers;
      for (const auto& x : expected) numbers.push_back(x->m_nNumber);
      ASSERT_EQ(Rows(), numbers) << "after " << paths[i];
      // The first folder is counted now, as the counting thread would: its
      // size counts from the next insertion on.
      if (i == 3) {
        // For i == 3 ("q/sub"), counting gives 2 files of 5 bytes, 10 bytes in all, and
        // UpdateEntryItem passes that size to the list.
        ASSERT_EQ(e->CountCountents(1, nullptr), 1);
        list_->UpdateEntryItem(list_->FindRow(e->m_nNumber), *e);
      }
    }
  }
}

// The expected result comes from scanning the entries from last to first and taking the first hit,
// so each search must return the last matching entry. "e/x/y" is listed twice to check this.
TEST_F(NybListOrderTest, OverlapsAndSameNamesAreTheLastAScanOfTheListFinds) {
  const char* const listed[] = {"d/Data", "d/Data/a/b.txt", "d/Dat",        "d/Data/ab",   "d/data",
                                "e/x/y",  "e/x/y",          "g/Report.TXT", "h/report.txt"};
  const char* const added[] = {"d/Data/a", "d/Data", "d/Data/a/b.txt", "d",      "d/Da",
                               "e",        "e/x",    "e/x/y",          "e/x/yz", "f/REPORT.txt",
                               "f/other",  "d/DATA"};
  const auto make = [&](const char* relative) {
    const fs::path p = root_ / relative;
    // Names with a dot become files; every other name becomes a folder.
    if (p.filename().string().find('.') != std::string::npos) {
      testenv::WriteFile(p, "x");
    } else {
      fs::create_directories(p);
    }
    return p;
  };
  for (const char* l : listed) list_->AddFileEntry(Entry(make(l)));
  const auto keyOf = [](const CUploadFileEntry& e) {
    // The reference treats an empty path as "/", so a root entry overlaps every path.
    return e.m_csPath.empty() ? std::u16string(u"/") : e.m_csPath;
  };
  const auto nameOf = [](const CUploadFileEntry& e) {
    // For a folder the name compared is the last part of its path.
    return platform::FoldCase(
        e.m_nType == CUploadFileEntry::kTypeFolder ? GetPathFileName(e.m_csPath) : e.m_csName);
  };
  const auto check = [&](const std::string& when) {
    for (const char* a : added) {
      SCOPED_TRACE(when + ": " + a);
      const UploadEntryPtr e = Entry(make(a));
      UploadEntryPtr overlapping;
      UploadEntryPtr same;
      for (int i = list_->GetItemCount() - 1; i >= 0; --i) {
        const UploadEntryPtr x = list_->GetFileEntryAt(i);
        if (!overlapping && PathsOverlap(keyOf(*e), keyOf(*x))) overlapping = x;
        if (!same && nameOf(*e) == nameOf(*x)) same = x;
      }
      EXPECT_EQ(list_->FindOverlapping(*e), overlapping);
      EXPECT_EQ(list_->FindSameName(*e), same);
    }
  };
  check("listed");
  // One of the two equal paths and a folder go; the others are still found.
  ASSERT_EQ(list_->DeleteFileEntry(list_->GetFileEntryAt(6)->m_nNumber, 1), 1);
  ASSERT_EQ(list_->DeleteFileEntry(list_->GetFileEntryAt(0)->m_nNumber, 1), 1);
  check("after two deletions");
  // The root holds every path.
  list_->AddFileEntry(Entry("/"));
  check("with the root");
  list_->DeleteAllFileEntries(1);
  // An empty list finds nothing.
  EXPECT_EQ(list_->FindOverlapping(*Entry(make("d/Data"))), nullptr);
  EXPECT_EQ(list_->FindSameName(*Entry(make("d/Data"))), nullptr);
}

// The files are added in reverse name order, so the entry order differs from the row order. Both
// orders are checked after the deletion.
TEST_F(NybListOrderTest, ManySelectedRowsGoInOnePassAndTheRestStayInOrder) {
  const struct {
    int rows;
    int step;  // every step-th row is selected
  } cases[] = {{10, 3}, {120, 2}, {60, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows, every " + std::to_string(c.step));
    list_->DeleteAllFileEntries(1);
    const fs::path folder = Files("many" + std::to_string(c.rows), c.rows);
    for (int i = c.rows - 1; i >= 0; --i) {
      list_->AddFileEntry(Entry(folder / ('f' + std::to_string(i))));
    }
    std::vector<unsigned> kept;
    std::vector<UploadEntryPtr> gone;
    std::vector<unsigned> keptEntries;
    for (int i = 0; i < c.rows; ++i) {
      QTreeWidgetItem* row = list_->topLevelItem(i);
      const unsigned number = row->data(0, Qt::UserRole).toUInt();
      // With 10 rows and a step of 3, rows 0, 3, 6 and 9 go and six stay. A step of 1 selects
      // every row and empties the list.
      if (i % c.step == 0) {
        row->setSelected(true);
        gone.push_back(list_->FindFileEntry(number));
      } else {
        kept.push_back(number);
      }
    }
    // Kept numbers are collected in entry order, which is the order the entries must keep.
    for (int i = 0; i < list_->GetItemCount(); ++i) {
      const unsigned number = list_->GetFileEntryAt(i)->m_nNumber;
      if (std::find(kept.begin(), kept.end(), number) != kept.end()) keptEntries.push_back(number);
    }
    // Earlier messages are cleared, so Updates counts only what the deletion sends.
    messages_.clear();
    list_->DeleteSelectedEntries();
    EXPECT_EQ(Rows(), kept);
    std::vector<unsigned> entries;
    for (int i = 0; i < list_->GetItemCount(); ++i)
      entries.push_back(list_->GetFileEntryAt(i)->m_nNumber);
    EXPECT_EQ(entries, keptEntries);
    EXPECT_TRUE(list_->selectedItems().isEmpty());
    // The dialog hears of it once.
    EXPECT_EQ(Updates(), 1u);
    for (const UploadEntryPtr& e : gone) {
      EXPECT_EQ(e->m_bValid, 0);
      EXPECT_EQ(list_->FindRow(e->m_nNumber), nullptr);
      EXPECT_EQ(list_->FindFileEntry(e->m_nNumber), nullptr);
      EXPECT_EQ(list_->FindOverlapping(*e), nullptr);
      EXPECT_EQ(list_->FindSameName(*e), nullptr);
    }
    for (unsigned number : kept) {
      ASSERT_NE(list_->FindRow(number), nullptr);
      EXPECT_EQ(list_->FindRow(number)->data(0, Qt::UserRole).toUInt(), number);
      // A kept entry still overlaps itself, so it must still be found.
      EXPECT_NE(list_->FindOverlapping(*list_->FindFileEntry(number)), nullptr);
    }
  }
}

// Rows f0, f2, f4 and f6 are listed first, and the batch adds f1, f3 and f5 between them.
TEST_F(NybListOrderTest, ABatchUpdatesTheDialogOnceAndFirstBeforeABox) {
  const fs::path folder = Files("batch", 8);
  for (int i = 0; i < 4; ++i) list_->AddFileEntry(Entry(folder / ('f' + std::to_string(i * 2))));
  // A drop keeps the selection: rows 0 and 2 (f0 and f4).
  list_->topLevelItem(0)->setSelected(true);
  list_->topLevelItem(2)->setSelected(true);
  const auto selectedNames = [&] {
    std::vector<std::u16string> names;
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
      if (list_->topLevelItem(i)->isSelected())
        names.push_back(list_->topLevelItem(i)->text(1).toStdU16String());
    }
    return names;
  };
  const std::vector<std::u16string> selected = {u"f0", u"f4"};
  ASSERT_EQ(selectedNames(), selected);
  messages_.clear();
  size_t updatesAtTheBox = 0;
  std::vector<std::u16string> selectedAtTheBox;
  // The callback runs while the box is up and records what the dialog has heard by then.
  modal_.box(ui::kIdOk).during([&](const ui::ModalQuestion&) {
    updatesAtTheBox = Updates();
    selectedAtTheBox = selectedNames();
  });
  {
    CUploadFileList::Batch batch(*list_);
    list_->AddFileEntry(Entry(folder / "f1"));
    list_->AddFileEntry(Entry(folder / "f3"));
    EXPECT_EQ(Updates(), 0u);
    // The box goes through the current modal, which is modal_, and takes its OK answer. The
    // pending update is sent just before the box, with the selection still in place.
    ui::Modal::Current().box(u"a question", u"", ui::kBoxOk);
    list_->AddFileEntry(Entry(folder / "f5"));
    // After the box a new add inside the same batch sends nothing more; ending the batch sends the
    // second update.
    EXPECT_EQ(Updates(), 1u);
  }
  EXPECT_EQ(updatesAtTheBox, 1u);
  EXPECT_EQ(selectedAtTheBox, selected);
  EXPECT_EQ(Updates(), 2u);
  EXPECT_EQ(selectedNames(), selected);
  EXPECT_EQ(Names(),
            (std::vector<std::u16string>{u"f0", u"f1", u"f2", u"f3", u"f4", u"f5", u"f6"}));
}
