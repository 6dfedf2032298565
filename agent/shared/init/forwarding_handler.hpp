// ForwardingHandler: the log handler of the init system's own intake server.
// It passes each accepted request to the core's own log handler, so an entry
// is sealed (payload record with the core's host name and tags, the core's
// current encryptor) and queued exactly as one that reached the core's
// intake server: batches are prepared off the connection's order (sealed on
// the handler's seal pool) and committed in one transaction.
//
// Refusals: without a core "agent core not initialized"; while the core is
// not running "agent core is not running"; without a key "encryption not
// available: handshake not completed"; otherwise the core handler's own.
//
// Thread-safety: called from many connection tasks at once; SetCore may race
// with them (the core is an atomically replaced reference). Each request
// loads the core's handler once, so a reload that replaces it mid-request
// only affects later requests.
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
  platform::Result<std::unique_ptr<PreparedBatch>> PrepareBatch(std::vector<models::LogEntry>& entries,
                                                                std::string_view peer) override;

 private:
  // The core's handler, or the refusal that stands in for it.
  platform::Result<std::shared_ptr<server::LogHandler>> target() const;

  std::atomic<std::shared_ptr<AgentCore>> core_;
};

}  // namespace vembrio::init
