// Pieces shared by the receiver plugins (OTLP, Zipkin, Kafka webhook, and
// StatsD and Fluentd-style for the sender): their counters with the health
// reply and the shutdown line, their server settings, their agent sender and
// the answer a client gets while the agent cannot take its items.
//
// ReceiverStats is safe for concurrent use (one lock around three counters).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "agent/shared/platform/http.hpp"
#include "agent/shared/pluginsdk/agent_sender.hpp"
#include "agent/shared/pluginsdk/plugin_config.hpp"

namespace vembrio::pluginsdk {

struct ReceiverStatsSnapshot {
  int64_t received = 0;
  int64_t forwarded = 0;
  int64_t errors = 0;
};

class ReceiverStats {
 public:
  // One item received; counted as forwarded or as an error.
  void record(bool forwarded);
  // The items of one send: delivered ones as forwarded, the rest as errors.
  void record(const SendReport& report, size_t items);
  ReceiverStatsSnapshot Snapshot() const;

  // {"status":"ok","received":N,"forwarded":N,"errors":N}
  std::string HealthBody() const;
  // "Stats: received=N forwarded=N errors=N\n", printed at shutdown.
  std::string StatsLine() const;

 private:
  mutable std::mutex mu_;
  int64_t totalReceived_ = 0;
  int64_t totalForwarded_ = 0;
  int64_t totalErrors_ = 0;
};

// Seconds a client is asked to wait before sending again while the agent
// cannot take its items.
inline constexpr int kRetryAfterSeconds = 2;

// 503 "Agent unavailable" with Retry-After: OTLP, Zipkin and Kafka clients
// send such a request again, so nothing is lost and nothing is doubled.
void AnswerAgentUnavailable(platform::HttpServerResponse& resp);

// The receivers' sender on the configuration's agent socket, with the
// frame's warning lines when the agent cannot be reached yet.
std::unique_ptr<AgentSender> NewReceiverSender(const PluginConfig& config);

// 30 s read and write, 60 s idle, bodies up to `max_body_bytes`.
platform::HttpServerOptions ReceiverServerOptions(std::string address, size_t max_body_bytes);

}  // namespace vembrio::pluginsdk
