#pragma once
// Draws the cells of the transport list from the rows themselves: the
// progress cell (an outlined bar in the direction's colour, then the
// remaining time and rate), the status cell (a status text wider than the
// cell ends in an ellipsis), and the line colour behind the texts of
// columns 1 to 4; column 0 shows the line's icon beside its number. A
// selected line is filled with the highlight colour and written in white.
// Texts are drawn as plain text.
//
// How a test uses it: paints one cell with paint() into a QImage and reads
// its pixels; PaintProgress and PaintStatus draw a cell for a row directly.

#include <QStyledItemDelegate>

class CTransportFileEntry;
class CTransportFileList;

class CTransportFileListDelegate : public QStyledItemDelegate {
 public:
  // The bar's frame: from 2 to 84 pixels right of the cell's left edge; the
  // bar itself starts at 3 and is 80 pixels wide at 100 %.
  static constexpr int kFrameLeft = 2;
  static constexpr int kFrameRight = 84;
  static constexpr int kBarLeft = 3;
  static constexpr int kBarFullWidth = 80;
  // Where the texts start.
  static constexpr int kProgressTextLeft = 88;
  static constexpr int kStatusTextLeft = 5;

  explicit CTransportFileListDelegate(CTransportFileList& list);

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;

  // The width of the bar of a row in pixels (0 to 80).
  static int BarWidth(const CTransportFileEntry& row);
  static void PaintProgress(QPainter& painter, const QRect& cell, const CTransportFileEntry& row,
                            bool selected, const QPalette& palette);
  static void PaintStatus(QPainter& painter, const QRect& cell, const CTransportFileEntry& row,
                          bool selected, const QPalette& palette);

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

 private:
  CTransportFileEntry* RowOf(const QModelIndex& index) const;

  CTransportFileList& m_list;
};
