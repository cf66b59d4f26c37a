#pragma once
// What the gather, scatter and find functions share: building a handle's
// context from the create arguments, the children of a multi-file handle,
// packing the accepted children for the caller, and taking a handle down
// after a failed open.

#include <cstdint>

#include "plov/context/plov_ctx.h"
#include "plov/plov_api.h"

namespace plov::api {

// The kinds the progress lines name.
inline constexpr char16_t kKindGather[] = u"gather";
inline constexpr char16_t kKindScatter[] = u"scatter";
inline constexpr char16_t kKindFind[] = u"find";

// A new context for url with the create arguments stored, the open-mode
// word built and the URL split (FE03 on a URL that does not split), by
// the steps every create call takes. Null with the last error set.
PLOVContext* MakeContext(const char16_t* url, uint32_t desiredAccess, uint32_t shareMode,
                         void* securityAttributes, uint32_t creationDisposition,
                         uint32_t flagsAndAttributes, HANDLE templateFile, HANDLE options,
                         PLOVContext* previous);

// Checks the access and flags of a multi-file open and marks the context
// as gather (writing) or scatter (reading), with its two header parsers for
// scatter.
BOOL SetMultiFileMode(PLOVContext* c, bool gather);

// One child per URL, in URL order; the caller's entries are set to null.
BOOL MakeChildren(PLOVContext* c, uint32_t count, const char16_t* const* urls, HANDLE* children);

// Packs the accepted children at the front of the caller's array, makes
// the first one current, and writes the per-child lines; *accepted gets
// their number. FALSE with ERROR_FILE_NOT_FOUND when none was accepted.
BOOL PackChildren(PLOVContext* c, bool gather, HANDLE* children, uint32_t* accepted);

// Looks the child up among the handle's children (for a find handle, the
// current found child).
PLOVSubContext* FindChild(PLOVContext* c, HANDLE child);

// Releases a context whose open failed: unregistered when registered, its
// polling thread and workers stopped, then freed once no call uses it.
// A shutdown or reset of its session by the server is left in the calling
// thread's record first. Keeps the last error.
void ReleaseFailedContext(PLOVContext* c, bool registered);

// Replaces the previous handle's context in place with the new one, so that
// the handle value stays; the previous context's threads must have
// stopped. The new record is freed.
void ReplaceContext(PLOVContext* previous, PLOVContext* next);

// Opens a new multi-file handle (gather or scatter).
HANDLE CreateFiles(bool gather, uint32_t count, const char16_t* const* urls, uint32_t desiredAccess,
                   uint32_t shareMode, void* securityAttributes, uint32_t creationDisposition,
                   uint32_t flagsAndAttributes, HANDLE templateFile, uint32_t* accepted,
                   HANDLE* children, HANDLE options);
// Opens the next file set on the previous handle's session.
BOOL CreateNextFiles(bool gather, HANDLE previous, uint32_t count, const char16_t* const* urls,
                     uint32_t desiredAccess, uint32_t shareMode, void* securityAttributes,
                     uint32_t creationDisposition, uint32_t flagsAndAttributes, HANDLE templateFile,
                     uint32_t* accepted, HANDLE* children, HANDLE options);

// Bytes of the current found file delivered to the application (a find
// handle keeps it in its first scatter value).
inline uint64_t& Delivered(PLOVContext* c) { return c->scatterValues[0]; }

// The status word of a child, for the two status functions.
BOOL QueryChildStatus(const char16_t* kind, HANDLE handle, HANDLE child, uint32_t* status);

}  // namespace plov::api
