#pragma once
// The frame of a program's main function: its QApplication around the
// program's body, and an end that waits for Qt's threads.
//
//   int main(int argc, char** argv) {
//     return ui::RunQtProgram(argc, argv, [&] {
//       CKelvaneQoxApp app(argc, argv);
//       return app.Main();
//     });
//   }
//
// Qt's thread pool (the raster paint engine hands large fills to it) ends
// its threads without joining them: when the QApplication is gone those
// threads may still be winding down. A process that exits then ends while
// they hold half-released thread data, which the leak check at exit reports.
// So after the QApplication is destroyed the program waits, up to
// kThreadsEndBoundMs, until the pool's threads have gone.

#include <functional>
#include <string_view>

namespace ui {

inline constexpr unsigned kThreadsEndBoundMs = 5000;
// The name Qt gives the threads of its pools.
inline constexpr std::string_view kQtPoolThreadName = "Thread (pooled)";

// Runs body with the program's QApplication and returns body's result once
// the QApplication is gone and the threads it left have ended.
int RunQtProgram(int& argc, char** argv, const std::function<int()>& body);

}  // namespace ui
