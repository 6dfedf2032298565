// MultipartSender: delivers a batch of sealed envelopes to the backend's
// ingest endpoint as one multipart/mixed POST, one part per envelope.
//
// Each part carries the envelope's payload bytes unchanged and the headers
// that recover its entry (entry type, payload type, time, key id, nonce),
// written in canonical form and sorted order. A request that fails in a way
// worth another try (ClassifyFailure, delivery_failure.hpp: any transport
// failure, 5xx, 429, 408) is retried with a doubling wait (RetryDelay x 2^n,
// at most 30 s, MaxRetries times); other failures end the batch at once, and
// so does a reply that names a Retry-After (seconds or an HTTP date), which
// the caller then waits out. Every error returned carries its judgement
// (worker::SendFailure); SendBatchReporting also reports each failed request
// as it happens. A reply with a 2xx status means the backend took the batch,
// even when its body cannot be read.
//
// Thread-safety: SendBatch may be called from several tasks at once (the
// worker calls it from one); the HTTP client is shared and thread-safe, the
// rate-limit values sit behind a lock and the counters are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/shared/logger/logger.hpp"
#include "agent/shared/models/models.hpp"
#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/duration.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/http.hpp"
#include "agent/shared/platform/time.hpp"
#include "agent/shared/worker/batch_sender.hpp"

namespace vembrio::backend {

using platform::Result;

// Zero values are replaced by the defaults noted; any other value (negative
// ones included) is used as it comes.
struct MultipartSenderConfig {
  std::string IngestURL;   // base address + "/v1/ingest"
  std::string APIKey;      // sent as the bearer token
  std::shared_ptr<platform::HttpClient> HTTPClient;  // none: a new client with a 30 s time-out
  std::string UserAgent;   // "Vembrio-Agent/1.0"
  int MaxRetries = 0;      // 3; requests per batch are at most MaxRetries + 1
  platform::Duration RetryDelay;  // 1 s; first wait between attempts
  int MaxBatchSize = 0;    // 1000; longer lists are sent in pieces of this size
  int64_t MaxPayloadSize = 0;  // 1048576; kept for the backend's record, not consulted
  int64_t MaxRequestSize = 0;  // 10485760; kept for the backend's record, not consulted
  // Where the sender logs; none: the process logger. Narrowed to "SENDER".
  logger::LoggerPtr Logger;
};

// The multipart document of one batch.
struct MultipartBody {
  std::string Body;
  std::string ContentType;  // "multipart/mixed; boundary=<60 hex digits>"
};

// Writes the document for `batch`, fixing in place an entry type or payload
// type of 0 (to 1) and a zero time (to the current time, read once).
Result<MultipartBody> buildMultipartBody(std::span<models::LogEnvelope> batch);

// Whether a failed request is worth another attempt: what ClassifyFailure
// calls transient, unless the request was cancelled.
bool isRetryableError(const platform::Error& err);

// The rate-limit values one reply announces. Each is set when its header
// ("X-RateLimit-Limit", "X-RateLimit-Remaining", "X-RateLimit-Reset") is
// present and holds a decimal whole number (an optional sign and digits,
// nothing else, within 64 bits); otherwise it is absent, and the sender keeps
// what it had. Pure: it reads only the reply's headers.
struct RateLimitHeaders {
  std::optional<int64_t> Limit;
  std::optional<int64_t> Remaining;
  std::optional<int64_t> Reset;
};
RateLimitHeaders ReadRateLimitHeaders(const platform::HttpResponse& resp);
// Whether `remaining` calls for the "Approaching rate limit" warning: a
// positive limit, and fewer remaining than a tenth of it (whole-number
// division).
bool NearRateLimit(int64_t limit, int64_t remaining);

class MultipartSender final : public worker::BatchSender {
 public:
  explicit MultipartSender(MultipartSenderConfig config);

  // Empty list: "cannot send empty batch". Longer than MaxBatchSize: sent in
  // consecutive pieces; when some fail the error "batch splitting
  // encountered %d errors" carries the aggregate reply as a detail
  // (err.As<models::BatchIngestResponse>()).
  Result<std::optional<models::BatchIngestResponse>> SendBatch(
      const platform::Context& ctx, std::vector<models::LogEnvelope>& batch) override;
  Result<std::optional<models::BatchIngestResponse>> SendBatchReporting(
      const platform::Context& ctx, std::vector<models::LogEnvelope>& batch,
      const worker::FailedAttempt& onFailed) override;

  // A reason naming an unknown key ("unknown key id ...") carries
  // worker::ErrUnknownKey().
  platform::Error PartRefusal(std::string_view reason) const override;

  // An absolute http(s) address with a host, and an API key.
  bool HasBackend() const override;

  const MultipartSenderConfig& Config() const { return config_; }
  uint64_t RequestCount() const { return requestCount_.load(); }
  uint64_t ErrorCount() const { return errorCount_.load(); }

  struct RateLimit {
    int64_t Limit = 0;
    int64_t Remaining = 0;
    int64_t Reset = 0;
    platform::Time LastCheck{};
  };
  // The values the backend announced last.
  RateLimit LastRateLimit() const;

 private:
  Result<std::optional<models::BatchIngestResponse>> sendSingleBatch(
      const platform::Context& ctx, std::span<models::LogEnvelope> batch, const worker::FailedAttempt& onFailed);
  Result<std::optional<models::BatchIngestResponse>> sendSplitBatch(
      const platform::Context& ctx, std::vector<models::LogEnvelope>& batch, const worker::FailedAttempt& onFailed);
  Result<std::optional<models::BatchIngestResponse>> doMultipartRequest(
      const platform::Context& ctx, const platform::HttpRequest& req);
  Result<std::optional<models::BatchIngestResponse>> executeWithRetry(
      const platform::Context& ctx, const platform::HttpRequest& req, const worker::FailedAttempt& onFailed);
  void parseRateLimitHeaders(const platform::HttpResponse& resp);

  MultipartSenderConfig config_;
  std::shared_ptr<platform::HttpClient> client_;
  logger::LoggerPtr log_;

  mutable std::shared_mutex rateLimitMu_;
  int64_t rateLimitLimit_ = 0;
  int64_t rateLimitRemaining_ = 0;
  int64_t rateLimitReset_ = 0;
  platform::Time rateLimitLastCheck_{};

  std::atomic<uint64_t> requestCount_{0};
  std::atomic<uint64_t> errorCount_{0};
};

std::unique_ptr<MultipartSender> NewMultipartSender(MultipartSenderConfig config);

}  // namespace vembrio::backend
