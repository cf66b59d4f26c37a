/*
 * Finds the per-user folders for temporary files, logs, runtime files, settings and home. Each
 * getter prefers an absolute path from an environment variable, else falls back below /tmp or the
 * home folder. Most results pass through Checked, which gives an empty string on failure with the
 * last error kept. The log folder is built on the temporary one.
 */
#include "platform/userdirs.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/text.h"

namespace platform {

namespace {

constexpr const char* kSystemTemp = "/tmp";

std::string Env(const char* name) {
  const char* v = getenv(name);
  return v ? std::string(v) : std::string();
}

// A lone "/" is kept: "///" becomes "/".
std::string StripTrailingSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// A folder the user may keep private things in: a real folder, owned by
// the user, closed to others.
bool IsPrivateFolder(const std::string& path) {
  // lstat does not follow links, so a symbolic link fails S_ISDIR. Any group or other bit refuses
  // the folder, and nothing is created or changed here.
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

std::string Checked(const std::string& path) {
  return EnsurePrivateFolder(path) ? path : std::string();
}

}  // namespace

bool EnsurePrivateFolder(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return Fail(ERROR_INVALID_NAME);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    if (errno == ENOENT) return Fail(ERROR_PATH_NOT_FOUND);
    return FailFromErrno(errno);
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return FailFromErrno(errno);
  if (!S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);  // a link or a file
  if (st.st_uid != ::geteuid()) return Fail(ERROR_ACCESS_DENIED);
  if (st.st_mode & 022) return Fail(ERROR_ACCESS_DENIED);
  // Write bits for others were refused above, so only read or execute bits can remain here, and
  // they are removed.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return FailFromErrno(errno);
  SetLastError(ERROR_SUCCESS);
  return true;
}

std::string UserTempFolder() {
  const std::string tmpdir = StripTrailingSlashes(Env("TMPDIR"));
  // $TMPDIR is only checked, never created. Otherwise the folder is named after the effective user
  // id, so uid 1000 gives a name ending in "-1000".
  if (!tmpdir.empty() && tmpdir[0] == '/' && IsPrivateFolder(tmpdir)) return tmpdir;
  return Checked(std::string(kSystemTemp) + "/tessaro-" + std::to_string(::geteuid()));
}

std::string UserLogFolder() {
  const std::string temp = UserTempFolder();
  if (temp.empty()) return temp;
  return Checked(temp + "/_Tessaro");
}

std::string UserRuntimeFolder() {
  const std::string runtime = StripTrailingSlashes(Env("XDG_RUNTIME_DIR"));
  if (!runtime.empty() && runtime[0] == '/' && IsPrivateFolder(runtime)) {
    return Checked(runtime + "/tessaro");
  }
  return Checked(std::string(kSystemTemp) + "/tessaro-" + std::to_string(::geteuid()) + "-run");
}

std::string UserHomeFolder() {
  std::string home = StripTrailingSlashes(Env("HOME"));
  if (!home.empty() && home[0] == '/') return home;
  struct passwd entry;
  struct passwd* found = nullptr;
  // A missing entry, one too large for this buffer, or a relative home all report
  // ERROR_PATH_NOT_FOUND.
  char buffer[4096];
  if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return {};
  }
  return found->pw_dir;
}

std::string UserConfigFolder() {
  std::string base = StripTrailingSlashes(Env("XDG_CONFIG_HOME"));
  if (base.empty() || base[0] != '/') {
    const std::string home = UserHomeFolder();
    if (home.empty()) return {};
    base = home + "/.config";
  }
  if (!MakeFolders(base, 0700)) return {};
  return Checked(base + "/Tessaro");
}

std::u16string UserTempFolderW() { return Utf8ToUtf16(UserTempFolder()); }

std::u16string UserLogFolderW() { return Utf8ToUtf16(UserLogFolder()); }

}  // namespace platform
