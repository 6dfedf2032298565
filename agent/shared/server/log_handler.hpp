// What an intake server calls for each accepted request.
//
// The server has already framed, parsed and validated the request and filled
// a missing time and payload type; the handler decides what happens to the
// entries, and its error (or success) becomes the reply. Handlers are called
// concurrently for different connections, and a connection that sends
// requests ahead of its replies has several batches in PrepareBatch at once;
// the prepared batches' Commit, HandleBatch and HandleLog run one at a time
// per connection, in the order its requests arrived. An implementation must
// be safe for concurrent use. The peer address serves only in log lines. The
// entries are the handler's to consume: the server does not look at them
// afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/shared/models/models.hpp"
#include "agent/shared/platform/error.hpp"

namespace vembrio::server {

class LogHandler {
 public:
  virtual ~LogHandler() = default;

  // All entries of one batch request, each already valid. An error refuses the
  // whole request, though the handler may have taken part of it by then.
  virtual platform::Status HandleBatch(std::vector<models::LogEntry>& entries,
                                       std::string_view peer) = 0;
  // One single-entry request, already valid.
  virtual platform::Status HandleLog(models::LogEntry& entry, std::string_view peer) = 0;

  // A batch request whose order-free work (sealing, say) is done, waiting
  // for its turn.
  class PreparedBatch {
   public:
    virtual ~PreparedBatch() = default;
    // Hands the batch on, with every batch it absorbed; the result is the
    // reply to each of those requests.
    virtual platform::Status Commit() = 0;
    // Takes the next request's batch into this one, so that one Commit hands
    // both on at once (and succeeds or fails for both); false, taking
    // nothing, when it cannot.
    virtual bool Absorb(PreparedBatch& next) {
      (void)next;
      return false;
    }
  };
  // Does the part of HandleBatch that needs no order and returns the rest,
  // which the server commits in request order. An error here refuses the
  // request as HandleBatch's would. The default leaves all of the work to
  // Commit.
  virtual platform::Result<std::unique_ptr<PreparedBatch>> PrepareBatch(std::vector<models::LogEntry>& entries,
                                                                        std::string_view peer);

  // Envelopes waiting in the queue behind this handler, for the intake's
  // refusal log; none when the handler has no queue to count.
  virtual std::optional<uint64_t> Queued() { return std::nullopt; }
};

namespace detail {
class DeferredBatch final : public LogHandler::PreparedBatch {
 public:
  DeferredBatch(LogHandler& h, std::vector<models::LogEntry>&& entries, std::string_view peer)
      : h_(h), entries_(std::move(entries)), peer_(peer) {}
  platform::Status Commit() override { return h_.HandleBatch(entries_, peer_); }

 private:
  LogHandler& h_;
  std::vector<models::LogEntry> entries_;
  std::string peer_;
};
}  // namespace detail

inline platform::Result<std::unique_ptr<LogHandler::PreparedBatch>> LogHandler::PrepareBatch(
    std::vector<models::LogEntry>& entries, std::string_view peer) {
  return std::make_unique<detail::DeferredBatch>(*this, std::move(entries), peer);
}

}  // namespace vembrio::server
