/*
 * Shows one transport row in a dialog. Fill copies the row's values into the m_str texts and the
 * two flags, then OnInitDialog pushes them into the labels, edits and file list, and DoModal hands
 * the same texts to the modal seam. Every shown value is copied during Fill, so the widgets never
 * read the row afterwards, and a later change to the row shows only after another Fill. ShowDetail
 * runs the order construct, Fill, DoModal; construction alone leaves the widgets with their
 * initial texts.
 */
#include "qox/DetailDlg.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "common/kvLog.h"
#include "common/kvStrUtil.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/format.h"
#include "qox/DetailFileList.h"
#include "qox/transport/TransportFileList.h"
#include "transfer/engine/CTransportFileEntry.h"
#include "ui/Modal.h"

namespace {

constexpr char16_t kClass[] = u"CDetailDlg";
constexpr int64_t kSecondsPerDay = 86400;

QString Q(const std::u16string& s) { return QString::fromStdU16String(s); }

// "%Y/%m/%d %H:%M:%S" of a time in seconds since 1970, in local time.
std::u16string LocalTimeText(int64_t seconds) {
  platform::SystemTime t;
  // A failed conversion to local time gives the no-date placeholder instead of printing an
  // unfilled SystemTime.
  if (!platform::FileTimeToLocalSystemTime(platform::UnixTimeToFileTime(seconds, 0), &t)) {
    return CDetailDlg::kNoDate;
  }
  return platform::Format(u"%04u/%02u/%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour,
                          t.minute, t.second);
}

// Strips the six ASCII blanks from both ends only; inner blanks stay, and an empty or all-blank
// text gives the empty string once begin meets end.
std::u16string Trimmed(const std::u16string& text) {
  auto blank = [](char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f';
  };
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Negative counts show as 0, so no minus sign appears; for example -3 gives "0".
std::u16string Count(int value) { return FormatThousands(value < 0 ? 0 : uint64_t(value)); }

// A label that shows its text as plain text.
QLabel* Label(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // Plain text keeps row values that contain markup characters, such as a subject with angle
  // brackets, from being rendered as rich text.
  label->setTextFormat(Qt::PlainText);
  return label;
}

QLineEdit* ReadOnlyEdit(QWidget* parent) {
  auto* edit = new QLineEdit(parent);
  edit->setReadOnly(true);
  return edit;
}

}  // namespace

// Lays the widgets out on a six-column grid, rows 0 to 9: the direction, the three read-only edits
// across columns 1 to 5, the counts with their unit labels, the file list, the dates and the
// buttons. The dates and the elapsed time start with their placeholders, so a dialog shown before
// Fill still reads as empty.
CDetailDlg::CDetailDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(Q(kTitle));
  auto* grid = new QGridLayout(this);
  m_pDirection = Label(QStringLiteral("Download"), this);
  QFont bold = m_pDirection->font();
  bold.setBold(true);
  m_pDirection->setFont(bold);
  grid->addWidget(m_pDirection, 0, 0, 1, 6);

  m_pSubject = ReadOnlyEdit(this);
  m_pDownloadPath = ReadOnlyEdit(this);
  m_pToFrom = ReadOnlyEdit(this);
  grid->addWidget(Label(QStringLiteral("Subject"), this), 1, 0);
  grid->addWidget(m_pSubject, 1, 1, 1, 5);
  grid->addWidget(Label(QStringLiteral("Download Path"), this), 2, 0);
  grid->addWidget(m_pDownloadPath, 2, 1, 1, 5);
  grid->addWidget(Label(QStringLiteral("To/From"), this), 3, 0);
  grid->addWidget(m_pToFrom, 3, 1, 1, 5);

  m_pFileCount = Label(QString(), this);
  m_pFileCount->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  m_pByteCount = Label(QString(), this);
  m_pByteCount->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  grid->addWidget(Label(QStringLiteral("Total File"), this), 4, 0);
  grid->addWidget(m_pFileCount, 4, 1);
  grid->addWidget(Label(QStringLiteral("files"), this), 4, 2);
  grid->addWidget(Label(QStringLiteral("Total File Size"), this), 4, 3);
  grid->addWidget(m_pByteCount, 4, 4);
  grid->addWidget(Label(QStringLiteral("bytes"), this), 4, 5);

  m_pFileList = new CDetailFileList(this);
  grid->addWidget(Label(QStringLiteral("List"), this), 5, 0, 1, 6);
  grid->addWidget(m_pFileList, 6, 0, 1, 6);

  m_pStart = Label(Q(kNoDate), this);
  m_pEnd = Label(Q(kNoDate), this);
  m_pElapsed = Label(Q(kNoElapsed), this);
  grid->addWidget(Label(QStringLiteral("Start Date"), this), 7, 0);
  grid->addWidget(m_pStart, 7, 1, 1, 2);
  grid->addWidget(Label(QStringLiteral("End Date"), this), 7, 3);
  grid->addWidget(m_pEnd, 7, 4, 1, 2);
  grid->addWidget(Label(QStringLiteral("Elapsed(Transfer Rate)"), this), 8, 0);
  grid->addWidget(m_pElapsed, 8, 1, 1, 5);

  auto* buttons = new QHBoxLayout();
  m_pOpen = new QPushButton(QStringLiteral("Open"), this);
  auto* close = new QPushButton(QStringLiteral("Close"), this);
  close->setDefault(true);
  buttons->addStretch();
  buttons->addWidget(m_pOpen);
  buttons->addWidget(close);
  grid->addLayout(buttons, 9, 0, 1, 6);
  // Open goes through OnOpen, which checks m_bOpenEnabled again before acting.
  connect(m_pOpen, &QPushButton::clicked, this, [this] { OnOpen(); });
  // Close accepts the dialog and is the default button, so Enter closes the dialog rather than
  // opening a folder.
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  resize(640, 440);
}

// Example: 90061 seconds gives days 1 and rest 3661, so the text is "1day 01:01:01", followed by
// the throughput part, or by "(--- bps)" when the throughput is 0.
std::u16string CDetailDlg::ElapsedText(int64_t seconds, uint64_t meanThroughput) {
  // An end before the start clamps to 00:00:00.
  if (seconds < 0) seconds = 0;
  const int64_t days = seconds / kSecondsPerDay;
  const int64_t rest = seconds % kSecondsPerDay;
  std::u16string text;
  if (days == 1) {
    text = platform::Format(u"%dday", static_cast<int>(days));
  } else if (days > 1) {
    text = platform::Format(u"%llddays", static_cast<long long>(days));
  }
  const std::u16string clock =
      platform::Format(u"%02d:%02d:%02d", static_cast<int>(rest / 3600),
                       static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  // A mean throughput of 0 is taken as unknown and shows dashes instead of 0bps.
  if (meanThroughput != 0) {
    text += platform::Format(u" %s (%sbps)", clock, FormatSiValue(meanThroughput));
  } else {
    text += platform::Format(u" %s (--- bps)", clock);
  }
  return text;
}

// Every text and flag is reset first, so a second Fill on the same dialog keeps nothing of the
// previous row.
void CDetailDlg::Fill(const CTransportFileEntry* row) {
  m_strStart = kNoDate;
  m_strEnd = kNoDate;
  m_strElapsed = kNoElapsed;
  m_strDirection = u"-";
  m_strFileCount = u"-";
  m_strByteCount = u"-";
  m_strSubject = u"-";
  m_strDownloadPath = u"-";
  m_strToFrom = u"-";
  m_bListMode = false;
  m_bOpenEnabled = false;
  m_strOpenFolder.clear();

  const int direction = row == nullptr ? 0 : row->m_nDirection;
  // Any other direction keeps the reset texts.
  if (direction == TRANSPORT_UPLOAD || direction == TRANSPORT_DOWNLOAD) {
    const int status = row->GetStatus();
    // Each atomic time is loaded once, so the start date, the end date and the elapsed time are
    // all derived from the same two values.
    const int64_t start = row->m_tStartTime.load();
    const int64_t completion = row->m_tCompletionTime.load();
    if (start != 0) m_strStart = LocalTimeText(start);
    if (completion != 0) m_strEnd = LocalTimeText(completion);
    if (start != 0) {
      // Without a completion time, the span runs up to the current transport time, which makes the
      // elapsed time a snapshot of when Fill ran.
      const int64_t end = completion != 0 ? completion : TransportNow();
      // A critical error shows the no-elapsed placeholder even though the start date is shown.
      m_strElapsed = status == CRITICAL_ERROR
                         ? std::u16string(kNoElapsed)
                         : ElapsedText(end - start, row->m_ullMeanThroughput.load());
    }
    m_strSubject = Trimmed(row->m_strSubject);
    if (direction == TRANSPORT_UPLOAD) {
      m_strDirection = u"Upload";
      m_strToFrom = row->m_strAddressTo;
      m_strFileCount = Count(row->m_nUploadFileCount);
      m_strByteCount = FormatThousands(row->m_ullUploadTotalBytes);
      // Only an upload fills and enables the file list, and OnInitDialog keeps Open disabled
      // whenever list mode is on.
      m_bListMode = true;
      m_pFileList->SetEntries(row->m_vUploadFileEntries);
    } else {
      m_strDirection = u"Download";
      m_strToFrom = row->m_strFrom;
      m_strDownloadPath = row->GetStoreFolder();
      m_strFileCount = Count(row->m_nDownloadFileCount);
      m_strByteCount = FormatThousands(row->m_ullDownloadTotalBytes);
      // Open is offered only for a download that is not in preparation, waiting or running.
      m_bOpenEnabled = status != PREPARATION && status != WAITING && status != RUNNING;
      // The folder is captured now, so OnOpen does not go back to the row.
      m_strOpenFolder = m_strDownloadPath;
    }
  }
  // Every direction but upload, including that of a null row, sets download mode, so the list
  // shows two empty columns.
  m_pFileList->SetMode(direction == TRANSPORT_UPLOAD ? TRANSPORT_UPLOAD : TRANSPORT_DOWNLOAD);
  OnInitDialog();
}

// SetUp reads the mode and entries that Fill set, so it has to run after SetMode and SetEntries.
void CDetailDlg::OnInitDialog() {
  m_pDirection->setText(Q(m_strDirection));
  m_pFileCount->setText(Q(m_strFileCount));
  m_pByteCount->setText(Q(m_strByteCount));
  m_pSubject->setText(Q(m_strSubject));
  m_pDownloadPath->setText(Q(m_strDownloadPath));
  m_pToFrom->setText(Q(m_strToFrom));
  m_pStart->setText(Q(m_strStart));
  m_pEnd->setText(Q(m_strEnd));
  m_pElapsed->setText(Q(m_strElapsed));
  m_pFileList->SetUp();
  m_pFileList->setEnabled(m_bListMode);
  m_pOpen->setEnabled(!m_bListMode && m_bOpenEnabled);
}

// Because the flag is checked here too, a direct call for an upload or an active download does
// nothing. A failed open is only logged with the platform's last error; no box is shown.
void CDetailDlg::OnOpen() {
  if (!m_bOpenEnabled) return;
  if (!CTransportFileList::OpenFolder(m_strOpenFolder)) {
    WriteLog(CkvLog::kWarning, kClass, u"OnOpen", __LINE__,
             u"The folder %ls could not be opened (LastError=%u).", m_strOpenFolder,
             platform::GetLastError());
  }
}

// Returns an empty QString for any id other than those listed in the header.
QString CDetailDlg::shownText(int control) const {
  switch (control) {
    case 1003:
      return m_pSubject->text();
    case 1004:
      return m_pDownloadPath->text();
    case 1005:
      return m_pToFrom->text();
    case 1006:
      return m_pDirection->text();
    case 1007:
      return m_pFileCount->text();
    case 1008:
      return m_pByteCount->text();
    case 1009:
      return m_pStart->text();
    case 1010:
      return m_pEnd->text();
    case 1011:
      return m_pElapsed->text();
    default:
      return QString();
  }
}

// The seam receives the filled texts in a fixed order, direction first and elapsed last, together
// with the two button names, and its result is returned unchanged.
int CDetailDlg::DoModal() {
  ui::DialogDescription description;
  description.rows = {m_strDirection, m_strSubject, m_strDownloadPath, m_strToFrom, m_strFileCount,
                      m_strByteCount, m_strStart,   m_strEnd,          m_strElapsed};
  description.buttons = {u"Open", u"Close"};
  return ui::Modal::Current().exec(*this, description);
}

// The dialog lives on the stack only for the modal run.
int CDetailDlg::ShowDetail(const CTransportFileEntry* row, QWidget* parent) {
  CDetailDlg dialog(parent);
  dialog.Fill(row);
  return dialog.DoModal();
}
