#pragma once
// The library log: a table of 14 functions reached through one process-wide
// pointer, a threshold from 0 to 8, and one output (the console, which is standard error, or a
// file). Every function of the library writes an ENTER line with its arguments and an EXIT line
// with its result through the macros below, and coded lines "PLOV[xxxx]:text" at their levels.

#include <cstdarg>
#include <cstdint>
#include <string>

#include "plov/plov_api.h"

enum PLOVLogLevel : int32_t {
  PLOVLogLevelNone = -1,
  PLOVLogLevelTrace = 1,
  PLOVLogLevelDebug = 2,
  PLOVLogLevelInfo = 3,
  PLOVLogLevelWarn = 4,
  PLOVLogLevelErr = 5,
  PLOVLogLevelCrit = 6,
  PLOVLogLevelAlert = 7,
  PLOVLogLevelEmerg = 8,
};

// A zeroed table, or null when memory is short.
PLOVLogTable* PLOVLogTableNew();
// Fills the 14 entries with the built-in functions; null gives null.
PLOVLogTable* PLOVLogTableConstruct(PLOVLogTable* table);
// Writes one line; level -1 writes it without a level tag, whatever the
// threshold.
void PLOVLogWrite(int32_t level, const char16_t* module, const char16_t* function, int line,
                  const char16_t* text);
// Opens (appends to) the log file; a null path sets the threshold back to 4
// and keeps the output. A failed open falls back to the console, FALSE.
BOOL PLOVLogOpenFile(const char16_t* path);
// Sets the threshold (0 to 8); above 8: ERROR_BAD_ARGUMENTS, FALSE.
BOOL PLOVLogSetLevel(uint32_t level);

namespace plov::log {

// Start-up state: logging on, threshold 4, console, built-in table.
void Startup();
// Clean-up: logging off, table cleared and freed, file closed.
void Cleanup();
// Installs a caller's table (kept by the caller), or the built-in one for
// null; false (ERROR_NOT_ENOUGH_MEMORY) when that cannot be allocated.
bool SetTable(PLOVLogTable* table);
PLOVLogTable* Table();
uint32_t Level();

// printf-style formatting of a UTF-16 format: "%s" and "%ls" take a
// char16_t text, "%p" prints the address in upper-case hexadecimal.
std::u16string Format(const char16_t* format, ...);
std::u16string FormatV(const char16_t* format, va_list ap);

// A function name as UTF-16.
std::u16string FunctionName(const char* name);

// A function's name for its log lines, held in the function's own static
// storage. It has nothing to destroy, so a clean-up that runs from a static
// destructor at exit (after other statics are gone) still logs it.
class FunctionNameText {
 public:
  explicit FunctionNameText(const char* name);
  const char16_t* c_str() const { return text_; }

 private:
  char16_t text_[96] = {};
};

void Enter(const char16_t* module, const char16_t* function, int line);
void Exit(const char16_t* module, const char16_t* function, int line);
// Log the EXIT line and hand the result back; the last-error value is kept.
uint64_t ExitValue(const char16_t* module, const char16_t* function, int line, uint64_t value);
void* ExitPointer(const char16_t* module, const char16_t* function, int line, void* value);
// Sets the last error to code, writes "ERROR %u\n" at ERR and the EXIT line
// with 0.
void FailLine(const char16_t* module, const char16_t* function, int line, uint32_t code);

}  // namespace plov::log

#define PLOV_MODULE(name) static constexpr const char16_t* kPlovModule = name

#define PLOV_FN() static const plov::log::FunctionNameText plov_fn_(__func__)

#define PLOV_ENTER(...)                                                           \
  PLOV_FN();                                                                      \
  do {                                                                            \
    PLOVLogTable* plov_t_ = plov::log::Table();                                   \
    if (plov_t_ && plov_t_->Enter) {                                              \
      if (plov_t_->EnterArgs)                                                     \
        plov_t_->EnterArgs(kPlovModule, plov_fn_.c_str(), __LINE__, __VA_ARGS__); \
    }                                                                             \
  } while (0)

#define PLOV_ENTER0() \
  PLOV_FN();          \
  plov::log::Enter(kPlovModule, plov_fn_.c_str(), __LINE__)

#define PLOV_LINE(entry, ...)                                               \
  do {                                                                      \
    PLOVLogTable* plov_t_ = plov::log::Table();                             \
    if (plov_t_ && plov_t_->entry)                                          \
      plov_t_->entry(kPlovModule, plov_fn_.c_str(), __LINE__, __VA_ARGS__); \
  } while (0)

#define PLOV_TRACE(...) PLOV_LINE(Trace, __VA_ARGS__)
#define PLOV_DEBUG(...) PLOV_LINE(Debug, __VA_ARGS__)
#define PLOV_INFO(...) PLOV_LINE(Info, __VA_ARGS__)
#define PLOV_WARN(...) PLOV_LINE(Warn, __VA_ARGS__)
#define PLOV_ERR(...) PLOV_LINE(Err, __VA_ARGS__)
#define PLOV_ALERT(...) PLOV_LINE(Alert, __VA_ARGS__)
#define PLOV_PRINT(...) PLOV_LINE(Print, __VA_ARGS__)

// Return a BOOL or number with its EXIT line.
#define PLOV_RETURN(v)             \
  return static_cast<decltype(v)>( \
      plov::log::ExitValue(kPlovModule, plov_fn_.c_str(), __LINE__, (uint64_t)(v)))
#define PLOV_RETURN_PTR(p)         \
  return static_cast<decltype(p)>( \
      plov::log::ExitPointer(kPlovModule, plov_fn_.c_str(), __LINE__, (void*)(p)))
#define PLOV_RETURN_VOID()                                    \
  do {                                                        \
    plov::log::Exit(kPlovModule, plov_fn_.c_str(), __LINE__); \
    return;                                                   \
  } while (0)
// Fail with a Win32 code: last error, "ERROR %u\n" at ERR, EXIT line, FALSE.
#define PLOV_FAIL(code)                                                   \
  do {                                                                    \
    plov::log::FailLine(kPlovModule, plov_fn_.c_str(), __LINE__, (code)); \
    return FALSE;                                                         \
  } while (0)
#define PLOV_FAIL_PTR(code)                                               \
  do {                                                                    \
    plov::log::FailLine(kPlovModule, plov_fn_.c_str(), __LINE__, (code)); \
    return nullptr;                                                       \
  } while (0)
// Fail keeping the last error a failed callee left.
#define PLOV_FAIL_KEEP() PLOV_FAIL(platform::GetLastError())
