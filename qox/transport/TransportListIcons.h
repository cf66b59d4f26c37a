#pragma once
// The transport list's own pictures, painted at run time: the line icons by
// direction and acceleration (24 x 24) and the header's sort arrows
// (16 x 16).

#include <QIcon>

// Line icons, by the list's image indexes.
enum TransportLineIcon : int {
  kLineIconUpload = 1,
  kLineIconDownload = 3,
  kLineIconAcceleratedUpload = 4,
  kLineIconAcceleratedDownload = 5,
};

// The line icon of an index; an empty icon for an index without a picture.
QIcon TransportLineIconImage(int index);

// The header's arrow: ascending (image 0) or descending (image 1).
QIcon TransportSortIconImage(bool ascending);
