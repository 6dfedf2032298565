// PluginManager supervises the plugin programs of the init configuration.
//
// Each enabled plugin runs as a child in a process group of its own, with the
// agent's environment (minus the agent's secrets) plus the plugin's own
// variables; whatever it writes is copied into the agent's log under
// "PLUGIN-MGR:PLUGIN-<name>" (standard output at INFO, standard error at
// ERROR). A plugin that exits while no stop was asked for is restarted after
// its restart delay until it has run MaxRestarts times (so the default 3
// means two restarts). Stop sends SIGTERM to every plugin's group and, after
// the time-out, SIGKILL to the group, so nothing a plugin started outlives
// the stop.
//
// Each child is collected only by its own monitor task; pass the
// ChildRegistry that the child reaper uses so the reaper leaves them alone.
//
// Thread-safety: Start and Stop may be called from any thread; Stop ends the
// manager for good (it cannot be started again). The destructor kills what
// still runs and joins every task the manager started.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "agent/shared/init/child_registry.hpp"
#include "agent/shared/init/init_config.hpp"
#include "agent/shared/logger/logger.hpp"
#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/process.hpp"
#include "agent/shared/platform/time.hpp"

namespace vembrio::init {

enum class ProcessStatus : int {
  StatusStopped = 0,
  StatusStarting = 1,
  StatusRunning = 2,
  StatusFailed = 3,
  StatusStopping = 4,
};

// Holds at most one exit result: filled by the monitor, taken by a stop.
class ExitSlot {
 public:
  // Drops the result when the slot is already full.
  void TryPut(platform::Status result);
  // The result, or nullopt when none came within `timeout`.
  std::optional<platform::Status> Take(platform::Duration timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<platform::Status> value_;
};

// One started plugin process. Status is readable without the lock; changes
// to it happen under `mu`.
struct PluginProcess {
  PluginConfig Config;
  std::unique_ptr<platform::ChildProcess> Cmd;
  std::atomic<ProcessStatus> Status{ProcessStatus::StatusStarting};
  pid_t PID = 0;
  platform::Time StartTime;
  int64_t Restarts = 0;
  std::optional<platform::Error> LastError;
  platform::Context ctx = platform::Context::Background();
  platform::CancelFunc cancel;
  std::shared_mutex mu;
  ExitSlot exitCh;
};

struct ProcessEvent {
  std::string PluginName;
  std::string Event;  // "started" or "failed"
  pid_t PID = 0;
  std::optional<platform::Error> Error;
  platform::Time Timestamp;
};

// The sink of one of a child's output streams: each block becomes one log
// line with one final line feed removed. Never fails, never blocks the child.
class LogWriter {
 public:
  LogWriter(logger::LoggerPtr logger, logger::LogLevel level) : logger_(std::move(logger)), level_(level) {}
  platform::Result<size_t> Write(std::span<const char> block);

 private:
  logger::LoggerPtr logger_;
  logger::LogLevel level_;
};

// "binary path cannot be empty", "binary path cannot contain '..'",
// "binary not found: %w", "binary path is a directory",
// "binary is not executable", "relative binary paths are not allowed".
platform::Status validateBinaryPath(std::string_view path);

// The environment a plugin starts with: `inherited` without the agent's
// secrets ("VEMBRIO_API_KEY", "VEMBRIO_PROXY_USERNAME",
// "VEMBRIO_PROXY_PASSWORD", "VEMBRIO_SHARED_SECRET", "VEMBRIO_SECRET_*"),
// then the plugin's own variables, which replace inherited ones of the same
// name.
std::vector<std::string> PluginEnvironment(const std::vector<std::string>& inherited,
                                           const std::map<std::string, std::string>& env);

class PluginManager {
 public:
  struct Options {
    // Shared with the child reaper; a private one when empty.
    std::shared_ptr<ChildRegistry> registry;
    // The logger to narrow with "PLUGIN-MGR"; the global one when empty.
    logger::LoggerPtr logger;
    // How long a monitor waits for a child's output to end after the child
    // has exited (a descendant may still hold the pipes).
    platform::Duration output_grace = std::chrono::seconds(2);
    // The extra wait for an exit after SIGKILL.
    platform::Duration kill_grace = std::chrono::seconds(2);
  };

  explicit PluginManager(std::vector<PluginConfig> configs, Options options);
  ~PluginManager();
  PluginManager(const PluginManager&) = delete;
  PluginManager& operator=(const PluginManager&) = delete;

  // Starts every enabled plugin; failures of single plugins are logged.
  platform::Status Start();
  // Stops every plugin within `timeout`, then kills what is left.
  platform::Status Stop(platform::Duration timeout);

  // The current record of a plugin (for status queries and tests).
  std::shared_ptr<PluginProcess> Get(const std::string& name) const;
  int64_t TotalRestarts() const { return restartsTotal_.load(); }
  int64_t TotalFailures() const { return failuresTotal_.load(); }

 private:
  platform::Status startPlugin(const PluginConfig& cfg, int64_t restarts);
  void monitorPlugin(std::shared_ptr<PluginProcess> p);
  platform::Status stopPlugin(const std::shared_ptr<PluginProcess>& p, platform::Duration timeout);
  platform::Status forceKillAll();
  void processEventLoop();
  void handleProcessEvent(const ProcessEvent& ev);
  void sendEvent(ProcessEvent ev);
  void spawnTask(std::function<void()> fn);

  std::map<std::string, std::shared_ptr<PluginProcess>> plugins_;
  mutable std::shared_mutex mu_;
  platform::Context ctx_ = platform::Context::Background();
  platform::CancelFunc cancel_;
  logger::LoggerPtr logger_;
  std::vector<PluginConfig> configs_;

  std::mutex events_mu_;
  std::condition_variable events_cv_;
  std::deque<ProcessEvent> events_;
  uint64_t events_cb_ = 0;

  std::atomic<int64_t> restartsTotal_{0};
  std::atomic<int64_t> failuresTotal_{0};

  std::shared_ptr<ChildRegistry> registry_;
  platform::Duration output_grace_;
  platform::Duration kill_grace_;

  std::mutex tasks_mu_;
  std::vector<std::jthread> tasks_;
  std::atomic<bool> stopped_{false};
};

// NewPluginManager(configs): nothing is started.
std::unique_ptr<PluginManager> NewPluginManager(std::vector<PluginConfig> configs,
                                                PluginManager::Options options = {});

}  // namespace vembrio::init
