/*
 * Supplies the intake server's default settings and writes a snapshot of its counters as one JSON
 * object.
 */
#include "agent/shared/server/server_config.hpp"

#include <chrono>

#include "agent/shared/platform/json.hpp"

namespace vembrio::server {

using namespace std::chrono_literals;

ServerConfig DefaultServerConfig() {
  ServerConfig c;
  c.UnixPath = "/var/run/vembrio-agent/agent.sock";
  c.MaxMessageSize = 65536;
  // This and the write limit equal the fallbacks UnixServer uses for zero values, so keep them in
  // step.
  c.ReadTimeout = 30s;
  c.WriteTimeout = 10s;
  c.MaxConnections = 100;
  c.PingInterval = 20s;
  c.BufferSize = 16384;
  c.MaxBatchSize = 100;
  c.FlushInterval = 5s;
  return c;
}

void AppendJson(std::string& out, const ServerStats& stats) {
  platform::JsonWriter w(out);
  w.BeginObject();
  w.Field("unix_connections", stats.UnixConnections);
  w.Field("messages_received", stats.MessagesReceived);
  w.Field("messages_processed", stats.MessagesProcessed);
  w.Field("messages_dropped", stats.MessagesDropped);
  w.Field("bytes_received", stats.BytesReceived);
  w.Field("error_count", stats.ErrorCount);
  // Written as duration text, unlike the integer counters above.
  w.Field("uptime", stats.Uptime.String());
  w.EndObject();
}

}  // namespace vembrio::server
