// What an intake server calls for each accepted request.
//
// The server has already framed, parsed and validated the request and filled
// a missing time and payload type; the handler decides what happens to the
// entries, and its error (or success) becomes the reply. Handlers are called
// concurrently for different connections, and a connection that sends
// requests ahead of its replies has several batches in PrepareBatch at once;
// the steps PrepareBatch returns, HandleBatch and HandleLog run one at a time
// per connection, in the order its requests arrived. An implementation must
// be safe for concurrent use. The peer address serves only in log lines. The
// entries are the handler's to consume: the server does not look at them
// afterwards.
#pragma once

#include <functional>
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

  // What is left of a batch request once its order-free work is done; its
  // result is the reply.
  using CommitStep = std::move_only_function<platform::Status()>;
  // Does the part of HandleBatch that needs no order (sealing, say) and
  // returns the rest, which the server runs in request order. An error here
  // refuses the request as HandleBatch's would. The default leaves all of
  // the work to the step.
  virtual platform::Result<CommitStep> PrepareBatch(std::vector<models::LogEntry>& entries,
                                                    std::string_view peer) {
    return CommitStep([this, batch = std::move(entries), from = std::string(peer)]() mutable {
      return HandleBatch(batch, from);
    });
  }
};

}  // namespace vembrio::server
