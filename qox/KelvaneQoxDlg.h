#pragma once
// The visible window of TessaroQox: a top-level window (not a dialog, whose
// Escape would close it) with the menu bar, the transport list, the two
// per-user options, the keyboard shortcuts, the timers of the mailslot
// exchange, of the quit-after-completion check and of the start-reply poll,
// and the quit question. At start-up it turns the command-line request into
// the first row and sends its start command.
//
// Enter and Escape never close it; its close button asks the quit question.
// Minimising hides it to the tray (without a tray it stays minimised).
//
// How a program uses it: made by the start-up with the tray window and the
// start parameters; OnInitDialog() once; the tray window ends the program
// when the dialog has ended (EndDialog).
// How a test uses it: a FakeTray under the tray window, a ScriptedModal for
// the boxes, timers().fire(14) for the quit-after-completion check,
// action(id)->trigger() for the menu commands.

#include <QAction>
#include <QWidget>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/settings.h"
#include "qox/kvInterProcessMessage.h"
#include "ui/IdTimers.h"

class CKelvaneQoxTrayWnd;
class CPexTransportParam;
class CTessaroPexMultipleMessageId;
class CTessaroPexRequestCommand;
class CTessaroPexResponseCommand;
class CTessaroPexStartDownloadResponse;
class CTessaroPexStartUploadResponse;
class CTessaroCommandLineInfo;
class CTransportFileEntry;
class CTransportFileList;
class QMenuBar;
class QVBoxLayout;

class CKelvaneQoxDlg : public QWidget {
 public:
  static constexpr char16_t kTitle[] = u"Tessaro Wendmoor";
  static constexpr char16_t kQuitCaption[] = u"Quit Wendmoor";

  // Menu commands.
  static constexpr int kCommandEntryDelete = 32777;
  static constexpr int kCommandSelectAll = 32778;
  static constexpr int kCommandEntryRetry = 32779;
  static constexpr int kCommandShowDetail = 32780;
  static constexpr int kCommandQuit = 32781;
  static constexpr int kCommandOpenFolder = 32796;
  static constexpr int kCommandMinimizeOnStart = 32797;
  static constexpr int kCommandQuitAfterComplete = 32800;
  static constexpr int kCommandAbout = 57664;

  // Timers of the dialog.
  static constexpr uint32_t kTimerOpenMailslotWriter = 11;
  static constexpr uint32_t kTimerDrainMailslot = 12;
  static constexpr uint32_t kTimerQuitAfterComplete = 14;
  static constexpr uint32_t kTimerStartResponse = 20;
  static constexpr uint32_t kOpenMailslotWriterMs = 100;
  // The reader drains every waiting record per tick; 10 ms is the shortest
  // period the timers keep.
  static constexpr uint32_t kDrainMailslotMs = 10;
  static constexpr uint32_t kQuitAfterCompleteMs = 10000;
  static constexpr uint32_t kStartResponseMs = 64;

  // The options: section and values of the user's TessaroQox.ini.
  static constexpr char16_t kOptionsFile[] = u"TessaroQox";
  static constexpr char16_t kOptionsSection[] = u"QOXDIALOG";
  static constexpr char16_t kOptionMinimizeOnStart[] = u"AFTERQUIT";
  static constexpr char16_t kOptionQuitAfterComplete[] = u"QUITAFTERCOMPLETE";

  // The margin to the work area's bottom-right corner.
  static constexpr int kPlacementMargin = 10;

  // The tray window and the start parameters outlive the dialog.
  CKelvaneQoxDlg(CKelvaneQoxTrayWnd& trayWnd, const CTessaroCommandLineInfo& startParams);
  ~CKelvaneQoxDlg() override;

  // The start-up of the window: title, icon, menus, options, placement,
  // the mailslot server, minimise-on-start, the scheduler's timers, then the
  // row of the command-line request and its start command. False when that
  // row could not be made or started (the window stays, with an empty list).
  bool OnInitDialog();

  // File, Exit (also the close button and the tray's Exit): asks the quit
  // question; OK ends the dialog and closes the tray window.
  void OnQuit();
  // Ends the dialog without asking (the quit, the quit after completion, a
  // termination signal): hides it and closes the tray window.
  void EndDialog();
  bool IsEnded() const { return m_bEnded; }

  // After list changes: repaints the list and sets the row commands'
  // enabling from the selection.
  void OnTransportListRefresh();
  // The row commands of the menu bar.
  void OnEntryDelete();
  void OnEntryRetry();
  void OnSelectAll();
  void OnShowDetail();
  void OnOpenDownloadFolder();

  // The active rows whose status is not completed, counted under the
  // list's critical section.
  int CountUnfinishedRows();
  // True when every active row is completed and done with (also when there
  // is none): the scheduler has told its finish and sent its end command; no
  // row waits for its start reply in the pending rows or in a slot, and no
  // end command waits for its reply.
  bool IsEverythingCompleted();
  // True while the user has still to see or answer a box: one is open, or
  // the scheduler holds an error or warning text it has not shown yet. The
  // quit after completion waits for it (and logs why).
  bool IsNoticeUnanswered();
  // The period of the quit-after-completion check: 10 s, or what a test of
  // the whole program sets (QoxTestHooks.h).
  static uint32_t QuitCheckMs();

  // Option commands: toggle, check mark, the user's value (1 or 0).
  void OnMinimizeOnStart();
  void OnQuitAfterComplete();

  // The tray's Show: back from the tray (restored, shown, active).
  void ShowFromTray();

  // Sends the row's StartUpload or StartDownload and polls for the reply on
  // timer 20. A null row does nothing.
  void _SendStartCommand(CTransportFileEntry* row);
  // Timer 20: the reply to the start command of a slot's row. A failed
  // exchange, a refusal, a reply of another command or a failure while it is
  // handled drops the row with a box (and ends the program when the list is
  // empty); a handled reply lists the row (or one row per message).
  void _ProcessStartResponse(CTransportFileEntry* row);
  // The handlers of the two replies; the reply stays the caller's.
  void _ProcessStartUpload(CTransportFileEntry* row, const CTessaroPexStartUploadResponse& reply);
  void _ProcessStartDownload(CTransportFileEntry* row,
                             const CTessaroPexStartDownloadResponse& reply);
  void _ProcessStartDownloadSingleMessageId(CTransportFileEntry* row,
                                            const CTessaroPexStartDownloadResponse& reply,
                                            const std::u16string& folder);
  void _ProcessStartDownloadMultipleMessageId(CTransportFileEntry* row,
                                              const CTessaroPexMultipleMessageId& element,
                                              const std::u16string& folder);
  // The download folder chooser: asked again while the answer is empty or
  // no folder; false when cancelled or when the folder's path is longer
  // than 259 units (folder is then empty). It opens at
  // DownloadChooserStart().
  bool SelectDownloadFolder(std::u16string& folder);
  // Where the chooser opens: the folder chosen last (even after a client's
  // HELLO made the program ask again), else the user's download folder,
  // else the home folder; the first of them that exists.
  std::u16string DownloadChooserStart() const;
  // Ends the program when the list has no line.
  void CloseIfListEmpty();
  // The server side of the hand-over: handles at most one record of a
  // client. -1 when none was read, else whether more records wait (1 or 0).
  int ProcInterProcessMessage();
  // Closes both ends and opens the read end again (timer 11 then waits for
  // a client's end).
  void OnRecvPipeReset();
  // The server's end, its open results and the request under construction.
  CkvInterProcessMessage m_ipc;
  bool m_bReadOpen = false;
  bool m_bWriteOpen = false;
  CPexTransportParam* m_pParamUnderConstruction = nullptr;
  // The download folder chosen for this run and the mark of a cancelled
  // choice; a client's HELLO clears both unless it asks to keep them.
  std::u16string m_strDownloadFolder;
  int m_nFolderCancel = 0;
  // The folder chosen last in this run; kept over a HELLO.
  std::u16string m_strLastChosenFolder;

  // Clears the slot that holds the row; unless its start succeeded, the row
  // leaves the pending rows and is deleted. Nothing for a row in no slot.
  void ReleaseStartSlot(CTransportFileEntry* row, bool succeeded);

  // The teardown at quit, in this order: the calls onto the UI thread are
  // cancelled, every row's transfer is deleted (its worker joined), then the
  // scheduler's end commands and the start exchangers are torn down and
  // joined, then the rows go. Safe to call more than once.
  void DestroyWindow();

  QAction* action(int command) const;
  QMenuBar* menuBar() const { return m_pMenuBar; }
  CTransportFileList* list() const { return m_pList; }
  ui::IdTimers& timers() { return m_timers; }

  bool m_bMinimizeOnStart = false;
  bool m_bQuitAfterComplete = false;
  // Set while the download folder chooser is open.
  bool m_bFolderChooserOpen = false;
  // The row of the request that arrived over the mailslot, and the row of
  // the command line, each until its start reply has been handled.
  CTransportFileEntry* m_pDeliveredEntry = nullptr;
  CTransportFileEntry* m_pCmdLineEntry = nullptr;
  // True at the start for an upload; the free-space check of a download
  // sets it.
  bool m_bDiskCheckPassed = false;

 protected:
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void CreateMenus();
  QAction* AddCommand(QMenu* menu, int command, const QString& text, const QKeySequence& keys);
  void ReadOptions();
  bool WriteOption(const char16_t* name, bool on);
  void PlaceBottomRight();
  void OnTimer(uint32_t id);
  void OnQuitAfterCompleteCheck();
  // The row of the command-line request, into its slot; false when none
  // could be made.
  bool CreateCommandLineRow();
  // Places the command-line row among the pending rows unless its delivery
  // id is listed already; false (and the row goes) when it is.
  bool AddCommandLineRowToPending();
  // Deletes the rows still waiting for their start reply (pending or in a
  // slot): their exchangers are torn down and joined.
  void DeletePendingRows();
  // The row commands that need one selected download.
  void UpdateCommandStates();
  // The server side of the mailslot exchange: the read end (at start-up),
  // the write end (timer 11) and the reader (timer 12).
  void OpenServerMailslot();
  void OpenMailslotWriter();
  void DrainMailslot();
  void CloseServerMailslot();
  // The records of the server's states.
  void OnIpcHello(const CkvIpcRecord& record);
  int OnIpcParameter(int code, const CkvIpcRecord& record);
  void OnIpcParamExit();
  void OnIpcBye();
  // Shows the text of a failed start and drops the row: the start pair is
  // released first, then the program ends when the list is empty.
  void FailStart(CTransportFileEntry* row, const std::u16string& text);
  // True while the row waits in a slot for its start reply's handling.
  bool IsStarting(const CTransportFileEntry* row) const;
  // The refusal of a start reply: false when the row was dropped.
  bool CheckStartReply(CTransportFileEntry* row, const CTessaroPexResponseCommand& reply,
                       const char16_t* method);
  // Moves a row whose start reply was handled from the pending to the
  // active rows, gives it its line and clears its slot.
  void ActivateStartedRow(CTransportFileEntry* row);
  // The free-space check of a command-line download against the reply's
  // local work size: false when there is not enough.
  bool CheckDiskFreeSpace(uint32_t localWorkKSize);
  // The folder of a download: the remembered one, or the chooser's answer;
  // false (and the row dropped) when there is none.
  bool ChooseDownloadFolder(CTransportFileEntry* row, std::u16string& folder);
  // The start pair being handled: released once, while its row still
  // exists (before a drop deletes the row, or after the handler).
  void ReleaseHeldStartPair();
  void DropStartRow(CTransportFileEntry* row);
  CTransportFileEntry* m_pStartRow = nullptr;
  CTessaroPexRequestCommand* m_pStartRequest = nullptr;
  CTessaroPexResponseCommand* m_pStartReply = nullptr;
  bool m_bInIpc = false;

  CKelvaneQoxTrayWnd& m_trayWnd;
  const CTessaroCommandLineInfo& m_startParams;
  QVBoxLayout* m_pLayout = nullptr;
  QMenuBar* m_pMenuBar = nullptr;
  CTransportFileList* m_pList = nullptr;
  std::map<int, QAction*> m_actions;
  platform::Settings m_options;
  ui::IdTimers m_timers;
  bool m_bEnded = false;
  bool m_bDestroyed = false;
};
