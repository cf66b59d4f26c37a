/*
 * Fakes a helper module's function table for tests, so code that loads the table can run against
 * scripted results and a fixture folder instead of a real library. FillTable points each slot at a
 * Fake function. Each one first logs a Call through Record, which applies the next scripted Result
 * and any hook, and then acts out the call: it tracks handles, captures written bytes per URL,
 * reads and finds files below the fixture root, and keeps options per target. All of this lives in
 * one State that is never destroyed and is guarded by a single mutex; the FakeModule methods
 * script and inspect it. Reset clears everything between tests except the fixture root, the
 * identity strings and the table.
 */
#include "testing/plovfake/plov_fake.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "platform/error.h"
#include "platform/safejoin.h"
#include "platform/text.h"

namespace plovfake {

namespace fs = std::filesystem;

namespace {

// One child of a gather, scatter or find handle.
struct Child {
  // The child's full URL; this is also the key its gathered bytes are written under.
  std::u16string url;
  fs::path file;  // scatter and find: the fixture file
  // For a scatter or find child, the byte position the next read starts at. For a gather child,
  // the number of bytes written so far.
  uint64_t offset = 0;
  // Set by FakeEndFilesGather; any later gather write to this child is refused.
  bool ended = false;
};

// The object behind every handle the fake hands out. Its address is the HANDLE value, and it stays
// valid only while it is in State::handles.
struct Handle {
  enum Kind { kFile, kGather, kScatter, kFind } kind = kFile;
  // The URL the handle was opened with. For a find it is the entry's URL, which FindStep prefixes
  // to each child's URL.
  std::u16string url;
  std::vector<std::unique_ptr<Child>> children;
  size_t current = 0;
  // find: the files found below the entry, in name order, and their names
  // relative to it
  std::vector<std::pair<fs::path, std::u16string>> found;
  // Index into found of the record the next FindStep looks at.
  size_t foundIndex = 0;
  HANDLE options = nullptr;  // find: the options object it was opened with
};

using OptionValues = std::map<uint32_t, std::vector<uint8_t>>;

}  // namespace

// Everything the fake knows. Every member is read and written only while lock is held.
struct FakeModule::State {
  // Mutable so the const inspection methods can lock it. It is not recursive, so no code may call
  // Record while holding it.
  mutable std::mutex lock;
  // Per slot, results that are used up one per call, in the order they were scripted, before
  // always is consulted.
  std::map<int, std::deque<Result>> queued;
  // Per slot, the result given whenever that slot's queue is empty.
  std::map<int, Result> always;
  // Every call in the order it arrived, across all slots.
  std::vector<Call> calls;
  // The options by target: null for the process defaults, else an object
  // of DuplicateOptions (live ones only).
  std::map<HANDLE, OptionValues> options;
  // Owns one int per live options object. That int's address is the object's HANDLE, so it stays
  // unique while the object lives.
  std::vector<std::unique_ptr<int>> objects;
  // When true, FindStep never starts a child at the options' resume point.
  bool ignoreResumePoint = false;
  // Names the last find passed over, each followed by a zero.
  std::u16string passedOver;
  // Answers for FakeQueryShutdownState, keyed by query type. It checks booleans, then codes, then
  // texts.
  std::map<uint32_t, bool> booleans;
  std::map<uint32_t, uint32_t> codes;
  std::map<uint32_t, std::u16string> texts;
  // When set, fills bytes 1 to 3 of a boolean answer. When unset, the caller's bytes there stay as
  // they were.
  std::optional<uint8_t> tailFill;
  std::u16string version = u"0.0.0fake";
  uint32_t build = 1;
  std::u16string shortName = u"FAKE";
  // Root folder that URL paths are resolved under for finds and scatter reads.
  fs::path fixture;
  // Found name, mapped to the name sent in its place and optional attributes that override the
  // record's.
  std::map<std::u16string, std::pair<std::u16string, std::optional<uint32_t>>> rewrites;
  // Number of coming scatter reads that succeed but deliver zero bytes. Each such read takes one
  // from it.
  int emptyReads = 0;
  // Number of coming writes, plain or gather, that succeed but store nothing and report zero bytes
  // written.
  int zeroWrites = 0;
  // Number of coming status polls on an ended gather child that report PLOV_CHILD_ENDED rather
  // than PLOV_CHILD_CONFIRMED.
  int pendingStatus = 0;
  // URL endings; a gather or scatter child whose URL ends in one of them is not accepted.
  std::vector<std::u16string> refusedChildren;
  // At most one hook per slot, run after that slot's call is recorded.
  std::map<int, std::function<void()>> hooks;
  // Bytes written, keyed by plain handle URL or gather child URL. Repeated writes append.
  std::map<std::u16string, std::string> written;
  std::set<Handle*> handles;
  // The table the program's binding is given. FakeModule's constructor fills its slots.
  PLOVHelperModule table{};
};

namespace {

FakeModule::State& S() {
  // Never destroyed: the program's binding may call the table at exit.
  static auto* state = new FakeModule::State();
  return *state;
}

// Records the call; the scripted result for it (success when none).
Result Record(int slot, Call call) {
  // Takes the lock itself, so every Fake function calls it before taking the lock. The hook is
  // copied under the lock but run after it is released, so a hook may call FakeModule methods
  // without deadlocking.
  FakeModule::State& s = S();
  std::function<void()> hook;
  Result r;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    call.slot = slot;
    s.calls.push_back(std::move(call));
    auto queued = s.queued.find(slot);
    auto always = s.always.find(slot);
    // A queued result wins over an always result. Once the queue is empty, always applies again.
    if (queued != s.queued.end() && !queued->second.empty()) {
      r = queued->second.front();
      queued->second.pop_front();
    } else if (always != s.always.end()) {
      r = always->second;
    }
    auto found = s.hooks.find(slot);
    if (found != s.hooks.end()) hook = found->second;
  }
  if (hook) hook();
  return r;
}

// Applies a failure: sets the last error and tells the caller to fail.
bool Failed(const Result& r) {
  // A scripted failure reaches the caller only through the last error that is set here.
  if (r.ok) return false;
  platform::SetLastError(r.lastError);
  return true;
}

// A null pointer gives an empty string and its length is ignored. Otherwise exactly length units
// are taken, embedded zeros included.
std::u16string Text(const char16_t* text, size_t length) {
  return text != nullptr ? std::u16string(text, length) : std::u16string();
}

std::u16string Text(const char16_t* text) {
  return text != nullptr ? std::u16string(text) : std::u16string();
}

// Only pointers still in the handle set count. A closed handle, a child handle or a foreign value
// gives null. The caller must hold the lock.
Handle* Known(HANDLE handle) {
  auto* h = static_cast<Handle*>(handle);
  return S().handles.count(h) != 0 ? h : nullptr;
}

// Ownership moves to the handle set. The Handle is freed by Forget or by Reset. The caller must
// hold the lock.
HANDLE Open(std::unique_ptr<Handle> handle) {
  Handle* h = handle.release();
  S().handles.insert(h);
  return h;
}

// The caller must hold the lock. The pointer is invalid afterwards.
void Forget(Handle* h) {
  S().handles.erase(h);
  delete h;
}

// The path of a URL after its host part, without the leading "/".
std::u16string UrlPath(std::u16string_view url) {
  const size_t scheme = url.find(u"://");
  const size_t start = scheme == std::u16string_view::npos ? 0 : scheme + 3;
  const size_t slash = url.find(u'/', start);
  if (slash == std::u16string_view::npos) return std::u16string();
  return std::u16string(url.substr(slash + 1));
}

void FillFindData(const fs::path& file, const std::u16string& name, PLOVFindData* data) {
  // Zeroing first leaves every field not set here at zero. It also terminates cFileName, because
  // at most PLOV_MAX_PATH - 1 units are copied.
  std::memset(data, 0, sizeof *data);
  std::error_code ec;
  // Errors go to ec rather than throwing, so a missing path is reported as a plain file.
  const bool folder = fs::is_directory(file, ec);
  data->dwFileAttributes = folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  const uint64_t size = folder ? 0 : fs::file_size(file, ec);
  data->nFileSizeHigh = static_cast<uint32_t>(size >> 32);
  data->nFileSizeLow = static_cast<uint32_t>(size);
  // A longer name is cut to fit. FindStep passes such names over before they get here.
  const size_t units = std::min<size_t>(name.size(), PLOV_MAX_PATH - 1);
  std::memcpy(data->cFileName, name.data(), units * sizeof(char16_t));
}

// The records of a find over the fixture entry that a URL names, in name
// order, as the library gives them: the entry itself first (its name), then
// every file and folder below it as "<entry>/<relative path>". Nothing for
// an entry that is missing or an empty folder.
std::vector<std::pair<fs::path, std::u16string>> FindBelow(const std::u16string& url) {
  std::vector<std::pair<fs::path, std::u16string>> found;
  const fs::path entry = S().fixture / platform::Utf16ToUtf8(UrlPath(url));
  const std::u16string entryName = platform::Utf8ToUtf16(entry.filename().string());
  std::error_code ec;
  // A single file is one record with nothing below it.
  if (fs::is_regular_file(entry, ec)) {
    found.emplace_back(entry, entryName);
    return found;
  }
  if (!fs::is_directory(entry, ec)) return found;
  // Folders are listed as well as files, at every depth.
  for (auto it = fs::recursive_directory_iterator(entry, ec); it != fs::end(it); it.increment(ec)) {
    found.emplace_back(
        it->path(),
        entryName + u"/" + platform::Utf8ToUtf16(fs::relative(it->path(), entry).generic_string()));
  }
  if (found.empty()) return found;
  // Sorting is by the relative name in char16_t order. Example: below "d", the files "b" and "a/x"
  // give "d/a", "d/a/x", "d/b".
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  // The entry is added after sorting so that it always comes first.
  found.insert(found.begin(), {entry, entryName});
  return found;
}

// --- the table's functions ---------------------------------------------------

const char16_t* FakeGetVersion() {
  // The pointer points into the state. It stays valid until SetIdentity replaces the string.
  Record(PLOVSlotGetVersion, {});
  return S().version.c_str();
}

uint32_t FakeGetBuildNumber() {
  Record(PLOVSlotGetBuildNumber, {});
  return S().build;
}

const char16_t* FakeGetProductName() {
  Record(PLOVSlotGetProductName, {});
  // A fixed string literal, so the pointer never goes stale.
  return u"Fake acceleration library";
}

const char16_t* FakeGetProductShortName() {
  Record(PLOVSlotGetProductShortName, {});
  return S().shortName.c_str();
}

// Only a scripted result decides the outcome. Nothing else is started.
BOOL FakeStartup() { return Failed(Record(PLOVSlotStartup, {})) ? FALSE : TRUE; }

void FakeCleanup() { Record(PLOVSlotCleanup, {}); }

HANDLE FakeCreateFile(const char16_t* url, uint32_t access, uint32_t, void*, uint32_t disposition,
                      uint32_t, HANDLE, HANDLE options) {
  // The options argument is recorded both as the handle and as the options, so tests can match on
  // either.
  if (Failed(Record(PLOVSlotCreateFile,
                    {.handle = options, .number = access, .text = Text(url), .options = options})))
    return INVALID_HANDLE_VALUE;
  std::lock_guard<std::mutex> guard(S().lock);
  auto h = std::make_unique<Handle>();
  h->url = Text(url);
  return Open(std::move(h));
}

// Reuses the previous handle and only replaces its URL, so later writes go under the new URL.
BOOL FakeCreateNextFile(HANDLE previous, const char16_t* url, uint32_t access, uint32_t, void*,
                        uint32_t, uint32_t, HANDLE, HANDLE options) {
  if (Failed(Record(PLOVSlotCreateNextFile,
                    {.handle = previous, .number = access, .text = Text(url), .options = options})))
    return FALSE;
  std::lock_guard<std::mutex> guard(S().lock);
  Handle* h = Known(previous);
  // Checked only after recording, so a call with an unknown handle still appears in Calls.
  if (h == nullptr) return platform::Fail(platform::ERROR_INVALID_HANDLE);
  h->url = Text(url);
  return TRUE;
}

// Never delivers data: the count is always zero and only the scripted result decides success.
BOOL FakeReadFile(HANDLE file, void*, uint32_t bytesToRead, uint32_t* bytesRead, void*) {
  if (bytesRead != nullptr) *bytesRead = 0;
  return Failed(Record(PLOVSlotReadFile, {.handle = file, .number = bytesToRead})) ? FALSE : TRUE;
}

BOOL FakeWriteFile(HANDLE file, const void* buffer, uint32_t bytesToWrite, uint32_t* bytesWritten,
                   void*) {
  if (bytesWritten != nullptr) *bytesWritten = 0;
  if (Failed(Record(PLOVSlotWriteFile, {.handle = file, .number = bytesToWrite}))) return FALSE;
  std::lock_guard<std::mutex> guard(S().lock);
  Handle* h = Known(file);
  if (h == nullptr) return platform::Fail(platform::ERROR_INVALID_HANDLE);
  // A zero write is taken before any bytes are stored, so the caller sees success with nothing
  // written.
  if (S().zeroWrites > 0) {
    --S().zeroWrites;
    return TRUE;
  }
  S().written[h->url].append(static_cast<const char*>(buffer), bytesToWrite);
  if (bytesWritten != nullptr) *bytesWritten = bytesToWrite;
  return TRUE;
}

// Sizes are always zero, whatever the handle.
uint32_t FakeGetFileSize(HANDLE file, uint32_t* high) {
  Record(PLOVSlotGetFileSize, {.handle = file});
  if (high != nullptr) *high = 0;
  return 0;
}

BOOL FakeGetFileSizeEx(HANDLE file, int64_t* size) {
  Record(PLOVSlotGetFileSizeEx, {.handle = file});
  if (size != nullptr) *size = 0;
  return TRUE;
}

// The low part comes back as the new position, so a test sees whatever distance was asked for.
uint32_t FakeSetFilePointer(HANDLE file, int32_t low, int32_t*, uint32_t) {
  Record(PLOVSlotSetFilePointer, {.handle = file, .number = static_cast<uint32_t>(low)});
  return static_cast<uint32_t>(low);
}

BOOL FakeSetFilePointerEx(HANDLE file, int64_t distance, int64_t* position, uint32_t) {
  Record(PLOVSlotSetFilePointerEx, {.handle = file, .number = static_cast<uint64_t>(distance)});
  if (position != nullptr) *position = distance;
  return TRUE;
}

BOOL FakeCloseHandle(HANDLE file) {
  // A scripted failure leaves the handle open and known.
  if (Failed(Record(PLOVSlotCloseHandle, {.handle = file}))) return FALSE;
  std::lock_guard<std::mutex> guard(S().lock);
  Handle* h = Known(file);
  if (h == nullptr) return platform::Fail(platform::ERROR_INVALID_HANDLE);
  Forget(h);
  return TRUE;
}

// Releases the handle the way FakeCloseHandle does. The code and text are only recorded, and wait
// is ignored.
BOOL FakeShutdownHandle(HANDLE file, int32_t code, const char16_t* text, int32_t wait) {
  if (Failed(Record(PLOVSlotShutdownHandle,
                    {.handle = file, .number = static_cast<uint32_t>(code), .text = Text(text)})))
    return FALSE;
  std::lock_guard<std::mutex> guard(S().lock);
  Handle* h = Known(file);
  if (h == nullptr) return platform::Fail(platform::ERROR_INVALID_HANDLE);
  Forget(h);
  return TRUE;
}

BOOL FakeQueryShutdownState(HANDLE file, uint32_t type, void* buffer, uint32_t* length) {
  if (Failed(Record(PLOVSlotQueryShutdownState, {.handle = file, .number = type}))) return FALSE;
  // A scripted failure takes precedence over the missing length argument.
  if (length == nullptr) return platform::Fail(platform::ERROR_BAD_ARGUMENTS);
  FakeModule::State& s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  // The passed-over names are checked before any scripted answer, so this type cannot be
  // overridden by those.
  if (type == PLOVFindNamesPassedOver) {
    // With nothing passed over, the call succeeds with length zero even without a buffer.
    if (s.passedOver.empty()) {
      *length = 0;
      return TRUE;
    }
    // Lengths here count char16_t units. Example: names "a" and "b" are stored as "a\0b\0", four
    // units, and c_str adds one more zero, so units is 5 and the list ends with two zeros.
    const uint32_t units = static_cast<uint32_t>(s.passedOver.size() + 1);
    // A short buffer gets the needed length back along with the failure, so the caller can retry
    // with that size.
    if (*length < units) {
      *length = units;
      return platform::Fail(platform::ERROR_INSUFFICIENT_BUFFER);
    }
    if (buffer == nullptr) return platform::Fail(platform::ERROR_BAD_ARGUMENTS);
    std::memcpy(buffer, s.passedOver.c_str(), units * sizeof(char16_t));
    *length = units;
    return TRUE;
  }
  if (auto b = s.booleans.find(type); b != s.booleans.end()) {
    // Boolean and code answers need 4 bytes. Here length counts bytes.
    if (buffer == nullptr || *length < 4)
      return platform::Fail(platform::ERROR_INSUFFICIENT_BUFFER);
    auto* bytes = static_cast<uint8_t*>(buffer);
    bytes[0] = b->second ? 1 : 0;
    if (s.tailFill) std::memset(bytes + 1, *s.tailFill, 3);
    *length = 4;
    return TRUE;
  }
  if (auto c = s.codes.find(type); c != s.codes.end()) {
    if (buffer == nullptr || *length < 4)
      return platform::Fail(platform::ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, &c->second, 4);
    *length = 4;
    return TRUE;
  }
  if (auto t = s.texts.find(type); t != s.texts.end()) {
    const uint32_t units = static_cast<uint32_t>(t->second.size() + 1);
    if (buffer == nullptr || *length < units) {
      *length = units;
      return platform::Fail(platform::ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, t->second.c_str(), units * sizeof(char16_t));
    *length = units;
    return TRUE;
  }
  // A type with no answer set fails this way.
  return platform::Fail(platform::ERROR_INVALID_STATE);
}

BOOL FakeSendMessage(HANDLE file, HANDLE child, const char16_t* text, uint32_t length,
                     uint32_t value, BOOL) {
  // Only recorded. The text is taken with its given length, and the last argument is ignored.
  return Failed(
             Record(PLOVSlotSendMessage,
                    {.handle = file, .child = child, .number = value, .text = Text(text, length)}))
             ? FALSE
             : TRUE;
}

BOOL FakeRecvMessage(HANDLE file, HANDLE child, char16_t*, uint32_t* length) {
  // Nothing is ever received: the length is zero whatever the result.
  if (length != nullptr) *length = 0;
  return Failed(Record(PLOVSlotRecvMessage, {.handle = file, .child = child})) ? FALSE : TRUE;
}

BOOL FakeQueryFileName(HANDLE file, HANDLE child, char16_t** name) {
  if (Failed(Record(PLOVSlotQueryFileName, {.handle = file, .child = child}))) return FALSE;
  if (name == nullptr) return platform::Fail(platform::ERROR_BAD_ARGUMENTS);
  *name = nullptr;
  std::lock_guard<std::mutex> guard(S().lock);
  Handle* h = Known(file);
  if (h == nullptr) return platform::Fail(platform::ERROR_INVALID_HANDLE);
  std::u16string url = h->url;
  for (const auto& c : h->children) {
    if (c.get() == child) url = c->url;
  }
  std::u16string path(1, u'/');
  path += UrlPath(url);
  auto* copy = static_cast<char16_t*>(std::calloc(path.size() + 1, sizeof(char16_t)));
  std::memcpy(copy, path.data(), path.size() * sizeof(char16_t));
  *name = copy;
  return TRUE;
}

bool Refused(const std::u16string& url) {
  for (const std::u16string& end : S().refusedChildren) {
    if (url.size() >= end.size() && url.compare(url.size() - end.size(), end.size(), end) == 0) {
      return true;
    }
  }
  return false;
}

// Children of a gather or scatter handle, one per URL the server accepts,
// packed into the child array in the URLs' order. None accepted fails as
// the library does.
bool AddChildren(Handle* h, uint32_t count, const char16_t* const* urls, uint32_t* accepted,
                 HANDLE* children) {
  // Children from an earlier call are destroyed here, so their child handles stop matching
  // ChildOf.
  h->children.clear();
  h->current = 0;
  uint32_t n = 0;
  for (uint32_t i = 0; i < count; ++i) {
    auto child = std::make_unique<Child>();
    child->url = Text(urls[i]);
    if (Refused(child->url)) continue;
    child->file = S().fixture / platform::Utf16ToUtf8(UrlPath(child->url));
    // Each child handle is the Child's address. Refused URLs leave no gap, so the array holds n
    // entries.
    if (children != nullptr) children[n] = child.get();
    ++n;
    h->children.push_back(std::move(child));
  }
  if (accepted != nullptr) *accepted = n;
  // A count of zero succeeds with no children.
  if (n == 0 && count > 0) return platform::Fail(platform::ERROR_FILE_NOT_FOUND);
  return true;
}

// Only the first URL goes into the recorded text, and the count goes into number. When AddChildren
// fails, the new Handle is freed and nothing is opened.
HANDLE CreateMany(int slot, Handle::Kind kind, uint32_t count, const char16_t* const* urls,
                  uint32_t* accepted, HANDLE* children, HANDLE options) {
  if (accepted != nullptr) *accepted = 0;
  Call call{.handle = options, .number = count, .options = options};
  if (count > 0 && urls != nullptr) call.text = Text(urls[0]);
  if (Failed(Record(slot, call))) return INVALID_HANDLE_VALUE;
  std::lock_guard<std::mutex> guard(S().lock);
  auto h = std::make_unique<Handle>();
  h->kind = kind;
  if (!AddChildren(h.get(), count, urls, accepted, children)) return INVALID_HANDLE_VALUE;
  return Open(std::move(h));
}

// Unlike CreateMany, a failure here leaves the previous handle open and known, but with no
// children.
BOOL CreateNextMany(int slot, HANDLE previous, uint32_t count, const char16_t* const* urls,
                    uint32_t* accepted, HANDLE* children, HANDLE options) {
  if (accepted != nullptr) *accepted = 0;
  Call call{.handle = previous, .number = count, .options = options};
  if (count > 0 && urls != nullptr) call.text = Text(urls[0]);
  if (Failed(Record(slot, call))) return FALSE;
  std::lock_guard<std::mutex> guard(S().lock);
  Handle* h = Known(previous);
  if (h == nullptr) return platform::Fail(platform::ERROR_INVALID_HANDLE);
  return AddChildren(h, count, urls, accepted, children) ? TRUE : FALSE;
}

HANDLE FakeCreateFilesGather(uint32_t count, const char16_t* const* urls, uint32_t, uint32_t, void*,
                             uint32_t, uint32_t, HANDLE, uint32_t* accepted, HANDLE* children,
                             HANDLE options) {
  return CreateMany(PLOVSlotCreateFilesGather, Handle::kGather, count, urls, accepted, children,
                    options);
}

BOOL FakeCreateNextFilesGather(HANDLE previous, uint32_t count, const char16_t* const* urls,
                               uint32_t, uint32_t, void*, uint32_t, uint32_t, HANDLE,
                               uint32_t* accepted, HANDLE* children, HANDLE options) {
  return CreateNextMany(PLOVSlotCreateNextFilesGather, previous, count, urls, accepted, children,
                        options);
}

// Only the handle's current children match. Linear in their number.
Child* ChildOf(Handle* h, HANDLE child) {
  for (const auto& c : h->children) {
    if (c.get() == child) return c.get();
  }
  return nullptr;
}

BOOL FakeWriteFilesGather(HANDLE handle, HANDLE child, const void* buffer, uint32_t bytesToWrite,
                          uint32_t* bytesWritten, void*) {
  if (bytesWritten != nullptr) *bytesWritten = 0;
  if (Failed(Record(PLOVSlotWriteFilesGather,
                    {.handle = handle, .child = child, .number = bytesToWrite})))
    return FALSE;
  std::lock_guard<std::mutex> guard(S().lock);
  Handle* h = Known(handle);
  if (h == nullptr) return platform::Fail(platform::ERROR_INVALID_HANDLE);
  Child* c = ChildOf(h, child);
  // An ended child fails with bad arguments, not an invalid handle.
  if (c == nullptr || c->ended) return platform::Fail(platform::ERROR_BAD_ARGUMENTS);
  if (S().zeroWrites > 0) {
    --S().zeroWrites;
    return TRUE;
  }
  S().written[c->url].append(static_cast<const char*>(buffer), bytesToWrite);
  // The offset counts the bytes stored for this child. Zero writes do not move it.
  c->offset += bytesToWrite;
  if (bytesWritten != nullptr) *bytesWritten = bytesToWrite;
  return TRUE;
}

// On entry child holds the child to end. On success it holds the first child, in the order they
// were accepted, that is still open, or null once all are ended. Example: with A, B and C, ending
// A gives B, ending C then gives B again, and ending B gives null. Abandon is only recorded.
BOOL FakeEndFilesGather(HANDLE handle, HANDLE* child, BOOL abandon) {
  if (Failed(Record(PLOVSlotEndFilesGather, {.handle = handle,
                                             .child = child != nullptr ? *child : nullptr,
                                             .number = static_cast<uint32_t>(abandon)})))
    return FALSE;
  std::lock_guard<std::mutex> guard(S().lock);
  Handle* h = Known(handle);
  // A null child pointer fails as an invalid handle, not as bad arguments.
  if (h == nullptr || child == nullptr) return platform::Fail(platform::ERROR_INVALID_HANDLE);
  Child* c = ChildOf(h, *child);
  if (c == nullptr) return platform::Fail(platform::ERROR_BAD_ARGUMENTS);
  c->ended = true;
  *child = nullptr;
  for (const auto& next : h->children) {
    if (!next->ended) {
      *child = next.get();
      break;
    }
  }
  return TRUE;
}

BOOL FakeQueryGatherStatus(HANDLE handle, HANDLE child, uint32_t* status) {
  if (Failed(Record(PLOVSlotQueryGatherStatus, {.handle = handle, .child = child}))) return FALSE;
  std::lock_guard<std::mutex> guard(S().lock);
  Handle* h = Known(handle);
  if (h == nullptr) return platform::Fail(platform::ERROR_INVALID_HANDLE);
  Child* c = ChildOf(h, child);
  if (c == nullptr || status == nullptr) return platform::Fail(platform::ERROR_BAD_ARGUMENTS);
  *status = c->ended ? PLOV_CHILD_CONFIRMED : PLOV_CHILD_OPEN;
  // Each poll of an ended child uses up one pending poll, whichever child it is.
  if (c->ended && S().pendingStatus > 0) {
    --S().pendingStatus;
    *status = PLOV_CHILD_ENDED;
  }
  return TRUE;
}

HANDLE FakeCreateFilesScatter(uint32_t count, const char16_t* const* urls, uint32_t, uint32_t,
                              void*, uint32_t, uint32_t, HANDLE, uint32_t* accepted,
                              HANDLE* children, HANDLE options) {
  return CreateMany(PLOVSlotCreateFilesScatter, Handle::kScatter, count, urls, accepted, children,
                    options);
}

BOOL FakeCreateNextFilesScatter(HANDLE previous, uint32_t count, const char16_t* const* urls,
                                uint32_t, uint32_t, void*, uint32_t, uint32_t, HANDLE,
                                uint32_t* accepted, HANDLE* children, HANDLE options) {
  return CreateNextMany(PLOVSlotCreateNextFilesScatter, previous, count, urls, accepted, children,
                        options);
}

// The options a call with this options argument reads: the object's, or
// the defaults for null, INVALID_HANDLE_VALUE and an unknown pointer.
const OptionValues& OptionsOf(HANDLE options) {
  auto it = S().options.find(options);
  return it != S().options.end() ? it->second : S().options[nullptr];
}

// Moves the find handle to its next found entry and fills the record. As
// the library does, a name that is not safe to save (or does not fit the
// record) is passed over and told, and one leading separator is dropped.
BOOL FindStep(Handle* h, PLOVFindData* data) {
  for (;;) {
    if (h->foundIndex >= h->found.size()) return platform::Fail(platform::ERROR_NO_MORE_FILES);
    // The index moves past every record it looks at, passed over or not.
    const auto& [file, name] = h->found[h->foundIndex++];
    const auto rewrite = S().rewrites.find(name);
    // A rewrite replaces only the name that is checked and sent. The child's URL and the resume
    // point still use the found name.
    std::u16string sent = rewrite == S().rewrites.end() ? name : rewrite->second.first;
    std::u16string relative;
    if (sent.size() > PLOV_MAX_PATH - 1 ||
        platform::SafeRelativePath(sent, relative) != platform::SafeName::kOk) {
      // Each passed-over name is followed by a zero, in the form FakeQueryShutdownState hands out.
      S().passedOver += sent;
      S().passedOver.push_back(u'\0');
      continue;
    }
    // The separator is dropped after the safety check, so the check sees the name as it was.
    if (sent[0] == u'/' || sent[0] == u'\\') sent.erase(0, 1);
    if (data != nullptr) {
      FillFindData(file, sent, data);
      // Rewritten attributes replace the ones FillFindData took from the file.
      if (rewrite != S().rewrites.end() && rewrite->second.second) {
        data->dwFileAttributes = *rewrite->second.second;
      }
    }
    auto child = std::make_unique<Child>();
    child->url = h->url + u"/" + name;
    child->file = file;
    // The resume point of the find's options: the named file starts there.
    const OptionValues& options = OptionsOf(h->options);
    const auto text = options.find(PLOVOptionOpenNumberText);
    const auto number = options.find(PLOVOptionOpenNumber);
    if (!S().ignoreResumePoint && text != options.end() && number != options.end() &&
        number->second.size() == sizeof(uint64_t) &&
        text->second.size() == name.size() * sizeof(char16_t) && !name.empty() &&
        std::memcmp(text->second.data(), name.data(), text->second.size()) == 0) {
      std::memcpy(&child->offset, number->second.data(), sizeof(uint64_t));
    }
    // A find handle has one child at a time. The one from the previous step is destroyed here.
    h->children.clear();
    h->children.push_back(std::move(child));
    return TRUE;
  }
}

HANDLE FakeFindFirstFileScatter(const char16_t* url, PLOVFindData* data, HANDLE options) {
  if (Failed(Record(PLOVSlotFindFirstFileScatter,
                    {.handle = options, .text = Text(url), .options = options})))
    return INVALID_HANDLE_VALUE;
  std::lock_guard<std::mutex> guard(S().lock);
  // Each new find starts a fresh list of passed-over names.
  S().passedOver.clear();
  auto h = std::make_unique<Handle>();
  h->kind = Handle::kFind;
  h->url = Text(url);
  h->options = options;
  h->found = FindBelow(h->url);
  // A missing entry or an empty folder fails here, and the new Handle is freed.
  if (h->found.empty()) {
    platform::SetLastError(platform::ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (!FindStep(h.get(), data)) {
    // Every item was passed over: the entry counts as empty.
    if (platform::GetLastError() == platform::ERROR_NO_MORE_FILES) {
      platform::SetLastError(platform::ERROR_FILE_NOT_FOUND);
    }
    return INVALID_HANDLE_VALUE;
  }
  return Open(std::move(h));
}

// Reuses the previous find handle for a new entry, restarting its record list and passed-over
// names.
BOOL FakeFindNextFirstFileScatter(HANDLE previous, const char16_t* url, PLOVFindData* data,
                                  HANDLE options) {
  if (Failed(Record(PLOVSlotFindNextFirstFileScatter,
                    {.handle = previous, .text = Text(url), .options = options})))
    return FALSE;
  std::lock_guard<std::mutex> guard(S().lock);
  S().passedOver.clear();
  Handle* h = Known(previous);
  if (h == nullptr) return platform::Fail(platform::ERROR_INVALID_HANDLE);
  h->url = Text(url);
  h->options = options;
  h->found = FindBelow(h->url);
  h->foundIndex = 0;
  if (h->found.empty() || !FindStep(h, data)) {
    // An empty entry: the library releases the handle.
    Forget(h);
    return platform::Fail(platform::ERROR_FILE_NOT_FOUND);
  }
  return TRUE;
}

BOOL FakeFindNextFileScatter(HANDLE find, PLOVFindData* data) {
  if (Failed(Record(PLOVSlotFindNextFileScatter, {.handle = find}))) return FALSE;
  std::lock_guard<std::mutex> guard(S().lock);
  Handle* h = Known(find);
  if (h == nullptr) return platform::Fail(platform::ERROR_INVALID_HANDLE);
  // Failing with ERROR_NO_MORE_FILES at the end leaves the handle open.
  return FindStep(h, data);
}

// Hands out the current child as a handle. It is not in the handle set, so FakeCloseHandle rejects
// it. It lives until the next step of the find replaces it.
HANDLE FakeCreateFindFileScatter(HANDLE find) {
  if (Failed(Record(PLOVSlotCreateFindFileScatter, {.handle = find}))) return INVALID_HANDLE_VALUE;
  std::lock_guard<std::mutex> guard(S().lock);
  Handle* h = Known(find);
  if (h == nullptr || h->children.empty()) {
    platform::SetLastError(platform::ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  return h->children.front().get();
}

BOOL FakeReadFilesScatter(HANDLE handle, HANDLE child, void* buffer, uint32_t bytesToRead,
                          uint32_t* bytesRead, void*) {
  if (bytesRead != nullptr) *bytesRead = 0;
  if (Failed(Record(PLOVSlotReadFilesScatter,
                    {.handle = handle, .child = child, .number = bytesToRead})))
    return FALSE;
  std::lock_guard<std::mutex> guard(S().lock);
  Handle* h = Known(handle);
  if (h == nullptr) return platform::Fail(platform::ERROR_INVALID_HANDLE);
  Child* c = ChildOf(h, child);
  if (c == nullptr) return platform::Fail(platform::ERROR_BAD_ARGUMENTS);
  // An empty read is counted before the file is opened and does not move the offset.
  if (S().emptyReads > 0) {
    --S().emptyReads;
    return TRUE;
  }
  // The file is opened again for each read at the child's offset. A missing file or a read at the
  // end gives success with zero bytes, and fewer bytes than asked come back near the end.
  std::ifstream in(c->file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(c->offset));
  in.read(static_cast<char*>(buffer), bytesToRead);
  const auto got = static_cast<uint32_t>(std::max<std::streamsize>(in.gcount(), 0));
  c->offset += got;
  if (bytesRead != nullptr) *bytesRead = got;
  return TRUE;
}

// The scripted result is recorded but not applied: the status is always open and the call always
// succeeds.
BOOL FakeQueryScatterStatus(HANDLE handle, HANDLE child, uint32_t* status) {
  Record(PLOVSlotQueryScatterStatus, {.handle = handle, .child = child});
  if (status != nullptr) *status = PLOV_CHILD_OPEN;
  return TRUE;
}

// Sizes of scatter children are always zero, and so is the high part.
uint32_t FakeGetFileSizeScatter(HANDLE handle, HANDLE child, uint32_t* high) {
  Record(PLOVSlotGetFileSizeScatter, {.handle = handle, .child = child});
  if (high != nullptr) *high = 0;
  return 0;
}

BOOL FakeGetFileSizeScatterEx(HANDLE handle, HANDLE child, uint64_t* size) {
  Record(PLOVSlotGetFileSizeScatterEx, {.handle = handle, .child = child});
  if (size != nullptr) *size = 0;
  return TRUE;
}

// Both null and INVALID_HANDLE_VALUE name the process defaults.
bool IsDefaults(HANDLE target) { return target == nullptr || target == INVALID_HANDLE_VALUE; }

BOOL FakeSetOption(HANDLE target, uint32_t id, const void* value, uint32_t length) {
  Call call{.handle = target, .number = id};
  std::vector<uint8_t> raw;
  if (value != nullptr) {
    // For text options the length counts char16_t units. Example: "ab" with length 2 stores 4
    // bytes. A null value stores an empty entry.
    const size_t bytes = IsTextOption(id) ? size_t{length} * sizeof(char16_t) : length;
    raw.assign(static_cast<const uint8_t*>(value), static_cast<const uint8_t*>(value) + bytes);
    if (IsTextOption(id)) call.text = Text(static_cast<const char16_t*>(value), length);
  }
  if (Failed(Record(PLOVSlotSetOption, call))) return FALSE;
  std::lock_guard<std::mutex> guard(S().lock);
  const HANDLE key = IsDefaults(target) ? nullptr : target;
  // Any other handle, such as a file handle, is only recorded. Its options are not stored and the
  // call succeeds.
  if (key != nullptr && S().options.count(key) == 0) return TRUE;  // a handle's: recorded only
  // The cancel mark is an options object's only.
  if (id == PLOVOptionCancel && key == nullptr) {
    return platform::Fail(platform::ERROR_BAD_ARGUMENTS);
  }
  // A repeated id replaces the earlier value.
  S().options[key][id] = std::move(raw);
  return TRUE;
}

BOOL FakeQueryOption(HANDLE target, uint32_t id, void*, uint32_t* length) {
  // Never returns a value: the length is zero whatever the result.
  if (length != nullptr) *length = 0;
  return Failed(Record(PLOVSlotQueryOption, {.handle = target, .number = id})) ? FALSE : TRUE;
}

HANDLE FakeDuplicateOptions() {
  if (Failed(Record(PLOVSlotDuplicateOptions, {}))) return INVALID_HANDLE_VALUE;
  std::lock_guard<std::mutex> guard(S().lock);
  // The int exists only so that its address gives the object a unique handle for as long as it
  // lives.
  S().objects.push_back(std::make_unique<int>(0));
  HANDLE object = S().objects.back().get();
  // A copy of the defaults, as the library makes it: without the connection
  // limit and without the defaults' cancel mark (they have none).
  OptionValues copy = S().options[nullptr];
  // Every other default option is carried into the new object.
  copy.erase(PLOVOptionMaxConnections);
  S().options[object] = std::move(copy);
  return object;
}

void FakeDisposeOptions(HANDLE options) {
  Record(PLOVSlotDisposeOptions, {.handle = options});
  std::lock_guard<std::mutex> guard(S().lock);
  // For null or INVALID_HANDLE_VALUE, the key erased is INVALID_HANDLE_VALUE. No options are ever
  // stored under that key, so the defaults are kept.
  S().options.erase(IsDefaults(options) ? INVALID_HANDLE_VALUE : options);
  auto& objects = S().objects;
  // Freeing the int lets its address be reused by a later object.
  objects.erase(std::remove_if(objects.begin(), objects.end(),
                               [options](const auto& o) { return o.get() == options; }),
                objects.end());
}

BOOL FakeQueryStatistics(HANDLE file, uint32_t id, void* buffer, uint32_t* length) {
  if (Failed(Record(PLOVSlotQueryStatistics, {.handle = file, .number = id}))) return FALSE;
  // Zero-fills all *length bytes when the buffer holds at least 4, and leaves the length as it
  // was.
  if (buffer != nullptr && length != nullptr && *length >= 4) std::memset(buffer, 0, *length);
  return TRUE;
}

template <typename Fn>
void* Slot(Fn fn) {
  return reinterpret_cast<void*>(fn);
}

void FillTable(PLOVHelperModule& t) {
  // The module slot holds this marker's address, so it is never null.
  static int moduleMarker;
  t.slots[PLOVSlotModule] = &moduleMarker;
  t.slots[PLOVSlotGetVersion] = Slot(&FakeGetVersion);
  t.slots[PLOVSlotGetBuildNumber] = Slot(&FakeGetBuildNumber);
  t.slots[PLOVSlotGetProductName] = Slot(&FakeGetProductName);
  t.slots[PLOVSlotGetProductShortName] = Slot(&FakeGetProductShortName);
  t.slots[PLOVSlotStartup] = Slot(&FakeStartup);
  t.slots[PLOVSlotCleanup] = Slot(&FakeCleanup);
  t.slots[PLOVSlotCreateFile] = Slot(&FakeCreateFile);
  t.slots[PLOVSlotReadFile] = Slot(&FakeReadFile);
  t.slots[PLOVSlotWriteFile] = Slot(&FakeWriteFile);
  t.slots[PLOVSlotGetFileSize] = Slot(&FakeGetFileSize);
  t.slots[PLOVSlotGetFileSizeEx] = Slot(&FakeGetFileSizeEx);
  t.slots[PLOVSlotSetFilePointer] = Slot(&FakeSetFilePointer);
  t.slots[PLOVSlotSetFilePointerEx] = Slot(&FakeSetFilePointerEx);
  t.slots[PLOVSlotCloseHandle] = Slot(&FakeCloseHandle);
  t.slots[PLOVSlotShutdownHandle] = Slot(&FakeShutdownHandle);
  t.slots[PLOVSlotQueryShutdownState] = Slot(&FakeQueryShutdownState);
  t.slots[PLOVSlotCreateNextFile] = Slot(&FakeCreateNextFile);
  t.slots[PLOVSlotSendMessage] = Slot(&FakeSendMessage);
  t.slots[PLOVSlotRecvMessage] = Slot(&FakeRecvMessage);
  t.slots[PLOVSlotQueryFileName] = Slot(&FakeQueryFileName);
  t.slots[PLOVSlotCreateFilesGather] = Slot(&FakeCreateFilesGather);
  t.slots[PLOVSlotCreateNextFilesGather] = Slot(&FakeCreateNextFilesGather);
  t.slots[PLOVSlotWriteFilesGather] = Slot(&FakeWriteFilesGather);
  t.slots[PLOVSlotEndFilesGather] = Slot(&FakeEndFilesGather);
  t.slots[PLOVSlotQueryGatherStatus] = Slot(&FakeQueryGatherStatus);
  t.slots[PLOVSlotCreateFilesScatter] = Slot(&FakeCreateFilesScatter);
  t.slots[PLOVSlotCreateNextFilesScatter] = Slot(&FakeCreateNextFilesScatter);
  t.slots[PLOVSlotFindFirstFileScatter] = Slot(&FakeFindFirstFileScatter);
  t.slots[PLOVSlotFindNextFirstFileScatter] = Slot(&FakeFindNextFirstFileScatter);
  t.slots[PLOVSlotFindNextFileScatter] = Slot(&FakeFindNextFileScatter);
  t.slots[PLOVSlotCreateFindFileScatter] = Slot(&FakeCreateFindFileScatter);
  t.slots[PLOVSlotReadFilesScatter] = Slot(&FakeReadFilesScatter);
  t.slots[PLOVSlotQueryScatterStatus] = Slot(&FakeQueryScatterStatus);
  t.slots[PLOVSlotGetFileSizeScatter] = Slot(&FakeGetFileSizeScatter);
  t.slots[PLOVSlotGetFileSizeScatterEx] = Slot(&FakeGetFileSizeScatterEx);
  t.slots[PLOVSlotSetOption] = Slot(&FakeSetOption);
  t.slots[PLOVSlotQueryOption] = Slot(&FakeQueryOption);
  t.slots[PLOVSlotDuplicateOptions] = Slot(&FakeDuplicateOptions);
  t.slots[PLOVSlotDisposeOptions] = Slot(&FakeDisposeOptions);
  t.slots[PLOVSlotQueryStatistics] = Slot(&FakeQueryStatistics);
}

}  // namespace

// Ids whose values are char16_t text whose length counts units. This decides how FakeSetOption
// sizes and records the value.
bool IsTextOption(uint32_t id) {
  switch (id) {
    case PLOVOptionAgent:
    case PLOVOptionProxyUserName:
    case PLOVOptionProxyPassword:
    case PLOVOptionSpareText23:
    case PLOVOptionSpareText24:
    case PLOVOptionSpareText25:
    case PLOVOptionSpareText26:
    case PLOVOptionUserHeaders:
    case PLOVOptionOpenUserHeaders:
    case PLOVOptionCloseUserHeaders:
    case PLOVOptionSpareText32:
    case PLOVOptionOpenText:
    case PLOVOptionOpenNumberText:
    case PLOVOptionLogFile:
      return true;
    default:
      return false;
  }
}

// Built on first use. Its constructor fills the table, while the state itself stays in S().
FakeModule& FakeModule::Instance() {
  static FakeModule module;
  return module;
}

FakeModule::FakeModule() { FillTable(S().table); }

PLOVHelperModule* FakeModule::Table() { return &S().table; }

// Clears scripts, calls, options, counters, hooks, captured bytes and every handle, so handles
// handed out earlier become unknown. The fixture root, the identity strings and the table are
// kept.
void FakeModule::Reset() {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  s.queued.clear();
  s.always.clear();
  s.calls.clear();
  s.options.clear();
  // Recreates an empty defaults entry, which OptionsOf and FakeDuplicateOptions copy from.
  s.options[nullptr];
  s.objects.clear();
  s.ignoreResumePoint = false;
  s.passedOver.clear();
  s.booleans.clear();
  s.codes.clear();
  s.texts.clear();
  s.tailFill.reset();
  s.rewrites.clear();
  s.emptyReads = 0;
  s.zeroWrites = 0;
  s.pendingStatus = 0;
  s.refusedChildren.clear();
  s.hooks.clear();
  s.written.clear();
  // Freeing each Handle also frees its children, so child handles handed out earlier are gone as
  // well.
  for (Handle* h : s.handles) delete h;
  s.handles.clear();
}

void FakeModule::Script(int slot, Result result) {
  std::lock_guard<std::mutex> guard(S().lock);
  // Appended, so results scripted for one slot are used in the order they were scripted.
  S().queued[slot].push_back(result);
}

void FakeModule::ScriptAlways(int slot, Result result) {
  std::lock_guard<std::mutex> guard(S().lock);
  // Replaces any earlier always result for the slot. Queued results still come first.
  S().always[slot] = result;
}

void FakeModule::SetShutdownBoolean(uint32_t type, bool value) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().booleans[type] = value;
}

void FakeModule::SetShutdownCode(uint32_t type, uint32_t value) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().codes[type] = value;
}

void FakeModule::SetShutdownText(uint32_t type, std::u16string text) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().texts[type] = std::move(text);
}

// Sets the answers to four query types at once: not reset, shut down by the remote side, and that
// side's code and text.
void FakeModule::SetServerShutdown(uint32_t code, std::u16string text) {
  SetShutdownBoolean(PLOVResetByRemote, false);
  SetShutdownBoolean(PLOVShutdownByRemote, true);
  SetShutdownCode(PLOVShutdownCodeByRemote, code);
  SetShutdownText(PLOVShutdownTextByRemote, std::move(text));
}

void FakeModule::SetBooleanTailFill(std::optional<uint8_t> fill) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().tailFill = fill;
}

void FakeModule::SetIdentity(std::u16string version, uint32_t build, std::u16string shortName) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().version = std::move(version);
  S().build = build;
  S().shortName = std::move(shortName);
}

// The name is matched against the found name, which includes the entry's name as its first part,
// such as "d/a.bin".
void FakeModule::RewriteFound(std::u16string name, std::u16string newName,
                              std::optional<uint32_t> attributes) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().rewrites[std::move(name)] = {std::move(newName), attributes};
}

// Replaces any hook for the slot. It runs on every later call of that slot until Reset.
void FakeModule::OnCall(int slot, std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().hooks[slot] = std::move(hook);
}

// One count shared by FakeWriteFile and FakeWriteFilesGather.
void FakeModule::SetZeroWrites(int count) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().zeroWrites = count;
}

void FakeModule::SetPendingStatusPolls(int count) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().pendingStatus = count;
}

// Replaces the whole list. It applies to gather and scatter creates made after this call.
void FakeModule::RefuseChildren(std::vector<std::u16string> urlEnds) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().refusedChildren = std::move(urlEnds);
}

void FakeModule::SetEmptyReads(int count) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().emptyReads = count;
}

// Resolved at each later find or create, so children created earlier keep the file they already
// have.
void FakeModule::SetFixtureTree(const fs::path& root) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().fixture = root;
}

std::vector<Call> FakeModule::Calls() const {
  std::lock_guard<std::mutex> guard(S().lock);
  return S().calls;
}

// Filters a copy taken under the lock, so the lock is not held while filtering.
std::vector<Call> FakeModule::CallsOf(int slot) const {
  std::vector<Call> out;
  for (Call& c : Calls()) {
    if (c.slot == slot) out.push_back(std::move(c));
  }
  return out;
}

int FakeModule::Count(int slot) const { return static_cast<int>(CallsOf(slot).size()); }

// Null and INVALID_HANDLE_VALUE both read the defaults. An unknown target or an id that was never
// set gives nullopt.
std::optional<std::vector<uint8_t>> FakeModule::Option(HANDLE target, uint32_t id) const {
  std::lock_guard<std::mutex> guard(S().lock);
  auto values = S().options.find(IsDefaults(target) ? nullptr : target);
  if (values == S().options.end()) return std::nullopt;
  auto it = values->second.find(id);
  if (it == values->second.end()) return std::nullopt;
  return it->second;
}

std::optional<std::u16string> FakeModule::OptionText(HANDLE target, uint32_t id) const {
  auto raw = Option(target, id);
  if (!raw) return std::nullopt;
  // An odd trailing byte is dropped. Example: 5 bytes give 2 units.
  std::u16string text(raw->size() / sizeof(char16_t), u'\0');
  if (!text.empty()) std::memcpy(text.data(), raw->data(), text.size() * sizeof(char16_t));
  return text;
}

std::optional<uint32_t> FakeModule::OptionU32(HANDLE target, uint32_t id) const {
  auto raw = Option(target, id);
  // Only the first 4 bytes are read. A shorter value gives nullopt.
  if (!raw || raw->size() < 4) return std::nullopt;
  uint32_t value = 0;
  std::memcpy(&value, raw->data(), 4);
  return value;
}

std::optional<std::vector<uint8_t>> FakeModule::DefaultOption(uint32_t id) const {
  return Option(nullptr, id);
}

std::optional<std::u16string> FakeModule::DefaultOptionText(uint32_t id) const {
  return OptionText(nullptr, id);
}

std::optional<uint32_t> FakeModule::DefaultOptionU32(uint32_t id) const {
  return OptionU32(nullptr, id);
}

std::vector<HANDLE> FakeModule::OptionsObjects() const {
  std::lock_guard<std::mutex> guard(S().lock);
  std::vector<HANDLE> out;
  for (const auto& o : S().objects) out.push_back(o.get());
  return out;
}

// The defaults never count as cancelled. For an object, only a stored value of exactly 1 counts.
bool FakeModule::IsCancelled(HANDLE object) const {
  return !IsDefaults(object) && OptionU32(object, PLOVOptionCancel) == 1u;
}

void FakeModule::IgnoreResumePoint(bool ignore) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().ignoreResumePoint = ignore;
}

// A URL never written gives an empty string, the same as one that only got empty writes.
std::string FakeModule::Written(const std::u16string& url) const {
  std::lock_guard<std::mutex> guard(S().lock);
  auto it = S().written.find(url);
  return it == S().written.end() ? std::string() : it->second;
}

// Counts plain, gather, scatter and find handles. Children and options objects are not counted.
int FakeModule::OpenHandles() const {
  std::lock_guard<std::mutex> guard(S().lock);
  return static_cast<int>(S().handles.size());
}

}  // namespace plovfake
