/*
 * Runs curl in a child process and collects its outcome from files in a fresh directory per call.
 * curl writes the body and headers there itself, and the -w summary, which goes to standard
 * output, is redirected into a third file. That file is parsed after the child exits, in the same
 * order as the format string.
 */
#include "curl_run.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/test_env.h"

namespace {

// A missing or unreadable file yields an empty string, so a curl that never wrote its summary
// leaves the numeric fields at zero.
std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

CurlResult RunCurl(const std::vector<std::string>& args) {
  static int counter = 0;
  auto dir = testenv::MakeDir("curl" + std::to_string(++counter));
  auto body = dir / "body";
  auto headers = dir / "headers";
  auto code = dir / "code";
  std::vector<std::string> argv = {
      "curl",       "-s",
      "--max-time", "60",
      "-o",         body.string(),
      "-D",         headers.string(),
      "-w",         "%{http_code} %{http_connect} %{time_starttransfer} %{time_total}"};
  if (std::find(args.begin(), args.end(), "-x") == args.end())
    argv.insert(argv.end(), {"--noproxy", "*"});
  // Caller options follow the defaults, and curl keeps an option's last value, so a caller's
  // --max-time replaces the 60.
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = fork();
  if (pid == 0) {
    FILE* out = std::fopen(code.c_str(), "w");
    if (!out) _exit(126);
    dup2(fileno(out), 1);
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    execvp("curl", raw.data());
    // _exit codes 126 and 127 tell a failed open of the summary file from a failed exec.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  CurlResult r;
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream codes(Slurp(code));
  codes >> r.status >> r.connectStatus >> r.firstByteSeconds >> r.totalSeconds;
  r.body = Slurp(body);
  r.headers = Slurp(headers);
  return r;
}
