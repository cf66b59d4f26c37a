#include "qox/QoxTestHooks.h"

#include <cstdint>
#include <cstdlib>

namespace qox_test_hooks {

uint32_t Milliseconds(const char* variable, uint32_t normal) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') return normal;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (*end != '\0' || value == 0 || value > UINT32_MAX || text[0] == '-') return normal;
  return static_cast<uint32_t>(value);
}

}  // namespace qox_test_hooks
