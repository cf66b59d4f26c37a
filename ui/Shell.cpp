/*
 * Shell::openLocal refuses paths that are not absolute and paths that name no regular file or
 * folder, records an "open" event, then hands the path to the subclass's launch and sets the
 * last-error value on every return. QtShell starts the launcher as a QProcess with null-device
 * streams, keeps it in a process-wide set until its finished signal arrives, and only then knows
 * whether the launch failed. RecordingShell starts nothing: it stores each path and keeps the
 * callbacks for failLaunches to call later. Current and Install go through one ServiceSlot, so an
 * installed shell replaces the default for every caller.
 */
#include "ui/Shell.h"

#include <sys/stat.h>

#include <QProcess>
#include <QStandardPaths>
#include <QUrl>
#include <set>

#include "platform/error.h"
#include "platform/log.h"
#include "platform/text.h"
#include "ui/UiEnvironment.h"

namespace ui {

namespace {

// Backs Current and Install; the default shell is built by ShellFromEnvironment on the first
// Current call that finds nothing installed.
ServiceSlot<Shell> g_slot;

// The launchers that run. A process object goes when its launcher ends;
// one still running when the program ends is left as it is (neither killed
// nor waited for), so that a folder window it keeps open stays.
std::set<QProcess*>& Launchers() {
  // Allocated and never freed, so the set and the QProcess objects still in it outlive static
  // destruction; a running QProcess is never deleted, because deleting one would end its launcher.
  static auto* launchers = new std::set<QProcess*>;
  return *launchers;
}

// Called from inside the process's own finished signal, so deletion is deferred to the event loop
// with deleteLater.
void Forget(QProcess* process) {
  Launchers().erase(process);
  process->deleteLater();
}

}  // namespace

bool Shell::openLocal(std::u16string_view path, LaunchFailed onFailed) {
  // Only the first unit is checked here; an empty path is refused without touching the file
  // system.
  if (path.empty() || path[0] != u'/') return platform::Fail(platform::ERROR_INVALID_PARAMETER);
  const std::u16string p(path);
  struct stat st {};
  // stat follows links, so a link to a file or folder is accepted, while devices, sockets and
  // FIFOs are refused as not found.
  if (::stat(platform::Utf16ToUtf8(p).c_str(), &st) != 0 ||
      !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    return platform::Fail(platform::ERROR_FILE_NOT_FOUND);
  }
  // Recorded before launching, so the transcript holds the open even when the launch then fails.
  UiEvent e;
  e.kind = "open";
  e.text = p;
  Transcribe(e);
  if (!launch(p, std::move(onFailed))) return platform::Fail(platform::ERROR_GEN_FAILURE);
  // Cleared explicitly so callers never read a stale error after a true result.
  platform::SetLastError(platform::ERROR_SUCCESS);
  return true;
}

Shell& Shell::Current() { return g_slot.current(&ShellFromEnvironment); }

Shell* Shell::Install(Shell* shell) { return g_slot.install(shell); }

QtShell::QtShell(QString launcher) : launcher_(std::move(launcher)) {}

int QtShell::Running() { return static_cast<int>(Launchers().size()); }

bool QtShell::launch(const std::u16string& path, LaunchFailed onFailed) {
  // With no launcher given, xdg-open is looked up on the search path at every launch.
  const QString program =
      launcher_.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("xdg-open")) : launcher_;
  if (program.isEmpty()) {
    platform::LogLine(platform::kLogInfo, u"QtShell", u"launch",
                      u"No xdg-open on the search path: nothing can open files or folders",
                      __LINE__);
    return false;
  }
  auto* process = new QProcess;
  process->setProgram(program);
  process->setArguments({QUrl::fromLocalFile(QString::fromStdU16String(path)).toString()});
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  process->start();
  // Only the start is waited for: exec succeeds or fails at once.
  if (!process->waitForStarted(-1)) {
    platform::LogLine(platform::kLogInfo, u"QtShell", u"launch",
                      u"The launcher " + program.toStdU16String() + u" could not be started: " +
                          process->errorString().toStdU16String(),
                      __LINE__);
    delete process;
    return false;
  }
  // Only processes that have started are counted, so Running reports launchers that are alive or
  // not yet reaped.
  Launchers().insert(process);
  // Using the process itself as the context object means the connection ends when the process
  // object is deleted.
  QObject::connect(
      process, &QProcess::finished, process,
      [process, program, onFailed = std::move(onFailed)](int code, QProcess::ExitStatus status) {
        // Forgotten before anything else, so Running has already dropped by one when onFailed
        // runs.
        Forget(process);
        // Only a normal exit with status 0 counts as success; exit status 3, for example, is
        // logged as "ended with status 3" and calls onFailed.
        if (status == QProcess::NormalExit && code == 0) return;
        platform::LogLine(
            platform::kLogInfo, u"QtShell", u"launch",
            u"The launcher " + program.toStdU16String() +
                (status == QProcess::NormalExit
                     ? u" ended with status " + platform::Utf8ToUtf16(std::to_string(code))
                     : std::u16string(u" was ended by a signal")),
            __LINE__);
        if (onFailed) onFailed();
      });
  return true;
}

bool RecordingShell::launch(const std::u16string& path, LaunchFailed onFailed) {
  // Every path is recorded, including those whose launch then fails.
  opened_.push_back(path);
  // On an immediate failure the callback is dropped and never stored, so it is never called after
  // a false result.
  if (fails_) return false;
  pending_.push_back(std::move(onFailed));
  return true;
}

void RecordingShell::failLaunches() {
  // Swapping first means callbacks that open again add to a fresh pending list and are not called
  // in this round; each stored callback runs at most once.
  std::vector<LaunchFailed> pending;
  pending.swap(pending_);
  for (LaunchFailed& f : pending) {
    if (f) f();
  }
}

std::unique_ptr<Shell> ShellFromEnvironment() {
  // Environment mode always gets the recorder, whatever platform Qt runs on.
  if (EnvironmentMode()) return std::make_unique<RecordingShell>();
  return std::make_unique<QtShell>();
}

}  // namespace ui
