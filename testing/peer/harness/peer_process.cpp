/*
 * Launches the peer program from the test binary's own directory, with its stdout and stderr on
 * pipes, and reads the port numbers it prints one per line on stdout. After that, a background
 * thread copies stderr into a locked buffer until the pipe closes. Stop sends SIGTERM and then
 * SIGKILL after a time-out, while Wait only polls; both hand the exit code to Ended, which joins
 * the reader and fails the current gtest test on a nonzero code or any stderr text. Start tears
 * down an earlier peer's state first, so one object can run peers in turn. Free helpers read the
 * JSON-lines request log, poll it for an entry, and pick out noted entries and headers.
 */
#include "testing/peer/harness/peer_process.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/peer/peer_text.h"

namespace peer_harness {

namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path SelfDir() {
  // Resolves the running executable through /proc/self/exe, so the directory is the test binary's
  // own wherever the test was launched from.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

int ExitCode(int status) {
  // Follows the shell convention: a normal exit gives 0..255 and death by a signal gives 128 plus
  // its number, e.g. SIGKILL (9) gives 137; any other status gives -1.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reads what is available on `fd` into `out` until a line ends or the time
// runs out; returns the line without its end, or false.
bool ReadLine(int fd, std::string* pending, std::string* line, Clock::time_point deadline) {
  for (;;) {
    // Bytes after the first newline stay in `pending`, so a second call (the proxy's port line)
    // still finds them when both lines arrived in one read.
    size_t nl = pending->find('\n');
    if (nl != std::string::npos) {
      *line = pending->substr(0, nl);
      pending->erase(0, nl + 1);
      return true;
    }
    // The poll wait is recomputed from the shared deadline on each pass, so successive calls with
    // the same deadline together never wait past it.
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return false;
    char buffer[256];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // End of stream (the peer exited or closed stdout) or a read error ends the wait with false,
    // just as a time-out does.
    if (n <= 0) return false;
    pending->append(buffer, static_cast<size_t>(n));
  }
}

std::string Drain(int fd) {
  std::string out;
  if (fd < 0) return out;
  int flags = fcntl(fd, F_GETFL);
  // Non-blocking, so the loop stops at an empty pipe instead of blocking; only what is already
  // buffered is returned.
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

pid_t Spawn(const std::vector<std::string>& args, int* out_fd, int* err_fd) {
  int out[2], err[2];
  // O_CLOEXEC keeps these pipe ends out of other exec'd programs; the dup2 copies onto descriptors
  // 1 and 2 do not carry the flag, so they survive execv.
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return -1;
  }
  std::string program = PeerProgram().string();
  std::vector<char*> argv;
  argv.push_back(program.data());
  // execv takes non-const char*, so the arguments are copied into strings owned by this frame,
  // which stay alive until execv in the child.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    execv(program.c_str(), argv.data());
    // Reached only if execv failed; _exit skips the atexit handlers and stdio buffers that fork
    // copied, and 127 is the shell's status for a program that cannot run.
    _exit(127);
  }
  // The parent closes its write ends so the read ends report end of stream once the child has
  // exited.
  close(out[1]);
  close(err[1]);
  *out_fd = out[0];
  *err_fd = err[0];
  return pid;
}

int WaitPid(pid_t pid, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    // WNOHANG polls without blocking, with 10 ms sleeps between polls. A waitpid error gives -1,
    // and a time-out gives -2 with the child still running.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return ExitCode(status);
    if (r < 0) return -1;
    if (Clock::now() >= deadline) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::filesystem::path PeerProgram() { return SelfDir() / "tessaro-peer"; }

PeerProcess::~PeerProcess() {
  // Going through Stop means a peer still running at destruction is also checked for a clean end.
  if (pid_ > 0) Stop();
  if (stderr_reader_.joinable()) stderr_reader_.join();
  if (stdout_fd_ >= 0) close(stdout_fd_);
  if (stderr_fd_ >= 0) close(stderr_fd_);
}

bool PeerProcess::Start(const std::vector<std::string>& args, int timeoutMs) {
  // A process object may start a new peer after the last one ended.
  if (pid_ > 0) Stop();
  if (stderr_reader_.joinable()) stderr_reader_.join();
  // Descriptors of an earlier peer are closed before Spawn overwrites them.
  for (int* fd : {&stdout_fd_, &stderr_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  stderr_text_.clear();
  port_ = proxy_port_ = -1;
  error_.clear();
  pid_ = Spawn(args, &stdout_fd_, &stderr_fd_);
  if (pid_ < 0) {
    error_ = "cannot start the peer";
    return false;
  }
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string pending, line;
  // A second port line is awaited only when the exact argument "--proxy" was passed.
  bool proxy = std::find(args.begin(), args.end(), "--proxy") != args.end();
  bool ok = ReadLine(stdout_fd_, &pending, &line, deadline);
  // atoi gives 0 for a non-numeric line, which the check below treats as a failure.
  if (ok) port_ = std::atoi(line.c_str());
  if (ok && proxy) {
    ok = ReadLine(stdout_fd_, &pending, &line, deadline);
    if (ok) proxy_port_ = std::atoi(line.c_str());
  }
  if (!ok || port_ <= 0 || (proxy && proxy_port_ <= 0)) {
    // A peer that reported no usable port gets 2 s to exit on its own; on a -2 time-out it is
    // killed and reaped before its stderr is drained into error_.
    int code = WaitPid(pid_, 2000);
    if (code == -2) {
      kill(pid_, SIGKILL);
      WaitPid(pid_, 2000);
    }
    pid_ = -1;
    error_ = Drain(stderr_fd_);
    return false;
  }
  // The thread takes the descriptor by value and keeps reading until end of stream, which comes
  // when the peer has exited; Ended joins it only then.
  stderr_reader_ = std::thread([this, fd = stderr_fd_] {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> guard(stderr_lock_);
      stderr_text_.append(buffer, static_cast<size_t>(n));
    }
  });
  return true;
}

void PeerProcess::Ended(int code) {
  // pid_ is cleared first so that the destructor and a later Start do not signal an already reaped
  // pid.
  pid_ = -1;
  // The pipe ends with the process; the reader has then taken everything.
  if (stderr_reader_.joinable()) stderr_reader_.join();
  {
    std::lock_guard<std::mutex> guard(stderr_lock_);
    error_ = stderr_text_;
  }
  // Any stderr output fails the test even with exit code 0; Stop passes -1 when it had to use
  // SIGKILL.
  if (code != 0 || !error_.empty()) {
    ADD_FAILURE() << "tessaro-peer did not end cleanly: exit status " << code
                  << (code == -1 ? " (killed after the time-out)" : "") << "; standard error:\n"
                  << error_;
  }
}

int PeerProcess::Stop(int timeoutMs) {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int code = WaitPid(pid_, timeoutMs);
  // If SIGTERM is not obeyed in time, SIGKILL follows with a second wait of the same length, and
  // the reported code becomes -1 whatever the wait status was.
  if (code == -2) {
    kill(pid_, SIGKILL);
    WaitPid(pid_, timeoutMs);
    code = -1;
  }
  Ended(code);
  return code;
}

int PeerProcess::Wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  int code = WaitPid(pid_, timeoutMs);
  // On time-out pid_ stays set, so Stop or the destructor can still end the peer.
  if (code != -2) Ended(code);
  return code;
}

// Uses no object state: it spawns, waits (with SIGKILL after the time-out, as Stop does), and
// drains stderr only after the process has ended.
int PeerProcess::RunToEnd(const std::vector<std::string>& args, std::string* err, int timeoutMs) {
  int out_fd = -1, err_fd = -1;
  pid_t pid = Spawn(args, &out_fd, &err_fd);
  if (pid < 0) return -1;
  int code = WaitPid(pid, timeoutMs);
  if (code == -2) {
    kill(pid, SIGKILL);
    WaitPid(pid, timeoutMs);
    code = -1;
  }
  if (err) *err = Drain(err_fd);
  close(out_fd);
  close(err_fd);
  return code;
}

std::vector<nlohmann::json> ReadLog(const std::filesystem::path& log) {
  std::vector<nlohmann::json> entries;
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0;
  // Only text ending in a newline is parsed, so a last line still being written is skipped;
  // parsing with exceptions off marks a bad line as discarded, and that line is dropped.
  for (size_t nl = text.find('\n'); nl != std::string::npos;
       start = nl + 1, nl = text.find('\n', start)) {
    auto entry = nlohmann::json::parse(text.substr(start, nl - start), nullptr, false);
    if (!entry.is_discarded()) entries.push_back(std::move(entry));
  }
  return entries;
}

nlohmann::json WaitForLogEntry(const std::filesystem::path& log,
                               const std::function<bool(const nlohmann::json&)>& predicate,
                               int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The whole log is reread on each 20 ms pass, so the first match in file order is returned.
    for (auto& entry : ReadLog(log))
      if (predicate(entry)) return entry;
    if (Clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<nlohmann::json> NotedEntries(const std::filesystem::path& log, const std::string& role,
                                         const std::string& field, const std::string& value) {
  std::vector<nlohmann::json> out;
  for (auto& e : ReadLog(log)) {
    const auto note = e.find("note");
    // A missing role compares as null, so it never equals a role string.
    if (e.value("role", nlohmann::json()) == role && note != e.end() && note->is_object() &&
        note->value(field, "") == value) {
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::string LoggedHeader(const nlohmann::json& entry, const std::string& name) {
  if (!entry.contains("headers")) return {};
  for (const auto& h : entry["headers"])
    if (peer::EqualsNoCase(h[0].get<std::string>(), name)) return h[1].get<std::string>();
  return {};
}

std::string PatternBytes(size_t size, uint64_t offset) {
  std::string out(size, '\0');
  // Byte i is the pattern byte at offset + i, so PatternBytes(n, k) equals bytes k..k+n-1 of a
  // longer run started at 0.
  for (size_t i = 0; i < size; ++i) out[i] = peer::PatternByte(offset + i);
  return out;
}

bool MakeTestCerts(const std::filesystem::path& dir, TestCerts* certs) {
  std::string command =
      "bash '" + (SelfDir() / "make-test-certs.sh").string() + "' '" + dir.string() + "'";
  // Success needs both a zero exit status from the script and all three files present afterwards.
  if (std::system(command.c_str()) != 0) return false;
  certs->ca = dir / "ca.pem";
  certs->cert = dir / "server.pem";
  certs->key = dir / "server.key";
  return std::filesystem::exists(certs->ca) && std::filesystem::exists(certs->cert) &&
         std::filesystem::exists(certs->key);
}

}  // namespace peer_harness
