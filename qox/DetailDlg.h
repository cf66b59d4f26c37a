#pragma once
// "File Transfer Information": one row of the transport list in detail, as
// it stood when the dialog opened (direction, subject, download folder,
// recipient or sender, file and byte counts, start and end, the elapsed time
// with the mean throughput, and an upload's files). Open shows a finished
// download's folder.
//
// How a program uses it: CDetailDlg::ShowDetail(row, owner) for Show Detail
// (the menu, the shortcut, the list's context menu and double-click).
// How a test uses it: Fill(row), then reads the texts and the widgets.

#include <QDialog>
#include <string>

class CDetailFileList;
class CTransportFileEntry;
class QLabel;
class QLineEdit;
class QPushButton;

class CDetailDlg : public QDialog {
 public:
  static constexpr char16_t kTitle[] = u"File Transfer Information";
  static constexpr char16_t kNoDate[] = u"----/--/-- --:--:--";
  static constexpr char16_t kNoElapsed[] = u"--:--:-- (--- bps)";

  explicit CDetailDlg(QWidget* parent = nullptr);

  // Fills the texts from the row (null: "-" texts and the initial dates),
  // then the widgets (OnInitDialog).
  void Fill(const CTransportFileEntry* row);
  // Runs the dialog modally through the modal seam.
  int DoModal();

  // Opens a download's folder (the Open button).
  void OnOpen();

  // Builds, fills and runs the dialog for a row.
  static int ShowDetail(const CTransportFileEntry* row, QWidget* parent);

  // The elapsed text for a span of seconds: "%dday"/"%ddays" for whole days,
  // then the rest as "%H:%M:%S" and the mean throughput (or "--- bps").
  static std::u16string ElapsedText(int64_t seconds, uint64_t meanThroughput);

  // The texts as filled.
  std::u16string m_strDirection;
  std::u16string m_strFileCount;
  std::u16string m_strByteCount;
  std::u16string m_strSubject;
  std::u16string m_strDownloadPath;
  std::u16string m_strToFrom;
  std::u16string m_strStart;
  std::u16string m_strEnd;
  std::u16string m_strElapsed;
  bool m_bListMode = false;
  bool m_bOpenEnabled = false;

  CDetailFileList* fileList() const { return m_pFileList; }
  QPushButton* openButton() const { return m_pOpen; }
  // The widget that shows a text: 1003 subject, 1004 path, 1005 to/from
  // (edits), 1006 direction, 1007 files, 1008 bytes, 1009 start, 1010 end,
  // 1011 elapsed (labels).
  QString shownText(int control) const;

 private:
  void OnInitDialog();

  // The folder Open shows, as the row held it when the dialog opened.
  std::u16string m_strOpenFolder;
  QLabel* m_pDirection = nullptr;
  QLabel* m_pFileCount = nullptr;
  QLabel* m_pByteCount = nullptr;
  QLineEdit* m_pSubject = nullptr;
  QLineEdit* m_pDownloadPath = nullptr;
  QLineEdit* m_pToFrom = nullptr;
  QLabel* m_pStart = nullptr;
  QLabel* m_pEnd = nullptr;
  QLabel* m_pElapsed = nullptr;
  CDetailFileList* m_pFileList = nullptr;
  QPushButton* m_pOpen = nullptr;
};
