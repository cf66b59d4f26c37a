#include "ui/Shell.h"

#include <sys/stat.h>

#include <QDesktopServices>
#include <QUrl>

#include "platform/error.h"
#include "platform/text.h"
#include "ui/UiEnvironment.h"

namespace ui {

namespace {
ServiceSlot<Shell> g_slot;
}  // namespace

bool Shell::openLocal(std::u16string_view path) {
  if (path.empty() || path[0] != u'/') return platform::Fail(platform::ERROR_INVALID_PARAMETER);
  const std::u16string p(path);
  struct stat st {};
  if (::stat(platform::Utf16ToUtf8(p).c_str(), &st) != 0 ||
      !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    return platform::Fail(platform::ERROR_FILE_NOT_FOUND);
  }
  UiEvent e;
  e.kind = "open";
  e.text = p;
  Transcribe(e);
  if (!launch(p)) return platform::Fail(platform::ERROR_GEN_FAILURE);
  platform::SetLastError(platform::ERROR_SUCCESS);
  return true;
}

Shell& Shell::Current() { return g_slot.current(&ShellFromEnvironment); }

Shell* Shell::Install(Shell* shell) { return g_slot.install(shell); }

bool QtShell::launch(const std::u16string& path) {
  return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdU16String(path)));
}

bool RecordingShell::launch(const std::u16string& path) {
  opened_.push_back(path);
  return !fails_;
}

std::unique_ptr<Shell> ShellFromEnvironment() {
  if (EnvironmentMode()) return std::make_unique<RecordingShell>();
  return std::make_unique<QtShell>();
}

}  // namespace ui
