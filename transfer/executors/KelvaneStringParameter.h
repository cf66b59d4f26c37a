#pragma once
// One reply or request line split into name and value at the first ":".
// Nothing is trimmed; a line without ":" is both name and value.

#include <string>

class KelvaneStringParameter {
 public:
  KelvaneStringParameter() = default;
  explicit KelvaneStringParameter(std::u16string_view line);

  std::u16string GetName() const { return name_; }
  std::u16string GetValue() const { return value_; }
  void SetValue(std::u16string_view value) { value_ = std::u16string(value); }

 private:
  std::u16string name_;
  std::u16string value_;
};
