#include "agent/shared/server/server_config.hpp"

#include <chrono>

#include "agent/shared/platform/json.hpp"

namespace vembrio::server {

using namespace std::chrono_literals;

ServerConfig DefaultServerConfig() {
  ServerConfig c;
  c.UnixPath = "/var/run/vembrio-agent/agent.sock";
  c.MaxMessageSize = 65536;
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
  w.Key("unix_connections");
  w.Int(stats.UnixConnections);
  w.Key("messages_received");
  w.Int(stats.MessagesReceived);
  w.Key("messages_processed");
  w.Int(stats.MessagesProcessed);
  w.Key("messages_dropped");
  w.Int(stats.MessagesDropped);
  w.Key("bytes_received");
  w.Int(stats.BytesReceived);
  w.Key("error_count");
  w.Int(stats.ErrorCount);
  w.Field("uptime", stats.Uptime.String());
  w.EndObject();
}

}  // namespace vembrio::server
