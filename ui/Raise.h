#pragma once
// Bringing a window of the running program to the front. No program raises
// another process's window: a second instance asks the first over a
// datagram endpoint, and the first raises its own.
// Records "raise" with the window's title in the transcript. UI thread only.

class QWidget;

namespace ui {

// Shows the window (restored when minimised), raises it and makes it the
// active window.
void RaiseWindow(QWidget& window);

}  // namespace ui
