/*
 * Implements the UTF conversions and typed JSON getters of CTessaroPexUtility. Each getter passes
 * a GetterLines of its own source lines to Member. Member refuses a null key, a non-object and a
 * missing member, so the exception names the getter that failed. The integer getters then narrow a
 * 64-bit reading to their own type. readInteger64 accepts JSON integers only and refuses unsigned
 * values above the signed range.
 */
#include "pex/TessaroPexUtility.h"

#include <limits>

#include "pex/TessaroPexException.h"
#include "platform/text.h"

namespace {

const char16_t kWhere[] = u"CTessaroPexUtility";

// Source lines reported for the null-key, missing-member and wrong-kind failures.
struct GetterLines {
  int nullKey;
  int missing;
  int wrongKind;
};

[[noreturn]] void RaiseMissing(const char* key, int line) {
  throw CTessaroPexJsonNodeNotFoundException(
      kWhere, line,
      u"Any json node was not found by a name of '." + CTessaroPexUtility::utf8ToWide(key) + u"'.");
}

// Raises the same exception type as a missing member, so callers cannot tell the two cases apart
// by type.
[[noreturn]] void RaiseWrongKind(const char* key, int line, const char16_t* kind) {
  throw CTessaroPexJsonNodeNotFoundException(kWhere, line,
                                             u"A json node found by a name of '." +
                                                 CTessaroPexUtility::utf8ToWide(key) +
                                                 u"' was not " + kind + u".");
}

// The member `key` of `object`, after the null-key and presence checks.
const nlohmann::json& Member(const nlohmann::json& object, const char* key,
                             const GetterLines& lines) {
  if (key == nullptr) throw CTessaroPexNullPointerException(kWhere, lines.nullKey);
  // A non-object, such as an array or a string, is reported as a missing member.
  if (!object.is_object()) RaiseMissing(key, lines.missing);
  auto it = object.find(key);
  if (it == object.end()) RaiseMissing(key, lines.missing);
  return *it;
}

int64_t IntegerMember(const nlohmann::json& object, const char* key, const GetterLines& lines) {
  const nlohmann::json& value = Member(object, key, lines);
  int64_t out = 0;
  // Unsigned values bypass readInteger64, so 18446744073709551615 comes out as -1 instead of being
  // refused.
  if (value.is_number_unsigned()) {
    // The low bits are what the 32-bit getters want; the 64-bit getter
    // refuses values beyond its range below.
    return static_cast<int64_t>(value.get<uint64_t>());
  }
  // Floats, strings and booleans are refused as not a number.
  if (!CTessaroPexUtility::readInteger64(value, out))
    RaiseWrongKind(key, lines.wrongKind, u"a number");
  return out;
}

}  // namespace

std::string CTessaroPexUtility::wideToUtf8(std::u16string_view text) {
  return platform::Utf16ToUtf8(text);
}

std::u16string CTessaroPexUtility::utf8ToWide(std::string_view text) {
  return platform::Utf8ToUtf16(text);
}

// Examples: 9223372036854775808 arrives unsigned and is refused; -5 arrives signed and is
// returned; 1.0 is a float and is refused.
bool CTessaroPexUtility::readInteger64(const nlohmann::json& value, int64_t& out) {
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (value.is_number_integer()) {
    out = value.get<int64_t>();
    return true;
  }
  return false;
}

// Only a JSON string passes, and it is returned in UTF-8 as stored.
std::string CTessaroPexUtility::getString(const nlohmann::json& object, const char* key) {
  const nlohmann::json& value = Member(object, key, {__LINE__, __LINE__, __LINE__});
  if (!value.is_string()) RaiseWrongKind(key, 308, u"a string");
  return value.get<std::string>();
}

// Keeps the low 32 bits: 4294967297 reads as 1, and -1 reads as 4294967295.
uint32_t CTessaroPexUtility::getUInt(const nlohmann::json& object, const char* key) {
  return static_cast<uint32_t>(IntegerMember(object, key, {__LINE__, __LINE__, __LINE__}));
}

// Uses readInteger64 directly, so an unsigned value above 9223372036854775807 is refused here,
// unlike in getUInt and getInt.
int64_t CTessaroPexUtility::getInt64(const nlohmann::json& object, const char* key) {
  // Every caller passes a literal key, so there is no null-key line; a null
  // key is still refused rather than dereferenced.
  const GetterLines lines{__LINE__, __LINE__, __LINE__};
  const nlohmann::json& value = Member(object, key, lines);
  int64_t out = 0;
  if (!readInteger64(value, out)) RaiseWrongKind(key, lines.wrongKind, u"a number");
  return out;
}

// Goes through uint32 to int32: 4294967295 reads as -1, and 2147483648 as -2147483648.
int32_t CTessaroPexUtility::getInt(const nlohmann::json& object, const char* key) {
  return static_cast<int32_t>(
      static_cast<uint32_t>(IntegerMember(object, key, {__LINE__, __LINE__, __LINE__})));
}

// Only JSON true or false passes; the numbers 0 and 1 are refused.
bool CTessaroPexUtility::getBool(const nlohmann::json& object, const char* key) {
  const nlohmann::json& value = Member(object, key, {__LINE__, __LINE__, __LINE__});
  if (!value.is_boolean()) RaiseWrongKind(key, 392, u"a boolean");
  return value.get<bool>();
}
