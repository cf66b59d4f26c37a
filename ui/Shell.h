#pragma once
// Opening a local file or folder with the desktop's own program.
//
// How a program uses it: Shell::Current().openLocal(path, onFailed) for
// "Open" and "Open Download Folder". Only an existing local file or folder,
// named by an absolute path, is opened, by its file URL, never through a
// command line. What the desktop's launcher makes of it is known only once
// the launcher ends: a launcher that fails later calls onFailed then, on the
// UI thread. In the environment mode (and offscreen, where nothing can open
// a document) the RecordingShell checks the path, records "open" and starts
// nothing.
// How a test uses it: installs a RecordingShell with Scoped<Shell> and reads
// opened(); setLaunchFails and failLaunches play a desktop that cannot
// open, at once or once its launcher ends.

#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ui/ServiceSlot.h"

namespace ui {

class Shell {
 public:
  virtual ~Shell() = default;

  // Called on the UI thread when a launcher that started fails after all.
  using LaunchFailed = std::function<void()>;

  // False with ERROR_INVALID_PARAMETER for a path that is not absolute,
  // ERROR_FILE_NOT_FOUND when it names no file or folder, ERROR_GEN_FAILURE
  // when nothing could open it. True when the launcher started; should it
  // fail later, onFailed is called then (never after a false result).
  // Records "open" in the transcript. UI thread only.
  bool openLocal(std::u16string_view path, LaunchFailed onFailed = {});

  // The process's shell: a RecordingShell in the environment mode, else a
  // QtShell.
  static Shell& Current();
  static Shell* Install(Shell* shell);

 protected:
  virtual bool launch(const std::u16string& path, LaunchFailed onFailed) = 0;
};

// Hands the file URL, as its one argument, to the desktop's launcher
// ("xdg-open" on PATH, or the program given), without a shell and without
// waiting: the launcher's exit status is read when it ends, and a status
// other than 0 (or a launcher that cannot be started) counts as a failure.
// Some launchers stay while the document is open; they are left running,
// also when the program quits. The launcher's input and output are the
// null device, so that nothing it says reaches the program's standard
// error, and nothing the program it starts writes later can fail on a
// closed pipe.
class QtShell : public Shell {
 public:
  explicit QtShell(QString launcher = {});
  // Launchers started (by any QtShell) and not yet ended.
  static int Running();

 protected:
  bool launch(const std::u16string& path, LaunchFailed onFailed) override;

 private:
  QString launcher_;
};

// Starts nothing; keeps the paths it was asked to open. A test makes it
// fail as a desktop without a program for folders does.
class RecordingShell : public Shell {
 public:
  const std::vector<std::u16string>& opened() const { return opened_; }
  // Launches fail at once.
  void setLaunchFails(bool fails) { fails_ = fails; }
  // The launches so far fail now, as launchers that end with an error do.
  void failLaunches();

 protected:
  bool launch(const std::u16string& path, LaunchFailed onFailed) override;

 private:
  std::vector<std::u16string> opened_;
  std::vector<LaunchFailed> pending_;
  bool fails_ = false;
};

std::unique_ptr<Shell> ShellFromEnvironment();

}  // namespace ui
