#include "tests/support/test_env.h"

#include <unistd.h>

#include <atomic>
#include <fstream>

namespace testenv {

namespace {
std::filesystem::path g_root;
std::atomic<int> g_counter{0};
}  // namespace

void SetRoot(const std::filesystem::path& p) { g_root = p; }

const std::filesystem::path& Root() { return g_root; }

std::filesystem::path BinDir() {
  char buf[4096];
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
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return {};
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace testenv
