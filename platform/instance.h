#pragma once
// The single-instance lock: an advisory lock (flock) on "<name>.lock" in the
// per-user runtime folder. It crosses processes and ends with its holder,
// also when the holder is killed. The descriptor is closed on exec, so a
// program the holder starts never inherits the lock.
//
// Names are single file names (no "/", not "." or ".."). The datagram
// endpoints of platform/datagram.h lock "<endpoint name>.lock" for a moment
// while they bind, so an instance lock and an endpoint never share a name.

#include <memory>
#include <string>
#include <string_view>

namespace platform {

class InstanceLock {
 public:
  // Takes the lock without waiting. Null while another holder has it
  // (another process, or another InstanceLock of this one), with
  // ERROR_ALREADY_EXISTS; ERROR_INVALID_NAME for a bad name; other errors
  // when the runtime folder or the lock file cannot be used.
  static std::unique_ptr<InstanceLock> TryAcquire(std::u16string_view name);

  // True while some holder has the lock. A probe: it takes the lock for a
  // moment when it is free, and its answer may be out of date at once.
  static bool IsHeld(std::u16string_view name);

  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

// Opens (creating, 0600) "<name>.lock" in the runtime folder, never through
// a link, and takes the lock: blocking, or failing with ERROR_ALREADY_EXISTS
// when wait is false and another holder has it. Returns the descriptor, or
// -1 with the last-error value set. Shared by the instance lock and the
// datagram endpoint.
int LockRuntimeName(std::u16string_view name, bool wait);

// "<runtime folder>/<name>", or empty with the last-error value set
// (ERROR_INVALID_NAME for a bad name).
std::string RuntimePath(std::u16string_view name);

}  // namespace platform
