/*
 * Builds the about box. The window icon, 32 pixels, sits on the left across two rows; the title
 * and the program name are stacked beside it, with the version to the right of the name. The
 * rights notice is centred across the bottom, above an OK button that accepts. DoModal passes the
 * same four texts and the one button to ui::Modal instead of running the dialog itself.
 */
#include "common/qt/AboutDlg.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

#include "ui/Modal.h"

CAboutDlg::CAboutDlg(Program program, QWidget* parent) : QDialog(parent) {
  const bool wendmoor = program == Program::kWendmoor;
  m_strMainTitle = u"Tessaro";
  m_strSubTitle = wendmoor ? u"Wendmoor" : u"Brisbold";
  m_strVersion = kVersion;
  m_strRights = kRightsNotice;

  setWindowTitle(QString::fromStdU16String(m_strMainTitle + u" " + m_strSubTitle));
  setWindowIcon(QApplication::windowIcon());

  auto* grid = new QGridLayout(this);
  auto* icon = new QLabel(this);
  icon->setPixmap(QApplication::windowIcon().pixmap(32, 32));
  grid->addWidget(icon, 0, 0, 2, 1, Qt::AlignTop);
  const std::u16string* texts[4] = {&m_strMainTitle, &m_strSubTitle, &m_strVersion, &m_strRights};
  for (int i = 0; i < 4; ++i) {
    m_labels[i] = new QLabel(QString::fromStdU16String(*texts[i]), this);
    // Plain text, so none of the four strings is ever read as rich text.
    m_labels[i]->setTextFormat(Qt::PlainText);
  }
  grid->addWidget(m_labels[0], 0, 1);
  grid->addWidget(m_labels[1], 1, 1);
  grid->addWidget(m_labels[2], 1, 2);
  m_labels[3]->setAlignment(Qt::AlignCenter);
  // The rights notice spans all three columns of row 2.
  grid->addWidget(m_labels[3], 2, 0, 1, 3);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  buttons->button(QDialogButtonBox::Ok)->setDefault(true);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  grid->addWidget(buttons, 3, 0, 1, 3);
}

int CAboutDlg::DoModal() {
  ui::DialogDescription description;
  description.rows = {m_strMainTitle, m_strSubTitle, m_strVersion, m_strRights};
  description.buttons = {u"OK"};
  return ui::Modal::Current().exec(*this, description);
}
