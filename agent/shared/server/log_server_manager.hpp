// Owns one intake server (UnixServer) and a task that gathers its counters
// every second.
//
// The agent core makes one manager with its sealing handler; init mode makes
// a second one with its forwarding handler. The manager's logger is the given
// one narrowed with "server", the server's narrowed again with "unix".
//
// Thread-safety: all methods may be called from any thread; Start and Stop
// are serialised by the manager's lock.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "agent/shared/logger/logger.hpp"
#include "agent/shared/platform/context.hpp"
#include "agent/shared/server/log_handler.hpp"
#include "agent/shared/server/server_config.hpp"
#include "agent/shared/server/unix_server.hpp"

namespace vembrio::server {

class LogServerManager {
 public:
  LogServerManager(std::optional<ServerConfig> config, std::shared_ptr<LogHandler> handler,
                   logger::LoggerPtr logger, ServerWaits waits = {});
  ~LogServerManager();

  LogServerManager(const LogServerManager&) = delete;
  LogServerManager& operator=(const LogServerManager&) = delete;

  // Starts the server and the statistics task; `ctx` bounds both.
  platform::Status Start(const platform::Context& ctx);
  // Ends the statistics task, then stops the server within `ctx`.
  platform::Status Stop(const platform::Context& ctx);
  bool IsRunning() const;

  // The counters as last gathered by the statistics task (Uptime: since Start).
  ServerStats GetStats() const;
  const ServerConfig& Config() const { return *config_; }
  UnixServer& Server() { return *server_; }

 private:
  void GatherStats(const platform::Context& ctx);

  std::shared_ptr<const ServerConfig> config_;
  std::shared_ptr<LogHandler> handler_;
  logger::LoggerPtr logger_;
  std::unique_ptr<UnixServer> server_;

  mutable std::shared_mutex mu_;
  bool running_ = false;
  std::jthread stats_task_;
  platform::CancelFunc stop_stats_;

  std::atomic<int64_t> connections_{0};
  std::atomic<int64_t> received_{0};
  std::atomic<int64_t> processed_{0};
  std::atomic<int64_t> dropped_{0};
  std::atomic<int64_t> bytes_{0};
  std::atomic<int64_t> errors_{0};
  std::atomic<int64_t> start_ns_{0};
};

// No settings: DefaultServerConfig(). No logger: one that discards everything.
// Nothing is opened; this cannot fail.
std::unique_ptr<LogServerManager> NewLogServerManagerWithLogger(
    std::optional<ServerConfig> config, std::shared_ptr<LogHandler> handler,
    logger::LoggerPtr logger, ServerWaits waits = {});
std::unique_ptr<LogServerManager> NewLogServerManager(std::optional<ServerConfig> config,
                                                      std::shared_ptr<LogHandler> handler);

}  // namespace vembrio::server
