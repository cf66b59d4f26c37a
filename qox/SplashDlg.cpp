#include "qox/SplashDlg.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

#include "qox/QoxIcons.h"

namespace {
QPointer<CSplashDlg> g_splash;
}  // namespace

CSplashDlg::CSplashDlg()
    : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      m_timers([this](uint32_t id) { OnTimer(id); }) {
  setAttribute(Qt::WA_DeleteOnClose);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* picture = new QLabel(this);
  // Painted for the screen's pixels, so that a scaled screen shows it sharp.
  picture->setPixmap(QoxSplashPicture(devicePixelRatioF()));
  layout->addWidget(picture);
  g_splash = this;
  OnInitDialog();
}

CSplashDlg* CSplashDlg::Current() { return g_splash.data(); }

bool CSplashDlg::OnInitDialog() {
  adjustSize();
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect r = rect();
    r.moveCenter(screen->availableGeometry().center());
    move(r.topLeft());
  }
  return true;
}

void CSplashDlg::Start(uint32_t ms) { m_timers.setTimer(kTimerClose, ms); }

void CSplashDlg::OnTimer(uint32_t id) {
  if (id != kTimerClose) return;
  m_timers.killTimer(kTimerClose);
  if (g_splash == this) g_splash = nullptr;
  // Deleted once control is back in the event loop (WA_DeleteOnClose).
  close();
}
