/*
 * Runs the HTTP client and server against each other over loopback, with hand-written bytes on
 * plain sockets where the exact wire form matters. The fixture starts a fresh server for each of
 * its tests, on a port the system picks, and its handlers mostly echo what they received so that
 * one reply proves both directions. Handlers run on the server's pool threads while the test body
 * runs on its own, so what they share is either locked or a signal. A handler may be parked on
 * that signal, which therefore has to fire before the server is shut down.
 */
#include "agent/shared/platform/http.hpp"

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/shared/platform/net.hpp"
#include "agent/shared/platform/sync.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace vembrio::platform {
namespace {

using namespace std::chrono_literals;

using testsupport::TempDir;
using testsupport::WaitUntil;

HttpRequest Req(std::string method, std::string url, std::string body = "", HttpHeaders headers = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// A loopback server with a few routes that show what they received.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpServerOptions o;
    // Port 0 lets the system choose a free port; the real one is read back through Port() after
    // Start.
    o.address = "127.0.0.1:0";
    // This caps request bodies only. A 2000-byte POST is refused with 413, while the 100000-byte
    // reply of /big is unaffected.
    o.max_payload_bytes = 1024;
    server_ = std::make_unique<HttpServer>(o);
    server_->Get("/hello", [this](const HttpServerRequest& req, HttpServerResponse& resp) {
      {
        std::lock_guard lock(mu_);
        // The address includes the client's source port, so the set gains one entry per
        // connection, not per request.
        peers_.insert(req.remote_addr);
      }
      resp.Set("X-Reply", "yes");
      resp.SetBody(fmt::format("hi {} q={}", req.Header("x-name"), req.QueryParam("q").value_or("-")), "text/plain");
    });
    server_->Post("/echo", [](const HttpServerRequest& req, HttpServerResponse& resp) {
      resp.status = 201;
      resp.SetBody(fmt::format("{}|{}|{}", req.Header("Content-Type"), req.Header("Authorization"), req.body),
                   "text/plain");
    });
    server_->Get("/big", [](const HttpServerRequest&, HttpServerResponse& resp) {
      resp.SetBody(std::string(100000, 'b'), "application/octet-stream");
    });
    server_->Get("/slow", [this](const HttpServerRequest&, HttpServerResponse& resp) {
      // Occupies one pool worker until the signal fires, or for 10 s at most.
      release_.WaitFor(10s);
      resp.SetBody("late", "text/plain");
    });
    server_->Get("/unframeable", [](const HttpServerRequest&, HttpServerResponse& resp) {
      // 70000 is past the 64 KiB (65536) a header value may have, so the handler itself succeeds
      // and the failure comes later, while the reply is framed.
      resp.Set("X-Huge", std::string(70000, 'h'));
      resp.SetBody("never sent", "text/plain");
    });
    server_->Get("/stop", [this](const HttpServerRequest&, HttpServerResponse& resp) {
      // This runs on a pool thread, so Shutdown only posts the stop and returns. Joining the pool
      // from here would wait for this very handler.
      server_->Shutdown();
      resp.SetBody("stopping", "text/plain");
    });
    // The empty method matches every method, and the trailing slash makes the path a prefix, so
    // "/any/thing" lands here.
    server_->Handle("", "/any/", [](const HttpServerRequest& req, HttpServerResponse& resp) {
      resp.SetBody(req.method + " " + req.path, "text/plain");
    });
    // Routes are registered before this point because the handler threads read the route list
    // without a lock.
    auto st = server_->Start();
    ASSERT_TRUE(st) << st.error().Message();
    base_ = fmt::format("http://127.0.0.1:{}", server_->Port());
  }
  void TearDown() override {
    // Must come before Shutdown, which joins the handler pool and would otherwise sit until a
    // parked /slow handler times out.
    release_.Fire();
    // Stopping here, rather than in the server's destructor, matters: server_ is declared first
    // and so destroyed last, after the signal, mutex and set its handlers use. After a test that
    // already shut the server down this returns at once.
    server_->Shutdown();
  }

  std::unique_ptr<HttpServer> server_;
  std::string base_;
  Signal release_;
  std::mutex mu_;
  std::set<std::string> peers_;
};

TEST_F(HttpTest, GetPostAndRouting) {
  HttpClient client;
  struct Case {
    std::string method, path, body;
    HttpHeaders headers;
    int status;
    std::string want_body;
  };
  // The two refusals differ in what matched: /hello exists but has no POST route, giving 405,
  // while /missing matches no path at all, giving 404. The last row is stopped while the request
  // is read, so no route is consulted.
  const Case cases[] = {
      {"GET", "/hello?q=a%20b", "", {{"X-Name", "vem"}}, 200, "hi vem q=a b"},
      {"POST", "/echo", "payload", {{"Content-Type", "application/json"}}, 201, "application/json||payload"},
      {"POST", "/echo", "", {}, 201, "||"},  // no Content-Type invented
      {"DELETE", "/any/thing", "", {}, 200, "DELETE /any/thing"},
      {"POST", "/hello", "x", {}, 405, "Method Not Allowed\n"},
      {"GET", "/missing", "", {}, 404, "404 page not found\n"},
      {"POST", "/echo", std::string(2000, 'x'), {}, 413, ""},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = c.method;
    req.url = base_ + c.path;
    req.body = c.body;
    req.headers = c.headers;
    auto r = client.Do(req);
    ASSERT_TRUE(r) << c.path << ": " << r.error().Message();
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    // The 413 text is the library's reason phrase for the status, not a string from the routing
    // code, so the table leaves it open.
    if (c.status != 413) {
      EXPECT_EQ(r->body, c.want_body) << c.method << " " << c.path;
    }
  }
  HttpRequest get = Req("GET", base_ + "/hello");
  auto r = client.Do(get);
  ASSERT_TRUE(r);
  // The lookups use other letter case than the server sent, since header names are
  // case-insensitive.
  EXPECT_EQ(r->Header("x-reply"), "yes");
  EXPECT_EQ(r->Header("CONTENT-TYPE"), "text/plain");
}

TEST_F(HttpTest, BasicAuthAndConnectionReuse) {
  HttpClient client;
  HttpRequest post = Req("POST", base_ + "/echo", "b");
  post.basic_user = "user";
  post.basic_password = "pa:ss";
  auto r = client.Do(post);
  ASSERT_TRUE(r);
  // The credential is user and password joined by a colon and then base64 encoded; the colon
  // inside the password needs no escape, as only the first one separates. The empty first field
  // shows that no Content-Type was sent.
  EXPECT_EQ(r->body, "|Basic dXNlcjpwYTpzcw==|b");

  HttpRequest get = Req("GET", base_ + "/hello");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.Do(get));
  {
    std::lock_guard lock(mu_);
    // A new connection per GET would leave five entries here. The POST before them went to /echo,
    // which records nothing.
    EXPECT_EQ(peers_.size(), 1u) << "sequential requests should share one connection";
  }
  // Shutdown must not wait for the client's idle kept-alive connection.
  server_->Shutdown();
  EXPECT_FALSE(server_->Running());
}

TEST_F(HttpTest, BodyCapTruncates) {
  HttpClient client;
  HttpRequest req = Req("GET", base_ + "/big");
  req.max_response_bytes = 1000;
  auto r = client.Do(req);
  ASSERT_TRUE(r) << r.error().Message();
  // Truncation is not an error: the call succeeds with the real status, and only the flag tells
  // that the body was cut.
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->body, std::string(1000, 'b'));

  // A limit equal to the body's length must not count as truncation.
  req.max_response_bytes = 100000;
  auto whole = client.Do(req);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->truncated);
  EXPECT_EQ(whole->body.size(), 100000u);
}

TEST_F(HttpTest, TransportFailureKinds) {
  HttpClient client;
  // Timeout: the handler holds the reply until the test ends.
  HttpRequest slow = Req("GET", base_ + "/slow");
  slow.timeout = 100ms;
  auto t = client.Do(slow);
  ASSERT_FALSE(t);
  ASSERT_NE(t.error().As<HttpTransportError>(), nullptr);
  EXPECT_EQ(t.error().As<HttpTransportError>()->kind, HttpTransportError::kTimeout) << t.error().Message();

  // Cancellation from another thread ends the request at once.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  HttpRequest wait = Req("GET", base_ + "/slow");
  // Far longer than the 50 ms before the cancel, so a time-out cannot be what ends this request.
  wait.timeout = 30s;
  std::jthread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(50ms);  // let the request get under way
    cancel();
  });
  auto c = client.Do(wait, ctx);
  ASSERT_FALSE(c);
  ASSERT_NE(c.error().As<HttpTransportError>(), nullptr);
  EXPECT_EQ(c.error().As<HttpTransportError>()->kind, HttpTransportError::kCanceled);
  EXPECT_EQ(c.error().Message(), fmt::format("Get \"{}/slow\": context canceled", base_));

  // Connection refused on a port nobody listens on.
  auto l = Listener::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  int port = l->Port();
  // The listener was only there to obtain a free port number; it has to be closed before the dial
  // for the connection to be refused.
  ASSERT_TRUE(l->Close());
  std::string url = fmt::format("http://127.0.0.1:{}/v1/ingest", port);
  auto refused = client.Do(Req("POST", url));
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().As<HttpTransportError>(), nullptr);
  EXPECT_EQ(refused.error().As<HttpTransportError>()->kind, HttpTransportError::kConnect);
  // rfind with position 0 is a starts-with test. The rest of the message is left out because it
  // describes the system's failure.
  EXPECT_EQ(refused.error().Message().rfind(fmt::format("Post \"{}\": ", url), 0), 0u) << refused.error().Message();

  // Unsafe input is refused before anything is sent.
  HttpRequest inject = Req("GET", base_ + "/hello", "", {{"X-Bad", "a\r\nX-Injected: 1"}});
  // Sent as it is, the CR LF in the value would end the header line and make X-Injected a header
  // of its own.
  EXPECT_FALSE(client.Do(inject));
  EXPECT_FALSE(client.Do(Req("GET", "file:///etc/passwd")));
}

TEST_F(HttpTest, StreamDeliversPiecesAndStops) {
  HttpClient client;
  int status = 0;
  std::string got;
  auto r = client.DoStream(
      Req("GET", base_ + "/big"), Context::Background(),
      [&](int st, const HttpHeaders& h) {
        status = st;
        EXPECT_EQ(HeaderValue(h, "content-type"), "application/octet-stream");
        return true;
      },
      [&](std::string_view chunk) {
        got.append(chunk);
        return true;
      });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(got.size(), 100000u);

  size_t calls = 0;
  // The first call raises the count to 1, and 1 < 1 is false, so the stream stops after one piece.
  // Stopping this way still counts as success, and the header callback may be null.
  auto stopped = client.DoStream(Req("GET", base_ + "/big"), Context::Background(), nullptr,
                                 [&](std::string_view) { return ++calls < 1; });
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(calls, 1u);
}

TEST(HttpClientUnix, DialsUnixSocket) {
  const TempDir dir;
  const std::string path = dir.File("api.sock");
  auto l = Listener::ListenUnix(path);
  ASSERT_TRUE(l);
  std::string request;
  std::jthread server([&] {
    auto c = l->Accept(10s);
    // A failed ASSERT in a lambda leaves only the lambda; the test body goes on to its own checks.
    ASSERT_TRUE(c);
    char buf[4096];
    // The request may arrive in several pieces, so read on until the blank line that ends the
    // header.
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto n = c->Read(buf, 10s);
      if (!n || *n == 0) return;
      request.append(buf, *n);
    }
    ASSERT_TRUE(c->WriteAll("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", 10s));
  });
  HttpClientOptions o;
  o.unix_socket_path = path;
  HttpClient client(o);
  // The host in the URL does not choose the peer here; the connection goes to the socket path in
  // the options.
  auto r = client.Do(Req("GET", "http://localhost/v1.43/containers/json"));
  // The server thread writes `request`, so it must be joined before the string is read below.
  server.join();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(request.rfind("GET /v1.43/containers/json HTTP/1.1\r\n", 0), 0u) << request;
}

// Complete replies at the start of `data` (bodies by Content-Length only;
// a HEAD reply must be asked for with `head`).
size_t CompleteReplies(std::string_view data, bool head = false) {
  size_t n = 0;
  while (true) {
    const auto end = data.find("\r\n\r\n");
    if (end == std::string_view::npos) return n;
    const std::string_view header = data.substr(0, end);
    // Without a Content-Length the reply counts as ending at its header, which is why an interim
    // "100 Continue" is one whole reply.
    size_t body = 0;
    if (auto at = header.find("Content-Length: "); at != std::string_view::npos && !head) {
      // 16 is the length of "Content-Length: ". When this is the last header no line end follows
      // within `header`, so find returns npos, the count becomes huge and substr stops at the end
      // of the text.
      body = std::stoul(std::string(header.substr(at + 16, header.find("\r\n", at) - at - 16)));
    }
    // The 4 is the blank line's CR LF CR LF. With a length of 2 and one body byte received, the
    // reply is not yet counted.
    if (data.size() < end + 4 + body) return n;
    ++n;
    data.remove_prefix(end + 4 + body);
  }
}

// Writes raw request bytes on `c` and reads until `want` whole replies came
// (or the peer closed).
std::string RawExchange(Conn& c, std::string_view request, size_t want) {
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
  EXPECT_TRUE(c.WriteAll(request, 5s));
  std::string got;
  char buf[4096];
  // Counts again from the start after each read. Bytes that arrive beyond the last wanted reply
  // are returned too, not kept for the next call.
  while (CompleteReplies(got) < want) {
    auto n = c.Read(buf, 5s);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  return got;
}

TEST_F(HttpTest, ChunkedBodiesContinueAndHeadAsClientsSendThem) {
  auto c = DialTCP(fmt::format("127.0.0.1:{}", server_->Port()), 5s);
  ASSERT_TRUE(c);
  // A chunked body, then on the same kept-alive connection a request that
  // waits for "100 Continue" before its body, then a HEAD.
  std::string got = RawExchange(*c,
                                "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: a/b\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
                                1);
  EXPECT_NE(got.find("HTTP/1.1 201"), std::string::npos) << got;
  // The chunks of 3 and 2 bytes come out joined as "abcde"; the gap between the bars is the absent
  // Authorization header.
  EXPECT_NE(got.find("a/b||abcde"), std::string::npos) << got;

  // Only the header goes out, so the one reply awaited here is the interim 100. The body follows
  // in the next exchange, which gets the real answer.
  got = RawExchange(*c, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n", 1);
  EXPECT_NE(got.find("HTTP/1.1 100 Continue"), std::string::npos) << got;
  got = RawExchange(*c, "xyz", 1);
  EXPECT_NE(got.find("HTTP/1.1 201"), std::string::npos) << got;
  EXPECT_NE(got.find("||xyz"), std::string::npos) << got;

  auto head = HttpClient().Do(Req("HEAD", base_ + "/big"));
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->status, 200);
  // HEAD is routed to the GET handler, and the reply announces the length of the body it leaves
  // out.
  EXPECT_EQ(head->Header("Content-Length"), "100000");
  EXPECT_EQ(head->body, "");

  // Over the cap: refused before any handler runs, also when chunked.
  auto big = HttpClient().Do(Req("POST", base_ + "/echo", std::string(2000, 'x')));
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_EQ(big->status, 413);
  auto c2 = DialTCP(fmt::format("127.0.0.1:{}", server_->Port()), 5s);
  ASSERT_TRUE(c2);
  // Chunk sizes are hexadecimal: 800 is 2048 bytes, twice the cap of 1024. No length is declared
  // up front, so the excess shows only as the chunk is read.
  got = RawExchange(*c2,
                    "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
                        std::string(0x800, 'x') + "\r\n0\r\n\r\n",
                    1);
  EXPECT_NE(got.find("HTTP/1.1 413"), std::string::npos) << got;
}

// A client that writes its whole body before it reads (as Python's
// http.client and the OTel JS exporter do) must read the 413, not a reset.
TEST_F(HttpTest, RefusedBodyIsReadAndDroppedSoTheClientSeesTheReply) {
  for (const bool chunked : {false, true}) {
    auto c = DialTCP(fmt::format("127.0.0.1:{}", server_->Port()), 5s);
    ASSERT_TRUE(c);
    // 4 MiB against a cap of 1024 bytes, so the refusal is decided while most of the body is still
    // to come.
    const std::string body(4u << 20, 'x');
    std::string request = "POST /echo HTTP/1.1\r\nHost: x\r\n";
    request += chunked ? fmt::format("Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body)
                       : fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body);
    ASSERT_TRUE(c->WriteAll(request, 10s)) << "the server reset the connection under the client's body";
    std::string got;
    char buf[4096];
    for (;;) {
      auto n = c->Read(buf, 5s);
      // A reset would surface as a read error and fail here; a proper end of the connection reads
      // as zero bytes.
      ASSERT_TRUE(n) << n.error().Message();
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << (chunked ? "chunked: " : "") << got;
  }
}

TEST_F(HttpTest, ReplyThatCannotBeFramedBecomes500AndFreesTheServer) {
  auto r = HttpClient().Do(Req("GET", base_ + "/unframeable"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 500);
  // The 500 is framed from a new response, so none of the handler's headers reach the client.
  EXPECT_EQ(r->Header("X-Huge"), "");
  // The request is finished: Shutdown does not wait out its grace for it.
  const auto start = std::chrono::steady_clock::now();
  // Had the failed reply left the request counted as busy, this would take the full 20 s, well
  // past the 10 s bound below.
  server_->Shutdown(20s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(HttpTest, ShutdownFromAHandlerBeginsTheStopWithoutJoiningItself) {
  auto r = HttpClient().Do(Req("GET", base_ + "/stop"));
  // The reply still arrives because the stop closes idle connections at first and leaves one
  // inside a request to finish.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "stopping");
  // No new connection is served any more; the joins are the owner's.
  HttpClientOptions quick;
  quick.timeout = 2s;
  HttpClient client(quick);
  // Polled because the handler's Shutdown only queues the closing of the acceptor on the loop
  // thread.
  EXPECT_TRUE(WaitUntil([&] { return !client.Do(Req("GET", base_ + "/hello")); }));
  // Called from a thread the server does not own, so this time it joins the pool and the loop, and
  // only then does Running() turn false.
  server_->Shutdown();
  EXPECT_FALSE(server_->Running());
}

TEST_F(HttpTest, IdleAndBusyConnectionsDoNotHoldNewRequests) {
  const std::string addr = fmt::format("127.0.0.1:{}", server_->Port());
  std::vector<Conn> idle;
  // Kept alive after a request, open without a byte sent, half a header in.
  for (int i = 0; i < 60; ++i) {
    auto c = DialTCP(addr, 5s);
    ASSERT_TRUE(c);
    if (i % 3 == 0) {
      std::string got = RawExchange(*c, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", 1);
      ASSERT_NE(got.find("HTTP/1.1 200"), std::string::npos) << got;
    } else if (i % 3 == 1) {
      // A request counts as busy only once its header is complete, so Shutdown may close this
      // connection straight away.
      ASSERT_TRUE(c->WriteAll("GET /hel", 5s));
    }
    idle.push_back(std::move(*c));
  }
  // Handlers that are still running hold workers, not the server.
  std::vector<std::jthread> slow;
  for (int i = 0; i < 4; ++i) slow.emplace_back([this] { (void)HttpClient().Do(Req("GET", base_ + "/slow")); });
  HttpClientOptions quick;
  // Shorter than the 10 s a /slow handler can last, so a request queued behind those handlers
  // would fail rather than merely be late.
  quick.timeout = 5s;
  HttpClient client(quick);
  for (int i = 0; i < 20; ++i) {
    auto r = client.Do(Req("GET", base_ + "/hello"));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 200);
  }
  // Comes before the clear, which joins the threads and would otherwise wait for the handlers to
  // time out.
  release_.Fire();
  slow.clear();
  // Shutdown lets the idle connections go rather than wait out their
  // idle time-out (60 s, beyond the test's limit).
  server_->Shutdown();
  char b;
  for (auto& c : idle) {
    auto n = c.Read(std::span<char>(&b, 1), 5s);
    // The server's close may show up as end of stream or as an error, so both are accepted.
    EXPECT_TRUE(!n || *n == 0);
  }
}

TEST(HttpServerStart, PortServedByAnotherServerIsBusy) {
  HttpServerOptions o;
  o.address = "127.0.0.1:0";
  HttpServer first(o);
  ASSERT_TRUE(first.Start());
  // Address() carries the port the first server was actually given, not the 0 it asked for.
  o.address = first.Address();
  HttpServer second(o);
  auto st = second.Start();
  ASSERT_FALSE(st);
  // Start wraps the cause in a longer message, so the test looks for the error inside it instead
  // of comparing text.
  EXPECT_TRUE(st.error().Is(ErrAddressInUse())) << st.error().Message();
}

TEST(HttpServerStart, BusyPort) {
  auto l = Listener::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  HttpServerOptions o;
  // The port is held by a plain listener this time, which stays open until Start has failed.
  o.address = l->Address();
  HttpServer s(o);
  auto st = s.Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrAddressInUse())) << st.error().Message();
}

}  // namespace
}  // namespace vembrio::platform
