#include "agent/shared/init/forwarding_handler.hpp"

namespace vembrio::init {

using platform::Fail;
using platform::Status;

platform::Result<std::shared_ptr<server::LogHandler>> ForwardingHandler::target() const {
  auto core = core_.load();
  if (!core) return Fail("agent core not initialized");
  auto handler = core->LogHandler();
  if (!handler) return Fail("agent core is not running");
  return handler;
}

Status ForwardingHandler::HandleLog(models::LogEntry& entry, std::string_view peer) {
  auto handler = target();
  if (!handler) return Fail(handler.error());
  return (*handler)->HandleLog(entry, peer);
}

Status ForwardingHandler::HandleBatch(std::vector<models::LogEntry>& entries, std::string_view peer) {
  auto handler = target();
  if (!handler) return Fail(handler.error());
  return (*handler)->HandleBatch(entries, peer);
}

platform::Result<std::unique_ptr<server::LogHandler::PreparedBatch>> ForwardingHandler::PrepareBatch(
    std::vector<models::LogEntry>& entries, std::string_view peer) {
  auto handler = target();
  if (!handler) return Fail(handler.error());
  // The core handler's prepared batch, not a wrapper around it: batches of
  // several connections can then absorb one another into one commit.
  return (*handler)->PrepareBatch(entries, peer);
}

}  // namespace vembrio::init
