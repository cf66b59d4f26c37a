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

}  // namespace platform
