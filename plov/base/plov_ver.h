#pragma once
// Protocol versions: major.minor.patch with a 16-bit wire form (4, 6 and 6
// bits), the comparisons on a release branch, and the per-handle manager
// that fixes the version both sides work with at the first OPEN reply.

#include <cstdint>

#include "plov/base/plov_array.h"
#include "plov/plov_api.h"

struct PLOVProtocolVersion {
  uint32_t major;
  uint32_t minor;
  uint32_t patch;
};

// Called once when a manager fixes its version.
struct PLOVProtocolVersionNotification {
  void (*notify)(void* argument, const PLOVProtocolVersion* version);
  void* argument;
};

struct PLOVProtocolVersionManager {
  PLOVProtocolVersion* current;
  uint8_t fixed;
  PLOVArrayList* pending;  // PLOVProtocolVersionNotification records
};

PLOVProtocolVersion* PLOVProtocolVersionNew();
BOOL PLOVProtocolVersionConstruct(PLOVProtocolVersion* v, uint32_t major, uint32_t minor,
                                  uint32_t patch);
void PLOVProtocolVersionDispose(PLOVProtocolVersion* v);
// Sets the process-wide own and base versions (3.0.0).
void PLOVProtocolVersionInitBaseVersion();
const PLOVProtocolVersion* PLOVProtocolVersionOwn();
const PLOVProtocolVersion* PLOVProtocolVersionBase();
uint16_t PLOVProtocolVersionToWire(const PLOVProtocolVersion* v);
BOOL PLOVProtocolVersionLoad(uint16_t wire, PLOVProtocolVersion** out);
BOOL PLOVProtocolVersionGetInBytes(uint8_t* buffer, uint32_t* length);
BOOL PLOVProtocolVersionIsSame(uint8_t* result, const PLOVProtocolVersion* a,
                               const PLOVProtocolVersion* b);
BOOL PLOVProtocolVersionIsLessThanOnBranch(const PLOVProtocolVersion* a,
                                           const PLOVProtocolVersion* b, uint8_t* result);
// out := one of the two inputs, or null.
BOOL PLOVProtocolVersionTakeLessThanOnBranchOrSame(const PLOVProtocolVersion* a,
                                                   const PLOVProtocolVersion* b,
                                                   const PLOVProtocolVersion** out);

PLOVProtocolVersionManager* PLOVProtocolVersionManagerNew();
BOOL PLOVProtocolVersionManagerConstruct(PLOVProtocolVersionManager* manager);
void PLOVProtocolVersionManagerDispose(PLOVProtocolVersionManager* manager);
// out := a new record (the caller disposes it).
BOOL PLOVProtocolVersionManagerGetCompatibleVersion(PLOVProtocolVersionManager* manager,
                                                    const PLOVProtocolVersion* counter,
                                                    PLOVProtocolVersion** out);
BOOL PLOVProtocolVersionManagerUpdate(const PLOVProtocolVersion* counter,
                                      PLOVProtocolVersionManager* manager);
// Queues a notification run when the manager fixes its version.
BOOL PLOVProtocolVersionManagerAddNotification(PLOVProtocolVersionManager* manager,
                                               void (*notify)(void*, const PLOVProtocolVersion*),
                                               void* argument);
