#pragma once
// The panel's pictures, drawn here: the product icon of the frame, the
// dialog and the about box, and the six frames of the busy animation.

#include <QIcon>

// The product icon (a blue rounded square with a white arrow up).
QIcon NybProductIcon();

// Frame `index` (0 to 5) of the busy animation, 16 x 16: a ring of six
// dots with one dot highlighted.
QIcon NybBusyIcon(int index);
