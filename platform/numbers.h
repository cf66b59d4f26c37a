#pragma once
// Number parsing with the C runtime's rules, one family for UTF-16 and UTF-8
// text:
//   - leading blanks (space, tab, CR, LF, VT, FF) are skipped;
//   - one optional sign;
//   - base 2 to 36, or 0 to choose from the prefix ("0x" hexadecimal, "0"
//     octal, else decimal); base 16 also accepts a "0x"/"0X" prefix;
//   - parsing stops at the first character that is not a digit of the base,
//     and the rest of the text is ignored;
//   - `end` receives the index just after the last digit, or 0 when no digit
//     was found (then the result is 0);
//   - a value out of range is clamped and `overflow` is set (the C runtime's
//     ERANGE); the last-error value becomes ERROR_ARITHMETIC_OVERFLOW;
//   - the unsigned forms accept a minus sign and negate the value modulo
//     2^N, as the C runtime does; overflow gives the maximum either way;
//   - an invalid base gives 0 with ERROR_INVALID_PARAMETER.
// The 32-bit forms follow the C interfaces where long is 32 bits wide.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

// wcstol / wcstoul / _wcstoi64 / _wcstoui64
int32_t Wcstol(std::u16string_view text, size_t* end = nullptr, int base = 10,
               bool* overflow = nullptr);
uint32_t Wcstoul(std::u16string_view text, size_t* end = nullptr, int base = 10,
                 bool* overflow = nullptr);
int64_t Wcstoi64(std::u16string_view text, size_t* end = nullptr, int base = 10,
                 bool* overflow = nullptr);
uint64_t Wcstoui64(std::u16string_view text, size_t* end = nullptr, int base = 10,
                   bool* overflow = nullptr);

// _wtoi / _wtol / _wtoi64: decimal, clamped on overflow.
int32_t Wtoi(std::u16string_view text, bool* overflow = nullptr);
int32_t Wtol(std::u16string_view text, bool* overflow = nullptr);
int64_t Wtoi64(std::u16string_view text, bool* overflow = nullptr);

// The same rules on UTF-8 / ASCII text (header values, configuration).
int32_t Strtol(std::string_view text, size_t* end = nullptr, int base = 10,
               bool* overflow = nullptr);
uint32_t Strtoul(std::string_view text, size_t* end = nullptr, int base = 10,
                 bool* overflow = nullptr);
int64_t Strtoi64(std::string_view text, size_t* end = nullptr, int base = 10,
                 bool* overflow = nullptr);
uint64_t Strtoui64(std::string_view text, size_t* end = nullptr, int base = 10,
                   bool* overflow = nullptr);
int32_t Atoi(std::string_view text, bool* overflow = nullptr);
int64_t Atoi64(std::string_view text, bool* overflow = nullptr);

}  // namespace platform
