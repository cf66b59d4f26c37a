/*
 * Keeps the process's notice sink in an atomic pointer that Set and Get share. Notify logs first,
 * then shows the text with the fixed caption.
 */
#include "transfer/engine/CTessaroEngineNotice.h"

#include <atomic>

#include "transfer/engine/EngineTrace.h"

namespace {
std::atomic<CTessaroEngineNotice*> g_notice{nullptr};
}  // namespace

void CTessaroEngineNotice::Set(CTessaroEngineNotice* notice) { g_notice = notice; }

CTessaroEngineNotice* CTessaroEngineNotice::Get() { return g_notice; }

void CTessaroEngineNotice::Notify(const std::u16string& text, uint32_t style) {
  engine_trace::Line(engine_trace::kInfo, {u"CTessaroEngineNotice", u"Notify"}, __LINE__,
                     u"NOTICE : %s", text);
  // The pointer is loaded once, so a concurrent Set(nullptr) cannot null it between the test and
  // the call.
  if (CTessaroEngineNotice* notice = g_notice) {
    notice->Show(text, std::u16string(kCaption), style);
  }
}
