#pragma once
// The hidden main window of TessaroQox: the owner of the notification-area
// icon (tip "Tessaro Wendmoor"), of the icon's menu (Show Tessaro, Exit,
// About...) and of the scheduler with its timers (13, 15, 20). Closing it ends the
// program: the event loop quits when this window closes, not when the last
// visible window does.
//
// How a program uses it: made by the start-up with the process's Tray; the
// main dialog is set in m_pMainDlg and starts the scheduler over its list;
// PostClose() ends the program.
// How a test uses it: hands it a FakeTray, plays doubleClick() on the tray,
// opens the menu's aboutToShow, fires timers by id.

#include <QAction>
#include <QMenu>
#include <cstdint>
#include <functional>
#include <memory>

#include "qox/TrayWnd.h"
#include "qox/transport/kvHttpThread.h"
#include "ui/IdTimers.h"

class CKelvaneQoxDlg;
class CTransportFileList;

class CKelvaneQoxTrayWnd : public CTrayWnd {
 public:
  static constexpr char16_t kTip[] = u"Tessaro Wendmoor";
  // Commands of the icon's menu.
  static constexpr int kCommandShow = 32786;
  static constexpr int kCommandExit = 57665;
  static constexpr int kCommandAbout = 57664;
  // The scheduler's timers on this window.
  static constexpr uint32_t kTimerCheck = CkvHttpThread::kTimerCheck;
  static constexpr uint32_t kTimerErrorBoxes = CkvHttpThread::kTimerErrorBoxes;
  static constexpr uint32_t kTimerEndResponses = CkvHttpThread::kTimerEndResponses;

  // Adds the icon with its tip. The tray must outlive the window.
  explicit CKelvaneQoxTrayWnd(ui::Tray& tray);
  ~CKelvaneQoxTrayWnd() override;

  // Removes the icon, with its DEBUG line; once, before the log goes.
  void OnDestroy();

  // Show Tessaro: brings the main dialog back, unless its folder chooser is
  // open.
  void OnShow();
  // Exit: the main dialog's quit question.
  void OnAppExit();
  // About...: the about box, modally.
  void OnAppAbout();
  // Any of the three commands by id.
  void OnCommand(int command);

  // Closes this window once control is back in the event loop: the program
  // ends.
  void PostClose();
  // Called when the window has closed.
  void SetClosedHandler(std::function<void()> handler) { m_onClosed = std::move(handler); }
  bool IsClosed() const { return m_bClosed; }

  // Makes the scheduler over the main dialog's list, with the process's
  // transfer factory, and arms its timers 13 and 15.
  void StartScheduler(CTransportFileList& list);
  // The end commands still waiting for their reply.
  size_t PendingEndCommands() const;
  // Ends the scheduler: its timers stop and its pending end commands are
  // torn down (their exchangers joined). Before the rows go at quit.
  void EndScheduler();
  // The scheduler once started, else null.
  CkvHttpThread* scheduler() const { return m_pScheduler.get(); }

  QMenu* menu() const { return m_pMenu.get(); }
  QAction* action(int command) const;
  ui::IdTimers& timers() { return m_timers; }

  // The main dialog; set by the start-up.
  CKelvaneQoxDlg* m_pMainDlg = nullptr;
  // Cleared while the main dialog is minimised to the tray.
  bool m_bDialogVisible = true;

 protected:
  // Greys Show while the dialog is visible or its folder chooser is open.
  void OnTrayRightClick() override;
  // Show.
  void OnTrayDoubleClick() override;
  void closeEvent(QCloseEvent* event) override;

 private:
  std::unique_ptr<QMenu> m_pMenu;
  QAction* m_pShow = nullptr;
  QAction* m_pExit = nullptr;
  QAction* m_pAbout = nullptr;
  ui::IdTimers m_timers;
  std::unique_ptr<CkvHttpThread> m_pScheduler;
  std::function<void()> m_onClosed;
  bool m_bDestroyed = false;
  bool m_bClosed = false;
};
