#pragma once
// Periods and bounds of TessaroQox that tests of the whole program shorten
// through the program's environment, so that a race or a long bound shows
// within a test's time. Only a build with the test seams (TESSARO_TEST_SEAMS,
// on with the tests) reads them: an installed program knows none of the
// variables and always keeps its own values. Unset, empty or not a positive
// number: the program's own value holds.
//
//   TESSARO_TEST_QUIT_CHECK_MS      the period of the quit-after-completion
//                                   check (timer 14)
//   TESSARO_TEST_HANDOVER_BOUND_MS  how long a second instance tries to
//                                   reach the running one
//
// With the seams, SIGUSR1 makes the running program select every row and
// give the Delete command, as Ctrl+A and Delete do; the UI script answers
// its question. A test sends it at the moment it wants the Delete to land.

#include <cstdint>
#include <vector>

namespace qox_test_hooks {

enum class Period {
  kQuitCheck,
  kHandOverBound,
};

// The test's value of the period, else `normal`.
uint32_t Milliseconds(Period period, uint32_t normal);

// The signals of the seams (none without them), and whether a signal is
// the one that deletes every row.
std::vector<int> Signals();
bool IsDeleteAllSignal(int signal);

}  // namespace qox_test_hooks
