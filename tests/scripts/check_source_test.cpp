// scripts/check-source.sh on planted files: a banned call in code fails the
// check and names its line; the same names in comments, string and
// character literals, and the bounded functions, pass; so does formatting.

#include <gtest/gtest.h>

#include <string>

#include "tests/scripts/run_script.h"
#include "tests/support/test_env.h"

namespace {

using scripttest::Result;

// Runs the check on one file holding `source`.
Result Check(const std::string& source) {
  const auto file = testenv::MakeDir("check") / "planted.cpp";
  testenv::WriteFile(file, source);
  return scripttest::RunScript("check-source.sh", "'" + file.string() + "'");
}

TEST(CheckSource, EachBannedCallFailsAndIsNamedWithItsLine) {
  for (const char* name : {"sprintf", "vsprintf", "strcpy", "strcat", "gets", "system", "popen"}) {
    SCOPED_TRACE(name);
    const Result r = Check(std::string("// Planted.\nvoid F(char* a, const char* b) {\n  ") + name +
                           "(a, b);\n}\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("planted.cpp:3: banned call " + std::string(name) + "()"),
              std::string::npos)
        << r.output;
  }
}

TEST(CheckSource, NamesOutsideCodeAndBoundedFormsPass) {
  const Result r = Check(
      "#include <cstdio>\n"
      "\n"
      "// sprintf(a, b) in a comment\n"
      "/* strcpy(a, b) in a block\n"
      "   comment: gets( */\n"
      "const char* a = \"system(\\\"x\\\")\";\n"
      "const char16_t* b = u\"popen(\";\n"
      "const char* c = R\"x(strcat( \" )x\";\n"
      "char d = '\"';\n"
      "char e = '\\'';\n"
      "int f = 1'000'000;\n"
      "int g = snprintf(nullptr, 0, \"%d\", f);\n"
      "char* h = fgets(nullptr, 0, nullptr);\n");
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST(CheckSource, ACallAfterALiteralOnTheSameLineIsFound) {
  const Result r = Check("void F(char* a) { strcpy(a, \"//\"), system(\"/*\"); }\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("banned call strcpy()"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("banned call system()"), std::string::npos) << r.output;
}

TEST(CheckSource, UnformattedCodeFails) {
  const Result r = Check("int   F( ) { return 1; }\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("formatting differs"), std::string::npos) << r.output;
}

}  // namespace
