#pragma once
// User texts by id, as the programs' message loader gives them. A text that
// cannot be loaded is empty.

#include <cstdint>
#include <string>

using PexUserTextSource = std::u16string (*)(uint32_t id);

// Replaces the source of user texts (null: the default source).
void PexSetUserTextSource(PexUserTextSource source);

std::u16string PexLoadUserText(uint32_t id);
