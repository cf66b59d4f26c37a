// tessaro-peer: the test peer. See README.md for the command line, the
// scenario file and the request log.

#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>

#include "testing/peer/peer.h"
#include "testing/peer/peer_log.h"
#include "testing/peer/peer_proxy.h"
#include "testing/peer/peer_server.h"

namespace {

// roles stays empty and rolesGiven false unless --roles appears; in that case main fills roles
// with every registered role.
struct Arguments {
  std::vector<std::string> roles;
  bool rolesGiven = false;
  int port = 0;
  std::string address = "127.0.0.1";
  std::string cert;
  std::string key;
  bool proxy = false;
  std::string scenario;
  std::string log;
  // --max-seconds accepts only 1..86400, so 0 always means running until a signal arrives.
  long maxSeconds = 0;
};

constexpr const char* kUsage =
    "usage: tessaro-peer [--roles NAME,...] [--port N] [--bind ADDRESS] [--tls CERT KEY]\n"
    "                    [--proxy] [--scenario FILE.json] [--log FILE.jsonl] [--max-seconds N]\n";

// The whole text must be a base-10 number in [low, high]: errno catches overflow past long, and
// *end catches trailing text, so "80x" fails and "70000" is out of range for a port.
bool ParseNumber(const std::string& text, long low, long high, long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  *out = v;
  return true;
}

bool ParseArguments(int argc, char** argv, Arguments* args, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as this option's value and advances i, so the loop never reads that
    // value as an option.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        *error = a + " needs a value";
        return false;
      }
      *out = argv[++i];
      return true;
    };
    std::string v;
    long n = 0;
    if (a == "--roles") {
      if (!value(&v)) return false;
      args->rolesGiven = true;
      size_t start = 0;
      // Splits on commas and skips empty names, so "a,,b," gives a and b; an empty --roles value
      // still counts as given and yields no roles besides script.
      while (start <= v.size()) {
        size_t comma = v.find(',', start);
        std::string name =
            v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!name.empty()) args->roles.push_back(name);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (a == "--port") {
      if (!value(&v)) return false;
      if (!ParseNumber(v, 0, 65535, &n)) {
        *error = "bad port: " + v;
        return false;
      }
      args->port = static_cast<int>(n);
    } else if (a == "--bind") {
      // Benchmarks across an emulated link listen on the link's address;
      // tests always use 127.0.0.1.
      if (!value(&args->address)) return false;
      in_addr parsed{};
      if (inet_pton(AF_INET, args->address.c_str(), &parsed) != 1) {
        *error = "bad --bind address: " + args->address;
        return false;
      }
    } else if (a == "--tls") {
      // --tls consumes two values, the certificate first and then the key.
      if (!value(&args->cert) || !value(&args->key)) return false;
    } else if (a == "--proxy") {
      args->proxy = true;
    } else if (a == "--scenario") {
      if (!value(&args->scenario)) return false;
    } else if (a == "--log") {
      if (!value(&args->log)) return false;
    } else if (a == "--max-seconds") {
      if (!value(&v)) return false;
      if (!ParseNumber(v, 1, 86400, &args->maxSeconds)) {
        *error = "bad --max-seconds: " + v;
        return false;
      }
    } else {
      *error = "unknown option: " + a;
      return false;
    }
  }
  return true;
}

peer::Json LoadScenario(const std::string& path) {
  // Without a scenario file the scenario is an empty object, so every role is configured with a
  // null section.
  if (path.empty()) return peer::Json::object();
  std::ifstream in(path);
  if (!in) throw peer::ScenarioError("cannot read the scenario " + path);
  peer::Json scenario;
  try {
    scenario = peer::Json::parse(in);
  } catch (const std::exception& e) {
    throw peer::ScenarioError("the scenario is not JSON: " + std::string(e.what()));
  }
  if (!scenario.is_object()) throw peer::ScenarioError("the scenario must be a JSON object");
  return scenario;
}

int Fail(const std::string& message) {
  std::cerr << "tessaro-peer: " << message << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  std::string error;
  if (!ParseArguments(argc, argv, &args, &error)) {
    std::cerr << "tessaro-peer: " << error << "\n" << kUsage;
    return 2;
  }

  // Signals are taken by the main thread only; a peer that lost its client
  // must not die of a write to a closed socket.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Blocked before any thread starts, so every later thread inherits the mask and SIGTERM/SIGINT
  // stay pending for sigtimedwait in the main loop.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto registered = peer::RegisteredRoles();
  auto find_role = [&](const std::string& name) -> peer::RoleFactory {
    for (auto& [n, f] : registered)
      if (n == name) return f;
    return nullptr;
  };
  if (!args.rolesGiven)
    for (auto& [n, f] : registered) args.roles.push_back(n);
  // The script role is always active and comes first; the other names are added once each in the
  // order given, with duplicates dropped.
  std::vector<std::string> active = {"script"};
  for (const auto& name : args.roles) {
    if (!find_role(name)) return Fail("unknown role: " + name);
    if (std::find(active.begin(), active.end(), name) == active.end()) active.push_back(name);
  }

  peer::Json scenario;
  try {
    scenario = LoadScenario(args.scenario);
    // Each top-level key must name a registered role or be "proxy"; a key naming a registered role
    // that is not active still passes here.
    for (const auto& [key, value] : scenario.items()) {
      if (key != "proxy" && !find_role(key))
        throw peer::ScenarioError("unknown scenario section \"" + key + "\"");
    }
  } catch (const peer::ScenarioError& e) {
    return Fail(e.what());
  }

  peer::RequestLog log;
  if (!args.log.empty() && !log.Open(args.log)) return Fail("cannot write the log " + args.log);

  peer::PeerServer server({args.cert, args.key, args.port, args.address}, log);
  // Bind runs before the roles are configured; the port printed below is read from
  // server.environment().
  if (server.Bind() < 0) return Fail(server.error());
  try {
    for (const auto& name : active) {
      auto role = find_role(name)();
      // A role without a section gets null; CheckKnobs runs only for objects, so a section that is
      // not an object reaches Configure as it is.
      peer::Json section = scenario.contains(name) ? scenario[name] : peer::Json();
      if (section.is_object()) peer::CheckKnobs(section, role->Knobs(), name);
      role->Configure(section, server.environment());
      server.AddRole(name, std::move(role));
    }
  } catch (const peer::ScenarioError& e) {
    return Fail(e.what());
  }

  std::unique_ptr<peer::ProxyServer> proxy;
  int proxy_port = -1;
  if (args.proxy) {
    proxy = std::make_unique<peer::ProxyServer>(log);
    try {
      proxy->Configure(scenario.contains("proxy") ? scenario["proxy"] : peer::Json());
    } catch (const peer::ScenarioError& e) {
      return Fail(e.what());
    }
    // Port 0 lets the system choose the proxy's port.
    proxy_port = proxy->Bind(0);
    if (proxy_port < 0) return Fail("cannot bind the proxy");
  } else if (scenario.contains("proxy")) {
    // A proxy section without --proxy is refused rather than ignored.
    return Fail("the scenario has a \"proxy\" section but --proxy is not given");
  }

  server.Start();
  if (proxy) proxy->Start();
  // The port lines are printed only after both servers have started; std::endl flushes each line
  // so a reader of the pipe sees it at once, and the proxy's port comes second.
  std::cout << server.environment().port << std::endl;
  if (proxy) std::cout << proxy_port << std::endl;

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(args.maxSeconds);
  for (;;) {
    // sigtimedwait returns after 200 ms at most, so the --max-seconds deadline is checked even
    // when no signal arrives.
    timespec tick{0, 200 * 1000 * 1000};
    int sig = sigtimedwait(&stop_signals, nullptr, &tick);
    if (sig == SIGTERM || sig == SIGINT) break;
    if (args.maxSeconds > 0 && std::chrono::steady_clock::now() >= deadline) break;
  }

  if (proxy) proxy->Stop();
  if (!server.Stop(1500)) {
    // A kept-alive connection can hold a worker for its whole idle time;
    // the log is flushed per line, so nothing is lost by leaving now.
    std::cout.flush();
    // _exit skips destructors, so a worker still holding a connection cannot delay exit; stdout is
    // flushed first because _exit does not flush stdio.
    _exit(0);
  }
  return 0;
}
