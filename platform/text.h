#pragma once
// UTF-16 text: the system's wide text is std::u16string. Conversions never
// fail: invalid input (bad UTF-8, lone surrogates) becomes U+FFFD.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view text);

// UTF-16LE bytes <-> text. An odd trailing byte becomes U+FFFD.
std::string ToUtf16LE(std::u16string_view text);
std::u16string FromUtf16LE(std::string_view bytes);

// ASCII-only text from a narrow literal or string (bytes above 0x7F are
// taken as Latin-1).
std::u16string Widen(std::string_view ascii);

// ASCII case folding: only A-Z and a-z change; every other unit stays.
char16_t ToLowerAscii(char16_t c);
char16_t ToUpperAscii(char16_t c);
std::u16string ToLowerAscii(std::u16string_view text);
std::u16string ToUpperAscii(std::u16string_view text);
std::string ToLowerAscii(std::string_view text);
std::string ToUpperAscii(std::string_view text);

// Compares with ASCII letters folded: <0, 0 or >0, ordered by the folded
// UTF-16 units (a shorter text that is a prefix of the other comes first).
int CompareNoCaseAscii(std::u16string_view a, std::u16string_view b);
int CompareNoCaseAscii(std::string_view a, std::string_view b);
bool EqualsNoCaseAscii(std::u16string_view a, std::u16string_view b);
bool EqualsNoCaseAscii(std::string_view a, std::string_view b);
bool StartsWithNoCaseAscii(std::u16string_view text, std::u16string_view prefix);
bool EndsWithNoCaseAscii(std::u16string_view text, std::u16string_view suffix);
bool StartsWithNoCaseAscii(std::string_view text, std::string_view prefix);
bool EndsWithNoCaseAscii(std::string_view text, std::string_view suffix);

// Unicode simple case folding (CaseFolding.txt, statuses C and S; no
// Turkic rules): "Ä" and "ä", "Σ", "σ" and "ς", "Ａ" and "ａ" fold alike,
// while the dotted capital I and the dotless small i fold only to
// themselves. Text is folded code point by code point (a pair of
// surrogates as one; a lone surrogate stays as it is).
char32_t FoldCase(char32_t c);
std::u16string FoldCase(std::u16string_view text);
// Compares with case folded as above: <0, 0 or >0, ordered by the folded
// UTF-16 units (a shorter text that is a prefix of the other comes first).
int CompareNoCase(std::u16string_view a, std::u16string_view b);
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);

// Splits at every `sep`; empty pieces are kept, so "a,,b" gives three
// pieces and "" gives one empty piece.
std::vector<std::u16string> Split(std::u16string_view text, char16_t sep);
std::vector<std::string> Split(std::string_view text, char sep);

// Removes blanks (space, tab, CR, LF, vertical tab, form feed) at both ends,
// or at the start or end only.
std::u16string_view Trim(std::u16string_view text);
std::u16string_view TrimLeft(std::u16string_view text);
std::u16string_view TrimRight(std::u16string_view text);
std::string_view Trim(std::string_view text);
bool IsBlank(char16_t c);

}  // namespace platform
