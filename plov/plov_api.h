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
  PLOVOptionLogLevel = 38,
  // The cancel mark, set to 1 on an options object (and only there), from
  // any thread: an open given the object, and every call on a handle opened
  // with it, stops waiting and fails with ERROR_CANCELLED (1223) within a
  // moment, and the handles' requests in flight are cancelled. The mark
  // cannot be taken back; it is not queried.
  PLOVOptionCancel = 39
};

// What a handle's ring buffer must be. Option 10 (the largest ring) takes
// PLOV_RING_BUFFER_LEAST to PLOV_RING_BUFFER_MOST bytes, options 12 and 13
// (the block sizes) 1 to PLOV_BLOCK_SIZE_MOST, or -1 (PLOV_NOT_SET): the
// library then chooses the block by round-trip time, at most
// PLOV_BLOCK_SIZE_MOST_BY_RTT. A handle asks for option 11, or the larger
// block size times option 8 + 1; what it asks is capped at option 10 first
// and then rounded up to a power of two (PLOVRingBufferSizeFor), so a ring
// can be up to twice option 10 (option 10 = 65537 makes a ring of 131072).
// The open fails with ERROR_INVALID_STATE when the ring cannot hold one
// whole block of each direction the handle moves (a download never writes
// a block).
#define PLOV_NOT_SET 0xFFFFFFFFu
#define PLOV_RING_BUFFER_LEAST 65536u
#define PLOV_RING_BUFFER_MOST 33554432u
#define PLOV_BLOCK_SIZE_MOST 8388608u
#define PLOV_BLOCK_SIZE_MOST_BY_RTT 262144u

// What options 8 (the most threads of a handle), 14 (the set-up time-out,
// ms) and 15 (the handle time-out, ms) are while a caller has not set them.
#define PLOV_MAX_THREADS_DEFAULT 32u
#define PLOV_SETUP_TIMEOUT_DEFAULT_MS 30000u
#define PLOV_HANDLE_TIMEOUT_DEFAULT_MS 180000u

// The ring size a handle makes when it asks for `requested` bytes: the
// next power of two, at least 2; 0 above 2 GiB.
static inline uint32_t PLOVRingBufferSizeFor(uint32_t requested) {
  uint32_t size = 2;
  if (requested > 0x80000000u) return 0;
  while (size < requested) size <<= 1;
  return size;
}

// The least option 10 with which a handle opens whose block size in its
// direction is `blockSize` (PLOV_NOT_SET: chosen by round-trip time), when
// option 11 is not given.
static inline uint32_t PLOVLeastMaxRingBufferSize(uint32_t blockSize) {
  const uint32_t block = blockSize == PLOV_NOT_SET ? PLOV_BLOCK_SIZE_MOST_BY_RTT : blockSize;
  // A ring of the next power of two at or above the block holds it; any
  // cap above half of that power is rounded up to it.
  const uint32_t least = PLOVRingBufferSizeFor(block) / 2 + 1;
  return least > PLOV_RING_BUFFER_LEAST ? least : PLOV_RING_BUFFER_LEAST;
}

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

// --- Start-up, clean-up and identification ----------------------------------
// The identification texts are the library's own constants: never free them.
PLOV_API BOOL PLOVStartup();
PLOV_API void PLOVCleanup();
PLOV_API const char16_t* PLOVGetVersion();
PLOV_API uint32_t PLOVGetBuildNumber();
PLOV_API const char16_t* PLOVGetProductName();
PLOV_API const char16_t* PLOVGetProductShortName();

// --- Options ----------------------------------------------------------------
// target: an options object, a handle, or NULL / INVALID_HANDLE_VALUE for
// the process defaults. Text options take their length in characters.
PLOV_API BOOL PLOVSetOption(HANDLE target, uint32_t optionId, const void* value, uint32_t length);
PLOV_API BOOL PLOVQueryOption(HANDLE target, uint32_t optionId, void* value, uint32_t* length);
PLOV_API HANDLE PLOVDuplicateOptions();
PLOV_API void PLOVDisposeOptions(HANDLE options);

// --- File functions -----------------------------------------------------------
// A remote file on a URL "plov://host[:port]/path" (plain HTTP, port 80 by
// default) or any other scheme, normally "plovs" (HTTPS, port 443 by
// default). The path keeps any "?" or "#" part. options: an object from
// PLOVDuplicateOptions, or NULL / INVALID_HANDLE_VALUE for the process
// defaults. The share mode, security attributes and template file are kept
// but have no effect.
PLOV_API HANDLE PLOVCreateFile(const char16_t* url, uint32_t desiredAccess, uint32_t shareMode,
                               void* securityAttributes, uint32_t creationDisposition,
                               uint32_t flagsAndAttributes, HANDLE templateFile, HANDLE options);
// Moves the handle on to the next file of the same server session; the
// handle value stays the same.
PLOV_API BOOL PLOVCreateNextFile(HANDLE previous, const char16_t* url, uint32_t desiredAccess,
                                 uint32_t shareMode, void* securityAttributes,
                                 uint32_t creationDisposition, uint32_t flagsAndAttributes,
                                 HANDLE templateFile, HANDLE options);
// Neither call waits for the network: TRUE with 0 bytes read means nothing
// has arrived yet, TRUE with fewer bytes written means the buffer is full
// (write the rest later). overlapped is ignored.
PLOV_API BOOL PLOVReadFile(HANDLE file, void* buffer, uint32_t bytesToRead, uint32_t* bytesRead,
                           void* overlapped);
PLOV_API BOOL PLOVWriteFile(HANDLE file, const void* buffer, uint32_t bytesToWrite,
                            uint32_t* bytesWritten, void* overlapped);
PLOV_API uint32_t PLOVGetFileSize(HANDLE file, uint32_t* sizeHigh);
PLOV_API BOOL PLOVGetFileSizeEx(HANDLE file, int64_t* size);
// Once per reading handle, before its first read; the move method is
// ignored (the distance counts from the current position).
PLOV_API uint32_t PLOVSetFilePointer(HANDLE file, int32_t distanceLow, int32_t* distanceHigh,
                                     uint32_t moveMethod);
PLOV_API BOOL PLOVSetFilePointerEx(HANDLE file, int64_t distance, int64_t* newPosition,
                                   uint32_t moveMethod);
PLOV_API BOOL PLOVCloseHandle(HANDLE file);
// Abandons a handle, telling the server code and text (text may be NULL);
// wait: how long to offer the reason to the server, in ms (-1: as long as
// the handle's time-out). The handle is released when the server takes the
// reason or the wait has passed.
PLOV_API BOOL PLOVShutdownHandle(HANDLE file, int32_t code, const char16_t* text, int32_t wait);

// Information types of PLOVQueryShutdownState.
enum {
  PLOVShutdownByLocal = 2,       // Boolean: one byte, length 4
  PLOVShutdownTextByLocal = 3,   // text
  PLOVShutdownByRemote = 4,      // Boolean
  PLOVShutdownCodeByRemote = 5,  // u32 code
  PLOVShutdownTextByRemote = 6,  // text
  PLOVResetByRemote = 7,         // Boolean
  PLOVResetStatusByRemote = 8,   // u32 status
  // Text: the names that the calling thread's last find (a find-first or
  // next-first call and the find-next calls after it) passed over with
  // their data because they are not safe to save (an absolute path, a
  // drive or ".." part), hold a NUL (shown as U+FFFD) or do not fit a find
  // record; each name with a terminating zero, then one more zero. Length 0
  // when there were none. The file argument is not used.
  PLOVFindNamesPassedOver = 9
};
// file: a handle, or NULL for what the last failed create call of this
// thread left. length: bytes for Booleans and codes, characters (with the
// terminating zero) for texts.
PLOV_API BOOL PLOVQueryShutdownState(HANDLE file, uint32_t informationType, void* buffer,
                                     uint32_t* length);
// child: a child of a multi-file handle, or NULL for the handle itself.
// length: characters, without a terminator.
PLOV_API BOOL PLOVSendMessage(HANDLE file, HANDLE child, const char16_t* text, uint32_t length,
                              uint32_t value, BOOL flag);
// length: in, the buffer's room in characters; out, the characters of the
// text and its terminating zero (0 when no message is waiting).
PLOV_API BOOL PLOVRecvMessage(HANDLE file, HANDLE child, char16_t* buffer, uint32_t* length);
// name := a new zero-terminated copy of the child's path, or NULL when the
// handle has no such child. The caller frees it with free().
PLOV_API BOOL PLOVQueryFileName(HANDLE file, HANDLE child, char16_t** name);

// --- Statistics ------------------------------------------------------------
enum {
  PLOVStatisticsInFlight = 2,             // u32
  PLOVStatisticsPeakInFlight = 3,         // u32
  PLOVStatisticsWriteThroughput = 4,      // u64 bit/s, last second
  PLOVStatisticsReadThroughput = 5,       // u64 bit/s, last second
  PLOVStatisticsAverageWriteRate = 6,     // u64 bit/s since set-up
  PLOVStatisticsPeakWriteThroughput = 8,  // u64 bit/s
  PLOVStatisticsPeakReadThroughput = 9,   // u64 bit/s
  PLOVStatisticsBytesStarted = 10,        // u64, 11 + 12
  PLOVStatisticsWriteBytesStarted = 11,
  PLOVStatisticsReadBytesStarted = 12,
  PLOVStatisticsBytesCompleted = 13,  // u64, 14 + 15
  PLOVStatisticsWriteBytesCompleted = 14,
  PLOVStatisticsReadBytesCompleted = 15,
  PLOVStatisticsRequestsStarted = 16,  // u64, 17 + 18
  PLOVStatisticsWriteRequestsStarted = 17,
  PLOVStatisticsReadRequestsStarted = 18,
  PLOVStatisticsRequestsCompleted = 19,  // u64, 20 + 21
  PLOVStatisticsWriteRequestsCompleted = 20,
  PLOVStatisticsReadRequestsCompleted = 21
};
// length: 0 or the value's width (4 or 8); set to the width.
PLOV_API BOOL PLOVQueryStatistics(HANDLE file, uint32_t statisticId, void* buffer,
                                  uint32_t* length);

// --- Many files over one handle --------------------------------------------
// A gather handle uploads many files, a scatter handle downloads many; each
// file is a child of the handle, and a child handle is the address of its
// child record. URLs name one file each; the handle keeps pointers into the
// caller's URL strings, which must stay alive as long as the handle.
//
// The child statuses that the status functions report.
#define PLOV_CHILD_NOT_REPORTED 0xFFFFFFFFu
#define PLOV_CHILD_OPEN 0u
#define PLOV_CHILD_ENDED 128u
#define PLOV_CHILD_CONFIRMED 256u

// Opens a gather handle on count URLs: the accepted children are packed at
// the front of children (count entries), in URL order; accepted receives
// their number. Needs GENERIC_WRITE and FILE_FLAG_SEQUENTIAL_SCAN.
PLOV_API HANDLE PLOVCreateFilesGather(uint32_t count, const char16_t* const* urls,
                                      uint32_t desiredAccess, uint32_t shareMode,
                                      void* securityAttributes, uint32_t creationDisposition,
                                      uint32_t flagsAndAttributes, HANDLE templateFile,
                                      uint32_t* accepted, HANDLE* children, HANDLE options);
// The next file set of the previous handle's session, under the same handle.
PLOV_API BOOL PLOVCreateNextFilesGather(HANDLE previous, uint32_t count,
                                        const char16_t* const* urls, uint32_t desiredAccess,
                                        uint32_t shareMode, void* securityAttributes,
                                        uint32_t creationDisposition, uint32_t flagsAndAttributes,
                                        HANDLE templateFile, uint32_t* accepted, HANDLE* children,
                                        HANDLE options);
// Takes all the bytes for the child or fails; children are written in URL
// order, and writing the next child ends the one before.
PLOV_API BOOL PLOVWriteFilesGather(HANDLE handle, HANDLE child, const void* buffer,
                                   uint32_t bytesToWrite, uint32_t* bytesWritten, void* overlapped);
// Ends *child (the current child) and stores the next one, or null. With
// abandon set the server learns that the child's file is incomplete.
PLOV_API BOOL PLOVEndFilesGather(HANDLE handle, HANDLE* child, BOOL abandon);
PLOV_API BOOL PLOVQueryGatherStatus(HANDLE handle, HANDLE child, uint32_t* status);

// Opens a scatter handle on count URLs (GENERIC_READ and
// FILE_FLAG_SEQUENTIAL_SCAN); children are read in the order the server
// sends them.
PLOV_API HANDLE PLOVCreateFilesScatter(uint32_t count, const char16_t* const* urls,
                                       uint32_t desiredAccess, uint32_t shareMode,
                                       void* securityAttributes, uint32_t creationDisposition,
                                       uint32_t flagsAndAttributes, HANDLE templateFile,
                                       uint32_t* accepted, HANDLE* children, HANDLE options);
PLOV_API BOOL PLOVCreateNextFilesScatter(HANDLE previous, uint32_t count,
                                         const char16_t* const* urls, uint32_t desiredAccess,
                                         uint32_t shareMode, void* securityAttributes,
                                         uint32_t creationDisposition, uint32_t flagsAndAttributes,
                                         HANDLE templateFile, uint32_t* accepted, HANDLE* children,
                                         HANDLE options);
// Opens a find handle on a URL naming a server folder (or file) and fills
// the record of the first file found. A found name is handed out only when
// it stays below the folder it is saved into: one leading separator is
// dropped, and a name that is absolute or holds a drive or ".." part (or a
// NUL, or more than 259 units) is passed over with its data and told by
// PLOVQueryShutdownState(NULL, PLOVFindNamesPassedOver, ...).
PLOV_API HANDLE PLOVFindFirstFileScatter(const char16_t* url, PLOVFindData* findData,
                                         HANDLE options);
PLOV_API BOOL PLOVFindNextFirstFileScatter(HANDLE previous, const char16_t* url,
                                           PLOVFindData* findData, HANDLE options);
// Skips what is left unread of the current file and fills the record of the
// next; ERROR_NO_MORE_FILES after the last.
PLOV_API BOOL PLOVFindNextFileScatter(HANDLE find, PLOVFindData* findData);
// The child handle of the file found last.
PLOV_API HANDLE PLOVCreateFindFileScatter(HANDLE find);
// TRUE with 0 bytes means nothing has arrived yet for the child.
PLOV_API BOOL PLOVReadFilesScatter(HANDLE handle, HANDLE child, void* buffer, uint32_t bytesToRead,
                                   uint32_t* bytesRead, void* overlapped);
PLOV_API BOOL PLOVQueryScatterStatus(HANDLE handle, HANDLE child, uint32_t* status);
PLOV_API uint32_t PLOVGetFileSizeScatter(HANDLE handle, HANDLE child, uint32_t* sizeHigh);
PLOV_API BOOL PLOVGetFileSizeScatterEx(HANDLE handle, HANDLE child, uint64_t* size);

// --- Module table ------------------------------------------------------------
// Slots of the module table: slot 0 holds the library's module handle, the
// others the export of that name. The order is fixed.
enum {
  PLOVSlotModule = 0,
  PLOVSlotGetVersion,
  PLOVSlotGetBuildNumber,
  PLOVSlotGetProductName,
  PLOVSlotGetProductShortName,
  PLOVSlotStartup,
  PLOVSlotCleanup,
  PLOVSlotCreateFile,
  PLOVSlotReadFile,
  PLOVSlotWriteFile,
  PLOVSlotGetFileSize,
  PLOVSlotGetFileSizeEx,
  PLOVSlotSetFilePointer,
  PLOVSlotSetFilePointerEx,
  PLOVSlotCloseHandle,
  PLOVSlotShutdownHandle,
  PLOVSlotQueryShutdownState,
  PLOVSlotCreateNextFile,
  PLOVSlotSendMessage,
  PLOVSlotRecvMessage,
  PLOVSlotQueryFileName,
  PLOVSlotCreateFilesGather,
  PLOVSlotCreateNextFilesGather,
  PLOVSlotWriteFilesGather,
  PLOVSlotEndFilesGather,
  PLOVSlotQueryGatherStatus,
  PLOVSlotCreateFilesScatter,
  PLOVSlotCreateNextFilesScatter,
  PLOVSlotFindFirstFileScatter,
  PLOVSlotFindNextFirstFileScatter,
  PLOVSlotFindNextFileScatter,
  PLOVSlotCreateFindFileScatter,
  PLOVSlotReadFilesScatter,
  PLOVSlotQueryScatterStatus,
  PLOVSlotGetFileSizeScatter,
  PLOVSlotGetFileSizeScatterEx,
  PLOVSlotSetOption,
  PLOVSlotQueryOption,
  PLOVSlotDuplicateOptions,
  PLOVSlotDisposeOptions,
  PLOVSlotQueryStatistics,
  PLOVModuleSlotCount
};

typedef struct PLOVHelperModule {
  void* slots[PLOVModuleSlotCount];
} PLOVHelperModule;

// module: the handle the library was loaded with. A new table, or NULL:
// without a module (last error untouched), when memory is short (8) or when
// the module lacks one of the exports (1114).
PLOV_API PLOVHelperModule* PLOVBuildModule(void* module);
// Frees the table. The library stays loaded: the caller unloads it.
PLOV_API BOOL PLOVFreeLibrary(PLOVHelperModule* table);
// Frees the table and ends the calling thread with the exit code as its
// result; the library stays loaded. Returns (FALSE) only without a table.
PLOV_API BOOL PLOVFreeLibraryAndExitThread(PLOVHelperModule* table, uint32_t exitCode);

#ifdef __cplusplus
}

// A function of the module table, typed as its export:
// PLOVModuleFunction<decltype(&PLOVReadFile)>(table, PLOVSlotReadFile).
template <typename Fn>
inline Fn PLOVModuleFunction(const PLOVHelperModule* table, int slot) {
  return reinterpret_cast<Fn>(table->slots[slot]);
}
#endif
