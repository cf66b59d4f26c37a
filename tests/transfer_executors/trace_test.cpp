// Trace lines carry the class, method and source line of their call site.

#include <gtest/gtest.h>

#include "common/kvLog.h"
#include "platform/text.h"
#include "tests/support/test_env.h"
#include "transfer/executors/ExecutorSupport.h"

namespace {

// Each row pairs a compiler-style signature with the class and method SplitFunctionName must pull
// out of it: a namespace counts as the class, an anonymous namespace gives an empty class, and a
// lambda names its enclosing method.
TEST(ExecutorTrace, SplitsTheCallingFunction) {
  struct Row {
    const char* signature;
    const char* cls;
    const char* method;
  } rows[] = {
      {"virtual uint16_t KelvaneSendExecutor::_Exec()", "KelvaneSendExecutor", "_Exec"},
      {"uint16_t KelvaneAbstractExecutor::_ReadFile(void*, uint32_t, uint32_t*)",
       "KelvaneAbstractExecutor", "_ReadFile"},
      {"bool {anonymous}::CheckCode(std::u16string_view)", "", "CheckCode"},
      {"void exsup::Helper()", "exsup", "Helper"},
      {"int main()", "", "main"},
      {"KelvaneSendExecutor::_Exec()::<lambda()>", "KelvaneSendExecutor", "_Exec"},
  };
  for (const Row& r : rows) {
    std::string_view cls, method;
    exsup::SplitFunctionName(r.signature, &cls, &method);
    // Streaming the signature names the failing row.
    EXPECT_EQ(cls, r.cls) << r.signature;
    EXPECT_EQ(method, r.method) << r.signature;
  }
}

// Step runs inside a member function, so the trace has a class and a method to name.
struct Tracer {
  void Step() { exsup::Trace(2, u"stepping"); }
};

TEST(ExecutorTrace, LineNamesItsClassAndMethod) {
  const std::u16string folder = platform::Utf8ToUtf16(testenv::MakeDir("trace").string());
  CkvLog log(folder);
  log.SetLevel(CkvLog::kDebug);
  // The log is made current only around the call and cleared before it leaves scope, so no later
  // trace writes to it.
  CkvLog::SetCurrent(&log);
  Tracer().Step();
  CkvLog::SetCurrent(nullptr);
  const std::string text = testenv::ReadFile(platform::Utf16ToUtf8(log.FilePath()));
  EXPECT_NE(text.find("Tracer"), std::string::npos) << text;
  EXPECT_NE(text.find("Step"), std::string::npos) << text;
  EXPECT_NE(text.find("stepping"), std::string::npos) << text;
}

}  // namespace
