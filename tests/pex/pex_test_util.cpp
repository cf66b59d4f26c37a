/*
 * Implements the shared Pex test helpers: a log table, exception checks and a test secret. Every
 * slot of the log table appends to one mutex-guarded list. LogCapture clears that list and
 * installs the table when it is created, and uninstalls the table when it is destroyed, so the end
 * of any one capture stops capturing for all of them. ExpectPexThrow checks the layout of what()
 * for Pex exceptions.
 */
#include "pex_test_util.h"

#include <mutex>

#include "platform/base64.h"

namespace pextest {
namespace {

std::mutex g_lock;
std::vector<LogLine> g_lines;

// The slot is the template argument. The line number is ignored.
template <size_t Slot>
void Sink(const char16_t* cls, const char16_t* method, int, const char16_t* text) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_lines.push_back({Slot, cls, method, text});
}

const PexLogTable kTable{
    {Sink<0>, Sink<1>, Sink<2>, Sink<3>, Sink<4>, Sink<5>, Sink<6>, Sink<7>, Sink<8>}};

}  // namespace

LogCapture::LogCapture() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_lines.clear();
  PexInstallLogTable(&kTable);
}

LogCapture::~LogCapture() { PexInstallLogTable(nullptr); }

// Returns a copy taken under the lock, so callers can scan it while sinks keep appending.
std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_lines;
}

bool LogCapture::contains(std::u16string_view needle) const {
  for (const LogLine& l : lines()) {
    if (l.text.find(needle) != std::u16string::npos) return true;
  }
  return false;
}

// Joins every captured text, each followed by a newline.
std::u16string LogCapture::all() const {
  std::u16string out;
  for (const LogLine& l : lines()) out += l.text + u"\n";
  return out;
}

// what() must start with "<cls> @ <where>:L" and contain " : ". The message is searched only after
// the first " : ", so an empty message matches any text.
void ExpectPexThrow(const std::function<void()>& fn, const std::string& cls,
                    const std::string& where, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "no exception, expected " << cls;
  } catch (const CTessaroPexException& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind(cls + " @ " + where + ":L", 0), 0u) << what;
    const size_t colon = what.find(" : ");
    ASSERT_NE(colon, std::string::npos) << what;
    EXPECT_NE(what.find(message, colon + 3), std::string::npos) << what;
  }
}

std::u16string TestSecret() {
  std::string bytes;
  // i % 256 cycles through 0 to 255 three times.
  for (int i = 0; i < 768; ++i) bytes.push_back(static_cast<char>(i % 256));
  return platform::Base64EncodeW(bytes);
}

}  // namespace pextest
