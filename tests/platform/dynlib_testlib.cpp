// A small library that the run-time loading tests load from the program's
// folder. It reaches the thread's last-error value only through the
// platform library, as a loaded component does.

#include <cstdint>

#include "platform/error.h"

extern "C" {

__attribute__((visibility("default"))) void TestLibSetLastError(uint32_t code) {
  platform::SetLastError(code);
}

__attribute__((visibility("default"))) uint32_t TestLibGetLastError() {
  return platform::GetLastError();
}
}
