#pragma once
// The frame of a program's main function: its QApplication around the
// program's body, and an end that waits for Qt's threads.
//
//   int main(int argc, char** argv) {
//     auto arguments = CTessaroCommandLineInfo::TakeArguments(argc, argv);
//     return ui::RunQtProgram(argc, argv, [&] {
//       CKelvaneQoxApp app(std::move(arguments));
//       return app.Main();
//     });
//   }
//
// The arguments leave the process list before RunQtProgram: building the
// QApplication takes a moment, during which the start URL would stay
// readable by every local user. A build with the test seams
// (TESSARO_TEST_SEAMS) writes what the process list shows of the arguments
// just before the QApplication is built into the file that
// TESSARO_TEST_ARGUMENTS_AT_QT names, so that a test of the whole program can
// see the order; an installed program has no such seam.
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
