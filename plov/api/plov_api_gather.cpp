// Gather: many files up over one handle. Every write puts a 20-byte child
// block header and the data into the handle's stream; every ended child
// puts an end header (length 0, top bit set when abandoned). Also the open
// steps that gather, scatter and find share.

#include "plov/api/plov_api_gather.h"

#include <cstring>
#include <new>
#include <string>

#include "platform/error.h"
#include "platform/url.h"
#include "plov/api/plov_api_file.h"
#include "plov/api/plov_api_init.h"
#include "plov/base/plov_log.h"
#include "plov/base/plov_tls.h"
#include "plov/base/plov_util.h"
#include "plov/context/plov_ctx_sys.h"
#include "plov/net/plov_net.h"

PLOV_MODULE(u"plov_api");

namespace plov::api {

namespace {

// Access bits a multi-file open is judged by; SetMultiFileMode requires exactly GENERIC_WRITE
// within them for gather and exactly GENERIC_READ for scatter, so asking for both is refused,
// while bits outside this mask are ignored.
constexpr uint32_t kAllAccess = GENERIC_READ | GENERIC_WRITE;

// Puts "(null)" in place of a null string so the log lines never pass a null pointer for a %s
// field.
const char16_t* Text(const char16_t* s) { return s ? s : u"(null)"; }

// The children that were ended and are not yet confirmed by the server.
uint32_t ChildrenEnding(PLOVContext* c) {
  uint32_t n = 0;
  // Null entries are skipped, as PackChildren also tolerates them; the count is handed to
  // PLOVApiWaitUntilNoneLeft as the number still outstanding.
  for (uint32_t i = 0; i < c->childCount; ++i)
    if (c->children[i] && c->children[i]->state == kPLOVChildStateEnding) ++n;
  return n;
}

// Waits until the server confirmed every child that was ended, which
// means every byte of the gather stream arrived; bounded by the handle's
// time-out while nothing changes. A child is confirmed by the reply to the
// block it ends in, so the wait ends with that block's request.
BOOL WaitChildrenConfirmed(PLOVContext* c) {
  // A scatter handle puts no child ends into a stream, so there is nothing to wait for.
  if (!c->gather) return TRUE;
  return PLOVApiWaitUntilNoneLeft(c, ChildrenEnding, false);
}

// Before the next open of the session names its descriptor, every block of
// the previous file set must have reached the server: a block that came
// after it would be taken as part of the new set (a single file's last
// write read as a gather's child header, for one).
BOOL WaitForPreviousBlocks(PLOVContext* c) {
  // For gather, the ended children must be confirmed before the writes are drained, and a failed
  // confirmation skips the drain; scatter goes straight to draining.
  return (!c->gather || WaitChildrenConfirmed(c)) && PLOVApiDrainWrites(c);
}

}  // namespace

PLOVContext* MakeContext(const char16_t* url, uint32_t desiredAccess, uint32_t shareMode,
                         void* securityAttributes, uint32_t creationDisposition,
                         uint32_t flagsAndAttributes, HANDLE templateFile, HANDLE options,
                         PLOVContext* previous) {
  // previous is null for a new handle and the handle's current context when a next file set reuses
  // its session; the options handle is resolved by PLOVApiSelectOptions.
  PLOVContext* c = PLOVApiNewContext(PLOVApiSelectOptions(options), previous);
  if (!c) return nullptr;
  PLOVApiStoreCreateArguments(c, desiredAccess, shareMode, securityAttributes, creationDisposition,
                              flagsAndAttributes, templateFile);
  // On a URL that does not split, the half-built context is discarded here, so the caller only
  // ever gets a full context or null.
  if (!PLOVApiSplitUrl(c, url)) {
    PLOVApiDiscardContext(c);
    return nullptr;
  }
  return c;
}

BOOL SetMultiFileMode(PLOVContext* c, bool gather) {
  PLOV_ENTER(u"0x%p, %d", c, int(gather));
  // A multi-file open must be sequential: FILE_FLAG_SEQUENTIAL_SCAN is required and
  // FILE_FLAG_RANDOM_ACCESS forbidden, so flags with both bits, or with neither, are refused.
  if ((c->flagsAndAttributes & FILE_FLAG_RANDOM_ACCESS) ||
      !(c->flagsAndAttributes & FILE_FLAG_SEQUENTIAL_SCAN))
    PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  uint32_t wanted = gather ? GENERIC_WRITE : GENERIC_READ;
  // Example: gather with GENERIC_READ | GENERIC_WRITE masks to both bits, which differs from
  // GENERIC_WRITE, so it fails with ERROR_BAD_ARGUMENTS.
  if ((c->desiredAccess & kAllAccess) != wanted) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  // These bits are added to the open-mode word MakeContext built; the other bits stay.
  c->openMode |= kPLOVOpenSequential | kPLOVOpenMultiFile;
  if (gather) {
    c->gather = 1;
  } else {
    c->scatter = 1;
    // Both parsers are created before either is checked, and neither is set to parse until both
    // exist.
    c->readParser = PLOVSubBufferHeaderNew();
    c->receiveParser = PLOVSubBufferHeaderNew();
    if (!c->readParser || !c->receiveParser) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
    PLOVSubBufferHeaderInitToParse(c->readParser);
    PLOVSubBufferHeaderInitToParse(c->receiveParser);
  }
  PLOV_RETURN(TRUE);
}

BOOL MakeChildren(PLOVContext* c, uint32_t count, const char16_t* const* urls, HANDLE* children) {
  PLOV_ENTER(u"0x%p, %u", c, count);
  // The trailing () zeroes every slot, so slots a failing URL leaves unfilled are null for the
  // context's cleanup.
  auto* list = new (std::nothrow) PLOVSubContext*[count]();
  if (!list) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  // The context owns the array from here, so a failure below frees it.
  PLOVContextSetSubContexts(c, list, count);
  for (uint32_t i = 0; i < count; ++i) {
    // Each caller entry is nulled as its URL is reached; CreateFiles and CreateNextFiles clear the
    // whole array themselves when any step fails.
    children[i] = nullptr;
    platform::UrlParts parts;
    platform::UrlAsk ask;
    // Only the path is wanted from each child URL; user and password are not asked for.
    ask.user = ask.password = 0;
    ask.extra = 0;  // the path keeps its "?" and "#" parts
    // A null URL fails with ERROR_BAD_ARGUMENTS, while a URL that does not crack keeps the error
    // CrackUrl left.
    if (!urls[i] || !platform::CrackUrl(urls[i], parts, ask)) {
      PLOV_WARN(u"PLOV[FE03]:Cracking the input URL is failed.");
      PLOV_FAIL(urls[i] ? platform::GetLastError() : platform::ERROR_BAD_ARGUMENTS);
    }
    PLOVSubContext* child = PLOVSubContextNew();
    if (!child) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
    // The child goes into the list before it is constructed, so one whose construction fails is
    // still held by the context that owns the list.
    list[i] = child;
    // A child gets only its URL's path and its index; the connection itself comes from the first
    // URL through MakeContext.
    if (!PLOVSubContextConstruct(parts.path.c_str(), int32_t(i), child)) PLOV_FAIL_KEEP();
  }
  PLOV_RETURN(TRUE);
}

BOOL PackChildren(PLOVContext* c, bool gather, HANDLE* children, uint32_t* accepted) {
  PLOV_ENTER(u"0x%p, %d", c, int(gather));
  uint32_t n = 0;
  bool first = true;
  // Example: states [1, 0, 0] put children 1 and 2 at the caller's entries 0 and 1, set *accepted
  // to 2 and make index 1 the next child to write.
  for (uint32_t i = 0; i < c->childCount; ++i) {
    PLOVSubContext* child = c->children[i];
    if (!child) {
      PLOV_WARN(u"PLOV[FE0C]:A child handle is set as NULL (%d).", int(i));
      continue;
    }
    if (gather) PLOV_INFO(u"GATHER[%d]:%s", int(i), Text(child->name));
    if (child->state != 0) {
      PLOV_WARN(u"PLOV[FE0B]:A child handle is not accepted in the server (%d, %s).", int(i),
                Text(child->name));
      continue;
    }
    // The HANDLE given to the caller is the sub-context pointer itself; the write, end and status
    // calls cast it back.
    children[n++] = child;
    if (first) c->nextChildToWrite = i;
    first = false;
  }
  *accepted = n;
  // *accepted is already 0 here, so the caller sees no children along with ERROR_FILE_NOT_FOUND.
  if (n == 0) {
    if (gather)
      PLOV_WARN(u"PLOV[FE09]:No files were found to gather.");
    else
      PLOV_WARN(u"PLOV[FE0A]:No files were found to scatter.");
    PLOV_FAIL(platform::ERROR_FILE_NOT_FOUND);
  }
  PLOV_RETURN(TRUE);
}

PLOVSubContext* FindChild(PLOVContext* c, HANDLE child) {
  auto* found = static_cast<PLOVSubContext*>(child);
  // found is passed in and out, so the lookup can give back a different sub-context than the
  // pointer the caller passed; null when the lookup fails.
  if (!PLOVContextFindSubContext(c, &found)) return nullptr;
  return found;
}

namespace {

// A create call that fails after its OPEN was taken has no handle to ask:
// why the server ended the session (its shutdown message, or its reset
// status) goes to the calling thread's record, as a refused OPEN's does.
void KeepRemoteSignals(PLOVContext* c) {
  // Each atomic is loaded once, and that snapshot is what gets recorded.
  PLOVMessage* remote = c->remoteSignal.load();
  const PLOVMessage* reset = c->remoteReset.load();
  if (!remote && !reset) return;
  PLOVTlsAPICaller* record = nullptr;
  // Without a record for the calling thread the signals are dropped.
  if (!PLOVTlsAPICallerGetValue(&record) || !record) return;
  PLOVMessage* copy = nullptr;
  // The record is given a duplicate of the shutdown message; if duplication fails only the reset,
  // if any, is recorded.
  if (remote && PLOVMessageDuplicate(remote, &copy))
    PLOVTlsAPICallerSetErrorSignalByRemote(record, copy);
  if (reset) PLOVTlsAPICallerSetErrorSignalByRemoteReset(reset->word, record);
}

}  // namespace

void ReleaseFailedContext(PLOVContext* c, bool registered) {
  // The error is saved first because keeping the signals and releasing the context may overwrite
  // it; it is restored at the end.
  uint32_t e = platform::GetLastError();
  KeepRemoteSignals(c);
  // Only a context at a registered handle's address goes through PLOVApiReleaseHandle; every other
  // caller here passes false, as its context was never registered.
  if (registered)
    PLOVApiReleaseHandle(c, nullptr);
  else
    PLOVApiDiscardContext(c);
  platform::SetLastError(e);
}

void ReplaceContext(PLOVContext* previous, PLOVContext* next) {
  // The previous context's own resources are disposed before its storage is overwritten with the
  // new record; after the call only previous's address is used and next must not be touched.
  PLOVContextDispose(previous, 0);
  // The record holds atomics, so it is moved as raw storage: the new
  // record's members now live at the handle's address.
  std::memcpy(static_cast<void*>(previous), static_cast<const void*>(next), sizeof(PLOVContext));
  ::operator delete(static_cast<void*>(next));
}

HANDLE CreateFiles(bool gather, uint32_t count, const char16_t* const* urls, uint32_t desiredAccess,
                   uint32_t shareMode, void* securityAttributes, uint32_t creationDisposition,
                   uint32_t flagsAndAttributes, HANDLE templateFile, uint32_t* accepted,
                   HANDLE* children, HANDLE options) {
  PLOV_ENTER(u"%d, %u, 0x%p", int(gather), count, urls);
  const char16_t* kind = gather ? kKindGather : kKindScatter;
  // The first URL both names the session in MakeContext and becomes the first child.
  const char16_t* first = (count && urls) ? urls[0] : nullptr;
  PLOV_INFO(u"PLOV[FC02]:Connecting (%s, new, %s, %u, %u, %u, %u).", kind, Text(first),
            desiredAccess, creationDisposition, flagsAndAttributes, count);
  // Logs the failing line with the error and returns INVALID_HANDLE_VALUE, the failure value of
  // this HANDLE-returning path.
  auto refuse = [&](uint32_t e) {
    plov::log::FailLine(kPlovModule, plov_fn_.c_str(), __LINE__, e);
    return INVALID_HANDLE_VALUE;
  };
  // The library must be started before anything else, including preparing the caller's thread
  // record.
  if (!PLOVSystemContextIsInitialized()) return refuse(platform::ERROR_INVALID_STATE);
  if (!PLOVApiPrepareCaller()) return refuse(platform::GetLastError());
  if (!count || !urls || !first || !accepted || !children)
    return refuse(platform::ERROR_BAD_ARGUMENTS);
  *accepted = 0;
  PLOVContext* c =
      MakeContext(first, desiredAccess, shareMode, securityAttributes, creationDisposition,
                  flagsAndAttributes, templateFile, options, nullptr);
  if (!c) return refuse(platform::GetLastError());
  // The order is needed: the children exist before the connection is set up, and they are packed
  // only after it, so their states reflect the open; registration comes last, so every earlier
  // failure releases an unregistered context.
  if (!SetMultiFileMode(c, gather) || !MakeChildren(c, count, urls, children) ||
      !PLOVSetupConnection(0, c) || !PackChildren(c, gather, children, accepted) ||
      !PLOVStartPollingThread(c) || !PLOVSystemContextRegisterContext(c)) {
    // The error is captured before the caller's array is cleared and the context released.
    uint32_t e = platform::GetLastError();
    // Every entry is cleared, because PackChildren may have filled some before a later step
    // failed.
    for (uint32_t i = 0; i < count; ++i) children[i] = nullptr;
    *accepted = 0;
    ReleaseFailedContext(c, false);
    return refuse(e);
  }
  PLOV_INFO(u"PLOV[FC03]:Connected (%s, new, 0x%p, %d, %s, %u, %u, %u, %u).", kind, c,
            c->descriptor.load(), Text(first), desiredAccess, creationDisposition,
            flagsAndAttributes, *accepted);
  PLOV_RETURN_PTR(static_cast<HANDLE>(c));
}

BOOL CreateNextFiles(bool gather, HANDLE previous, uint32_t count, const char16_t* const* urls,
                     uint32_t desiredAccess, uint32_t shareMode, void* securityAttributes,
                     uint32_t creationDisposition, uint32_t flagsAndAttributes, HANDLE templateFile,
                     uint32_t* accepted, HANDLE* children, HANDLE options) {
  PLOV_ENTER(u"%d, 0x%p, %u, 0x%p", int(gather), previous, count, urls);
  const char16_t* kind = gather ? kKindGather : kKindScatter;
  const char16_t* first = (count && urls) ? urls[0] : nullptr;
  PLOV_INFO(u"PLOV[FC04]:Connecting (%s, re-use, 0x%p, %s, %u, %u, %u, %u).", kind, previous,
            Text(first), desiredAccess, creationDisposition, flagsAndAttributes, count);
  // Without a started library the caller is not prepared; the guard below then reports the library
  // as not initialized.
  if (PLOVSystemContextIsInitialized() && !PLOVApiPrepareCaller()) PLOV_FAIL_KEEP();
  // The guard holds a reference to the previous handle's context for the rest of the call.
  PLOVHandleGuard guard(previous);
  if (guard.error()) PLOV_FAIL(guard.error());
  if (!count || !urls || !first || !accepted || !children) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOVContext* old = guard.context();
  int32_t descriptor = old->descriptor.load();
  // The new file set is opened on this same descriptor, so the previous handle must still hold a
  // live one.
  if (descriptor <= 0) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  *accepted = 0;
  // The new context is built beside the old one; the handle keeps its old context until
  // ReplaceContext.
  PLOVContext* c = MakeContext(first, desiredAccess, shareMode, securityAttributes,
                               creationDisposition, flagsAndAttributes, templateFile, options, old);
  if (!c) PLOV_FAIL_KEEP();
  auto clear = [&] {
    for (uint32_t i = 0; i < count; ++i) children[i] = nullptr;
    *accepted = 0;
  };
  // The old file set is brought to a close, its blocks flushed and its messages answered, before
  // PLOVSetupConnection names the descriptor for the new set; any failure here discards only the
  // new context.
  if (!SetMultiFileMode(c, gather) || !MakeChildren(c, count, urls, children) ||
      !PLOVPrepareToClose(old) || !WaitForPreviousBlocks(old) ||
      !PLOVApiWaitMessagesAnswered(old) || !PLOVSetupConnection(descriptor, c)) {
    clear();
    ReleaseFailedContext(c, false);
    PLOV_FAIL_KEEP();
  }
  // The previous file set's threads stop before its context goes.
  if (!PLOVNetStop(old) || !PackChildren(c, gather, children, accepted)) {
    clear();
    ReleaseFailedContext(c, false);
    PLOV_FAIL_KEEP();
  }
  // The children now live in the record that moves to the handle's address.
  ReplaceContext(old, c);
  // The polling thread starts for the record now at the handle's address; failing that, the
  // registered handle is released.
  if (!PLOVStartPollingThread(old)) {
    clear();
    ReleaseFailedContext(old, true);
    PLOV_FAIL_KEEP();
  }
  PLOV_INFO(u"PLOV[FC05]:Connected (%s, re-use, 0x%p, %s, %u, %u, %u, %u).", kind, old, Text(first),
            desiredAccess, creationDisposition, flagsAndAttributes, *accepted);
  PLOV_RETURN(TRUE);
}

BOOL QueryChildStatus(const char16_t* kind, HANDLE handle, HANDLE child, uint32_t* status) {
  PLOV_ENTER(u"%s, 0x%p, 0x%p, 0x%p", kind, handle, child, status);
  PLOV_DEBUG(u"PLOV[FC0C]:Querying a status (%s, 0x%p, 0x%p).", kind, handle, child);
  PLOVHandleGuard guard(handle);
  if (guard.error()) PLOV_FAIL(guard.error());
  if (!status) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOVContext* c = guard.context();
  // FindChild may change the last error, so it is restored and a child that is not found returns
  // FALSE with the error left as it was.
  uint32_t kept = platform::GetLastError();
  PLOVSubContext* found = FindChild(c, child);
  platform::SetLastError(kept);
  if (!found) {
    PLOV_WARN(u"PLOV[FE04]:The specified child handle (0x%p on 0x%p in %s) is not found.", child,
              handle, kind);
    PLOV_RETURN(FALSE);
  }
  *status = uint32_t(found->state);
  PLOV_INFO(u"PLOV[FC0D]:A status queried (%s, 0x%p, 0x%p, %u).", kind, handle, child, *status);
  PLOV_RETURN(TRUE);
}

}  // namespace plov::api

using namespace plov::api;

extern "C" HANDLE PLOVCreateFilesGather(uint32_t count, const char16_t* const* urls,
                                        uint32_t desiredAccess, uint32_t shareMode,
                                        void* securityAttributes, uint32_t creationDisposition,
                                        uint32_t flagsAndAttributes, HANDLE templateFile,
                                        uint32_t* accepted, HANDLE* children, HANDLE options) {
  return CreateFiles(true, count, urls, desiredAccess, shareMode, securityAttributes,
                     creationDisposition, flagsAndAttributes, templateFile, accepted, children,
                     options);
}

extern "C" BOOL PLOVCreateNextFilesGather(HANDLE previous, uint32_t count,
                                          const char16_t* const* urls, uint32_t desiredAccess,
                                          uint32_t shareMode, void* securityAttributes,
                                          uint32_t creationDisposition, uint32_t flagsAndAttributes,
                                          HANDLE templateFile, uint32_t* accepted, HANDLE* children,
                                          HANDLE options) {
  return CreateNextFiles(true, previous, count, urls, desiredAccess, shareMode, securityAttributes,
                         creationDisposition, flagsAndAttributes, templateFile, accepted, children,
                         options);
}

extern "C" BOOL PLOVWriteFilesGather(HANDLE handle, HANDLE child, const void* buffer,
                                     uint32_t bytesToWrite, uint32_t* bytesWritten,
                                     void* overlapped) {
  PLOV_ENTER(u"0x%p, 0x%p, 0x%p, %u, 0x%p, 0x%p", handle, child, buffer, bytesToWrite, bytesWritten,
             overlapped);
  PLOV_DEBUG(u"PLOV[FC06]:Writing bytes (%s, 0x%p, 0x%p, %u).", kKindGather, handle, child,
             bytesToWrite);
  PLOVHandleGuard guard(handle);
  if (guard.error()) PLOV_FAIL(guard.error());
  // A null buffer is allowed only for a zero-byte write.
  if (!bytesWritten || (!buffer && bytesToWrite)) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *bytesWritten = 0;
  PLOVContext* c = guard.context();
  // A scatter or find handle is refused here as the wrong kind of handle.
  if (!c->gather) PLOV_FAIL(platform::ERROR_INVALID_HANDLE);
  if (!c->ring || !c->blocks) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  {
    // filePointerFlag is cleared under its own lock, which is taken and released before the write
    // lock.
    plov::sys::Guard g(c->filePointerLock);
    c->filePointerFlag = 0;
  }
  // The write lock is held to the end, so writes and ends of children on several threads keep each
  // child's blocks whole and in order in the stream.
  plov::sys::Guard lock(c->writeLock);
  auto* wanted = static_cast<PLOVSubContext*>(child);
  // Past the last child, current is null and any write fails with ERROR_INVALID_STATE.
  PLOVSubContext* current =
      c->nextChildToWrite < c->childCount ? c->children[c->nextChildToWrite] : nullptr;
  if (!wanted || !current) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  if (wanted == current) {
    uint8_t onTransfer = 0;
    if (!PLOVSubContextIsOnTransfer(current, &onTransfer)) PLOV_FAIL_KEEP();
    // An ended child takes no more data.
    if (!onTransfer || current->state != 0) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  } else {
    uint8_t open = 0;
    if (!PLOVSubContextIsRequiredToEnd(current, &open)) PLOV_FAIL_KEEP();
    if (open) {
      // Writing the next child ends the current one first.
      PLOVSubContext* next = nullptr;
      PLOVSubContext* after = nullptr;
      // The wanted child must be the first accepted child after the current one; none may be
      // skipped. Example: A current and open, B with state 1, C with state 0: writing C ends A and
      // goes on, writing B is refused.
      for (uint32_t k = c->nextChildToWrite + 1; k < c->childCount && !after; ++k)
        if (c->children[k] && c->children[k]->state == 0) after = c->children[k];
      if (after != wanted) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
      // The current child is ended as completed, not abandoned; the next child the end block gives
      // back is not used, as the wanted child becomes current below.
      if (!PLOVWriteEndBlockGather(c, current, &next, 0)) PLOV_FAIL_KEEP();
    } else {
      PLOVSubContext* next = nullptr;
      // With the current child already ended, the context decides which child comes next, and the
      // wanted one must be it.
      if (!PLOVContextNextSubContextToWrite(wanted, c, &next)) PLOV_FAIL_KEEP();
      if (next != wanted) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
    }
    current = wanted;
  }
  // A header of length 0 is a child's end: an empty write puts nothing
  // into the stream.
  if (bytesToWrite == 0) PLOV_RETURN(TRUE);
  uint8_t header[kPLOVBlockHeaderSize];
  // The header carries the length of this write for the current child, with flag 0.
  if (!PLOVSubContextMakeBlockHeader(header, bytesToWrite, current, 0)) PLOV_FAIL_KEEP();
  uint32_t written = 0;
  // Header and data go into the buffer separately, and each must be taken in full; a short count
  // fails with ERROR_INTERNAL_ERROR.
  if (!PLOVWriteToBuffer(c, header, kPLOVBlockHeaderSize, &written, 1)) PLOV_FAIL_KEEP();
  if (written != kPLOVBlockHeaderSize) PLOV_FAIL(platform::ERROR_INTERNAL_ERROR);
  if (!PLOVWriteToBuffer(c, static_cast<const uint8_t*>(buffer), bytesToWrite, &written, 1))
    PLOV_FAIL_KEEP();
  if (written != bytesToWrite) PLOV_FAIL(platform::ERROR_INTERNAL_ERROR);
  // The child's sequence moves on by the bytes just buffered; writes of 100 and then 50 bytes
  // advance it by 100 and then 50.
  PLOVSubContextNextSequence(current, bytesToWrite);
  *bytesWritten = bytesToWrite;
  PLOV_DEBUG(u"PLOV[FC07]:Bytes written (%s, 0x%p, 0x%p, %u).", kKindGather, handle, child,
             bytesToWrite);
  PLOV_RETURN(TRUE);
}

extern "C" BOOL PLOVEndFilesGather(HANDLE handle, HANDLE* child, BOOL abandon) {
  PLOV_ENTER(u"0x%p, 0x%p, %d", handle, child, int(abandon));
  PLOV_DEBUG(u"PLOV[FC0A]:Ending a file in gather (0x%p, 0x%p).", handle, child ? *child : nullptr);
  PLOVHandleGuard guard(handle);
  if (guard.error()) PLOV_FAIL(guard.error());
  // child is both in and out: it names the child to end and receives the one that follows.
  if (!child) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOVContext* c = guard.context();
  if (!c->gather) PLOV_FAIL(platform::ERROR_INVALID_HANDLE);
  if (!c->ring || !c->blocks) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  plov::sys::Guard lock(c->writeLock);
  PLOVSubContext* current =
      c->nextChildToWrite < c->childCount ? c->children[c->nextChildToWrite] : nullptr;
  // Only the current child can be ended; ending any other fails with ERROR_INVALID_STATE.
  if (!current || *child != current) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  PLOVSubContext* next = nullptr;
  // The end block carries the abandon flag as 1 or 0; this is the block whose reply confirms the
  // child.
  if (!PLOVWriteEndBlockGather(c, current, &next, abandon ? 1 : 0)) PLOV_FAIL_KEEP();
  *child = next;
  PLOV_DEBUG(u"PLOV[FC0B]:Gathering for a file ended (0x%p, 0x%p).", handle, next);
  PLOV_RETURN(TRUE);
}

extern "C" BOOL PLOVQueryGatherStatus(HANDLE handle, HANDLE child, uint32_t* status) {
  // Gather shares the lookup with scatter's status function; only the kind in the log lines
  // differs.
  return QueryChildStatus(kKindGather, handle, child, status);
}
