/*
 * Turns a list of envelopes into one or more multipart POST requests and reduces the replies to a
 * single result or a judged error. A call enters through SendBatchReporting, which rejects
 * unusable input and picks the single or the split path; the split path runs the single one per
 * piece. Each piece is written once by buildMultipartBody, then executeWithRetry repeats
 * doMultipartRequest with the same bytes until it succeeds, fails for good or runs out of
 * attempts. Errors travel raw inside the retry loop, because it decides by their details, and get
 * their judgement on the way out. Concurrent calls share the configuration, which is fixed after
 * construction, the atomic counters and the rate-limit values behind their lock.
 */
#include "agent/shared/backend/multipart_sender.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <string_view>
#include <utility>

#include <openssl/rand.h>

#include "agent/shared/backend/delivery_failure.hpp"
#include "agent/shared/platform/json.hpp"
#include "agent/shared/queue/http_error.hpp"

namespace vembrio::backend {

using models::BatchIngestResponse;
using models::LogEnvelope;
using platform::Error;

namespace {

constexpr int kDefaultMaxRetries = 3;
constexpr platform::Duration kDefaultRetryDelay = std::chrono::seconds(1);
constexpr int kDefaultMaxBatchSize = 1000;
constexpr int64_t kDefaultMaxPayloadSize = 1048576;
constexpr int64_t kDefaultMaxRequestSize = 10485760;
constexpr platform::Duration kDefaultClientTimeout = std::chrono::seconds(30);
// Serves both as the upper bound of a wait and as the point where retryWait stops doubling.
constexpr platform::Duration kMaxRetryWait = std::chrono::seconds(30);
constexpr int64_t kMaxResponseBytes = 1048576;
// Written as two hex digits each, 30 bytes give a 60-character boundary, within the 70 characters
// that MIME allows.
constexpr int kBoundaryBytes = 30;

// A decimal whole number with an optional sign and nothing else.
std::optional<int64_t> parseWhole(std::string_view s) {
  // from_chars takes a "-" but no "+"; either sign, once.
  if (s.starts_with('+')) {
    // With the plus removed, from_chars would accept a following minus, so "+-5" has to be refused
    // here while "+5" gives 5.
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both tests are needed: the error code catches empty text and values beyond 64 bits, the
  // pointer catches leftovers such as the ".5" in "1.5".
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && platform::KeyMatches(s.substr(0, prefix.size()), prefix);
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

// The longest 64-bit value takes 20 characters including its sign, so the buffer of 24 always
// suffices and the error code needs no check.
void appendIntHeader(std::string& out, std::string_view name, int64_t value) {
  std::array<char, 24> buf;
  auto [ptr, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  appendHeader(out, name, std::string_view(buf.data(), ptr - buf.data()));
}

// Wait before attempt n + 1: RetryDelay x 2^n, never above 30 s.
platform::Duration retryWait(platform::Duration delay, int n) {
  int64_t ns = delay.Nanoseconds();
  // With a delay of 1 s the waits are 1, 2, 4, 8 and 16 s, and then 30 s, since 32 is cut down.
  // Stopping at the cap also keeps the doubling from overflowing for a large n.
  for (int i = 0; i < n && ns < kMaxRetryWait.Nanoseconds(); ++i) ns *= 2;
  return std::min(platform::Duration::FromNanos(ns), kMaxRetryWait);
}

}  // namespace

// Payloads are copied in without being searched for the boundary; its 240 random bits are what
// keeps it from occurring inside one. That is why a failing random source ends the build instead
// of falling back to a fixed text.
Result<MultipartBody> buildMultipartBody(std::span<LogEnvelope> batch) {
  std::array<unsigned char, kBoundaryBytes> raw;
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return platform::Fail("failed to create multipart boundary: random source failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string boundary;
  boundary.reserve(2 * raw.size());
  for (unsigned char c : raw) {
    boundary.push_back(kHex[c >> 4]);
    boundary.push_back(kHex[c & 0x0f]);
  }

  const platform::Time now = platform::Now();
  size_t size = 0;
  // Only an estimate for the reservation: base64 grows the nonce by a third, and 300 bytes per
  // entry allow for the headers and the boundary. If it is too low the string just grows.
  for (const auto& env : batch) size += env.Payload.size() + env.KeyID.size() + 4 * env.Nonce.size() / 3 + 300;

  MultipartBody out;
  out.Body.reserve(size + boundary.size() + 16);
  for (size_t i = 0; i < batch.size(); ++i) {
    // A reference, so the defaults below land in the caller's envelopes. When a later entry fails
    // the build, the earlier ones have already been changed.
    LogEnvelope& env = batch[i];
    if (env.EntryType == 0) env.EntryType = 1;
    if (env.PayloadType == 0) env.PayloadType = 1;
    if (platform::IsZero(env.Timestamp)) env.Timestamp = now;
    // A line break inside a header value would end the part's header block
    // early and let the value forge headers or payload bytes.
    if (env.KeyID.find_first_of("\r\n") != std::string::npos) {
      return platform::Fail(fmt::format("entry {}: failed to create MIME part: key id holds a line break", i));
    }

    // The line break before a delimiter belongs to the delimiter and not to the payload before it,
    // so payload bytes come through unchanged. The first part has nothing before it and needs
    // none.
    if (i > 0) out.Body.append("\r\n");
    out.Body.append("--");
    out.Body.append(boundary);
    out.Body.append("\r\n");
    // Canonical names, sorted byte by byte, as the backend's reader expects.
    appendHeader(out.Body, "Content-Type", "application/octet-stream");
    appendIntHeader(out.Body, "X-Vb-Entry-Type", env.EntryType);
    if (!env.KeyID.empty()) appendHeader(out.Body, "X-Vb-Key-Id", env.KeyID);
    // Key id and nonce are left out when empty, so a part has no header with an empty value for
    // them.
    if (!env.Nonce.empty()) {
      out.Body.append("X-Vb-Nonce: ");
      platform::AppendBase64(out.Body, env.Nonce);
      out.Body.append("\r\n");
    }
    appendIntHeader(out.Body, "X-Vb-Payload-Type", env.PayloadType);
    out.Body.append("X-Vb-Timestamp: ");
    platform::AppendRFC3339Nano(out.Body, env.Timestamp);
    // The second line break makes the empty line that ends the header block; everything after it
    // is payload.
    out.Body.append("\r\n\r\n");
    // The explicit length lets payloads hold zero bytes.
    out.Body.append(reinterpret_cast<const char*>(env.Payload.data()), env.Payload.size());
  }
  // The two trailing dashes mark the end of the whole document, not the start of another part.
  out.Body.append("\r\n--");
  out.Body.append(boundary);
  out.Body.append("--\r\n");
  out.ContentType = "multipart/mixed; boundary=" + boundary;
  return out;
}

bool isRetryableError(const Error& err) {
  // A cancelled request is the caller's decision, not the backend's state.
  if (const auto* te = err.As<platform::HttpTransportError>(); te && te->kind == platform::HttpTransportError::kCanceled) {
    return false;
  }
  // ClassifyFailure knows neither of these and would call them transient, so they must be ruled
  // out before it is asked. Otherwise a request whose caller has given up would count as worth
  // repeating.
  if (err.Is(platform::ErrCanceled()) || err.Is(platform::ErrDeadlineExceeded())) return false;
  return ClassifyFailure(err) == worker::FailureClass::kTransient;
}

// Zero means "not set" for every number here, so MaxRetries = 0 gives 3 retries, not a single
// attempt. A negative MaxRetries stays as it is and makes executeWithRetry fail without a request.
MultipartSender::MultipartSender(MultipartSenderConfig config) : config_(std::move(config)) {
  if (config_.UserAgent.empty()) config_.UserAgent = "Vembrio-Agent/1.0";
  if (config_.MaxRetries == 0) config_.MaxRetries = kDefaultMaxRetries;
  if (config_.RetryDelay.Nanoseconds() == 0) config_.RetryDelay = kDefaultRetryDelay;
  if (config_.MaxBatchSize == 0) config_.MaxBatchSize = kDefaultMaxBatchSize;
  if (config_.MaxPayloadSize == 0) config_.MaxPayloadSize = kDefaultMaxPayloadSize;
  if (config_.MaxRequestSize == 0) config_.MaxRequestSize = kDefaultMaxRequestSize;
  if (!config_.HTTPClient) {
    platform::HttpClientOptions opts;
    opts.timeout = kDefaultClientTimeout;
    config_.HTTPClient = std::make_shared<platform::HttpClient>(opts);
  }
  // Taken after the default is filled in, so client_ is set whether or not the caller supplied a
  // client.
  client_ = config_.HTTPClient;
  auto base = config_.Logger ? config_.Logger : logger::GetGlobalLogger();
  log_ = base->WithPrefix("SENDER");
}

std::unique_ptr<MultipartSender> NewMultipartSender(MultipartSenderConfig config) {
  return std::make_unique<MultipartSender>(std::move(config));
}

bool MultipartSender::HasBackend() const {
  std::string_view url = config_.IngestURL;
  if (startsWithNoCase(url, "http://")) {
    url.remove_prefix(7);
  } else if (startsWithNoCase(url, "https://")) {
    url.remove_prefix(8);
  } else {
    return false;
  }
  return !url.empty() && url.front() != '/' && !config_.APIKey.empty();
}

MultipartSender::RateLimit MultipartSender::LastRateLimit() const {
  // Holding the lock across all four reads keeps a reply that arrives meanwhile from mixing old
  // and new values.
  std::shared_lock lock(rateLimitMu_);
  return RateLimit{rateLimitLimit_, rateLimitRemaining_, rateLimitReset_, rateLimitLastCheck_};
}

Result<std::optional<BatchIngestResponse>> MultipartSender::SendBatch(const platform::Context& ctx,
                                                                     std::vector<LogEnvelope>& batch) {
  return SendBatchReporting(ctx, batch, nullptr);
}

Result<std::optional<BatchIngestResponse>> MultipartSender::SendBatchReporting(const platform::Context& ctx,
                                                                              std::vector<LogEnvelope>& batch,
                                                                              const worker::FailedAttempt& onFailed) {
  Result<std::optional<BatchIngestResponse>> r;
  // A negative size also falls back to 1000; cast to size_t below, it would become a huge limit
  // and nothing would ever be split.
  const int limit = config_.MaxBatchSize > 0 ? config_.MaxBatchSize : kDefaultMaxBatchSize;
  // Only the first two cases fall through to the common return, where their plain errors are
  // judged transient. They touch no counter and do not call onFailed, since no request was tried.
  if (batch.empty()) {
    r = platform::Fail("cannot send empty batch");
  } else if (!HasBackend()) {
    r = platform::Fail(fmt::format("no backend to send to: ingest URL \"{}\" has no host or the API key is empty",
                                   config_.IngestURL));
  } else if (batch.size() > static_cast<size_t>(limit)) {
    return sendSplitBatch(ctx, batch, onFailed);
  } else {
    return sendSingleBatch(ctx, batch, onFailed);
  }
  return platform::Fail(Judged(r.error()));
}

platform::Error MultipartSender::PartRefusal(std::string_view reason) const {
  // The text stays the backend's own; the sentinel is added as the cause, so the worker can test
  // for it without knowing the wording.
  if (IsUnknownKeyRefusal(reason)) return platform::Error(std::string(reason), worker::ErrUnknownKey());
  return platform::Error(std::string(reason));
}

// The counters follow batches, not attempts: a batch that fails after four requests adds one to
// requestCount_ and one to errorCount_. A body that cannot be built adds to errorCount_ alone.
Result<std::optional<BatchIngestResponse>> MultipartSender::sendSingleBatch(const platform::Context& ctx,
                                                                           std::span<LogEnvelope> batch,
                                                                           const worker::FailedAttempt& onFailed) {
  log_->Debug("Sending multipart batch of {} entries", batch.size());
  auto body = buildMultipartBody(batch);
  if (!body) {
    errorCount_.fetch_add(1);
    // EntriesRefused is what makes this permanent. Without it the classifier would fall through to
    // transient, and the same batch would be offered again and again.
    const Error err = Judged(Error::WithDetail(
        fmt::format("failed to build multipart body: {}", body.error().Message()), EntriesRefused{}, body.error()));
    // The retry loop, which reports failed attempts otherwise, is never reached on this path.
    if (onFailed) onFailed(err);
    return platform::Fail(err);
  }
  requestCount_.fetch_add(1);
  // Built once: every attempt sends the same bytes.
  platform::HttpRequest req;
  req.method = "POST";
  req.url = config_.IngestURL;
  req.headers = {
      {"Content-Type", std::move(body->ContentType)},
      {"Authorization", "Bearer " + config_.APIKey},
      {"User-Agent", config_.UserAgent},
  };
  req.body = std::move(body->Body);
  req.max_response_bytes = kMaxResponseBytes;
  auto result = executeWithRetry(ctx, req, onFailed);
  if (!result) {
    errorCount_.fetch_add(1);
    // The loop returns its errors unjudged; here they gain the class and the wait, so a 429 with a
    // Retry-After of 10 s leaves as transient with 10 s.
    return platform::Fail(Judged(result.error()));
  }
  return result;
}

Result<std::optional<BatchIngestResponse>> MultipartSender::sendSplitBatch(const platform::Context& ctx,
                                                                          std::vector<LogEnvelope>& batch,
                                                                          const worker::FailedAttempt& onFailed) {
  const int limit = config_.MaxBatchSize > 0 ? config_.MaxBatchSize : kDefaultMaxBatchSize;
  log_->Info("Splitting batch of {} entries into sub-batches (max {})", batch.size(), limit);

  BatchIngestResponse agg;
  agg.Status = "success";
  agg.Timestamp = platform::Now();
  agg.Data.emplace();
  agg.Data->Total = static_cast<int64_t>(batch.size());

  std::vector<Error> errors;
  // Pieces are views into the caller's list, so nothing is copied and the defaults set while
  // building reach the original envelopes.
  std::span<LogEnvelope> all(batch);
  for (size_t start = 0; start < all.size(); start += static_cast<size_t>(limit)) {
    // The last piece takes what is left: 2500 entries with a limit of 1000 go out as 1000, 1000
    // and 500.
    auto piece = all.subspan(start, std::min(static_cast<size_t>(limit), all.size() - start));
    auto r = sendSingleBatch(ctx, piece, onFailed);
    if (!r) {
      // Without a usable reply there are no counts per entry, so the whole piece counts as failed.
      // The loop goes on, because later pieces may still be accepted.
      agg.Data->Failed += static_cast<int64_t>(piece.size());
      errors.push_back(r.error());
      continue;
    }
    // A reply accepted but not readable has no counts and adds to neither sum, so the two can come
    // to less than Total.
    if (r->has_value() && (*r)->Data) {
      agg.Data->Succeeded += (*r)->Data->Succeeded;
      agg.Data->Failed += (*r)->Data->Failed;
    }
  }
  agg.Data->Success = agg.Data->Failed == 0;
  // Only a piece that returned an error makes the whole call fail. Parts refused within an
  // accepted reply show up in Failed and Success alone.
  if (errors.empty()) return std::optional<BatchIngestResponse>(std::move(agg));
  agg.Status = agg.Data->Succeeded == 0 ? "error" : "partial_success";
  return platform::Fail(
      Judged(Error::WithDetail(fmt::format("batch splitting encountered {} errors", errors.size()), std::move(agg))));
}

Result<std::optional<BatchIngestResponse>> MultipartSender::executeWithRetry(const platform::Context& ctx,
                                                                            const platform::HttpRequest& req,
                                                                            const worker::FailedAttempt& onFailed) {
  // The loop would not run at all for a negative value, and last, dereferenced after it, would be
  // empty.
  if (config_.MaxRetries < 0) {
    return platform::Fail(fmt::format("max retries ({}) exceeded: no request was made", config_.MaxRetries));
  }
  std::optional<Error> last;
  // With 3 retries this makes up to four requests, with waits of 1, 2 and 4 s between them at the
  // default delay.
  for (int n = 0; n <= config_.MaxRetries; ++n) {
    // Checked before each attempt, so a context that has already ended costs no request.
    if (auto done = ctx.Err()) return platform::Fail(*done);
    auto r = doMultipartRequest(ctx, req);
    if (r) return r;
    last = r.error();
    // Told at once, not after the retries below: an outage shows in seconds.
    // A cut-off request is the caller's doing, not news about the backend.
    if (onFailed && !ctx.Done()) onFailed(Judged(*last));
    // Leaves before the wait, since no attempt would follow it.
    if (n == config_.MaxRetries) break;
    if (!isRetryableError(*last)) return platform::Fail(*last);
    // The backend said when to come back: the caller holds off that long.
    if (RetryAfterOf(*last) > platform::Duration{}) return platform::Fail(*last);
    // A true result means that the context ended during the wait; its error is returned instead of
    // the last failure.
    if (ctx.WaitFor(retryWait(config_.RetryDelay, n))) return platform::Fail(*ctx.Err());
  }
  // An HTTP failure goes out with its own text. Other failures are wrapped with the retry count
  // and keep the last error as their cause, so its details can still be found.
  if (last->As<queue::HTTPError>() != nullptr) return platform::Fail(*last);
  return platform::Fail(
      Error(fmt::format("max retries ({}) exceeded: {}", config_.MaxRetries, last->Message()), *last));
}

Result<std::optional<BatchIngestResponse>> MultipartSender::doMultipartRequest(const platform::Context& ctx,
                                                                              const platform::HttpRequest& req) {
  auto resp = client_->Do(req, ctx);
  if (!resp) return platform::Fail(platform::Wrap("request failed", resp.error()));
  // Done before the status is looked at, so refusals such as a 429 update the rate-limit values
  // too.
  parseRateLimitHeaders(*resp);

  if (resp->status < 400) {
    auto doc = platform::ParseJson(resp->body);
    if (doc) {
      // The batch form is tried first and counts only if it has data; otherwise the same document
      // is read as a reply for a single entry.
      if (auto batch = models::BatchIngestResponseFromJson(*doc); batch && batch->Data) {
        return std::optional<BatchIngestResponse>(std::move(*batch));
      }
      if (auto single = models::IngestResponseFromJson(*doc); single && single->Data) {
        BatchIngestResponse out;
        out.Status = single->Status;
        out.Message = single->Message;
        out.RequestID = single->RequestID;
        out.Timestamp = single->Timestamp;
        // Recast as a batch of one, so callers deal with a single reply type.
        out.Data.emplace();
        out.Data->Success = single->Data->Success;
        out.Data->Total = 1;
        out.Data->Succeeded = 1;
        out.Data->Failed = 0;
        return std::optional<BatchIngestResponse>(std::move(out));
      }
    }
    if (resp->status >= 200 && resp->status < 300) {
      // The backend took the batch; sending it again would only duplicate it.
      log_->Warn("Batch accepted with status {} but the reply could not be parsed: {}", resp->status,
                 std::string_view(resp->body).substr(0, 200));
      return std::optional<BatchIngestResponse>();
    }
    // Reached by statuses below 400 outside the 2xx range. The error carries no HTTPError, so it
    // is classed as transient and tried again.
    return platform::Fail(fmt::format("failed to parse response: {}", resp->body));
  }

  queue::HTTPError he;
  auto doc = platform::ParseJson(resp->body);
  // A body that is not JSON and JSON of the wrong shape both end up as a missing value, so one
  // branch handles the two.
  auto decoded = doc ? models::ErrorResponseFromJson(*doc)
                     : Result<models::ErrorResponse>(std::unexpected(doc.error()));
  if (!decoded) {
    // The status is kept although the text could not be read, and it alone decides the class.
    he = queue::NewHTTPErrorFromResponse(*resp, "failed to parse error response");
  } else {
    he = queue::NewHTTPErrorFromResponse(*resp,
                                         fmt::format("{} - {}", decoded->Error.Code, decoded->Error.Message));
  }
  // The date form is as valid as whole seconds.
  if (he.RetryAfter <= platform::Duration{}) he.RetryAfter = ParseRetryAfter(resp->Header("Retry-After"), platform::Now());
  return platform::Fail(he.AsError());
}

RateLimitHeaders ReadRateLimitHeaders(const platform::HttpResponse& resp) {
  return {parseWhole(resp.Header("X-RateLimit-Limit")), parseWhole(resp.Header("X-RateLimit-Remaining")),
          parseWhole(resp.Header("X-RateLimit-Reset"))};
}

// For a limit of 100 the warning starts at 9 remaining, not at 10. The test for a positive limit
// keeps it silent until a limit has been announced.
bool NearRateLimit(int64_t limit, int64_t remaining) { return limit > 0 && remaining < limit / 10; }

void MultipartSender::parseRateLimitHeaders(const platform::HttpResponse& resp) {
  const RateLimitHeaders announced = ReadRateLimitHeaders(resp);
  std::unique_lock lock(rateLimitMu_);
  rateLimitLastCheck_ = platform::Now();
  // The limit has to be stored before the remaining count is judged. If it drops from 100 to 50
  // with 7 remaining, the old limit would warn (7 < 10) and the new one does not (7 < 5 is false).
  if (announced.Limit) rateLimitLimit_ = *announced.Limit;
  if (announced.Remaining) {
    rateLimitRemaining_ = *announced.Remaining;
    if (NearRateLimit(rateLimitLimit_, rateLimitRemaining_)) {
      log_->Warn("Approaching rate limit: {}/{} requests remaining", rateLimitRemaining_, rateLimitLimit_);
    }
  }
  if (announced.Reset) rateLimitReset_ = *announced.Reset;
}

}  // namespace vembrio::backend
