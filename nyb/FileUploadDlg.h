#pragma once
// The upload dialog: the one window the user works with, a child of the view.
// It asks the exchange server for the delivery's limits (StartAttachment) as
// soon as it is created, enables the list when they have come, sends the
// chosen files with PushAttachments, and closes the program after the
// exchange: 1500 ms after a successful push, 500 ms after a failure or a
// final refusal. The exchanger is polled on timer 20, so the UI thread never
// waits for the network. UI thread only.
//
// Timers (ui::IdTimers): 1 steps the busy animation (200 ms), 15 only logs
// (1000 ms), 20 polls the exchanger (64 ms), 25 closes the main window (500
// or 1500 ms). Every tick logs "event : <id>".

#include <QColor>
#include <QSize>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nyb/UploadFileEntry.h"
#include "pex/TessaroPexRecords.h"
#include "ui/IdTimers.h"

class QLabel;
class QProgressBar;
class QPushButton;
class CTessaroAttachmentParameterExchanger;
class CTessaroNybDoc;
class CTessaroPexRequestCommand;
class CTessaroPexResponseCommand;
class CTessaroPexStartAttachmentResponse;
class CTessaroPexPushAttachmentsResponse;
class CUploadFileList;

// The one request whose reply is awaited (StartAttachment or
// PushAttachments), or null.
extern CTessaroPexRequestCommand* g_pPendingRequest;
class CFileUploadDlg;
extern CFileUploadDlg* g_pUploadDlg;
// Guards the upload list's entries; made with the dialog and deleted when it
// is destroyed, after the list's background work has been stopped.
extern std::unique_ptr<std::recursive_mutex> g_csUploadList;
// 1 while the list's counting may run; cleared when the dialog is destroyed.
extern std::atomic<int> g_bCountingThreadRun;

class CFileUploadDlg : public QWidget {
 public:
  // Control ids.
  static constexpr int kList = 1000;
  static constexpr int kFolder = 1001;
  static constexpr int kRefer = 1002;
  static constexpr int kDelete = 1003;
  static constexpr int kUpload = 1004;
  static constexpr int kProgress = 1005;
  static constexpr int kTotals = 1007;
  static constexpr int kBusyText = 1010;
  static constexpr int kBusyIcon = 1015;
  static constexpr int kSubmit = 1016;

  // Timer ids.
  static constexpr uint32_t kTimerBusy = 1;
  static constexpr uint32_t kTimerTick = 15;
  static constexpr uint32_t kTimerPoll = 20;
  static constexpr uint32_t kTimerClose = 25;

  // The dialog's own size, in pixels: the main window opens at it, and
  // never gets smaller unless the start URL asks for a smaller dialog.
  static constexpr int kTemplateWidth = 970;
  static constexpr int kTemplateHeight = 423;
  static QSize TemplateSize();

  CFileUploadDlg(QWidget* parent, CTessaroAttachmentParameterExchanger* exchanger,
                 CTessaroNybDoc* doc);
  ~CFileUploadDlg() override;

  // Creates the controls in their first states and runs OnInitDialog.
  bool Create();
  // Clears the list, then stops its background work and deletes the list's
  // lock. The view calls it before it deletes the dialog.
  void DestroyWindow();

  // Lays the controls out for a client size of cx × cy pixels and asks the
  // view to size the main window for it (nothing unless both are 0 or more).
  // The dialog may then be as small as that.
  void ResizeDialog(int cx, int cy);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  // One poll of the exchanger (timer 20).
  void _ProcessResponse();

  // Attach (button 1016): checks the counts and the limits, then sends the
  // list's files with PushAttachments.
  void OnBnClickedBtnAttach();
  // Refer (button 1002): the picker, then an entry for each picked item.
  void OnBnClickedBtnFile();
  // Folder (button 1001, hidden and disabled): a folder from the folder
  // picker, added without the checks of Refer.
  void OnBnClickedBtnFolder();
  // Delete (button 1003): the selected entries, after a question.
  void OnBnClickedBtnDelete();
  // Paths dropped on the list.
  void OnDropFiles(const std::vector<std::u16string>& paths);
  // WM_LIST_UPDATE: the removal pass, the row of a counted entry, the
  // buttons and the totals.
  void OnUpdateFileList(uintptr_t wParam, uintptr_t lParam);
  // WM_LIST_BUSY: the busy text and animation.
  void OnListBusy(uintptr_t wParam, uintptr_t lParam);
  // The limits of the document: FALSE (with its box shown) when over.
  bool _ValidateUploadMaxKSize(uint32_t limitKB);
  bool _ValidateUploadMaxNumFiles(uint32_t limit);

  // The totals text (control 1007) and the busy text (control 1010).
  const std::u16string& totalsText() const { return m_strTotals; }
  const std::u16string& busyText() const { return m_strBusy; }
  bool busy() const { return m_bBusy; }
  // The picture of the busy animation shown now, 0 to 5.
  int busyIndex() const { return m_nBusyIndex; }

  // The wait cursor over the whole program while a drop is processed.
  void BeginWaitCursor();
  void EndWaitCursor();

  QWidget* GetDlgItem(int id) const;
  CUploadFileList& list() const { return *m_pList; }
  ui::IdTimers& timers() { return m_timers; }
  bool pushing() const;
  QColor backgroundColor() const;

 protected:
  // The dialog covers the view and lays itself out again at every size.
  void resizeEvent(QResizeEvent* event) override;

 private:
  static constexpr int kMargin = 11;
  static constexpr int kButtonWidth = 107;
  static constexpr int kButtonHeight = 28;
  static constexpr int kSubmitWidth = 200;
  static constexpr int kSubmitHeight = 32;
  static constexpr int kStatusHeight = 20;

  bool OnInitDialog();
  // The list fills the space left of the button column and above the
  // submit button, which stays centred near the bottom.
  void Layout(int cx, int cy);
  void OnTimer(uint32_t id);
  void UpdateData();
  // Submit is enabled while the list has rows.
  void UpdateSubmit();
  // An entry for a picked or dropped path, or null when the user refused a
  // file in use (logged as a file exception).
  std::shared_ptr<nyb::CUploadFileEntry> MakeEntry(std::u16string& path, const char16_t* method);
  // The "counting size is not valid" failure of Attach and the limits.
  void CountNotValid(const char16_t* method);
  // Visits the entries from the last to the first while `visit` returns
  // true; false when it stopped, or (after CountNotValid) when an entry's
  // size is not final.
  bool VisitEntriesLastFirst(const char16_t* method,
                             const std::function<bool(const nyb::CUploadFileEntry&)>& visit);
  void ClearPushFlag();
  void ShowBox(const std::u16string& text);
  // MakeDialogMessage on a reply: when it did not succeed, its detail is
  // logged and its message shown (unless that warning was shown before in
  // this run). True when it succeeded.
  bool CheckReply(const CTessaroPexResponseCommand& reply, const char16_t* method, int& mayContinue,
                  int& final);
  // The document's maps as the requests' parameter lists.
  void DocumentParams(CTessaroPexStrParamList& strParams, CTessaroPexIntParamList& intParams) const;
  void _processStartAttachment(const CTessaroPexStartAttachmentResponse& reply);
  void _processPushAttachments(const CTessaroPexPushAttachmentsResponse& reply);
  // The home folder's free space against LocalWorkKSize.
  bool CheckDiskFreeSpace();
  void ReleasePushFlag(const CTessaroPexRequestCommand* request);
  void ReleasePair(CTessaroPexRequestCommand* request, CTessaroPexResponseCommand* response);
  // The failure of an exchange or of its handling: box, close in 500 ms,
  // push flag and pair released.
  void FailExchange(const std::u16string& text, CTessaroPexRequestCommand* request,
                    CTessaroPexResponseCommand* response);

  CTessaroAttachmentParameterExchanger* m_pExchanger;
  CTessaroNybDoc* m_pDoc;
  CUploadFileList* m_pList = nullptr;
  QPushButton* m_btnFolder = nullptr;
  QPushButton* m_btnRefer = nullptr;
  QPushButton* m_btnDelete = nullptr;
  QPushButton* m_btnUpload = nullptr;
  QPushButton* m_btnSubmit = nullptr;
  QProgressBar* m_progress = nullptr;
  QLabel* m_stTotals = nullptr;
  QLabel* m_stBusy = nullptr;
  QLabel* m_icBusy = nullptr;
  std::u16string m_strTotals;
  std::u16string m_strBusy;
  QColor m_background;
  QSize m_minimum = TemplateSize();
  int m_nBusyIndex = 0;
  bool m_bBusy = false;
  bool m_bWaitCursor = false;
  mutable std::mutex m_lock;  // guards m_bPushing
  bool m_bPushing = false;
  ui::IdTimers m_timers;
};
