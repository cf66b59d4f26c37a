#include "pex/PexUserText.h"

#include <atomic>

namespace {

std::atomic<PexUserTextSource> g_source{nullptr};

// Until the message loader is linked in, no text can be loaded.
std::u16string DefaultSource(uint32_t) { return {}; }

}  // namespace

void PexSetUserTextSource(PexUserTextSource source) { g_source.store(source); }

std::u16string PexLoadUserText(uint32_t id) {
  PexUserTextSource source = g_source.load();
  return source != nullptr ? source(id) : DefaultSource(id);
}
