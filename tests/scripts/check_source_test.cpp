// scripts/check-source.sh on planted files: a banned call in code fails the
// check and names its line; the same names in comments, string and
// character literals, and the bounded functions, pass; so does formatting.
// The words that no text may use fail in any file, outside the third-party
// text its allow-list names. (The words are built from pieces here, so that
// this file passes the check itself.)

#include <gtest/gtest.h>

#include <string>

#include "tests/scripts/run_script.h"
#include "tests/support/test_env.h"

namespace {

using scripttest::Result;

// Runs the check on one file holding `source`, with `prefix` before the
// script (an `env ...`).
Result Check(const std::string& source, const std::string& name = "planted.cpp",
             const std::string& prefix = "") {
  const auto file = testenv::MakeDir("check") / name;
  testenv::WriteFile(file, source);
  return scripttest::RunScript("check-source.sh", '\'' + file.string() + '\'', prefix);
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

// Each way of naming an outside document fails, in a comment as in a text
// file, and is named with its line. (The numbers are made up.)
TEST(CheckSource, WordsForOutsideDocumentsFail) {
  const std::string partWord = std::string("P") + "art";
  const std::string shortWord = std::string("sp") + "ec";
  const std::string pieceWord = std::string("pi") + "ece-0";
  const std::string overviewWord = std::string("over") + "view.md";
  const std::string section = "\xC2\xA7";
  const std::string lowerPart = std::string("p") + "art", upperPart = std::string("P") + "ART";
  struct Case {
    std::string line;
    std::string named;
  } const cases[] = {
      {"as the " + shortWord + " says", shortWord},
      {"See the " + std::string("Sp") + "ecification.", std::string("Sp") + "ecification"},
      {"two " + std::string("SP") + "ECS", std::string("SP") + "ECS"},
      // Joined to a name, in each case form.
      {"int " + shortWord + "_limits = 1;", shortWord},
      {"const int kMax" + std::string("Sp") + "ecValue = 2;", std::string("Sp") + "ec"},
      {"bool is" + std::string("Sp") + "ecOk();", std::string("Sp") + "ec"},
      {"auto " + shortWord + "Text = u\"\";", shortWord},
      {"#define " + std::string("SP") + "EC_MAX 3", std::string("SP") + "EC"},
      {"int max_" + shortWord + "s9;", shortWord + "s"},
      {"per " + partWord + " 91.907", partWord + " 9"},
      {"(" + partWord + "s 92.908 and 92.909)", partWord + "s 9"},
      {"per " + partWord + "91.907", partWord + "9"},
      {"per " + lowerPart + " 91.907", lowerPart + " 91.9"},
      {"per " + upperPart + " 91.907", upperPart + " 91.9"},
      {"as the " + partWord + "s count them", "the " + partWord + "s"},
      {"where " + std::string("The ") + partWord + " says so", "The " + partWord},
      {"these " + partWord + "s know", "these " + partWord + "s"},
      {"see " + pieceWord + "9 for it", pieceWord + "9"},
      {"in " + overviewWord + ", first", overviewWord},
      {"in " + std::string("OVER") + "VIEW.md", std::string("OVER") + "VIEW.md"},
      {"see " + section + " 91.907", section + " 9"},
      {"see " + section + "91.907", section + "9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    for (const char* name : {"planted.cpp", "planted.md"}) {
      const std::string text =
          std::string(name).ends_with(".cpp") ? "// Planted.\n// " + c.line + "\n" : "x\n" + c.line;
      const Result r = Check(text, name);
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.output.find(std::string(name) + ":2: banned word \"" + c.named + "\""),
                std::string::npos)
          << r.output;
    }
  }
}

// A file whose name holds such a word fails, whatever it holds.
TEST(CheckSource, FileNamesWithWordsForOutsideDocumentsFail) {
  const std::string pieceWord = std::string("pi") + "ece-0";
  for (const std::string& name :
       {"notes-" + pieceWord + "9.md", std::string("over") + "view.md",
        std::string("P") + "art91.907.txt", std::string("sp") + "ec-notes.md",
        std::string("sp") + "ec_check.cpp", std::string("Sp") + "ecLimits.h"}) {
    SCOPED_TRACE(name);
    const Result r = Check("Plain text.\n", name);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find(name + ": banned word"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("in the file name"), std::string::npos) << r.output;
  }
}

TEST(CheckSource, OrdinaryWordsAndThirdPartyTextPass) {
  const std::string partWord = std::string("P") + "art";
  const std::string shortWord = std::string("sp") + "ec";
  const Result ordinary = Check(
      "The " + shortWord + "ified size, an un" + shortWord + "ified result, a " + shortWord +
          "trum.\n" + "inspect(), aspectRatio, kAspectRatio, respectively, " + shortWord +
          "ifiedSize, " + std::string("Sp") + "ecial, SP" + "ECIAL_CASE, " + std::string("Sp") +
          "ectrumView;\n" + "part 3 of the ring; the parts of a path; " + partWord +
          "s list; TEST(MakeUserAgent, " + partWord + "s)\n" + "\"" + partWord + " \" + n\n",
      "planted.md");
  EXPECT_EQ(ordinary.status, 0) << ordinary.output;

  // A banned word in text that the allow-list names passes; the list's
  // comments and blank lines are no globs.
  const auto allow = testenv::MakeDir("allow") / "allow.txt";
  testenv::WriteFile(allow, "# third-party notices\n\n  */NOTICE.md  # quoted as it is\n");
  const std::string prefix = "env CHECK_SOURCE_ALLOW='" + allow.string() + "' ";
  const std::string quoted = "Quoted from the " + shortWord + " of a library.\n";
  EXPECT_EQ(Check(quoted, "NOTICE.md", prefix).status, 0);
  const Result other = Check(quoted, "OTHER.md", prefix);
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.output.find("OTHER.md:1: banned word"), std::string::npos) << other.output;
}

}  // namespace
