// Settings and counters of the intake server.
//
// ServerConfig is filled once (from DefaultServerConfig, the agent's
// configuration or the init file) and then shared read-only by a manager and
// its server; nobody changes it after construction. ServerStats is a plain
// snapshot: copying it is always safe, and the live counters behind it are
// atomics owned by the server.
#pragma once

#include <cstdint>
#include <string>

#include "agent/shared/platform/duration.hpp"

namespace vembrio::server {

using platform::Duration;

struct ServerConfig {
  std::string UnixPath;         // "unix_path"
  int64_t MaxMessageSize = 0;   // "max_message_size": longest request line, line end not counted
  Duration ReadTimeout;         // "read_timeout": idle limit of a connection; 0 means 30 s
  Duration WriteTimeout;        // "write_timeout": limit for writing one reply; 0 means 10 s
  int64_t MaxConnections = 0;   // "max_connections": connections served at once
  Duration PingInterval;        // "ping_interval": carried, not used
  int64_t BufferSize = 0;       // "buffer_size": carried, not used
  int64_t MaxBatchSize = 0;     // "max_batch_size": most entries in one batch request
  Duration FlushInterval;       // "flush_interval": carried, not used
};

// The defaults: "/var/run/vembrio-agent/agent.sock", 65536 bytes, 30 s read,
// 10 s write, 100 connections, 20 s ping, 16384 buffer, batches of 100, 5 s flush.
ServerConfig DefaultServerConfig();

struct ServerStats {
  int64_t UnixConnections = 0;    // "unix_connections": connections currently served
  int64_t MessagesReceived = 0;   // "messages_received"
  int64_t MessagesProcessed = 0;  // "messages_processed"
  int64_t MessagesDropped = 0;    // "messages_dropped"
  int64_t BytesReceived = 0;      // "bytes_received"
  int64_t ErrorCount = 0;         // "error_count"
  Duration Uptime;                // "uptime"
};

// {"unix_connections":..,...,"uptime":"1m30s"}: the counters as a JSON record,
// fields in declaration order, for the variables endpoint and logs.
void AppendJson(std::string& out, const ServerStats& stats);

}  // namespace vembrio::server
