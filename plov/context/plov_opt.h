#pragma once
// The options record (ids 1 to 39): process defaults, options objects and
// each handle's own copy. Texts are owned, zero-terminated copies; an
// options object also holds a cancel mark (option 39), which each handle's
// copy shares.
//
// Every option follows one row of the table of rules: how its value travels,
// the field that holds it, its bounds and default, where it can be set and
// queried, whether it is a secret, and what setting it does at once. The
// record functions here and the option exports read nothing else.

#include <cstdint>
#include <span>
#include <string>

#include "plov/base/plov_cancel.h"
#include "plov/base/plov_util.h"
#include "plov/plov_api.h"

struct PLOVContext;

struct PLOVOptions {
  uint32_t connectTimeout;         // 1
  uint32_t sendTimeout;            // 2
  uint32_t receiveTimeout;         // 3
  uint32_t securityFlags;          // 4
  uint32_t securityFlagsMode;      // 5
  char16_t* agent;                 // 6
  uint32_t maxConnections;         // 7
  uint32_t maxThreads;             // 8
  uint32_t maxRingBufferSize;      // 10
  uint32_t ringBufferSize;         // 11
  uint32_t writeBlockSize;         // 12
  uint32_t readBlockSize;          // 13
  uint32_t handleTimeout;          // 15
  uint32_t setupTimeout;           // 14
  uint32_t flowControl;            // 16
  uint64_t qosLimit;               // 17
  uint64_t qosLimitPermitted;      // 19
  uint64_t qosGuarantee;           // 18
  uint64_t qosGuaranteePermitted;  // 20
  char16_t* proxyUserName;         // 21
  char16_t* proxyPassword;         // 22
  char16_t* spareText23;           // 23
  char16_t* spareText24;           // 24
  char16_t* spareText25;           // 25
  char16_t* spareText26;           // 26
  int32_t userHeadersMaxLength;    // 27
  char16_t* userHeaders;           // 28
  char16_t* openUserHeaders;       // 29
  char16_t* closeUserHeaders;      // 30
  int32_t spareTextMaxLength;      // 31
  char16_t* spareText32;           // 32
  char16_t* openText;              // 33
  uint64_t openNumber;             // 34
  char16_t* openNumberText;        // 35
  char16_t* logFile;               // 36
  // 39: the mark of an options object, held by the object and by every
  // handle's copy made from it; null in the process defaults.
  PLOVCancelMark* cancel;
};

inline constexpr char16_t kPLOVDefaultAgent[] = u"File-Zelter";

// The most parallel requests (threads) a handle can run: the bound of
// option 8, of throughput control and of a server's permitted count.
inline constexpr uint32_t kPLOVMaxThreads = 64;

// Values of option 16, flow control.
// Option 8 alone sets the thread count; no throughput control.
inline constexpr uint32_t kPLOVFlowControlOff = kPLOVNotSet;
// The count chosen by round-trip time caps option 8, and throughput control
// runs after each block (the default).
inline constexpr uint32_t kPLOVFlowControlFull = 1;
// The count chosen by round-trip time caps option 8; no throughput control.
inline constexpr uint32_t kPLOVFlowControlThreadsByRtt = 2;

// --- The rules --------------------------------------------------------------
// How an option's value travels in PLOVSetOption and PLOVQueryOption.
enum class PLOVOptionKind : uint8_t {
  U32,       // 4 bytes
  I32,       // 4 bytes, never negative
  U64,       // 8 bytes
  Text,      // characters and their count; a null value clears the text
  LogTable,  // a PLOVLogTable, or null for the built-in one
};

// Flags of a rule.
enum : uint16_t {
  kPLOVOptionSetOnRecord = 1 << 0,  // settable on the defaults and options objects
  kPLOVOptionQueryOnRecord = 1 << 1,
  kPLOVOptionSetOnHandle = 1 << 2,  // settable on a live handle
  kPLOVOptionQueryOnHandle = 1 << 3,
  // Refused on a live handle without a new last error (the ring sizes,
  // fixed once the ring exists).
  kPLOVOptionQuietOnHandle = 1 << 4,
  kPLOVOptionSecret = 1 << 5,         // logged masked, never in the clear
  kPLOVOptionNotDuplicated = 1 << 6,  // an options object starts with the default
  kPLOVOptionUnsetInHandle = 1 << 7,  // a handle's copy starts not set
  kPLOVOptionOrNotSet = 1 << 8,       // a number: -1 is accepted besides the range
};
inline constexpr uint16_t kPLOVOptionOnRecord = kPLOVOptionSetOnRecord | kPLOVOptionQueryOnRecord;
inline constexpr uint16_t kPLOVOptionOnHandle = kPLOVOptionSetOnHandle | kPLOVOptionQueryOnHandle;

// The record an option is set on or queried from: the defaults or an
// options object (handle null), or a live handle's copy.
struct PLOVOptionTarget {
  HANDLE given;  // what the caller passed, for the log
  PLOVOptions* options;
  PLOVContext* handle;
};

// What setting an option does at once, before the value is stored; FALSE
// (with the last error) refuses the value and leaves the stored one.
using PLOVOptionEffect = BOOL (*)(const PLOVOptionTarget& target, const void* value,
                                  uint32_t length);

struct PLOVOptionRule {
  uint32_t id;
  PLOVOptionKind kind;
  // The field, by kind; none for an option that only acts (37, 38).
  uint32_t PLOVOptions::*u32 = nullptr;
  int32_t PLOVOptions::*i32 = nullptr;
  uint64_t PLOVOptions::*u64 = nullptr;
  char16_t* PLOVOptions::*text = nullptr;
  // A number: the accepted range (see kPLOVOptionOrNotSet). A text: the
  // most characters (high), or the field of the same record that bounds it.
  uint64_t low = 0;
  uint64_t high = 0;
  int32_t PLOVOptions::*textLimit = nullptr;
  // The default: a number, or a text to copy.
  uint64_t initial = 0;
  const char16_t* initialText = nullptr;
  uint16_t flags = 0;
  PLOVOptionEffect effect = nullptr;
};

// Immediate effects (defined with the record functions).
// 7: the connection limit of the process, or of the live handle.
BOOL PLOVOptionEffectMaxConnections(const PLOVOptionTarget& target, const void* value,
                                    uint32_t length);
// 8 on a live handle: its thread maximum at once.
BOOL PLOVOptionEffectMaxThreads(const PLOVOptionTarget& target, const void* value, uint32_t length);
// 36, 37, 38: the library log's file, table and level.
BOOL PLOVOptionEffectLogFile(const PLOVOptionTarget& target, const void* value, uint32_t length);
BOOL PLOVOptionEffectLogTable(const PLOVOptionTarget& target, const void* value, uint32_t length);
BOOL PLOVOptionEffectLogLevel(const PLOVOptionTarget& target, const void* value, uint32_t length);
// 39: sets the cancel mark of an options object (the defaults have none).
BOOL PLOVOptionEffectCancel(const PLOVOptionTarget& target, const void* value, uint32_t length);

// The rule of an option id, or null for an id that is no option (0, 9,
// above 39).
const PLOVOptionRule* PLOVOptionRuleOf(uint32_t id);
// Every rule, in id order.
std::span<const PLOVOptionRule> PLOVOptionRules();
// Whether a value is in a number option's range.
bool PLOVOptionAccepts(const PLOVOptionRule& rule, uint64_t value);
// The most characters a text option takes on this record.
int64_t PLOVOptionTextLimit(const PLOVOptionRule& rule, const PLOVOptions* options);
// Whether the option has a field in the record (37, 38 and 39 only act).
bool PLOVOptionHasField(const PLOVOptionRule& rule);
// A number option's value in the record, and storing one (whole words: a
// handle's workers read its options while the application sets them).
uint64_t PLOVOptionNumber(const PLOVOptionRule& rule, PLOVOptions* options);
void PLOVOptionSetNumber(const PLOVOptionRule& rule, PLOVOptions* options, uint64_t value);
// The text of an option as a log line may show it: masked when the option
// is a secret, "(null)" when it is not set.
std::u16string PLOVOptionLogText(const PLOVOptions* options, uint32_t id);

// --- Records ----------------------------------------------------------------
PLOVOptions* PLOVOptionsNew();
// The defaults.
BOOL PLOVOptionsConstruct(PLOVOptions* options);
// A new record with the source's values and its own texts; the options
// that are not duplicated (7) keep their defaults, and the copy gets a
// cancel mark of its own, not set.
BOOL PLOVOptionsDuplicate(const PLOVOptions* source, PLOVOptions** outCopy);
// Frees the texts and the record.
void PLOVOptionsDispose(PLOVOptions* options);
// Copies every value and text into target, which then holds the source's
// cancel mark too; all or nothing.
BOOL PLOVOptionsCopy(const PLOVOptions* source, PLOVOptions* target);
// Copies a handle's options: as PLOVOptionsCopy, and the options that a
// handle's copy starts without (7, 19, 20) are not set.
BOOL PLOVOptionsCopyForHandle(const PLOVOptions* source, PLOVOptions* target);
// Frees the texts of a record and lets go of its cancel mark, leaving null
// ones.
void PLOVOptionsFreeTexts(PLOVOptions* options);
