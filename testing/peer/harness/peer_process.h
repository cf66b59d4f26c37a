#pragma once
// Runs tessaro-peer as a subprocess for tests: starts it, reads the port(s)
// it prints, stops it, and reads its request log.
//
// A peer that ends (Stop, Wait, or the destructor) must end cleanly: exit
// status 0 and nothing on standard error after its port line. Anything else
// (a crash, a fault of its own, a sanitizer report) fails the running test
// with the status and what it wrote.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace peer_harness {

class PeerProcess {
 public:
  PeerProcess() = default;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess();

  // Starts the peer (found beside the running program) with `args` and
  // waits up to `timeoutMs` for its port line (and the proxy's port line when
  // "--proxy" is among the args). False when it exits or prints nothing;
  // error() then holds what it wrote to standard error.
  bool Start(const std::vector<std::string>& args, int timeoutMs = 20000);

  int port() const { return port_; }
  int proxyPort() const { return proxy_port_; }
  pid_t pid() const { return pid_; }
  // What the peer wrote to standard error: after a failed Start, or once it
  // has ended.
  const std::string& error() const { return error_; }

  // SIGTERM, then waits up to `timeoutMs`; returns the exit status (0..255),
  // 128 + signal when killed by one, -1 when it had to be killed. An
  // unclean end fails the test (above). The bound is generous: a sanitizer
  // build on a busy machine may take seconds to end a peer with many
  // threads.
  int Stop(int timeoutMs = 30000);
  // Waits for the peer to end on its own; the exit status as Stop(), or -2 on
  // time-out (the peer keeps running).
  int Wait(int timeoutMs);

  // Runs the peer to its end (for argument errors); returns the exit status
  // and what it wrote to standard error.
  static int RunToEnd(const std::vector<std::string>& args, std::string* err,
                      int timeoutMs = 20000);

 private:
  // The peer has ended with `code`: collects its standard error and checks
  // the end.
  void Ended(int code);

  pid_t pid_ = -1;
  int port_ = -1;
  int proxy_port_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string error_;
  // Reads standard error while the peer runs, so that a long report cannot
  // fill the pipe and stall the peer.
  std::thread stderr_reader_;
  std::mutex stderr_lock_;
  std::string stderr_text_;
};

// The peer program beside the running test program.
std::filesystem::path PeerProgram();

// Every line of a request log, parsed; lines not (yet) complete are left out.
std::vector<nlohmann::json> ReadLog(const std::filesystem::path& log);

// The first log entry that matches `predicate`, waiting up to `timeoutMs`
// for it to appear; null when none did.
nlohmann::json WaitForLogEntry(const std::filesystem::path& log,
                               const std::function<bool(const nlohmann::json&)>& predicate,
                               int timeoutMs = 5000);

// The entries a role served whose note has `field` set to `value`, in
// order: ("exchange", "command", "StartUpload"), ("transfer", "method",
// "SendFileEntity").
std::vector<nlohmann::json> NotedEntries(const std::filesystem::path& log, const std::string& role,
                                         const std::string& field, const std::string& value);

// The value of a header in a log entry (case-insensitive name); empty when absent.
std::string LoggedHeader(const nlohmann::json& entry, const std::string& name);

// `size` bytes of a generated reply body, as the peer makes them.
std::string PatternBytes(size_t size, uint64_t offset = 0);

struct TestCerts {
  std::filesystem::path ca;    // CA certificate to trust
  std::filesystem::path cert;  // server certificate for 127.0.0.1 / localhost
  std::filesystem::path key;   // its key
};

// Makes a fresh test CA and server certificate in `dir` with the openssl
// command (make-test-certs.sh beside the programs). False on failure.
bool MakeTestCerts(const std::filesystem::path& dir, TestCerts* certs);

}  // namespace peer_harness
