// Pieces shared by the HTTP receiver plugins (OTLP, Zipkin, Kafka webhook):
// their counters with the health reply and the shutdown line, and their
// server settings.
//
// ReceiverStats is safe for concurrent use (one lock around three counters).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "agent/shared/platform/http.hpp"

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

// 30 s read and write, 60 s idle, bodies up to `max_body_bytes`.
platform::HttpServerOptions ReceiverServerOptions(std::string address, size_t max_body_bytes);

}  // namespace vembrio::pluginsdk
