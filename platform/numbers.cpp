/*
 * Parses integers with the C runtime's strtol rules, using one template for char and char16_t
 * text. The public functions only fix the result type, the base and whether the end index is
 * reported. ParseInteger builds the magnitude in 64 bits against a limit for the type. It clamps
 * on overflow and reports it through the flag and the last-error value.
 */
#include "platform/numbers.h"

#include <limits>
#include <type_traits>

#include "platform/error.h"
#include "platform/text.h"

namespace platform {

namespace {

// Letters give 10 to 35 in either case; 99 is above every base, so any other unit ends the number.
int DigitValue(uint32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'z') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'Z') return static_cast<int>(c - 'A' + 10);
  return 99;
}

// Parses one integer of type T from `text` with the rules in the header.
template <class T, class Char>
T ParseInteger(std::basic_string_view<Char> text, size_t* end, int base, bool* overflow) {
  using U = std::make_unsigned_t<Char>;
  // The outputs are reset first, so every early return leaves them at 0 and false.
  if (end != nullptr) *end = 0;
  if (overflow != nullptr) *overflow = false;
  // 0 chooses the base from the prefix; 1 and bases above 36 cannot be written with these digits.
  if (base < 0 || base == 1 || base > 36) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A position past the end reads as 0, which is neither digit nor sign, so lookahead such as at(i
  // + 2) needs no bounds check.
  auto at = [&](size_t k) -> uint32_t { return k < text.size() ? static_cast<U>(text[k]) : 0; };

  size_t i = 0;
  while (i < text.size() && IsBlank(static_cast<char16_t>(static_cast<U>(text[i])))) ++i;
  bool negative = false;
  if (at(i) == '+' || at(i) == '-') {
    negative = at(i) == '-';
    ++i;
  }
  // A "0x" prefix counts only when a hexadecimal digit follows; otherwise
  // the "0" alone is the number.
  const bool hexPrefix =
      at(i) == '0' && (at(i + 1) == 'x' || at(i + 1) == 'X') && DigitValue(at(i + 2)) < 16;
  // "0x1A" chooses 16 and "017" chooses 8, where the leading 0 is itself a digit. "0xg" chooses 8
  // and parses only the "0", leaving end at 1.
  if (base == 0) base = hexPrefix ? 16 : (at(i) == '0' ? 8 : 10);
  if (base == 16 && hexPrefix) i += 2;

  constexpr bool kSigned = std::is_signed_v<T>;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<T>::max());
  // The largest magnitude that fits: one more on the negative side of a
  // signed type.
  const uint64_t limit = kSigned && negative ? kMax + 1 : kMax;

  uint64_t magnitude = 0;
  bool over = false;
  const size_t firstDigit = i;
  for (; i < text.size(); ++i) {
    const int d = DigitValue(at(i));
    if (d >= base) break;
    // After overflow, the remaining digits are still consumed, so end lands past all of them.
    if (over) continue;
    const auto b = static_cast<uint64_t>(base);
    // Tests magnitude * base + d > limit without overflowing 64 bits.
    if (magnitude > (limit - static_cast<uint64_t>(d)) / b) {
      over = true;
    } else {
      magnitude = magnitude * b + static_cast<uint64_t>(d);
    }
  }
  // With no digits, end stays 0 even when blanks or a sign were skipped.
  if (i == firstDigit) return 0;  // no digits: nothing was parsed
  if (end != nullptr) *end = i;
  if (over) {
    if (overflow != nullptr) *overflow = true;
    SetLastError(ERROR_ARITHMETIC_OVERFLOW);
    if constexpr (kSigned) {
      // Unsigned types clamp to their maximum whatever the sign.
      return negative ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    } else {
      return std::numeric_limits<T>::max();
    }
  }
  if (negative) {
    // Two's complement negation within the width of T.
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(0 - magnitude));
  }
  return static_cast<T>(magnitude);
}

}  // namespace

int32_t Wcstol(std::u16string_view text, size_t* end, int base, bool* overflow) {
  return ParseInteger<int32_t>(text, end, base, overflow);
}
uint32_t Wcstoul(std::u16string_view text, size_t* end, int base, bool* overflow) {
  return ParseInteger<uint32_t>(text, end, base, overflow);
}
int64_t Wcstoi64(std::u16string_view text, size_t* end, int base, bool* overflow) {
  return ParseInteger<int64_t>(text, end, base, overflow);
}
uint64_t Wcstoui64(std::u16string_view text, size_t* end, int base, bool* overflow) {
  return ParseInteger<uint64_t>(text, end, base, overflow);
}
int32_t Wtoi(std::u16string_view text, bool* overflow) {
  return ParseInteger<int32_t>(text, nullptr, 10, overflow);
}
int32_t Wtol(std::u16string_view text, bool* overflow) {
  return ParseInteger<int32_t>(text, nullptr, 10, overflow);
}
int64_t Wtoi64(std::u16string_view text, bool* overflow) {
  return ParseInteger<int64_t>(text, nullptr, 10, overflow);
}

int32_t Strtol(std::string_view text, size_t* end, int base, bool* overflow) {
  return ParseInteger<int32_t>(text, end, base, overflow);
}
uint32_t Strtoul(std::string_view text, size_t* end, int base, bool* overflow) {
  return ParseInteger<uint32_t>(text, end, base, overflow);
}
int64_t Strtoi64(std::string_view text, size_t* end, int base, bool* overflow) {
  return ParseInteger<int64_t>(text, end, base, overflow);
}
uint64_t Strtoui64(std::string_view text, size_t* end, int base, bool* overflow) {
  return ParseInteger<uint64_t>(text, end, base, overflow);
}
int32_t Atoi(std::string_view text, bool* overflow) {
  return ParseInteger<int32_t>(text, nullptr, 10, overflow);
}
int64_t Atoi64(std::string_view text, bool* overflow) {
  return ParseInteger<int64_t>(text, nullptr, 10, overflow);
}

}  // namespace platform
