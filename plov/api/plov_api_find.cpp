// Find: a scatter handle opened on one URL that names a server folder. The
// server lists the folder's files one by one, each announced by a header
// that carries its attributes, times, size and relative name, followed by
// its data.

#include <cstring>
#include <string>

#include "platform/error.h"
#include "platform/safejoin.h"
#include "plov/api/plov_api_file.h"
#include "plov/api/plov_api_gather.h"
#include "plov/api/plov_api_init.h"
#include "plov/base/plov_log.h"
#include "plov/base/plov_tls.h"
#include "plov/base/plov_util.h"
#include "plov/context/plov_ctx_sys.h"
#include "plov/net/plov_net.h"

PLOV_MODULE(u"plov_api");

using namespace plov::api;

namespace {

constexpr uint32_t kFindOpenMode =
    kPLOVOpenSequential | kPLOVOpenFind | kPLOVOpenRead | (OPEN_EXISTING << 16);
constexpr uint32_t kWaitPauseMs = 16;
constexpr uint32_t kSkipPiece = 8192;

const char16_t* Text(const char16_t* s) { return s ? s : u"(null)"; }

bool EndReached(PLOVContext* c) {
  plov::sys::Guard g(c->scatterLock);
  return c->endingSequence != kPLOVNotSet64 && c->applicationPosition >= c->endingSequence;
}

// FALSE with the reason when the handle can no longer move data, or its
// caller no longer waits for it (cancelled).
BOOL Alive(PLOVContext* c) {
  if (PLOVContextIsCancelled(c)) {
    platform::SetLastError(platform::ERROR_CANCELLED);
    return FALSE;
  }
  uint8_t flag = 0;
  if ((PLOVContextIsHandleShutdownByRemote(c, &flag) && flag) ||
      (PLOVContextIsHandleShutdownByRemoteReset(c, &flag) && flag)) {
    platform::SetLastError(platform::ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (PLOVContextIsHandleTimedOut(c, &flag) && flag) {
    platform::SetLastError(platform::ERROR_INTERNET_TIMEOUT);
    return FALSE;
  }
  return TRUE;
}

// Reads and drops what the application has not read of the current file.
BOOL SkipRest(PLOVContext* c) {
  PLOV_ENTER(u"0x%p", c);
  uint8_t scratch[kSkipPiece];
  while (c->currentChild && c->currentChild->size > Delivered(c)) {
    if (!Alive(c)) PLOV_FAIL_KEEP();
    HANDLE child = PLOVCreateFindFileScatter(c);
    if (child == INVALID_HANDLE_VALUE) PLOV_FAIL_KEEP();
    uint64_t left = c->currentChild->size - Delivered(c);
    uint32_t read = 0;
    if (!PLOVReadFilesScatter(c, child, scratch, uint32_t(std::min<uint64_t>(left, kSkipPiece)),
                              &read, nullptr))
      PLOV_FAIL_KEEP();
  }
  PLOV_RETURN(TRUE);
}

// Passes the current file over with its data and tells the calling
// thread's record its name.
BOOL PassOver(PLOVContext* c, std::u16string_view name) {
  PLOVTlsAPICaller* record = nullptr;
  if (PLOVTlsAPICallerGetValue(&record)) PLOVTlsAPICallerAddPassedOver(record, name);
  return SkipRest(c);
}

// A name that starts with one separator is meant below the folder as well:
// the separator goes.
void DropLeadingSeparator(PLOVFindData* found) {
  char16_t* name = found->cFileName;
  if (name[0] != u'/' && name[0] != u'\\') return;
  size_t n = 0;
  while (n + 1 < PLOV_MAX_PATH && name[n + 1]) ++n;
  std::memmove(name, name + 1, sizeof(char16_t) * n);
  name[n] = 0;
}

// Parses the stream up to the next file header. A file whose name would
// leave the folder it is saved into is passed over with its data, and its
// name is told to the calling thread's record. FALSE with endError at the
// end of the stream.
BOOL FindLoop(PLOVContext* c, PLOVFindData* found, uint32_t endError) {
  PLOV_ENTER(u"0x%p, 0x%p, %u", c, found, endError);
  for (;;) {
    if (EndReached(c)) PLOV_FAIL(endError);
    if (!PLOVRequestToScatter(c)) PLOV_FAIL_KEEP();
    uint8_t needMore = 1;
    if (!PLOVFindNext(c, found, &needMore)) PLOV_FAIL_KEEP();
    if (needMore) {
      if (!Alive(c)) PLOV_FAIL_KEEP();
      PLOVContextPause(c, kWaitPauseMs);
      continue;
    }
    // The file's data starts where its header says: at the start offset of
    // option 34 for a resumed file, else at 0. Taking it from the header
    // keeps the count right even when the server starts elsewhere.
    Delivered(c) = c->readParser->offset;
    // The record holds at most 259 units and stops at a NUL: a name that
    // does not fit it whole is never handed out cut, where it could name
    // another item's file; it is passed over like an unsafe one.
    // NULs that only end the name are a terminator, not part of it.
    const char16_t* sent = c->readParser->name ? c->readParser->name : u"";
    std::u16string_view full(sent, c->readParser->name ? c->readParser->nameLength : 0);
    while (!full.empty() && full.back() == u'\0') full.remove_suffix(1);
    if (full.find(u'\0') != std::u16string_view::npos) {
      PLOV_WARN(u"PLOV[FE0F]:A found file is passed over since its name holds a NUL (%s, %u).",
                found->cFileName, unsigned(full.size()));
      if (!PassOver(c, full)) PLOV_FAIL_KEEP();
      continue;
    }
    if (full.size() > PLOV_MAX_PATH - 1) {
      PLOV_WARN(
          u"PLOV[FE10]:A found file is passed over since its name is longer than %u units "
          u"(%s, %u).",
          unsigned(PLOV_MAX_PATH - 1), found->cFileName, unsigned(full.size()));
      if (!PassOver(c, full)) PLOV_FAIL_KEEP();
      continue;
    }
    // The same rule as every name from a server: an absolute name, or one
    // with a drive or ".." part, is never handed out.
    std::u16string relative;
    platform::SafeName verdict = platform::SafeRelativePath(full, relative);
    if (verdict == platform::SafeName::kOk) {
      DropLeadingSeparator(found);
      break;
    }
    PLOV_WARN(u"PLOV[FE0E]:A found file is passed over since its name is not safe (%s, %d).",
              found->cFileName, int(verdict));
    if (!PassOver(c, full)) PLOV_FAIL_KEEP();
  }
  // Consumed blocks go under the list's own lock (the polling thread drops
  // them too, on its own schedule).
  PLOVBufferListRemoveRead(c->blocks, nullptr);
  PLOV_RETURN(TRUE);
}

// A find starts with no name passed over.
void ForgetPassedOver() {
  PLOVTlsAPICaller* record = nullptr;
  if (PLOVTlsAPICallerGetValue(&record)) PLOVTlsAPICallerClearPassedOver(record);
}

// Marks a context as a find handle: reading, sequential, with the header
// parsers of a scatter stream.
BOOL SetFindMode(PLOVContext* c) {
  c->openMode = kFindOpenMode;
  c->scatter = 1;
  c->find = 1;
  c->readParser = PLOVSubBufferHeaderNew();
  c->receiveParser = PLOVSubBufferHeaderNew();
  if (!c->readParser || !c->receiveParser) {
    platform::SetLastError(platform::ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  PLOVSubBufferHeaderInitToParse(c->readParser);
  PLOVSubBufferHeaderInitToParse(c->receiveParser);
  return TRUE;
}

PLOVContext* MakeFindContext(const char16_t* url, HANDLE options, PLOVContext* previous) {
  PLOVContext* c = MakeContext(url, GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_SEQUENTIAL_SCAN, nullptr, options, previous);
  if (c && !SetFindMode(c)) {
    ReleaseFailedContext(c, false);
    return nullptr;
  }
  return c;
}

}  // namespace

extern "C" HANDLE PLOVFindFirstFileScatter(const char16_t* url, PLOVFindData* findData,
                                           HANDLE options) {
  PLOV_ENTER(u"%s, 0x%p, 0x%p", Text(url), findData, options);
  auto refuse = [&](uint32_t e) {
    plov::log::FailLine(kPlovModule, plov_fn_.c_str(), __LINE__, e);
    return INVALID_HANDLE_VALUE;
  };
  PLOV_INFO(u"PLOV[FC02]:Connecting (%s, new, %s, %u, %u, %u, %u).", kKindFind, Text(url), 0u, 0u,
            0u, 1u);
  if (!PLOVSystemContextIsInitialized()) return refuse(platform::ERROR_INVALID_STATE);
  if (!PLOVApiPrepareCaller()) return refuse(platform::GetLastError());
  ForgetPassedOver();
  if (!url || !findData) return refuse(platform::ERROR_BAD_ARGUMENTS);
  PLOVContext* c = MakeFindContext(url, options, nullptr);
  if (!c) return refuse(platform::GetLastError());
  if (!PLOVSetupConnection(0, c) || !PLOVStartPollingThread(c)) {
    uint32_t e = platform::GetLastError();
    ReleaseFailedContext(c, false);
    return refuse(e);
  }
  if (!PLOVSystemContextRegisterContext(c)) {
    uint32_t e = platform::GetLastError();
    ReleaseFailedContext(c, false);
    return refuse(e);
  }
  if (!FindLoop(c, findData, platform::ERROR_FILE_NOT_FOUND)) {
    uint32_t e = platform::GetLastError();
    ReleaseFailedContext(c, true);
    return refuse(e);
  }
  PLOV_INFO(u"PLOV[FC03]:Connected (%s, new, 0x%p, %d, %s, %u, %u, %u, %u).", kKindFind, c,
            c->descriptor.load(), Text(url), 0u, 0u, 0u, 1u);
  PLOV_RETURN_PTR(static_cast<HANDLE>(c));
}

extern "C" BOOL PLOVFindNextFirstFileScatter(HANDLE previous, const char16_t* url,
                                             PLOVFindData* findData, HANDLE options) {
  PLOV_ENTER(u"0x%p, %s, 0x%p, 0x%p", previous, Text(url), findData, options);
  PLOV_INFO(u"PLOV[FC04]:Connecting (%s, re-use, 0x%p, %s, %u, %u, %u, %u).", kKindFind, previous,
            Text(url), 0u, 0u, 0u, 1u);
  if (PLOVSystemContextIsInitialized() && !PLOVApiPrepareCaller()) PLOV_FAIL_KEEP();
  ForgetPassedOver();
  PLOVHandleGuard guard(previous);
  if (guard.error()) PLOV_FAIL(guard.error());
  if (!url || !findData) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOVContext* old = guard.context();
  int32_t descriptor = old->descriptor.load();
  if (descriptor <= 0) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  PLOVContext* c = MakeFindContext(url, options, old);
  if (!c) PLOV_FAIL_KEEP();
  if (!PLOVPrepareToClose(old) || !PLOVApiWaitMessagesAnswered(old) ||
      !PLOVSetupConnection(descriptor, c) || !PLOVNetStop(old)) {
    ReleaseFailedContext(c, false);
    PLOV_FAIL_KEEP();
  }
  ReplaceContext(old, c);
  if (!PLOVStartPollingThread(old) || !FindLoop(old, findData, platform::ERROR_FILE_NOT_FOUND)) {
    ReleaseFailedContext(old, true);
    PLOV_FAIL_KEEP();
  }
  PLOV_INFO(u"PLOV[FC05]:Connected (%s, re-use, 0x%p, %s, %u, %u, %u, %u).", kKindFind, old,
            Text(url), 0u, 0u, 0u, 1u);
  PLOV_RETURN(TRUE);
}

extern "C" BOOL PLOVFindNextFileScatter(HANDLE find, PLOVFindData* findData) {
  PLOV_ENTER(u"0x%p, 0x%p", find, findData);
  PLOVHandleGuard guard(find);
  if (guard.error()) PLOV_FAIL(guard.error());
  if (!findData) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOVContext* c = guard.context();
  if (!c->find) PLOV_FAIL(platform::ERROR_INVALID_HANDLE);
  if (!SkipRest(c)) PLOV_FAIL_KEEP();
  if (EndReached(c)) PLOV_FAIL(platform::ERROR_NO_MORE_FILES);
  if (!FindLoop(c, findData, platform::ERROR_NO_MORE_FILES)) PLOV_FAIL_KEEP();
  PLOV_RETURN(TRUE);
}

extern "C" HANDLE PLOVCreateFindFileScatter(HANDLE find) {
  PLOV_ENTER(u"0x%p", find);
  auto refuse = [&](uint32_t e) {
    plov::log::FailLine(kPlovModule, plov_fn_.c_str(), __LINE__, e);
    return INVALID_HANDLE_VALUE;
  };
  PLOVHandleGuard guard(find);
  if (guard.error()) return refuse(guard.error());
  PLOVContext* c = guard.context();
  if (!c->find || !c->currentChild) return refuse(platform::ERROR_INVALID_STATE);
  PLOV_RETURN_PTR(static_cast<HANDLE>(c->currentChild));
}
