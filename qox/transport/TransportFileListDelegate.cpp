#include "qox/transport/TransportFileListDelegate.h"

#include <QPainter>

#include "qox/transport/TransportFileList.h"
#include "transfer/engine/CTransportFileEntry.h"

namespace {

QString Q(const std::u16string& text) { return QString::fromStdU16String(text); }

// Half of what the cell's height leaves around a 10-pixel-high bar.
int Margin(const QRect& cell) { return (cell.height() - 10) / 2; }

// Fills the cell and picks the text colour: the highlight and white for a
// selected line, else the line colour and black.
QColor FillCell(QPainter& painter, const QRect& cell, const CTransportFileEntry& row, bool selected,
                const QPalette& palette) {
  if (selected) {
    painter.fillRect(cell, palette.color(QPalette::Active, QPalette::Highlight));
    return Qt::white;
  }
  painter.fillRect(cell, CTransportFileList::ColorOf(CTransportFileList::LineColor(row)));
  return Qt::black;
}

enum class Fit { kClip, kElide };

// Draws a text from `left` pixels in; with kElide a text wider than what is
// left of the cell ends in an ellipsis instead of being cut.
void DrawText(QPainter& painter, const QRect& cell, int left, int top, const QColor& color,
              const std::u16string& text, Fit fit) {
  const QRect area(cell.left() + left, top, cell.right() - (cell.left() + left) + 1,
                   cell.bottom() - top + 1);
  if (area.width() <= 0 || area.height() <= 0) return;
  painter.setPen(color);
  QString shown = Q(text);
  if (fit == Fit::kElide) {
    shown = painter.fontMetrics().elidedText(shown, Qt::ElideRight, area.width());
  }
  painter.drawText(area, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, shown);
}

}  // namespace

CTransportFileListDelegate::CTransportFileListDelegate(CTransportFileList& list)
    : QStyledItemDelegate(&list), m_list(list) {}

CTransportFileEntry* CTransportFileListDelegate::RowOf(const QModelIndex& index) const {
  const int sequence =
      index.siblingAtColumn(CTransportFileList::kColumnNumber).data(Qt::UserRole).toInt();
  return m_list.FindTransportEntry(sequence);
}

int CTransportFileListDelegate::BarWidth(const CTransportFileEntry& row) {
  const int status = row.GetStatus();
  if (CTransportFileList::TotalBytes(row) == 0 && row.m_ullDoneBytes.load() == 0 &&
      (status == PREPARATION || status == WAITING || status == CRITICAL_ERROR ||
       status == TEMPORARY_ERROR)) {
    return 0;
  }
  // The right end lies at 83 less the whole part of what is missing.
  const int missing = static_cast<int>(kBarFullWidth - 0.8 * row.GetProgressPercent());
  return kBarFullWidth - missing;
}

void CTransportFileListDelegate::PaintProgress(QPainter& painter, const QRect& cell,
                                               const CTransportFileEntry& row, bool selected,
                                               const QPalette& palette) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, false);
  const QColor text = FillCell(painter, cell, row, selected, palette);
  const int m = Margin(cell);
  // Bounds as the drawing calls count them: the right and bottom edges lie
  // just outside.
  const int left = cell.left();
  const int top = cell.top();
  const int bottom = cell.top() + cell.height();
  const int frameTop = top + m - 1;
  const int frameBottom = bottom - m + 1;
  painter.setPen(QPen(Qt::black, 0));
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(
      QRect(left + kFrameLeft, frameTop, kFrameRight - kFrameLeft - 1, frameBottom - frameTop - 1));
  const int width = BarWidth(row);
  if (width > 0 && bottom - m > top + m) {
    const uint32_t color = row.m_nDirection == TRANSPORT_UPLOAD
                               ? CTransportFileList::kColorBarUpload
                               : CTransportFileList::kColorBarDownload;
    painter.fillRect(QRect(left + kBarLeft, top + m, width, bottom - m - (top + m)),
                     CTransportFileList::ColorOf(color));
  }
  // The progress text ends in blanks, as the list's other texts of this
  // column: it is cut at the cell's edge.
  DrawText(painter, cell, kProgressTextLeft, frameTop, text, CTransportFileList::ProgressText(row),
           Fit::kClip);
  painter.restore();
}

void CTransportFileListDelegate::PaintStatus(QPainter& painter, const QRect& cell,
                                             const CTransportFileEntry& row, bool selected,
                                             const QPalette& palette) {
  painter.save();
  const QColor text = FillCell(painter, cell, row, selected, palette);
  DrawText(painter, cell, kStatusTextLeft, cell.top() + Margin(cell) - 1, text, row.GetStatusText(),
           Fit::kElide);
  painter.restore();
}

void CTransportFileListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                       const QModelIndex& index) const {
  const int column = index.column();
  if (column == CTransportFileList::kColumnProgress ||
      column == CTransportFileList::kColumnStatus) {
    const CTransportFileEntry* row = RowOf(index);
    if (row != nullptr) {
      const bool selected = (option.state & QStyle::State_Selected) != 0;
      if (column == CTransportFileList::kColumnProgress) {
        PaintProgress(*painter, option.rect, *row, selected, option.palette);
      } else {
        PaintStatus(*painter, option.rect, *row, selected, option.palette);
      }
      return;
    }
  }
  QStyledItemDelegate::paint(painter, option, index);
}

void CTransportFileListDelegate::initStyleOption(QStyleOptionViewItem* option,
                                                 const QModelIndex& index) const {
  QStyledItemDelegate::initStyleOption(option, index);
  const int column = index.column();
  const CTransportFileEntry* row = RowOf(index);
  if (row == nullptr) return;
  if (column == CTransportFileList::kColumnNumber) {
    option->icon = m_list.LineIcon(CTransportFileList::LineIconIndex(*row));
    if (!option->icon.isNull()) option->features |= QStyleOptionViewItem::HasDecoration;
  } else if (column >= CTransportFileList::kColumnSubject &&
             column <= CTransportFileList::kColumnTotalSize) {
    option->backgroundBrush = CTransportFileList::ColorOf(CTransportFileList::LineColor(*row));
  }
}
