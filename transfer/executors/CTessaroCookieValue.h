#pragma once
// The session cookie text of the request methods, split at its first "=".
// A text without "=" is both name and value.

#include <string>

class CTessaroCookieValue {
 public:
  explicit CTessaroCookieValue(std::u16string_view text);

  std::u16string GetName() const { return name_; }
  std::u16string GetValue() const { return value_; }

 private:
  std::u16string name_;
  std::u16string value_;
};
