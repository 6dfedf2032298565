/*
 * Sends HTTP requests through libcurl, and decodes query parameters and sets reply headers for the
 * server side. Do is DoStream without callbacks, so both share one path: check the request, work
 * out the time limit, borrow a Slot from the pool, set it up from scratch, and drive it until it
 * finishes or the context ends. During the transfer libcurl calls HeaderCb and WriteCb, which
 * collect the response or pass it on through one Transfer living on DoStream's stack. Afterwards
 * the slot goes back to the pool, or is destroyed on cancellation, and the result code becomes a
 * response or a typed error. The mutex in Impl guards just the idle list; a borrowed slot belongs
 * to one request.
 */
#include "agent/shared/platform/http.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <curl/curl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "agent/shared/platform/net.hpp"
#include "agent/shared/platform/text.hpp"

namespace vembrio::platform {

namespace {


std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Accepts printable ASCII without spaces or separators: "X-Id" passes, "X Id" and "" do not. The
// range test comes first because strchr would also match a zero byte, at the string's terminator.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return c > 32 && c < 127 && std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
  });
}

// "POST" -> "Post", the way error texts name the method.
std::string MethodWord(std::string_view method) {
  std::string m(method);
  for (size_t i = 0; i < m.size(); ++i) {
    char c = m[i];
    if (i == 0 && c >= 'a' && c <= 'z') m[i] = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') m[i] = static_cast<char>(c - 'A' + 'a');
  }
  return m;
}

int PercentValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes '+' to a space and %XX to a byte. A percent sign without two hex digits after it stays
// as it is: "a+b%2Fc%4" becomes "a b/c%4".
std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && PercentValue(s[i + 1]) >= 0 && PercentValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(PercentValue(s[i + 1]) * 16 + PercentValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// A function-local static is initialised once even when several threads arrive together. The
// client's constructor calls this before Acquire can create a first handle.
void EnsureCurlGlobal() { static CurlGlobal once; }

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

}  // namespace

// The result points into `headers`, so it must not outlive them. An absent header and one with an
// empty value look the same to the caller.
std::string_view HeaderValue(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

// ---------------------------------------------------------------- client

// A transfer handle with its own connection cache. The multi handle lets a
// transfer be woken (curl_multi_wakeup) the moment its context ends.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Slot() {
    // The easy handle goes first, while the multi handle it worked with still exists.
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

struct HttpClient::Impl {
  std::mutex mu;
  std::vector<std::unique_ptr<Slot>> idle;
  size_t max_idle = 8;

  // Takes the most recently returned slot, whose connections are the likeliest to be still open.
  // With none idle it makes a new one outside the lock, so the number in use at once is not
  // limited here.
  std::unique_ptr<Slot> Acquire() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    return std::make_unique<Slot>();
  }
  void Release(std::unique_ptr<Slot> s) {
    std::lock_guard lock(mu);
    // A slot beyond the limit is destroyed with the parameter, after the guard has let go of the
    // mutex, so closing its connections does not hold up other threads.
    if (idle.size() < max_idle) idle.push_back(std::move(s));
  }
};

namespace {

// What the callbacks of one transfer share.
struct Transfer {
  HttpResponse resp;
  int64_t cap = 0;
  bool streaming = false;
  bool follow = true;
  bool stopped = false;  // ended on purpose (cap reached, callback said stop)
  bool headers_sent = false;
  int pending_status = 0;
  bool pending_location = false;
  HttpClient::HeadersFn* on_headers = nullptr;
  HttpClient::DataFn* on_data = nullptr;

  // Both callbacks and the end of DoStream may call this; the flag keeps the caller's function to
  // a single run. False means the caller wants to stop, and `stopped` records that for the final
  // result check.
  bool FireHeaders() {
    if (headers_sent) return true;
    headers_sent = true;
    resp.status = pending_status;
    if (on_headers != nullptr && !(*on_headers)(resp.status, resp.headers)) {
      stopped = true;
      return false;
    }
    return true;
  }
};

// libcurl hands over one header line per call. A return other than the line's length aborts the
// transfer, which is how a refusal by the headers callback takes effect.
size_t HeaderCb(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new response (after a 1xx or a redirect): only the last one counts.
    t->resp.headers.clear();
    t->pending_location = false;
    auto sp = line.find(' ');
    // Reads the three digits after the first space: "HTTP/1.1 200 OK" gives 200. A line without a
    // space gives 0, which counts as interim below.
    t->pending_status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  std::string_view trimmed = Trim(line);
  if (trimmed.empty()) {
    int st = t->pending_status;
    bool interim = st < 200;
    // The blank line ends a header block. Interim replies and redirects about to be followed are
    // not shown to a streaming caller; with following turned off, a 302 is the final answer and is
    // shown.
    bool redirect = t->follow && t->pending_location && (st == 301 || st == 302 || st == 303 || st == 307 || st == 308);
    if (t->streaming && !interim && !redirect && !t->FireHeaders()) return 0;
    return len;
  }
  auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name(Trim(trimmed.substr(0, colon)));
  if (EqualFold(name, "Location")) t->pending_location = true;
  t->resp.headers.emplace_back(std::move(name), std::string(Trim(trimmed.substr(colon + 1))));
  return len;
}

size_t WriteCb(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->streaming) {
    if (!t->FireHeaders()) return 0;
    if (!(*t->on_data)(std::string_view(data, len))) {
      t->stopped = true;
      return 0;
    }
    return len;
  }
  // With a cap of 10 and 8 bytes kept, a 5-byte piece adds 2 and ends the transfer as truncated. A
  // body of exactly 10 bytes fits and is not marked.
  int64_t room = t->cap - static_cast<int64_t>(t->resp.body.size());
  if (static_cast<int64_t>(len) > room) {
    if (room > 0) t->resp.body.append(data, static_cast<size_t>(room));
    t->resp.truncated = true;
    t->stopped = true;
    return 0;  // ends the transfer: the rest is never read
  }
  t->resp.body.append(data, len);
  return len;
}

// Sorts libcurl's codes into the kinds callers can act on. Cancellation is not among them, as
// DoStream decides that from the context.
HttpTransportError::Kind KindOf(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpTransportError::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpTransportError::kTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return HttpTransportError::kTLS;
    default:
      return HttpTransportError::kOther;
  }
}

void SetBlob(CURL* easy, CURLoption opt, const std::string& data) {
  // CURL_BLOB_COPY makes libcurl keep its own copy; the cast is there only because curl_blob holds
  // a non-const pointer.
  curl_blob blob{const_cast<char*>(data.data()), data.size(), CURL_BLOB_COPY};
  curl_easy_setopt(easy, opt, &blob);
}

}  // namespace

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  EnsureCurlGlobal();
  impl_->max_idle = static_cast<size_t>(std::max(0, options_.max_idle_connections));
}

HttpClient::~HttpClient() = default;

// Without a data callback the body is collected in the response, up to the request's cap.
Result<HttpResponse> HttpClient::Do(const HttpRequest& req, const Context& ctx) {
  return DoStream(req, ctx, nullptr, nullptr);
}

Result<HttpResponse> HttpClient::DoStream(const HttpRequest& req, const Context& ctx, HeadersFn on_headers,
                                          DataFn on_data) {
  const bool streaming = static_cast<bool>(on_data);
  const std::string prefix = fmt::format("{} \"{}\"", MethodWord(req.method), req.url);
  auto fail = [&](HttpTransportError::Kind kind, std::string text) {
    std::string msg = fmt::format("{}: {}", prefix, text);
    return Fail(Error::WithDetail(std::move(msg), HttpTransportError{kind, std::move(text)}));
  };
  // A cancelled request keeps the context's error in its chain, so callers
  // can test it with Is(ErrCanceled()) / Is(ErrDeadlineExceeded()).
  auto fail_ctx = [&](const Error& cause) {
    std::string msg = fmt::format("{}: {}", prefix, cause.Message());
    return Fail(Error::WithDetail(std::move(msg), HttpTransportError{HttpTransportError::kCanceled, cause.Message()}, cause));
  };

  if (!IsToken(req.method)) return fail(HttpTransportError::kOther, fmt::format("invalid method {:?}", req.method));
  for (const auto& [k, v] : req.headers) {
    if (!IsToken(k)) return fail(HttpTransportError::kOther, fmt::format("invalid header field name {:?}", k));
    // A line break would end this header and begin another, and a zero byte would cut the line
    // short when it is passed on as a C string.
    if (v.find_first_of("\r\n") != std::string::npos || v.find('\0') != std::string::npos) {
      return fail(HttpTransportError::kOther, fmt::format("invalid header field value for {:?}", k));
    }
  }
  if (auto err = ctx.Err()) return fail_ctx(*err);

  // Whole-request limit: the request's own, else the client's (not for
  // streams), shortened by the context's deadline.
  std::optional<Duration> limit = req.timeout;
  // A client limit of 30 s with 5 s left on the context gives 5 s. A stream skips the client's
  // limit but is still bound by its own and the context's.
  if (!limit && !streaming && options_.timeout.Nanoseconds() > 0) limit = options_.timeout;
  if (auto rem = ctx.Remaining()) {
    if (!limit || *rem < *limit) limit = *rem;
  }
  if (limit && limit->Nanoseconds() <= 0) {
    if (auto err = ctx.Err()) return fail_ctx(*err);
    // The limit has run out but the context does not report an end yet, so the request gets 1 ms
    // rather than a zero.
    limit = Duration::FromNanos(1'000'000);
  }

  auto slot = impl_->Acquire();
  if (slot->easy == nullptr || slot->multi == nullptr) return fail(HttpTransportError::kOther, "out of memory");
  CURL* easy = slot->easy;
  // Clears the options of the slot's previous request, so everything this one needs is set again
  // below.
  curl_easy_reset(easy);  // keeps the live connections

  Transfer t;
  t.cap = std::max<int64_t>(0, req.max_response_bytes);
  t.streaming = streaming;
  t.follow = options_.follow_redirects;
  t.on_headers = on_headers ? &on_headers : nullptr;
  t.on_data = streaming ? &on_data : nullptr;

  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its time-outs, which would disturb a program with many
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  // Otherwise the header lines of a proxy's CONNECT reply would reach HeaderCb, and a stream could
  // report the tunnel's 200 as the final status.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Zero here selects libcurl's built-in connect limit, not an endless wait.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(0, options_.connect_timeout.Milliseconds())));
  // libcurl reads 0 as no limit, so a limit below one millisecond is raised to 1.
  if (limit) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, limit->Milliseconds())));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, HeaderCb);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteCb);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);

  if (!options_.proxy_url.empty()) {
    curl_easy_setopt(easy, CURLOPT_PROXY, options_.proxy_url.c_str());
    if (!options_.proxy_username.empty()) {
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, options_.proxy_username.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, options_.proxy_password.c_str());
    }
  }
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, options_.tls_verify ? 1L : 0L);
  // The value 2 demands that the certificate match the host name; it is a separate check from the
  // chain verification above.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, options_.tls_verify ? 2L : 0L);
  if (!options_.ca_pem.empty()) SetBlob(easy, CURLOPT_CAINFO_BLOB, options_.ca_pem);
  if (!options_.client_cert_pem.empty()) {
    SetBlob(easy, CURLOPT_SSLCERT_BLOB, options_.client_cert_pem);
    curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
  }
  if (!options_.client_key_pem.empty()) {
    SetBlob(easy, CURLOPT_SSLKEY_BLOB, options_.client_key_pem);
    curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (!options_.unix_socket_path.empty()) {
    curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, options_.unix_socket_path.c_str());
  }

  // Headers go out as given; libcurl's own defaults that the caller did not
  // ask for are removed.
  Slist headers;
  auto add = [&](const std::string& line) {
    // Append returns the list's head, usually the same pointer as before, so ownership is released
    // first; a plain reset would free the list still in use. On failure the old list stays intact.
    if (curl_slist* next = curl_slist_append(headers.get(), line.c_str())) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  // In libcurl's syntax "Name:" removes a header, while "Name;" sends it with an empty value, so
  // an empty value needs the semicolon.
  for (const auto& [k, v] : req.headers) add(v.empty() ? k + ";" : k + ": " + v);
  // A bare "Expect:" also keeps libcurl from holding back a larger body while it waits for a 100
  // reply.
  for (const char* name : {"Accept", "Content-Type", "Expect"}) {
    if (std::none_of(req.headers.begin(), req.headers.end(), [&](const auto& h) { return EqualFold(h.first, name); })) {
      add(std::string(name) + ":");
    }
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  if (!options_.user_agent.empty() && HeaderValue(req.headers, "User-Agent").empty()) {
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options_.user_agent.c_str());
  }
  if (req.basic_user) {
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(easy, CURLOPT_USERNAME, req.basic_user->c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, req.basic_password.c_str());
  }

  const std::string& m = req.method;
  if (m == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (m == "GET" && req.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (!req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
    // The explicit size lets the body contain zero bytes. POSTFIELDS stores only the pointer, so
    // `req` must stay unchanged until the transfer ends.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    // POSTFIELDS switches the handle to POST, so other methods, even a GET with a body, put their
    // own name back.
    if (m != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  // Run the transfer, waking at once when the context ends.
  CURLM* multi = slot->multi;
  curl_multi_add_handle(multi, easy);
  // The hook may fire on another thread; curl_multi_wakeup is the one multi call libcurl allows
  // there.
  uint64_t hook = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
  CURLcode rc = CURLE_OK;
  bool finished = false;
  bool canceled = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      rc = CURLE_RECV_ERROR;
      std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        rc = msg->data.result;
        finished = true;
      }
    }
    // Completion is checked before the context, so a response that finished just as the context
    // ended is still delivered.
    if (finished) break;
    if (ctx.Done()) {
      canceled = true;
      break;
    }
    // Sleeps until there is socket activity, a libcurl timer or a wakeup. The one-second bound
    // means the context is looked at again even without any of these.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // The hook holds a bare pointer to the multi handle, so it is removed before the slot is
  // destroyed or lent to another request.
  ctx.RemoveOnDone(hook);
  curl_multi_remove_handle(multi, easy);

  long code = 0;
  // Must be read before the slot is released, since its next user resets the handle.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  // The error buffer and the header list are locals of this call, so a pooled handle must not keep
  // pointers to them.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  if (canceled) {
    // A half-done transfer leaves its connection unusable; drop the slot.
    slot.reset();
  } else {
    impl_->Release(std::move(slot));
  }

  if (canceled || rc == CURLE_ABORTED_BY_CALLBACK) {
    return fail_ctx(ctx.Err().value_or(ErrCanceled()));
  }
  // libcurl reports any short return from a callback as a write error; `stopped` tells a reached
  // cap or a caller's stop from a real one.
  if (rc == CURLE_WRITE_ERROR && t.stopped) rc = CURLE_OK;  // we ended it on purpose
  if (rc != CURLE_OK) {
    // libcurl does not fill the buffer for every failure, so the code's general text stands in.
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    auto kind = KindOf(rc);
    if (kind == HttpTransportError::kTimeout) {
      // The context's deadline ran out, not the client's own limit.
      if (auto err = ctx.Err()) return fail_ctx(*err);
      return fail(kind, text);
    }
    return fail(kind, text);
  }
  t.resp.status = static_cast<int>(code);
  if (streaming) {
    // A response without a body still shows its headers once.
    if (!t.headers_sent) {
      t.pending_status = t.resp.status;
      // The return value does not matter here: the transfer is over, so there is nothing left to
      // stop.
      t.FireHeaders();
    }
    t.resp.body.clear();
  }
  return std::move(t.resp);
}

// ---------------------------------------------------------------- server

std::optional<std::string> HttpServerRequest::QueryParam(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    auto eq = pair.find('=');
    if (QueryUnescape(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : QueryUnescape(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Removes every existing entry of that name, whatever its case, then appends, so a replaced header
// moves to the end of the list.
void HttpServerResponse::Set(std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const auto& h) { return EqualFold(h.first, name); });
  headers.emplace_back(std::string(name), std::string(value));
}

void HttpServerResponse::SetBody(std::string body_text, std::string_view content_type) {
  body = std::move(body_text);
  Set("Content-Type", content_type);
}

}  // namespace vembrio::platform
