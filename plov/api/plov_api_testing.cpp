// Exports that only a build with the test seams has (TESSARO_TEST_SEAMS, on
// with the tests): an installed library carries none of them.

#if defined(TESSARO_TEST_SEAMS)

#include <stdint.h>

#include "plov/base/plov_sys.h"
#include "plov/plov_api.h"

// Pins the round trip that every handle set up from now on takes instead of
// the one it measures (milliseconds; 0xFFFFFFFF: measured again). End-to-end
// tests, which load the library as the programs do, call it by name, so that
// what follows from the round trip holds whatever the load of the machine.
extern "C" PLOV_API void PLOVPinRoundTripForTesting(uint32_t ms) {
  plov::sys::PinRoundTripForTesting(ms);
}

#endif
