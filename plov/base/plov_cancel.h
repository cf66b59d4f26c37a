#pragma once
// The cancel mark of an options object: one mark shared by the object and
// by every handle opened with it, so that another thread can cut short an
// open in progress and the waits of those handles' calls. Once set, a mark
// stays set. It also knows the handles' HTTP requests in flight: setting it
// cancels them, and no request of theirs starts after it. A handle also
// keeps a mark of its own, which it sets when it is let go, so that its
// requests in flight end without cutting those of other handles.

#include <cstdint>

#include "platform/http.h"

struct PLOVCancelMark;

// A new mark, not set, with one holder; null when memory runs out.
PLOVCancelMark* PLOVCancelMarkNew();
// One holder more, one holder less (the last one frees the mark); a null
// mark is left alone.
void PLOVCancelMarkHold(PLOVCancelMark* mark);
void PLOVCancelMarkRelease(PLOVCancelMark* mark);
// Sets the mark: its pauses end and its requests in flight are cancelled.
void PLOVCancelMarkSet(PLOVCancelMark* mark);
// Whether the mark is set; false for a null mark.
bool PLOVCancelMarkIsSet(const PLOVCancelMark* mark);
// Waits ms milliseconds, or until the mark is set; false when it is set.
// A null mark only sleeps. While a sleep hook is installed for tests, the
// wait is a Sleep(ms) that the hook sees.
bool PLOVCancelMarkPause(PLOVCancelMark* mark, uint32_t ms);
// Keeps a request in flight on the mark until it is removed (before the
// request goes); false, keeping nothing, once the mark is set. A null mark
// keeps nothing and refuses nothing.
bool PLOVCancelMarkAddRequest(PLOVCancelMark* mark, platform::http::Request* request);
void PLOVCancelMarkRemoveRequest(PLOVCancelMark* mark, platform::http::Request* request);
