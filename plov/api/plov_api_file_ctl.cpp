// The file functions around a handle's life: shutting a handle down with a
// reason for the server, reading why a handle was shut down, text messages
// on a handle and the file name of a child.

#include <cstdlib>
#include <cstring>

#include "platform/error.h"
#include "plov/api/plov_api_file.h"
#include "plov/api/plov_api_init.h"
#include "plov/base/plov_log.h"
#include "plov/base/plov_mb.h"
#include "plov/base/plov_tls.h"
#include "plov/base/plov_util.h"
#include "plov/context/plov_ctx_sys.h"

PLOV_MODULE(u"plov_api");

namespace {

constexpr uint32_t kSignalSet = 0x80000001u;
constexpr uint32_t kAckPollMs = 16;

bool IsSet(const PLOVMessage* m) { return m && m->type == kSignalSet; }

// Holds a reference on a registered handle for the length of a call that
// does not run the whole guard.
class Reference {
 public:
  explicit Reference(PLOVContext* c) : c_(c) {}
  ~Reference() {
    if (held_) PLOVSystemContextReleaseContext(c_);
  }
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;
  // false with the last error when the query fails; found := registered.
  bool Take(uint8_t* found) {
    if (!PLOVSystemContextAcquireContext(c_, found)) return false;
    held_ = *found != 0;
    return true;
  }

 private:
  PLOVContext* c_;
  bool held_ = false;
};

// The three signals a shutdown-state query reads.
struct Signals {
  const PLOVMessage* local = nullptr;
  const PLOVMessage* remote = nullptr;
  const PLOVMessage* reset = nullptr;
};

// Writes one signal's answer as the information type asks; false with the
// last error set.
bool Answer(uint32_t type, const Signals& s, void* buffer, uint32_t* length) {
  const PLOVMessage* m = nullptr;
  enum { kBoolean, kCode, kText } kind = kBoolean;
  switch (type) {
    case PLOVShutdownByLocal:
      m = s.local;
      break;
    case PLOVShutdownTextByLocal:
      m = s.local, kind = kText;
      break;
    case PLOVShutdownByRemote:
      m = s.remote;
      break;
    case PLOVShutdownCodeByRemote:
      m = s.remote, kind = kCode;
      break;
    case PLOVShutdownTextByRemote:
      m = s.remote, kind = kText;
      break;
    case PLOVResetByRemote:
      m = s.reset;
      break;
    case PLOVResetStatusByRemote:
      m = s.reset, kind = kCode;
      break;
    default:
      return true;  // not an information type: nothing to tell
  }
  auto refuse = [](uint32_t code) {
    platform::SetLastError(code);
    return false;
  };
  if (kind == kBoolean) {
    if (*length < 4) {
      *length = 4;
      return refuse(platform::ERROR_INSUFFICIENT_BUFFER);
    }
    if (!buffer) return refuse(platform::ERROR_BAD_ARGUMENTS);
    *static_cast<uint8_t*>(buffer) = IsSet(m) ? 1 : 0;
    *length = 4;
    return true;
  }
  if (kind == kCode) {
    if (*length < 4) {
      *length = 4;
      return refuse(platform::ERROR_INSUFFICIENT_BUFFER);
    }
    if (!IsSet(m)) {
      *length = 0;
      return true;
    }
    if (!buffer) return refuse(platform::ERROR_BAD_ARGUMENTS);
    std::memcpy(buffer, &m->word, sizeof m->word);
    return true;
  }
  if (!IsSet(m) || m->length == 0 || !m->payload) {
    *length = 0;
    return true;
  }
  int32_t chars = 0;
  char16_t* text = nullptr;
  if (!PLOVToWCharByte(m->payload, int32_t(m->length), &chars, &text)) return false;
  // The text ends at its first zero (a sender may count one in).
  chars = int32_t(PLOVStringLength(text));
  uint32_t needed = uint32_t(chars) + 1;
  bool ok = true;
  if (*length < needed) {
    *length = needed;
    ok = refuse(platform::ERROR_INSUFFICIENT_BUFFER);
  } else if (!buffer) {
    ok = refuse(platform::ERROR_BAD_ARGUMENTS);
  } else {
    std::memcpy(buffer, text, sizeof(char16_t) * uint32_t(chars));
    static_cast<char16_t*>(buffer)[chars] = 0;
    *length = needed;
  }
  PLOVFreeArray(text);
  return ok;
}

// The names the calling thread's last find passed over, each with its zero,
// then one more zero; false with the last error set.
bool PassedOver(void* buffer, uint32_t* length) {
  PLOVTlsAPICaller* record = nullptr;
  if (!PLOVTlsAPICallerGetValue(&record)) return false;
  if (!record || record->passedOver.empty()) {
    *length = 0;
    return true;
  }
  const std::u16string& names = record->passedOver;
  const uint32_t needed = uint32_t(names.size()) + 1;
  if (*length < needed) {
    *length = needed;
    platform::SetLastError(platform::ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  if (!buffer) {
    platform::SetLastError(platform::ERROR_BAD_ARGUMENTS);
    return false;
  }
  std::memcpy(buffer, names.data(), sizeof(char16_t) * names.size());
  static_cast<char16_t*>(buffer)[names.size()] = 0;
  *length = needed;
  return true;
}

// The message list a receive call reads: the child's, or the handle's.
PLOVArrayList* MessagesOf(PLOVContext* c, PLOVSubContext* child) {
  return child ? child->messages : c->received;
}

// Looks a child handle up among the handle's children; a null or invalid
// child handle stands for the handle itself (child := null).
bool FindChild(PLOVContext* c, HANDLE handle, PLOVSubContext** child) {
  *child = nullptr;
  if (!handle || handle == INVALID_HANDLE_VALUE) return true;
  PLOVSubContext* found = static_cast<PLOVSubContext*>(handle);
  if (!PLOVContextFindSubContext(c, &found)) return false;
  if (!found) {
    platform::SetLastError(platform::ERROR_BAD_ARGUMENTS);
    return false;
  }
  *child = found;
  return true;
}

// How far the outgoing queue is over its room (0: there is room).
uint32_t QueueFull(PLOVContext* c) {
  int32_t n = 0;
  // A count that cannot be read is taken as no room: the wait then ends
  // with the handle's time-out.
  if (!PLOVMessagingQueueCount(c->outgoing, &n)) return 1;
  return n >= c->outgoing->capacity ? uint32_t(n - c->outgoing->capacity) + 1 : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shutting down

extern "C" BOOL PLOVShutdownHandle(HANDLE file, int32_t code, const char16_t* text, int32_t wait) {
  PLOV_ENTER(u"0x%p, %d, %s, %d", file, code, text ? text : u"(null)", wait);
  if (!PLOVSystemContextIsInitialized()) {
    PLOV_WARN(u"PLOV[FE00]:System context is not initialized.");
    PLOV_FAIL(kPLOVErrorInternetNotInitialized);
  }
  if (file == INVALID_HANDLE_VALUE) {
    PLOV_WARN(u"PLOV[FE02]:The input handle is invalid.");
    PLOV_FAIL(platform::ERROR_INVALID_HANDLE);
  }
  if (!file) PLOV_FAIL(platform::ERROR_INVALID_HANDLE);
  if (code < -1 || wait < -1) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  auto* c = static_cast<PLOVContext*>(file);
  Reference reference(c);
  uint8_t found = 0;
  if (!reference.Take(&found)) PLOV_FAIL_KEEP();
  if (!found) {
    PLOV_WARN(u"PLOV[FE05]:The input handle is not found (0x%p).", file);
    PLOV_FAIL(platform::ERROR_INVALID_HANDLE);
  }
  uint8_t local = 0, remote = 0, reset = 0, timedOut = 0;
  if (!PLOVContextIsHandleShutdownByLocal(c, &local) ||
      !PLOVContextIsHandleShutdownByRemote(c, &remote) ||
      !PLOVContextIsHandleShutdownByRemoteReset(c, &reset) ||
      !PLOVContextIsHandleTimedOut(c, &timedOut))
    PLOV_FAIL_KEEP();
  if (local) {
    PLOV_WARN(u"PLOV[FE06]:The input handle is already shutdown by local application (0x%p).",
              file);
    PLOV_FAIL(platform::ERROR_INVALID_STATE);
  }
  // A wait of -1 lasts no longer than the handle's time-out, so a server
  // that never answers cannot keep the handle for ever.
  const uint32_t limit = wait == -1 ? PLOVContextHandleTimeout(c) : uint32_t(wait);
  // A handle whose threads have stopped (a next open that failed once the
  // server's session had moved on to it) has nothing left to carry a
  // reason or an acknowledgement: it goes at once.
  const bool stopped = c->stopRequested.load() != 0;
  if (remote || reset || timedOut || stopped) {
    if (remote)
      PLOV_WARN(u"PLOV[FE07]:The input handle is already shutdown by remote application (0x%p).",
                file);
    if (reset)
      PLOV_WARN(
          u"PLOV[FE0D]:The input handle is already shutdown as a reset by remote system (0x%p).",
          file);
    if (timedOut) PLOV_WARN(u"PLOV[FE01]:The input handle is timed out (0x%p).", file);
    if (stopped)
      PLOV_WARN(u"The input handle has no running threads and is released at once (0x%p).", file);
    if (!reset && !timedOut && !stopped) {
      // Give the polling thread the time to acknowledge the server's
      // shutdown before the handle goes. A handle whose options carry the
      // cancel mark sends nothing more, the acknowledgement included: there
      // is nothing to wait for.
      uint32_t start = plov::sys::GetTickCount();
      PLOVMessage* pending = nullptr;
      while (!PLOVContextIsCancelled(c) && PLOVContextTakeErrorSingalByRemoteToAck(c, &pending) &&
             pending && plov::sys::GetTickCount() - start <= limit)
        plov::sys::Sleep(kAckPollMs);
    }
    if (!PLOVApiReleaseHandle(c, nullptr)) PLOV_FAIL_KEEP();
    PLOV_RETURN(TRUE);
  }
  PLOV_INFO(u"PLOV[FC1D]:Shutting down a handle (0x%p, %d, %s, %d).", file, code,
            text ? text : u"(null)", wait);
  // The handle is released when the server takes the reason, or when the
  // offer has run out of time.
  PLOVContextSetReleaseHook(PLOVApiReleaseAfterSignal);
  if (!PLOVContextSetErrorSignal(c, uint32_t(code), text, limit)) PLOV_FAIL_KEEP();
  PLOV_INFO(u"PLOV[FC1E]:Shutting down a handle is done (0x%p).", file);
  PLOV_RETURN(TRUE);
}

extern "C" BOOL PLOVQueryShutdownState(HANDLE file, uint32_t informationType, void* buffer,
                                       uint32_t* length) {
  PLOV_ENTER(u"0x%p, %u, 0x%p, 0x%p", file, informationType, buffer, length);
  PLOV_WARN(u"0x%p, %u, 0x%p, 0x%p", file, informationType, buffer, length);
  if (!length) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (informationType == PLOVFindNamesPassedOver) {
    if (!PassedOver(buffer, length)) PLOV_FAIL_KEEP();
    PLOV_RETURN(TRUE);
  }
  Signals signals;
  auto* c = static_cast<PLOVContext*>(file);
  Reference reference(c);
  if (file && file != INVALID_HANDLE_VALUE) {
    if (!PLOVSystemContextIsInitialized()) {
      PLOV_WARN(u"PLOV[FE00]:System context is not initialized.");
      PLOV_FAIL(kPLOVErrorInternetNotInitialized);
    }
    // The handle may already be released: it is read only while registered.
    uint8_t found = 0;
    if (!reference.Take(&found)) PLOV_FAIL_KEEP();
    if (!found) {
      PLOV_WARN(u"PLOV[FE05]:The input handle is not found (0x%p).", file);
      PLOV_FAIL(platform::ERROR_INVALID_HANDLE);
    }
    signals.local = c->localSignal.load();
    signals.remote = c->remoteSignal.load();
    signals.reset = c->remoteReset.load();
  } else {
    PLOVTlsAPICaller* record = nullptr;
    if (!PLOVTlsAPICallerGetValue(&record)) PLOV_FAIL_KEEP();
    if (!record) PLOV_FAIL(platform::ERROR_INVALID_STATE);
    signals.remote = record->remoteShutdown;
    signals.reset = record->remoteReset;
  }
  if (!Answer(informationType, signals, buffer, length)) PLOV_FAIL_KEEP();
  PLOV_RETURN(TRUE);
}

// ---------------------------------------------------------------------------
// Text messages

extern "C" BOOL PLOVSendMessage(HANDLE file, HANDLE child, const char16_t* text, uint32_t length,
                                uint32_t value, BOOL flag) {
  PLOV_ENTER(u"0x%p, 0x%p, 0x%p, %u, %u, %d", file, child, text, length, value, flag);
  PLOV_DEBUG(u"PLOV[FC15]:Sending a message (0x%p, 0x%p, %u, %u, %u).", file, child, length, value,
             unsigned(flag));
  PLOVHandleGuard guard(file);
  if (guard.error()) return FALSE;
  PLOVContext* c = guard.context();
  if (!text && length) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOVSubContext* sub = nullptr;
  if (!FindChild(c, child, &sub)) PLOV_FAIL_KEEP();
  PLOVMessaging* m = PLOVMessagingNew();
  if (!m) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  PLOVMessagingConstruct(m);
  int32_t id = 0;
  bool ok = PLOVMessagingQueueTakeId(c->outgoing, &id);
  if (ok) {
    m->id = id;
    m->childId = sub ? sub->id : -1;
    m->value = value;
    m->bit31 = 1;
    m->bit30 = flag ? 1 : 0;
    ok = PLOVMakeString(text ? text : u"", length, &m->text) && m->text != nullptr;
    if (!m->text) platform::SetLastError(platform::ERROR_NOT_ENOUGH_MEMORY);
  }
  // A full queue takes the message once the server has answered one; the
  // wait for room ends as the handle's other waits do.
  while (ok && !PLOVMessagingQueueAdd(c->outgoing, m)) {
    ok = platform::GetLastError() == platform::ERROR_BUSY &&
         PLOVApiWaitUntilNoneLeft(c, QueueFull, true);
  }
  if (!ok) {
    uint32_t e = platform::GetLastError();
    PLOVMessagingDispose(m);
    PLOV_FAIL(e);
  }
  PLOV_INFO(u"PLOV[FC16]:A message schduled for sending (0x%p, 0x%p, %u, %u, %u).", file, child,
            length, value, unsigned(flag));
  PLOV_RETURN(TRUE);
}

extern "C" BOOL PLOVRecvMessage(HANDLE file, HANDLE child, char16_t* buffer, uint32_t* length) {
  PLOV_ENTER(u"0x%p, 0x%p, 0x%p, 0x%p", file, child, buffer, length);
  PLOV_DEBUG(u"PLOV[FC17]:Receiving a message (0x%p, 0x%p).", file, child);
  PLOVHandleGuard guard(file);
  if (guard.error()) return FALSE;
  PLOVContext* c = guard.context();
  if (!length) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOVSubContext* sub = nullptr;
  if (!FindChild(c, child, &sub)) PLOV_FAIL_KEEP();
  PLOVArrayList* list = MessagesOf(c, sub);
  if (!list) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  // The oldest message is looked at in place: one that does not fit stays
  // first in line for the next call.
  PLOVMessaging* m = nullptr;
  uint32_t needed = 0;
  {
    plov::sys::Guard g(list->lock);
    if (list->count > 0) {
      m = static_cast<PLOVMessaging*>(list->items[0]);
      needed = (m->text ? PLOVStringLength(m->text) : 0) + 1;
      if (*length < needed) {
        *length = needed;
        PLOV_FAIL(platform::ERROR_INSUFFICIENT_BUFFER);
      }
      if (!buffer) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
      void* taken = nullptr;
      if (!PLOVArrayListRemoveByIndex(list, 0, &taken)) PLOV_FAIL_KEEP();
    }
  }
  if (!m) {
    *length = 0;
    PLOV_DEBUG(u"PLOV[FC18]:A message received (0x%p, 0x%p, %u).", file, child, 0u);
    PLOV_RETURN(TRUE);
  }
  if (needed > 1) std::memcpy(buffer, m->text, sizeof(char16_t) * (needed - 1));
  buffer[needed - 1] = 0;
  *length = needed;
  PLOVMessagingDispose(m);
  PLOV_INFO(u"PLOV[FC18]:A message received (0x%p, 0x%p, %u).", file, child, needed);
  PLOV_RETURN(TRUE);
}

// ---------------------------------------------------------------------------
// Child file names

extern "C" BOOL PLOVQueryFileName(HANDLE file, HANDLE child, char16_t** name) {
  PLOV_ENTER(u"0x%p, 0x%p, 0x%p", file, child, name);
  PLOV_DEBUG(u"PLOV[FC19]:Querying a file name as URL (0x%p, 0x%p).", file, child);
  PLOVHandleGuard guard(file);
  if (guard.error()) return FALSE;
  PLOVContext* c = guard.context();
  if (!name) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (!c->gather && !c->scatter) PLOV_FAIL(kPLOVErrorInvalidHandleState);
  *name = nullptr;
  PLOVSubContext* sub = static_cast<PLOVSubContext*>(child);
  if (!PLOVContextFindSubContext(c, &sub)) PLOV_FAIL_KEEP();
  if (!sub) {
    PLOV_WARN(u"PLOV[FE04]:The specified child handle (0x%p on 0x%p in %s) is not found.", child,
              file, c->gather ? u"gather" : u"scatter");
    PLOV_RETURN(TRUE);
  }
  // The copy crosses the library boundary: it comes from malloc, so that
  // the caller frees it with free().
  uint32_t chars = sub->name ? PLOVStringLength(sub->name) : 0;
  auto* copy = static_cast<char16_t*>(std::malloc(sizeof(char16_t) * (chars + 1)));
  if (!copy) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  if (chars) std::memcpy(copy, sub->name, sizeof(char16_t) * chars);
  copy[chars] = 0;
  *name = copy;
  PLOV_INFO(u"PLOV[FC1A]:A file name as URL queried (0x%p, 0x%p, %s).", file, child, copy);
  PLOV_RETURN(TRUE);
}
