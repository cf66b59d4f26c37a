// The tray, the shell, the icon provider and timers by id.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QMenu>
#include <QUrl>
#include <filesystem>

#include "platform/error.h"
#include "testing/ui/FakeIconProvider.h"
#include "testing/ui/FakeTray.h"
#include "testing/ui/UiTestApp.h"
#include "tests/support/test_env.h"
#include "ui/IconProvider.h"
#include "ui/IdTimers.h"
#include "ui/Shell.h"
#include "ui/Tray.h"

using namespace ui;
namespace fs = std::filesystem;

namespace {
class ServicesTest : public UiTest {};
}  // namespace

// Offscreen there is no tray: the calls are only recorded, cut to the
// notification area's limits (never inside a surrogate pair).
TEST_F(ServicesTest, TheTrayRecordsWithoutATrayAndCutsItsTexts) {
  QtTray tray;
  EXPECT_FALSE(tray.hasTray());
  const std::u16string tip = std::u16string(126, u'x') + u"\U0001F600";  // 128 units
  tray.setIcon(QIcon(), tip);
  tray.showBalloon(std::u16string(70, u't'), std::u16string(200, u'b'));
  tray.remove();
  const auto& r = tray.records();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].kind, "tip");
  EXPECT_EQ(r[0].text, std::u16string(126, u'x'));
  EXPECT_EQ(r[1].kind, "balloon");
  EXPECT_EQ(r[1].caption.size(), 63u);
  EXPECT_EQ(r[1].text.size(), 127u);
  EXPECT_EQ(r[2].kind, "trayRemove");
}

TEST_F(ServicesTest, TheFakeTrayPlaysADoubleClickAndKeepsTheMenu) {
  FakeTray tray(true);
  EXPECT_TRUE(tray.hasTray());
  int shown = 0;
  tray.setDoubleClickHandler([&] { ++shown; });
  QMenu menu;
  tray.setMenu(&menu);
  tray.setIcon(QIcon(), u"Tessaro Wendmoor");
  EXPECT_TRUE(tray.iconShown());
  tray.doubleClick();
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(tray.menu(), &menu);
  tray.remove();
  EXPECT_FALSE(tray.iconShown());
}

TEST_F(ServicesTest, TheShellOpensOnlyExistingLocalFilesAndFolders) {
  RecordingShell shell;
  Scoped<Shell> scope(shell);
  const fs::path dir = testenv::MakeDir("shell");
  testenv::WriteFile(dir / "a file.txt", "x");
  mkfifo((dir / "fifo").c_str(), 0600);
  struct Case {
    std::u16string path;
    bool opens;
    uint32_t error;
  };
  const Case cases[] = {
      {(dir / "a file.txt").u16string(), true, platform::ERROR_SUCCESS},
      {dir.u16string(), true, platform::ERROR_SUCCESS},
      {(dir / "gone").u16string(), false, platform::ERROR_FILE_NOT_FOUND},
      {(dir / "fifo").u16string(), false, platform::ERROR_FILE_NOT_FOUND},
      {u"relative/path", false, platform::ERROR_INVALID_PARAMETER},
      {u"", false, platform::ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Shell::Current().openLocal(c.path), c.opens) << fs::path(c.path);
    EXPECT_EQ(platform::GetLastError(), c.error) << fs::path(c.path);
  }
  EXPECT_EQ(shell.opened(),
            (std::vector<std::u16string>{(dir / "a file.txt").u16string(), dir.u16string()}));
}

// Launcher stubs in place of the desktop's: one that fails as xdg-open does
// on a desktop without a file manager, one that opens and ends, one that
// stays until the test lets it go. The file URL is its one argument; a
// failure is told once the launcher has ended, nothing it writes reaches
// the program's standard error, and the window is never blocked.
TEST_F(ServicesTest, TheLauncherIsRunWithoutWaitingAndAFailureIsToldWhenItEnds) {
  const fs::path dir = testenv::MakeDir("launchers");
  const fs::path doc = dir / "a file & 'more'.txt";
  testenv::WriteFile(doc, "x");
  const std::string d = dir.string();
  const auto stub = [&](const std::string& name, const std::string& body) {
    const fs::path p = dir / name;
    testenv::WriteFile(
        p, "#!/bin/sh\nprintf '%s\\n' \"$#:$1\" > '" + d + "/" + name + ".args'\n" + body + "\n");
    ::chmod(p.c_str(), 0700);
    return QString::fromStdString(p.string());
  };
  struct Case {
    const char* name;
    std::string body;
    bool staysUntilReleased;
    bool fails;
  } const cases[] = {
      {"fails", "echo 'xdg-open: Unable to detect a launcher' >&2; exit 3", false, true},
      {"killed", "kill -9 $$", false, true},
      {"opens", "exit 0", false, false},
      {"stays",
       "touch '" + d + "/started'; while [ ! -e '" + d + "/release' ]; do sleep 0.05; done", true,
       false},
  };
  const std::string url =
      QUrl::fromLocalFile(QString::fromStdString(doc.string())).toString().toStdString();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QtShell shell(stub(c.name, c.body));
    Scoped<Shell> scope(shell);
    const fs::path errors = dir / (std::string(c.name) + ".stderr");
    const int saved = ::dup(2);
    const int to = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(to, 2);
    ::close(to);
    int failed = 0;
    const bool started = Shell::Current().openLocal(doc.u16string(), [&] { ++failed; });
    EXPECT_EQ(failed, 0);
    if (c.staysUntilReleased) {
      EXPECT_TRUE(WaitFor([&] { return fs::exists(dir / "started"); }));
      QCoreApplication::processEvents();
      EXPECT_EQ(QtShell::Running(), 1);
      EXPECT_EQ(failed, 0);
      testenv::WriteFile(dir / "release", "");
    }
    EXPECT_TRUE(WaitFor([] { return QtShell::Running() == 0; }));
    ::dup2(saved, 2);
    ::close(saved);
    EXPECT_TRUE(started);
    EXPECT_EQ(failed, c.fails ? 1 : 0);
    EXPECT_EQ(testenv::ReadFile(dir / (std::string(c.name) + ".args")), "1:" + url + "\n");
    EXPECT_EQ(testenv::ReadFile(errors), "");
  }
  // A launcher that cannot be started fails at once, and only there.
  QtShell missing(QString::fromStdString((dir / "no-such-launcher").string()));
  Scoped<Shell> scope(missing);
  int failed = 0;
  EXPECT_FALSE(Shell::Current().openLocal(doc.u16string(), [&] { ++failed; }));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_GEN_FAILURE);
  QCoreApplication::processEvents();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(QtShell::Running(), 0);
}

TEST_F(ServicesTest, TheIconProviderFailsForAPathThatIsGone) {
  const fs::path dir = testenv::MakeDir("icons");
  testenv::WriteFile(dir / "f.txt", "x");
  QtIconProvider icons;
  EXPECT_TRUE(icons.smallIcon((dir / "f.txt").u16string()).has_value());
  EXPECT_TRUE(icons.smallIcon(dir.u16string()).has_value());
  fs::remove(dir / "f.txt");
  EXPECT_FALSE(icons.smallIcon((dir / "f.txt").u16string()).has_value());
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_NOT_FOUND);

  FakeIconProvider fake;
  Scoped<IconProvider> scope(fake);
  fake.failFor(dir.u16string());
  EXPECT_FALSE(IconProvider::Current().smallIcon(dir.u16string()).has_value());
}

TEST_F(ServicesTest, TimersRunByIdAndRestartWhenSetAgain) {
  std::vector<uint32_t> fired;
  IdTimers timers([&](uint32_t id) { fired.push_back(id); });
  timers.setTimer(13, 1000);
  timers.setTimer(20, 64);
  EXPECT_EQ(timers.period(13), 1000u);
  timers.setTimer(13, 30);  // restarts with the new period
  EXPECT_EQ(timers.period(13), 30u);
  EXPECT_TRUE(WaitFor([&] { return std::count(fired.begin(), fired.end(), 13u) >= 2; }));
  EXPECT_TRUE(timers.killTimer(13));
  EXPECT_FALSE(timers.killTimer(13));
  EXPECT_FALSE(timers.isActive(13));
  EXPECT_EQ(timers.period(13), std::nullopt);
  EXPECT_FALSE(timers.fire(13));
  EXPECT_TRUE(timers.isActive(20));
  const auto& h = timers.history();
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[2].periodMs, 30u);
  EXPECT_EQ(h[3].id, 13u);
  EXPECT_EQ(h[3].periodMs, 0u);
}

// The dialog's timer 20 and the tray window's timer 20 are different
// timers: one owner's kill leaves the other running.
TEST_F(ServicesTest, EachOwnerHasItsOwnIds) {
  int dialog = 0, tray = 0;
  IdTimers dialogTimers([&](uint32_t) { ++dialog; });
  IdTimers trayTimers([&](uint32_t) { ++tray; });
  dialogTimers.setTimer(20, 64);
  trayTimers.setTimer(20, 64);
  dialogTimers.killTimer(20);
  EXPECT_TRUE(trayTimers.isActive(20));
  EXPECT_TRUE(trayTimers.fire(20));
  EXPECT_FALSE(dialogTimers.fire(20));
  EXPECT_EQ(tray, 1);
  EXPECT_EQ(dialog, 0);
}

// A handler may kill its own timer (a one-shot) or set it again, and the
// test hook runs a long period at once.
TEST_F(ServicesTest, AHandlerMayKillOrReArmItsOwnTimer) {
  int oneShot = 0, rearmed = 0;
  IdTimers timers;
  timers.setHandler([&](uint32_t id) {
    if (id == 10) {
      ++oneShot;
      timers.killTimer(10);
    } else if (id == 13) {
      ++rearmed;
      timers.killTimer(13);
      timers.setTimer(13, 60000);
    }
  });
  timers.setTimer(10, 15);
  timers.setTimer(13, 60000);
  EXPECT_TRUE(timers.fire(13));
  EXPECT_TRUE(timers.fire(13));
  EXPECT_EQ(rearmed, 2);
  EXPECT_EQ(timers.period(13), 60000u);
  EXPECT_TRUE(WaitFor([&] { return oneShot == 1 && !timers.isActive(10); }));
  WaitFor([] { return false; }, 100);
  EXPECT_EQ(oneShot, 1);
}
