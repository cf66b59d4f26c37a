#pragma once
// Local datagram endpoints: one Unix datagram socket "<name>" in the
// per-user runtime folder, carrying whole records byte for byte, in place
// of a mailslot.
//
// The receiving side binds the name; only one live endpoint can hold it.
// A socket file left behind by a process that is gone is found by a
// connect probe and replaced; the probe, the removal and the second bind run
// under the lock "<name>.lock" (platform/instance.h), so two starters never
// remove each other's socket. Every datagram carries its sender's
// credentials (SO_PASSCRED); one from another user, or one without
// credentials, is dropped with a WRN line (platform/log.h), and so is one
// cut short because it was larger than the receiver takes.
//
// The sending side connects to the name and sends whole datagrams. The
// kernel queues only about ten datagrams per receiver; a send to a full
// queue waits until there is room, at most the caller's time-out.
//
// All descriptors are non-blocking and closed on exec.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class DatagramEndpoint {
 public:
  // The largest datagram Receive takes unless told otherwise.
  static constexpr size_t kDefaultMaxSize = 1 << 20;

  // Binds "<runtime folder>/<name>". Null with ERROR_ALREADY_EXISTS while a
  // live endpoint holds the name (in this process or another);
  // ERROR_INVALID_NAME for a bad name; ERROR_FILENAME_EXCED_RANGE when the
  // path does not fit a socket address.
  static std::unique_ptr<DatagramEndpoint> Bind(std::u16string_view name,
                                                size_t maxSize = kDefaultMaxSize);

  // Closes the socket and removes its file.
  ~DatagramEndpoint();
  DatagramEndpoint(const DatagramEndpoint&) = delete;
  DatagramEndpoint& operator=(const DatagramEndpoint&) = delete;

  // Takes the next datagram from the own user without waiting: 1 with its
  // bytes in `data`, 0 when none waits, -1 on failure (last-error value
  // set). Datagrams that are dropped (see above) are passed over.
  int Receive(std::vector<uint8_t>& data);

  // Whether a datagram waits (whoever sent it): 1 with its size in
  // *nextSize when given, 0 when none waits, -1 on failure.
  int Pending(size_t* nextSize = nullptr) const;

  // The socket, for a poll or a socket notifier.
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  DatagramEndpoint(int fd, std::string path, size_t maxSize)
      : fd_(fd), path_(std::move(path)), maxSize_(maxSize) {}
  int fd_;
  std::string path_;
  size_t maxSize_;
};

class DatagramSender {
 public:
  // Connects to the endpoint "<name>". Null with ERROR_FILE_NOT_FOUND when
  // no live endpoint holds the name; ERROR_INVALID_NAME for a bad name.
  static std::unique_ptr<DatagramSender> Open(std::u16string_view name);

  ~DatagramSender();
  DatagramSender(const DatagramSender&) = delete;
  DatagramSender& operator=(const DatagramSender&) = delete;

  // Sends one datagram of `size` bytes. While the receiver's queue is full
  // it waits for room, at most timeoutMs (then ERROR_TIMEOUT). A datagram
  // too large to send fails with ERROR_INVALID_PARAMETER; an endpoint that
  // has gone fails with ERROR_CONNECTION_REFUSED.
  bool Send(const void* data, size_t size, uint32_t timeoutMs);

  int fd() const { return fd_; }

 private:
  explicit DatagramSender(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace platform
