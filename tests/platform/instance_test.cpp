#include "platform/instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/error.h"

using namespace platform;

extern char** environ;

namespace {

// Runs `body` in a child process and returns its exit code.
int InChild(bool (*body)()) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body() ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ChildTakesLock() { return InstanceLock::TryAcquire(u"QR-Test") != nullptr; }

}  // namespace

TEST(InstanceLock, OneHolderAtATimeAcrossProcesses) {
  auto held = InstanceLock::TryAcquire(u"QR-Test");
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(InstanceLock::IsHeld(u"QR-Test"));

  // Neither a child nor a second lock of this process gets it.
  EXPECT_EQ(InChild(&ChildTakesLock), 1);
  EXPECT_EQ(InstanceLock::TryAcquire(u"QR-Test"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // Other names are independent.
  EXPECT_NE(InstanceLock::TryAcquire(u"QR-Other"), nullptr);

  held.reset();
  EXPECT_FALSE(InstanceLock::IsHeld(u"QR-Test"));
  EXPECT_EQ(InChild(&ChildTakesLock), 0);
}

TEST(InstanceLock, EndsWithAKilledHolder) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    auto lock = InstanceLock::TryAcquire(u"QR-Test");
    const char c = lock ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    for (;;) pause();
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(InstanceLock::TryAcquire(u"QR-Test"), nullptr);
  EXPECT_TRUE(InstanceLock::IsHeld(u"QR-Test"));

  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_NE(InstanceLock::TryAcquire(u"QR-Test"), nullptr);
  close(ready[0]);
  close(ready[1]);
}

// A program that the holder starts must not keep the lock once the holder
// lets go (a file manager opened from the program outlives it).
TEST(InstanceLock, NotInheritedByStartedPrograms) {
  auto held = InstanceLock::TryAcquire(u"QR-Test");
  ASSERT_NE(held, nullptr);
  pid_t pid = 0;
  char arg0[] = "sleep";
  char arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
  held.reset();
  EXPECT_NE(InstanceLock::TryAcquire(u"QR-Test"), nullptr);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(InstanceLock, RefusesNamesThatAreNotOneFileName) {
  for (std::u16string_view name : {u"", u".", u"..", u"a/b", u"/abs"}) {
    EXPECT_EQ(InstanceLock::TryAcquire(name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  }
}
