// The frame of the programs' main functions: the QApplication around the
// program, and an end only once the threads Qt left behind have gone.

#include <gtest/gtest.h>

#include <QThreadPool>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "ui/QtProgram.h"

namespace {

// Makes a Qt pool thread take a while to wind down after its work, as a
// loaded machine can: its thread-local objects are destroyed after Qt has
// told the pool that the thread finished.
struct SlowToEnd {
  ~SlowToEnd() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }
  void Touch() {}
};

TEST(QtProgram, EndsOnlyOnceTheThreadsQtLeftHaveGone) {
  char name[] = "ui_tests";
  char* argv[] = {name, nullptr};
  int argc = 1;
  std::vector<uint32_t> pooled;
  const int code = ui::RunQtProgram(argc, argv, [&] {
    QThreadPool::globalInstance()->start([] {
      thread_local SlowToEnd slow;
      slow.Touch();
    });
    QThreadPool::globalInstance()->waitForDone();
    pooled = platform::ProcessThreadsNamed(ui::kQtPoolThreadName);
    return 7;
  });
  EXPECT_EQ(code, 7);
  ASSERT_FALSE(pooled.empty());
  for (uint32_t id : pooled) {
    EXPECT_FALSE(std::filesystem::exists("/proc/self/task/" + std::to_string(id))) << id;
  }
}

}  // namespace
