#pragma once
// Steps that the exported functions opening, re-opening and releasing a
// handle share: the options a create call uses, a new context, the URL
// split, the per-thread record of a create call and the release of a
// handle.

#include <cstdint>

#include "plov/context/plov_ctx.h"
#include "plov/plov_api.h"

// A Windows error the platform layer does not name.
inline constexpr uint32_t kPLOVErrorInvalidHandleState = 1609;

// The options a create call uses: a registered options object, else the
// process defaults (null, INVALID_HANDLE_VALUE or any other pointer).
const PLOVOptions* PLOVApiSelectOptions(HANDLE options);

// Makes the calling thread's error record and clears its remote-shutdown
// field, as every create and find call does first.
BOOL PLOVApiPrepareCaller();

// A new constructed context for the options (modelled on previous when
// given), or null with the last error set.
PLOVContext* PLOVApiNewContext(const PLOVOptions* options, PLOVContext* previous);

// Stores the create arguments and the open-mode word in the context.
void PLOVApiStoreCreateArguments(PLOVContext* context, uint32_t desiredAccess, uint32_t shareMode,
                                 void* securityAttributes, uint32_t creationDisposition,
                                 uint32_t flagsAndAttributes, HANDLE templateFile);

// Splits the URL into the context's scheme, host, port and URL-encoded
// object name. "plov" (exactly) means plain HTTP, port 80 by default; any
// other scheme HTTPS, port 443 by default. The path keeps its "?" and "#"
// parts. A URL that does not split, or has no host, fails with FE03.
BOOL PLOVApiSplitUrl(PLOVContext* context, const char16_t* url);

// Waits until the server acknowledged every queued write block of a
// writing handle (at once for any other), so that the next file of its
// session loses none of it and no block of it arrives after the next
// open; fails with the handle's time-out when nothing moves for that long,
// or with the refusal of a handle shut down or reset meanwhile.
BOOL PLOVApiDrainWrites(PLOVContext* context);
// Waits until the server has answered every text message queued on the
// handle (a folder to create, say), so that the next item of its session
// loses none of them: the same bounds and refusals as PLOVApiDrainWrites.
BOOL PLOVApiWaitMessagesAnswered(PLOVContext* context);
// Waits until left(context) is 0. Each pause ends as soon as the handle
// moves (a block acknowledged, a request ended), else after a short fixed
// time; fails with ERROR_INTERNET_TIMEOUT when the count stays the same for
// the handle's time-out, with ERROR_CANCELLED once the handle is cancelled
// (option 39), with ERROR_OPERATION_ABORTED once the handle's threads are
// stopped (its release, the library's clean-up), and, when checkState is
// set, with the refusal of a handle shut down, reset or timed out
// meanwhile.
BOOL PLOVApiWaitUntilNoneLeft(PLOVContext* context, uint32_t (*left)(PLOVContext*),
                              bool checkState);

// Stops and frees a context that was never registered.
void PLOVApiDiscardContext(PLOVContext* context);

// Removes the handle from the registry and, when it was there, stops its
// polling thread and workers and frees the context once no call uses it.
// registered := whether it was registered (may be null).
BOOL PLOVApiReleaseHandle(PLOVContext* context, uint8_t* registered);

// The release of a handle whose shutdown the server took, or whose offer
// ran out of time (runs on a thread of its own).
void PLOVApiReleaseAfterSignal(PLOVContext* context);
