// The small pieces of the line protocol: reply lines, name/value pairs,
// the cookie split, file-system entries, argument records and the
// result-number tests.

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/text.h"
#include "transfer/executors/CTessaroCookieValue.h"
#include "transfer/executors/CTessaroExecutorArgument.h"
#include "transfer/executors/KelvaneAbstractExecutor.h"
#include "transfer/executors/KelvaneFileSystemEntry.h"
#include "transfer/executors/KelvaneLineReader.h"
#include "transfer/executors/KelvaneStringParameter.h"

namespace {

using platform::Utf8ToUtf16;

// A reader over fixed bytes that counts the reads it was asked for.
struct ByteSource {
  std::string bytes;
  size_t pos = 0;
  int calls = 0;
  bool failAtEnd = false;
  // The returned reader captures this, so the source must outlive any KelvaneLineReader built from
  // it. Once every byte is served it reports zero bytes with success, or failure when failAtEnd is
  // set.
  KelvaneLineReader::ReadFn fn() {
    return [this](uint8_t* b, uint32_t n, uint32_t* got) {
      ++calls;
      *got = 0;
      if (pos >= bytes.size()) return !failAtEnd;
      // Never hands out more than the reader asked for, so calls shows exactly how the reader
      // sizes its requests.
      size_t k = std::min<size_t>(n, bytes.size() - pos);
      std::copy_n(bytes.data() + pos, k, b);
      pos += k;
      *got = uint32_t(k);
      return true;
    };
  }
};

// Collects lines until ReadLine returns no value, converting each back to UTF-8 for comparison.
std::vector<std::string> AllLines(const std::string& bytes) {
  ByteSource src{bytes};
  KelvaneLineReader reader(src.fn());
  std::vector<std::string> out;
  while (auto line = reader.ReadLine()) out.push_back(platform::Utf16ToUtf8(*line));
  return out;
}

struct LineCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> lines;
};

// CR LF, a lone LF and a lone CR each end one line. An unended last line is still returned, blank
// lines are kept, and empty input gives no lines. In "\rX\r\n" the lone CR yields an empty line
// and X starts the next one.
TEST(LineReader, SplitsAtEveryKindOfLineEnd) {
  const LineCase cases[] = {
      {"mixed ends", "A\r\nB\nC\rD\r", {"A", "B", "C", "D"}},
      {"empty line kept", "A\r\n\r\nB\r\n", {"A", "", "B"}},
      {"last line without end", "A\r\nB", {"A", "B"}},
      {"nothing", "", {}},
      {"only CR LF", "\r\n", {""}},
      {"lone CR then data", "\rX\r\n", {"", "X"}},
      {"long line", std::string(200, 'x') + "\r\n", {std::string(200, 'x')}},
      {"utf-8", "\xE6\x97\xA5\xE6\x9C\xAC:\xC3\xA9\r\n", {"\xE6\x97\xA5\xE6\x9C\xAC:\xC3\xA9"}},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(AllLines(c.bytes), c.lines) << c.name;
  }
}

// The 17 bytes of "Transfer-Size:3\r\n" take 17 reads, so the reader asks for one byte at a time
// and leaves "xyz" unread for whoever reads the announced body.
TEST(LineReader, NeverReadsPastTheLineEnd) {
  ByteSource src{"Transfer-Size:3\r\nxyz"};
  KelvaneLineReader reader(src.fn());
  ASSERT_EQ(reader.ReadLine(), Utf8ToUtf16("Transfer-Size:3"));
  EXPECT_EQ(src.pos, 17u);
  EXPECT_EQ(src.calls, 17);  // one byte per read
}

// One byte "A" is followed by a failing read. The partial line is dropped and ReadLine returns no
// value, unlike a clean end, where an unended last line is still returned.
TEST(LineReader, FailingReadEndsTheLines) {
  ByteSource src{"A", 0, 0, true};
  KelvaneLineReader reader(src.fn());
  EXPECT_FALSE(reader.ReadLine().has_value());
}

// Names split at the first colon only and nothing is trimmed. A line without a colon yields the
// whole line as both name and value, and a leading colon gives an empty name.
TEST(NameValue, SplitsAtTheFirstSeparatorWithoutTrimming) {
  struct Case {
    const char16_t* line;
    const char16_t* name;
    const char16_t* value;
  };
  const Case cases[] = {
      {u"Version:1.0.0", u"Version", u"1.0.0"},
      {u"Version: 1.0.0", u"Version", u" 1.0.0"},
      {u"Transfer-Size:10:20", u"Transfer-Size", u"10:20"},
      {u"NoColon", u"NoColon", u"NoColon"},
      {u":x", u"", u"x"},
  };
  for (const Case& c : cases) {
    KelvaneStringParameter p(c.line);
    EXPECT_EQ(p.GetName(), c.name) << platform::Utf16ToUtf8(c.line);
    EXPECT_EQ(p.GetValue(), c.value) << platform::Utf16ToUtf8(c.line);
  }
  // Cookie values follow the same rule at the first equals sign, so "SID=a=b" keeps "a=b" as its
  // value.
  const Case cookies[] = {
      {u"SID=a=b", u"SID", u"a=b"},
      {u"plain", u"plain", u"plain"},
  };
  for (const Case& c : cookies) {
    CTessaroCookieValue v(c.line);
    EXPECT_EQ(v.GetName(), c.name);
    EXPECT_EQ(v.GetValue(), c.value);
  }
}

// A fresh entry is a file with a null path, a null name and size zero.
TEST(FileSystemEntry, StoresWirePathsAndKeepsNames) {
  KelvaneFileSystemEntry e;
  EXPECT_EQ(e.IsFolder(), 0);
  EXPECT_EQ(e.GetPath(), nullptr);
  EXPECT_EQ(e.GetName(), nullptr);
  EXPECT_EQ(e.GetSize(), 0);
  // SetPath turns backslashes into slashes, while SetName stores them unchanged.
  e.SetPath(u"C:\\data\\a.txt");
  EXPECT_EQ(std::u16string(e.GetPath()), u"C:/data/a.txt");
  e.SetName(u"a\\b c");
  EXPECT_EQ(std::u16string(e.GetName()), u"a\\b c");
  // 5 << 32 is 21474836480, so a size above 32 bits must come back unchanged.
  e.SetSize(int64_t(5) << 32);
  EXPECT_EQ(e.GetSize(), int64_t(5) << 32);
  e.SetFolder(1);
  EXPECT_EQ(e.IsFolder(), 1);
}

// The argument is built and then every source it came from is altered. The maps and the entry list
// stay as they were, so the argument holds its own copies. The entry pointer still points at the
// caller's entry, and the crypt key text survives the change to key.
TEST(Arguments, RequestArgumentsCopyTheirCollections) {
  KelvaneFileSystemEntry entry;
  CTessaroRequestArgumentValues v;
  v.stringParameters[u"a"] = u"1";
  v.integerParameters[u"n"] = 5;
  v.entries.push_back(&entry);
  std::u16string key = u"secret";
  v.cryptMethod = 0;
  v.cryptKey = key.c_str();
  const char16_t* cookie = u"PexSession=c";
  CTessaroRequestSendingArgument arg({.url = u"http://127.0.0.1/x", .sessionId = cookie}, v);
  v.stringParameters[u"b"] = u"2";
  v.integerParameters.clear();
  v.entries.clear();
  key = u"changed";
  EXPECT_EQ(arg.stringParameters.size(), 1u);
  EXPECT_EQ(arg.integerParameters.at(u"n"), 5);
  ASSERT_EQ(arg.entries.size(), 1u);
  EXPECT_EQ(arg.entries[0], &entry);
  EXPECT_EQ(arg.encryptionKey, u"secret");
  EXPECT_EQ(arg.common.sessionId, cookie);
  EXPECT_EQ(arg.common.transferKey, nullptr);
  EXPECT_EQ(arg.stateModifier, nullptr);
}

// A null key leaves the current transfer key in place, and a non-null one replaces it.
TEST(Arguments, UpdateTransferKeyIgnoresNull) {
  CTessaroSendArgument arg(
      {.url = u"u", .agent = u"a", .sessionId = u"sid", .transferKey = u"old"});
  arg.UpdateTransferKey(nullptr);
  EXPECT_EQ(std::u16string(arg.common.transferKey), u"old");
  arg.UpdateTransferKey(u"new");
  EXPECT_EQ(std::u16string(arg.common.transferKey), u"new");
}

// Each check returns 0 when the code belongs to its class. Positive covers 0 to 99, OK only 0,
// continue only 1 and transfer-key error only 204. I/O error covers 100 to 199 plus 208, 214 and
// 301, but not 200 or 204. Negative, non-numeric and empty codes fall in no class.
TEST(ResultNumbers, ClassesOfCodes) {
  using E = KelvaneAbstractExecutor;
  struct Case {
    const char16_t* code;
    bool positive, ok, cont, io, key;
  };
  // " 1x" counts as 1, so leading blanks and trailing non-digits are expected to be ignored when
  // the code is read.
  const Case cases[] = {
      {u"0", true, true, false, false, false},     {u"1", true, false, true, false, false},
      {u"42", true, false, false, false, false},   {u"99", true, false, false, false, false},
      {u"100", false, false, false, true, false},  {u"150", false, false, false, true, false},
      {u"199", false, false, false, true, false},  {u"200", false, false, false, false, false},
      {u"204", false, false, false, false, true},  {u"208", false, false, false, true, false},
      {u"214", false, false, false, true, false},  {u"301", false, false, false, true, false},
      {u"-1", false, false, false, false, false},  {u" 1x", true, false, true, false, false},
      {u"abc", false, false, false, false, false}, {u"", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    std::string name = platform::Utf16ToUtf8(c.code);
    // Both positive checks must agree on every code.
    EXPECT_EQ(E::CheckIFCodeIsPositive(c.code) == 0, c.positive) << name;
    EXPECT_EQ(E::CheckExitCodeIsPositive(c.code) == 0, c.positive) << name;
    EXPECT_EQ(E::CheckIFCodeIsOK(c.code) == 0, c.ok) << name;
    EXPECT_EQ(E::CheckIFCodeIsContinue(c.code) == 0, c.cont) << name;
    EXPECT_EQ(E::CheckExitCodeIsIOError(c.code) == 0, c.io) << name;
    EXPECT_EQ(E::CheckExitCodeIsTransferKeyError(c.code) == 0, c.key) << name;
  }
}

// Each parameter becomes "Name:Value" and CR LF, with no blank after the colon. A null value
// returns 0x1001 and leaves the body untouched.
TEST(RequestBody, LinesHaveNoBlankAndNullValuesAreLeftOut) {
  std::u16string body;
  EXPECT_EQ(kelvane_util::AddRequestParameter(body, u"Version", u"1.0.0"), 0);
  EXPECT_EQ(kelvane_util::AddRequestParameter(body, u"Subject", nullptr), 0x1001);
  EXPECT_EQ(body, u"Version:1.0.0\r\n");
}

}  // namespace
