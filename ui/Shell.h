#pragma once
// Opening a local file or folder with the desktop's own program.
//
// How a program uses it: Shell::Current().openLocal(path) for "Open" and
// "Open Download Folder". Only an existing local file or folder, named by
// an absolute path, is opened, by its file URL, never through a command
// line. In the environment mode (and offscreen, where nothing can open a
// document) the RecordingShell checks the path, records "open" and starts
// nothing.
// How a test uses it: installs a RecordingShell with Scoped<Shell> and reads
// opened().

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ui/ServiceSlot.h"

namespace ui {

class Shell {
 public:
  virtual ~Shell() = default;

  // False with ERROR_INVALID_PARAMETER for a path that is not absolute,
  // ERROR_FILE_NOT_FOUND when it names no file or folder, ERROR_GEN_FAILURE
  // when nothing could open it. Records "open" in the transcript.
  bool openLocal(std::u16string_view path);

  // The process's shell: a RecordingShell in the environment mode, else a
  // QtShell.
  static Shell& Current();
  static Shell* Install(Shell* shell);

 protected:
  virtual bool launch(const std::u16string& path) = 0;
};

// Opens through QDesktopServices with the file URL.
class QtShell : public Shell {
 protected:
  bool launch(const std::u16string& path) override;
};

// Starts nothing; keeps the paths it was asked to open. A test makes it
// fail as a desktop without a program for folders does.
class RecordingShell : public Shell {
 public:
  const std::vector<std::u16string>& opened() const { return opened_; }
  void setLaunchFails(bool fails) { fails_ = fails; }

 protected:
  bool launch(const std::u16string& path) override;

 private:
  std::vector<std::u16string> opened_;
  bool fails_ = false;
};

std::unique_ptr<Shell> ShellFromEnvironment();

}  // namespace ui
