#pragma once
// Helpers shared by the Pex tests.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pex/PexLog.h"
#include "pex/TessaroPexException.h"
#include "platform/text.h"

namespace pextest {

// Captures every line the library writes, per slot.
struct LogLine {
  size_t slot;
  std::u16string cls, method, text;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<LogLine> lines() const;
  // True when some line's text contains `needle`.
  bool contains(std::u16string_view needle) const;
  std::u16string all() const;
};

// Runs `fn` and expects a Pex exception of `cls` (its what() prefix) raised
// at `where`, whose message contains `message`.
void ExpectPexThrow(const std::function<void()>& fn, const std::string& cls,
                    const std::string& where, const std::string& message);

// A signature secret of the tests' own: 768 bytes 00 01 ... FF 00 ... as
// 1024 Base64 characters.
std::u16string TestSecret();

inline std::string U8(std::u16string_view s) { return platform::Utf16ToUtf8(s); }

}  // namespace pextest
