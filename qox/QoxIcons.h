#pragma once
// The transfer manager's own pictures, painted at run time: the product icon
// (window, tray and about box) and the splash picture.

#include <QIcon>
#include <QPixmap>

// Two arrows, up and down, on a rounded square.
QIcon QoxProductIcon();

// The picture of the splash box: the product's name and the icon, 400 x 200
// in device-independent pixels, painted at the screen's device pixel ratio
// so that it stays sharp on a scaled screen.
QPixmap QoxSplashPicture(qreal devicePixelRatio = 1.0);
