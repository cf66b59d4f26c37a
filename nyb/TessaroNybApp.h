#pragma once
// The application object of TessaroNyb, the attachment panel.
//
// InitInstance, in order: the single-instance lock "QR-Tessaro-Brisbold"
// (a second panel shows text 1097, pokes the first one's raise endpoint and
// ends); the start URL (scheme "tessaro-nyb", the receive id ignored; no
// server URL, session id or delivery id ends the start silently); the log
// "TessaroNYB.log" (none: a silent end) and the string tables; the one
// attachment exchanger of the process, started before any window exists;
// then the document, the main window and its view, which creates the upload
// dialog. ExitInstance writes the version line and tears the exchanger down;
// it runs on every path.
//
// How a program uses it:
//   auto arguments = CTessaroCommandLineInfo::TakeArguments(argc, argv);
//   QApplication qt(argc, argv);
//   CTessaroNybApp app(std::move(arguments));
//   return app.Main();
// How a test uses it: InitInstance, then the event loop until mainClosed(),
// then Shutdown and ExitInstance (or Run for the loop and the shutdown).

#include <QObject>
#include <memory>
#include <string>
#include <vector>

#include "common/TessaroCommandLineInfo.h"

class QSocketNotifier;
class CFileUploadDlg;
class CMainFrame;
class CTessaroAttachmentParameterExchanger;
class CTessaroNybDoc;
class CTessaroPexProxyAuthenticationUIHandlerImpl;
class CkvLog;
class CkvMessage;

namespace platform {
class DatagramEndpoint;
class InstanceLock;
}  // namespace platform
namespace ui {
class TerminationSignals;
}

class CTessaroNybApp {
 public:
  static constexpr char16_t kInstanceName[] = u"QR-Tessaro-Brisbold";
  static constexpr char16_t kRaiseEndpointName[] = u"QR-Tessaro-Brisbold.raise";
  static constexpr char16_t kClientVersion[] = u"2.0.2.Rev.000";
  static constexpr char16_t kAppVersion[] = u"2.0.2.0";
  static constexpr char16_t kVersionText[] = u"2.0.2.Rev.000(NYB) : 2024/06/29";
  static constexpr char16_t kAlreadyRunning[] =
      u"An attachment application has been already started.";
  static constexpr char16_t kJapaneseLibrary[] = u"kvRes.ja.so";
  static constexpr char16_t kEnglishLibrary[] = u"kvRes.en.so";
  // The caption of the program's message boxes.
  static constexpr char16_t kDisplayName[] = u"TessaroNyb";

  // arguments: the copy of the command line that main() took out of the
  // process list first of all (CTessaroCommandLineInfo::TakeArguments); the
  // QApplication must exist.
  explicit CTessaroNybApp(std::vector<std::string> arguments);
  ~CTessaroNybApp();
  CTessaroNybApp(const CTessaroNybApp&) = delete;
  CTessaroNybApp& operator=(const CTessaroNybApp&) = delete;

  // The whole run: InitInstance, the event loop until the main window has
  // closed, the shutdown and ExitInstance. Returns the exit status.
  int Main();

  // False ends the run without the event loop.
  bool InitInstance();
  // Runs the event loop until the main window has closed, then Shutdown.
  void Run();
  // Ends the open boxes and calls onto the UI thread, and destroys the main
  // window (the view destroys the dialog). Safe to call more than once.
  void Shutdown();
  // The version line, then the exchanger's teardown. Returns 0.
  int ExitInstance();

  // Help › About.
  void OnAppAbout();

  // The running application, or null.
  static CTessaroNybApp* Current();

  bool mainClosed() const { return m_bMainClosed; }
  CMainFrame* mainWindow() const { return m_pMainWnd.get(); }
  CTessaroNybDoc* document() const { return m_pDoc.get(); }
  CTessaroAttachmentParameterExchanger* exchanger() const { return m_pExchanger; }

  CTessaroCommandLineInfo m_cmdInfo;
  // Set by the view when it creates the dialog.
  CFileUploadDlg* m_pUploadDlg = nullptr;

 private:
  bool InitLogfile();
  bool StartExchanger();
  void ShowAlreadyRunning();
  void PokeRunningPanel();
  void ListenForRaise();
  void OnRaise();
  // The command line for the log, the session id masked.
  std::u16string LoggedCommandLine(size_t* rawLength) const;

  // The command line, copied before it was hidden.
  std::vector<std::string> m_arguments;
  std::vector<const char*> m_argv;
  int m_argc;
  std::unique_ptr<platform::InstanceLock> m_pInstanceLock;
  std::unique_ptr<CkvLog> m_pLog;
  std::unique_ptr<CkvMessage> m_pMessage;
  std::shared_ptr<CTessaroPexProxyAuthenticationUIHandlerImpl> m_pProxyHandler;
  CTessaroAttachmentParameterExchanger* m_pExchanger = nullptr;
  std::unique_ptr<CTessaroNybDoc> m_pDoc;
  std::unique_ptr<CMainFrame> m_pMainWnd;
  std::unique_ptr<platform::DatagramEndpoint> m_pRaiseEndpoint;
  std::unique_ptr<QSocketNotifier> m_pRaiseNotifier;
  std::unique_ptr<ui::TerminationSignals> m_pSignals;
  bool m_bHooksInstalled = false;
  bool m_bMainClosed = false;
  bool m_bExited = false;
};
