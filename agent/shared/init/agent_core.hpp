// AgentCore: what init mode needs of the agent core. The core implements it;
// tests use a fake.
//
// Besides driving the core (start, reload, stop), init mode passes the
// entries its own intake server accepts to the core's log handler, the one
// behind the core's intake server, so that both modes seal on one road (the
// handler's prepare step and seal pool) and queue through the same checks.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/shared/models/models.hpp"
#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/server/log_handler.hpp"

namespace vembrio::init {

class AgentCore {
 public:
  virtual ~AgentCore() = default;

  virtual platform::Status ReloadConfig(const platform::Context& ctx, std::string_view path) = 0;
  // Envelopes sealed elsewhere, queued unchecked; the entries of init
  // mode's intake server go through LogHandler instead.
  virtual platform::Status SendLog(const platform::Context& ctx, const models::LogEnvelope& envelope) = 0;
  virtual platform::Status SendLogBatch(const platform::Context& ctx,
                                        const std::vector<models::LogEnvelope>& envelopes) = 0;
  virtual platform::Status Start(const platform::Context& ctx) = 0;
  virtual platform::Status Stop(const platform::Context& ctx) = 0;

  // The core's sealing handler (host name and tags of the core's current
  // record, current encryptor; it refuses every request while no key has
  // been agreed), or null while the core is not running.
  virtual std::shared_ptr<server::LogHandler> LogHandler() const = 0;
};

}  // namespace vembrio::init
