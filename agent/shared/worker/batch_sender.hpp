// The delivery step of the batch worker: hands one batch of sealed envelopes
// to the backend.
//
// Contract: SendBatch returns the backend's reply (or none when the backend
// accepted the batch without a readable reply) once the backend has accepted
// the batch; an error means the batch may or may not have arrived and must be
// offered again. The sender judges its own failures: every error it returns
// carries a SendFailure (its class and the backend's Retry-After), which the
// worker reads with FailureOf and acts on; the sender never waits on the
// worker's account and the worker never looks into the sender's transport.
// The sender may correct a zero entry type, payload type or time in the
// caller's list itself, so a batch given back to the queue carries those
// corrections. Implementations must be safe to call from one task at a
// time; HasBackend and PartRefusal may be called from any task.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/shared/models/models.hpp"
#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/duration.hpp"
#include "agent/shared/platform/error.hpp"

namespace vembrio::worker {

// What a failed send says about the batch. Transient: the way to the backend
// (away, slow, overloaded, a broken connection); try again, the entries are
// not at fault. Key refused: the backend does not take the current key.
// Permanent: the backend refused the entries themselves.
enum class FailureClass { kTransient, kKeyRefused, kPermanent };

// The sender's judgement of a failed send, carried as the error's detail.
struct SendFailure {
  FailureClass Class = FailureClass::kTransient;
  platform::Duration RetryAfter;  // the backend's wish; 0 when none
};

// The judgement an error carries. One without (a sender that did not judge
// it) is transient: dropping entries for a failure nobody judged would turn
// an outage into loss.
inline SendFailure FailureOf(const platform::Error& err) {
  if (const auto* f = err.As<SendFailure>()) return *f;
  return {};
}

// In the chain of PartRefusal's error when the backend refused a part
// because it does not know the part's key ("unknown key").
inline const platform::Error& ErrUnknownKey() {
  static const platform::Error err("unknown key");
  return err;
}

// Called by a sender for each request of a SendBatch that failed, as soon as
// it failed (the sender's own retries may follow), with the error judged as
// SendBatch would return it.
using FailedAttempt = std::function<void(const platform::Error&)>;

class BatchSender {
 public:
  virtual ~BatchSender() = default;

  virtual platform::Result<std::optional<models::BatchIngestResponse>> SendBatch(
      const platform::Context& ctx, std::vector<models::LogEnvelope>& batch) = 0;

  // SendBatch that reports each failed request to `onFailed` as it happens,
  // so the caller hears of an outage before the sender's retries run out.
  // The default reports only the final failure.
  virtual platform::Result<std::optional<models::BatchIngestResponse>> SendBatchReporting(
      const platform::Context& ctx, std::vector<models::LogEnvelope>& batch, const FailedAttempt& onFailed) {
    auto r = SendBatch(ctx, batch);
    if (!r && onFailed && !ctx.Done()) onFailed(r.error());
    return r;
  }

  // False while there is nowhere to send (no backend address or no API key):
  // the worker then leaves envelopes in the queue instead of spending their
  // retries on requests that cannot reach anyone.
  virtual bool HasBackend() const { return true; }

  // The reason the backend gave for refusing one part of an accepted batch,
  // as an error whose chain holds ErrUnknownKey() when the part's key was
  // unknown to it. The default reads every reason as the entry's own fault.
  virtual platform::Error PartRefusal(std::string_view reason) const { return platform::Error(std::string(reason)); }
};

}  // namespace vembrio::worker
