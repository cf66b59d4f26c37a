/*
 * Local datagram messaging over Unix sockets for endpoint and sender objects. Bind builds a socket
 * address from the runtime path, binds a socket that receives sender credentials, and on a name
 * clash probes and replaces a stale socket file under the name's lock. Receive peeks at the size
 * of the next datagram with Pending, reads it with its credential message, and passes over
 * datagrams without credentials, from another uid or cut short, logging each one. Open connects a
 * sender to an existing endpoint, and Send retries a non-blocking send, polling for room until its
 * deadline.
 */
#include "platform/datagram.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "platform/error.h"
#include "platform/format.h"
#include "platform/instance.h"
#include "platform/log.h"
#include "platform/sync.h"

namespace platform {

namespace {

// The class name on the warning lines written by Warn.
constexpr std::u16string_view kClass = u"DatagramEndpoint";

// The socket address of `path`; false with ERROR_FILENAME_EXCED_RANGE when
// it does not fit.
bool MakeAddress(const std::string& path, sockaddr_un& addr, socklen_t& len) {
  // Zeroing leaves a terminating zero after the copied path.
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // Requires at least one byte to spare in sun_path for that zero.
  if (path.size() >= sizeof addr.sun_path) return Fail(ERROR_FILENAME_EXCED_RANGE);
  std::memcpy(addr.sun_path, path.data(), path.size());
  // The address length counts the path and its terminating zero.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

int NewSocket() {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Sets the last-error value and returns the negative descriptor, which callers test.
  if (fd < 0) FailFromErrno(errno);
  return fd;
}

int BindSocket(const sockaddr_un& addr, socklen_t len) {
  const int fd = NewSocket();
  if (fd < 0) return -1;
  // Credentials ride on every datagram from the first one on.
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    // Restores the bind or setsockopt errno after close, so Bind can still test for EADDRINUSE.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Whether the socket file at `addr` still has a live endpoint behind it:
// 1 live, 0 stale, -1 unknown (the last-error value says why).
int ProbeLive(const std::string& path, const sockaddr_un& addr, socklen_t len) {
  struct stat st {};
  // lstat, so a symbolic link at the path is judged as the link itself, not its target.
  if (::lstat(path.c_str(), &st) != 0) {
    FailFromErrno(errno);
    return -1;
  }
  // Only a socket of ours is ever removed.
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return -1;
  }
  const int fd = NewSocket();
  if (fd < 0) return -1;
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
  const int err = errno;
  ::close(fd);
  if (rc == 0) return 1;
  // ECONNREFUSED on a socket file means nothing is bound to it any more, so the file is stale.
  if (err == ECONNREFUSED) return 0;
  FailFromErrno(err);
  return -1;
}

void Warn(int line, const std::u16string& text) {
  LogLine(kLogWarning, kClass, u"Receive", text, line);
}

}  // namespace

std::unique_ptr<DatagramEndpoint> DatagramEndpoint::Bind(std::u16string_view name, size_t maxSize) {
  const std::string path = RuntimePath(name);
  if (path.empty()) return nullptr;
  sockaddr_un addr;
  socklen_t len;
  if (!MakeAddress(path, addr, len)) return nullptr;

  int fd = BindSocket(addr, len);
  // The first attempt takes no lock; only a clash pays for the lock and the probe.
  if (fd < 0 && errno == EADDRINUSE) {
    // Someone's socket file is there: find out under the name's lock whether
    // it is alive, and replace it only when it is not.
    const int lock = LockRuntimeName(name, true);
    if (lock < 0) return nullptr;
    // Binds again under the lock, since whoever held the name may have removed its socket in the
    // meantime.
    fd = BindSocket(addr, len);
    if (fd < 0 && errno == EADDRINUSE) {
      const int live = ProbeLive(path, addr, len);
      if (live == 0 && ::unlink(path.c_str()) == 0) {
        fd = BindSocket(addr, len);
      } else if (live == 1) {
        SetLastError(ERROR_ALREADY_EXISTS);
      } else if (live == 0) {
        // The file was stale but unlink failed; unlink's errno becomes the failure.
        FailFromErrno(errno);
      }
      // Live or unknown: the last-error value is already set (ERROR_ALREADY_EXISTS, or the one
      // ProbeLive set), so only the lock is released.
      if (live != 0) {
        ::close(lock);
        return nullptr;
      }
    }
    // Keeps the bind's errno across the close of the lock for the test below.
    const int err = errno;
    ::close(lock);
    errno = err;
  }
  if (fd < 0) {
    if (errno == EADDRINUSE) {
      SetLastError(ERROR_ALREADY_EXISTS);
    } else {
      FailFromErrno(errno);
    }
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return std::unique_ptr<DatagramEndpoint>(new DatagramEndpoint(fd, path, maxSize));
}

DatagramEndpoint::~DatagramEndpoint() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

int DatagramEndpoint::Pending(size_t* nextSize) const {
  char probe;
  for (;;) {
    // With MSG_PEEK and MSG_TRUNC, Linux returns the full length of the next datagram without
    // consuming it, however small the buffer. A zero-length datagram gives 1 with size 0.
    const ssize_t n = ::recv(fd_, &probe, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (n >= 0) {
      if (nextSize) *nextSize = static_cast<size_t>(n);
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    FailFromErrno(errno);
    return -1;
  }
}

int DatagramEndpoint::Receive(std::vector<uint8_t>& data) {
  for (;;) {
    size_t next = 0;
    const int pending = Pending(&next);
    if (pending <= 0) return pending;

    // At least one byte, so data() is valid even for an empty datagram.
    std::vector<uint8_t> buffer(std::max<size_t>(1, std::min(next, maxSize_)));
    // Reads at most maxSize_ bytes. A larger datagram is still consumed, cut short and flagged
    // MSG_TRUNC, so it leaves the queue and is dropped below. For example, a 2097152-byte datagram
    // against the 1048576 default reads 1 MiB and is refused.
    iovec iov{buffer.data(), std::min(next, maxSize_)};
    // Sized and aligned for exactly one credentials message.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      FailFromErrno(errno);
      return -1;
    }

    const ucred* cred = nullptr;
    // With the control data cut short, the credentials cannot be relied on, and the datagram
    // counts as having none.
    if (!(msg.msg_flags & MSG_CTRUNC)) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
          cred = reinterpret_cast<const ucred*>(CMSG_DATA(c));
        }
      }
    }
    if (!cred) {
      Warn(__LINE__, Format(u"Dropped a datagram without sender credentials on %s", path_));
      continue;
    }
    if (cred->uid != ::getuid()) {
      Warn(__LINE__,
           Format(u"Dropped a datagram from uid %u (pid %d), not this user, on %s",
                  static_cast<uint32_t>(cred->uid), static_cast<int32_t>(cred->pid), path_));
      continue;
    }
    // Checked after the sender's identity, so a short read from another user is logged as a
    // foreign datagram.
    if (msg.msg_flags & MSG_TRUNC) {
      Warn(__LINE__, Format(u"Refused a datagram of %llu bytes (at most %llu taken) on %s",
                            static_cast<uint64_t>(next), static_cast<uint64_t>(maxSize_), path_));
      continue;
    }
    // got is at most the iov length, so it stays within the buffer.
    data.assign(buffer.begin(), buffer.begin() + got);
    return 1;
  }
}

std::unique_ptr<DatagramSender> DatagramSender::Open(std::u16string_view name) {
  const std::string path = RuntimePath(name);
  if (path.empty()) return nullptr;
  sockaddr_un addr;
  socklen_t len;
  if (!MakeAddress(path, addr, len)) return nullptr;
  const int fd = NewSocket();
  if (fd < 0) return nullptr;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    const int err = errno;
    ::close(fd);
    // A missing socket file and a stale one both mean no live endpoint.
    if (err == ENOENT || err == ECONNREFUSED) {
      SetLastError(ERROR_FILE_NOT_FOUND);
    } else {
      FailFromErrno(err);
    }
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return std::unique_ptr<DatagramSender>(new DatagramSender(fd));
}

DatagramSender::~DatagramSender() { ::close(fd_); }

bool DatagramSender::Send(const void* data, size_t size, uint32_t timeoutMs) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so retries after EINTR or a wait do not extend it.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // MSG_NOSIGNAL turns a vanished peer into an error code instead of SIGPIPE.
    if (::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
      SetLastError(ERROR_SUCCESS);
      return true;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EMSGSIZE) return Fail(ERROR_INVALID_PARAMETER);
    if (err == ECONNREFUSED || err == ENOTCONN || err == EPIPE || err == ECONNRESET) {
      return Fail(ERROR_CONNECTION_REFUSED);
    }
    if (err != EAGAIN && err != EWOULDBLOCK) return FailFromErrno(err);
    // The receiver's queue is full: wait for room within the time-out.
    int waitMs = -1;
    if (timeoutMs != kInfinite) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // With timeoutMs 0, a full queue fails at once.
      if (left <= 0) return Fail(ERROR_TIMEOUT);
      // Waits in slices of at most one second, then retries the send whatever poll reported. An
      // infinite time-out repeats this until there is room or another error occurs.
      waitMs = static_cast<int>(std::min<int64_t>(left, 1000));
    } else {
      waitMs = 1000;
    }
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, waitMs);
  }
}

}  // namespace platform
