/*
 * Turns a caller's single file name into a path in the per-user runtime folder and takes an
 * exclusive advisory lock on "<name>.lock" there. LockRuntimeName does the open, the owner check
 * and the flock. TryAcquire wraps a non-blocking lock in an InstanceLock, which owns the
 * descriptor until it is destroyed. IsHeld tries the same lock and releases it at once. Failures
 * are reported through the last-error value.
 */
#include "platform/instance.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/error.h"
#include "platform/text.h"
#include "platform/userdirs.h"

namespace platform {

namespace {

// Refuses names that would leave the folder or name the folder itself, and a NUL, which would cut
// the C path short.
bool UsableName(std::u16string_view name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t c : name) {
    if (c == u'/' || c == 0) return false;
  }
  return true;
}

}  // namespace

std::string RuntimePath(std::u16string_view name) {
  if (!UsableName(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return {};
  }
  const std::string folder = UserRuntimeFolder();
  if (folder.empty()) return {};
  return folder + "/" + Utf16ToUtf8(name);
}

int LockRuntimeName(std::u16string_view name, bool wait) {
  if (!UsableName(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return -1;
  }
  const std::string path = RuntimePath(std::u16string(name) + u".lock");
  if (path.empty()) return -1;
  // O_NOFOLLOW refuses a link as the last path part, and O_CLOEXEC keeps the descriptor from
  // programs started by exec. The 0600 mode applies only when the file is created.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    FailFromErrno(errno);
    return -1;
  }
  struct stat st {};
  // An existing file of another kind or another owner is refused with ERROR_ACCESS_DENIED.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  int rc;
  // The lock is retried when a signal interrupts it.
  do {
    rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // errno is saved because close may overwrite it.
    const int err = errno;
    ::close(fd);
    // With LOCK_NB, a lock held elsewhere gives EWOULDBLOCK; IsHeld tests for the
    // ERROR_ALREADY_EXISTS it maps to.
    if (err == EWOULDBLOCK) {
      SetLastError(ERROR_ALREADY_EXISTS);
    } else {
      FailFromErrno(err);
    }
    return -1;
  }
  return fd;
}

std::unique_ptr<InstanceLock> InstanceLock::TryAcquire(std::u16string_view name) {
  const int fd = LockRuntimeName(name, false);
  if (fd < 0) return nullptr;
  // Leaves no earlier error code behind on success.
  SetLastError(ERROR_SUCCESS);
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

bool InstanceLock::IsHeld(std::u16string_view name) {
  const int fd = LockRuntimeName(name, false);
  // The lock was free; closing the descriptor releases it at once.
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  // Other failures, such as a bad name or no runtime folder, count as not held.
  return GetLastError() == ERROR_ALREADY_EXISTS;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform
