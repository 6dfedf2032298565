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
#include <optional>
#include <string>
#include <string_view>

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

// An error answer: `message` and a line feed as plain text; `reason` (the
// message when empty) goes to the server's refusal log.
void AnswerRefusal(platform::HttpServerResponse& resp, int status, std::string_view message, std::string reason = {});

// The request body with its Content-Encoding undone: none or "identity" as
// it came, "gzip" inflated, bounded by `max_body_bytes` measured after
// inflating (a small body must not unpack into gigabytes). `storage` holds
// an inflated body; the view points into it or into the request. When it
// cannot, it answers (415 for another encoding, 413 past the bound, 400 for
// broken gzip data) and returns nullopt.
std::optional<std::string_view> ContentBody(const platform::HttpServerRequest& req, size_t max_body_bytes,
                                            std::string& storage, platform::HttpServerResponse& resp);

// The plugin map's "agent_retry_timeout" (a duration text): how long a
// request the agent took in part keeps offering it the rest before the
// client is told to send again (AgentSenderOptions::retry_partial_for).
inline constexpr char kAgentRetryTimeoutKey[] = "agent_retry_timeout";

// The receivers' sender on the configuration's agent socket, with the
// frame's warning lines when the agent cannot be reached yet.
std::unique_ptr<AgentSender> NewReceiverSender(const PluginConfig& config);

// 30 s read and write, 60 s idle, bodies up to `max_body_bytes`, refusals
// logged, the rest of a refused body drained so the client reads the answer.
platform::HttpServerOptions ReceiverServerOptions(std::string address, size_t max_body_bytes);

}  // namespace vembrio::pluginsdk
