#pragma once
// Runs one of the repository's scripts and collects what it wrote.

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "tests/support/test_env.h"

namespace scripttest {

struct Result {
  int status = -1;
  std::string output;  // standard output and standard error
};

// Runs `bash scripts/NAME ARGS` (ARGS already quoted for the shell), with
// `prefix` before it (an `env ...` for the environment).
inline Result RunScript(const std::string& name, const std::string& args,
                        const std::string& prefix = "") {
  const auto out = testenv::MakeDir("script-output") / "out.txt";
  const std::string command = prefix + "bash '" + TESSARO_SOURCE_DIR + "/scripts/" + name + "' " +
                              args + " > '" + out.string() + "' 2>&1";
  const int raw = std::system(command.c_str());
  Result r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.output = testenv::ReadFile(out);
  return r;
}

}  // namespace scripttest
