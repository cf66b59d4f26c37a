#pragma once
// The application object of TessaroQox, the transfer manager.
//
// init() is the start-up, in order: the start URL (scheme "tessaro-qox";
// without a server URL, a session id and exactly one of delivery id and
// receive id the start ends silently, before any lock, log or window); the
// client description; the single-instance lock "QR-TessaroWendmoor" (a
// second instance ends); the log "TessaroQOX.log" with its level, size and
// rotation, the Pex log sinks and the string tables; the hidden tray window,
// which is the program's main object; the splash for 1500 ms; then the main
// dialog. ExitInstance writes the last lines; it runs on every path and the
// exit status is always 0. SIGTERM and SIGINT end the program as an
// accepted quit does. A second instance that cannot reach the running one
// within 30 s says so (text 1151).
//
// How a program uses it:
//   auto arguments = CTessaroCommandLineInfo::TakeArguments(argc, argv);
//   QApplication qt(argc, argv);
//   CKelvaneQoxApp app(std::move(arguments));
//   return app.Main();
// How a test uses it: hands in a FakeTray, calls init(), runs the event
// loop until mainClosed(), then Shutdown() and ExitInstance().

#include <QPointer>
#include <memory>
#include <string>
#include <vector>

#include "common/TessaroCommandLineInfo.h"

class CKelvaneQoxDlg;
class CkvInterProcessMessage;
class CKelvaneQoxTrayWnd;
class CkvLog;
class CkvMessage;
class QEventLoop;

namespace platform {
class InstanceLock;
}
namespace ui {
class TerminationSignals;
class Tray;
}  // namespace ui

class CKelvaneQoxApp {
 public:
  static constexpr char16_t kInstanceName[] = u"QR-TessaroWendmoor";
  static constexpr char16_t kClientVersion[] = u"2.0.2.Rev.000";
  static constexpr char16_t kVersionText[] = u"2.0.2.Rev.000(QOX) : 2024/06/29";
  static constexpr char16_t kJapaneseLibrary[] = u"kvRes.ja.so";
  static constexpr char16_t kEnglishLibrary[] = u"kvRes.en.so";
  // The caption of the program's message boxes.
  static constexpr char16_t kDisplayName[] = u"TessaroQox";
  static constexpr int kSplashMs = 1500;
  // The bounds of the second instance's waits: how long it tries to reach
  // the running one, and how often; how long it awaits HELLO_ACK and
  // BYE_ACK; its poll.
  static constexpr uint32_t kIpcHandOverBoundMs = 30000;
  static constexpr uint32_t kIpcRetryMs = 1000;
  static constexpr uint32_t kIpcAckWaitMs = 10000;
  static constexpr uint32_t kIpcPollMs = 64;

  // arguments: the copy of the command line that main() took out of the
  // process list first of all (CTessaroCommandLineInfo::TakeArguments); the
  // QApplication must exist. tray: the notification area to use (not
  // owned); null: the desktop's.
  explicit CKelvaneQoxApp(std::vector<std::string> arguments, ui::Tray* tray = nullptr);
  ~CKelvaneQoxApp();
  CKelvaneQoxApp(const CKelvaneQoxApp&) = delete;
  CKelvaneQoxApp& operator=(const CKelvaneQoxApp&) = delete;

  // The whole run: init, the event loop until the tray window has closed,
  // the shutdown and ExitInstance. Returns the exit status, 0.
  int Main();

  // The start-up (InitInstance). False ends the run without the event loop.
  bool init();
  // Runs the event loop until the tray window has closed, then Shutdown.
  void Run();
  // Ends the open boxes and the calls onto the UI thread, then tears the
  // dialog's rows and the windows down. Safe to call more than once.
  void Shutdown();
  // The version and exit lines, then the log and the texts go. Returns 0.
  int ExitInstance();

  // The running application, or null.
  static CKelvaneQoxApp* Current();

  bool mainClosed() const { return m_bMainClosed; }
  CKelvaneQoxDlg* mainDialog() const { return m_pMainDlg.get(); }
  CKelvaneQoxTrayWnd* trayWindow() const { return m_pTrayWnd.get(); }

  CTessaroCommandLineInfo m_cmdInfo;

 private:
  bool InitLogfile();
  void LoadResource();
  void ShowSplash();
  void OnTerminationSignal(int signal);
  // The second instance's hand-over of its request to the running one:
  // HELLO, the parameters, PARAM_EXIT and BYE, each answer awaited.
  // HELLO_ACK and BYE_ACK are awaited kIpcAckWaitMs, PARAM_OK as long as the
  // running one holds the lock. False when the request did not reach the
  // running one: its ends could not be opened (OpenHandOverEnds), HELLO was
  // not answered or a send failed.
  bool _ExchangePEXTransportParametersOnIPC();
  // Binds the own end and connects to the running one's, once a second
  // (kIpcRetryMs) for kIpcHandOverBoundMs while the running one holds the
  // lock; false when that did not succeed, or on a termination signal.
  bool OpenHandOverEnds(CkvInterProcessMessage& ipc);
  // Waits ms with the event loop running; false on a termination signal.
  bool PauseHandOver(uint32_t ms);
  // The next record of the running one: its code, 0 when none came within
  // ms (or, with ms 0, before the running one let its lock go), -1 on a
  // failure or a termination signal.
  int AwaitRecord(CkvInterProcessMessage& ipc, uint32_t ms);
  // A request that could not be handed over: the box of text 1151, in the
  // start URL's language.
  void ShowHandOverFailure();

  // The command line, copied before it was hidden.
  std::vector<std::string> m_arguments;
  std::vector<const char*> m_argv;
  int m_argc;
  std::unique_ptr<ui::Tray> m_pOwnTray;
  ui::Tray* m_pTray;
  std::unique_ptr<ui::TerminationSignals> m_pSignals;
  std::unique_ptr<platform::InstanceLock> m_pInstanceLock;
  std::unique_ptr<CkvLog> m_pLog;
  std::unique_ptr<CkvMessage> m_pMessage;
  std::unique_ptr<CKelvaneQoxTrayWnd> m_pTrayWnd;
  std::unique_ptr<CKelvaneQoxDlg> m_pMainDlg;
  QPointer<QEventLoop> m_pSplashWait;
  bool m_bHooksInstalled = false;
  bool m_bTerminated = false;
  bool m_bMainClosed = false;
  bool m_bExited = false;
};
