#include "ui/QtProgram.h"

#include <QApplication>

#include "platform/thread.h"

namespace ui {

int RunQtProgram(int& argc, char** argv, const std::function<int()>& body) {
  int code = 0;
  std::vector<uint32_t> pooled;
  {
    QApplication application(argc, argv);
    code = body();
    pooled = platform::ProcessThreadsNamed(kQtPoolThreadName);
  }
  platform::WaitForThreadsToEnd(pooled, kThreadsEndBoundMs);
  return code;
}

}  // namespace ui
