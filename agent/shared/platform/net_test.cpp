/*
 * Exercises the socket layer over real sockets: stream listeners and connections, UDP, creation of
 * a socket's folder, and host:port splitting. The stream round trips run EchoOnce on a second
 * thread while the test body dials, writes, half-closes and gathers the reply with ReadAll; both
 * loops run until EOF, so the half-close is what lets them finish. There the listener is declared
 * first, then the server thread, then the client, so on scope exit the client goes first, the
 * thread is joined next, and the listener it borrows goes last. The shutdown tests pass a result
 * out of a thread and read it after the join.
 */
#include "agent/shared/platform/net.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace vembrio::platform {
namespace {

using namespace std::chrono_literals;

using testsupport::TempDir;

// A timeout or error ends the loop just as EOF does, so the caller learns of a failure by
// comparing the returned text with what it expected. The 5s limit applies to each read, not to the
// whole transfer.
std::string ReadAll(Conn& c) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = c.Read(buf, 5s);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Echo one connection until EOF, then close.
void EchoOnce(Listener& l) {
  // A failed ASSERT returns from this function alone; the test body on the other thread carries on
  // and fails through its own checks.
  auto c = l.Accept(5s);
  ASSERT_TRUE(c) << c.error().Message();
  char buf[4096];
  for (;;) {
    auto n = c->Read(buf, 5s);
    if (!n || *n == 0) break;
    ASSERT_TRUE(c->WriteAll(std::string_view(buf, *n), 5s));
  }
}

TEST(Net, UnixRoundTripModeAndEof) {
  TempDir dir;
  std::string path = dir.File("s.sock");
  auto l = Listener::ListenUnix(path);
  ASSERT_TRUE(l) << l.error().Message();
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  // The mask drops the file type bits, which S_ISSOCK checks separately.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_TRUE(S_ISSOCK(sb.st_mode));

  std::jthread server([&] { EchoOnce(*l); });
  auto c = DialUnix(path, 2s);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(c->WriteAll("hello\nworld\n", 2s));
  ASSERT_TRUE(c->CloseWrite());
  // The server echoes, sees EOF after our half-close, and closes: we see EOF.
  EXPECT_EQ(ReadAll(*c), "hello\nworld\n");
}

// A missing socket folder is made with 0755 whatever the umask; an existing
// one is left alone; one that cannot be made is an error naming it.
TEST(Net, MakeSocketFolder) {
  TempDir dir;
  // With this umask a plain mkdir of 0755 would give 0755 & ~077 = 0700, so the mode check below
  // fails unless the function overrides the umask. The umask belongs to the whole process, hence
  // the restore right after the call.
  const mode_t oldMask = ::umask(077);
  ASSERT_TRUE(MakeSocketFolder(dir.File("run/vembrio/agent.sock")));
  ::umask(oldMask);
  // Both levels were missing, so both must have been created with the right mode. The 07777 mask
  // also catches stray setuid, setgid or sticky bits.
  for (const char* folder : {"run", "run/vembrio"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.File(folder).c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
  auto l = Listener::ListenUnix(dir.File("run/vembrio/agent.sock"));
  EXPECT_TRUE(l) << l.error().Message();

  // 0700 differs from the 0755 given to new folders, so a chmod of an existing folder would show
  // up here.
  ASSERT_EQ(::mkdir(dir.File("private").c_str(), 0700), 0);
  ASSERT_TRUE(MakeSocketFolder(dir.File("private/agent.sock")));
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(MakeSocketFolder("agent.sock"));  // the working folder

  // The temporary stream closes at the end of this statement, leaving a regular file where a
  // parent folder is needed. The error must name both the folder wanted and the path component
  // that blocks it.
  ASSERT_TRUE(std::ofstream(dir.File("file")) << "x");
  auto bad = MakeSocketFolder(dir.File("file/sub/agent.sock"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "failed to create socket folder " + dir.File("file/sub") + ": " +
                                       dir.File("file") + " is not a folder");
}

TEST(Net, TcpRoundTripLargeWrite) {
  auto l = Listener::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Message();
  // Port 0 lets the kernel pick a free port; Port() must report the one picked, not the 0 that was
  // asked for.
  ASSERT_GT(l->Port(), 0);
  EXPECT_EQ(l->Address(), fmt::format("127.0.0.1:{}", l->Port()));
  std::jthread server([&] { EchoOnce(*l); });
  auto c = DialTCP(l->Address(), 2s);
  ASSERT_TRUE(c) << c.error().Message();
  // Far more than the socket buffers hold: writes are partial and must wait.
  std::string big(8 << 20, 'x');
  // Stamps a letter on every 997th byte so that lost or shifted data is visible in the run of x's.
  // At i = 997, 997 % 26 is 9, giving 'j'.
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  std::string got;
  // The reply must be drained while the write is still going. Otherwise the echo side would block
  // writing back, stop reading, and leave WriteAll stuck until its timeout.
  std::jthread reader([&] { got = ReadAll(*c); });
  ASSERT_TRUE(c->WriteAll(big, 10s));
  ASSERT_TRUE(c->CloseWrite());
  // The join makes got complete and lets this thread read it without a race.
  reader.join();
  // Compared as a bool so that a mismatch prints the size received, not 8 MiB of text.
  EXPECT_TRUE(got == big) << got.size();
}

TEST(Net, TimeoutsAndClose) {
  auto l = Listener::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  // Nobody has dialed yet, so the wait can end only by timing out.
  auto none = l->Accept(50ms);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrTimeout()));

  auto c = DialTCP(l->Address(), 2s);
  ASSERT_TRUE(c);
  // One thread is enough here: the kernel completes the connection and queues it before Accept is
  // called.
  auto s = l->Accept(2s);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->RemoteAddr().empty());
  char buf[16];
  // The peer is open but silent, which must be a timeout rather than EOF. The connection has to
  // stay usable afterwards, since the next read goes through it.
  auto r = c->Read(buf, 50ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout()));

  // The peer closes: EOF, not an error.
  ASSERT_TRUE(s->Close());
  auto eof = c->Read(buf, 2s);
  ASSERT_TRUE(eof);
  EXPECT_EQ(*eof, 0u);

  ASSERT_TRUE(c->Close());
  // A read after closing our own end is an error, unlike the successful zero-byte read when the
  // peer closes.
  auto closed = c->Read(buf, 1s);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(ErrClosed()));
}

TEST(Net, ShutdownWakesBlockedAccept) {
  auto l = Listener::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  // The placeholder error is not ErrClosed, so the final check passes only if the thread stored
  // Accept's own result.
  Result<Conn> got = Fail("not run");
  std::jthread t([&] { got = l->Accept(kNoDeadline); });
  // Whether the shutdown lands before or during the wait, Accept must end.
  l->Shutdown();
  t.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrClosed())) << got.error().Message();
}

TEST(Net, ListenErrors) {
  TempDir dir;
  std::string path = dir.File("busy.sock");
  auto first = Listener::ListenUnix(path);
  ASSERT_TRUE(first);
  // The first listener is still alive, so its socket must be kept and the second bind refused.
  auto second = Listener::ListenUnix(path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrAddressInUse())) << second.error().Message();
  EXPECT_EQ(second.error().Message(), fmt::format("listen unix {}: bind: address already in use", path));

  auto tcp = Listener::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(tcp);
  auto clash = Listener::ListenTCP(tcp->Address());
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().Is(ErrAddressInUse())) << clash.error().Message();

  auto refused = DialUnix(dir.File("none.sock"), 1s);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("dial unix"), std::string::npos);
}

TEST(Net, UdpRoundTrip) {
  auto rx = UdpSocket::Bind("127.0.0.1:0");
  ASSERT_TRUE(rx) << rx.error().Message();
  auto tx = UdpSocket::Open();
  ASSERT_TRUE(tx) << tx.error().Message();
  ASSERT_TRUE(tx->SendTo("metric:1|c", fmt::format("127.0.0.1:{}", rx->Port())));
  char buf[64];
  auto d = rx->RecvFrom(buf, 2s);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(std::string_view(buf, d->size), "metric:1|c");
  EXPECT_FALSE(d->peer.empty());
  // One datagram was sent and already received, so this wait must time out.
  auto none = rx->RecvFrom(buf, 20ms);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrTimeout()));
}

TEST(Net, ShutdownWakesBlockedRecvFrom) {
  auto rx = UdpSocket::Bind("127.0.0.1:0");
  ASSERT_TRUE(rx) << rx.error().Message();
  Result<UdpSocket::Datagram> got = Fail("not run");
  char buf[64];
  std::jthread t([&] { got = rx->RecvFrom(buf, kNoDeadline); });
  // Whether the shutdown lands before or during the wait, RecvFrom must end.
  rx->Shutdown();
  t.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrClosed())) << got.error().Message();
}

// An empty host is accepted, an IPv6 host needs brackets and comes back without them, and the port
// must be present, all digits and at most 65535.
TEST(Net, SplitHostPort) {
  struct Case {
    std::string in;
    bool ok;
    std::string host;
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:80", true, "127.0.0.1", 80}, {":8125", true, "", 8125},     {"[::1]:0", true, "::1", 0},
      {"host", false, "", 0},                  {"host:", false, "", 0},      {"host:65536", false, "", 0},
      {"::1:80", false, "", 0},                {"host:8x", false, "", 0},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    // Stops on a mismatch, so r is dereferenced below only when it holds a value.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    }
  }
}

}  // namespace
}  // namespace vembrio::platform
