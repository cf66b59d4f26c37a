// scripts/check-source.sh on planted files: a banned call in code fails the
// check and names its line; the same names in comments, string and
// character literals, and the bounded functions, pass; so does formatting.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "tests/support/test_env.h"

namespace {

struct Result {
  int status = -1;
  std::string output;
};

// Runs the check on one file holding `source`.
Result Check(const std::string& source) {
  const auto dir = testenv::MakeDir("check");
  const auto file = dir / "planted.cpp";
  const auto out = dir / "out.txt";
  testenv::WriteFile(file, source);
  const std::string command = std::string("bash '") + TESSARO_SOURCE_DIR +
                              "/scripts/check-source.sh' '" + file.string() + "' > '" +
                              out.string() + "' 2>&1";
  const int raw = std::system(command.c_str());
  Result r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.output = testenv::ReadFile(out);
  return r;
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
      "#include <cstdlib>\n"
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
