#pragma once
// One run of a real program (TessaroQox, TessaroNyb) as a user would start
// it, in a per-user tree of its own: HOME, TMPDIR, XDG_RUNTIME_DIR,
// XDG_CONFIG_HOME and XDG_STATE_HOME point below the tree, the platform is offscreen, and the
// program runs in the environment mode (its answers from a UI script, what
// it showed written to a transcript).
//
//   testenv::ProgramTree tree = testenv::MakeProgramTree("first", secret);
//   testenv::ProgramRun run;
//   run.Start(tree, testenv::BinDir() / "TessaroQox", {url});
//   ... run.Signal(SIGTERM); EXPECT_EQ(run.Wait(10000), 0);

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testenv {

struct ProgramTree {
  std::filesystem::path root;
  // "_Tessaro" below the tree's temporary folder, where the logs go.
  std::filesystem::path LogFolder() const { return root / "tmp" / "_Tessaro"; }
  // The user's settings folder ($XDG_CONFIG_HOME/Tessaro).
  std::filesystem::path SettingsFolder() const { return root / "config" / "Tessaro"; }
  // The user's state folder ($XDG_STATE_HOME), where the registered-uploads
  // store lives.
  std::filesystem::path StateHome() const { return root / "state"; }
};

// A fresh tree below Root() with its five folders (0700). A non-empty
// secret is written as the user's [Pex] SignatureSecret (file 0600).
ProgramTree MakeProgramTree(const std::string& hint, const std::string& signatureSecret);

// Runs `done` every 50 ms until it holds or `ms` have passed; its last
// answer.
bool WaitUntil(const std::function<bool()>& done, int ms);

// A value for a start URL's query: every byte but the unreserved ones
// (letters, digits, "-", "_", ".", "~") as %XX.
std::string EscapeQueryValue(const std::string& text);

// The lines of a text file (CR LF or LF), without their ends.
std::vector<std::string> ReadLines(const std::filesystem::path& file);

class ProgramRun {
 public:
  ProgramRun() = default;
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;
  // A program still running is killed.
  ~ProgramRun();

  // A variable of the program's own environment, in place of this
  // process's value, for every later Start. Values only a test sets (the
  // programs' test periods) go to the program this way, never through this
  // process's environment, which its threads read meanwhile.
  void SetEnvironment(const std::string& name, const std::string& value);

  // Starts the program with the arguments in the tree's environment; the
  // script is the value of TESSARO_UI_SCRIPT. False when it cannot start.
  bool Start(const ProgramTree& tree, const std::filesystem::path& program,
             const std::vector<std::string>& args, const std::string& script = "[]");

  // The exit status, 128 + the signal when a signal ended it, or -2 when it
  // still runs after `ms`.
  int Wait(int ms);
  void Signal(int signal);
  pid_t pid() const { return pid_; }

  // What the process list shows of the running program's arguments: its
  // /proc/<pid>/cmdline after the program path, NUL bytes left out.
  std::string ShownArguments() const;

  // The transcript's lines as written so far (JSON text each).
  std::vector<std::string> Transcript() const;
  // The transcript's events of one kind ("box", "folder", "balloon" ...).
  std::vector<nlohmann::json> Events(const std::string& kind) const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path transcript_;
  std::map<std::string, std::string> environment_;
};

}  // namespace testenv
