/*
 * Holds the process-wide test tree and the helpers the tests share: a root set by SetRoot, folders
 * and files below it, the development settings, a loopback port and a pin on the acceleration
 * library's round trip. Registered secrets live in a mutex-guarded list; SecretScan, once
 * InstallSecretScan has appended it to the gtest listeners, empties that list when each test
 * starts and checks it against every log file below the root when the test ends. The path helpers
 * build on g_root, so SetRoot has to run before them.
 */
#include "tests/support/test_env.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/dynlib.h"
#include "platform/text.h"

namespace testenv {

namespace {
std::filesystem::path g_root;
// Shared across hints, so names stay unique: MakeDir("installed") then MakeDir("links") give
// installed-0 and links-1 when they are the first calls.
std::atomic<int> g_counter{0};

struct Secret {
  std::string label;
  std::string value;
};
std::mutex g_secretsLock;
std::vector<Secret> g_secrets;

// Matches by name ending only: "a.log" and "a.log_bak" match, "a.log.1" does not.
bool IsLogFile(const std::filesystem::path& p) {
  const std::string name = p.filename().string();
  auto endsWith = [&](std::string_view tail) {
    return name.size() >= tail.size() &&
           name.compare(name.size() - tail.size(), tail.size(), tail.data(), tail.size()) == 0;
  };
  return endsWith(".log") || endsWith(".log_bak");
}

}  // namespace

void SetRoot(const std::filesystem::path& p) { g_root = p; }

const std::filesystem::path& Root() { return g_root; }

std::filesystem::path BinDir() {
  char buf[4096];
  // readlink writes no terminating NUL, hence one byte kept free and the NUL set by hand; failure
  // gives an empty path.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = 0;
  return std::filesystem::path(buf).parent_path();
}

std::filesystem::path MakeDir(const std::string& hint) {
  auto p = g_root / "work" / (hint + "-" + std::to_string(g_counter++));
  std::filesystem::create_directories(p);
  return p;
}

void WriteFile(const std::filesystem::path& p, const std::string& bytes) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  // Truncating means shorter content replaces the old file whole; binary mode keeps line ends as
  // given.
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return {};
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::filesystem::path UserSettingsFile() { return g_root / "config" / "Tessaro" / "tessaro.ini"; }

std::string DevelopmentSecret() {
  const std::string text = ReadFile(TESSARO_DEVELOPMENT_SETTINGS);
  // The leading newline makes the key match only at the start of a line below the first;
  // "[Pex]\nSignatureSecret=abc\r\n" gives "abc", the value ending at the first CR or LF, or at
  // the end of the file.
  const std::string key = "\nSignatureSecret=";
  const size_t at = text.find(key);
  if (at == std::string::npos) return {};
  const size_t begin = at + key.size();
  const size_t end = text.find_first_of("\r\n", begin);
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Writes the development settings as the user's settings file: folder 0700,
// file 0600, as the settings store keeps them.
bool WriteDevelopmentSettings() {
  const std::string text = ReadFile(TESSARO_DEVELOPMENT_SETTINGS);
  // An unreadable or empty development file leaves the user's settings untouched; success is
  // judged by reading the file back.
  if (text.empty()) return false;
  const auto file = UserSettingsFile();
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  chmod(file.parent_path().c_str(), 0700);
  WriteFile(file, text);
  chmod(file.c_str(), 0600);
  return ReadFile(file) == text;
}

void RegisterSecret(const std::string& label, std::string_view value) {
  // An empty value is dropped since it would match every log file.
  if (value.empty()) return;
  std::lock_guard<std::mutex> guard(g_secretsLock);
  g_secrets.push_back({label, std::string(value)});
}

void RegisterSecret(const std::string& label, std::u16string_view value) {
  RegisterSecret(label, platform::Utf16ToUtf8(value));
}

void RegisterSecretSlices(const std::string& label, std::string_view value, size_t width) {
  // Trace with 20 bytes and width 12: step 6, slices at 0 and 6, then at 12 the end is reached and
  // the last slice covers bytes 8 to 20. The step is at least 1, so width 1 still advances.
  if (width == 0 || value.size() <= width) {
    RegisterSecret(label, value);
    return;
  }
  const size_t step = std::max<size_t>(1, width / 2);
  for (size_t at = 0;; at += step) {
    if (at + width >= value.size()) {
      RegisterSecret(label + " (last slice)", value.substr(value.size() - width));
      break;
    }
    RegisterSecret(label + " (slice at " + std::to_string(at) + ")", value.substr(at, width));
  }
}

// The same folder a ProgramTree names, but below this process's own root; creation errors are
// ignored.
std::filesystem::path LogFolder() {
  const auto dir = g_root / "tmp" / "_Tessaro";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  chmod(dir.c_str(), 0700);
  return dir;
}

std::vector<std::string> FindRegisteredSecretsInLogs() {
  std::vector<Secret> secrets;
  {
    std::lock_guard<std::mutex> guard(g_secretsLock);
    // Copied under the lock, so the file walk below does not hold it while RegisterSecret is
    // called.
    secrets = g_secrets;
  }
  std::vector<std::string> hits;
  if (secrets.empty() || g_root.empty()) return hits;
  std::error_code ec;
  // With an error_code the walk stops at the first error instead of throwing; folders it may not
  // read are skipped.
  for (auto it = std::filesystem::recursive_directory_iterator(
           g_root, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || !IsLogFile(it->path())) continue;
    const std::string text = ReadFile(it->path());
    for (const Secret& s : secrets) {
      if (text.find(s.value) != std::string::npos) {
        // The message gives the relative path, the label and the length, never the value itself.
        hits.push_back("the log file " + it->path().lexically_relative(g_root).string() +
                       " holds the secret registered as \"" + s.label + "\" (" +
                       std::to_string(s.value.size()) + " bytes) in the clear");
      }
    }
  }
  return hits;
}

// At the end of each test: the registered secrets must not appear in any
// log file below the tree. Runs before the result printer, so a hit fails
// the test that registered the secret.
class SecretScan : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    std::lock_guard<std::mutex> guard(g_secretsLock);
    // Clearing at the start keeps secrets registered outside any test from being charged to this
    // one.
    g_secrets.clear();
  }

  void OnTestEnd(const ::testing::TestInfo&) override {
    // gtest delivers end events to listeners in reverse order, so this appended listener runs
    // before the default printer and the failure counts for this test.
    for (const std::string& hit : FindRegisteredSecretsInLogs()) ADD_FAILURE() << hit;
    std::lock_guard<std::mutex> guard(g_secretsLock);
    g_secrets.clear();
  }
};

// The listener list takes ownership of the new object.
void InstallSecretScan() { ::testing::UnitTest::GetInstance()->listeners().Append(new SecretScan); }

uint16_t UnusedPort() {
  // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back before
  // the socket is closed.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

PinnedRoundTrip::PinnedRoundTrip(uint32_t ms) {
  // Never given back: handles the test ended may still be finishing in it.
  platform::ModuleHandle library = platform::LoadModule(BinDir() / "kvDll.plov.so");
  pin_ = library ? platform::GetModuleFunction<void (*)(uint32_t)>(library,
                                                                   "PLOVPinRoundTripForTesting")
                 : nullptr;
  // pin_ stays null when the library or the symbol is missing; the test then fails and nothing is
  // pinned.
  if (pin_ == nullptr) {
    ADD_FAILURE() << "kvDll.plov.so has no PLOVPinRoundTripForTesting: build with "
                     "TESSARO_TEST_SEAMS=ON";
    return;
  }
  pin_(ms);
}

PinnedRoundTrip::~PinnedRoundTrip() {
  // Runs only when the constructor found the seam.
  if (pin_ != nullptr) pin_(0xFFFFFFFFu);
}

}  // namespace testenv
