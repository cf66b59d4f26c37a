#pragma once
// Periods and bounds of TessaroQox that tests of the whole program shorten
// through the environment, so that a race or a long bound shows within a
// test's time. Unset, empty or not a positive number: the program's own
// value holds.
//
//   TESSARO_TEST_QUIT_CHECK_MS      the period of the quit-after-completion
//                                   check (timer 14)
//   TESSARO_TEST_HANDOVER_BOUND_MS  how long a second instance tries to
//                                   reach the running one

#include <cstdint>

namespace qox_test_hooks {

inline constexpr char kQuitCheckMs[] = "TESSARO_TEST_QUIT_CHECK_MS";
inline constexpr char kHandOverBoundMs[] = "TESSARO_TEST_HANDOVER_BOUND_MS";

// The value of the variable, else `normal`.
uint32_t Milliseconds(const char* variable, uint32_t normal);

}  // namespace qox_test_hooks
