#pragma once
// The per-thread error record of the public functions: why the opening of a
// handle on this thread failed (the server's shutdown message, or its reset
// status), since a failed create call has no handle to keep it in, and the
// names the thread's last find passed over, which its handle may no longer
// be there to tell either.

#include <cstdint>
#include <string>

#include "plov/base/plov_message.h"
#include "plov/plov_api.h"

struct PLOVTlsAPICaller {
  PLOVMessage* remoteShutdown;  // owned
  PLOVMessage* remoteReset;     // owned
  // Each name passed over, followed by a zero; at most
  // kPLOVPassedOverMostUnits units (later names are dropped).
  std::u16string passedOver;
};

inline constexpr uint32_t kPLOVPassedOverMostUnits = 65536;

BOOL PLOVTlsAPICallerAllocIndex();
BOOL PLOVTlsAPICallerFreeIndex();
PLOVTlsAPICaller* PLOVTlsAPICallerNew();
BOOL PLOVTlsAPICallerConstruct(PLOVTlsAPICaller* record);
void PLOVTlsAPICallerDispose(PLOVTlsAPICaller* record);
// Makes sure the calling thread has a record.
BOOL PLOVTlsAPICallerSetValue();
BOOL PLOVTlsAPICallerGetValue(PLOVTlsAPICaller** out);
// The record takes the message.
BOOL PLOVTlsAPICallerSetErrorSignalByRemote(PLOVTlsAPICaller* record, PLOVMessage* message);
BOOL PLOVTlsAPICallerSetErrorSignalByRemoteReset(uint32_t status, PLOVTlsAPICaller* record);
// The names a find passed over: forgotten when a find starts, one more
// each time it passes a name over (a NUL in it kept as U+FFFD).
void PLOVTlsAPICallerClearPassedOver(PLOVTlsAPICaller* record);
void PLOVTlsAPICallerAddPassedOver(PLOVTlsAPICaller* record, std::u16string_view name);
