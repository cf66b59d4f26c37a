/*
 * Checks a local path before upload against a length limit, a set of forbidden characters and a
 * comma-separated list of names and extensions, and formats byte sizes, counts and decimal-prefix
 * values for display. Both CheckFileName overloads reach CheckWithBase. It tests the length first,
 * then scans the characters, then, for an existing path that is not a folder, splits off the name
 * and extension and walks the list with CxTokenizer. One atomic base serves every check that gives
 * no base of its own. CkvErrorFileEntry works out its folder from the path once, at construction.
 */
#include "common/kvStrUtil.h"

#include <sys/stat.h>

#include <cmath>

#include "common/kvLog.h"
#include "platform/format.h"
#include "platform/text.h"

namespace {

// Read and written from any thread through the atomic. SetMaxPathLength stores any value as it
// stands, 0 and negatives included; only the four-argument CheckFileName maps a base below 1 to
// the default.
std::atomic<int> g_nMaxPathLength{CkvStrUtil::kDefaultMaxPathLength};

// Half-width as the platform's character types give it: the Latin range and
// the half-width forms block.
bool IsHalfWidth(char16_t c) {
  // Everything up to U+00FF counts, so ASCII controls and Latin-1 letters are half-width too.
  return c < 0x100 || (c >= 0xFF61 && c <= 0xFFDC) || (c >= 0xFFE8 && c <= 0xFFEE);
}

// This range lies inside the first half-width block above, so any character it accepts also passes
// IsHalfWidth.
bool IsHalfWidthKatakana(char16_t c) { return c >= 0xFF65 && c <= 0xFF9F; }

// 0 for no path, 1 for a folder, 2 for anything else that exists.
int PathKind(std::u16string_view path) {
  struct stat st;
  std::string native = platform::Utf16ToUtf8(path);
  // stat follows symbolic links, so a link to a folder gives 1. A stat that fails for any reason,
  // not only a missing path, gives 0.
  if (::stat(native.c_str(), &st) != 0) return 0;
  return S_ISDIR(st.st_mode) ? 1 : 2;
}

}  // namespace

void CkvStrUtil::SetMaxPathLength(int base) { g_nMaxPathLength.store(base); }

int CkvStrUtil::MaxPathLength() { return g_nMaxPathLength.load(); }

int CkvStrUtil::CheckFileName(std::u16string_view path, std::u16string_view forbiddenList,
                              int isFile) {
  // Uses the base SetMaxPathLength last stored, read once per call.
  return CheckWithBase(path, forbiddenList, isFile, MaxPathLength());
}

int CkvStrUtil::CheckFileName(std::u16string_view path, std::u16string_view forbiddenList,
                              int isFile, int base) {
  // With base 0 this call falls back to 230, so a file path may have 233 units.
  return CheckWithBase(path, forbiddenList, isFile, base < 1 ? kDefaultMaxPathLength : base);
}

int CkvStrUtil::CheckWithBase(std::u16string_view path, std::u16string_view forbiddenList,
                              int isFile, int base) {
  // int64_t keeps base + 25 from overflowing for a very large base. With 230, a 234-unit file path
  // returns kPathTooLong before any other test is made.
  const int64_t limit = isFile != 0 ? int64_t{base} + 3 : int64_t{base} + 25;
  if (static_cast<int64_t>(path.size()) > limit) return kPathTooLong;

  int result = kAccepted;
  for (char16_t c : path) {
    // Every forbidden character is half-width, and so is half-width katakana, so only half-width
    // characters need the tests below. "/" separates the path and is passed over.
    if (!IsHalfWidth(c) || c == u'/') continue;
    if (IsHalfWidthKatakana(c)) {
      // Only a trace: katakana never changes the result. It is written once for each such
      // character until a forbidden character stops the scan.
      WriteTrace(1, u"CkvStrUtil", u"CheckFileName", __LINE__,
                 u"The letter (Japanese HANKAKU KANA) which is not recommended to a file path "
                 u"was contained. Path: %s ",
                 path);
    }
    if (kForbiddenCharacters.find(c) != std::u16string_view::npos) {
      result = kForbiddenCharacter;
      // The first forbidden character ends the scan, so katakana after it is not traced.
      break;
    }
  }

  // Folders, absent paths and calls with isFile 0 keep the character result. Only an existing
  // non-folder reaches the list, which is how a name or extension match can replace
  // kForbiddenCharacter.
  if (isFile == 0 || PathKind(path) != 2) return result;

  const size_t slash = path.rfind(u'/');
  const std::u16string_view name =
      slash == std::u16string_view::npos ? path : path.substr(slash + 1);
  // The extension keeps its dot and starts at the last one: "a.tar.gz" gives ".gz", a name with no
  // dot gives an empty extension, and ".bashrc" is all extension.
  const size_t dot = name.rfind(u'.');
  const std::u16string_view extension =
      dot == std::u16string_view::npos ? std::u16string_view() : name.substr(dot);

  CxTokenizer pieces(forbiddenList, u',');
  std::u16string piece;
  while (pieces.Next(piece)) {
    // The tokenizer never yields an empty piece, so piece[0] exists. Pieces are not trimmed, so "
    // .exe" after a comma is tested as a name. The first match in list order decides.
    if (piece[0] == u'.') {
      if (platform::EqualsNoCaseAscii(piece, extension)) return kForbiddenExtension;
    } else if (platform::EqualsNoCaseAscii(piece, name)) {
      return kForbiddenName;
    }
  }
  return result;
}

CxTokenizer::CxTokenizer(std::u16string_view text, char16_t separator)
    : m_strText(text), m_chSeparator(separator) {}

// The cursor skips each separator, so runs of separators and a trailing one yield nothing: "a,,b,"
// gives "a", then "b", then false.
bool CxTokenizer::Next(std::u16string& piece) {
  while (m_nCursor < m_strText.size()) {
    size_t end = m_strText.find(m_chSeparator, m_nCursor);
    if (end == std::u16string::npos) end = m_strText.size();
    const size_t start = m_nCursor;
    // After the last piece the cursor rests at the end, so the next call returns false at once.
    m_nCursor = end < m_strText.size() ? end + 1 : end;
    if (end > start) {
      piece.assign(m_strText, start, end - start);
      return true;
    }
  }
  return false;
}

CkvErrorFileEntry::CkvErrorFileEntry(std::u16string_view name, std::u16string_view path, int reason,
                                     int64_t size)
    : m_strName(name), m_strPath(path), m_nReason(reason), m_llSize(size) {
  // For "a/b/c" the folder is "a/b". For "/x" the slash is at 0, so "/x" stays whole.
  const size_t slash = m_strPath.rfind(u'/');
  m_strFolder =
      slash == std::u16string::npos || slash == 0 ? m_strPath : m_strPath.substr(0, slash);
}

// Picks the unit by range. A fraction is added only when the integer has fewer than three digits:
// the scaled value is printed and as many leading digits as the integer has are skipped. For 1536:
// integer "1", 1536 / 1024 * 1000 = 1500, and skipping one digit then taking two gives "1.50KB".
std::u16string FormatByteSize(uint64_t v) {
  std::u16string integer;
  std::u16string unit;
  double fractionValue = 0;
  bool hasFraction = true;
  // For 5 bytes the digits "5" are no longer than the integer, so no fraction follows: "5Byte".
  if (v < 1024) {
    integer = platform::Format(u"%llu", v);
    unit = u"Byte";
    fractionValue = static_cast<double>(v);
  } else if (v < 1024000) {
    integer = platform::Format(u"%llu", v >> 10);
    unit = u"KB";
    fractionValue = static_cast<double>(v) / 1024 * 1000;
  } else if (v < 1048576) {
    integer = platform::Format(u"%7.5f", static_cast<double>(v) / 1024 / 1024).substr(0, 4);
    unit = u"MB";
    hasFraction = false;
  } else if (v < 1048576000) {
    integer = platform::Format(u"%llu", v >> 20);
    unit = u"MB";
    // For 1572864 the integer is 1 and the scaled value 1500000, so the text is "1.50MB".
    fractionValue = static_cast<double>(v) / 1024 / 1024 * 1000 * 1000;
  } else if (v < 1073741824) {
    // 1048576000 gives 0.97656 GB, shown as "0.97GB".
    integer = platform::Format(u"%7.5f", static_cast<double>(v) / 1024 / 1024 / 1024).substr(0, 4);
    unit = u"GB";
    hasFraction = false;
  } else {
    // From 2^30 bytes up. An integer of three or more digits, such as 1024, gets no fraction.
    integer = platform::Format(u"%llu", v >> 30);
    unit = u"GB";
    fractionValue = static_cast<double>(v) / 1024 / 1024 / 1024 * 1000 * 1000 * 1000;
  }

  std::u16string text = integer;
  const int64_t length = static_cast<int64_t>(integer.size());
  const int64_t n = 3 - length;
  // v == 0 gives "0Byte", with no fraction. A three-digit integer leaves n at 0, so "999KB" shows
  // as it is.
  if (hasFraction && n > 0 && v != 0) {
    // The fraction is truncated, never rounded.
    const std::u16string digits =
        platform::Format(u"%llu", static_cast<uint64_t>(std::trunc(fractionValue)));
    if (static_cast<int64_t>(digits.size()) > length) {
      std::u16string taken = digits.substr(static_cast<size_t>(length), static_cast<size_t>(n));
      if (!taken.empty()) text += u"." + taken;
    }
  }
  return text + unit;
}

// A comma goes before each digit whose count of remaining digits, itself included, is a multiple
// of three. For "1234567" that puts commas before "2" and "5". 0 gives "0".
std::u16string FormatThousands(uint64_t value) {
  const std::u16string digits = platform::Format(u"%llu", value);
  std::u16string text;
  text.reserve(digits.size() + digits.size() / 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) text.push_back(u',');
    text.push_back(digits[i]);
  }
  return text;
}

std::u16string FormatSiValue(uint64_t value) {
  struct Scale {
    double upTo;
    double divisor;
    const char16_t* unit;
  };
  static constexpr Scale kScales[] = {
      {800.0, 1.0, u""},  {800e3, 1e3, u"k"},   {800e6, 1e6, u"M"},
      {800e9, 1e9, u"G"}, {800e12, 1e12, u"T"},
  };
  const double c = static_cast<double>(value);
  double divisor = 1e15;
  const char16_t* unit = u"P";
  // The first scale whose bound holds the value wins; above 800e12 the value is shown in P. 800
  // stays "800", while 801 becomes 0.801, printed "0.80", giving "0.80k".
  for (const Scale& s : kScales) {
    if (c <= s.upTo) {
      divisor = s.divisor;
      unit = s.unit;
      break;
    }
  }

  // Three significant digits: leading zeros before the point do not count.
  // Digits before the point are never cut, so the largest values of the top
  // unit keep all of theirs.
  const std::u16string number = platform::Format(u"%.2lf", c / divisor);
  std::u16string text;
  int counted = 0;
  bool seenPoint = false;
  bool seenNonZero = false;
  for (char16_t ch : number) {
    const bool integerDigit = !seenPoint && ch >= u'0' && ch <= u'9';
    // Tracing 12300: "12.30" gives "1" and "2" (count 2), then ".", then "3" (count 3); the next
    // "0" is a fraction digit and stops the loop, giving "12.3k". For 123456789, "123.46" stops at
    // the point itself, giving "123M".
    if (counted >= 3 && !integerDigit) break;
    if (ch == u'.') {
      seenPoint = true;
      text.push_back(ch);
    } else if (ch >= u'1' && ch <= u'9') {
      seenNonZero = true;
      text.push_back(ch);
      ++counted;
    } else if (ch == u'0') {
      text.push_back(ch);
      // A zero counts only after a non-zero digit or the point, so the leading "0" of "0.80" is
      // not one of the three.
      if (seenNonZero || seenPoint) ++counted;
    }
  }
  return text + unit;
}
