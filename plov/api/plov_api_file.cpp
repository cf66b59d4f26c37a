// The file functions: open and re-open a remote file, read, write, size,
// position once, and close.

#include "plov/api/plov_api_file.h"

#include <cstring>
#include <new>

#include "platform/error.h"
#include "platform/url.h"
#include "plov/api/plov_api_init.h"
#include "plov/base/plov_log.h"
#include "plov/base/plov_tls.h"
#include "plov/base/plov_util.h"
#include "plov/context/plov_ctx_sys.h"
#include "plov/net/plov_net.h"

PLOV_MODULE(u"plov_api");

namespace {

constexpr uint32_t kNothingMovedPauseMs = 16;
constexpr uint32_t kCloseFirstPauseMs = 16;
constexpr uint32_t kClosePauseCapMs = 500;

const char16_t* UrlText(const char16_t* url) { return url ? url : u"(null)"; }

void DisposeFreed(PLOVContext* c) { PLOVContextDispose(c, 1); }

// The start offset of option 34 (0 when it is not set).
uint64_t StartOffset(const PLOVContext* c) {
  return c->options.openNumber == kPLOVNotSet64 ? 0 : c->options.openNumber;
}

// The bytes of the remote file that a download reads.
uint64_t LengthToRead(const PLOVContext* c) {
  uint64_t start = StartOffset(c);
  return c->fileSize > start ? c->fileSize - start : 0;
}

void ForbidSeek(PLOVContext* c) {
  plov::sys::Guard g(c->filePointerLock);
  c->filePointerFlag = 0;
}

// The state checks of the guard, asked again while a call waits.
uint32_t StateRefusal(PLOVContext* c) {
  uint8_t flag = 0;
  if (PLOVContextIsHandleTimedOut(c, &flag) && flag) return platform::ERROR_INTERNET_TIMEOUT;
  if (PLOVContextIsHandleShutdownByLocal(c, &flag) && flag) return platform::ERROR_INVALID_STATE;
  if (PLOVContextIsHandleShutdownByRemote(c, &flag) && flag) return platform::ERROR_INVALID_HANDLE;
  if (PLOVContextIsHandleShutdownByRemoteReset(c, &flag) && flag)
    return platform::ERROR_INVALID_HANDLE;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared steps

const PLOVOptions* PLOVApiSelectOptions(HANDLE options) {
  uint8_t found = 0;
  if (options && options != INVALID_HANDLE_VALUE &&
      PLOVOptionsRegistryHasOptions(options, &found) && found)
    return static_cast<const PLOVOptions*>(options);
  return PLOVProcessDefaults();
}

BOOL PLOVApiPrepareCaller() {
  if (!PLOVTlsAPICallerSetValue()) return FALSE;
  PLOVTlsAPICaller* record = nullptr;
  if (!PLOVTlsAPICallerGetValue(&record)) return FALSE;
  if (!record) {
    platform::SetLastError(platform::ERROR_INVALID_STATE);
    return FALSE;
  }
  return PLOVTlsAPICallerSetErrorSignalByRemote(record, nullptr);
}

PLOVContext* PLOVApiNewContext(const PLOVOptions* options, PLOVContext* previous) {
  if (!options) {
    platform::SetLastError(platform::ERROR_INVALID_STATE);
    return nullptr;
  }
  PLOVContext* c = PLOVContextNew();
  if (!c) return nullptr;
  if (!PLOVContextInitialize(c) || !PLOVContextConstruct(c, options, previous)) {
    uint32_t e = platform::GetLastError();
    delete c;  // construction released what it built
    platform::SetLastError(e);
    return nullptr;
  }
  return c;
}

void PLOVApiStoreCreateArguments(PLOVContext* c, uint32_t desiredAccess, uint32_t shareMode,
                                 void* securityAttributes, uint32_t creationDisposition,
                                 uint32_t flagsAndAttributes, HANDLE templateFile) {
  c->desiredAccess = desiredAccess;
  c->shareMode = shareMode;
  c->securityAttributes = securityAttributes;
  c->creationDisposition = creationDisposition;
  c->flagsAndAttributes = flagsAndAttributes;
  c->templateFile = templateFile;
  uint32_t mode = c->openMode & (kPLOVOpenMultiFile | kPLOVOpenFind);
  if (flagsAndAttributes & FILE_FLAG_SEQUENTIAL_SCAN) mode |= kPLOVOpenSequential;
  if (flagsAndAttributes & FILE_FLAG_RANDOM_ACCESS) mode |= kPLOVOpenRandomAccess;
  if (desiredAccess & GENERIC_READ) mode |= kPLOVOpenRead;
  if (desiredAccess & GENERIC_WRITE) mode |= kPLOVOpenWrite;
  mode |= creationDisposition << 16;
  c->openMode = mode;
  c->readHandle = (desiredAccess & GENERIC_READ) ? 1 : 0;
  c->writeHandle = (desiredAccess & GENERIC_WRITE) ? 1 : 0;
}

BOOL PLOVApiSplitUrl(PLOVContext* c, const char16_t* url) {
  PLOV_FN();
  if (!c || !url) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  platform::UrlParts parts;
  platform::UrlAsk ask;
  ask.user = ask.password = 0;
  ask.extra = 0;  // the path keeps its "?" and "#" parts
  bool cracked = platform::CrackUrl(std::u16string_view(url), parts, ask);
  if (cracked && parts.host.empty()) {
    platform::SetLastError(platform::ERROR_INTERNET_INVALID_URL);
    cracked = false;
  }
  if (!cracked) {
    uint32_t e = platform::GetLastError();
    PLOV_WARN(u"PLOV[FE03]:Cracking the input URL is failed.");
    platform::SetLastError(e);
    return FALSE;
  }
  PLOVFreeArray(c->url);
  PLOVFreeArray(c->hostName);
  PLOVFreeArray(c->objectName);
  PLOVFreeArray(c->scheme);
  c->url = c->hostName = c->objectName = c->scheme = nullptr;
  if (!PLOVMakeString(url, PLOVStringLength(url), &c->url) ||
      !PLOVMakeString(parts.host.c_str(), uint32_t(parts.host.size()), &c->hostName) ||
      !PLOVMakeString(parts.path.c_str(), uint32_t(parts.path.size()), &c->objectName) ||
      !PLOVMakeString(parts.scheme.c_str(), uint32_t(parts.scheme.size()), &c->scheme))
    return FALSE;
  if (!PLOVContextUrlEncodeObjectName(c)) return FALSE;
  c->secure = parts.scheme == u"plov" ? 0 : 1;
  c->port = parts.portGiven ? parts.port : (c->secure ? 443 : 80);
  return TRUE;
}

BOOL PLOVApiWaitUntilNoneLeft(PLOVContext* c, uint32_t (*left)(PLOVContext*), bool checkState) {
  uint32_t waiting = ~0u;
  uint32_t since = plov::sys::GetTickCount();
  for (;;) {
    // Taken before the count: whatever moves after it ends the pause.
    const uint64_t seen = c->protocol->progress.Seen();
    const uint32_t now = left(c);
    if (now == 0) return TRUE;
    if (PLOVContextIsCancelled(c)) {
      platform::SetLastError(platform::ERROR_CANCELLED);
      return FALSE;
    }
    // The handle's threads were stopped (its release, the library's
    // clean-up): nothing will move any more.
    if (c->stopRequested) {
      platform::SetLastError(platform::ERROR_OPERATION_ABORTED);
      return FALSE;
    }
    if (uint32_t refusal = checkState ? StateRefusal(c) : 0) {
      platform::SetLastError(refusal);
      return FALSE;
    }
    if (now != waiting) {
      waiting = now;
      since = plov::sys::GetTickCount();
    } else if (plov::sys::GetTickCount() - since > PLOVContextHandleTimeout(c)) {
      platform::SetLastError(platform::ERROR_INTERNET_TIMEOUT);
      return FALSE;
    }
    c->protocol->progress.Wait(seen, kNothingMovedPauseMs);
  }
}

// Waits until the server acknowledged every queued write block of the
// previous file, so that moving on to the next file loses none of it. An
// acknowledged block leaves the list before its request ends, so the wait
// ends with the request of the last one.
BOOL PLOVApiDrainWrites(PLOVContext* c) {
  PLOV_FN();
  if (!c->writeHandle || !c->blocks) return TRUE;
  if (!c->protocol) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  auto queued = [](PLOVContext* h) { return PLOVBufferListCount(h->blocks); };
  if (!PLOVApiWaitUntilNoneLeft(c, queued, true)) PLOV_FAIL_KEEP();
  return TRUE;
}

BOOL PLOVApiWaitMessagesAnswered(PLOVContext* c) {
  PLOV_FN();
  if (!c->outgoing) return TRUE;
  if (!c->protocol) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  auto queued = [](PLOVContext* h) {
    int32_t n = 0;
    // A count that cannot be read is taken as one still queued: the wait
    // then ends with the handle's time-out, never with a message lost.
    if (!PLOVMessagingQueueCount(h->outgoing, &n)) return 1u;
    return n > 0 ? uint32_t(n) : 0u;
  };
  if (!PLOVApiWaitUntilNoneLeft(c, queued, true)) PLOV_FAIL_KEEP();
  return TRUE;
}

void PLOVApiDiscardContext(PLOVContext* c) {
  if (!c) return;
  uint32_t e = platform::GetLastError();
  PLOVContextEndRequests(c);
  PLOVNetStop(c);
  PLOVContextDispose(c, 1);
  platform::SetLastError(e);
}

BOOL PLOVApiReleaseHandle(PLOVContext* c, uint8_t* registered) {
  uint8_t removed = 0;
  if (registered) *registered = 0;
  if (!PLOVSystemContextUnegisterContext(c, &removed)) return FALSE;
  if (registered) *registered = removed;
  if (!removed) return TRUE;
  // Nothing can read an answer of the handle's any more: its requests in
  // flight end now, so that letting it go never waits out a request the
  // server holds.
  PLOVContextEndRequests(c);
  BOOL stopped = PLOVNetStop(c);
  uint32_t e = platform::GetLastError();
  PLOVSystemContextDisposeWhenUnused(c, DisposeFreed);
  platform::SetLastError(e);
  return stopped;
}

void PLOVApiReleaseAfterSignal(PLOVContext* c) {
  // The registry entry is already gone: end its requests in flight (the
  // server has taken the shutdown, or its time to take it is over), stop
  // the handle's threads and free it once the calls still inside it have
  // returned.
  PLOVContextEndRequests(c);
  PLOVNetStop(c);
  PLOVSystemContextDisposeWhenUnused(c, DisposeFreed);
}

// ---------------------------------------------------------------------------
// Opening

extern "C" HANDLE PLOVCreateFile(const char16_t* url, uint32_t desiredAccess, uint32_t shareMode,
                                 void* securityAttributes, uint32_t creationDisposition,
                                 uint32_t flagsAndAttributes, HANDLE templateFile, HANDLE options) {
  PLOV_ENTER(u"%s, %u, %u, 0x%p, %u, %u, 0x%p, 0x%p", UrlText(url), desiredAccess, shareMode,
             securityAttributes, creationDisposition, flagsAndAttributes, templateFile, options);
  auto fail = [&](uint32_t code) {
    plov::log::FailLine(kPlovModule, plov_fn_.c_str(), __LINE__, code);
    return INVALID_HANDLE_VALUE;
  };
  PLOV_INFO(u"PLOV[FC02]:Connecting (%s, new, %s, %u, %u, %u, %u).", u"seq", UrlText(url),
            desiredAccess, creationDisposition, flagsAndAttributes, 1u);
  if (!PLOVSystemContextIsInitialized()) {
    PLOV_WARN(u"PLOV[FE00]:System context is not initialized.");
    return fail(platform::ERROR_INVALID_STATE);
  }
  if (!PLOVApiPrepareCaller()) return fail(platform::GetLastError());
  if (!url) return fail(platform::ERROR_BAD_ARGUMENTS);
  PLOVContext* c = PLOVApiNewContext(PLOVApiSelectOptions(options), nullptr);
  if (!c) return fail(platform::GetLastError());
  PLOVApiStoreCreateArguments(c, desiredAccess, shareMode, securityAttributes, creationDisposition,
                              flagsAndAttributes, templateFile);
  if (!PLOVApiSplitUrl(c, url) || !PLOVSetupConnection(0, c) || !PLOVStartPollingThread(c) ||
      !PLOVSystemContextRegisterContext(c)) {
    uint32_t e = platform::GetLastError();
    PLOVApiDiscardContext(c);
    return fail(e);
  }
  PLOV_INFO(u"PLOV[FC03]:Connected (%s, new, 0x%p, %d, %s, %u, %u, %u, %u).", u"seq", c,
            c->descriptor.load(), url, desiredAccess, creationDisposition, flagsAndAttributes, 1u);
  PLOV_RETURN_PTR(static_cast<HANDLE>(c));
}

extern "C" BOOL PLOVCreateNextFile(HANDLE previous, const char16_t* url, uint32_t desiredAccess,
                                   uint32_t shareMode, void* securityAttributes,
                                   uint32_t creationDisposition, uint32_t flagsAndAttributes,
                                   HANDLE templateFile, HANDLE options) {
  PLOV_ENTER(u"0x%p, %s, %u, %u, 0x%p, %u, %u, 0x%p, 0x%p", previous, UrlText(url), desiredAccess,
             shareMode, securityAttributes, creationDisposition, flagsAndAttributes, templateFile,
             options);
  PLOV_INFO(u"PLOV[FC04]:Connecting (%s, re-use, 0x%p, %s, %u, %u, %u, %u).", u"seq", previous,
            UrlText(url), desiredAccess, creationDisposition, flagsAndAttributes, 1u);
  if (PLOVSystemContextIsInitialized() && !PLOVApiPrepareCaller()) PLOV_FAIL_KEEP();
  PLOVHandleGuard guard(previous);
  if (guard.error()) return FALSE;
  PLOVContext* prev = guard.context();
  if (!url) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (prev->descriptor.load() <= 0) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  PLOVContext* next = PLOVApiNewContext(PLOVApiSelectOptions(options), prev);
  if (!next) PLOV_FAIL_KEEP();
  PLOVApiStoreCreateArguments(next, desiredAccess, shareMode, securityAttributes,
                              creationDisposition, flagsAndAttributes, templateFile);
  // The previous file goes only once the server holds every block of it
  // and has answered every message queued on it.
  if (!PLOVApiSplitUrl(next, url) || !PLOVPrepareToClose(prev) || !PLOVApiDrainWrites(prev) ||
      !PLOVApiWaitMessagesAnswered(prev) || !PLOVSetupConnection(prev->descriptor.load(), next) ||
      !PLOVNetStop(prev)) {
    uint32_t e = platform::GetLastError();
    PLOVApiDiscardContext(next);
    PLOV_FAIL(e);
  }
  // The handle value stays: the previous file's resources go, and the new
  // context's record takes the place of the old one. The record holds only
  // plain values, pointers and lock-free atomics, so a byte copy moves it.
  PLOVContextDispose(prev, 0);
  std::memcpy(static_cast<void*>(prev), static_cast<const void*>(next), sizeof(PLOVContext));
  ::operator delete(static_cast<void*>(next));
  if (!PLOVStartPollingThread(prev)) {
    uint32_t e = platform::GetLastError();
    PLOVApiReleaseHandle(prev, nullptr);
    PLOV_FAIL(e);
  }
  PLOV_INFO(u"PLOV[FC05]:Connected (%s, re-use, 0x%p, %s, %u, %u, %u, %u).", u"seq", prev, url,
            desiredAccess, creationDisposition, flagsAndAttributes, 1u);
  PLOV_RETURN(TRUE);
}

// ---------------------------------------------------------------------------
// Reading and writing

extern "C" BOOL PLOVReadFile(HANDLE file, void* buffer, uint32_t bytesToRead, uint32_t* bytesRead,
                             void* overlapped) {
  PLOV_ENTER(u"0x%p, 0x%p, %u, 0x%p, 0x%p", file, buffer, bytesToRead, bytesRead, overlapped);
  PLOV_DEBUG(u"PLOV[FC08]:Reading bytes (%s, 0x%p, 0x%p, %u).", u"seq", file, nullptr, bytesToRead);
  PLOVHandleGuard guard(file);
  if (guard.error()) return FALSE;
  PLOVContext* c = guard.context();
  if (!bytesRead || (!buffer && bytesToRead)) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *bytesRead = 0;
  // A handle opened for writing only has nothing to read.
  if (!c->readHandle) PLOV_FAIL(platform::ERROR_ACCESS_DENIED);
  ForbidSeek(c);
  if (!c->ring || !c->blocks || !c->protocol) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  const uint64_t seen = c->protocol->progress.Seen();
  if (!PLOVRequestToRead(c, LengthToRead(c))) PLOV_FAIL_KEEP();
  uint32_t copied = 0;
  if (bytesToRead &&
      !PLOVReadDataForReadFile(c, static_cast<uint8_t*>(buffer), bytesToRead, &copied))
    PLOV_FAIL_KEEP();
  // Nothing to copy yet: pause, but no longer than until a block arrives.
  if (copied == 0) c->protocol->progress.Wait(seen, kNothingMovedPauseMs);
  // Consumed blocks go now; the list has its own lock (the polling thread
  // drops them too, on its own schedule).
  PLOVBufferListRemoveRead(c->blocks, nullptr);
  *bytesRead = copied;
  PLOV_DEBUG(u"PLOV[FC09]:Bytes read (%s, 0x%p, 0x%p, %u).", u"seq", file, nullptr, copied);
  PLOV_RETURN(TRUE);
}

extern "C" BOOL PLOVWriteFile(HANDLE file, const void* buffer, uint32_t bytesToWrite,
                              uint32_t* bytesWritten, void* overlapped) {
  PLOV_ENTER(u"0x%p, 0x%p, %u, 0x%p, 0x%p", file, buffer, bytesToWrite, bytesWritten, overlapped);
  PLOV_DEBUG(u"PLOV[FC06]:Writing bytes (%s, 0x%p, 0x%p, %u).", u"seq", file, nullptr,
             bytesToWrite);
  PLOVHandleGuard guard(file);
  if (guard.error()) return FALSE;
  PLOVContext* c = guard.context();
  if (!bytesWritten || (!buffer && bytesToWrite)) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *bytesWritten = 0;
  // Blocks written to a reading handle would be refused by the server and
  // retried for ever.
  if (!c->writeHandle) PLOV_FAIL(platform::ERROR_ACCESS_DENIED);
  ForbidSeek(c);
  if (!c->ring) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  uint32_t written = 0;
  if (bytesToWrite) {
    plov::sys::Guard g(c->writeLock);
    if (!PLOVWriteToBuffer(c, static_cast<const uint8_t*>(buffer), bytesToWrite, &written, 0))
      PLOV_FAIL_KEEP();
  }
  *bytesWritten = written;
  PLOV_DEBUG(u"PLOV[FC07]:Bytes written (%s, 0x%p, 0x%p, %u).", u"seq", file, nullptr, written);
  PLOV_RETURN(TRUE);
}

// ---------------------------------------------------------------------------
// Size and position

extern "C" uint32_t PLOVGetFileSize(HANDLE file, uint32_t* sizeHigh) {
  PLOV_ENTER(u"0x%p, 0x%p", file, sizeHigh);
  PLOV_DEBUG(u"PLOV[FC0E]:Getting a file size (0x%p, 0x%p).", file, nullptr);
  PLOVHandleGuard guard(file);
  if (guard.error()) return INVALID_FILE_SIZE;
  uint64_t size = guard.context()->fileSize;
  uint32_t high = uint32_t(size >> 32);
  if (sizeHigh) *sizeHigh = high;
  PLOV_INFO(u"PLOV[FC0F]:A file size got (0x%p, 0x%p, %u, %u).", file, nullptr,
            sizeHigh ? high : 0u, uint32_t(size));
  // A size whose low part looks like the failure value is told apart by a
  // last error of 0.
  platform::SetLastError(0);
  PLOV_RETURN(uint32_t(size));
}

extern "C" BOOL PLOVGetFileSizeEx(HANDLE file, int64_t* size) {
  PLOV_ENTER(u"0x%p, 0x%p", file, size);
  PLOV_DEBUG(u"PLOV[FC0E]:Getting a file size (0x%p, 0x%p).", file, nullptr);
  if (!size) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOVHandleGuard guard(file);
  if (guard.error()) return FALSE;
  *size = int64_t(guard.context()->fileSize);
  PLOV_INFO(u"PLOV[FC10]:A file size got (0x%p, 0x%p, %lld).", file, nullptr,
            static_cast<long long>(*size));
  PLOV_RETURN(TRUE);
}

namespace {

// Positions a reading handle before its first read: the server is told the
// new position and may correct it. Returns false with the last error set.
bool Seek(PLOVContext* c, int64_t distance, uint64_t* position) {
  plov::sys::Guard g(c->filePointerLock);
  if (!c->filePointerFlag) {
    platform::SetLastError(platform::ERROR_INVALID_STATE);
    return false;
  }
  if (c->writeHandle || distance < 0) {
    platform::SetLastError(platform::ERROR_BAD_ARGUMENTS);
    return false;
  }
  uint64_t at = c->nextSequence + uint64_t(distance);
  int32_t code = -1;
  if (!PLOVSetFilePointerBlock(c, &at, &code)) return false;
  c->nextSequence = at;
  c->applicationPosition = at;
  *position = at;
  return true;
}

}  // namespace

extern "C" uint32_t PLOVSetFilePointer(HANDLE file, int32_t distanceLow, int32_t* distanceHigh,
                                       uint32_t moveMethod) {
  PLOV_ENTER(u"0x%p, %d, 0x%p, %u", file, distanceLow, distanceHigh, moveMethod);
  auto fail = [&](uint32_t code) {
    plov::log::FailLine(kPlovModule, plov_fn_.c_str(), __LINE__, code);
    return INVALID_SET_FILE_POINTER;
  };
  PLOVHandleGuard guard(file);
  if (guard.error()) return INVALID_SET_FILE_POINTER;
  // The low part is taken as a non-negative 31-bit value, the high part as
  // a non-negative one.
  if (distanceLow < 0 || (distanceHigh && *distanceHigh < 0))
    return fail(platform::ERROR_BAD_ARGUMENTS);
  int64_t distance = distanceLow;
  if (distanceHigh) distance |= int64_t(*distanceHigh) << 32;
  uint64_t position = 0;
  if (!Seek(guard.context(), distance, &position)) return fail(platform::GetLastError());
  if (distanceHigh) *distanceHigh = int32_t(position >> 32);
  platform::SetLastError(0);
  PLOV_RETURN(uint32_t(position));
}

extern "C" BOOL PLOVSetFilePointerEx(HANDLE file, int64_t distance, int64_t* newPosition,
                                     uint32_t moveMethod) {
  PLOV_ENTER(u"0x%p, %lld, 0x%p, %u", file, static_cast<long long>(distance), newPosition,
             moveMethod);
  PLOVHandleGuard guard(file);
  if (guard.error()) return FALSE;
  uint64_t position = 0;
  if (!Seek(guard.context(), distance, &position)) PLOV_FAIL_KEEP();
  if (newPosition) *newPosition = int64_t(position);
  PLOV_RETURN(TRUE);
}

// ---------------------------------------------------------------------------
// Closing

extern "C" BOOL PLOVCloseHandle(HANDLE file) {
  PLOV_ENTER(u"0x%p", file);
  PLOVHandleGuard guard(file);
  if (guard.error()) return FALSE;
  PLOVContext* c = guard.context();
  PLOV_DEBUG(u"PLOV[FC1B]:Closing a handle (0x%p).", file);
  if (!PLOVPrepareToClose(c)) PLOV_FAIL_KEEP();
  uint32_t pause = kCloseFirstPauseMs;
  // The server answers "not yet" while data is missing; the wait ends with
  // the handle's time-out when no block moves for that long.
  uint32_t left = c->blocks ? PLOVBufferListCount(c->blocks) : 0;
  uint32_t since = plov::sys::GetTickCount();
  // Text messages still queued (a folder to create, say) go out before the
  // close: the polling thread keeps sending them, and the CLOSE waits until
  // the server has acknowledged them all, for at most the handle time-out.
  const uint32_t closeStart = since;
  for (;;) {
    // Taken before the checks: a message or block acknowledged after them
    // ends the pause below at once.
    const uint64_t seen = c->protocol->progress.Seen();
    if (PLOVContextIsCancelled(c)) PLOV_FAIL(platform::ERROR_CANCELLED);
    uint8_t flag = 0;
    if (PLOVContextIsHandleTimedOut(c, &flag) && flag) PLOV_FAIL(platform::ERROR_INTERNET_TIMEOUT);
    if (PLOVContextIsHandleShutdownByLocal(c, &flag) && flag) {
      PLOV_WARN(u"PLOV[FE06]:The input handle is already shutdown by local application (0x%p).",
                file);
      PLOV_FAIL(platform::ERROR_INVALID_STATE);
    }
    if (PLOVContextIsHandleShutdownByRemote(c, &flag) && flag) {
      PLOV_WARN(u"PLOV[FE07]:The input handle is already shutdown by remote application (0x%p).",
                file);
      PLOV_FAIL(platform::ERROR_INVALID_HANDLE);
    }
    if (PLOVContextIsHandleShutdownByRemoteReset(c, &flag) && flag) {
      PLOV_WARN(
          u"PLOV[FE0D]:The input handle is already shutdown as a reset by remote system (0x%p).",
          file);
      PLOV_FAIL(platform::ERROR_INVALID_HANDLE);
    }
    int32_t queued = 0;
    if (c->outgoing && PLOVMessagingQueueCount(c->outgoing, &queued) && queued > 0) {
      if (plov::sys::GetTickCount() - closeStart > PLOVContextHandleTimeout(c)) {
        PLOV_WARN(u"PLOV[FE01]:The input handle is timed out (0x%p).", file);
        PLOV_FAIL(platform::ERROR_INTERNET_TIMEOUT);
      }
      c->protocol->progress.Wait(seen, pause);
      pause = pause * 2 > kClosePauseCapMs ? kClosePauseCapMs : pause * 2;
      continue;
    }
    // CLOSE holds back the handle's other requests while it is on its way,
    // so an upload sends it once every block has been taken.
    uint32_t now = c->blocks ? PLOVBufferListCount(c->blocks) : 0;
    bool blocksLeft = c->writeHandle && now != 0;
    if (!blocksLeft) {
      uint8_t done = 0;
      int32_t status = -1;
      PLOVCloseBlock(c, &done, &status);
      if (done) break;
      if (status == 303) PLOV_FAIL(platform::ERROR_INTERNET_CONNECTION_RESET);
      now = c->blocks ? PLOVBufferListCount(c->blocks) : 0;
    }
    if (now != left) {
      left = now;
      since = plov::sys::GetTickCount();
    } else if (plov::sys::GetTickCount() - since > PLOVContextHandleTimeout(c)) {
      PLOV_FAIL(platform::ERROR_INTERNET_TIMEOUT);
    }
    if (blocksLeft) {
      c->protocol->progress.Wait(seen, kCloseFirstPauseMs);
      continue;
    }
    PLOVContextPause(c, pause);
    pause = pause * 2 > kClosePauseCapMs ? kClosePauseCapMs : pause * 2;
  }
  if (!PLOVApiReleaseHandle(c, nullptr)) PLOV_FAIL_KEEP();
  PLOV_INFO(u"PLOV[FC1C]:Closing a handle is done (0x%p).", file);
  PLOV_RETURN(TRUE);
}
