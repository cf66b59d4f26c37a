#pragma once
// The per-thread error record of the public functions: why the opening of a
// handle on this thread failed (the server's shutdown message, or its reset
// status), since a failed create call has no handle to keep it in.

#include <cstdint>

#include "plov/base/plov_message.h"
#include "plov/plov_api.h"

struct PLOVTlsAPICaller {
  PLOVMessage* remoteShutdown;  // owned
  PLOVMessage* remoteReset;     // owned
};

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
