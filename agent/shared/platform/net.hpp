// Stream and datagram sockets with deadlines.
//
// Every wait is a poll() bounded by a steady-clock deadline, so a caller that
// must honour a Context does so by waiting in short slices and checking the
// context between them. All descriptors are opened close-on-exec, and writes
// never raise SIGPIPE (a vanished peer is an error value).
//
// Thread-safety: a Conn, Listener or UdpSocket is used by one thread at a
// time, except Shutdown(), which any thread may call to wake a blocked
// Read/Accept/RecvFrom without freeing the descriptor under it (Close then
// happens on the owning thread). Moving or closing while another thread
// uses the object is a bug.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "agent/shared/platform/duration.hpp"
#include "agent/shared/platform/error.hpp"

namespace vembrio::platform {

// Sentinels, found with Error::Is through any wrapping.
const Error& ErrTimeout();       // "i/o timeout"
const Error& ErrClosed();        // "use of closed network connection"
const Error& ErrAddressInUse();  // "address already in use"

using Deadline = std::chrono::steady_clock::time_point;
// A deadline that never passes.
inline constexpr Deadline kNoDeadline = Deadline::max();
// now + d; a zero or negative d gives a deadline that has already passed
// (one non-blocking attempt).
Deadline DeadlineAfter(Duration d);

// Owns one file descriptor; closes it on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }
  // Gives up ownership without closing.
  int Release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes the held descriptor (if any) and takes `fd`.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Waits for `events` (POLLIN/POLLOUT) on fd until the deadline, retrying on
// EINTR. Ok when ready (or the peer hung up / errored: the next read or write
// reports it), ErrTimeout when the deadline passed first.
Status PollFd(int fd, short events, Deadline deadline);

// One read(2) of at most buf.size() bytes, waiting until the deadline for
// data. Returns the byte count, 0 at end of stream, ErrTimeout on timeout.
// Works on any descriptor (socket, pipe, file); the descriptor may be
// blocking or not.
Result<size_t> ReadFd(int fd, std::span<char> buf, Deadline deadline);

// A connected stream socket (Unix or TCP).
class Conn {
 public:
  Conn() = default;
  Conn(platform::Fd fd, std::string remote_addr);
  Conn(Conn&&) noexcept = default;
  Conn& operator=(Conn&&) noexcept = default;

  // Reads what is available (at most buf.size() bytes), waiting up to the
  // deadline for the first byte. 0 = the peer closed its side (EOF).
  Result<size_t> ReadSome(std::span<char> buf, Deadline deadline);
  Result<size_t> Read(std::span<char> buf, Duration timeout) {
    return ReadSome(buf, DeadlineAfter(timeout));
  }

  // Writes every byte (partial writes, EINTR and a full send buffer are
  // handled) or fails; ErrTimeout when the deadline passes first, in which
  // case an unknown prefix may have been sent.
  Status WriteAll(std::string_view data, Deadline deadline);
  Status WriteAll(std::string_view data, Duration timeout) {
    return WriteAll(data, DeadlineAfter(timeout));
  }

  // Half-close: the peer reads EOF, this side can still read.
  Status CloseWrite();
  // Wakes any thread blocked in ReadSome/WriteAll on this connection (they
  // see EOF or an error); safe from any thread. Does not free the descriptor.
  void Shutdown();
  // Closes the socket; later calls fail with ErrClosed. Idempotent.
  Status Close();

  bool IsOpen() const { return fd_.Valid(); }
  int Fd() const { return fd_.Get(); }
  // "host:port" for TCP, the peer's path (often "" or "@") for Unix.
  const std::string& RemoteAddr() const { return remote_; }

 private:
  platform::Fd fd_;
  std::string remote_;
};

// A listening stream socket.
class Listener {
 public:
  // Binds a Unix stream socket at `path`, sets the file's mode with chmod,
  // and only then listens, so no client can connect before the mode is
  // right. The process umask is never touched (it is process-wide and other
  // threads create files too). An existing file at `path` is not removed:
  // binding then fails with an error that Is(ErrAddressInUse()). Close does
  // not remove the socket file; its owner does.
  static Result<Listener> ListenUnix(const std::string& path, mode_t mode = 0600);
  // "host:port", ":port" (all IPv4 interfaces) or "[v6]:port"; port 0 picks
  // a free one (see Port()). SO_REUSEADDR is set.
  static Result<Listener> ListenTCP(std::string_view address);

  Listener() = default;
  Listener(Listener&&) noexcept = default;
  Listener& operator=(Listener&&) noexcept = default;

  // Waits up to the deadline for a connection; ErrTimeout when none came,
  // ErrClosed after Close or Shutdown.
  Result<Conn> Accept(Deadline deadline);
  Result<Conn> Accept(Duration timeout) { return Accept(DeadlineAfter(timeout)); }

  // Wakes a blocked Accept (which then returns ErrClosed); any thread.
  void Shutdown();
  Status Close();

  bool IsOpen() const { return fd_.Valid(); }
  int Fd() const { return fd_.Get(); }
  // Bound TCP port (0 for Unix sockets).
  int Port() const { return port_; }
  // "host:port" with the real port for TCP, the path for Unix.
  const std::string& Address() const { return address_; }

 private:
  platform::Fd fd_;
  int port_ = 0;
  std::string address_;
  // Raised by Shutdown: a shut-down Unix listener keeps polling readable while
  // accept() says EAGAIN, so Accept must look at this flag rather than spin.
  std::unique_ptr<std::atomic<bool>> shut_ = std::make_unique<std::atomic<bool>>(false);
};

// Makes the folder that is to hold the Unix socket at `socketPath` (and any
// missing folder above it) with exactly `mode`, whatever the umask, owned by
// the process's user; folders that exist are left as they are. A fresh /run
// after boot or a new container has no such folder. Error: "failed to create
// socket folder <folder>: <reason>".
Status MakeSocketFolder(const std::string& socketPath, mode_t mode = 0755);

// Connects with a time-out on the whole attempt (name resolution included
// for TCP). Errors read like "dial unix /path: connection refused".
Result<Conn> DialUnix(const std::string& path, Duration timeout);
Result<Conn> DialTCP(std::string_view address, Duration timeout);

// A UDP socket.
class UdpSocket {
 public:
  struct Datagram {
    size_t size = 0;   // bytes stored in the buffer (a larger datagram is cut)
    std::string peer;  // "host:port" of the sender
  };

  // Binds to "host:port" / ":port" (port 0 picks one).
  static Result<UdpSocket> Bind(std::string_view address);
  // An unbound socket for sending only.
  static Result<UdpSocket> Open();

  UdpSocket() = default;
  UdpSocket(UdpSocket&&) noexcept = default;
  UdpSocket& operator=(UdpSocket&&) noexcept = default;

  // Waits up to the deadline for one datagram; ErrTimeout when none came,
  // ErrClosed after Close or Shutdown.
  Result<Datagram> RecvFrom(std::span<char> buf, Deadline deadline);
  Result<Datagram> RecvFrom(std::span<char> buf, Duration timeout) {
    return RecvFrom(buf, DeadlineAfter(timeout));
  }
  // Sends one datagram to "host:port".
  Status SendTo(std::string_view data, std::string_view address);
  // Asks the kernel for a receive buffer of `bytes` (beyond its own cap
  // where the process may) and returns the size it granted, which can be
  // less: datagrams that arrive while it is full are lost.
  Result<size_t> SetReceiveBuffer(size_t bytes);

  // Wakes a blocked RecvFrom (which then returns ErrClosed); any thread.
  void Shutdown();
  Status Close();
  bool IsOpen() const { return fd_.Valid(); }
  int Fd() const { return fd_.Get(); }
  int Port() const { return port_; }

 private:
  platform::Fd fd_;
  int port_ = 0;
  // Raised by Shutdown: a shut-down unconnected UDP socket keeps polling
  // readable while every read says EAGAIN, so RecvFrom must look at this
  // flag rather than spin.
  std::unique_ptr<std::atomic<bool>> shut_ = std::make_unique<std::atomic<bool>>(false);
};

// "host:port" (an IPv6 host in brackets) of a connected socket's peer; ""
// when the socket has none.
std::string PeerAddress(int fd);

// Splits "host:port", "[v6]:port" or ":port"; the port must be 0..65535.
Result<std::pair<std::string, int>> SplitHostPort(std::string_view address);

}  // namespace vembrio::platform
