// What an intake server calls for each accepted request.
//
// The server has already framed, parsed and validated the request and filled
// a missing time and payload type; the handler decides what happens to the
// entries, and its error (or success) becomes the reply. Handlers are called
// from the connection tasks: concurrently for different connections, at most
// once at a time per connection, so an implementation must be safe for
// concurrent use. The peer address serves only in log lines. The entries are
// the handler's to consume: the server does not look at them afterwards.
#pragma once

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
};

}  // namespace vembrio::server
