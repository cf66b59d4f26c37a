/*
 * Keeps one replaceable instance for each of the three factories in an atomic pointer, and falls
 * back to a built-in instance whenever that pointer is null. Create routes a row to the uploader
 * or downloader factory by the row's direction and traces the call's entry and result. GetInstance
 * reads the pointer once, so a concurrent SetInstance yields either the old factory or the new
 * one. SetInstance swaps atomically and hands back what was in use before, so a test can restore
 * it by passing that back.
 */
#include "transfer/engine/CTessaroTransferFactory.h"

#include <atomic>

#include "transfer/engine/CTransportFileEntry.h"
#include "transfer/engine/EngineTrace.h"

namespace {

// Null stands for the built-in factory. A pointer stored here is not deleted by this code, so
// whoever sets it keeps it alive until another is set.
std::atomic<CTessaroTransferFactory*> g_factory{nullptr};
std::atomic<CTessaroUploaderFactory*> g_uploaderFactory{nullptr};
std::atomic<CTessaroDownloaderFactory*> g_downloaderFactory{nullptr};

// The built-in factories, made at their first use.
template <typename Factory>
Factory& BuiltIn() {
  // A function-local static, built on its first call (thread-safely, as C++11 requires) and kept
  // until program exit; each Factory type gets its own.
  static Factory factory;
  return factory;
}

}  // namespace

CTessaroTransferFactory* CTessaroTransferFactory::GetInstance() {
  CTessaroTransferFactory* factory = g_factory;
  return factory != nullptr ? factory : &BuiltIn<CTessaroTransferFactory>();
}

CTessaroTransferFactory* CTessaroTransferFactory::SetInstance(CTessaroTransferFactory* factory) {
  CTessaroTransferFactory* previous = g_factory.exchange(factory);
  // A previous null becomes the built-in's address, so SetInstance(test) followed by
  // SetInstance(returned) leaves in use whatever was in use before.
  return previous != nullptr ? previous : &BuiltIn<CTessaroTransferFactory>();
}

CTessaroTransfer* CTessaroTransferFactory::Create(CTransportFileEntry* row) {
  const engine_trace::Site site{u"CTessaroTransferFactory", u"Create"};
  engine_trace::Enter(site, __LINE__);
  if (row == nullptr) {
    engine_trace::Line(engine_trace::kError, site, __LINE__,
                       u"INVALID INPUT (CTessaroTransferFactory::Create.pEntry=NULL).");
    return engine_trace::Return(site, __LINE__, static_cast<CTessaroTransfer*>(nullptr));
  }
  CTessaroTransfer* transfer = nullptr;
  // A direction other than TRANSPORT_UPLOAD or TRANSPORT_DOWNLOAD leaves transfer null, which is
  // returned as is.
  if (row->m_nDirection == TRANSPORT_UPLOAD) {
    if (CTessaroUploaderFactory* uploads = CTessaroUploaderFactory::GetInstance()) {
      transfer = uploads->Create(row);
    }
  } else if (row->m_nDirection == TRANSPORT_DOWNLOAD) {
    if (CTessaroDownloaderFactory* downloads = CTessaroDownloaderFactory::GetInstance()) {
      transfer = downloads->Create(row);
    }
  }
  return engine_trace::Return(site, __LINE__, transfer);
}

CTessaroUploaderFactory* CTessaroUploaderFactory::GetInstance() {
  CTessaroUploaderFactory* factory = g_uploaderFactory;
  return factory != nullptr ? factory : &BuiltIn<CTessaroUploaderFactory>();
}

CTessaroUploaderFactory* CTessaroUploaderFactory::SetInstance(CTessaroUploaderFactory* factory) {
  CTessaroUploaderFactory* previous = g_uploaderFactory.exchange(factory);
  return previous != nullptr ? previous : &BuiltIn<CTessaroUploaderFactory>();
}

CTessaroDownloaderFactory* CTessaroDownloaderFactory::GetInstance() {
  CTessaroDownloaderFactory* factory = g_downloaderFactory;
  return factory != nullptr ? factory : &BuiltIn<CTessaroDownloaderFactory>();
}

CTessaroDownloaderFactory* CTessaroDownloaderFactory::SetInstance(
    CTessaroDownloaderFactory* factory) {
  CTessaroDownloaderFactory* previous = g_downloaderFactory.exchange(factory);
  return previous != nullptr ? previous : &BuiltIn<CTessaroDownloaderFactory>();
}
