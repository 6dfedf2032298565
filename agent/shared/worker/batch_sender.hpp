// The delivery step of the batch worker: hands one batch of sealed envelopes
// to the backend.
//
// Contract: SendBatch returns the backend's reply (or none when the backend
// accepted the batch without a readable reply) once the backend has accepted
// the batch; an error means the batch may or may not have arrived and must be
// offered again. The sender may correct a zero entry type, payload type or
// time in the caller's list itself, so a batch given back to the queue
// carries those corrections. Implementations must be safe to call from one
// task at a time; HasBackend may be called from any task.
#pragma once

#include <optional>
#include <vector>

#include "agent/shared/models/models.hpp"
#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/error.hpp"

namespace vembrio::worker {

class BatchSender {
 public:
  virtual ~BatchSender() = default;

  virtual platform::Result<std::optional<models::BatchIngestResponse>> SendBatch(
      const platform::Context& ctx, std::vector<models::LogEnvelope>& batch) = 0;

  // False while there is nowhere to send (no backend address or no API key):
  // the worker then leaves envelopes in the queue instead of spending their
  // retries on requests that cannot reach anyone.
  virtual bool HasBackend() const { return true; }
};

}  // namespace vembrio::worker
