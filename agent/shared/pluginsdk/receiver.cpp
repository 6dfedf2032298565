#include "agent/shared/pluginsdk/receiver.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "agent/shared/pluginsdk/frame.hpp"

namespace vembrio::pluginsdk {

void ReceiverStats::record(bool forwarded) {
  std::lock_guard g(mu_);
  ++totalReceived_;
  ++(forwarded ? totalForwarded_ : totalErrors_);
}

void ReceiverStats::record(const SendReport& report, size_t items) {
  std::lock_guard g(mu_);
  totalReceived_ += static_cast<int64_t>(items);
  totalForwarded_ += static_cast<int64_t>(report.delivered);
  totalErrors_ += static_cast<int64_t>(items - report.delivered);
}

ReceiverStatsSnapshot ReceiverStats::Snapshot() const {
  std::lock_guard g(mu_);
  return {totalReceived_, totalForwarded_, totalErrors_};
}

std::string ReceiverStats::HealthBody() const {
  const ReceiverStatsSnapshot s = Snapshot();
  return fmt::format(R"({{"status":"ok","received":{},"forwarded":{},"errors":{}}})", s.received, s.forwarded,
                     s.errors);
}

std::string ReceiverStats::StatsLine() const {
  const ReceiverStatsSnapshot s = Snapshot();
  return fmt::format("Stats: received={} forwarded={} errors={}\n", s.received, s.forwarded, s.errors);
}

void AnswerAgentUnavailable(platform::HttpServerResponse& resp) {
  resp.status = 503;
  resp.Set("Retry-After", std::to_string(kRetryAfterSeconds));
  resp.SetBody("Agent unavailable\n", "text/plain; charset=utf-8");
}

std::unique_ptr<AgentSender> NewReceiverSender(const PluginConfig& config) {
  auto sender = std::make_unique<AgentSender>(AgentSenderOptions{.socket_path = config.Agent.SocketPath});
  // Only a check for the operator's sake: every send dials as it needs.
  auto c = DefaultConfig();
  c.Address = config.Agent.SocketPath;
  Client check(c);
  Frame::ConnectOrWarn(check);
  return sender;
}

platform::HttpServerOptions ReceiverServerOptions(std::string address, size_t max_body_bytes) {
  platform::HttpServerOptions o;
  o.address = std::move(address);
  o.read_timeout = std::chrono::seconds(30);
  o.write_timeout = std::chrono::seconds(30);
  o.idle_timeout = std::chrono::seconds(60);
  o.max_payload_bytes = max_body_bytes;
  return o;
}

}  // namespace vembrio::pluginsdk
