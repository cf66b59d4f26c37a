/*
 * Builds the per-user tree a real program runs in, spawns the program there with a rebuilt
 * environment, and reads back what it wrote. MakeProgramTree makes the folders and the optional
 * settings file that Start then points HOME, TMPDIR and the XDG variables at. Each Start names a
 * fresh transcript file from a process-wide counter, and Transcript and Events read that file
 * while or after the program runs. Wait sets pid_ to -1 once it has reaped the child, so the
 * destructor and Signal then leave the process alone.
 */
#include "tests/support/program_run.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/test_env.h"

extern char** environ;

namespace testenv {

namespace {
// Numbers each Start in the process, so two runs in one tree write transcript-1.jsonl and
// transcript-2.jsonl rather than one file; atomic because tests may start programs from several
// threads.
std::atomic<int> g_runs{0};
}  // namespace

ProgramTree MakeProgramTree(const std::string& hint, const std::string& signatureSecret) {
  ProgramTree tree{MakeDir(hint)};
  // The mode is set after creation because the mode a new folder gets depends on the umask.
  for (const char* d : {"home", "tmp", "run", "config", "state"}) {
    std::filesystem::create_directories(tree.root / d);
    ::chmod((tree.root / d).c_str(), 0700);
  }
  // An empty secret writes no settings file, so the program starts with no user settings at all.
  if (!signatureSecret.empty()) {
    const auto settings = tree.SettingsFolder() / "tessaro.ini";
    WriteFile(settings, "[Pex]\nSignatureSecret=" + signatureSecret + "\n");
    ::chmod(settings.parent_path().c_str(), 0700);
    ::chmod(settings.c_str(), 0600);
  }
  return tree;
}

// Example: "a b" gives "a%20b" (0x20 >> 4 is 2, 0x20 & 15 is 0); going through unsigned char keeps
// bytes above 0x7F valid for isalnum and as table indexes, so 0xC3 becomes "%C3".
std::string EscapeQueryValue(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::vector<std::string> ReadLines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  std::string line;
  // A missing file yields no lines; a last line without a line end is still kept.
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The kill is followed by waitpid so the child is reaped and leaves no zombie.
ProgramRun::~ProgramRun() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void ProgramRun::SetEnvironment(const std::string& name, const std::string& value) {
  environment_[name] = value;
}

bool ProgramRun::Start(const ProgramTree& tree, const std::filesystem::path& program,
                       const std::vector<std::string>& args, const std::string& script) {
  // A later Start replaces the path, so Transcript and Events read only the latest run.
  transcript_ = tree.root / ("transcript-" + std::to_string(++g_runs) + ".jsonl");
  std::vector<std::string> env;
  // Copies this process's environment except the names Start sets itself, any TESSARO_UI_ prefix
  // (the rfind at 0 is a prefix test) and names given to SetEnvironment, so each of those appears
  // once, with Start's value.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    const std::string name = v.substr(0, v.find('='));
    if (name == "HOME" || name == "TMPDIR" || name == "XDG_RUNTIME_DIR" ||
        name == "XDG_CONFIG_HOME" || name == "XDG_STATE_HOME" || name == "QT_QPA_PLATFORM" ||
        name.rfind("TESSARO_UI_", 0) == 0 || environment_.count(name) != 0) {
      continue;
    }
    env.push_back(v);
  }
  env.push_back("HOME=" + (tree.root / "home").string());
  env.push_back("TMPDIR=" + (tree.root / "tmp").string());
  env.push_back("XDG_RUNTIME_DIR=" + (tree.root / "run").string());
  env.push_back("XDG_CONFIG_HOME=" + (tree.root / "config").string());
  env.push_back("XDG_STATE_HOME=" + tree.StateHome().string());
  env.push_back("QT_QPA_PLATFORM=offscreen");
  env.push_back("TESSARO_UI_SCRIPT=" + script);
  env.push_back("TESSARO_UI_TRANSCRIPT=" + transcript_.string());
  // SetEnvironment's values come last, after the tree's own variables.
  for (const auto& [name, value] : environment_) env.push_back(name + "=" + value);
  std::vector<char*> envp;
  // argv and envp point into the strings of env and all, which stay alive until posix_spawn has
  // returned.
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string path = program.string();
  // The path is also argv[0], which ShownArguments skips.
  std::vector<std::string> all = {path};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  return ::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv.data(), envp.data()) == 0;
}

// Polls every 20 ms without blocking; the deadline is checked only after a poll, so ms of 0 still
// checks once. A timeout keeps pid_, so a later Wait or the destructor still deals with the child.
int ProgramRun::Wait(int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // Example: a child ended by SIGTERM (15) gives 143.
      return 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void ProgramRun::Signal(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

// cmdline holds the arguments separated by NUL bytes; everything after the first NUL is joined
// with no separator, so arguments "--a" and "b" show as "--ab". Empty when the file cannot be read
// or holds no NUL.
std::string ProgramRun::ShownArguments() const {
  const std::string all = ReadFile("/proc/" + std::to_string(pid_) + "/cmdline");
  const size_t end = all.find('\0');
  std::string shown;
  if (end == std::string::npos) return shown;
  for (char c : all.substr(end + 1)) {
    if (c != '\0') shown.push_back(c);
  }
  return shown;
}

std::vector<std::string> ProgramRun::Transcript() const {
  std::vector<std::string> lines;
  for (auto& l : ReadLines(transcript_)) {
    if (!l.empty()) lines.push_back(std::move(l));
  }
  return lines;
}

std::vector<nlohmann::json> ProgramRun::Events(const std::string& kind) const {
  std::vector<nlohmann::json> out;
  for (const std::string& line : Transcript()) {
    // Parsing with exceptions off turns a bad or half-written line into a discarded value, which
    // is no object and is skipped.
    nlohmann::json e = nlohmann::json::parse(line, nullptr, false);
    if (e.is_object() && e.value("kind", "") == kind) out.push_back(std::move(e));
  }
  return out;
}

bool WaitUntil(const std::function<bool()>& done, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    // After the deadline the condition is asked once more, so one that came true during the last
    // sleep still counts.
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace testenv
