/*
 * Checks a two-layer INI store: a defaults file under a user file, looked up by section and key
 * without regard to case, with the user layer winning. Writes go to the user layer only. Save
 * rewrites the user file in place, keeping comments, unparsable lines and the leading byte-order
 * mark, turning CRLF into LF and setting mode 0600. Load finds the installed defaults and a user
 * file under the config folder.
 */
#include "platform/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "platform/error.h"
#include "tests/support/test_env.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

// lstat reports a link as itself. Only the permission bits are returned, or 0xFFFF when the path
// cannot be examined, and no tested mode equals that value.
unsigned Mode(const fs::path& p) {
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

// Blanks around "=" and at both ends of a value are dropped, and a ";" line is a comment.
constexpr const char* kDefaults =
    "; defaults\n"
    "[Network]\n"
    "CAFile = /etc/extra.pem\n"
    "Timeout=30\n"
    "[Dialog]\n"
    "Width=640\n"
    "Title=  Upload files  \n";

constexpr const char* kUser =
    "\xEF\xBB\xBF# mine\r\n"
    "[network]\r\n"
    "timeout=45\r\n"
    "this line is not a setting\r\n"
    "\r\n"
    "[Extra]\r\n"
    "Name=\xe6\x97\xa5\xe6\x9c\xac\r\n";

// Each instance writes both files into a folder from MakeDir, with the user file one level down.
struct Files {
  fs::path dir = testenv::MakeDir("settings");
  fs::path defaults = dir / "defaults.ini";
  fs::path user = dir / "user" / "tessaro.ini";
  Files() {
    testenv::WriteFile(defaults, kDefaults);
    testenv::WriteFile(user, kUser);
  }
};

}  // namespace

TEST(Settings, UserLayerOverDefaults) {
  Files f;
  Settings s;
  ASSERT_TRUE(s.LoadFiles(f.defaults, f.user));
  struct Row {
    std::u16string section, key, expected;
  } rows[] = {
      {u"Network", u"CAFile", u"/etc/extra.pem"},  // defaults only, blanks dropped
      {u"NETWORK", u"timeout", u"45"},             // user wins, any case
      {u"Dialog", u"Title", u"Upload files"},
      {u"Extra", u"Name", u"\u65e5\u672c"},
      {u"Extra", u"Missing", u"fallback"},
      {u"Nowhere", u"Timeout", u"fallback"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(s.GetString(r.section, r.key, u"fallback"), r.expected)
        << std::string(r.key.begin(), r.key.end());
  }
  EXPECT_FALSE(s.Find(u"Network", u"Nope").has_value());
  // BadLines(true) gives the 1-based numbers of the user file's unparsable lines; BadLines(false)
  // covers the defaults, which have none.
  EXPECT_EQ(s.BadLines(true), std::vector<int>{4});
  EXPECT_TRUE(s.BadLines(false).empty());
}

// GetInt accepts blanks, one sign and a 0x or 0X prefix, and reads a leading zero as decimal,
// unlike base 0 of the strto parsers. Trailing text, a bare prefix, a doubled or loose sign, or a
// value beyond int64 gives the default.
TEST(Settings, IntegerValues) {
  Files f;
  Settings s;
  ASSERT_TRUE(s.LoadFiles(f.defaults, f.user));
  struct Row {
    const char16_t* text;
    int64_t expected;
  } rows[] = {
      {u"42", 42},
      {u" -7 ", -7},
      {u"0x1F", 31},
      {u"0X10", 16},
      {u"+5", 5},
      {u"010", 10},
      {u"12abc", -1},
      {u"", -1},
      {u"abc", -1},
      {u"0x", -1},
      {u"--1", -1},
      {u"- 1", -1},
      {u"9223372036854775807", INT64_MAX},
      {u"9223372036854775808", -1},
      {u"-9223372036854775808", INT64_MIN},
      {u"99999999999999999999", -1},
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(s.SetString(u"Numbers", u"v", r.text));
    EXPECT_EQ(s.GetInt(u"Numbers", u"v", -1), r.expected)
        << std::string(r.text, r.text + std::char_traits<char16_t>::length(r.text));
  }
  EXPECT_EQ(s.GetInt(u"Dialog", u"Width", 0), 640);
  EXPECT_EQ(s.GetInt(u"Dialog", u"Missing", 7), 7);
}

TEST(Settings, SaveKeepsCommentsAndBadLinesAndWritesPrivately) {
  Files f;
  Settings s;
  ASSERT_TRUE(s.LoadFiles(f.defaults, f.user));
  ASSERT_TRUE(s.SetInt(u"Network", u"Timeout", 60));
  ASSERT_TRUE(s.SetString(u"Extra", u"Added", u"yes"));
  ASSERT_TRUE(s.SetString(u"New Section", u"Key", u"v"));
  ASSERT_TRUE(s.SetString(u"Dialog", u"Width", u"800"));  // shadows a default
  ASSERT_TRUE(s.Save());
  // A changed key keeps its line and its written case, and a new key goes after the last line of
  // its section. New sections go at the end, so [Dialog] lands there even though the defaults have
  // one.
  EXPECT_EQ(testenv::ReadFile(f.user),
            "\xEF\xBB\xBF# mine\n"
            "[network]\n"
            "timeout=60\n"
            "this line is not a setting\n"
            "\n"
            "[Extra]\n"
            "Name=\xe6\x97\xa5\xe6\x9c\xac\n"
            "Added=yes\n"
            "[New Section]\n"
            "Key=v\n"
            "[Dialog]\n"
            "Width=800\n");
  EXPECT_EQ(Mode(f.user), 0600u);
  EXPECT_EQ(testenv::ReadFile(f.defaults), kDefaults);

  Settings again;
  ASSERT_TRUE(again.LoadFiles(f.defaults, f.user));
  EXPECT_EQ(again.GetInt(u"network", u"TIMEOUT", 0), 60);
  EXPECT_EQ(again.GetString(u"new section", u"key"), u"v");
  EXPECT_EQ(again.GetInt(u"Dialog", u"Width", 0), 800);
  // Removing the user entry lets the default show again. Removing a key that the user layer lacks
  // returns false.
  ASSERT_TRUE(again.Remove(u"Dialog", u"Width"));
  EXPECT_EQ(again.GetInt(u"Dialog", u"Width", 0), 640);
  EXPECT_FALSE(again.Remove(u"Dialog", u"Width"));
}

// A save changes the meaning of no line it did not touch: the byte-order
// mark the file began with is written back, so a second mark behind it still
// hides the first section header (a line that is not a setting) after the
// save as it did before.
TEST(Settings, ASaveKeepsTheByteOrderMarkAndWhatTheLinesBehindItMean) {
  const std::string mark = "\xEF\xBB\xBF";
  const struct {
    const char* name;
    std::string start;
    int64_t afterQuit;
  } cases[] = {
      {"no mark", "", 1},
      {"one mark", mark, 1},
      {"two marks", mark + mark, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = testenv::MakeDir("marks") / "TessaroQox.ini";
    testenv::WriteFile(file, c.start + "[QOXDIALOG]\r\nAFTERQUIT=1\r\n");
    Settings s;
    // An empty defaults path loads the user file alone.
    ASSERT_TRUE(s.LoadFiles("", file));
    EXPECT_EQ(s.GetInt(u"QOXDIALOG", u"AFTERQUIT", -1), c.afterQuit);
    ASSERT_TRUE(s.SetInt(u"QOXDIALOG", u"QUITAFTERCOMPLETE", 1));
    ASSERT_TRUE(s.Save());
    // rfind at position 0 checks that the file still starts with the same marks, followed by the
    // header, which now ends in LF.
    EXPECT_EQ(testenv::ReadFile(file).rfind(c.start + "[QOXDIALOG]\n", 0), 0u)
        << testenv::ReadFile(file);

    Settings again;
    ASSERT_TRUE(again.LoadFiles("", file));
    EXPECT_EQ(again.GetInt(u"QOXDIALOG", u"AFTERQUIT", -1), c.afterQuit);
    EXPECT_EQ(again.GetInt(u"QOXDIALOG", u"QUITAFTERCOMPLETE", -1), 1);
  }
}

// Each refused input fails with ERROR_INVALID_PARAMETER. That covers an empty section or key, "]"
// in a section, "=" in a key, "[" or ";" at a key's start, and CR, LF or NUL anywhere. "&r - rows"
// prints the row index.
TEST(Settings, RefusesWhatTheFileCannotHold) {
  Settings s;
  ASSERT_TRUE(s.LoadFiles("", (testenv::MakeDir("refuse") / "u.ini").string()));
  struct Row {
    std::u16string section, key, value;
  } rows[] = {
      {u"", u"k", u"v"},
      {u"S", u"", u"v"},
      {u"S]", u"k", u"v"},
      {u"S", u"a=b", u"v"},
      {u"S", u"[k", u"v"},
      {u"S", u";k", u"v"},
      {u"S", u"k", u"line\nbreak"},
      {u"S", u"k", u"cr\rhere"},
      {u"S", u"k\n", u"v"},
      {u"S", u"k", std::u16string(u"nul\0", 4)},
  };
  for (const auto& r : rows) {
    EXPECT_FALSE(s.SetString(r.section, r.key, r.value)) << &r - rows;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // A value may still hold "=", ";" and brackets.
  EXPECT_TRUE(s.SetString(u"S", u"k", u"a = b; [c]"));
  EXPECT_EQ(s.GetString(u"S", u"k"), u"a = b; [c]");
}

// Load with no name reads tessaro.ini beside the programs as defaults, with
// Root/config/Tessaro/tessaro.ini as the user file. Save creates that folder as 0700, and the file
// holds only what was set, no defaults. A name with ".." is refused.
TEST(Settings, LoadUsesTheConfigFolderAndTheInstalledDefaults) {
  // The build puts the defaults beside the programs; they must read cleanly.
  ASSERT_TRUE(fs::exists(testenv::BinDir() / "tessaro.ini"));
  // This test's user file starts empty (not with the tests' development
  // settings).
  fs::remove(testenv::UserSettingsFile());
  Settings s;
  ASSERT_TRUE(s.Load());
  EXPECT_TRUE(s.BadLines(false).empty());
  const fs::path user = testenv::Root() / "config" / "Tessaro" / "tessaro.ini";
  EXPECT_EQ(s.UserPath(), user.string());
  ASSERT_TRUE(s.SetString(u"Test", u"Key", u"value"));
  ASSERT_TRUE(s.Save());
  EXPECT_EQ(Mode(user.parent_path()), 0700u);
  EXPECT_EQ(Mode(user), 0600u);
  EXPECT_EQ(testenv::ReadFile(user), "[Test]\nKey=value\n");
  EXPECT_FALSE(s.Load(u"../escape"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// A missing user file loads as empty, as the other tests show, but a folder at that path fails the
// load.
TEST(Settings, UnreadableUserFileFailsTheLoad) {
  const fs::path dir = testenv::MakeDir("unreadable");
  fs::create_directory(dir / "u.ini");  // a folder where the file should be
  Settings s;
  EXPECT_FALSE(s.LoadFiles("", (dir / "u.ini").string()));
}

// Each thread writes only its own key, so a read can never exceed that thread's last write, and
// 199 is the last value each thread sets.
TEST(Settings, ConcurrentReadersAndWriters) {
  Settings s;
  ASSERT_TRUE(s.LoadFiles("", (testenv::MakeDir("threads") / "u.ini").string()));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&s, t] {
      const std::u16string key = u'k' + std::u16string(1, static_cast<char16_t>(u'0' + t));
      for (int i = 0; i < 200; ++i) {
        s.SetInt(u"S", key, i);
        EXPECT_LE(s.GetInt(u"S", key, 0), i);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (char16_t c = u'0'; c < u'4'; ++c)
    EXPECT_EQ(s.GetInt(u"S", std::u16string(u"k") + c, 0), 199);
}
