// The detail dialog on its real widgets (offscreen): the texts and formats
// of a row as it stood when the dialog opened, the upload's file list and
// the Open button.

#include <QPushButton>
#include <QTest>
#include <ctime>
#include <filesystem>

#include "common/kvMessage.h"
#include "common/kvStrUtil.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "qox/DetailDlg.h"
#include "qox/DetailFileList.h"
#include "testing/ui/ScriptedModal.h"
#include "tests/qox/qox_fixture.h"
#include "tests/support/test_env.h"
#include "transfer/engine/CPexTransportParam.h"
#include "transfer/engine/CTransportFileEntry.h"
#include "transfer/engine/CUploadFileEntry.h"
#include "ui/Shell.h"

namespace {

namespace fs = std::filesystem;

// A fixed "now" for the rows' elapsed times.
constexpr int64_t kNow = 1781000000;

// Formats with localtime_r, so the expected dates follow the time zone of the machine running the
// tests, as the dialog's own texts are expected to.
std::u16string LocalText(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  localtime_r(&t, &local);
  char text[32];
  strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return platform::Utf8ToUtf16(text);
}

// Lets QString texts from the widgets be compared with UTF-16 strings.
std::u16string Q16(const QString& s) { return s.toStdU16String(); }

class DetailTest : public ui::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // The wall clock is fixed at kNow, so a row with no completion time is measured against it.
    // TearDown clears it so no later test sees a fake clock.
    platform::SetFakeWallClock(platform::UnixTimeToFileTime(kNow, 0));
  }
  void TearDown() override {
    platform::ClearFakeWallClock();
    UiTest::TearDown();
  }

  // A row of a direction, without an exchanger.
  static std::unique_ptr<CTransportFileEntry> Row(bool upload) {
    // A default param with the ID of only one direction set: a delivery ID makes an upload row, a
    // receive ID a download row.
    auto* param = new CPexTransportParam();
    (upload ? param->m_strDeliveryId : param->m_strReceiveId) = u"ID0001";
    return std::make_unique<CTransportFileEntry>(param);
  }
};

TEST_F(DetailTest, TimesAndRates) {
  // Running row: 100 s up to the fake now gives ' 00:01:40', where a single space stands for the
  // days under one day, and 8000 gives '8.00kbps'. 93600 = 86400 + 7200 gives '1day 02:00:00'. A
  // critical error shows dashes though both times are set, and a zero mean shows '--- bps'.
  struct Row {
    const char* name;
    int status;
    int64_t start;       // 0: none
    int64_t completion;  // 0: none
    uint64_t mean;
    std::u16string elapsed;
  } rows[] = {
      {"running", RUNNING, kNow - 100, 0, 8000, u" 00:01:40 (8.00kbps)"},
      {"one day", COMPLETED, kNow - 200000, kNow - 200000 + 93600, 1234567,
       u"1day 02:00:00 (" + FormatSiValue(1234567) + u"bps)"},
      {"three days", COMPLETED, kNow - 300000, kNow - 300000 + 3 * 86400 + 5, 900,
       u"3days 00:00:05 (" + FormatSiValue(900) + u"bps)"},
      {"a year", COMPLETED, kNow - 400 * 86400, kNow, 1,
       u"400days 00:00:00 (" + FormatSiValue(1) + u"bps)"},
      {"no rate", TEMPORARY_ERROR, kNow - 10, 0, 0, u" 00:00:10 (--- bps)"},
      {"critical error", CRITICAL_ERROR, kNow - 500, kNow - 100, 5000, u"--:--:-- (--- bps)"},
      {"not started", PREPARATION, 0, 0, 0, u"--:--:-- (--- bps)"},
  };
  // Each row is shown in a fresh dialog. Control 1009 shows the start time, 1010 the completion
  // time (each dashed when zero), and 1011 the elapsed time with the mean rate.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Spelt out because the local struct Row hides the fixture's Row here.
    auto row = DetailTest::Row(false);
    row->SetStatus(r.status);
    row->m_tStartTime = r.start;
    row->m_tCompletionTime = r.completion;
    row->m_ullMeanThroughput = r.mean;
    CDetailDlg dlg;
    dlg.Fill(row.get());
    EXPECT_EQ(Q16(dlg.shownText(1009)), r.start != 0 ? LocalText(r.start) : u"----/--/-- --:--:--");
    EXPECT_EQ(Q16(dlg.shownText(1010)),
              r.completion != 0 ? LocalText(r.completion) : u"----/--/-- --:--:--");
    EXPECT_EQ(Q16(dlg.shownText(1011)), r.elapsed);
  }
}

TEST_F(DetailTest, DownloadTextsAndOpen) {
  const fs::path folder = testenv::MakeDir("received");
  // All nine statuses are listed; only PREPARATION, WAITING and RUNNING must leave Open disabled.
  const int opens[] = {PREPARATION,     WAITING,  RUNNING,        SUSPENDED, COMPLETED,
                       TEMPORARY_ERROR, DELETING, CRITICAL_ERROR, COLLECTION};
  for (int status : opens) {
    SCOPED_TRACE(status);
    auto row = Row(false);
    row->SetStatus(status);
    // Leading and trailing spaces, the tab and the CR LF must be trimmed, as control 1003 shows.
    row->m_strSubject = u" \t Monthly report \r\n";
    row->m_strFrom = u"sender@example.com";
    // 1234 and 9876543210 must come out with comma grouping in 1007 and 1008.
    row->m_nDownloadFileCount = 1234;
    row->m_ullDownloadTotalBytes = 9876543210ull;
    row->SetStoreFolder(platform::Utf8ToUtf16(folder.string()));
    CDetailDlg dlg;
    dlg.Fill(row.get());
    EXPECT_EQ(Q16(dlg.shownText(1006)), u"Download");
    EXPECT_EQ(Q16(dlg.shownText(1003)), u"Monthly report");
    EXPECT_EQ(Q16(dlg.shownText(1004)), platform::Utf8ToUtf16(folder.string()));
    EXPECT_EQ(Q16(dlg.shownText(1005)), u"sender@example.com");
    EXPECT_EQ(Q16(dlg.shownText(1007)), u"1,234");
    EXPECT_EQ(Q16(dlg.shownText(1008)), u"9,876,543,210");
    // A download has no file list: the list stays disabled and empty.
    EXPECT_FALSE(dlg.fileList()->isEnabled());
    EXPECT_EQ(dlg.fileList()->topLevelItemCount(), 0);
    const bool open = status != PREPARATION && status != WAITING && status != RUNNING;
    EXPECT_EQ(dlg.openButton()->isEnabled(), open);
    if (!open) continue;

    // Open shows the folder as the row held it when the dialog opened.
    ui::RecordingShell shell;
    // While in scope the recording shell takes the open request and records the path instead of
    // starting a desktop program.
    ui::Scoped<ui::Shell> scope(shell);
    // Changed after Fill, so the click must still open the folder the dialog read when it was
    // filled.
    row->SetStoreFolder(u"/elsewhere");
    QTest::mouseClick(dlg.openButton(), Qt::LeftButton);
    ASSERT_EQ(shell.opened().size(), 1u);
    EXPECT_EQ(shell.opened()[0], platform::Utf8ToUtf16(folder.string()));
  }
}

// The Open button of a finished download tells the user, with the folder's
// path, when the desktop has no program for folders, or when its launcher
// fails once it has started.
TEST_F(DetailTest, AFolderThatCannotBeOpenedIsTold) {
  // The resource libraries are named and a message object is made current so that LoadString(1075)
  // yields text. It must not be empty, or the box text compared below would show little.
  CkvMessage::SetLibraryNames(u"kvRes.ja.so", u"kvRes.en.so");
  CkvMessage message;
  CkvMessage::SetCurrent(&message);
  EXPECT_FALSE(CkvMessage::LoadString(1075).empty());
  // false: the launch fails at once, and the box comes right after the click. true: the launch
  // starts, and no box appears until failLaunches() reports the failure afterwards.
  for (const bool failsOnceStarted : {false, true}) {
    SCOPED_TRACE(failsOnceStarted ? "fails once started" : "fails at once");
    ui::ScriptedModal modal;
    ui::ScopedModal modalScope(modal);
    ui::RecordingShell shell;
    shell.setLaunchFails(!failsOnceStarted);
    ui::Scoped<ui::Shell> shellScope(shell);
    const std::u16string folder = platform::Utf8ToUtf16(testenv::MakeDir("received").string());
    auto row = Row(false);
    row->SetStatus(COMPLETED);
    row->SetStoreFolder(folder);
    CDetailDlg dlg;
    dlg.Fill(row.get());
    // One OK answer is queued for the single box expected.
    modal.box(ui::kIdOk);
    QTest::mouseClick(dlg.openButton(), Qt::LeftButton);
    if (failsOnceStarted) {
      EXPECT_TRUE(modal.records().empty());
      shell.failLaunches();
    }
    ASSERT_EQ(modal.records().size(), 1u);
    // The box text is the message, an empty line, then the folder's path.
    EXPECT_EQ(modal.records()[0].question.text, CkvMessage::LoadString(1075) + u"\n\n" + folder);
    EXPECT_EQ(modal.records()[0].question.style, ui::kBoxOk | ui::kBoxIconExclamation);
  }
  // Cleared before message goes out of scope, so no pointer to the destroyed object stays current.
  CkvMessage::SetCurrent(nullptr);
}

TEST_F(DetailTest, UploadListShowsWhatIsStillThere) {
  const fs::path dir = testenv::MakeDir("upload");
  // Three entries follow: a 2048-byte file, a folder, and a file that is deleted before Fill.
  testenv::WriteFile(dir / "report.pdf", std::string(2048, 'x'));
  fs::create_directories(dir / "photos");
  testenv::WriteFile(dir / "gone.txt", "soon gone");

  auto row = Row(true);
  row->SetStatus(RUNNING);
  row->m_strAddressTo = u"to@example.com";
  row->m_nUploadFileCount = 3;
  // 2048 + 5000000 = 5002048, shown as 5,002,048 in control 1008.
  row->m_ullUploadTotalBytes = 2048 + 5000000;
  for (const char* name : {"report.pdf", "photos", "gone.txt"}) {
    row->m_vUploadFileEntries.push_back(
        new CUploadFileEntry(platform::Utf8ToUtf16((dir / name).string()), u""));
  }
  // The folder entry gets 12 files and 5000000 bytes. Its size column shows the formatted size
  // followed by ' / 12 files'.
  row->m_vUploadFileEntries[1]->SetFolderValues(12, 5000000);
  // Removed after its entry was added, so the list has to skip it when it is filled.
  fs::remove(dir / "gone.txt");

  CDetailDlg dlg;
  dlg.Fill(row.get());
  // Shown so the list is laid out and its first line has a rectangle to click.
  dlg.show();
  EXPECT_EQ(Q16(dlg.shownText(1006)), u"Upload");
  // An upload has no store folder, so 1004 shows '-'.
  EXPECT_EQ(Q16(dlg.shownText(1004)), u"-");
  EXPECT_EQ(Q16(dlg.shownText(1005)), u"to@example.com");
  EXPECT_EQ(Q16(dlg.shownText(1007)), u"3");
  EXPECT_EQ(Q16(dlg.shownText(1008)), u"5,002,048");
  EXPECT_FALSE(dlg.openButton()->isEnabled());

  CDetailFileList* list = dlg.fileList();
  EXPECT_TRUE(list->isEnabled());
  ASSERT_EQ(list->columnCount(), 3);
  EXPECT_EQ(list->headerItem()->text(0), QStringLiteral("Name"));
  EXPECT_EQ(list->headerItem()->text(2), QStringLiteral("Path"));
  // The entry whose path has gone has no line.
  ASSERT_EQ(list->topLevelItemCount(), 2);
  const std::u16string folder = platform::Utf8ToUtf16(dir.string());
  EXPECT_EQ(Q16(list->topLevelItem(0)->text(0)), u"report.pdf");
  EXPECT_EQ(Q16(list->topLevelItem(0)->text(1)), FormatByteSize(2048));
  // The Path column holds the entry's parent folder, not its full path.
  EXPECT_EQ(Q16(list->topLevelItem(0)->text(2)), folder);
  EXPECT_EQ(Q16(list->topLevelItem(1)->text(0)), u"photos");
  EXPECT_EQ(Q16(list->topLevelItem(1)->text(1)), FormatByteSize(5000000) + u" / 12 files");
  EXPECT_FALSE(list->topLevelItem(0)->icon(0).isNull());

  // A click on a line leaves no selection.
  const QRect line = list->visualItemRect(list->topLevelItem(0));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, line.center());
  EXPECT_TRUE(list->selectedItems().empty());
}

TEST_F(DetailTest, NoRowAndAnyOtherRowShowDashes) {
  // A param with neither ID set: the row counts as neither direction, so even its subject is not
  // shown.
  auto other = std::make_unique<CTransportFileEntry>(new CPexTransportParam());
  other->m_strSubject = u"never shown";
  // The static_cast gives the braced list one pointer type, so nullptr and the other row can share
  // the loop.
  for (const CTransportFileEntry* row : {static_cast<CTransportFileEntry*>(nullptr), other.get()}) {
    CDetailDlg dlg;
    dlg.Fill(row);
    for (int control : {1003, 1004, 1005, 1006, 1007, 1008}) {
      EXPECT_EQ(Q16(dlg.shownText(control)), u"-") << control;
    }
    EXPECT_EQ(Q16(dlg.shownText(1009)), u"----/--/-- --:--:--");
    EXPECT_EQ(Q16(dlg.shownText(1011)), u"--:--:-- (--- bps)");
    EXPECT_FALSE(dlg.openButton()->isEnabled());
  }
}

TEST_F(DetailTest, ShownModallyWithItsDescription) {
  ui::ScriptedModal modal;
  ui::ScopedModal scope(modal);
  // The scripted modal answers the dialog with OK, so ShowDetail returns and what it showed can be
  // read from the records.
  modal.dialog(ui::kIdOk);
  auto row = Row(false);
  row->m_strSubject = u"Plans";
  CDetailDlg::ShowDetail(row.get(), nullptr);
  const auto records = modal.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].question.caption, u"File Transfer Information");
  // The description's first two rows are the row's direction and its subject.
  ASSERT_GE(records[0].question.description.rows.size(), 2u);
  EXPECT_EQ(records[0].question.description.rows[0], u"Download");
  EXPECT_EQ(records[0].question.description.rows[1], u"Plans");
}

}  // namespace
