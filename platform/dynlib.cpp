/*
 * Loads shared libraries only by absolute path, usually one that sits beside the running
 * executable, then finds their symbols and unloads them. Each failure is reported through the
 * thread's last-error value. ProgramFolder finds the executable's folder through /proc.
 * LoadModuleFromProgramFolder checks that it was given a single file name, joins it to that folder
 * and passes the result to LoadModule. When dlopen fails, LoadModule looks at the file itself to
 * tell a file that is not a library apart from a missing one.
 */
#include "platform/dynlib.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/error.h"
#include "platform/safejoin.h"
#include "platform/text.h"

namespace platform {

namespace {

// A file that exists but does not start like a shared object.
bool NotALibrary(const PathArg& path) {
  // A file that cannot be opened returns false, so a missing or unreadable file is reported as not
  // found rather than as a bad format.
  File f = File::Open(path, kAccessRead, Disposition::kOpenExisting);
  if (!f.IsValid()) return false;
  char magic[4] = {};
  size_t got = 0;
  // True on a failed read, on fewer than 4 bytes, or when the first four bytes are not the ELF
  // header magic.
  return !f.Read(magic, sizeof magic, &got) || got < 4 ||
         std::string_view(magic, 4) != std::string_view(
                                           "\x7f"
                                           "ELF",
                                           4);
}

}  // namespace

std::string ProgramFolder() {
  std::string buf(4096, '\0');
  // readlink writes no terminating NUL. A result that fills the whole buffer may be cut short, so
  // it is treated as too long.
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) {
    FailFromErrno(n < 0 ? errno : ENAMETOOLONG);
    return {};
  }
  buf.resize(static_cast<size_t>(n));
  const size_t slash = buf.find_last_of('/');
  if (slash == std::string::npos) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return {};
  }
  // For an executable at "/prog" the slash is at index 0, so the folder is kept as "/" rather than
  // emptied.
  buf.resize(slash == 0 ? 1 : slash);
  return buf;
}

std::u16string ProgramFolderW() { return Utf8ToUtf16(ProgramFolder()); }

ModuleHandle LoadModule(const PathArg& absolutePath) {
  // Relative names are refused before dlopen, so the loader's search path is never used. Indexing
  // [0] is in range because a usable path is never empty.
  if (!absolutePath.usable() || absolutePath.str()[0] != '/') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // With RTLD_NOW, missing dependencies fail here and not at a later call.
  void* handle = ::dlopen(absolutePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle) {
    SetLastError(ERROR_SUCCESS);
    return handle;
  }
  ::dlerror();  // clear the loader's message
  FileInfo info;
  // Only an existing non-folder with a non-ELF header gets ERROR_BAD_EXE_FORMAT. A real library
  // whose dependencies fail still gets ERROR_MOD_NOT_FOUND.
  if (StatPath(absolutePath, info) && !info.isDirectory && NotALibrary(absolutePath)) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
  } else {
    SetLastError(ERROR_MOD_NOT_FOUND);
  }
  return nullptr;
}

ModuleHandle LoadModuleFromProgramFolder(std::u16string_view fileName) {
  if (CheckSingleName(fileName) != SafeName::kOk) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string folder = ProgramFolder();
  if (folder.empty()) return nullptr;
  return LoadModule(folder + "/" + Utf16ToUtf8(fileName));
}

void* GetModuleSymbol(ModuleHandle module, const char* name) {
  if (!module || !name) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  ::dlerror();
  void* sym = ::dlsym(module, name);
  if (!sym) {
    ::dlerror();
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return sym;
}

bool FreeModule(ModuleHandle module) {
  // Fail returns false, so the failure code and the result are set in one step.
  if (!module) return Fail(ERROR_INVALID_HANDLE);
  if (::dlclose(module) != 0) {
    ::dlerror();
    return Fail(ERROR_INVALID_HANDLE);
  }
  return true;
}

}  // namespace platform
