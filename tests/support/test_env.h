#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testenv {

// The fresh temporary tree of this test process (HOME, TMPDIR,
// XDG_RUNTIME_DIR, XDG_CONFIG_HOME and XDG_STATE_HOME all live below it).
const std::filesystem::path& Root();

// The folder that holds the test program, the deliverables and the
// libraries they load.
std::filesystem::path BinDir();

// A new empty folder below Root(), unique within the process.
std::filesystem::path MakeDir(const std::string& hint);

// Writes bytes to a file, creating parent folders.
void WriteFile(const std::filesystem::path& p, const std::string& bytes);

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& p);

// The user's settings file of this test process
// ($XDG_CONFIG_HOME/Tessaro/tessaro.ini). Before the first test it holds the
// development settings (testing/development.ini): the development signature
// secret, which the test peer started by a test reads from the same file.
std::filesystem::path UserSettingsFile();
// The development signature secret written there.
std::string DevelopmentSecret();

// Secrets that this test's log files must never hold in the clear. When the
// test ends, every log file below Root() (a name ending in ".log" or
// ".log_bak") is searched for each value the test registered, and the test
// fails on a hit, naming the file and the label (never the value). Values
// are searched as UTF-8; empty ones are ignored. The list starts empty for
// every test.
void RegisterSecret(const std::string& label, std::string_view value);
void RegisterSecret(const std::string& label, std::u16string_view value);
// Registers every piece of `width` bytes of the value (stepping by half a
// width, the last piece ending at the value's end), so that a part of a long
// secret (a signature, a key) is caught too.
void RegisterSecretSlices(const std::string& label, std::string_view value, size_t width = 12);

// The hits of that search so far (what the end of the test reports).
std::vector<std::string> FindRegisteredSecretsInLogs();

// The per-user log folder of this test process ($TMPDIR/_Tessaro), created
// 0700 when missing: where the programs and the acceleration library write
// their log files.
std::filesystem::path LogFolder();

// A port on 127.0.0.1 where nothing listens: bound once, then closed.
uint16_t UnusedPort();

// Pins the round trip that every acceleration handle set up meanwhile
// takes (the test seam of the built kvDll.plov.so in the program's folder,
// which stays loaded for the process), so that what follows from it holds
// whatever the load of the machine; measured again at the end of the scope.
// The test fails when the library has no such seam.
class PinnedRoundTrip {
 public:
  explicit PinnedRoundTrip(uint32_t ms);
  ~PinnedRoundTrip();
  PinnedRoundTrip(const PinnedRoundTrip&) = delete;
  PinnedRoundTrip& operator=(const PinnedRoundTrip&) = delete;

 private:
  void (*pin_)(uint32_t) = nullptr;
};

inline PinnedRoundTrip PinRoundTrip(uint32_t ms) { return PinnedRoundTrip(ms); }

}  // namespace testenv
