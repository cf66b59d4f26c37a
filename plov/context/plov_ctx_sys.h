#pragma once
// The process-wide system context: the registry of live handles (100 at
// most), the process's connection limit and the CRC-32 of block data.
//
// Registry entries are reference-counted: a call that uses a handle takes a
// reference (PLOVSystemContextAcquireContext) and drops it when it returns;
// a handle that is unregistered while referenced is disposed by the call
// that drops the last reference.

#include <cstdint>

#include "plov/plov_api.h"

struct PLOVContext;

inline constexpr uint32_t kPLOVRegistryCapacity = 100;

// Library-wide set-up and tear-down of the records' process state: the
// global lock, the registry, the CRC table, the encoding tables and the log.
BOOL PLOVSystemContextInitialize();
void PLOVSystemContextCleanup();
BOOL PLOVSystemContextIsInitialized();

BOOL PLOVSystemContextRegisterContext(PLOVContext* context);
BOOL PLOVSystemContextHasContext(PLOVContext* context, uint8_t* out);
BOOL PLOVSystemContextUnegisterContext(PLOVContext* context, uint8_t* out);
// Number of registered handles.
uint32_t PLOVSystemContextCount();
// Copies the registered handles, at most `capacity`, into `out`; returns
// how many were copied.
uint32_t PLOVSystemContextEnumerate(PLOVContext** out, uint32_t capacity);

// Takes a reference on a registered handle; found := 0 when it is not.
BOOL PLOVSystemContextAcquireContext(PLOVContext* context, uint8_t* found);
// Drops a reference; runs a pending disposal when it was the last.
BOOL PLOVSystemContextReleaseContext(PLOVContext* context);
// Disposes an unregistered handle now, or when its last reference is
// dropped.
typedef void (*PLOVContextDisposer)(PLOVContext* context);
BOOL PLOVSystemContextDisposeWhenUnused(PLOVContext* context, PLOVContextDisposer dispose);

// The connection limit option 7 sets on the process (the defaults or an
// options object); kPLOVNotSet until then, and again after start-up.
void PLOVSystemContextSetConnectionLimit(uint32_t limit);
uint32_t PLOVSystemContextConnectionLimit();

void PLOVSystemContextMakeCRC32LUT();
uint32_t PLOVSystemContextCalculateCRC32(uint32_t crc, const uint8_t* data, int32_t length);
// The table entry i, for checks.
uint32_t PLOVSystemContextCRC32LUT(uint8_t i);
