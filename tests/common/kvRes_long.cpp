// A string table with texts around the loader's buffer sizes: text n has the
// length given below and repeats "abc...z". It also counts the lookups, so
// that a test can see how many passes the loader took.

#include <atomic>
#include <string>

#include "common/kvResTable.h"

namespace {

std::u16string Text(size_t length) {
  std::u16string text(length, u'\0');
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char16_t>(u'a' + i % 26);
  return text;
}

const std::u16string kTexts[] = {Text(254), Text(255), Text(256), Text(510), Text(511), Text(600)};

const kvres::Row kRows[] = {
    {1, kTexts[0].c_str()}, {2, kTexts[1].c_str()}, {3, kTexts[2].c_str()},
    {4, kTexts[3].c_str()}, {5, kTexts[4].c_str()}, {6, kTexts[5].c_str()},
};

std::atomic<int> g_calls{0};

int LoadCounted(uint32_t id, char16_t* buffer, int bufferMax) {
  ++g_calls;
  return kvres::LoadString(kRows, id, buffer, bufferMax);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int kvResLoadString(uint32_t id, char16_t* buffer,
                                                                      int bufferMax) {
  return LoadCounted(id, buffer, bufferMax);
}

extern "C" __attribute__((visibility("default"))) int kvResLongCalls() { return g_calls.load(); }
