// AgentCore: what init mode needs of the agent core. The core implements it;
// tests use a fake.
//
// Besides driving the core (start, reload, stop) and handing it sealed
// envelopes, init mode seals entries itself, exactly as the core's own log
// handler does, so it asks the core for what sealing needs: the current
// encryptor (absent until a key has been agreed), the host name and the tags.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/shared/crypto/encryptor.hpp"
#include "agent/shared/models/models.hpp"
#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/error.hpp"

namespace vembrio::init {

// A consistent snapshot of what sealing an entry needs.
struct SealingState {
  std::shared_ptr<const crypto::LogEncryptor> Encryptor;  // null while offline
  std::string Hostname;
  std::shared_ptr<const std::map<std::string, std::string>> Tags;  // may be null: no tags
};

class AgentCore {
 public:
  virtual ~AgentCore() = default;

  virtual platform::Status ReloadConfig(const platform::Context& ctx, std::string_view path) = 0;
  virtual platform::Status SendLog(const platform::Context& ctx, const models::LogEnvelope& envelope) = 0;
  virtual platform::Status SendLogBatch(const platform::Context& ctx,
                                        const std::vector<models::LogEnvelope>& envelopes) = 0;
  virtual platform::Status Start(const platform::Context& ctx) = 0;
  virtual platform::Status Stop(const platform::Context& ctx) = 0;

  virtual SealingState Sealing() const = 0;
};

}  // namespace vembrio::init
