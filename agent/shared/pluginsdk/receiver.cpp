#include "agent/shared/pluginsdk/receiver.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

namespace vembrio::pluginsdk {

void ReceiverStats::record(bool forwarded) {
  std::lock_guard g(mu_);
  ++totalReceived_;
  ++(forwarded ? totalForwarded_ : totalErrors_);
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
