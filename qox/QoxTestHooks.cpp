/*
 * Reads test overrides of the program's periods from the environment and names the test signal
 * when built with TESSARO_TEST_SEAMS; otherwise the functions return the caller's value, no
 * signals, or false.
 */
#include "qox/QoxTestHooks.h"

#include <signal.h>

#include <cstdint>
#include <cstdlib>

namespace qox_test_hooks {

#if defined(TESSARO_TEST_SEAMS)

namespace {

const char* VariableOf(Period period) {
  switch (period) {
    case Period::kQuitCheck:
      return "TESSARO_TEST_QUIT_CHECK_MS";
    case Period::kHandOverBound:
      return "TESSARO_TEST_HANDOVER_BOUND_MS";
  }
  return "";
}

}  // namespace

uint32_t Milliseconds(Period period, uint32_t normal) {
  const char* text = std::getenv(VariableOf(period));
  if (text == nullptr || *text == '\0') return normal;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  // The whole text must be a decimal number from 1 to UINT32_MAX: "250" gives 250, while "250ms",
  // "0" and "-5" keep `normal`; the minus check is needed because strtoull accepts a sign.
  if (*end != '\0' || value == 0 || value > UINT32_MAX || text[0] == '-') return normal;
  return static_cast<uint32_t>(value);
}

std::vector<int> Signals() { return {SIGUSR1}; }

bool IsDeleteAllSignal(int signal) { return signal == SIGUSR1; }

#else

uint32_t Milliseconds(Period, uint32_t normal) { return normal; }

std::vector<int> Signals() { return {}; }

bool IsDeleteAllSignal(int) { return false; }

#endif

}  // namespace qox_test_hooks
