#pragma once
// The reading rules of reply members shared by every response class.
// Optional members of the wrong kind or out of range leave the field alone.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "pex/TessaroPexRecords.h"

namespace pexread {

// The member `key` of `element`, or null when absent (or `element` is not
// an object).
const nlohmann::json* Find(const nlohmann::json& element, const char* key);

// Present, a JSON integer and within the signed 32-bit range.
void OptionalInt(const nlohmann::json& element, const char* key, int32_t& field);
// Present, a JSON integer and within 0..4294967295.
void OptionalUInt(const nlohmann::json& element, const char* key, uint32_t& field);
// Present and a string.
void OptionalText(const nlohmann::json& element, const char* key, std::u16string& field);
// Present and a boolean.
void OptionalFlag(const nlohmann::json& element, const char* key, bool& field);

// Present, a string: read into `field` and true.
bool RequiredText(const nlohmann::json& element, const char* key, std::u16string& field);
// Present, an integer in the signed 64-bit range.
bool IntegerIn(const nlohmann::json& element, const char* key, int64_t low, int64_t high);

// The element count of a list member: 0 for null, the member count of an
// object, the element count of an array, 1 for any other value. Elements
// are then taken with the const index operator, which raises the JSON
// library's type error for anything but an array.
size_t ListCount(const nlohmann::json& value);

// "strParams" read into a local list that replaces `params` once every
// element was read.
void StrParams(const nlohmann::json& element, CTessaroPexStrParamList& params);

}  // namespace pexread
