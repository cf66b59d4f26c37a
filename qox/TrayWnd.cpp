/*
 * Forwards icon, balloon and menu calls to the ui::Tray it borrows, and routes the tray's
 * double-click and menu opening to the virtual handlers.
 */
#include "qox/TrayWnd.h"

#include <QMenu>

CTrayWnd::CTrayWnd(ui::Tray& tray) : QWidget(nullptr, Qt::Tool), m_tray(tray) {
  setWindowTitle(QStringLiteral("TrayWnd"));
  m_tray.setDoubleClickHandler([this] { OnTrayDoubleClick(); });
}

CTrayWnd::~CTrayWnd() {
  // Cleared here because the handler captures this and must not run once the window is gone.
  m_tray.setDoubleClickHandler({});
  m_tray.setMenu(nullptr);
}

void CTrayWnd::NotifyIcon(int message, const QIcon& icon, std::u16string_view tip) {
  if (message == kNotifyDelete) {
    m_tray.remove();
    return;
  }
  if (!icon.isNull()) m_icon = icon;
  m_tray.setIcon(m_icon, tip);
}

void CTrayWnd::ShowBalloon(std::u16string_view title, std::u16string_view text) {
  m_tray.showBalloon(title, text);
}

void CTrayWnd::SetMenu(QMenu* menu) {
  if (menu != nullptr) {
    QObject::connect(menu, &QMenu::aboutToShow, this, [this] { OnTrayRightClick(); });
  }
  m_tray.setMenu(menu);
}
