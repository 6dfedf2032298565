// The HTTP server. Boost.Beast on Asio rather than libmicrohttpd: Boost is
// already a dependency, and Beast leaves threading to us, so one event loop
// owns every socket while handlers (which may block on the agent) run on a
// small pool of their own. An idle or kept-alive connection therefore costs a
// few hundred bytes and no thread.
#include "agent/shared/platform/http.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "agent/shared/platform/log.hpp"
#include "agent/shared/platform/net.hpp"

namespace vembrio::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kMaxHeaderBytes = 64u << 10;
constexpr size_t kBodyReadBytes = 64u << 10;
constexpr size_t kDrainReadBytes = 16u << 10;

int DefaultHandlerThreads() {
  const int hw = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::clamp(hw * 2, 8, 32);
}

void Expire(beast::tcp_stream& s, Duration d) {
  if (d > Duration()) {
    s.expires_after(d.Chrono());
  } else {
    s.expires_never();
  }
}

std::string EndpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6() && !addr.to_v6().is_v4_mapped()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  const std::string host = addr.is_v6() ? addr.to_v6().to_v4().to_string() : addr.to_string();
  return fmt::format("{}:{}", host, ep.port());
}

}  // namespace

struct HttpServer::Impl {
  struct Route {
    std::string method;
    std::string path;
    HttpHandler handler;
  };
  class Session;

  HttpServerOptions opts;
  std::vector<Route> routes;
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<asio::thread_pool> pool;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_retry;
  std::jthread loop;
  std::mutex mu;  // Start/Shutdown
  bool started = false;
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  int port = 0;
  std::string host;
  // Open connections; touched on the loop thread only.
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  // Requests between their header and the end of their reply.
  std::mutex busy_mu;
  std::condition_variable busy_cv;
  int busy = 0;

  void AddBusy() {
    std::lock_guard l(busy_mu);
    ++busy;
  }
  void DoneBusy() {
    std::lock_guard l(busy_mu);
    if (--busy == 0) busy_cv.notify_all();
  }

  platform::log::LimitedLog refusals;

  void Accept();
  void CloseSessions(bool all);
  void Dispatch(const HttpServerRequest& req, HttpServerResponse& resp) const;
  // No more accepts, idle connections closed: on the loop thread.
  void StopAccepting();
  // The same from any thread, without waiting for it.
  void BeginStop();
  bool OnOwnThread() {
    return ioc.get_executor().running_in_this_thread() || (pool && pool->get_executor().running_in_this_thread());
  }
  // `what` is "POST /path", or "" when the request was never whole.
  void LogRefusal(std::string_view remote, std::string_view what, int status, std::string_view reason) {
    if (!opts.log_refusals) return;
    refusals.Print(std::to_string(status), fmt::format("Refused {} from {}: {} {}", what.empty() ? "a request" : what,
                                                       remote.empty() ? "an unknown peer" : remote, status, reason));
  }
};

class HttpServer::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl& srv, tcp::socket sock, std::string remote)
      : srv_(srv), stream_(std::move(sock)), remote_(std::move(remote)) {}

  void Start() { ReadHeader(); }

  // Loop thread. Without `all` a connection inside a request is left to
  // finish its reply.
  void Close(bool all) {
    if (busy_ && !all) return;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

 private:
  void ReadHeader() {
    if (buffer_.size() == 0 && buffer_.capacity() > kBodyReadBytes / 4) buffer_.shrink_to_fit();
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(srv_.opts.max_payload_bytes);
    // Waiting for the next request on a kept-alive connection is idle time.
    Expire(stream_, buffer_.size() == 0 ? srv_.opts.idle_timeout : srv_.opts.read_timeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return Fail(ec);
    if (srv_.stopping) return End();
    busy_ = true;
    srv_.AddBusy();
    auto& req = parser_->get();
    if (beast::iequals(req[bhttp::field::expect], "100-continue")) {
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, req.version());
      Expire(stream_, srv_.opts.write_timeout);
      bhttp::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec, size_t) {
        if (ec) return self->End();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return OnBody({});
    // Beast reads at most the buffer's spare room at a time; a body read in
    // the few hundred bytes left after the header costs one loop turn per
    // piece, so give large bodies 64 KiB reads (given back at the next header).
    const auto left = parser_->content_length_remaining();
    const size_t want = left ? static_cast<size_t>(std::min<std::uint64_t>(*left, kBodyReadBytes)) : kBodyReadBytes;
    if (buffer_.capacity() - buffer_.size() < want) buffer_.reserve(buffer_.size() + want);
    Expire(stream_, srv_.opts.read_timeout);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
  }

  void OnBody(beast::error_code ec) {
    if (ec) return Fail(ec);
    stream_.expires_never();  // the handler takes as long as it takes
    auto hreq = parser_->release();
    keep_alive_ = hreq.keep_alive();
    head_ = hreq.method() == bhttp::verb::head;
    version_ = hreq.version();
    HttpServerRequest req;
    req.method = std::string(hreq.method_string());
    const std::string_view target = hreq.target();
    const auto q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    for (const auto& f : hreq) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(hreq.body());
    req.remote_addr = remote_;
    asio::post(*srv_.pool, [self = shared_from_this(), req = std::move(req)]() mutable {
      HttpServerResponse resp;
      self->srv_.Dispatch(req, resp);
      if (resp.status >= 400 && !resp.refusal.empty()) {
        self->srv_.LogRefusal(req.remote_addr, fmt::format("{} {}", req.method, req.path), resp.status, resp.refusal);
      }
      asio::post(self->stream_.get_executor(),
                 [self, resp = std::move(resp)]() mutable { self->Write(std::move(resp)); });
    });
  }

  void Write(HttpServerResponse resp) {
    // A header the wire cannot carry (a value of 64 KiB or more) throws
    // while the reply is framed; the client gets a 500 instead of nothing,
    // and the request is finished like any other.
    bool keep = false;
    const bool cutOff = resp.cut_off;
    try {
      keep = Frame(std::move(resp));
    } catch (const std::exception& e) {
      srv_.LogRefusal(remote_, "", 500, fmt::format("reply could not be framed: {}", e.what()));
      HttpServerResponse err;
      err.status = 500;
      err.SetBody("Internal Server Error\n", "text/plain; charset=utf-8");
      keep = Frame(std::move(err));
    }
    Expire(stream_, srv_.opts.write_timeout);
    if (cutOff) return WriteCutOff();
    bhttp::async_write(stream_, res_, [self = shared_from_this(), keep](beast::error_code ec, size_t) {
      self->busy_ = false;
      self->srv_.DoneBusy();
      if (ec || !keep || self->srv_.stopping) return self->End();
      self->ReadHeader();
    });
  }

  // Fills res_ from the handler's reply; whether the connection stays open.
  bool Frame(HttpServerResponse resp) {
    res_ = {};
    res_.version(version_);
    // Beast refuses codes outside 100..999 by throwing; such a handler bug
    // becomes a 500 instead.
    res_.result(resp.status >= 100 && resp.status <= 999 ? static_cast<unsigned>(resp.status) : 500u);
    std::string content_type;
    for (auto& [k, v] : resp.headers) {
      if (beast::iequals(k, "Content-Length")) continue;
      if (beast::iequals(k, "Content-Type")) {
        content_type = v;
        continue;
      }
      res_.insert(k, v);
    }
    if (!resp.body.empty() || !content_type.empty()) {
      res_.set(bhttp::field::content_type, content_type.empty() ? "text/plain; charset=utf-8" : content_type);
    }
    const bool keep = keep_alive_ && !srv_.stopping;
    res_.keep_alive(keep);
    const int code = resp.status;
    if (code < 200 || code == 204 || code == 304) {
      // These carry no body by definition.
    } else if (head_) {
      res_.content_length(resp.body.size());
    } else {
      res_.body() = std::move(resp.body);
      res_.prepare_payload();
    }
    return keep;
  }

  // The head of res_ and half its body, then the end of the connection.
  void WriteCutOff() {
    const auto sv = [](beast::string_view v) { return std::string_view(v.data(), v.size()); };
    auto raw = std::make_shared<std::string>(
        fmt::format("HTTP/1.1 {} {}\r\n", res_.result_int(), sv(res_.reason())));
    for (const auto& f : res_) {
      fmt::format_to(std::back_inserter(*raw), "{}: {}\r\n", sv(f.name_string()), sv(f.value()));
    }
    raw->append("\r\n");
    raw->append(res_.body(), 0, res_.body().size() / 2);
    asio::async_write(stream_, asio::buffer(*raw), [self = shared_from_this(), raw](beast::error_code, size_t) {
      self->End();
    });
  }

  // A read that ended without a whole request.
  void Fail(beast::error_code ec) {
    int status = 0;
    if (ec == bhttp::error::body_limit) {
      status = 413;
    } else if (ec == bhttp::error::header_limit) {
      status = 431;
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      status = 400;
    }
    if (status == 0 || srv_.stopping) return End();
    std::string what;
    if (parser_ && parser_->is_header_done()) {
      const auto& h = parser_->get();
      what = fmt::format("{} {}", std::string_view(h.method_string()),
                         std::string_view(h.target()).substr(0, std::string_view(h.target()).find('?')));
    }
    srv_.LogRefusal(remote_, what, status,
                    status == 413 ? fmt::format("body larger than {} bytes", srv_.opts.max_payload_bytes)
                                  : ec.message());
    // The reply outlives nothing but its write; the request no longer holds
    // up a Shutdown while the rest of it is drained.
    if (busy_) {
      busy_ = false;
      srv_.DoneBusy();
    }
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(status), 11);
    res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res->body() = std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status))) + "\n";
    res->keep_alive(false);
    res->prepare_payload();
    Expire(stream_, srv_.opts.write_timeout);
    bhttp::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code wec, size_t) {
      if (wec) return self->End();
      self->Drain();
    });
  }

  // The reply is out: read and drop the rest of the request within the
  // drain bounds, so the close that follows does not reset the connection
  // under a reply the client has not read yet.
  void Drain() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec || srv_.opts.drain_max_bytes == 0 || srv_.opts.drain_timeout <= Duration()) return End();
    buffer_.clear();
    buffer_.shrink_to_fit();
    drained_ = 0;
    drain_buf_ = std::make_unique<char[]>(kDrainReadBytes);
    stream_.expires_after(srv_.opts.drain_timeout.Chrono());
    DrainSome();
  }

  void DrainSome() {
    stream_.async_read_some(asio::buffer(drain_buf_.get(), kDrainReadBytes),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->drained_ += n;
                              if (ec || self->srv_.stopping || self->drained_ >= self->srv_.opts.drain_max_bytes) {
                                return self->End();
                              }
                              self->DrainSome();
                            });
  }

  void End() {
    if (busy_) {
      busy_ = false;
      srv_.DoneBusy();
    }
    Close(true);
    srv_.sessions.erase(this);
  }

  Impl& srv_;
  beast::tcp_stream stream_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bhttp::response<bhttp::string_body> res_;
  std::unique_ptr<char[]> drain_buf_;  // only while draining
  size_t drained_ = 0;
  bool busy_ = false;
  bool keep_alive_ = false;
  bool head_ = false;
  unsigned version_ = 11;
};

void HttpServer::Impl::Accept() {
  acceptor->async_accept(ioc, [this](beast::error_code ec, tcp::socket sock) {
    if (stopping || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly instead of spinning.
      accept_retry->expires_after(std::chrono::milliseconds(50));
      accept_retry->async_wait([this](beast::error_code wec) {
        if (!wec && !stopping) Accept();
      });
      return;
    }
    beast::error_code opt_ec;
    // Replies go out as header and body writes; Nagle would hold the body
    // back for the client's delayed ACK.
    sock.set_option(tcp::no_delay(true), opt_ec);
    auto remote = sock.remote_endpoint(opt_ec);
    auto s = std::make_shared<Session>(*this, std::move(sock), opt_ec ? std::string() : EndpointText(remote));
    sessions.emplace(s.get(), s);
    s->Start();
    Accept();
  });
}

void HttpServer::Impl::CloseSessions(bool all) {
  std::vector<std::shared_ptr<Session>> live;
  for (auto& [p, w] : sessions) {
    if (auto s = w.lock()) live.push_back(std::move(s));
  }
  for (auto& s : live) s->Close(all);
}

void HttpServer::Impl::Dispatch(const HttpServerRequest& req, HttpServerResponse& resp) const {
  const Route* best_path = nullptr;
  for (const auto& r : routes) {
    bool match = req.path == r.path || (!r.path.empty() && r.path.back() == '/' && req.path.starts_with(r.path));
    if (match && (best_path == nullptr || r.path.size() > best_path->path.size())) best_path = &r;
  }
  if (best_path == nullptr) {
    resp.status = 404;
    resp.SetBody("404 page not found\n", "text/plain; charset=utf-8");
    resp.refusal = "no such path";
    return;
  }
  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  const Route* route = nullptr;
  std::string allow;
  for (const auto& r : routes) {
    if (r.path != best_path->path) continue;
    if (r.method.empty() || r.method == method) {
      route = &r;
      break;
    }
    allow += allow.empty() ? r.method : ", " + r.method;
  }
  if (route == nullptr) {
    resp.status = 405;
    resp.Set("Allow", allow);
    resp.SetBody("Method Not Allowed\n", "text/plain; charset=utf-8");
    resp.refusal = "method not allowed";
    return;
  }
  try {
    route->handler(req, resp);
  } catch (const std::exception& e) {
    resp = HttpServerResponse{};
    resp.status = 500;
    resp.SetBody("Internal Server Error\n", "text/plain; charset=utf-8");
    resp.refusal = fmt::format("handler failed: {}", e.what());
  }
}

HttpServer::HttpServer(HttpServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(options);
}

HttpServer::~HttpServer() { Shutdown(); }

void HttpServer::Handle(std::string method, std::string path, HttpHandler handler) {
  impl_->routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

Status HttpServer::Start() {
  std::lock_guard lock(impl_->mu);
  auto& im = *impl_;
  const std::string op = fmt::format("listen tcp {}", im.opts.address);
  if (im.started) return Fail(Errorf("{}: server already started", op));
  im.started = true;
  auto hp = SplitHostPort(im.opts.address);
  if (!hp) return Fail(Wrap(op, hp.error()));
  im.host = hp->first.empty() ? "0.0.0.0" : hp->first;

  beast::error_code ec;
  auto addr = asio::ip::make_address(im.host, ec);
  if (ec) {
    tcp::resolver resolver(im.ioc);
    auto found = resolver.resolve(im.host, "", ec);
    if (ec || found.empty()) return Fail(Errorf("{}: lookup {}: {}", op, im.host, ec ? ec.message() : "no address"));
    addr = found.begin()->endpoint().address();
  }
  const tcp::endpoint ep(addr, static_cast<unsigned short>(hp->second));
  im.acceptor.emplace(im.ioc);
  auto fail = [&](std::string_view step) -> Status {
    im.acceptor.reset();
    if (ec == asio::error::address_in_use) {
      return Fail(Error(fmt::format("{}: {}: {}", op, step, ErrAddressInUse().Message()), ErrAddressInUse()));
    }
    return Fail(Errorf("{}: {}: {}", op, step, ec.message()));
  };
  if (im.acceptor->open(ep.protocol(), ec)) return fail("socket");
  // Address reuse only (no port sharing): a port another server is serving
  // must fail Start.
  if (im.acceptor->set_option(asio::socket_base::reuse_address(true), ec)) return fail("setsockopt");
  if (im.acceptor->bind(ep, ec)) return fail("bind");
  if (im.acceptor->listen(asio::socket_base::max_listen_connections, ec)) return fail("listen");
  im.port = im.acceptor->local_endpoint().port();

  im.pool.emplace(im.opts.handler_threads > 0 ? im.opts.handler_threads : DefaultHandlerThreads());
  im.accept_retry.emplace(im.ioc);
  im.work.emplace(im.ioc.get_executor());
  im.Accept();
  im.running = true;
  im.loop = std::jthread([&im] {
    // A failing completion (a reply that cannot be framed) ends only its
    // own connection, never the loop that serves the others.
    while (true) {
      try {
        im.ioc.run();
        return;
      } catch (const std::exception&) {
      }
    }
  });
  return Ok();
}

int HttpServer::Port() const { return impl_->port; }

std::string HttpServer::Address() const {
  const std::string& h = impl_->host;
  return h.find(':') != std::string::npos ? fmt::format("[{}]:{}", h, impl_->port) : fmt::format("{}:{}", h, impl_->port);
}

bool HttpServer::Running() const { return impl_->running; }

void HttpServer::Impl::StopAccepting() {
  beast::error_code ec;
  if (acceptor) acceptor->close(ec);
  if (accept_retry) accept_retry->cancel();
  CloseSessions(false);
}

void HttpServer::Impl::BeginStop() {
  stopping = true;
  asio::post(ioc, [this] { StopAccepting(); });
}

void HttpServer::Shutdown(Duration grace) {
  auto& im = *impl_;
  if (im.OnOwnThread()) {
    if (im.running) im.BeginStop();
    return;
  }
  std::lock_guard lock(im.mu);
  if (!im.running) return;
  im.stopping = true;
  auto on_loop = [&im](auto fn) {
    std::promise<void> done;
    asio::post(im.ioc, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  };
  // Stop accepting and let idle connections go at once.
  on_loop([&im] { im.StopAccepting(); });
  {
    std::unique_lock l(im.busy_mu);
    im.busy_cv.wait_until(l, std::chrono::steady_clock::now() + grace.Chrono(), [&im] { return im.busy == 0; });
  }
  on_loop([&im] { im.CloseSessions(true); });
  im.pool->join();  // every handler has returned
  im.work.reset();
  im.ioc.stop();
  if (im.loop.joinable()) im.loop.join();
  im.running = false;
}

}  // namespace vembrio::platform
