/*
 * Opens kvRes.<language>.so in the test program's folder, calls its string-load function for the
 * id into a 4096-unit buffer, keeps as many units as it reports (a negative count as none), and
 * closes the library again.
 */
#include "tests/support/res_text.h"

#include <dlfcn.h>

#include <algorithm>

#include "common/kvResTable.h"
#include "tests/support/test_env.h"

namespace testenv {

std::u16string ResText(const char* language, uint32_t id) {
  const std::string path = (BinDir() / (std::string("kvRes.") + language + ".so")).string();
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return {};
  std::u16string text;
  if (auto load = reinterpret_cast<KvResLoadStringFn>(::dlsym(library, kKvResLoadStringSymbol))) {
    char16_t buffer[4096];
    const int n = load(id, buffer, 4096);
    text.assign(buffer, static_cast<size_t>(std::max(0, n)));
  }
  ::dlclose(library);
  return text;
}

}  // namespace testenv
