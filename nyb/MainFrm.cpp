/*
 * Builds the main window with a File menu whose Exit (Ctrl+Q) closes it, a Help menu whose About
 * calls onAbout_ when one is set, and the view as its central widget.
 */
#include "nyb/MainFrm.h"

#include <QAction>
#include <QCloseEvent>
#include <QMenuBar>

#include "nyb/NybIcons.h"
#include "nyb/TessaroNybView.h"

CMainFrame::CMainFrame() {
  setWindowTitle(QString::fromUtf16(kTitle));
  setWindowIcon(NybProductIcon());
  QMenu* file = menuBar()->addMenu(QStringLiteral("File"));
  m_pExit = file->addAction(QStringLiteral("&Exit"));
  m_pExit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  connect(m_pExit, &QAction::triggered, this, &QWidget::close);
  QMenu* help = menuBar()->addMenu(QStringLiteral("Help"));
  m_pAbout = help->addAction(QStringLiteral("About"));
  connect(m_pAbout, &QAction::triggered, this, [this] {
    if (onAbout_) onAbout_();
  });
  m_pView = new CTessaroNybView(this);
  setCentralWidget(m_pView);
}

CMainFrame::~CMainFrame() = default;

void CMainFrame::PostClose() {
  // Queued, so the close runs later from the event loop, after the caller has returned, not inside
  // it.
  QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

void CMainFrame::closeEvent(QCloseEvent* event) {
  QMainWindow::closeEvent(event);
  // onClosed_ runs only when the base handler left the close accepted, so a refused close does not
  // report one.
  if (event->isAccepted() && onClosed_) onClosed_();
}
