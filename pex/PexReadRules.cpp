/*
 * Implements the reading rules for reply members. Each reader looks the member up with Find and
 * checks its JSON kind first, and for integers also the range through IntegerIn. Only then does it
 * hand the actual read to CTessaroPexUtility. As a result, an absent or mismatched optional member
 * leaves the caller's field unchanged.
 */
#include "pex/PexReadRules.h"

#include <limits>

#include "pex/TessaroPexUtility.h"

namespace pexread {

const nlohmann::json* Find(const nlohmann::json& element, const char* key) {
  if (!element.is_object()) return nullptr;
  auto it = element.find(key);
  return it == element.end() ? nullptr : &*it;
}

bool IntegerIn(const nlohmann::json& element, const char* key, int64_t low, int64_t high) {
  const nlohmann::json* v = Find(element, key);
  int64_t value = 0;
  // readInteger64 must succeed before the range is tested, and both bounds are inclusive.
  return v != nullptr && CTessaroPexUtility::readInteger64(*v, value) && value >= low &&
         value <= high;
}

void OptionalInt(const nlohmann::json& element, const char* key, int32_t& field) {
  // The range test guards getInt: a value of 3000000000 exceeds the int32 maximum and leaves the
  // field as it was.
  if (IntegerIn(element, key, std::numeric_limits<int32_t>::min(),
                std::numeric_limits<int32_t>::max())) {
    field = CTessaroPexUtility::getInt(element, key);
  }
}

void OptionalUInt(const nlohmann::json& element, const char* key, uint32_t& field) {
  // A negative value fails the lower bound of 0 and leaves the field alone.
  if (IntegerIn(element, key, 0, std::numeric_limits<uint32_t>::max())) {
    field = CTessaroPexUtility::getUInt(element, key);
  }
}

void OptionalText(const nlohmann::json& element, const char* key, std::u16string& field) {
  // Follows the same rules as RequiredText; the found-or-not result is dropped.
  RequiredText(element, key, field);
}

void OptionalFlag(const nlohmann::json& element, const char* key, bool& field) {
  const nlohmann::json* v = Find(element, key);
  // The kind is checked first, so getBool is only reached for a real boolean.
  if (v != nullptr && v->is_boolean()) field = CTessaroPexUtility::getBool(element, key);
}

bool RequiredText(const nlohmann::json& element, const char* key, std::u16string& field) {
  const nlohmann::json* v = Find(element, key);
  if (v == nullptr || !v->is_string()) return false;
  field = CTessaroPexUtility::utf8ToWide(CTessaroPexUtility::getString(element, key));
  return true;
}

size_t ListCount(const nlohmann::json& value) {
  if (value.is_null()) return 0;
  if (value.is_object() || value.is_array()) return value.size();
  return 1;
}

void StrParams(const nlohmann::json& element, CTessaroPexStrParamList& params) {
  const nlohmann::json* list = Find(element, "strParams");
  if (list == nullptr) return;
  // Reading into a local list means an element that throws leaves the caller's params untouched.
  CTessaroPexStrParamList local;
  const size_t count = ListCount(*list);
  for (size_t i = 0; i < count; ++i) {
    // An object member counts by its size but cannot be indexed by position. A non-empty object
    // therefore throws at the first element, while an empty object reads as an empty list.
    const nlohmann::json& item = (*list)[i];
    CTessaroPexStrParam p;
    p.setKey(CTessaroPexUtility::utf8ToWide(CTessaroPexUtility::getString(item, "key")));
    p.setValue(CTessaroPexUtility::utf8ToWide(CTessaroPexUtility::getString(item, "value")));
    local.push_back(std::move(p));
  }
  params = std::move(local);
}

}  // namespace pexread
