#pragma once
// A fake of kvDll.plov's module table for tests: every slot is a test
// function, and no library is loaded. Install its table into the binding
// under test (CTessaroAccelerationModule::InstallTableForTesting).
//
// - Results: by default every call succeeds and behaves like a small
//   in-memory library; a test queues failures (or successes) per slot with
//   their last-error values, once or for every later call.
// - Records: every call with its handle, numbers and text; the options set
//   on the process defaults and on options objects (an object starts as a
//   copy of the defaults, as the library makes it; option 39 marks it
//   cancelled, and the defaults refuse it).
// - Shutdown state: Booleans are written as one byte of their four, as the
//   library does (the other three bytes can be filled with garbage), codes as
//   four bytes, texts with the two-call length protocol.
// - Files: what is written to a file or a gather child is kept per URL; find
//   and scatter handles serve the files of a fixture tree on disk, below the
//   URL's path. A find keeps the library's rule for names: one that is not
//   safe to save is passed over and told (information type 9 of the
//   shutdown state), one leading separator is dropped.
//
// One fake per process (the table's functions are plain C functions); all
// its members are thread-safe.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "plov/plov_api.h"

namespace plovfake {

// One call as the fake saw it.
struct Call {
  int slot = 0;
  HANDLE handle = nullptr;  // the handle or target argument, if any
  HANDLE child = nullptr;
  uint64_t number = 0;       // the call's main number: option id, info type, count, code, length
  std::u16string text;       // a URL, message or option text
  HANDLE options = nullptr;  // the options argument of an open or a find
};

// A scripted result.
struct Result {
  bool ok = true;
  uint32_t lastError = 0;
};

class FakeModule {
 public:
  static FakeModule& Instance();

  // The table: slot 0 holds a module marker, the others the fake functions.
  PLOVHelperModule* Table();
  // Forgets scripts, records, options, handles and files.
  void Reset();

  // The next call of the slot gives this result (queued in order).
  void Script(int slot, Result result);
  // Every call of the slot gives this result once the queue is empty.
  void ScriptAlways(int slot, Result result);

  // What PLOVQueryShutdownState reports, by information type.
  void SetShutdownBoolean(uint32_t type, bool value);
  void SetShutdownCode(uint32_t type, uint32_t value);
  void SetShutdownText(uint32_t type, std::u16string text);
  // The server shut the session down (no reset) with its code and text.
  void SetServerShutdown(uint32_t code, std::u16string text);
  // Bytes 1 to 3 of a Boolean's four are set to this value (the library
  // writes only byte 0; whatever the caller's buffer held stays there).
  void SetBooleanTailFill(std::optional<uint8_t> fill);

  // The identification of the fake library.
  void SetIdentity(std::u16string version, uint32_t build, std::u16string shortName);

  // The files below `root` answer find and scatter handles: a URL's path
  // (after "plov://host[:port]/") names a file or folder below the root. A
  // find gives the entry itself, then "<entry>/<relative path>" of each item
  // in name order, and starts the file named by option 35 of the options it
  // was given (an object, else the defaults) at option 34's byte; an empty
  // or missing entry fails with ERROR_FILE_NOT_FOUND (a next-first find then
  // releases its handle).
  void SetFixtureTree(const std::filesystem::path& root);
  // The find record of the fixture item found as `name` reports `newName`
  // and, when given, these attributes instead (its data stays the item's).
  void RewriteFound(std::u16string name, std::u16string newName,
                    std::optional<uint32_t> attributes = std::nullopt);
  // Runs hook on every later call of the slot, after recording it and
  // before the call does its work (outside the fake's lock).
  void OnCall(int slot, std::function<void()> hook);
  // The next `count` writes (file or gather child) succeed taking nothing.
  void SetZeroWrites(int count);
  // The next `count` status queries of ended gather children report 128
  // (ended, not yet confirmed by the server).
  void SetPendingStatusPolls(int count);
  // Gather and scatter children whose URL ends with one of these texts are
  // not accepted by the server: left out of the child array and the
  // accepted count (none accepted fails with ERROR_FILE_NOT_FOUND).
  void RefuseChildren(std::vector<std::u16string> urlEnds);
  // The next `count` scatter reads succeed with 0 bytes (no data yet).
  void SetEmptyReads(int count);
  // Finds list every item from its first byte, whatever options 34 and 35
  // say, as a server that does not take the resume point.
  void IgnoreResumePoint(bool ignore);

  // --- records ------------------------------------------------------------------
  std::vector<Call> Calls() const;
  std::vector<Call> CallsOf(int slot) const;
  int Count(int slot) const;
  // An option of the process defaults (target null or INVALID_HANDLE_VALUE)
  // or of a live options object: the raw value of the last set (or of the
  // defaults when the object was made), texts as UTF-16 units.
  std::optional<std::vector<uint8_t>> Option(HANDLE target, uint32_t id) const;
  std::optional<std::u16string> OptionText(HANDLE target, uint32_t id) const;
  std::optional<uint32_t> OptionU32(HANDLE target, uint32_t id) const;
  std::optional<std::vector<uint8_t>> DefaultOption(uint32_t id) const;
  std::optional<std::u16string> DefaultOptionText(uint32_t id) const;
  std::optional<uint32_t> DefaultOptionU32(uint32_t id) const;
  // The live options objects, oldest first, and whether one is cancelled.
  std::vector<HANDLE> OptionsObjects() const;
  bool IsCancelled(HANDLE object) const;
  // The bytes written to a URL (a file of CreateFile or a gather child).
  std::string Written(const std::u16string& url) const;
  // The handles opened and not yet closed or shut down.
  int OpenHandles() const;

  struct State;

 private:
  FakeModule();
};

// True for the option ids whose value is a text with its length in units.
bool IsTextOption(uint32_t id);

}  // namespace plovfake
