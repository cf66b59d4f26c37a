#pragma once
// The programs' side of the Pex library's log table: four sinks that write a
// line into the process's log (common/kvLog.h) at DEBUG, INFO, WRN and
// ERROR, and the installation of the nine-entry table that points the
// library at them.

#include "pex/PexLog.h"

void PexLogSinkDebug(const char16_t* className, const char16_t* methodName, int line,
                     const char16_t* text);
void PexLogSinkInfo(const char16_t* className, const char16_t* methodName, int line,
                    const char16_t* text);
void PexLogSinkWarning(const char16_t* className, const char16_t* methodName, int line,
                       const char16_t* text);
void PexLogSinkError(const char16_t* className, const char16_t* methodName, int line,
                     const char16_t* text);

// The table the start-up installs: slots 0 to 2 DEBUG, 3 INFO, 4 WRN, 5 to 8
// ERROR.
inline constexpr PexLogTable kPexLogSinkTable = {{
    PexLogSinkDebug,
    PexLogSinkDebug,
    PexLogSinkDebug,
    PexLogSinkInfo,
    PexLogSinkWarning,
    PexLogSinkError,
    PexLogSinkError,
    PexLogSinkError,
    PexLogSinkError,
}};

// Points the Pex library's log table at the sinks; once at start-up, before
// any exchanger exists.
inline void InstallPexLogSinks() { PexInstallLogTable(&kPexLogSinkTable); }
