#pragma once
// Base64 conversions with the behaviour of the system's binary/text
// conversion calls: one implementation for the client and the test peer.
//
// Encoding with kBase64 writes the standard alphabet with "=" padding and
// ends every line of 64 characters (and the last, shorter one) with CR LF;
// kBase64NoCrLf writes one line without breaks, kBase64NoCr ends lines with
// LF only.
//
// Decoding with kBase64 alone is lenient: blanks, tabs, CR and LF anywhere
// are skipped, and the "=" padding may be left out. With kBase64Strict the
// text must be whole groups of four characters with the padding in place;
// only the CR LF / LF line breaks that the encoder writes may come between
// groups, and nothing else but the alphabet is accepted. Either way a
// character outside the alphabet, padding in the middle, or a lone trailing
// character fails with ERROR_INVALID_DATA.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

inline constexpr uint32_t kBase64 = 0x00000001;
inline constexpr uint32_t kBase64Strict = 0x20000000;
inline constexpr uint32_t kBase64NoCrLf = 0x40000000;
inline constexpr uint32_t kBase64NoCr = 0x80000000;

// Call shape of the system conversion: with out == nullptr, *count receives
// the characters needed including the terminating zero. With a buffer,
// *count gives its size in characters on entry (room for the terminator
// included) and the characters written (terminator excluded) on return; a
// buffer too small fails with ERROR_MORE_DATA. Flags other than the ones
// above fail with ERROR_INVALID_PARAMETER.
bool BinaryToBase64W(const uint8_t* data, uint32_t size, uint32_t flags, char16_t* out,
                     uint32_t* count);

// With out == nullptr, *size receives the number of decoded bytes. With a
// buffer, *size gives its size on entry and the bytes written on return; a
// buffer too small fails with ERROR_MORE_DATA. textLength 0 means the text
// ends at its first zero character.
bool Base64ToBinaryW(const char16_t* text, uint32_t textLength, uint32_t flags, uint8_t* out,
                     uint32_t* size);

// Whole-value forms. Encoding cannot fail; decoding returns false, sets the
// last-error value and leaves out empty on bad input.
std::string Base64Encode(std::string_view bytes, uint32_t flags = kBase64 | kBase64NoCrLf);
std::u16string Base64EncodeW(std::string_view bytes, uint32_t flags = kBase64 | kBase64NoCrLf);
bool Base64Decode(std::string_view text, uint32_t flags, std::string& out);
bool Base64Decode(std::u16string_view text, uint32_t flags, std::string& out);

}  // namespace platform
