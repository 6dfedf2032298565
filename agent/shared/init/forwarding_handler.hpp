// ForwardingHandler: the log handler of the init system's own intake server.
// It seals each accepted entry the way the core's log handler does (payload
// record with the core's host name and tags, the core's current encryptor)
// and hands the envelopes to SendLog / SendLogBatch of the core, which queue
// them. Without a core every request is refused with "agent core not
// initialized"; without a key with "encryption not available: handshake not
// completed".
//
// Thread-safety: called from many connection tasks at once; SetCore may race
// with them (the core is an atomically replaced reference).
#pragma once

#include <atomic>
#include <memory>
#include <string_view>
#include <vector>

#include "agent/shared/init/agent_core.hpp"
#include "agent/shared/server/log_handler.hpp"

namespace vembrio::init {

class ForwardingHandler final : public server::LogHandler {
 public:
  void SetCore(std::shared_ptr<AgentCore> core) { core_.store(std::move(core)); }

  platform::Status HandleBatch(std::vector<models::LogEntry>& entries, std::string_view peer) override;
  platform::Status HandleLog(models::LogEntry& entry, std::string_view peer) override;

 private:
  std::atomic<std::shared_ptr<AgentCore>> core_;
};

// The payload record of one entry under the given host name and tags: tags
// go into the metadata as "tag_<name>" after the entry's own keys.
models::LogPayload ToLogPayload(const models::LogEntry& entry, const SealingState& sealing);

}  // namespace vembrio::init
