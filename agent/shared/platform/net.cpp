/*
 * Puts deadlines on socket calls: receives, accepts and stream writes try the call first and, on
 * EAGAIN, wait in PollFd for what is left of the deadline before trying again. Textual addresses
 * go through SplitHostPort and Resolve, after which BindFirst or a connect or send loop walks the
 * resolved list until one entry works. System call failures become Error values in SysError, which
 * keeps the time-out and address-in-use sentinels findable. An Fd holds the descriptor during
 * set-up, so an early return closes it. Shutdown wakes a waiting thread but leaves the descriptor
 * for Close.
 */
#include "agent/shared/platform/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

namespace vembrio::platform {

// The sentinels are function-local statics: built on first use, whatever the order of static
// initialisation elsewhere, and the same object on each call.
const Error& ErrTimeout() {
  static const Error e("i/o timeout");
  return e;
}
const Error& ErrClosed() {
  static const Error e("use of closed network connection");
  return e;
}
const Error& ErrAddressInUse() {
  static const Error e("address already in use");
  return e;
}

namespace {

// "op: strerror", with the sentinels kept in the chain where one applies.
Error SysError(std::string_view op, int err) {
  if (err == EADDRINUSE) return Error(fmt::format("{}: {}", op, ErrAddressInUse().Message()), ErrAddressInUse());
  // A time-out reported by the kernel gets the same sentinel as a deadline that runs out in
  // PollFd, so callers test for one error.
  if (err == ETIMEDOUT) return Error(fmt::format("{}: {}", op, ErrTimeout().Message()), ErrTimeout());
  return Errorf("{}: {}", op, std::strerror(err));
}

// Turns a deadline into poll's time-out argument: -1 waits without limit, 0 only looks. Rounding
// up matters: with 0.3 ms left, truncation would give 0 and PollFd would spin until the deadline,
// while ceil gives 1. The cap of 1,000,000,000 ms keeps the value within int; a longer wait is
// resumed by PollFd's loop.
int RemainingMillis(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  auto now = std::chrono::steady_clock::now();
  if (deadline <= now) return 0;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<long long>(left, 1'000'000'000LL));
}

// Gives the numeric "host:port" form, with IPv6 in brackets so that SplitHostPort can take it
// apart again. Ports are stored in network byte order, hence ntohs. An unknown family gives an
// empty string.
std::string FormatSockaddr(const sockaddr* sa, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  if (sa->sa_family == AF_UNIX) {
    auto* un = reinterpret_cast<const sockaddr_un*>(sa);
    // The kernel's length may cover no path at all, as with a client socket that was never bound;
    // n is then 0 and sun_path is not read. strnlen also stops at n, as the path need not end in a
    // NUL. An abstract name starts with a NUL, so it too comes out as "@".
    size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    std::string path(un->sun_path, strnlen(un->sun_path, n));
    return path.empty() ? "@" : path;
  }
  return "";
}

// Asks the kernel which port was really bound, which is how a request for port 0 learns its
// number. Returns 0 on failure and for families without ports.
int LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

Result<sockaddr_un> UnixAddr(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for a terminating NUL, so a length equal to the array is refused too.
  // The zeroed addr supplies that NUL after the memcpy.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Fail(Errorf("invalid unix socket path length ({} bytes, limit {})", path.size(),
                       sizeof addr.sun_path - 1));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Frees the whole ai_next chain at once, so the owning pointer must outlive any walk over the
// list.
struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Looks up both address families and hands the caller the list. The port goes in as digits with
// AI_NUMERICSERV, so no service name lookup takes place. getaddrinfo blocks and takes no deadline.
Result<AddrInfoPtr> Resolve(const std::string& host, int port, int socktype, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  std::string h = host;
  if (passive && h.empty()) h = "0.0.0.0";
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(h.empty() ? nullptr : h.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    // getaddrinfo has its own error codes; only EAI_SYSTEM means that the reason is in errno.
    return Fail(Errorf("lookup {}: {}", h, rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
  }
  return AddrInfoPtr(res);
}

// Non-blocking connect bounded by the deadline.
Status ConnectFd(int fd, const sockaddr* sa, socklen_t len, Deadline deadline) {
  int rc;
  do {
    rc = ::connect(fd, sa, len);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return Ok();
  if (errno != EINPROGRESS && errno != EAGAIN) return Fail(SysError("connect", errno));
  if (auto st = PollFd(fd, POLLOUT, deadline); !st) return st;
  // POLLOUT says only that the attempt has ended, not that it succeeded. The outcome, such as a
  // refused connection, is in SO_ERROR, and without reading it a failed connect would look like
  // success.
  int err = 0;
  socklen_t elen = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return Fail(SysError("getsockopt", errno));
  if (err != 0) return Fail(SysError("connect", err));
  return Ok();
}

}  // namespace

Deadline DeadlineAfter(Duration d) {
  auto now = std::chrono::steady_clock::now();
  if (d.Nanoseconds() <= 0) return now;
  // Compares against the room left before the maximum instead of adding first, because now + d
  // would overflow for a huge d. Such a d becomes kNoDeadline.
  if (std::chrono::nanoseconds(d) > kNoDeadline - now) return kNoDeadline;
  return now + std::chrono::nanoseconds(d);
}

// Closes the descriptor held so far and leaves o with -1, so that only one of the two objects
// closes the moved one.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) Reset(o.Release());
  return *this;
}

void Fd::Reset(int fd) {
  // Resetting to the descriptor already held must not close it, or fd_ would go on naming a number
  // the kernel can hand out again.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);  // close(2) frees the fd even on EINTR
  fd_ = fd;
}

// The time left is worked out anew on each round, so a stream of signals can't stretch the wait. A
// positive result counts as ready whatever revents holds, which leaves errors and hang-ups to the
// caller's next read or write.
Status PollFd(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, RemainingMillis(deadline));
    if (rc > 0) return Ok();
    if (rc == 0) {
      // poll rounds up to whole milliseconds; a wake-up just before the
      // deadline waits again instead of failing early.
      if (deadline != kNoDeadline && std::chrono::steady_clock::now() < deadline) continue;
      return Fail(ErrTimeout());
    }
    if (errno != EINTR) return Fail(SysError("poll", errno));
  }
}

Result<size_t> ReadFd(int fd, std::span<char> buf, Deadline deadline) {
  // poll ignores negative descriptors, so without this check a closed one would wait out the whole
  // deadline instead of failing at once.
  if (fd < 0) return Fail(ErrClosed());
  for (;;) {
    // Poll first: the descriptor may be blocking (a pipe from a child), and
    // a blocking read would ignore the deadline.
    if (auto st = PollFd(fd, POLLIN, deadline); !st) return Fail(st.error());
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    // Readiness is only a hint: another reader may have taken the data in between. The loop then
    // polls again under the same deadline.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return Fail(SysError("read", errno));
  }
}

// --- Conn ---

Conn::Conn(platform::Fd fd, std::string remote_addr) : fd_(std::move(fd)), remote_(std::move(remote_addr)) {}

Result<size_t> Conn::ReadSome(std::span<char> buf, Deadline deadline) {
  if (!fd_) return Fail(ErrClosed());
  // Zero is also the end-of-stream result, so a caller that reads 0 as EOF must pass a non-empty
  // buffer.
  if (buf.empty()) return size_t{0};
  for (;;) {
    // MSG_DONTWAIT makes this one call non-blocking even on a blocking socket, which is what
    // Accept hands out. As recv comes before the poll, data already waiting is returned even when
    // the deadline has passed.
    ssize_t n = ::recv(fd_.Get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(SysError("read", errno));
    if (auto st = PollFd(fd_.Get(), POLLIN, deadline); !st) return Fail(st.error());
  }
}

// Drops the sent prefix from data after each partial send, so a retry goes on at the first unsent
// byte. The deadline is looked at only when the send buffer is full: while the kernel keeps taking
// bytes, writing goes on past it. Empty data succeeds without a call.
Status Conn::WriteAll(std::string_view data, Deadline deadline) {
  if (!fd_) return Fail(ErrClosed());
  while (!data.empty()) {
    ssize_t n = ::send(fd_.Get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Fail(SysError("write", errno));
    if (auto st = PollFd(fd_.Get(), POLLOUT, deadline); !st) return st;
  }
  return Ok();
}

Status Conn::CloseWrite() {
  if (!fd_) return Fail(ErrClosed());
  if (::shutdown(fd_.Get(), SHUT_WR) != 0) return Fail(SysError("shutdown", errno));
  return Ok();
}

void Conn::Shutdown() {
  if (fd_) ::shutdown(fd_.Get(), SHUT_RDWR);
}

Status Conn::Close() {
  if (!fd_) return Ok();
  // Ownership is given up before close, so a failing close is not repeated by a second Close or
  // the destructor, which could hit an unrelated file that got the same number. EINTR counts as
  // success since the descriptor is already gone.
  int fd = fd_.Release();
  if (::close(fd) != 0 && errno != EINTR) return Fail(SysError("close", errno));
  return Ok();
}

// --- Listener ---

Status MakeSocketFolder(const std::string& socketPath, mode_t mode) {
  // A bare file name has no parent part, so there is nothing to make.
  const std::string dir = std::filesystem::path(socketPath).parent_path().string();
  if (dir.empty()) return Ok();
  const auto fail = [&](std::string_view reason) {
    return Fail(Errorf("failed to create socket folder {}: {}", dir, reason));
  };
  std::string partial;
  // Grows the path one part at a time. For /run/a/b.sock the folder is /run/a, and the loop tries
  // /, /run and /run/a in turn. Folders made before a later failure stay in place.
  for (const auto& part : std::filesystem::path(dir)) {
    partial = (std::filesystem::path(partial) / part).string();
    if (::mkdir(partial.c_str(), mode) == 0) {
      // mkdir narrows the mode by the umask; plugins of other users must
      // still reach the socket inside.
      if (::chmod(partial.c_str(), mode) != 0) return fail(std::strerror(errno));
      continue;
    }
    // stat below may overwrite errno, and the reason to report is mkdir's. Asking stat instead of
    // testing for EEXIST accepts an existing folder whichever error mkdir gave, also when another
    // process has just made it.
    const int err = errno;
    struct stat st {};
    if (::stat(partial.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a folder", partial));
      continue;
    }
    return fail(std::strerror(err));
  }
  return Ok();
}

Result<Listener> Listener::ListenUnix(const std::string& path, mode_t mode) {
  auto op = fmt::format("listen unix {}", path);
  auto addr = UnixAddr(path);
  if (!addr) return Fail(Wrap(op, addr.error()));
  platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Fail(Wrap(op, SysError("socket", errno)));
  // A failed bind leaves the path alone, because the file there may be another process's socket.
  // The later failures unlink it, since by then this call has made it.
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
    return Fail(Wrap(op, SysError("bind", errno)));
  }
  // Until listen() nobody can connect, so the mode is in place before the
  // first client can arrive.
  if (::chmod(path.c_str(), mode) != 0) {
    // errno is saved first because unlink may change it.
    int err = errno;
    ::unlink(path.c_str());
    return Fail(Wrap(op, SysError("chmod", err)));
  }
  if (::listen(fd.Get(), SOMAXCONN) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return Fail(Wrap(op, SysError("listen", err)));
  }
  Listener l;
  l.fd_ = std::move(fd);
  l.address_ = path;
  return l;
}

namespace {

// The first resolved address a non-blocking socket can be made and bound
// on (a stream socket also reusing the address and listening); the last
// failure when none can.
Result<platform::Fd> BindFirst(addrinfo* list, bool stream) {
  // Reported as it stands when the list is empty; otherwise each failure replaces it, so the
  // caller sees the last one. A continue destroys fd and so closes the socket that failed.
  Error last("no address");
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    platform::Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd) {
      last = SysError("socket", errno);
      continue;
    }
    if (stream) {
      // Lets a restarted server bind its port again while old connections linger in TIME_WAIT. A
      // failure here is ignored; bind then decides.
      int one = 1;
      ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    if (::bind(fd.Get(), a->ai_addr, a->ai_addrlen) != 0) {
      last = SysError("bind", errno);
      continue;
    }
    if (stream && ::listen(fd.Get(), SOMAXCONN) != 0) {
      last = SysError("listen", errno);
      continue;
    }
    return fd;
  }
  return Fail(last);
}

}  // namespace

Result<Listener> Listener::ListenTCP(std::string_view address) {
  auto op = fmt::format("listen tcp {}", address);
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(Wrap(op, hp.error()));
  auto ai = Resolve(hp->first, hp->second, SOCK_STREAM, true);
  if (!ai) return Fail(Wrap(op, ai.error()));
  auto fd = BindFirst(ai->get(), true);
  if (!fd) return Fail(Wrap(op, fd.error()));
  Listener l;
  // Read back after the bind, so with port 0 both port_ and address_ carry the number the kernel
  // picked.
  l.port_ = LocalPort(fd->Get());
  std::string host = hp->first;
  // SplitHostPort took the brackets off an IPv6 host; they go back on so that address_ can be
  // parsed again: "[::1]:0" becomes "[::1]:" plus the real port.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  l.address_ = fmt::format("{}:{}", host, l.port_);
  l.fd_ = std::move(*fd);
  return l;
}

Result<Conn> Listener::Accept(Deadline deadline) {
  // This test must stay ahead of the flag: moving from a listener leaves shut_ null as well, and
  // the missing descriptor returns before it is used.
  if (!fd_) return Fail(ErrClosed());
  for (;;) {
    if (shut_->load(std::memory_order_acquire)) return Fail(ErrClosed());
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // SOCK_NONBLOCK is not passed on, so the new socket is a blocking one and Conn relies on
    // MSG_DONTWAIT for its deadlines.
    int c = ::accept4(fd_.Get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (c >= 0) {
      std::string remote = FormatSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
      if (ss.ss_family == AF_INET || ss.ss_family == AF_INET6) {
        // Turns off Nagle's algorithm, so small writes leave at once instead of waiting for
        // earlier data to be acknowledged. Unix sockets have no such option.
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      return Conn(platform::Fd(c), std::move(remote));
    }
    int err = errno;
    // ECONNABORTED means that a client gave up while still in the queue. That concerns only this
    // client, so the listener goes on to the next.
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err == EINVAL) return Fail(ErrClosed());  // shut down under us
    if (err != EAGAIN && err != EWOULDBLOCK) return Fail(SysError("accept", err));
    if (auto st = PollFd(fd_.Get(), POLLIN, deadline); !st) return Fail(st.error());
  }
}

void Listener::Shutdown() {
  // The flag goes up before the wake-up: a thread that shutdown() brings out of poll returns to
  // the top of Accept's loop and must find it set there. The release store pairs with the acquire
  // load.
  shut_->store(true, std::memory_order_release);
  if (fd_) ::shutdown(fd_.Get(), SHUT_RDWR);
}

Status Listener::Close() {
  if (!fd_) return Ok();
  int fd = fd_.Release();
  if (::close(fd) != 0 && errno != EINTR) return Fail(SysError("close", errno));
  return Ok();
}

// --- dialing ---

Result<Conn> DialUnix(const std::string& path, Duration timeout) {
  auto op = fmt::format("dial unix {}", path);
  auto addr = UnixAddr(path);
  if (!addr) return Fail(Wrap(op, addr.error()));
  platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Fail(Wrap(op, SysError("socket", errno)));
  auto st = ConnectFd(fd.Get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un),
                      DeadlineAfter(timeout));
  if (!st) return Fail(Wrap(op, st.error()));
  return Conn(std::move(fd), path);
}

Result<Conn> DialTCP(std::string_view address, Duration timeout) {
  auto op = fmt::format("dial tcp {}", address);
  // Taken before the lookup, so the time spent on resolving is taken off what the connects may
  // use. All addresses share this one deadline.
  Deadline deadline = DeadlineAfter(timeout);
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(Wrap(op, hp.error()));
  std::string host = hp->first.empty() ? "127.0.0.1" : hp->first;
  auto ai = Resolve(host, hp->second, SOCK_STREAM, false);
  if (!ai) return Fail(Wrap(op, ai.error()));
  Error last("no address");
  for (addrinfo* a = ai->get(); a != nullptr; a = a->ai_next) {
    platform::Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd) {
      last = SysError("socket", errno);
      continue;
    }
    auto st = ConnectFd(fd.Get(), a->ai_addr, a->ai_addrlen, deadline);
    if (!st) {
      last = st.error();
      // With the shared deadline used up, the addresses after this one would have no time left, so
      // the loop ends. Other failures, such as a refused connection, move on to the next address.
      if (st.error().Is(ErrTimeout())) break;
      continue;
    }
    int one = 1;
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The remote address is the numeric one that answered, not the host name the caller gave.
    return Conn(std::move(fd), FormatSockaddr(a->ai_addr, a->ai_addrlen));
  }
  return Fail(Wrap(op, last));
}

// --- UDP ---

Result<UdpSocket> UdpSocket::Bind(std::string_view address) {
  auto op = fmt::format("listen udp {}", address);
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(Wrap(op, hp.error()));
  auto ai = Resolve(hp->first, hp->second, SOCK_DGRAM, true);
  if (!ai) return Fail(Wrap(op, ai.error()));
  // The false leaves out SO_REUSEADDR and listen, which are for stream sockets here.
  auto fd = BindFirst(ai->get(), false);
  if (!fd) return Fail(Wrap(op, fd.error()));
  UdpSocket s;
  s.port_ = LocalPort(fd->Get());
  s.fd_ = std::move(*fd);
  return s;
}

Result<UdpSocket> UdpSocket::Open() {
  // An IPv6 socket with v4-mapped addresses reaches both families.
  platform::Fd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd) {
    int zero = 0;
    ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  } else {
    // Where no IPv6 socket can be made, an IPv4 one still serves; SendTo then skips IPv6
    // destinations.
    fd.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return Fail(SysError("socket", errno));
  }
  UdpSocket s;
  s.fd_ = std::move(fd);
  return s;
}

// A real empty datagram still carries its sender's address, so it comes back with size 0 and a
// peer and is not taken for a shutdown. The flag is read on each round, before the receive and
// after each wait.
Result<UdpSocket::Datagram> UdpSocket::RecvFrom(std::span<char> buf, Deadline deadline) {
  if (!fd_) return Fail(ErrClosed());
  for (;;) {
    if (shut_->load(std::memory_order_acquire)) return Fail(ErrClosed());
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n = ::recvfrom(fd_.Get(), buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n >= 0) {
      // A shut-down socket reads as an empty datagram from nobody.
      if (n == 0 && len == 0) return Fail(ErrClosed());
      return Datagram{static_cast<size_t>(n), FormatSockaddr(reinterpret_cast<sockaddr*>(&ss), len)};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(SysError("read", errno));
    if (auto st = PollFd(fd_.Get(), POLLIN, deadline); !st) return Fail(st.error());
  }
}

Result<size_t> UdpSocket::SetReceiveBuffer(size_t bytes) {
  if (!fd_) return Fail(ErrClosed());
  // The kernel doubles the value in an int, so the request is held to half of int's maximum.
  const int want = static_cast<int>(std::min<size_t>(bytes, std::numeric_limits<int>::max() / 2));
  // The forcing form passes net.core.rmem_max for a privileged process;
  // any other falls back to the capped request.
  if (::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0 &&
      ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &want, sizeof want) != 0) {
    return Fail(SysError("setsockopt SO_RCVBUF", errno));
  }
  int got = 0;
  // The granted size is read back because a capped request succeeds without an error. A grant of
  // 1,048,576 reads as 2,097,152 and is returned as 1,048,576.
  socklen_t len = sizeof got;
  if (::getsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &got, &len) != 0) {
    return Fail(SysError("getsockopt SO_RCVBUF", errno));
  }
  // Linux reports twice the size asked for (the other half is its own
  // bookkeeping); the room for data is the half.
  return static_cast<size_t>(got) / 2;
}

std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return FormatSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

// Looks the address up on each call and tries the results in order until the kernel takes the
// datagram. It doesn't wait: a full send buffer counts as a failure of that address. An empty host
// means the local machine.
Status UdpSocket::SendTo(std::string_view data, std::string_view address) {
  if (!fd_) return Fail(ErrClosed());
  auto op = fmt::format("write udp {}", address);
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(Wrap(op, hp.error()));
  auto ai = Resolve(hp->first.empty() ? "127.0.0.1" : hp->first, hp->second, SOCK_DGRAM, false);
  if (!ai) return Fail(Wrap(op, ai.error()));
  // The socket's own family decides which destinations it can reach, and Bind and Open can each
  // give either family.
  sockaddr_storage local{};
  socklen_t llen = sizeof local;
  ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&local), &llen);
  Error last("no address");
  for (addrinfo* a = ai->get(); a != nullptr; a = a->ai_next) {
    sockaddr_in6 mapped{};
    const sockaddr* sa = a->ai_addr;
    socklen_t salen = a->ai_addrlen;
    if (local.ss_family == AF_INET6 && a->ai_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      mapped.sin6_family = AF_INET6;
      mapped.sin6_port = in->sin_port;
      mapped.sin6_addr.s6_addr[10] = 0xff;
      mapped.sin6_addr.s6_addr[11] = 0xff;
      std::memcpy(&mapped.sin6_addr.s6_addr[12], &in->sin_addr, 4);
      sa = reinterpret_cast<const sockaddr*>(&mapped);
      salen = sizeof mapped;
    } else if (local.ss_family != a->ai_family) {
      continue;
    }
    ssize_t n;
    do {
      n = ::sendto(fd_.Get(), data.data(), data.size(), MSG_NOSIGNAL, sa, salen);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return Ok();
    last = SysError("sendto", errno);
  }
  return Fail(Wrap(op, last));
}

void UdpSocket::Shutdown() {
  // Set before the wake-up, as in Listener::Shutdown, so that RecvFrom sees it when poll returns.
  shut_->store(true, std::memory_order_release);
  if (fd_) ::shutdown(fd_.Get(), SHUT_RDWR);
}

Status UdpSocket::Close() {
  if (!fd_) return Ok();
  int fd = fd_.Release();
  if (::close(fd) != 0 && errno != EINTR) return Fail(SysError("close", errno));
  return Ok();
}

Result<std::pair<std::string, int>> SplitHostPort(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return Fail(Errorf("address {}: missing port in address", address));
    }
    // For "[::1]:80" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6.
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return Fail(Errorf("address {}: missing port in address", address));
    host = address.substr(0, colon);
    // An IPv6 address without brackets is ambiguous, so it is refused: "::1" splits at its last
    // colon into host ":" and port "1", and the colon left in the host gives it away.
    if (host.find(':') != std::string_view::npos) return Fail(Errorf("address {}: too many colons in address", address));
    port = address.substr(colon + 1);
  }
  // Five digits at most keep stoi within int (99999 at worst), and the digit test rules out signs
  // and spaces, which stoi would accept. Leading zeros pass: "00080" is 80.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Fail(Errorf("address {}: invalid port", address));
  }
  int p = std::stoi(std::string(port));
  if (p > 65535) return Fail(Errorf("address {}: invalid port", address));
  return std::pair<std::string, int>(std::string(host), p);
}

}  // namespace vembrio::platform
