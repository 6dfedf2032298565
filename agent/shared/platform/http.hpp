// HTTP client (libcurl) and HTTP server (Boost.Beast on Asio).
//
// HttpClient: one object is meant to be shared by every component of a
// program and by many threads at once; Do and DoStream are thread-safe.
// Connections are kept alive and reused between requests (a small pool of
// transfer handles, each with its own connection cache). TLS peers are
// verified by default, TLS 1.2 is the minimum, and only http and https URLs
// are accepted (also on redirects). Response bodies are read up to a cap and
// never buffered without bound. A request ends early when its Context ends.
//
// Transport failures (no HTTP status received) return an Error whose text
// reads like `Post "http://host/v1/ingest": Couldn't connect to server` and
// which carries an HttpTransportError detail (Error::As) telling the kind.
// Any HTTP status, 4xx and 5xx included, is a successful Do.
//
// HttpServer: routes requests by method and path to handlers. One event loop
// thread reads and writes every connection; a request whose header and body
// are in runs its handler on a small pool of worker threads, so handlers run
// concurrently and must be thread-safe, and idle or kept-alive connections
// never hold a worker. Chunked bodies and "Expect: 100-continue" are served.
// Start binds and serves; Shutdown stops accepting, lets running handlers
// finish and joins. Keep-alive connections may carry any number of requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/duration.hpp"
#include "agent/shared/platform/error.hpp"

namespace vembrio::platform {

// Header lists keep order and repeats, as they travel on the wire.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// First value of `name` (ASCII case-insensitive), or "" when absent.
std::string_view HeaderValue(const HttpHeaders& headers, std::string_view name);

// Bodies larger than this are cut unless a request sets its own cap.
inline constexpr int64_t kDefaultMaxResponseBytes = 32LL << 20;

struct HttpClientOptions {
  // Whole-request limit (connect, send, wait, read); zero = none. A request
  // may override it, and a Context deadline shortens it.
  Duration timeout = std::chrono::seconds(30);
  Duration connect_timeout = std::chrono::seconds(10);

  // Fixed proxy ("http://host:3128"); empty = take the proxy from the
  // environment (http_proxy, https_proxy, HTTPS_PROXY, no_proxy, ... as
  // libcurl reads them).
  std::string proxy_url;
  std::string proxy_username;
  std::string proxy_password;

  // Turning verification off accepts any certificate and host name; only
  // for tests and operators who ask for it explicitly.
  bool tls_verify = true;
  // Trusted roots as PEM text; empty = the system's store.
  std::string ca_pem;
  // Client certificate and private key as PEM text (both or neither).
  std::string client_cert_pem;
  std::string client_key_pem;

  // Dial every connection to this Unix socket instead of the URL's host
  // (the URL still gives the Host header and path).
  std::string unix_socket_path;

  // Transfer handles kept alive between requests; more may be in use at
  // once, the surplus is closed after use.
  int max_idle_connections = 8;

  // Redirects are followed (at most 10, http and https only) unless off.
  bool follow_redirects = true;

  // Sent when a request has no User-Agent header of its own; empty = none.
  std::string user_agent;
};

struct HttpRequest {
  std::string method = "GET";  // GET, POST, PUT, DELETE, HEAD, ...
  std::string url;
  HttpHeaders headers;
  std::string body;
  // HTTP Basic authentication when set.
  std::optional<std::string> basic_user;
  std::string basic_password;
  // Overrides the client's timeout for this request.
  std::optional<Duration> timeout;
  // Body bytes kept at most; the rest is dropped and `truncated` set.
  int64_t max_response_bytes = kDefaultMaxResponseBytes;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // of the final response (after redirects)
  std::string body;
  bool truncated = false;  // the body was cut at max_response_bytes

  std::string_view Header(std::string_view name) const { return HeaderValue(headers, name); }
};

// Detail of a transport failure.
struct HttpTransportError {
  enum Kind { kConnect, kTimeout, kCanceled, kTLS, kOther };
  Kind kind = kOther;
  std::string text;  // the transport's own description
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole (capped) response. When ctx ends
  // first the kind is kCanceled and the text is ctx.Err()'s; the client's own
  // time-out gives kTimeout. Tell kinds apart with
  // err.As<HttpTransportError>(), not with Is().
  Result<HttpResponse> Do(const HttpRequest& req, const Context& ctx);
  Result<HttpResponse> Do(const HttpRequest& req) { return Do(req, Context::Background()); }

  // For long-lived responses (followed logs). `on_headers` runs once with
  // the final status and headers before any body byte; `on_data` receives
  // the body in pieces as they arrive. Returning false from either ends the
  // transfer, which is then a success. The returned response has status and
  // headers, no body. The client's timeout does not apply unless the request
  // sets one; end the stream through ctx.
  using HeadersFn = std::function<bool(int status, const HttpHeaders& headers)>;
  using DataFn = std::function<bool(std::string_view chunk)>;
  Result<HttpResponse> DoStream(const HttpRequest& req, const Context& ctx, HeadersFn on_headers,
                                DataFn on_data);

  const HttpClientOptions& Options() const { return options_; }

  struct Impl;

 private:
  HttpClientOptions options_;
  std::unique_ptr<Impl> impl_;
};

// --- server ---

struct HttpServerRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw text after '?', "" when none
  HttpHeaders headers;
  std::string body;
  std::string remote_addr;  // "host:port"

  std::string_view Header(std::string_view name) const { return HeaderValue(headers, name); }
  // Decoded value of a query parameter (first occurrence), nullopt when absent.
  std::optional<std::string> QueryParam(std::string_view name) const;
};

struct HttpServerResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  // Why a request was refused, for the server's refusal log (see
  // HttpServerOptions::log_refusals); never sent. Replies of 400 or more
  // that carry one are logged.
  std::string refusal;
  // Break the reply off: the head (announcing the whole body) and the first
  // half of the body are written, then the connection is closed, as a peer
  // or proxy that fails mid-reply would. For test stand-ins.
  bool cut_off = false;

  void Set(std::string_view name, std::string_view value);  // replaces
  void SetBody(std::string body_text, std::string_view content_type);
};

using HttpHandler = std::function<void(const HttpServerRequest&, HttpServerResponse&)>;

struct HttpServerOptions {
  // "host:port" or ":port" (all IPv4 interfaces); port 0 picks a free one.
  std::string address = ":0";
  Duration read_timeout = std::chrono::seconds(30);
  Duration write_timeout = std::chrono::seconds(30);
  Duration idle_timeout = std::chrono::seconds(60);  // keep-alive wait
  // Larger request bodies are refused with 413 before the handler runs.
  size_t max_payload_bytes = 32u << 20;
  // Handler threads; zero = twice the CPUs, within 8..32. Requests beyond
  // that many wait for a free worker, their connections stay open.
  int handler_threads = 0;
  // After an error reply to a request the server stops reading (a body over
  // the limit, a malformed request), it shuts its write side and reads and
  // drops what the client still sends, for at most this long and this many
  // bytes, before it closes: closing on unread bytes would reset the
  // connection, and a client that writes its whole body before it reads
  // would see a broken pipe instead of the reply.
  Duration drain_timeout = std::chrono::seconds(2);
  size_t drain_max_bytes = 16u << 20;
  // Every refusal goes to the process log with its reason: the server's own
  // (malformed or too large requests, no route, a failing handler or a
  // reply that cannot be framed) and handler replies that carry a
  // `refusal`. At most one line per status code every 10 s; the lines held
  // back are counted into the next.
  bool log_refusals = false;
};

class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions options = {});
  ~HttpServer();  // Shutdown if still serving
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routing: an exact path, or a path ending in "/" that matches every path
  // under it (the longest registered match wins). Method "" matches any
  // method; a path that matches with another method answers 405, no match
  // 404. HEAD is served by the GET handler. Register before Start.
  void Handle(std::string method, std::string path, HttpHandler handler);
  void Get(std::string path, HttpHandler handler) { Handle("GET", std::move(path), std::move(handler)); }
  void Post(std::string path, HttpHandler handler) { Handle("POST", std::move(path), std::move(handler)); }

  // Binds (an error that Is(ErrAddressInUse()) when the port is taken) and
  // serves on the server's own thread. One Start per object, even after a
  // failed one: make a new server to serve again.
  Status Start();
  // Bound port, valid after Start.
  int Port() const;
  // "host:port" with the bound port.
  std::string Address() const;
  bool Running() const;

  // Stops accepting and closes idle kept-alive connections at once. Busy
  // connections get `grace` to finish their reply; after that their sockets
  // are shut down too. Returns when every handler has returned and the
  // serving thread is joined (a handler that never returns blocks it).
  // Idempotent. Called from a handler, it only begins the stop (no more
  // accepts, idle connections closed) and returns at once: a handler cannot
  // wait for the pool it runs on; the joins are left to a Shutdown from
  // another thread, at the latest the destructor's.
  void Shutdown(Duration grace = std::chrono::seconds(5));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vembrio::platform
