// The transport list: what its cells show and draw, sorting, numbering,
// the row commands and the removals.

#include <QHeaderView>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <mutex>
#include <thread>

#include "common/kvStrUtil.h"
#include "platform/clock.h"
#include "qox/transport/TransportFileListDelegate.h"
#include "testing/ui/PaintedText.h"
#include "transport_fixture.h"
#include "ui/Shell.h"

namespace {

using namespace qoxtest;

// The fake wall clock is set to these Unix seconds, so entry times and elapsed seconds in the
// cases are exact.
constexpr int64_t kNow = 1'700'000'000;

class ListTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    // The fake clock is installed after the base set-up and cleared after the base tear-down, so
    // it is in place for everything the fixture does in between.
    platform::SetFakeWallClock(platform::UnixTimeToFileTime(kNow, 0));
  }
  void TearDown() override {
    TransportTest::TearDown();
    platform::ClearFakeWallClock();
  }

  // A row of a direction with its byte counts, entered `elapsed` seconds ago.
  static std::unique_ptr<CTransportFileEntry> Row(int direction, int status, uint64_t total,
                                                  uint64_t done, int64_t elapsed = 10) {
    // The entry is only built, not added to the list; the total goes into the field of its own
    // direction, so a direction of 0 leaves both totals at zero.
    auto row = std::make_unique<CTransportFileEntry>(MakeParam(direction));
    row->SetStatus(status);
    if (direction == TRANSPORT_UPLOAD) row->m_ullUploadTotalBytes = total;
    if (direction == TRANSPORT_DOWNLOAD) row->m_ullDownloadTotalBytes = total;
    row->m_ullDoneBytes = done;
    // A negative elapsed puts the entry time after kNow, which the "entered in the future" case
    // uses.
    row->m_tEntryTime = kNow - elapsed;
    return row;
  }

  // Paints the progress or status cell of a listed row into an image.
  QImage PaintCell(const CTransportFileEntry& row, int column, bool selected,
                   const QPalette& palette = QPalette()) {
    // The tree line is found by the entry's sequence number; a row that was never listed yields a
    // null line and fails the check.
    QTreeWidgetItem* line = list_->FindLine(row.m_nSequence);
    EXPECT_NE(line, nullptr);
    const QModelIndex index = list_->model()->index(list_->indexOfTopLevelItem(line), column);
    QImage image(230, 24, QImage::Format_RGB32);
    // Magenta marks pixels the delegate left unpainted, since none of the expected colours use it.
    image.fill(Qt::magenta);
    QPainter painter(&image);
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, 230, 24);
    option.palette = palette;
    option.state = QStyle::State_Enabled;
    if (selected) option.state |= QStyle::State_Selected;
    option.font = list_->font();
    list_->delegate()->paint(&painter, option, index);
    painter.end();
    return image;
  }
};

// LineColor works in COLORREF values, while QImage::pixel returns QRgb; converting through ColorOf
// lets the two be compared directly.
QRgb Rgb(uint32_t colorRef) { return CTransportFileList::ColorOf(colorRef).rgb(); }

TEST_F(ListTest, RemainingTimeAndProgressText) {
  // Every non-empty progress text ends in these 20 spaces, as the cases show.
  const std::u16string blanks(20, u' ');
  // The bracketed rate in the texts is this formatting of 400; the check at the end confirms it
  // reads "400".
  const std::string rate = Narrow(FormatSiValue(400));
  struct Case {
    const char* name;
    int direction;
    int status;
    uint64_t total;
    uint64_t done;
    int64_t elapsed;
    uint64_t remaining;
    std::u16string text;
  } const cases[] = {
      // No total yet counts as complete: no text.
      {"no total yet", TRANSPORT_UPLOAD, PREPARATION, 0, 0, 10, 0, u""},
      {"waiting without bytes", TRANSPORT_DOWNLOAD, WAITING, 1000, 0, 10, 0,
       u"--:--:-- [---bps]" + blanks},
      // 500 bytes in 10 s: 400 bit/s, 10 s left.
      {"minutes and seconds", TRANSPORT_UPLOAD, RUNNING, 1000, 500, 10, 10,
       u" 00:10 [400bps]" + blanks},
      // 1 byte in 1 s: 8 bit/s; 7261 bytes left take 7261 s.
      {"hours", TRANSPORT_DOWNLOAD, RUNNING, 7262, 1, 1, 7261, u" 02:01:01 [400bps]" + blanks},
      {"more than 99 hours", TRANSPORT_UPLOAD, RUNNING, 360001, 1, 1, 360000,
       u" >100 hours [400bps]" + blanks},
      // 1 byte in 100 s rounds to 0 bit/s: unknown.
      {"unknown rate", TRANSPORT_UPLOAD, RUNNING, 1000, 1, 100, CTransportFileList::kUnknownSeconds,
       blanks},
      // 999 of 1000 bytes in 1 s: less than a second left.
      {"estimate of 0 s", TRANSPORT_UPLOAD, RUNNING, 1000, 999, 1, 0, u" [400bps]" + blanks},
      {"entered in the future", TRANSPORT_UPLOAD, RUNNING, 1000, 10, -5, 0, u" [400bps]" + blanks},
      {"more done than declared", TRANSPORT_UPLOAD, RUNNING, 1000, 2000, 10, 0, u""},
      {"complete", TRANSPORT_DOWNLOAD, RUNNING, 1000, 1000, 10, 0, u""},
      {"no direction", 0, RUNNING, 0, 0, 10, 0, u"--:--:-- [---bps]" + blanks},
      {"suspended", TRANSPORT_UPLOAD, SUSPENDED, 1000, 500, 10, 10, u""},
      {"collection", TRANSPORT_UPLOAD, COLLECTION, 1000, 500, 10, 10, u""},
      {"critical error", TRANSPORT_UPLOAD, CRITICAL_ERROR, 1000, 500, 10, 10, u""},
      {"deleting", TRANSPORT_UPLOAD, DELETING, 1000, 500, 10, 10, u""},
      {"temporary error", TRANSPORT_UPLOAD, TEMPORARY_ERROR, 1000, 500, 10, 10, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = Row(c.direction, c.status, c.total, c.done, c.elapsed);
    // The stored throughput only feeds the bracketed rate. The remaining seconds come from done
    // bytes over elapsed time. In the "hours" case, 1 byte in 1 s gives 8 bit/s, and 7261 bytes
    // left × 8 / 8 = 7261 s = 2 h 1 min 1 s, yet the text still shows 400bps.
    row->m_ullTransportThroughput = 400;
    // "more than 99 hours": 1 byte in 1 s is 8 bit/s, and 359999 bytes left... rather 360000 s
    // remain, which is 100 hours and is shown as ">100 hours". Suspended, collection, error and
    // deleting rows still get an estimate but no text.
    EXPECT_EQ(CTransportFileList::GetRemainingSeconds(*row), c.remaining);
    EXPECT_EQ(Narrow(CTransportFileList::ProgressText(*row)), Narrow(c.text));
  }
  EXPECT_EQ(rate, "400");
}

// The estimate counts from the start of the transfer: the minutes the user
// spent choosing the download folder, between the entry and the start, are
// no transfer time.
TEST_F(ListTest, RemainingTimeCountsFromTheStartOfTheTransfer) {
  struct Case {
    const char* name;
    int64_t started;  // seconds ago; 0: not started
    uint64_t remaining;
  } const cases[] = {
      // 500 of 1000 bytes in the 10 s since the start: 10 s left.
      {"started after 590 s in the picker", 10, 10},
      // Not started: from the entry, 600 s ago: 6 bit/s, 666 s left.
      {"not started", 0, 666},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = Row(TRANSPORT_DOWNLOAD, RUNNING, 1000, 500, 600);
    // A start time of 0 means not started, and the estimate then counts from the entry time.
    // Started 10 s ago: 500 × 8 / 10 = 400 bit/s, and 500 bytes left take 4000 / 400 = 10 s. Not
    // started: 4000 / 600 rounds down to 6 bit/s, and 4000 / 6 = 666 s.
    row->m_tStartTime = c.started == 0 ? 0 : kNow - c.started;
    row->m_ullTransportThroughput = 400;
    EXPECT_EQ(CTransportFileList::GetRemainingSeconds(*row), c.remaining);
  }
}

// Column 0 shows the line's icon and its number; the status texts show
// whole, and end in an ellipsis in a column the user made too narrow.
TEST_F(ListTest, TheNumberAndTheStatusFitTheirColumns) {
  // AddRow lists each row; a critical and a temporary error give the two longest status texts.
  const CTransportFileEntry* rows[] = {AddRow(TRANSPORT_UPLOAD, CRITICAL_ERROR),
                                       AddRow(TRANSPORT_DOWNLOAD, TEMPORARY_ERROR)};
  const QString statuses[] = {"Critical Error", "Temporary Error"};
  auto cell = [&](const CTransportFileEntry* row, int column) {
    QTreeWidgetItem* line = list_->FindLine(row->m_nSequence);
    return list_->visualRect(list_->model()->index(list_->indexOfTopLevelItem(line), column));
  };
  // The texts drawn inside a cell's rows (by their baseline), left to right.
  auto shownIn = [](const std::vector<ui::PaintedText>& texts, const QRect& r) {
    std::vector<ui::PaintedText> in;
    for (const ui::PaintedText& t : texts) {
      if (t.baseline > r.top() && t.baseline <= r.bottom() + 1 && t.left >= r.left() &&
          t.left < r.right()) {
        in.push_back(t);
      }
    }
    return in;
  };
  const int iconSize = list_->iconSize().width();
  // PaintedTexts records each text drawn on the viewport with its position, so what is visible is
  // checked rather than the item's data.
  auto texts = ui::PaintedTexts(*list_->viewport());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const QRect number = cell(rows[i], CTransportFileList::kColumnNumber);
    const auto numberTexts = shownIn(texts, number);
    ASSERT_EQ(numberTexts.size(), 1u);
    EXPECT_EQ(numberTexts[0].text, QString::number(i + 1));
    // The number starts no earlier than the icon's width into the cell, so it is drawn beside the
    // icon, not under it.
    EXPECT_GE(numberTexts[0].left, number.left() + iconSize);
    EXPECT_LE(numberTexts[0].right(), number.right() + 1);

    const QRect status = cell(rows[i], CTransportFileList::kColumnStatus);
    const auto statusTexts = shownIn(texts, status);
    ASSERT_EQ(statusTexts.size(), 1u);
    EXPECT_EQ(statusTexts[0].text, statuses[i]);
    EXPECT_LE(statusTexts[0].right(), status.right() + 1);
  }

  // At 60 pixels neither status text fits, so each must be elided. The shown text ends in U+2026,
  // and without it the text is a prefix of the full status.
  list_->setColumnWidth(CTransportFileList::kColumnStatus, 60);
  texts = ui::PaintedTexts(*list_->viewport());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const QRect status = cell(rows[i], CTransportFileList::kColumnStatus);
    const auto statusTexts = shownIn(texts, status);
    ASSERT_EQ(statusTexts.size(), 1u);
    EXPECT_TRUE(statusTexts[0].text.endsWith(QChar(0x2026))) << statusTexts[0].text.toStdString();
    EXPECT_TRUE(statuses[i].startsWith(statusTexts[0].text.chopped(1)));
    EXPECT_LE(statusTexts[0].right(), status.right() + 1);
  }
}

TEST_F(ListTest, LineColoursByStatusAndDirection) {
  struct Case {
    int status;
    int direction;
    uint32_t color;
  } const cases[] = {
      {RUNNING, TRANSPORT_UPLOAD, 0xE0FFE0},
      {RUNNING, TRANSPORT_DOWNLOAD, 0xFFE0E0},
      {RUNNING, 0, 0xFFFFFF},
      {COMPLETED, TRANSPORT_UPLOAD, 0xE0E0E0},
      {TEMPORARY_ERROR, TRANSPORT_DOWNLOAD, 0x00FFFF},
      {CRITICAL_ERROR, TRANSPORT_UPLOAD, 0x0000FF},
      {PREPARATION, TRANSPORT_UPLOAD, 0xFFFFFF},
      {WAITING, TRANSPORT_DOWNLOAD, 0xFFFFFF},
      {DELETING, TRANSPORT_UPLOAD, 0xFFFFFF},
      {COLLECTION, TRANSPORT_UPLOAD, 0xFFFFFF},
  };
  for (const Case& c : cases) {
    // Direction 0 and the statuses without a colour of their own get 0xFFFFFF. The two errors take
    // one colour each, whatever the direction.
    EXPECT_EQ(CTransportFileList::LineColor(c.status, c.direction), c.color)
        << c.status << "/" << c.direction;
  }
  // COLORREF is 0x00BBGGRR.
  EXPECT_EQ(CTransportFileList::ColorOf(0x0000FF), QColor(255, 0, 0));
  EXPECT_EQ(CTransportFileList::ColorOf(0x00FFFF), QColor(255, 255, 0));
  // ColorOf takes red from the lowest byte: 0xC04040 gives red 0x40, green 0x40 and blue 0xC0.
  EXPECT_EQ(CTransportFileList::ColorOf(0xC04040), QColor(0x40, 0x40, 0xC0));
  EXPECT_EQ(CTransportFileList::ColorOf(0x40C040), QColor(0x40, 0xC0, 0x40));
}

TEST_F(ListTest, TheDelegatePaintsTheProgressCell) {
  // 24 pixels high: the frame's rows are 6 and 17, the bar's 7 to 16; the
  // frame's columns 2 and 83, the bar from column 3.
  CTransportFileEntry* full = AddRow(TRANSPORT_UPLOAD, RUNNING);
  full->m_ullUploadTotalBytes = 1000;
  full->m_ullDoneBytes = 1000;
  CTransportFileEntry* half = AddRow(TRANSPORT_DOWNLOAD, RUNNING);
  half->m_ullDownloadTotalBytes = 1000;
  half->m_ullDoneBytes = 500;
  CTransportFileEntry* fresh = AddRow(TRANSPORT_UPLOAD, PREPARATION);
  CTransportFileEntry* failed = AddRow(TRANSPORT_DOWNLOAD, CRITICAL_ERROR);

  {
    SCOPED_TRACE("a full bar at 100 %");
    // The cell's background is the row's line colour. The frame is black, the bar is 0x40C040 for
    // this upload, and past the frame at column 84 the line colour shows again.
    const QImage image = PaintCell(*full, CTransportFileList::kColumnProgress, false);
    EXPECT_EQ(image.pixel(1, 1), Rgb(0xE0FFE0));
    EXPECT_EQ(image.pixel(2, 10), qRgb(0, 0, 0));
    EXPECT_EQ(image.pixel(83, 10), qRgb(0, 0, 0));
    EXPECT_EQ(image.pixel(40, 6), qRgb(0, 0, 0));
    EXPECT_EQ(image.pixel(40, 17), qRgb(0, 0, 0));
    // BarWidth 80 at 100 % fills columns 3 to 82, just inside the frame's columns 2 and 83.
    for (int x : {3, 40, 82}) {
      for (int y : {7, 16}) EXPECT_EQ(image.pixel(x, y), Rgb(0x40C040)) << x << "," << y;
    }
    EXPECT_EQ(image.pixel(84, 10), Rgb(0xE0FFE0));
    EXPECT_EQ(image.pixel(229, 23), Rgb(0xE0FFE0));
  }
  {
    SCOPED_TRACE("half a bar, blue for a download");
    const QImage image = PaintCell(*half, CTransportFileList::kColumnProgress, false);
    // Half of 1000 bytes gives BarWidth 40, filling columns 3 to 42; column 43 already shows the
    // running download's line colour, 0xFFE0E0.
    EXPECT_EQ(image.pixel(3, 10), Rgb(0xC04040));
    EXPECT_EQ(image.pixel(42, 10), Rgb(0xC04040));
    EXPECT_EQ(image.pixel(43, 10), Rgb(0xFFE0E0));
  }
  for (const CTransportFileEntry* row : {fresh, failed}) {
    SCOPED_TRACE("an empty bar for a row without bytes");
    const QImage image = PaintCell(*row, CTransportFileList::kColumnProgress, false);
    // A row without a total gets BarWidth 0: the frame is still drawn, and the inside keeps the
    // row's own line colour.
    const QRgb background = Rgb(CTransportFileList::LineColor(*row));
    EXPECT_EQ(image.pixel(2, 10), qRgb(0, 0, 0));
    for (int x : {3, 40, 82}) EXPECT_EQ(image.pixel(x, 10), background) << x;
  }
  {
    SCOPED_TRACE("a selected line on the highlight colour");
    QPalette palette;
    palette.setColor(QPalette::Highlight, QColor(10, 20, 30));
    // When selected, the background takes the palette's highlight colour, while the bar keeps its
    // direction's colour.
    const QImage image = PaintCell(*half, CTransportFileList::kColumnProgress, true, palette);
    EXPECT_EQ(image.pixel(1, 1), qRgb(10, 20, 30));
    EXPECT_EQ(image.pixel(3, 10), Rgb(0xC04040));
    const QImage status = PaintCell(*failed, CTransportFileList::kColumnStatus, true, palette);
    EXPECT_EQ(status.pixel(1, 1), qRgb(10, 20, 30));
  }
  {
    SCOPED_TRACE("the status cell on the line colour");
    // The status cell of a critical error, not selected, is filled edge to edge with that status's
    // line colour.
    const QImage image = PaintCell(*failed, CTransportFileList::kColumnStatus, false);
    EXPECT_EQ(image.pixel(1, 1), Rgb(0x0000FF));
    EXPECT_EQ(image.pixel(229, 23), Rgb(0x0000FF));
  }
  // BarWidth scales done over total to 80 pixels: 1000/1000 gives 80, 500/1000 gives 40, and no
  // total gives 0.
  EXPECT_EQ(CTransportFileListDelegate::BarWidth(*full), 80);
  EXPECT_EQ(CTransportFileListDelegate::BarWidth(*half), 40);
  EXPECT_EQ(CTransportFileListDelegate::BarWidth(*fresh), 0);
}

TEST_F(ListTest, LineTexts) {
  // Rows are built by hand here to set the texts and counts before Activate lists them.
  CTransportFileEntry* up = new CTransportFileEntry(MakeParam(TRANSPORT_UPLOAD));
  up->m_strSubject = u"<b>Report</b>";
  up->m_strAddressTo = u"to@example.com";
  up->m_ullUploadTotalBytes = 1536;
  up->m_nUploadFileCount = 2;
  up->m_bAccelerationRequested = 1;
  CTransportFileEntry* down = new CTransportFileEntry(MakeParam(TRANSPORT_DOWNLOAD));
  down->m_strFrom = u"from@example.com";
  down->m_ullDownloadTotalBytes = 10;
  down->m_nDownloadFileCount = 1;
  Activate(up);
  Activate(down);
  ASSERT_EQ(list_->topLevelItemCount(), 2);
  const QTreeWidgetItem* upLine = list_->FindLine(up->m_nSequence);
  const QTreeWidgetItem* downLine = list_->FindLine(down->m_nSequence);
  // The subject shows as plain text; its markup stays as written.
  EXPECT_EQ(upLine->text(1).toStdString(), "<b>Report</b>");
  EXPECT_EQ(upLine->text(2).toStdString(), "to@example.com");
  // Column 2 shows the addressee for an upload and the sender for a download.
  EXPECT_EQ(downLine->text(2).toStdString(), "from@example.com");
  EXPECT_EQ(upLine->text(4).toStdString(), Narrow(FormatByteSize(1536)) + "/2 files");
  // The size column joins the formatted byte size with the file count, singular for one file.
  EXPECT_EQ(downLine->text(4).toStdString(), Narrow(FormatByteSize(10)) + "/1 file");
  EXPECT_EQ(upLine->text(6).toStdString(), "Preparation");
  // The icon index depends on direction and the acceleration request: upload 1, or 4 with
  // acceleration; download 3, or 5 with it.
  EXPECT_EQ(CTransportFileList::LineIconIndex(*up), 4);
  EXPECT_EQ(CTransportFileList::LineIconIndex(*down), 3);
  down->m_bAccelerationRequested = 1;
  EXPECT_EQ(CTransportFileList::LineIconIndex(*down), 5);
  up->m_bAccelerationRequested = 0;
  EXPECT_EQ(CTransportFileList::LineIconIndex(*up), 1);
  // The entry date in local time.
  platform::SystemTime t;
  // Column 3 shows the entry time in local time as month/day hour:minute:second; the expected text
  // is built from kNow, the fake clock's time.
  ASSERT_TRUE(platform::FileTimeToLocalSystemTime(platform::UnixTimeToFileTime(kNow, 0), &t));
  char date[32];
  std::snprintf(date, sizeof date, "%02u/%02u %02u:%02u:%02u", t.month, t.day, t.hour, t.minute,
                t.second);
  EXPECT_EQ(upLine->text(3).toStdString(), date);
  // Headers.
  EXPECT_EQ(list_->headerItem()->text(1).toStdString(), "Subject");
  EXPECT_EQ(list_->headerItem()->text(5).toStdString(), "Progress(Remain)");
}

TEST_F(ListTest, NumbersRepeatAfterARemoval) {
  CTransportFileEntry* a = AddRow(TRANSPORT_UPLOAD);
  CTransportFileEntry* b = AddRow(TRANSPORT_UPLOAD);
  AddRow(TRANSPORT_UPLOAD);
  const int removed = b->m_nSequence;
  // Removing the same sequence a second time returns false, and the entry can no longer be found.
  EXPECT_TRUE(list_->RemoveTransportEntry(removed));
  EXPECT_FALSE(list_->RemoveTransportEntry(removed));
  EXPECT_EQ(list_->FindTransportEntry(removed), nullptr);
  AddRow(TRANSPORT_UPLOAD);
  // Lines sort by subject (all empty, a stable order): 1, 3, then the new 3.
  EXPECT_EQ(Column(0), (std::vector<std::string>{"1", "3", "3"}));
  EXPECT_EQ(list_->FindTransportEntry(a->m_nSequence), a);
}

TEST_F(ListTest, SortTogglesAndHeaderImages) {
  const std::u16string subjects[] = {u"beta", u"  Alpha ", u"gamma", u"ALPHA2"};
  int sizes[] = {300, 100, 200, 400};
  for (int i = 0; i < 4; ++i) {
    CTransportFileEntry* row = new CTransportFileEntry(MakeParam(TRANSPORT_UPLOAD));
    row->m_strSubject = subjects[i];
    row->m_ullUploadTotalBytes = static_cast<uint64_t>(sizes[i]);
    Activate(row);
  }
  // Set-up: the subject, ascending, trimmed and without case.
  EXPECT_EQ(list_->SortColumn(), 1);
  // The high bit of the sort parameter marks ascending order and the low bits the column, so
  // 0x80000001 is column 1 ascending.
  EXPECT_EQ(list_->SortParameter(), 0x80000001u);
  EXPECT_EQ(Column(1), (std::vector<std::string>{"  Alpha ", "ALPHA2", "beta", "gamma"}));
  EXPECT_EQ(list_->HeaderImage(1), 0);

  // Clicking the sorted column again flips it to descending. Its header image goes from 0 for
  // ascending to 1 for descending.
  list_->header()->sectionClicked(1);
  EXPECT_EQ(list_->SortParameter(), 1u);
  EXPECT_EQ(Column(1), (std::vector<std::string>{"gamma", "beta", "ALPHA2", "  Alpha "}));
  EXPECT_EQ(list_->HeaderImage(1), 1);

  // Clicking another column sorts it ascending: the sizes 100, 200, 300 and 400 give Alpha, gamma,
  // beta, ALPHA2. Every other column's header image becomes -1.
  list_->header()->sectionClicked(4);
  EXPECT_EQ(list_->SortParameter(), 0x80000004u);
  EXPECT_EQ(Column(1), (std::vector<std::string>{"  Alpha ", "gamma", "beta", "ALPHA2"}));
  EXPECT_EQ(list_->HeaderImage(4), 0);
  for (int column : {0, 1, 2, 3, 5, 6}) EXPECT_EQ(list_->HeaderImage(column), -1) << column;

  list_->header()->sectionClicked(4);
  EXPECT_EQ(Column(1), (std::vector<std::string>{"ALPHA2", "beta", "gamma", "  Alpha "}));
  EXPECT_EQ(list_->HeaderImage(4), 1);
  // Sorting goes through CompareFunc, which leaves at least one line in the log.
  EXPECT_GE(CountInLog("CompareFunc"), 1);
}

TEST_F(ListTest, CompareFuncKeys) {
  auto* up = new CTransportFileEntry(MakeParam(TRANSPORT_UPLOAD));
  auto* down = new CTransportFileEntry(MakeParam(TRANSPORT_DOWNLOAD));
  up->m_strAddressTo = u"b@example.com";
  down->m_strFrom = u"A@example.com";
  up->m_tEntryTime = 100;
  down->m_tEntryTime = 200;
  up->SetStatus(RUNNING);
  down->SetStatus(CRITICAL_ERROR);
  up->m_ullUploadTotalBytes = 100;
  up->m_ullDoneBytes = 50;
  down->m_ullDownloadTotalBytes = 100;
  Activate(up);
  Activate(down);
  const int u = up->m_nSequence;
  const int d = down->m_nSequence;
  // With u first, the sign of each result flips with the ascending bit, as in the first two cases.
  // "b" above "A" shows that case is ignored, and entry times 100 and 200 give -1.
  constexpr uint32_t asc = CTransportFileList::kSortAscending;
  struct Case {
    const char* name;
    int64_t first;
    int64_t second;
    uint32_t parameter;
    int result;
  } const cases[] = {
      {"the larger direction first when ascending", u, d, asc | 0, 1},
      {"... and last when descending", u, d, 0, -1},
      {"sender and address without case", u, d, asc | 2, 1},
      {"entry time", u, d, asc | 3, -1},
      {"entry time descending", u, d, 3, 1},
      {"progress", u, d, asc | 5, 1},
      {"status value", u, d, asc | 6, 1},
      {"no key", u, d, asc | 7, 0},
      {"an unknown row first", 999999, u, asc | 1, -1},
      {"... also descending", 999999, u, 1, -1},
      {"two unknown rows", 999998, 999999, asc | 1, 0},
      {"a known row after an unknown one", u, 999999, asc | 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list_->CompareFunc(c.first, c.second, c.parameter), c.result) << c.name;
  }
  // The rows' shared mutex is free again.
  ASSERT_TRUE(up->m_hMutex);
  std::atomic<bool> taken{false};
  std::thread other([&] {
    taken = platform::WaitForSingleObject(up->m_hMutex.get(), 0) == platform::kWaitObject0;
    if (taken) up->m_hMutex->Release();
  });
  other.join();
  EXPECT_TRUE(taken.load());
}

TEST_F(ListTest, DeliveryIdsAreListedWithoutCase) {
  auto* pending = new CTransportFileEntry(MakeParam(TRANSPORT_UPLOAD, u"", u"DelivA"));
  auto* active = new CTransportFileEntry(MakeParam(TRANSPORT_UPLOAD, u"", u"DELIVB"));
  auto* download = new CTransportFileEntry(MakeParam(TRANSPORT_DOWNLOAD, u"", u"RECV"));
  // The list's critical section is held while the pending and active lists are filled, and stays
  // held to the end of the test.
  std::lock_guard<platform::CriticalSection> lock(CTransportFileList::CriticalSection());
  list_->PendingEntries().push_back(pending);
  list_->ActiveEntries().push_back(active);
  list_->ActiveEntries().push_back(download);
  struct Case {
    const char16_t* id;
    bool listed;
  } const cases[] = {{u"delivA", true}, {u"DELIVA", true}, {u"delivb", true},
                     {u"DELIV", false}, {u"", false},      {u"RECV", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(list_->IsDeliveryIdListed(c.id), c.listed) << Narrow(c.id);
  }
  // Removal succeeds once. The entry is then no longer listed or owned by the list, so the test
  // deletes it.
  EXPECT_TRUE(list_->RemovePendingEntry(pending));
  EXPECT_FALSE(list_->RemovePendingEntry(pending));
  EXPECT_FALSE(list_->IsDeliveryIdListed(u"deliva"));
  delete pending;
}

TEST_F(ListTest, RetrySetsTemporaryErrorsRunning) {
  CTransportFileEntry* temporary = AddRow(TRANSPORT_UPLOAD, TEMPORARY_ERROR);
  CTransportFileEntry* failed = AddRow(TRANSPORT_UPLOAD, CRITICAL_ERROR);
  CTransportFileEntry* suspended = AddRow(TRANSPORT_DOWNLOAD, SUSPENDED);
  CTransportFileEntry* unselected = AddRow(TRANSPORT_DOWNLOAD, TEMPORARY_ERROR);
  // Only selected rows in a temporary error become RUNNING; critical errors, suspended rows and
  // the unselected row keep their status, and exactly one status update is logged.
  Select({temporary, failed, suspended});
  list_->OnCommand(CTransportFileList::kCommandRetry);
  EXPECT_EQ(temporary->GetStatus(), RUNNING);
  EXPECT_EQ(failed->GetStatus(), CRITICAL_ERROR);
  EXPECT_EQ(suspended->GetStatus(), SUSPENDED);
  EXPECT_EQ(unselected->GetStatus(), TEMPORARY_ERROR);
  EXPECT_EQ(CountInLog("Update Entry Status to RUNNING"), 1);
}

TEST_F(ListTest, ContextMenuStates) {
  CTransportFileEntry* doneDownload = AddRow(TRANSPORT_DOWNLOAD, COMPLETED);
  CTransportFileEntry* runningDownload = AddRow(TRANSPORT_DOWNLOAD, RUNNING);
  CTransportFileEntry* temporaryUpload = AddRow(TRANSPORT_UPLOAD, TEMPORARY_ERROR);
  struct Case {
    const char* name;
    std::vector<const CTransportFileEntry*> selected;
    bool retry, detail, open;
  } const cases[] = {
      {"a finished download", {doneDownload}, false, true, true},
      {"a running download", {runningDownload}, false, true, false},
      {"an upload in a temporary error", {temporaryUpload}, true, true, false},
      {"two lines", {doneDownload, temporaryUpload}, true, false, false},
  };
  // Actions are found by the command id in their data, not by their position in the menu.
  auto enabled = [](QMenu& menu, int command) {
    for (QAction* action : menu.actions()) {
      if (action->data().toInt() == command) return action->isEnabled();
    }
    ADD_FAILURE() << "no command " << command;
    return false;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    list_->clearSelection();
    for (const CTransportFileEntry* row : c.selected) {
      list_->FindLine(row->m_nSequence)->setSelected(true);
    }
    std::unique_ptr<QMenu> menu = list_->CreateContextMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(enabled(*menu, CTransportFileList::kCommandDelete));
    EXPECT_EQ(enabled(*menu, CTransportFileList::kCommandRetry), c.retry);
    EXPECT_EQ(enabled(*menu, CTransportFileList::kCommandShowDetail), c.detail);
    EXPECT_EQ(enabled(*menu, CTransportFileList::kCommandOpenFolder), c.open);
  }
  list_->clearSelection();
  // With nothing selected, no menu is created at all.
  EXPECT_EQ(list_->CreateContextMenu(), nullptr);
}

TEST_F(ListTest, ShowDetailAndOpenDownloadFolder) {
  CTransportFileEntry* done = AddRow(TRANSPORT_DOWNLOAD, COMPLETED);
  CTransportFileEntry* running = AddRow(TRANSPORT_DOWNLOAD, RUNNING);
  const std::string folder = testenv::MakeDir("received").string();
  done->SetStoreFolder(platform::Utf8ToUtf16(folder));
  running->SetStoreFolder(platform::Utf8ToUtf16(folder));
  std::vector<CTransportFileEntry*> shown;
  list_->SetShowDetailHandler([&](CTransportFileEntry* row) { shown.push_back(row); });
  ui::RecordingShell shell;
  // The recording shell stands in for the shell while shellScope lives, so opened folders are
  // recorded instead of launched.
  ui::Scoped<ui::Shell> shellScope(shell);

  Select({running});
  // Open Download Folder does nothing for a running download, while Show Detail still passes that
  // row to the handler.
  list_->OnCommand(CTransportFileList::kCommandOpenFolder);
  EXPECT_TRUE(shell.opened().empty());
  list_->OnCommand(CTransportFileList::kCommandShowDetail);

  Select({done});
  list_->OnCommand(CTransportFileList::kCommandOpenFolder);
  ASSERT_EQ(shell.opened().size(), 1u);
  EXPECT_EQ(Narrow(shell.opened()[0]), folder);
  // A double-click on a line shows its detail too, so the handler sees the running row and then
  // the completed one.
  list_->itemDoubleClicked(list_->FindLine(done->m_nSequence), 1);
  EXPECT_EQ(shown, (std::vector<CTransportFileEntry*>{running, done}));
}

// Open Download Folder never fails without a word: without a program for
// folders, or with the folder gone, a box names the folder.
TEST_F(ListTest, AFolderThatCannotBeOpenedIsToldWithItsPath) {
  struct Case {
    const char* name;
    bool noProgram;
    bool folderGone;
    bool failsOnceStarted;
  } const cases[] = {
      {"no program for folders", true, false, false},
      {"the folder is gone", false, true, false},
      {"the launcher fails once started", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTransportFileEntry* done = AddRow(TRANSPORT_DOWNLOAD, COMPLETED);
    const std::filesystem::path folder = testenv::MakeDir("received");
    done->SetStoreFolder(platform::Utf8ToUtf16(folder.string()));
    if (c.folderGone) std::filesystem::remove(folder);
    ui::RecordingShell shell;
    // setLaunchFails makes the launch fail at once. failLaunches reports the failure only after
    // the launch started, so the box appears only then.
    shell.setLaunchFails(c.noProgram);
    ui::Scoped<ui::Shell> shellScope(shell);
    const size_t before = modal_.records().size();
    // The queued OK answers the one box expected per case.
    modal_.box(ui::kIdOk);
    Select({done});
    list_->OnCommand(CTransportFileList::kCommandOpenFolder);
    if (c.failsOnceStarted) {
      EXPECT_EQ(modal_.records().size(), before);
      shell.failLaunches();
    }
    const auto records = modal_.records();
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back().question.text,
              CkvMessage::LoadString(1075) + u"\n\n" + platform::Utf8ToUtf16(folder.string()));
    EXPECT_EQ(records.back().question.style, ui::kBoxOk | ui::kBoxIconExclamation);
  }
}

TEST_F(ListTest, DeleteMarksUnfinishedRowsAndRemovesFinishedOnes) {
  std::vector<CTransportFileEntry*> sent;
  list_->SetEndCommandSender([&](CTransportFileEntry* row) { sent.push_back(row); });
  CTransportFileEntry* running = AddRow(TRANSPORT_UPLOAD, RUNNING);
  CTransportFileEntry* done = AddRow(TRANSPORT_UPLOAD, COMPLETED);
  CTransportFileEntry* failed = AddRow(TRANSPORT_DOWNLOAD, CRITICAL_ERROR);
  CTransportFileEntry* collected = AddRow(TRANSPORT_DOWNLOAD, COLLECTION);
  CTransportFileEntry* deleting = AddRow(TRANSPORT_DOWNLOAD, DELETING);
  const int doneSequence = done->m_nSequence;

  // Cancel: nothing changes.
  Select({running, done});
  // Cancel on the question leaves the status and all five lines as they were.
  modal_.box(ui::kIdCancel);
  list_->OnCommand(CTransportFileList::kCommandDelete);
  EXPECT_EQ(running->GetStatus(), RUNNING);
  EXPECT_EQ(list_->topLevelItemCount(), 5);

  // A running row becomes DELETING and stays; a finished one goes at once,
  // with its end command.
  modal_.box(ui::kIdOk);
  // The running row becomes DELETING and keeps its line. The completed row leaves the list at once
  // and gets one end command through the sender.
  list_->OnCommand(CTransportFileList::kCommandDelete);
  EXPECT_EQ(running->GetStatus(), DELETING);
  EXPECT_NE(list_->FindLine(running->m_nSequence), nullptr);
  EXPECT_EQ(list_->FindTransportEntry(doneSequence), nullptr);
  EXPECT_EQ(list_->FindLine(doneSequence), nullptr);
  EXPECT_EQ(sent.size(), 1u);

  // Failed and collected rows go too; a deleting row stays as it is.
  Select({failed, collected, deleting});
  modal_.box(ui::kIdOk);
  // The failed and collected rows each go with an end command, bringing the count to 3. The row
  // already DELETING stays and is not sent again.
  list_->OnCommand(CTransportFileList::kCommandDelete);
  EXPECT_EQ(list_->topLevelItemCount(), 2);
  EXPECT_EQ(deleting->GetStatus(), DELETING);
  EXPECT_EQ(sent.size(), 3u);

  // Only deleting rows: the delete question, and nothing more happens.
  Select({running, deleting});
  modal_.box(ui::kIdOk);
  // Both selected rows are already DELETING, so after the question nothing is removed or sent.
  list_->OnCommand(CTransportFileList::kCommandDelete);
  EXPECT_EQ(list_->topLevelItemCount(), 2);
  EXPECT_EQ(sent.size(), 3u);

  const auto records = modal_.records();
  ASSERT_EQ(records.size(), 4u);
  // 1104 asks to cancel unfinished entries, 1102 to delete finished ones.
  const std::u16string cancelText = CkvMessage::LoadString(1104);
  const std::u16string deleteText = CkvMessage::LoadString(1102);
  EXPECT_FALSE(cancelText.empty());
  EXPECT_FALSE(deleteText.empty());
  for (size_t i : {0, 1, 2}) EXPECT_EQ(records[i].question.text, cancelText) << i;
  EXPECT_EQ(records[3].question.text, deleteText);
  // Each of the four questions has OK and Cancel buttons with the question icon.
  for (const auto& r : records)
    EXPECT_EQ(r.question.style, ui::kBoxOkCancel | ui::kBoxIconQuestion);
}

TEST_F(ListTest, DeletingAFinishedRowEndsItsTransferBeforeTheEndCommand) {
  CTransportFileEntry* row = AddRow(TRANSPORT_UPLOAD, PREPARATION);
  // The worker completes the row and stays alive until its transfer is
  // deleted.
  auto* transfer = new FakeTransfer(*row, [](FakeTransfer& t) {
    // The worker completes the row. holdAfterFinish keeps its thread alive until the transfer is
    // deleted, so the delete must end it.
    t.Complete();
    return RESULT_OK;
  });
  transfer->holdAfterFinish = true;
  row->m_pTransfer = transfer;
  ASSERT_TRUE(transfer->Exec());
  // Exec moves the row to WAITING; the worker goes on only once the test sets RUNNING, and then
  // completes it.
  ASSERT_TRUE(ui::UiTest::WaitFor([&] { return row->GetStatus() == WAITING; }));
  row->SetStatus(RUNNING);
  ASSERT_TRUE(ui::UiTest::WaitFor([&] { return row->GetStatus() == COMPLETED; }));
  EXPECT_FALSE(transfer->IsThreadEnded());

  const int deletedBefore = FakeTransfer::deleted.load();
  int sent = 0;
  // The end command must come after the transfer was deleted and the row's pointer to it was
  // cleared.
  list_->SetEndCommandSender([&](CTransportFileEntry* r) {
    ++sent;
    EXPECT_EQ(r, row);
    EXPECT_EQ(r->m_pTransfer, nullptr);
    EXPECT_EQ(FakeTransfer::deleted.load(), deletedBefore + 1);
  });
  Select({row});
  modal_.box(ui::kIdOk);
  list_->OnCommand(CTransportFileList::kCommandDelete);
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(list_->topLevelItemCount(), 0);
  // A completed row only gets the delete question, message 1102.
  EXPECT_EQ(modal_.records()[0].question.text, CkvMessage::LoadString(1102));
}

TEST_F(ListTest, RemovingAllRowsEndsTheirWorkersAndSendsNothing) {
  int sent = 0;
  list_->SetEndCommandSender([&](CTransportFileEntry*) { ++sent; });
  const int deletedBefore = FakeTransfer::deleted.load();
  std::atomic<int> inPass{0};
  const std::atomic<bool> never{false};
  std::vector<CTransportFileEntry*> rows;
  for (int i = 0; i < 3; ++i) {
    CTransportFileEntry* row = AddRow(TRANSPORT_DOWNLOAD);
    // The worker stays in its pass until its transfer is deleted.
    auto* transfer = new FakeTransfer(*row, [&](FakeTransfer& t) {
      ++inPass;
      t.Hold(never);
      return RESULT_OK;
    });
    row->m_pTransfer = transfer;
    ASSERT_TRUE(transfer->Exec());
    ASSERT_TRUE(ui::UiTest::WaitFor([&] { return row->GetStatus() == WAITING; }));
    row->SetStatus(RUNNING);
    rows.push_back(row);
  }
  // All three workers are in their pass before the removal, so each removal must end a live
  // worker.
  ASSERT_TRUE(ui::UiTest::WaitFor([&] { return inPass.load() == 3; }));
  rows[0]->SetStatus(COMPLETED);
  rows[2]->SetStatus(COLLECTION);
  // Rows completed, running or in collection are all removed and their transfers deleted, and no
  // end command is sent.
  list_->RemoveAllTransportEntries();
  EXPECT_EQ(list_->topLevelItemCount(), 0);
  EXPECT_EQ(FakeTransfer::deleted.load(), deletedBefore + 3);
  EXPECT_EQ(sent, 0);
  std::lock_guard<platform::CriticalSection> lock(CTransportFileList::CriticalSection());
  EXPECT_TRUE(list_->ActiveEntries().empty());
}

TEST_F(ListTest, TheStatusColumnTakesTheFreeWidthAfterADrag) {
  const int viewport = list_->viewport()->width();
  auto setWidths = [&](int subject) {
    list_->setColumnWidth(1, subject);
    for (int column : {0, 2, 3, 4, 5, 6}) {
      list_->setColumnWidth(column, CTransportFileList::kColumnWidths[column]);
    }
  };
  // others is the width the case names take for every column but the subject, so a subject of
  // viewport - others leaves no free width.
  const int others = 670;
  struct Case {
    const char* name;
    int subject;
    int status;
  } const cases[] = {
      {"free width 0: columns 5 and 6 together", viewport - others, 230 + 100},
      {"free width 50: grows by it", viewport - others - 50, 100 + 50},
      {"too wide: unchanged", viewport - others + 50, 100},
  };
  for (const Case& c : cases) {
    setWidths(c.subject);
    // After a header drag, OnHeaderEndTrack sets the status column from the free width. With none,
    // it takes columns 5 and 6 together, 230 + 100. Free width adds to its 100, and a table wider
    // than the viewport leaves it unchanged.
    list_->OnHeaderEndTrack();
    EXPECT_EQ(list_->columnWidth(6), c.status) << c.name;
  }
}

}  // namespace
