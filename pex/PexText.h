#pragma once
// Decimal numbers as UTF-16 text, for dump and log texts.

#include <string>

#include "platform/text.h"

template <typename T>
std::u16string PexDecimal(T value) {
  return platform::Widen(std::to_string(value));
}
