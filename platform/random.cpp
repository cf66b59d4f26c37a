#include "platform/random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/error.h"

namespace platform {

namespace {

std::atomic<bool> g_seeded{false};
std::atomic<uint64_t> g_state{0};

// splitmix64: each call takes the next step of the shared state, so threads
// that draw at the same time still each get a distinct value.
uint64_t NextSeeded() {
  uint64_t z = g_state.fetch_add(0x9E3779B97F4A7C15ULL) + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Returns 0 or the errno of the failure.
int Fill(void* buffer, size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  if (g_seeded.load()) {
    while (size > 0) {
      const uint64_t v = NextSeeded();
      const size_t n = size < sizeof(v) ? size : sizeof(v);
      std::memcpy(out, &v, n);
      out += n;
      size -= n;
    }
    return 0;
  }
  while (size > 0) {
    const ssize_t got = getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    out += got;
    size -= static_cast<size_t>(got);
  }
  return 0;
}

}  // namespace

int RandS(uint32_t* value) {
  if (value == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return EINVAL;
  }
  *value = 0;
  const int err = Fill(value, sizeof(*value));
  if (err != 0) FailFromErrno(err);
  return err;
}

bool RandomBytes(void* buffer, size_t size) {
  if (buffer == nullptr && size > 0) return Fail(ERROR_INVALID_PARAMETER);
  const int err = Fill(buffer, size);
  return err == 0 ? true : FailFromErrno(err);
}

void SetRandomSeedForTesting(uint64_t seed) {
  g_state.store(seed);
  g_seeded.store(true);
}

void ClearRandomSeedForTesting() { g_seeded.store(false); }

}  // namespace platform
