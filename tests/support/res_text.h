#pragma once
// A user text read straight from a string-table library beside the test
// program (kvRes.en.so, kvRes.ja.so), without the message loader: what the
// programs must show for an id.

#include <cstdint>
#include <string>

namespace testenv {

// The text `id` of "kvRes.<language>.so"; empty when the library or the id
// is missing.
std::u16string ResText(const char* language, uint32_t id);

}  // namespace testenv
