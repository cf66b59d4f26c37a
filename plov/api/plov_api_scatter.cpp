// Scatter: many files down over one handle. The server sends one stream in
// which every piece of a child's data follows a child block header; the
// application reads it child by child in the order the server sends.

#include "platform/error.h"
#include "plov/api/plov_api_gather.h"
#include "plov/api/plov_api_init.h"
#include "plov/base/plov_log.h"
#include "plov/net/plov_net.h"

PLOV_MODULE(u"plov_api");

using namespace plov::api;

namespace {
constexpr uint32_t kNothingArrivedPauseMs = 16;
}

extern "C" HANDLE PLOVCreateFilesScatter(uint32_t count, const char16_t* const* urls,
                                         uint32_t desiredAccess, uint32_t shareMode,
                                         void* securityAttributes, uint32_t creationDisposition,
                                         uint32_t flagsAndAttributes, HANDLE templateFile,
                                         uint32_t* accepted, HANDLE* children, HANDLE options) {
  return CreateFiles(false, count, urls, desiredAccess, shareMode, securityAttributes,
                     creationDisposition, flagsAndAttributes, templateFile, accepted, children,
                     options);
}

extern "C" BOOL PLOVCreateNextFilesScatter(HANDLE previous, uint32_t count,
                                           const char16_t* const* urls, uint32_t desiredAccess,
                                           uint32_t shareMode, void* securityAttributes,
                                           uint32_t creationDisposition,
                                           uint32_t flagsAndAttributes, HANDLE templateFile,
                                           uint32_t* accepted, HANDLE* children, HANDLE options) {
  return CreateNextFiles(false, previous, count, urls, desiredAccess, shareMode, securityAttributes,
                         creationDisposition, flagsAndAttributes, templateFile, accepted, children,
                         options);
}

extern "C" BOOL PLOVReadFilesScatter(HANDLE handle, HANDLE child, void* buffer,
                                     uint32_t bytesToRead, uint32_t* bytesRead, void* overlapped) {
  PLOV_ENTER(u"0x%p, 0x%p, 0x%p, %u, 0x%p, 0x%p", handle, child, buffer, bytesToRead, bytesRead,
             overlapped);
  PLOV_DEBUG(u"PLOV[FC08]:Reading bytes (%s, 0x%p, 0x%p, %u).", kKindScatter, handle, child,
             bytesToRead);
  PLOVHandleGuard guard(handle);
  if (guard.error()) PLOV_FAIL(guard.error());
  if (!bytesRead || (!buffer && bytesToRead)) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *bytesRead = 0;
  PLOVContext* c = guard.context();
  {
    plov::sys::Guard g(c->filePointerLock);
    c->filePointerFlag = 0;
  }
  if (!c->scatter) PLOV_FAIL(platform::ERROR_INVALID_HANDLE);
  PLOVSubContext* found = FindChild(c, child);
  if (!found || !c->ring || !c->blocks || !c->protocol) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  const uint64_t seen = c->protocol->progress.Seen();
  if (!PLOVRequestToScatter(c)) PLOV_FAIL_KEEP();
  uint32_t copied = 0;
  if (bytesToRead &&
      !PLOVReadDataForReadFilesXxx(c, found, static_cast<uint8_t*>(buffer), bytesToRead, &copied))
    PLOV_FAIL_KEEP();
  // Nothing to copy yet: pause, but no longer than until a block arrives.
  if (copied == 0) c->protocol->progress.Wait(seen, kNothingArrivedPauseMs);
  // The receiving side passes over what the application consumed before
  // those blocks go (under the list's own lock; the polling thread drops
  // them too, on its own schedule).
  PLOVContextUpdateScatterReceiving(c);
  PLOVBufferListRemoveRead(c->blocks, nullptr);
  if (c->find) Delivered(c) += copied;
  *bytesRead = copied;
  PLOV_DEBUG(u"PLOV[FC09]:Bytes read (%s, 0x%p, 0x%p, %u).", kKindScatter, handle, child, copied);
  PLOV_RETURN(TRUE);
}

extern "C" BOOL PLOVQueryScatterStatus(HANDLE handle, HANDLE child, uint32_t* status) {
  return QueryChildStatus(kKindScatter, handle, child, status);
}

namespace {

// The size of a scatter child from the OPEN reply; a find handle has no
// child list and always fails.
BOOL ChildSize(HANDLE handle, HANDLE child, uint64_t* size) {
  PLOV_ENTER(u"0x%p, 0x%p, 0x%p", handle, child, size);
  PLOV_DEBUG(u"PLOV[FC0E]:Getting a file size (0x%p, 0x%p).", handle, child);
  PLOVHandleGuard guard(handle);
  if (guard.error()) PLOV_FAIL(guard.error());
  PLOVContext* c = guard.context();
  PLOVSubContext* found = c->find ? nullptr : FindChild(c, child);
  if (!found) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  *size = found->size;
  PLOV_INFO(u"PLOV[FC10]:A file size got (0x%p, 0x%p, %llu).", handle, child,
            (unsigned long long)*size);
  PLOV_RETURN(TRUE);
}

}  // namespace

extern "C" uint32_t PLOVGetFileSizeScatter(HANDLE handle, HANDLE child, uint32_t* sizeHigh) {
  uint64_t size = 0;
  if (!ChildSize(handle, child, &size)) return INVALID_FILE_SIZE;
  if (sizeHigh) *sizeHigh = uint32_t(size >> 32);
  // A low part that equals INVALID_FILE_SIZE is told apart by error 0.
  platform::SetLastError(0);
  return uint32_t(size);
}

extern "C" BOOL PLOVGetFileSizeScatterEx(HANDLE handle, HANDLE child, uint64_t* size) {
  if (!size) {
    platform::SetLastError(platform::ERROR_BAD_ARGUMENTS);
    return FALSE;
  }
  return ChildSize(handle, child, size);
}
