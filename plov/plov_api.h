#pragma once
// Public interface of the acceleration library kvDll.plov: the C types,
// constants and records that callers pass. Texts are UTF-16 (char16_t) and
// travel with their length in UTF-16 units.
//
// Every exported function returns TRUE/FALSE, a pointer (null on failure) or
// INVALID_HANDLE_VALUE, and leaves its reason in the thread's last-error
// value (platform::GetLastError).

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(PLOV_BUILDING_LIBRARY)
#define PLOV_API __attribute__((visibility("default")))
#else
#define PLOV_API
#endif

typedef int32_t BOOL;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef void* HANDLE;
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

// Values of the create arguments that callers pass (same numbers as Win32).
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define INVALID_FILE_SIZE 0xFFFFFFFFu
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define PLOV_MAX_PATH 260

typedef struct PLOVFileTime {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
} PLOVFileTime;

// Find record: the field order of the Win32 find-data record, with a
// 260-unit UTF-16 name.
typedef struct PLOVFindData {
  uint32_t dwFileAttributes;
  PLOVFileTime ftCreationTime;
  PLOVFileTime ftLastAccessTime;
  PLOVFileTime ftLastWriteTime;
  uint32_t nFileSizeHigh;
  uint32_t nFileSizeLow;
  uint32_t dwReserved0;
  uint32_t dwReserved1;
  char16_t cFileName[PLOV_MAX_PATH];
  char16_t cAlternateFileName[14];
} PLOVFindData;

// Option ids.
enum {
  PLOVOptionConnectTimeout = 1,
  PLOVOptionSendTimeout = 2,
  PLOVOptionReceiveTimeout = 3,
  PLOVOptionSecurityFlags = 4,
  PLOVOptionSecurityFlagsMode = 5,
  PLOVOptionAgent = 6,
  PLOVOptionMaxConnections = 7,
  PLOVOptionMaxThreads = 8,
  PLOVOptionMaxRingBufferSize = 10,
  PLOVOptionRingBufferSize = 11,
  PLOVOptionWriteBlockSize = 12,
  PLOVOptionReadBlockSize = 13,
  PLOVOptionSetupTimeout = 14,
  PLOVOptionHandleTimeout = 15,
  PLOVOptionFlowControl = 16,
  PLOVOptionQoSLimit = 17,
  PLOVOptionQoSGuarantee = 18,
  PLOVOptionQoSLimitPermitted = 19,
  PLOVOptionQoSGuaranteePermitted = 20,
  PLOVOptionProxyUserName = 21,
  PLOVOptionProxyPassword = 22,
  PLOVOptionSpareText23 = 23,
  PLOVOptionSpareText24 = 24,
  PLOVOptionSpareText25 = 25,
  PLOVOptionSpareText26 = 26,
  PLOVOptionUserHeadersMaxLength = 27,
  PLOVOptionUserHeaders = 28,
  PLOVOptionOpenUserHeaders = 29,
  PLOVOptionCloseUserHeaders = 30,
  PLOVOptionSpareTextMaxLength = 31,
  PLOVOptionSpareText32 = 32,
  PLOVOptionOpenText = 33,
  PLOVOptionOpenNumber = 34,
  PLOVOptionOpenNumberText = 35,
  PLOVOptionLogFile = 36,
  PLOVOptionLogTable = 37,
  PLOVOptionLogLevel = 38
};

// The library log table: 14 functions through which every function of the
// library logs. A caller may install its own table; it must stay alive while
// installed. Module and function names, formats and texts are UTF-16; "%s"
// and "%ls" take a char16_t text.
typedef void (*PLOVLogPlainFn)(const char16_t* module, const char16_t* function, int line);
typedef void (*PLOVLogFormatFn)(const char16_t* module, const char16_t* function, int line,
                                const char16_t* format, ...);
typedef void (*PLOVLogPointerFn)(const char16_t* module, const char16_t* function, int line,
                                 const void* result);
typedef void (*PLOVLogValueFn)(const char16_t* module, const char16_t* function, int line,
                               uint64_t result);

typedef struct PLOVLogTable {
  PLOVLogPlainFn Enter;          // "ENTER" at level 1
  PLOVLogFormatFn EnterArgs;     // "ENTER:" + arguments at level 1
  PLOVLogPlainFn Exit;           // "EXIT " at level 1
  PLOVLogPointerFn ExitPointer;  // "EXIT :0x%p" at level 1
  PLOVLogValueFn ExitValue;      // "EXIT :%llu" at level 1
  PLOVLogFormatFn Print;         // no level, always written
  PLOVLogFormatFn Trace;         // level 1
  PLOVLogFormatFn Debug;         // level 2
  PLOVLogFormatFn Info;          // level 3
  PLOVLogFormatFn Warn;          // level 4
  PLOVLogFormatFn Err;           // level 5
  PLOVLogFormatFn Crit;          // level 6
  PLOVLogFormatFn Alert;         // level 7
  PLOVLogFormatFn Emerg;         // level 8
} PLOVLogTable;

#ifdef __cplusplus
}
#endif
