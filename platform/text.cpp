/*
 * Converts text between UTF-8, UTF-16 and UTF-16LE bytes, and folds case, compares, splits and
 * trims it. The converters decode whole code points, either through CodePointAt or an inline UTF-8
 * decoder, and re-encode them with AppendUtf16 or AppendUtf8. Malformed input becomes U+FFFD
 * instead of failing. The ASCII helpers are small templates instantiated for char and char16_t, so
 * each narrow and wide overload shares one body.
 */
#include "platform/text.h"

#include <type_traits>

namespace platform {

namespace {
// Emitted for each malformed sequence or lone surrogate; being below 0x10000, it is always written
// as a single UTF-16 unit.
constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf16(std::u16string& out, char32_t cp) {
  // U+1F600 minus 0x10000 is 0xF600. Its top ten bits, 0x3D, give 0xD83D and its low ten bits,
  // 0x200, give 0xDE00. Smaller values, including a lone surrogate passed through, go out as one
  // unit.
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

// The code point at text[i], a pair of surrogates as one (i then steps past
// the pair's first unit); a lone surrogate comes back as it is.
char32_t CodePointAt(std::u16string_view text, size_t& i) {
  const char32_t c = text[i];
  // A pair counts only when a high surrogate is followed, inside the text, by a low one. A high
  // surrogate at the end, or a low one first, comes back unchanged so the caller decides what to
  // do with it.
  if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
      text[i + 1] <= 0xDFFF) {
    ++i;
    return 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(text[i]) - 0xDC00);
  }
  return c;
}

void AppendUtf8(std::string& out, char32_t cp) {
  // Picks the 1 to 4 byte form by range; the only caller passes values up to 0x10FFFF, so the
  // 4-byte lead stays within 0xF0 to 0xF4.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}
}  // namespace

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  // The result never has more units than the input has bytes: each step consumes at least one byte
  // and emits one unit, or two units for four bytes.
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    int len;
    char32_t cp;
    char32_t min;
    // C0 and C1 can only start overlong forms and F5 to FF only values above U+10FFFF, so they,
    // like stray continuation bytes, are replaced one byte at a time.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    // Consume the longest valid prefix of continuation bytes; a broken
    // sequence yields one replacement character for what was consumed.
    int got = 1;
    // Stops at the end of input or at a byte that is not 10xxxxxx; for "é" (C3 A9), cp goes from
    // 0x03 to (0x03 << 6) | 0x29 = 0xE9.
    while (got < len && i + got < n) {
      const auto b = static_cast<unsigned char>(s[i + got]);
      if ((b & 0xC0) != 0x80) break;
      cp = (cp << 6) | (b & 0x3F);
      ++got;
    }
    // Rejects truncation, overlong forms (E0 80 80 decodes to 0, below min 0x800), values above
    // U+10FFFF and encoded surrogates. i advances only by what was consumed, so E2 82 followed by
    // 'A' gives one U+FFFD and then 'A'.
    if (got != len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(kReplacement);
      i += got;
      continue;
    }
    AppendUtf16(out, cp);
    i += len;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = CodePointAt(s, i);
    // Only unpaired surrogates reach this range, since CodePointAt already combined valid pairs
    // and moved i onto the pair's second unit.
    if (c >= 0xD800 && c <= 0xDFFF) c = kReplacement;
    AppendUtf8(out, c);
  }
  return out;
}

std::string ToUtf16LE(std::u16string_view text) {
  std::string out;
  // Two bytes per unit, low byte first: u'A' (0x0041) becomes 0x41 0x00.
  out.resize(text.size() * 2);
  for (size_t i = 0; i < text.size(); ++i) {
    out[2 * i] = static_cast<char>(text[i] & 0xFF);
    out[2 * i + 1] = static_cast<char>(text[i] >> 8);
  }
  return out;
}

std::u16string FromUtf16LE(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size() / 2 + 1);
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                        (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  if (i < bytes.size()) out.push_back(static_cast<char16_t>(kReplacement));
  return out;
}

std::u16string Widen(std::string_view ascii) {
  std::u16string out;
  out.reserve(ascii.size());
  // Going through unsigned char keeps byte 0xE9 as U+00E9 rather than sign-extending it where char
  // is signed.
  for (char c : ascii) out.push_back(static_cast<unsigned char>(c));
  return out;
}

namespace {
template <class Char>
Char LowerUnit(Char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<Char>(c + ('a' - 'A')) : c;
}

template <class Char>
Char UpperUnit(Char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<Char>(c - ('a' - 'A')) : c;
}

template <class Char>
std::basic_string<Char> MapUnits(std::basic_string_view<Char> text, Char (*f)(Char)) {
  std::basic_string<Char> out(text);
  for (auto& c : out) c = f(c);
  return out;
}

// Units are compared as unsigned, so narrow bytes above 0x7F sort after ASCII. "abc" against "ABD"
// folds to c versus d and gives -1; "ab" against "ABC" runs out equal and gives -1 because it is
// shorter.
template <class Char>
int CompareFolded(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  using U = std::make_unsigned_t<Char>;
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const U x = static_cast<U>(LowerUnit(a[i]));
    const U y = static_cast<U>(LowerUnit(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

template <class Char>
std::vector<std::basic_string<Char>> SplitAt(std::basic_string_view<Char> text, Char sep) {
  std::vector<std::basic_string<Char>> out;
  size_t start = 0;
  while (true) {
    const size_t pos = text.find(sep, start);
    if (pos == std::basic_string_view<Char>::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

template <class Char>
std::basic_string_view<Char> TrimEnds(std::basic_string_view<Char> text, bool left, bool right) {
  size_t b = 0;
  size_t e = text.size();
  // b and e close in from both ends and never cross, so all-blank text yields an empty view into
  // the original.
  if (left) {
    while (b < e && IsBlank(static_cast<char16_t>(text[b]))) ++b;
  }
  if (right) {
    while (e > b && IsBlank(static_cast<char16_t>(text[e - 1]))) --e;
  }
  return text.substr(b, e - b);
}
}  // namespace

char16_t ToLowerAscii(char16_t c) { return LowerUnit(c); }
char16_t ToUpperAscii(char16_t c) { return UpperUnit(c); }
std::u16string ToLowerAscii(std::u16string_view text) {
  return MapUnits<char16_t>(text, LowerUnit<char16_t>);
}
std::u16string ToUpperAscii(std::u16string_view text) {
  return MapUnits<char16_t>(text, UpperUnit<char16_t>);
}
std::string ToLowerAscii(std::string_view text) { return MapUnits<char>(text, LowerUnit<char>); }
std::string ToUpperAscii(std::string_view text) { return MapUnits<char>(text, UpperUnit<char>); }

int CompareNoCaseAscii(std::u16string_view a, std::u16string_view b) { return CompareFolded(a, b); }
int CompareNoCaseAscii(std::string_view a, std::string_view b) { return CompareFolded(a, b); }
bool EqualsNoCaseAscii(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && CompareFolded(a, b) == 0;
}
bool EqualsNoCaseAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CompareFolded(a, b) == 0;
}
bool StartsWithNoCaseAscii(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCaseAscii(text.substr(0, prefix.size()), prefix);
}
bool EndsWithNoCaseAscii(std::u16string_view text, std::u16string_view suffix) {
  // The size test comes first because text.size() - suffix.size() would wrap around for a longer
  // suffix.
  return text.size() >= suffix.size() &&
         EqualsNoCaseAscii(text.substr(text.size() - suffix.size()), suffix);
}
bool StartsWithNoCaseAscii(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCaseAscii(text.substr(0, prefix.size()), prefix);
}
bool EndsWithNoCaseAscii(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         EqualsNoCaseAscii(text.substr(text.size() - suffix.size()), suffix);
}

std::u16string FoldCase(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  // A pair of surrogates is one code point; a lone one stays as it is.
  for (size_t i = 0; i < text.size(); ++i) AppendUtf16(out, FoldCase(CodePointAt(text, i)));
  return out;
}

int CompareNoCase(std::u16string_view a, std::u16string_view b) {
  // Folds both texts whole, then maps compare's result of any magnitude to exactly -1, 0 or 1.
  const int c = FoldCase(a).compare(FoldCase(b));
  return (c > 0) - (c < 0);
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) { return CompareNoCase(a, b) == 0; }

std::vector<std::u16string> Split(std::u16string_view text, char16_t sep) {
  return SplitAt(text, sep);
}
std::vector<std::string> Split(std::string_view text, char sep) { return SplitAt(text, sep); }

bool IsBlank(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f';
}
std::u16string_view Trim(std::u16string_view text) { return TrimEnds(text, true, true); }
std::u16string_view TrimLeft(std::u16string_view text) { return TrimEnds(text, true, false); }
std::u16string_view TrimRight(std::u16string_view text) { return TrimEnds(text, false, true); }
std::string_view Trim(std::string_view text) { return TrimEnds(text, true, true); }

}  // namespace platform
