#pragma once
// Run-time loading of libraries by absolute path, never through a search
// path: the programs load their companions from their own folder.
//
// Failures set the last-error value: ERROR_MOD_NOT_FOUND (126) for a
// missing library or one whose own dependencies cannot be loaded,
// ERROR_BAD_EXE_FORMAT for a file that is not a library, ERROR_PROC_NOT_FOUND
// (127) for a missing export, ERROR_INVALID_PARAMETER for a relative path.

#include <string>
#include <string_view>

#include "platform/file.h"

namespace platform {

using ModuleHandle = void*;

// The folder that holds the running program (from /proc/self/exe), without
// a trailing "/"; empty on failure.
std::string ProgramFolder();
std::u16string ProgramFolderW();

// Loads a library by absolute path (symbols resolved at once, kept local).
ModuleHandle LoadModule(const PathArg& absolutePath);
// Loads fileName (a single name) from the program's own folder.
ModuleHandle LoadModuleFromProgramFolder(std::u16string_view fileName);

// An exported symbol, or null with ERROR_PROC_NOT_FOUND.
void* GetModuleSymbol(ModuleHandle module, const char* name);

template <typename Fn>
Fn GetModuleFunction(ModuleHandle module, const char* name) {
  return reinterpret_cast<Fn>(GetModuleSymbol(module, name));
}

bool FreeModule(ModuleHandle module);

}  // namespace platform
