/*
 * Shows the items refused for one upload entry in a four-column list and lets the user either
 * continue without them or cancel. The caller fills m_listErrorFiles.m_vecErrorFiles with records
 * it keeps owning. DoModal then runs OnInitDialog, which loads the two message texts, rebuilds the
 * rows and hides the continue button when any record has flag 1. It then passes a text description
 * of the same rows and the visible buttons to ui::Modal. Enter, Escape and close events are
 * swallowed, so only a button click sets the result.
 */
#include "nyb/ErrorFileListDlg.h"

#include <QCloseEvent>
#include <QFileIconProvider>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "common/kvMessage.h"
#include "common/kvStrUtil.h"
#include "ui/IconProvider.h"

namespace {

QString Q(std::u16string_view text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

QLabel* PlainLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

std::u16string SizeText(int64_t size) {
  // Only -1 shows "Unknown"; every other size goes through FormatByteSize.
  return size == -1 ? std::u16string(u"Unknown") : FormatByteSize(static_cast<uint64_t>(size));
}

// A folder too long for its cell loses its middle: both where it starts and
// the folder the item is in stay readable.
class MiddleElidingDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    // Set after the base class fills the option, which would otherwise keep the view's default
    // elide mode.
    option->textElideMode = Qt::ElideMiddle;
  }
};

}  // namespace

CkvErrorFileList::CkvErrorFileList(QWidget* parent) : QTreeWidget(parent) {
  setRootIsDecorated(false);
  setSelectionMode(QAbstractItemView::SingleSelection);
  // Whenever a row would be selected it loses its selected and current state.
  connect(this, &QTreeWidget::itemSelectionChanged, this, [this] {
    if (!selectedItems().isEmpty()) clearSelection();
    if (currentItem() != nullptr) setCurrentItem(nullptr);
  });
}

void CkvErrorFileList::Setup() {
  setColumnCount(4);
  setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Size"), QStringLiteral("Error Reason"),
                   QStringLiteral("Path")});
  header()->resizeSection(0, 150);
  header()->resizeSection(1, 80);
  header()->resizeSection(2, 120);
  header()->setStretchLastSection(true);
  // Setup runs on every OnInitDialog; the check keeps the first delegate instead of making a new
  // one each time.
  if (itemDelegateForColumn(kColumnPath) == nullptr) {
    setItemDelegateForColumn(kColumnPath, new MiddleElidingDelegate(this));
  }
}

void CkvErrorFileList::AddRow(const CkvErrorFileEntry& rejection) {
  auto* row = new QTreeWidgetItem(this);
  // A path the icon provider does not know keeps its row with a generic icon.
  std::optional<QIcon> icon = ui::IconProvider::Current().smallIcon(rejection.m_strPath);
  // An empty optional means the provider does not know the path. QFileIconProvider's generic file
  // icon is then used, whatever the item is.
  row->setIcon(0, icon ? *icon : QFileIconProvider().icon(QFileIconProvider::File));
  row->setText(0, Q(rejection.m_strName));
  row->setText(1, Q(SizeText(rejection.m_llSize)));
  row->setText(2, Q(CErrorFileListDlg::ReasonText(rejection.m_nReason)));
  // The Path column gets the folder, not the full path.
  row->setText(kColumnPath, Q(rejection.m_strFolder));
}

CErrorFileListDlg::CErrorFileListDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      m_listErrorFiles(this) {
  setWindowTitle(QStringLiteral("Confirm Forbidden Files"));
  m_stMessage1 = PlainLabel(this);
  m_stMessage2 = PlainLabel(this);
  // "&&" shows one ampersand instead of marking a shortcut key.
  m_btnContinue = new QPushButton(QStringLiteral("REMOVE && CONTINUE"), this);
  m_btnCancel = new QPushButton(QStringLiteral("CANCEL"), this);
  // Enter presses no button.
  for (QPushButton* b : {m_btnContinue, m_btnCancel}) {
    b->setAutoDefault(false);
    b->setDefault(false);
  }
  connect(m_btnContinue, &QPushButton::clicked, this, [this] { done(QDialog::Accepted); });
  connect(m_btnCancel, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(m_btnContinue);
  buttons->addWidget(m_btnCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(m_stMessage1);
  layout->addWidget(m_stMessage2);
  layout->addWidget(&m_listErrorFiles);
  layout->addLayout(buttons);
  resize(632, 340);
}

std::u16string CErrorFileListDlg::ReasonText(int reason) {
  switch (reason) {
    // 1 has no CkvStrUtil constant. The other cases are CheckFileName's codes, and kAccepted (0)
    // falls to the default text.
    case 1:
      return u"Too Long File Name";
    case CkvStrUtil::kForbiddenCharacter:
      return u"Prohibited charactor";
    case CkvStrUtil::kForbiddenName:
      return u"Prohibited file name";
    case CkvStrUtil::kForbiddenExtension:
      return u"Prohibited file type";
    case CkvStrUtil::kPathTooLong:
      return u"Too Long Path Name";
    default:
      return u"Unkown Error";
  }
}

void CErrorFileListDlg::OnInitDialog() {
  m_strMessage1 = CkvMessage::LoadString(1001);
  m_strMessage2 = CkvMessage::LoadString(1002);
  m_stMessage1->setText(Q(m_strMessage1));
  m_stMessage2->setText(Q(m_strMessage2));
  // Clearing drops the rows of an earlier run, so a second OnInitDialog does not duplicate them.
  m_listErrorFiles.clear();
  m_listErrorFiles.Setup();
  bool ownPath = false;
  for (const CkvErrorFileEntry* rejection : m_listErrorFiles.m_vecErrorFiles) {
    m_listErrorFiles.AddRow(*rejection);
    // Any record with flag 1 hides the button; every row is still added.
    ownPath = ownPath || rejection->m_nFlag == 1;
  }
  // A rejected entry path leaves nothing to continue with.
  m_btnContinue->setVisible(!ownPath);
}

ui::DialogDescription CErrorFileListDlg::Describe() const {
  ui::DialogDescription d;
  d.rows.push_back(m_strMessage1);
  d.rows.push_back(m_strMessage2);
  for (const CkvErrorFileEntry* r : m_listErrorFiles.m_vecErrorFiles) {
    // Tab-separated, in the order of the list's columns.
    d.rows.push_back(r->m_strName + u"\t" + SizeText(r->m_llSize) + u"\t" +
                     ReasonText(r->m_nReason) + u"\t" + r->m_strFolder);
  }
  // Reads the visibility OnInitDialog set, so Describe reports the buttons correctly only after
  // it; DoModal keeps that order.
  if (!m_btnContinue->isHidden()) d.buttons.push_back(u"REMOVE && CONTINUE");
  d.buttons.push_back(u"CANCEL");
  return d;
}

int CErrorFileListDlg::DoModal() {
  OnInitDialog();
  return ui::Modal::Current().exec(*this, Describe());
}

void CErrorFileListDlg::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
      // Accepting the key keeps QDialog from treating Escape as reject and Enter as the default
      // button.
      event->accept();
      return;
    default:
      QDialog::keyPressEvent(event);
  }
}

// Ignoring the event keeps the dialog open when the window manager or close() asks it to close.
void CErrorFileListDlg::closeEvent(QCloseEvent* event) { event->ignore(); }
