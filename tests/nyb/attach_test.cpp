// The upload dialog's entries, in process from the start URL against
// tessaro-peer: picks and drops with their refusals, the totals while the
// counting thread works, the forbidden-files dialog, the limits Attach
// checks, and the whole road to PushAttachments.

#include <sys/stat.h>

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <algorithm>
#include <filesystem>
#include <set>

#include "common/kvRegisteredUploads.h"
#include "nyb/FileUploadDlg.h"
#include "nyb/TessaroNybApp.h"
#include "nyb/TessaroNybDoc.h"
#include "nyb/UploadFileList.h"
#include "platform/text.h"
#include "tests/nyb/nyb_fixture.h"
#include "tests/support/program_run.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using nybtest::json;

// Converts the path's narrow string, taken as UTF-8, into the UTF-16 the dialog works with.
std::u16string U(const fs::path& p) { return platform::Utf8ToUtf16(p.string()); }

class NybAttachTest : public NybAppTest {
 protected:
  void SetUp() override {
    NybAppTest::SetUp();
    // Each test gets a fresh folder of its own for the files and folders it creates.
    root_ = testenv::MakeDir("files");
  }

  // The peer with these StartAttachment values, and the panel ready.
  void StartWith(json element, const std::string& extra = "") {
    // Every start reply sent through StartWith carries localWorkKSize 0, overriding any value the
    // caller put in element.
    element["localWorkKSize"] = 0;
    // The peer is started first because the start URL points at its server.
    ASSERT_TRUE(peer_.Start({{"StartAttachment", {{"element", element}}}})) << peer_.error();
    ASSERT_TRUE(Start(nybtest::StartUrl(peer_.ServerUrl(), extra)));
    ASSERT_TRUE(WaitStarted());
    // An enabled Refer button is the sign that the panel is ready for picks.
    ASSERT_TRUE(Dialog()->GetDlgItem(CFileUploadDlg::kRefer)->isEnabled());
  }

  fs::path File(const fs::path& relative, size_t size = 1) {
    testenv::WriteFile(root_ / relative, std::string(size, 'x'));
    return root_ / relative;
  }
  fs::path Folder(const fs::path& relative, int files = 0) {
    fs::create_directories(root_ / relative);
    // The files are named f0, f1, … and hold 1 byte each, so a folder of n files totals n bytes.
    // The totals checks below rely on this, for example "2Byte / 2 files".
    for (int i = 0; i < files; ++i) File(relative / ('f' + std::to_string(i)));
    return root_ / relative;
  }

  CUploadFileList& List() { return Dialog()->list(); }

  // Picks through the Refer button; `then` queues the answers to what the
  // pick leads to (answers are taken in order).
  void PickIn(const fs::path& folder, std::vector<std::u16string> names,
              const std::function<void()>& then = {}) {
    // The picker's answer is queued before the click, because the click consumes queued answers in
    // order: first the pick, then whatever `then` adds.
    modal_.pick(ui::FilesOrFolders{U(folder), std::move(names)});
    if (then) then();
    Dialog()->OnBnClickedBtnFile();
  }
  void Pick(const fs::path& path, const std::function<void()>& then = {}) {
    PickIn(path.parent_path(), {U(path.filename())}, then);
  }
  std::function<void()> Box() {
    return [this] { modal_.box(ui::kIdOk); };
  }
  std::function<void()> DialogAnswer(int answer) {
    return [this, answer] { modal_.dialog(answer); };
  }

  // Drops file URLs of the paths on the list's viewport.
  void Drop(const std::vector<fs::path>& paths) {
    QMimeData data;
    QList<QUrl> urls;
    for (const auto& p : paths) urls.push_back(QUrl::fromLocalFile(QString::fromStdString(p)));
    data.setUrls(urls);
    QWidget* viewport = List().viewport();
    const QPoint at = viewport->rect().center();
    // The drag-enter must be accepted, or the viewport would not take the drop that follows; the
    // assertion checks this first.
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &drop);
  }

  bool WaitCounted() {
    return WaitFor([&] {
      // Done means both the file count and the size count have finished and the dialog shows no
      // busy state; WaitFor polls until then.
      return List().IsAllFilesCounted() != 0 && List().IsAllSizeCounted() != 0 && !Dialog()->busy();
    });
  }

  std::vector<std::u16string> Paths() {
    std::vector<std::u16string> paths;
    for (int i = 0; i < List().GetItemCount(); ++i)
      paths.push_back(List().GetFileEntryAt(i)->m_csPath);
    return paths;
  }

  fs::path root_;
};

struct LimitCase {
  const char* name;
  json limits;
  std::vector<std::pair<std::string, size_t>> files;  // entries: name and size
  int folderFiles;                                    // a folder entry of this many files
  // The resource id of the expected refusal text, which is compared with suffix appended to it.
  uint32_t text;                                      // 0: the push is sent
  std::u16string suffix;
};

// Lets gtest print the case name instead of raw bytes.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class NybLimitTest : public NybAttachTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(NybLimitTest, AttachChecksTheLimitsOfTheStartReply) {
  const LimitCase& c = GetParam();
  StartWith(c.limits);
  // A box answer is queued only when a refusal message is expected.
  if (c.text != 0) modal_.box(ui::kIdOk);
  for (const auto& [name, size] : c.files) {
    std::u16string path = U(File(name, size));
    // The entries go straight into the list, skipping the checks a pick would run.
    List().AddFileEntry(std::make_shared<nyb::CUploadFileEntry>(path, u""));
  }
  if (c.folderFiles > 0) {
    std::u16string path = U(Folder("folder", c.folderFiles));
    List().AddFileEntry(std::make_shared<nyb::CUploadFileEntry>(path, u""));
  }
  ASSERT_TRUE(WaitCounted());
  Dialog()->OnBnClickedBtnAttach();
  if (c.text == 0) {
    EXPECT_NE(g_pPendingRequest, nullptr);
    EXPECT_EQ(peer_.WaitForEntries("PushAttachments", 1).size(), 1u);
    EXPECT_EQ(BoxCount(), 0u);
  } else {
    EXPECT_EQ(BoxText(0), nybtest::ResText("en", c.text) + c.suffix);
    EXPECT_EQ(g_pPendingRequest, nullptr);
    EXPECT_FALSE(Dialog()->pushing());
    EXPECT_TRUE(peer_.Entries("PushAttachments").empty());
  }
}

// uploadMaxKSize 1024 is 1048576 bytes. 1048575 + 1 lands exactly on it and passes, while 1048576
// + 1 is one over and is refused with "1.00MB". Three entries pass a limit of 3 and four are
// refused. A folder of 10 files passes a limit of 10 and one more file makes 11. In "zero", every
// limit at 0 lets an oversized set through, so 0 imposes no limit.
INSTANTIATE_TEST_SUITE_P(
    Limits, NybLimitTest,
    ::testing::Values(
        LimitCase{"entries_3", {{"uploadMaxEntry", 3}}, {{"a", 1}, {"b", 1}, {"c", 1}}, 0, 0, u""},
        LimitCase{"entries_4",
                  {{"uploadMaxEntry", 3}},
                  {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}},
                  0,
                  1061,
                  u"3"},
        LimitCase{"size_exact", {{"uploadMaxKSize", 1024}}, {{"a", 1048575}, {"b", 1}}, 0, 0, u""},
        LimitCase{"size_over",
                  {{"uploadMaxKSize", 1024}},
                  {{"a", 1048576}, {"b", 1}},
                  0,
                  1062,
                  u"1.00MB"},
        LimitCase{"files_10", {{"uploadMaxNumFiles", 10}}, {}, 10, 0, u""},
        LimitCase{"files_11", {{"uploadMaxNumFiles", 10}}, {{"a", 1}}, 10, 1076, u"10"},
        LimitCase{"zero",
                  {{"uploadMaxEntry", 0}, {"uploadMaxKSize", 0}, {"uploadMaxNumFiles", 0}},
                  {{"a", 1048577}, {"b", 1}, {"c", 1}, {"d", 1}},
                  3,
                  0,
                  u""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NybAttachTest, TotalsFollowTheCountAndAttachWaitsForIt) {
  StartWith(json::object());
  EXPECT_EQ(Dialog()->totalsText(), u"");
  // 1536 bytes is shown as 1536 / 1024 = 1.50KB.
  Pick(File("one.txt", 1536));
  ASSERT_TRUE(WaitCounted());
  EXPECT_EQ(Dialog()->totalsText(), u"Total: 1.50KB / 1 file");
  EXPECT_TRUE(Dialog()->GetDlgItem(CFileUploadDlg::kSubmit)->isEnabled());

  // A folder whose count is held back: both parts unknown, and Attach waits.
  std::u16string path = U(Folder("held", 2));
  const auto held = std::make_shared<nyb::CUploadFileEntry>(path, u"");
  // Taken before the counting thread can see the entry.
  held->m_hMutex.lock();
  List().AddFileEntry(held);
  // Called directly to refresh the totals, because the held entry's count cannot finish and send
  // its own update.
  Dialog()->OnUpdateFileList(0, 0);
  EXPECT_EQ(Dialog()->totalsText(), u"Total: --- / --- file");
  modal_.box(ui::kIdOk);
  // Attach is refused while any entry is still uncounted.
  Dialog()->OnBnClickedBtnAttach();
  EXPECT_EQ(BoxText(0), nybtest::ResText("en", 1063));
  EXPECT_FALSE(Dialog()->pushing());
  // Releasing the mutex lets the counting thread finish the held folder.
  held->m_hMutex.unlock();
  ASSERT_TRUE(WaitCounted());
  Dialog()->OnUpdateFileList(0, 0);
  // 1536 + 2 = 1538 bytes still rounds to 1.50KB, and 1 + 2 gives 3 files.
  EXPECT_EQ(Dialog()->totalsText(), u"Total: 1.50KB / 3 files");
  QTreeWidgetItem* row = List().FindRow(held->m_nNumber);
  ASSERT_NE(row, nullptr);
  // Column 2 of the folder's row shows its own size and file count.
  EXPECT_EQ(row->text(2), QStringLiteral("2Byte/2 files"));
  EXPECT_TRUE(peer_.Entries("PushAttachments").empty());
}

TEST_F(NybAttachTest, TheBusyIconTakesTheTotalsPlaceOnlyWhileACountRuns) {
  StartWith(json::object());
  CFileUploadDlg* dlg = Dialog();
  QWidget* totals = dlg->GetDlgItem(CFileUploadDlg::kTotals);
  QWidget* icon = dlg->GetDlgItem(CFileUploadDlg::kBusyIcon);
  QWidget* busyText = dlg->GetDlgItem(CFileUploadDlg::kBusyText);
  // Visibility of the totals is checked only when there is text to show.
  const auto expectIdle = [&](const std::u16string& text) {
    EXPECT_FALSE(dlg->busy());
    EXPECT_EQ(dlg->totalsText(), text);
    if (!text.empty()) {
      EXPECT_TRUE(totals->isVisibleTo(dlg));
    }
    EXPECT_FALSE(icon->isVisibleTo(dlg));
    EXPECT_FALSE(dlg->timers().isActive(CFileUploadDlg::kTimerBusy));
  };
  {
    SCOPED_TRACE("before any entry");
    expectIdle(u"");
  }
  {
    SCOPED_TRACE("after a count of the counting thread");
    Pick(Folder("first", 2));
    ASSERT_TRUE(WaitCounted());
    expectIdle(u"Total: 2Byte / 2 files");
    EXPECT_EQ(dlg->busyText(), u"Counting Folder ....");
    EXPECT_FALSE(busyText->isVisibleTo(dlg));
  }

  // The counting thread's messages one by one, the thread itself stopped.
  List().StopCounting();
  std::u16string path = U(Folder("second", 3));
  // AddFileEntry returns the added entry, which is used below for the manual count.
  const auto second = List().AddFileEntry(std::make_shared<nyb::CUploadFileEntry>(path, u""));
  {
    SCOPED_TRACE("an entry waiting for its count");
    expectIdle(u"Total: --- / --- file");
  }
  // Simulates the counting thread's "busy started" message.
  dlg->OnListBusy(1, 1);
  {
    SCOPED_TRACE("while the count runs");
    EXPECT_TRUE(dlg->busy());
    EXPECT_FALSE(totals->isVisibleTo(dlg));
    EXPECT_TRUE(icon->isVisibleTo(dlg));
    EXPECT_FALSE(busyText->isVisibleTo(dlg));
    EXPECT_EQ(dlg->timers().period(CFileUploadDlg::kTimerBusy), 200u);
    // Each tick shows the next of the six pictures.
    const int first = dlg->busyIndex();
    // Seven ticks wrap past the six pictures: tick 6 is back at first, and tick 7 lands on first +
    // 1.
    for (int tick = 1; tick <= 7; ++tick) {
      ASSERT_TRUE(dlg->timers().fire(CFileUploadDlg::kTimerBusy));
      EXPECT_EQ(dlg->busyIndex(), (first + tick) % 6);
    }
    // Counts the folder on this thread, since the counting thread is stopped, and then delivers
    // the update message by hand.
    ASSERT_EQ(second->CountCountents(1, nullptr), 1);
    dlg->OnUpdateFileList(1, second->m_nNumber);
    // 2 bytes in "first" plus 3 in "second" give 5 bytes in 5 files.
    EXPECT_EQ(dlg->totalsText(), u"Total: 5Byte / 5 files");
    // The text is updated, but the totals stay hidden until the busy state ends.
    EXPECT_FALSE(totals->isVisibleTo(dlg));
  }
  dlg->OnListBusy(1, 0);
  {
    SCOPED_TRACE("after the count");
    expectIdle(u"Total: 5Byte / 5 files");
  }
}

TEST_F(NybAttachTest, TheTotalsCountOnlyTheEntriesLeftAfterARemoval) {
  StartWith({{"uploadNGFileList", ".exe"}});
  Pick(File("a.txt", 3));
  // A single file is counted during the pick, so its totals are correct without waiting for the
  // counting thread.
  EXPECT_EQ(Dialog()->totalsText(), u"Total: 3Byte / 1 file");
  // A file whose own name is forbidden: the forbidden-files dialog's
  // Cancel takes it out again at once.
  Pick(File("x.exe", 5), DialogAnswer(ui::kIdCancel));
  EXPECT_EQ(Paths(), std::vector<std::u16string>{U(root_ / "a.txt")});
  EXPECT_EQ(Dialog()->totalsText(), u"Total: 3Byte / 1 file");
  EXPECT_TRUE(Dialog()->GetDlgItem(CFileUploadDlg::kTotals)->isVisibleTo(Dialog()));
}

TEST_F(NybAttachTest, TheDeleteButtonAsksThenDeletesTheSelectedRows) {
  StartWith(json::object());
  Pick(File("a.txt", 1));
  Pick(File("b.txt", 2));
  Pick(File("c.txt", 4));
  auto* del = qobject_cast<QPushButton*>(Dialog()->GetDlgItem(CFileUploadDlg::kDelete));
  // With no rows selected, Delete stays disabled.
  EXPECT_FALSE(del->isEnabled());
  const auto select = [&](std::vector<int> rows) {
    for (int r : rows) List().topLevelItem(r)->setSelected(true);
  };
  select({0, 2});
  EXPECT_TRUE(del->isEnabled());
  // Cancel keeps every row and clears the selection.
  modal_.box(ui::kIdCancel);
  QTest::mouseClick(del, Qt::LeftButton);
  ASSERT_EQ(BoxCount(), 1u);
  // The last record is the box that Delete just opened.
  const ui::ModalQuestion q = modal_.records().back().question;
  EXPECT_EQ(q.text, nybtest::ResText("en", 1102));
  EXPECT_EQ(q.caption, u"Delete");
  EXPECT_EQ(q.style, 0x31u);  // OK and Cancel, exclamation
  EXPECT_EQ(List().GetItemCount(), 3);
  EXPECT_TRUE(List().selectedItems().isEmpty());
  EXPECT_FALSE(del->isEnabled());
  // OK deletes the selected rows, and the totals follow.
  select({0, 2});
  modal_.box(ui::kIdOk);
  QTest::mouseClick(del, Qt::LeftButton);
  EXPECT_EQ(BoxText(1), nybtest::ResText("en", 1102));
  EXPECT_EQ(Paths(), std::vector<std::u16string>{U(root_ / "b.txt")});
  EXPECT_EQ(Dialog()->totalsText(), u"Total: 2Byte / 1 file");
  EXPECT_FALSE(del->isEnabled());
}

TEST_F(NybAttachTest, PicksRefuseOverlapsSameNamesAndOverlongPaths) {
  StartWith(json::object());
  const fs::path a = File("a/report.txt");
  Pick(a);
  ASSERT_EQ(Paths().size(), 1u);
  // The same path, a folder holding it, and the same name elsewhere.
  Pick(a, Box());
  Pick(root_ / "a", Box());
  // The name differs from report.txt only in case and still counts as the same name, which has a
  // text of its own.
  Pick(File("b/REPORT.txt"), Box());
  EXPECT_EQ(BoxText(0), nybtest::ResText("en", 1101));
  EXPECT_EQ(BoxText(1), nybtest::ResText("en", 1101));
  EXPECT_EQ(BoxText(2), nybtest::ResText("en", 1105));
  EXPECT_EQ(Paths(), std::vector<std::u16string>{U(a)});

  // A picked path of 256 units: it and the items after it are skipped.
  const fs::path base = Folder(fs::path("long") / std::string(150, 'p'));
  Folder(base / "q");
  // The name length is chosen so that base + '/' + name comes to exactly 256.
  const fs::path longest = base / std::string(256 - base.string().size() - 1, 'z');
  fs::create_directories(longest);
  ASSERT_EQ(longest.string().size(), 256u);
  // One box is shown, and neither the long folder nor the "q" after it is added.
  PickIn(base, {U(longest.filename()), u"q"}, Box());
  EXPECT_EQ(BoxText(3), nybtest::ResText("en", 1068));
  EXPECT_EQ(Paths().size(), 1u);
}

TEST_F(NybAttachTest, TheHiddenFolderPickAddsAFolderWithoutChecks) {
  StartWith(json::object());
  const fs::path folder = Folder("picked", 2);
  modal_.folder(U(folder));
  Dialog()->OnBnClickedBtnFolder();
  // The same folder again: no overlap check on this way.
  modal_.folder(U(folder));
  Dialog()->OnBnClickedBtnFolder();
  // nullopt answers the folder chooser as if nothing was chosen. Nothing is added, but the
  // question is still recorded, which makes the third record.
  modal_.folder(std::nullopt);
  Dialog()->OnBnClickedBtnFolder();
  // The same folder appears twice, because this path runs no overlap check.
  EXPECT_EQ(Paths(), (std::vector<std::u16string>{U(folder), U(folder)}));
  const auto records = modal_.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].question.caption, u"Select upload target folder.");
  EXPECT_EQ(records[0].question.style, 0x4041u);
}

TEST_F(NybAttachTest, DropsAddLocalFilesAndStopAtAnOverlongName) {
  StartWith(json::object());
  const fs::path first = File("first.txt");
  // A name of 86 × 3 = 258 units. The path is never created.
  const fs::path second = root_ / (std::string(86 * 3, 'n'));
  modal_.box(ui::kIdOk);
  Drop({first, second, File("third.txt")});
  // Only the first path is added; the drop stops at the overlong name, so "third.txt" is never
  // reached.
  EXPECT_EQ(Paths(), std::vector<std::u16string>{U(first)});
  EXPECT_EQ(BoxText(0), nybtest::ResText("en", 1074) + u"\n\n" + U(second));
  // A path that names nothing adds nothing.
  modal_.box(ui::kIdOk);
  Drop({root_ / "gone"});
  EXPECT_EQ(Paths().size(), 1u);
  // The missing path is named after the message text, separated by a blank line.
  EXPECT_EQ(BoxText(1), nybtest::ResText("en", 1064) + u"\n\n" + U(root_ / "gone"));
}

TEST_F(NybAttachTest, TheForbiddenFilesDialogKeepsOrRemovesTheEntry) {
  StartWith({{"uploadNGFileList", ".exe"}});
  File("keep/a.txt", 3);
  File("keep/x.exe", 5);
  File("drop/b.txt", 3);
  File("drop/y.exe", 5);
  // OK keeps the folder but leaves x.exe out of its counts.
  Pick(root_ / "keep", DialogAnswer(ui::kIdOk));
  ASSERT_TRUE(WaitCounted());
  ASSERT_TRUE(WaitFor([&] { return modal_.answersLeft() == 0; }));
  ASSERT_EQ(Paths().size(), 1u);
  const auto kept = List().GetFileEntryAt(0);
  // Only a.txt is counted: 1 file of 3 bytes, with the 5-byte x.exe excluded.
  EXPECT_EQ(kept->m_nFileCount, 1);
  EXPECT_EQ(kept->m_nTotalSize, 3u);
  Pick(root_ / "drop", DialogAnswer(ui::kIdCancel));
  // After Cancel, the "drop" entry leaves the list again, so the wait is for the answer and for
  // the list to shrink back to one.
  ASSERT_TRUE(WaitFor([&] { return modal_.answersLeft() == 0 && Paths().size() == 1; }));
  EXPECT_EQ(Paths(), std::vector<std::u16string>{U(root_ / "keep")});
  const auto records = modal_.records();
  // Two picks and two forbidden-files dialogs make four records.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[1].question.kind, ui::ModalKind::kDialog);
  EXPECT_EQ(records[1].question.caption, u"Confirm Forbidden Files");
  const auto& rows = records[1].question.description.rows;
  ASSERT_EQ(rows.size(), 3u);
  // The row for the forbidden file starts with its name, its size and the reason, separated by
  // tabs.
  EXPECT_EQ(rows[2].rfind(u"x.exe\t5Byte\tProhibited file type\t", 0), 0u);
}

TEST_F(NybAttachTest, PathsThatCannotBeRegisteredAreNotPushed) {
  StartWith(json::object());
  // A store folder open to others fails the owner check.
  const fs::path folder = CkvRegisteredUploads::FolderPath();
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0777);
  Pick(File("a.txt"));
  ASSERT_TRUE(WaitCounted());
  modal_.box(ui::kIdOk);
  Dialog()->OnBnClickedBtnAttach();
  EXPECT_NE(BoxText(0).find(u"registered"), std::u16string::npos);
  EXPECT_FALSE(Dialog()->pushing());
  EXPECT_EQ(g_pPendingRequest, nullptr);
  EXPECT_TRUE(peer_.Entries("PushAttachments").empty());
  // The failed registration is also logged as an error.
  EXPECT_NE(testenv::ReadFile(testenv::LogFolder() / "TessaroNYB.log").find(" ERROR "),
            std::string::npos);
}

TEST_F(NybAttachTest, TheWholeRoadPushesTheEntriesLastFirstAndCloses) {
  StartWith({{"uploadNGFileList", ".exe"},
             {"strParams", json::array({{{"key", "ticket"}, {"value", "T-9"}}})}});
  // A 7-byte file with a non-ASCII name, to check that the pushed name and path survive encoding.
  const fs::path file = File("月報.txt", 7);
  File("docs/a.txt", 3);
  File("docs/sub/b.txt", 4);
  // "docs" holds 3 + 4 = 7 bytes in 2 allowed files. run.exe (9 bytes) is forbidden and is left
  // out when the dialog is answered OK.
  File("docs/run.exe", 9);
  Pick(file);
  Pick(root_ / "docs", DialogAnswer(ui::kIdOk));
  ASSERT_TRUE(WaitCounted());
  ASSERT_TRUE(WaitFor([&] { return modal_.answersLeft() == 0; }));
  Dialog()->OnBnClickedBtnAttach();
  const auto pushes = peer_.WaitForEntries("PushAttachments", 1);
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0]["note"]["signature"], "ok");
  const json body = json::parse(pushes[0]["body"].get<std::string>());
  // The expected order is "docs" before the file: the entry picked last is pushed first.
  const json expected = json::parse(R"([
    {"path":")" + (root_ / "docs").string() +
                                    R"(","name":"docs","size":7,"numFiles":2,
     "extension":"","type":"d"},
    {"path":")" + file.string() + R"(","name":"月報.txt","size":7,"numFiles":1,
     "extension":"txt","type":"f"}])");
  ASSERT_EQ(body["files"].size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // Only the expected keys are compared, so extra keys in a pushed entry do not fail the test.
    for (const auto& [key, value] : expected[i].items()) {
      EXPECT_EQ(body["files"][i][key], value) << i << " " << key;
    }
  }
  EXPECT_EQ(body["strParams"], json::parse(R"([{"key":"ticket","value":"T-9"}])"));
  // Both paths are registered for the delivery.
  std::set<std::pair<std::u16string, char16_t>> registered;
  for (const auto& r : CkvRegisteredUploads::Read()) {
    // Only the records for this test's delivery are kept, so anything else in the store is
    // ignored.
    if (r.deliveryId == platform::Utf8ToUtf16(nybtest::kDeliveryId))
      registered.emplace(r.path, r.type);
  }
  EXPECT_EQ(registered, (std::set<std::pair<std::u16string, char16_t>>{{U(root_ / "docs"), u'd'},
                                                                       {U(file), u'f'}}));
  ASSERT_TRUE(WaitClosed());
  EXPECT_EQ(List().GetItemCount(), 0);
  const auto& history = Dialog()->timers().history();
  // The close timer started with a 1500 ms period is evidence that the dialog closed on its own
  // after the push.
  EXPECT_TRUE(std::any_of(history.begin(), history.end(), [](const auto& c) {
    return c.id == CFileUploadDlg::kTimerClose && c.periodMs == 1500;
  }));
}

}  // namespace

namespace {

// Then the real transfer manager for the same delivery: it uploads what the
// panel registered and skips a path the server adds that nobody registered.
TEST_F(NybAttachTest, TheTransferManagerUploadsWhatWasRegisteredAndSkipsTheRest) {
  // The store that the panel writes here and the program reads below.
  const testenv::ProgramTree tree = testenv::MakeProgramTree("qox", testenv::DevelopmentSecret());
  ::setenv("XDG_STATE_HOME", tree.StateHome().c_str(), 1);
  // The upload destination that the peer hands to the transfer program.
  const fs::path stored = testenv::MakeDir("stored");
  // This file is never picked; the peer adds it through extraFiles, so it has no registration.
  const fs::path stranger = File("stranger.txt", 5);
  const json upload = {{"connectTimeOutSec", 10},       {"sendTimeOutSec", 60},
                       {"recvTimeOutSec", 60},          {"transferRetryCount", 3},
                       {"transferRetryIntervalSec", 1}, {"sendDivSize", 65536}};
  const json extra = {{"path", stranger.string()},
                      {"name", "stranger.txt"},
                      {"size", 5},
                      {"numFiles", 1},
                      {"extension", "txt"},
                      {"type", "f"}};
  ASSERT_TRUE(peer_.Start(
      {{"StartAttachment", {{"element", {{"localWorkKSize", 0}}}}},
       {"StartUpload", {{{"element", upload}}}}},
      {{"extraFiles", json::array({extra})}, {"sessionCookie", "sid"}},
      {{"uploadDir", stored.string()}, {"transferAvailable", 1 << 20}, {"cookie", "sid"}}))
      << peer_.error();
  ASSERT_TRUE(Start(nybtest::StartUrl(peer_.ServerUrl())));
  ASSERT_TRUE(WaitStarted());
  const fs::path file = File("月報.txt", 7);
  File("docs/a.txt", 3);
  File("docs/sub/b.txt", 4);
  Pick(file);
  Pick(root_ / "docs");
  ASSERT_TRUE(WaitCounted());
  Dialog()->OnBnClickedBtnAttach();
  ASSERT_EQ(peer_.WaitForEntries("PushAttachments", 1).size(), 1u);
  ASSERT_TRUE(WaitClosed());

  // Makes the transfer program quit after completion, so Wait returns a status.
  testenv::WriteFile(tree.SettingsFolder() / "TessaroQox.ini",
                     "[QOXDIALOG]\nQUITAFTERCOMPLETE=1\n");
  testenv::ProgramRun run;
  ASSERT_TRUE(run.Start(tree, testenv::BinDir() / "TessaroQox",
                        {"tessaro-qox://start/?serverurl=" + nybtest::Escape(peer_.ServerUrl()) +
                         "&sessionid=" + nybtest::Escape(nybtest::kSessionId) +
                         "&deliveryid=" + nybtest::kDeliveryId + "&lang=en"}));
  const int status = run.Wait(150000);
  const std::string log = testenv::ReadFile(tree.LogFolder() / "TessaroQOX.log");
  // The program's log is printed when the exit status is not 0.
  ASSERT_EQ(status, 0) << log;

  EXPECT_EQ(testenv::ReadFile(stored / "月報.txt"), testenv::ReadFile(file));
  EXPECT_EQ(testenv::ReadFile(stored / "docs" / "a.txt"), testenv::ReadFile(root_ / "docs/a.txt"));
  EXPECT_EQ(testenv::ReadFile(stored / "docs" / "sub" / "b.txt"),
            testenv::ReadFile(root_ / "docs/sub/b.txt"));
  std::set<std::string> names;
  // The full listing of the stored folder proves that nothing else arrived, the stranger included.
  for (const auto& e : fs::recursive_directory_iterator(stored)) {
    names.insert(fs::relative(e.path(), stored).string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"月報.txt", "docs", "docs/a.txt", "docs/sub",
                                          "docs/sub/b.txt"}));
  EXPECT_EQ(peer_.Entries("EndUpload").size(), 1u);
  // The stranger is listed as skipped.
  EXPECT_NE(log.find("A file is skipped (" + stranger.string() + ")"), std::string::npos) << log;
}

}  // namespace
