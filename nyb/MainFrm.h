#pragma once
// The main window of the panel, "Tessaro Brisbold", with its menu: File ›
// Exit (Ctrl+Q) and Help › About. Its central widget is the view, which
// holds the upload dialog. Closing it (the close box, Exit, Ctrl+Q, the
// dialog's closing timer, a termination signal) ends the run. Enter and
// Escape close nothing. UI thread only.

#include <QMainWindow>
#include <functional>

class QAction;
class CTessaroNybView;

class CMainFrame : public QMainWindow {
 public:
  static constexpr char16_t kTitle[] = u"Tessaro Brisbold";

  CMainFrame();
  ~CMainFrame() override;

  // The about command of Help › About.
  void setAboutHandler(std::function<void()> handler) { onAbout_ = std::move(handler); }
  // Told once the window has closed.
  void setClosedHandler(std::function<void()> handler) { onClosed_ = std::move(handler); }

  // Closes the window once the current event has been handled, as a posted
  // close does.
  void PostClose();

  CTessaroNybView* view() const { return m_pView; }
  QAction* exitAction() const { return m_pExit; }
  QAction* aboutAction() const { return m_pAbout; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  CTessaroNybView* m_pView = nullptr;
  QAction* m_pExit = nullptr;
  QAction* m_pAbout = nullptr;
  std::function<void()> onAbout_;
  std::function<void()> onClosed_;
};
