#include "ui/QtProgram.h"

#include <QApplication>

#include "platform/thread.h"

#if defined(TESSARO_TEST_SEAMS)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#endif

namespace ui {

namespace {

#if defined(TESSARO_TEST_SEAMS)
// Writes the arguments after the program path as /proc/self/cmdline shows
// them, NUL bytes left out, into the file TESSARO_TEST_ARGUMENTS_AT_QT names
// (written whole under another name first, then renamed).
void RecordShownArguments() {
  const char* target = std::getenv("TESSARO_TEST_ARGUMENTS_AT_QT");
  if (target == nullptr || *target == '\0') return;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string shown;
  const size_t first = all.find('\0');
  if (first != std::string::npos) {
    for (size_t i = first; i < all.size(); ++i) {
      if (all[i] != '\0') shown.push_back(all[i]);
    }
  }
  const std::string part = std::string(target) + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << shown;
  }
  std::rename(part.c_str(), target);
}
#else
void RecordShownArguments() {}
#endif

}  // namespace

int RunQtProgram(int& argc, char** argv, const std::function<int()>& body) {
  int code = 0;
  std::vector<uint32_t> pooled;
  {
    RecordShownArguments();
    QApplication application(argc, argv);
    code = body();
    pooled = platform::ProcessThreadsNamed(kQtPoolThreadName);
  }
  platform::WaitForThreadsToEnd(pooled, kThreadsEndBoundMs);
  return code;
}

}  // namespace ui
