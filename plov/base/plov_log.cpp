/*
 * The library log: a replaceable table of entry points, an on/off flag, a level threshold and an
 * output descriptor, all held in process-wide atomics. Each built-in entry point checks the flag
 * and threshold, formats its text and hands it to PLOVLogWrite, which builds one prefixed line and
 * writes it in a single call. Startup and Cleanup bracket the log's life, and g_stateLock
 * serialises table and file changes. The plov::log helpers called by the macros keep the caller's
 * last-error value across logging.
 */
#include "plov/base/plov_log.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>

#include "platform/error.h"
#include "platform/format.h"
#include "platform/text.h"
#include "plov/base/plov_sys.h"

namespace {

std::atomic<bool> g_on{false};
// Threshold: 0 passes every level; otherwise only levels at or above it pass.
std::atomic<uint32_t> g_level{4};
// -1 means no file, so PLOVLogWrite falls back to standard error.
std::atomic<int> g_fd{-1};
std::atomic<PLOVLogTable*> g_table{nullptr};
// Freed by Cleanup or replaced by SetTable; a table the caller installs is never stored here.
PLOVLogTable* g_builtin = nullptr;  // owned by the library
std::mutex g_stateLock;             // table and file changes

// Each byte is widened on its own, with no UTF-8 decoding, so only ASCII names come out intact.
std::u16string Ascii(const char* s) {
  std::u16string out;
  while (*s) out.push_back(static_cast<unsigned char>(*s++));
  return out;
}

void BuiltinWrite(int32_t level, const char16_t* module, const char16_t* function, int line,
                  const char16_t* format, va_list ap) {
  if (!g_on.load()) return;
  std::u16string text = plov::log::FormatV(format, ap);
  // An empty result, such as one from a null format, writes nothing.
  if (text.empty()) return;
  PLOVLogWrite(level, module, function, line, text.c_str());
}

bool Passes(int32_t level) {
  uint32_t t = g_level.load();
  // With threshold 4, level 3 fails and level 5 passes; threshold 0 lets everything through.
  return t == 0 || static_cast<uint32_t>(level) >= t;
}

// Defines one level entry point: it filters early so that no formatting is done for lines that
// would be dropped.
#define PLOV_BUILTIN_LEVEL(name, lvl)                                                           \
  void name(const char16_t* module, const char16_t* function, int line, const char16_t* format, \
            ...) {                                                                              \
    if (!g_on.load() || !Passes(lvl)) return;                                                   \
    va_list ap;                                                                                 \
    va_start(ap, format);                                                                       \
    BuiltinWrite(lvl, module, function, line, format, ap);                                      \
    va_end(ap);                                                                                 \
  }

PLOV_BUILTIN_LEVEL(BuiltinTrace, 1)
PLOV_BUILTIN_LEVEL(BuiltinDebug, 2)
PLOV_BUILTIN_LEVEL(BuiltinInfo, 3)
PLOV_BUILTIN_LEVEL(BuiltinWarn, 4)
PLOV_BUILTIN_LEVEL(BuiltinErr, 5)
PLOV_BUILTIN_LEVEL(BuiltinCrit, 6)
PLOV_BUILTIN_LEVEL(BuiltinAlert, 7)

void BuiltinEmerg(const char16_t* module, const char16_t* function, int line,
                  const char16_t* format, ...) {
  // No Passes check here; PLOVLogWrite still applies the threshold, and level 8 passes every
  // threshold from 0 to 8.
  if (!g_on.load()) return;
  va_list ap;
  va_start(ap, format);
  BuiltinWrite(8, module, function, line, format, ap);
  va_end(ap);
}

void BuiltinPrint(const char16_t* module, const char16_t* function, int line,
                  const char16_t* format, ...) {
  if (!g_on.load()) return;
  va_list ap;
  va_start(ap, format);
  // Level -1 skips the threshold in PLOVLogWrite, so printed lines appear whenever logging is on.
  BuiltinWrite(-1, module, function, line, format, ap);
  va_end(ap);
}

void BuiltinEnter(const char16_t* module, const char16_t* function, int line) {
  // Entry and exit lines are logged at the trace level, 1.
  if (!g_on.load() || !Passes(1)) return;
  PLOVLogWrite(1, module, function, line, u"ENTER");
}

void BuiltinEnterArgs(const char16_t* module, const char16_t* function, int line,
                      const char16_t* format, ...) {
  if (!g_on.load() || !Passes(1)) return;
  va_list ap;
  va_start(ap, format);
  std::u16string text = u"ENTER:" + plov::log::FormatV(format, ap);
  va_end(ap);
  PLOVLogWrite(1, module, function, line, text.c_str());
}

void BuiltinExit(const char16_t* module, const char16_t* function, int line) {
  if (!g_on.load() || !Passes(1)) return;
  PLOVLogWrite(1, module, function, line, u"EXIT ");
}

void BuiltinExitPointer(const char16_t* module, const char16_t* function, int line,
                        const void* result) {
  if (!g_on.load() || !Passes(1)) return;
  std::u16string text = plov::log::Format(u"EXIT :0x%p", result);
  PLOVLogWrite(1, module, function, line, text.c_str());
}

void BuiltinExitValue(const char16_t* module, const char16_t* function, int line, uint64_t result) {
  if (!g_on.load() || !Passes(1)) return;
  std::u16string text = plov::log::Format(u"EXIT :%llu", static_cast<unsigned long long>(result));
  PLOVLogWrite(1, module, function, line, text.c_str());
}

// Prefix placed after the thread id; any level outside 1 to 8, such as -1, gets no tag.
const char16_t* Tag(int32_t level) {
  switch (level) {
    case 1:
      return u":TRACE";
    case 2:
      return u":DEBUG";
    case 3:
      return u":INFO";
    case 4:
      return u":WARN ";
    case 5:
      return u":ERR";
    case 6:
      return u":CRIT ";
    case 7:
      return u":ALERT";
    case 8:
      return u":EMERG";
    default:
      return u"";
  }
}

}  // namespace

PLOVLogTable* PLOVLogTableNew() { return plov::sys::NewRecord<PLOVLogTable>(); }

// Overwrites all 14 entries, including any the caller had set.
PLOVLogTable* PLOVLogTableConstruct(PLOVLogTable* t) {
  if (!t) return nullptr;
  t->Enter = BuiltinEnter;
  t->EnterArgs = BuiltinEnterArgs;
  t->Exit = BuiltinExit;
  t->ExitPointer = BuiltinExitPointer;
  t->ExitValue = BuiltinExitValue;
  t->Print = BuiltinPrint;
  t->Trace = BuiltinTrace;
  t->Debug = BuiltinDebug;
  t->Info = BuiltinInfo;
  t->Warn = BuiltinWarn;
  t->Err = BuiltinErr;
  t->Crit = BuiltinCrit;
  t->Alert = BuiltinAlert;
  t->Emerg = BuiltinEmerg;
  return t;
}

void PLOVLogWrite(int32_t level, const char16_t* module, const char16_t* function, int line,
                  const char16_t* text) {
  // Any null text argument, or logging off, silently drops the line.
  if (!module || !function || !text || !g_on.load()) return;
  if (level != -1) {
    uint32_t t = g_level.load();
    if (t != 0 && static_cast<uint32_t>(level) < t) return;
  }
  std::u16string l = plov::log::Format(u"%u:%u%s:%sL%d:%s:%s\n", plov::sys::GetTickCount(),
                                       static_cast<unsigned>(syscall(SYS_gettid)), Tag(level),
                                       module, line, function, text);
  std::string bytes = platform::Utf16ToUtf8(l);
  int fd = g_fd.load();
  // Without a log file the console is standard error: a library never
  // writes into its host's standard output.
  if (fd < 0) fd = STDERR_FILENO;
  // One write per line, so lines of different threads never interleave.
  ssize_t rc = ::write(fd, bytes.data(), bytes.size());
  (void)rc;
}

BOOL PLOVLogOpenFile(const char16_t* path) {
  if (!path) {
    g_level = 4;
    return TRUE;
  }
  std::string p = platform::Utf16ToUtf8(path);
  // Appends, creates the file with owner-only permissions, and refuses a symbolic link as the last
  // path component.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  // errno is saved before locking so that the lock call cannot overwrite it.
  int err = errno;
  std::lock_guard<std::mutex> g(g_stateLock);
  // The old file is closed even when the open failed; the stored -1 then sends lines to the
  // console.
  int old = g_fd.exchange(fd);
  if (old >= 0) ::close(old);
  if (fd < 0) return platform::FailFromErrno(err) ? TRUE : FALSE;
  return TRUE;
}

BOOL PLOVLogSetLevel(uint32_t level) {
  // Levels 0 to 8 are accepted; 0 means no filtering.
  if (level > 8) {
    platform::SetLastError(platform::ERROR_BAD_ARGUMENTS);
    return FALSE;
  }
  g_level = level;
  return TRUE;
}

namespace plov::log {

void Startup() {
  std::lock_guard<std::mutex> g(g_stateLock);
  // A table left over from an earlier Startup without Cleanup is reused instead of leaking a
  // second one.
  if (!g_builtin) g_builtin = PLOVLogTableConstruct(new PLOVLogTable{});
  g_table = g_builtin;
  g_level = 4;
  g_on = true;
}

// Logging is turned off before the table is freed, so the built-in functions return early instead
// of writing.
void Cleanup() {
  std::lock_guard<std::mutex> g(g_stateLock);
  g_on = false;
  g_table = nullptr;
  delete g_builtin;
  g_builtin = nullptr;
  int old = g_fd.exchange(-1);
  if (old >= 0) ::close(old);
}

bool SetTable(PLOVLogTable* table) {
  std::lock_guard<std::mutex> g(g_stateLock);
  // The caller keeps ownership; the previous built-in table stays allocated for a later null call.
  if (table) {
    g_table = table;
    return true;
  }
  PLOVLogTable* fresh = PLOVLogTableConstruct(PLOVLogTableNew());
  if (!fresh) {
    g_table = nullptr;
    platform::SetLastError(platform::ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  // The old built-in table is freed only after its replacement exists.
  delete g_builtin;
  g_builtin = fresh;
  g_table = fresh;
  return true;
}

PLOVLogTable* Table() { return g_table.load(); }
uint32_t Level() { return g_level.load(); }

std::u16string Format(const char16_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::u16string s = FormatV(format, ap);
  va_end(ap);
  return s;
}

std::u16string FormatV(const char16_t* format, va_list ap) {
  if (!format) return {};
  return platform::FormatV(format, ap);
}

std::u16string FunctionName(const char* name) { return Ascii(name); }

FunctionNameText::FunctionNameText(const char* name) {
  const std::u16string text = Ascii(name);
  // At most 95 characters are kept, leaving room for the terminator; longer names are cut short.
  const size_t n = std::min(text.size(), std::size(text_) - 1);
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), text_);
  text_[n] = u'\0';
}

void Enter(const char16_t* module, const char16_t* function, int line) {
  PLOVLogTable* t = Table();
  if (t && t->Enter) t->Enter(module, function, line);
}

void Exit(const char16_t* module, const char16_t* function, int line) {
  // Logging may change the last error, so it is saved here and put back afterwards.
  uint32_t saved = platform::GetLastError();
  PLOVLogTable* t = Table();
  if (t && t->Exit) t->Exit(module, function, line);
  platform::SetLastError(saved);
}

uint64_t ExitValue(const char16_t* module, const char16_t* function, int line, uint64_t value) {
  uint32_t saved = platform::GetLastError();
  PLOVLogTable* t = Table();
  // Both Exit and ExitValue must be set, matching how PLOV_ENTER requires Enter before it calls
  // EnterArgs.
  if (t && t->Exit && t->ExitValue) t->ExitValue(module, function, line, value);
  platform::SetLastError(saved);
  return value;
}

void* ExitPointer(const char16_t* module, const char16_t* function, int line, void* value) {
  uint32_t saved = platform::GetLastError();
  PLOVLogTable* t = Table();
  if (t && t->Exit && t->ExitPointer) t->ExitPointer(module, function, line, value);
  platform::SetLastError(saved);
  return value;
}

void FailLine(const char16_t* module, const char16_t* function, int line, uint32_t code) {
  PLOVLogTable* t = Table();
  if (t && t->Err) t->Err(module, function, line, u"ERROR %u\n", code);
  // Set before ExitValue, which saves and restores it, so the code survives the exit logging.
  platform::SetLastError(code);
  ExitValue(module, function, line, 0);
}

}  // namespace plov::log
