#pragma once
// The string-table libraries kvRes.ja.so and kvRes.en.so. Each one carries a
// single table of (id, text) rows and exports one C function that copies a
// text into the caller's buffer. The message loader (CkvMessage) loads them
// at run time by absolute path and looks the function up by name.

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {
// Copies the text of `id` into `buffer`: at most bufferMax - 1 units, then a
// terminator; a longer text is cut. Returns the number of units copied, 0 for
// an unknown id or when bufferMax < 1 or buffer is null.
typedef int (*KvResLoadStringFn)(uint32_t id, char16_t* buffer, int bufferMax);
}

// The exported name of that function.
inline constexpr char kKvResLoadStringSymbol[] = "kvResLoadString";

namespace kvres {

struct Row {
  uint32_t id;
  const char16_t* text;
};

// The lookup behind each library's export; rows need not be sorted.
template <std::size_t N>
int LoadString(const Row (&rows)[N], uint32_t id, char16_t* buffer, int bufferMax) {
  if (buffer == nullptr || bufferMax < 1) return 0;
  buffer[0] = u'\0';
  for (const Row& row : rows) {
    if (row.id != id) continue;
    std::size_t len = std::char_traits<char16_t>::length(row.text);
    std::size_t n = len < static_cast<std::size_t>(bufferMax - 1)
                        ? len
                        : static_cast<std::size_t>(bufferMax - 1);
    std::char_traits<char16_t>::copy(buffer, row.text, n);
    buffer[n] = u'\0';
    return static_cast<int>(n);
  }
  return 0;
}

}  // namespace kvres

// Defines the library's exported lookup over its table `rows`.
#define KVRES_DEFINE_LOOKUP(rows)                                        \
  extern "C" __attribute__((visibility("default"))) int kvResLoadString( \
      uint32_t id, char16_t* buffer, int bufferMax) {                    \
    return kvres::LoadString(rows, id, buffer, bufferMax);               \
  }
