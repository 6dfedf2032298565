// Where a follower hands the entries it makes.
//
// Add waits while the agent cannot take more (it is away, restarting or
// behind): the follower then stops reading its stream, and the engine keeps
// the lines, instead of dropping them. It gives up only when `ctx` ends (the
// follower was stopped) or the entry can never be sent (refused as invalid
// or too large), with an error either way.
//
// Thread-safety: Add may be called from many followers at once.
#pragma once

#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/pluginsdk/batch_client.hpp"
#include "agent/shared/pluginsdk/entry.hpp"

namespace vembrio::logfollow {

class EntrySink {
 public:
  virtual ~EntrySink() = default;
  virtual platform::Status Add(const platform::Context& ctx, pluginsdk::LogEntry entry) = 0;
};

// The batching client (not owned) as a sink.
class BatchSink final : public EntrySink {
 public:
  explicit BatchSink(pluginsdk::BatchClient& client) : client_(client) {}
  platform::Status Add(const platform::Context&, pluginsdk::LogEntry entry) override {
    return client_.SendLogEntry(entry);
  }

 private:
  pluginsdk::BatchClient& client_;
};

}  // namespace vembrio::logfollow
