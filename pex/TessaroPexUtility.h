#pragma once
// Static helpers of the Pex library: UTF-8 conversions at the JSON boundary,
// the typed JSON getters every request writer and response reader uses, and
// the application signature.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

class CTessaroPexUtility {
 public:
  CTessaroPexUtility() = delete;

  // Never fail: invalid input becomes U+FFFD.
  static std::string wideToUtf8(std::u16string_view text);
  static std::u16string utf8ToWide(std::string_view text);

  // Typed getters. A null key raises CTessaroPexNullPointerException; a
  // missing member or one of another kind raises
  // CTessaroPexJsonNodeNotFoundException. Numbers are JSON integers only.
  static std::string getString(const nlohmann::json& object, const char* key);
  static int32_t getInt(const nlohmann::json& object, const char* key);
  static uint32_t getUInt(const nlohmann::json& object, const char* key);
  static int64_t getInt64(const nlohmann::json& object, const char* key);
  static bool getBool(const nlohmann::json& object, const char* key);

  // True when `value` is a JSON integer that fits a signed 64-bit number;
  // an unsigned value above that range is out of range, never wrapped.
  static bool readInteger64(const nlohmann::json& value, int64_t& out);

  // The application signature of `source`: SHA-512 over the strict Base64
  // decoding of the source (padded with "0" to a multiple of 4) followed by
  // the decoded signature secret, as standard Base64 (88 characters).
  static std::u16string generateApplicationSignature(const std::u16string& source);
  // The same with an explicit secret (1024 Base64 characters), for callers
  // that verify signatures with a configured key.
  static std::u16string generateApplicationSignature(const std::u16string& source,
                                                     const std::u16string& secret);
  static std::vector<uint8_t> base64Decode(std::u16string_view text);
  static std::u16string base64Encode(const uint8_t* bytes, size_t length);
};
