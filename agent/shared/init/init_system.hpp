// InitSystem: the agent as process 1 of a container. It reaps exited
// children, runs the core, runs an intake server of its own on the init
// configuration's socket (whose forwarding handler passes entries to the
// core), supervises the plugin programs, and turns signals into a reload or
// an ordered stop: plugins (a third of the shutdown time-out), then the
// intake server, then the core.
//
// Signals arrive through signal descriptors, one report per signal, so a
// SIGTERM that comes during a reload is acted on. The descriptors block their
// signals only in the thread that makes them: make them with MakeInitSignals
// in main() before any other thread starts and pass them in.
//
// Start blocks: it returns a start failure, or Ok once a stop that a signal
// began has finished (ExitCode then says 0 or 1). Stop may also be called
// directly. The destructor joins every task the init system started.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/shared/init/agent_core.hpp"
#include "agent/shared/init/child_registry.hpp"
#include "agent/shared/init/forwarding_handler.hpp"
#include "agent/shared/init/init_config.hpp"
#include "agent/shared/init/plugin_manager.hpp"
#include "agent/shared/init/zombie_reaper.hpp"
#include "agent/shared/logger/logger.hpp"
#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/process.hpp"
#include "agent/shared/platform/sync.hpp"
#include "agent/shared/server/log_server_manager.hpp"

namespace vembrio::init {

// SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2 on one descriptor, SIGCHLD on
// another.
struct InitSignals {
  std::unique_ptr<platform::SignalWaiter> control;
  std::unique_ptr<platform::SignalWaiter> child;
};
platform::Result<InitSignals> MakeInitSignals();

// "VEMBRIO_INIT_MODE" is exactly "true", this is process 1, or an argument
// (the program name included) is exactly "--init" or "-init".
bool ShouldActAsInit(const std::vector<std::string>& args);

class InitSystem {
 public:
  struct Options {
    InitSignals signals;       // made on Start when empty
    logger::LoggerPtr logger;  // the global logger when empty
    PluginManager::Options plugins;  // registry and logger are filled in here
    platform::Duration reaper_poll = std::chrono::seconds(1);
  };

  InitSystem(InitConfig config, Options options);
  ~InitSystem();
  InitSystem(const InitSystem&) = delete;
  InitSystem& operator=(const InitSystem&) = delete;

  void SetAgentCore(std::shared_ptr<AgentCore> core);
  void SetConfigPath(std::string path);

  platform::Status Start();
  platform::Status Stop();
  // After Start returned Ok: 0 for a clean stop, 1 when the stop failed.
  int ExitCode() const { return exit_code_.load(); }

  server::LogServerManager& Server() { return *server_; }
  PluginManager& Plugins() { return *plugins_; }

 private:
  void signalHandlingLoop();
  void handleSignal(int sig);
  bool handlePlatformSignal(int sig);
  void reloadConfiguration();
  void spawnTask(std::function<void()> fn);

  std::shared_ptr<AgentCore> core_;
  std::unique_ptr<server::LogServerManager> server_;
  std::unique_ptr<PluginManager> plugins_;
  std::shared_ptr<ForwardingHandler> handler_;
  InitConfig config_;
  std::string configPath_;
  platform::Context ctx_ = platform::Context::Background();
  platform::CancelFunc cancel_;
  // The core and the intake server run under this one, ended only after the
  // plugins have stopped, so entries plugins send while they stop still land.
  platform::Context serviceCtx_ = platform::Context::Background();
  platform::CancelFunc cancelService_;
  logger::LoggerPtr logger_;
  InitSignals signals_;
  std::shared_ptr<ChildRegistry> registry_;
  std::unique_ptr<ZombieReaper> reaper_;
  platform::WaitGroup group_;

  std::mutex stop_mu_;
  std::optional<platform::Status> stop_result_;
  std::atomic<bool> stopping_{false};
  platform::Signal stop_done_;
  std::atomic<int> exit_code_{0};

  std::mutex tasks_mu_;
  std::vector<std::jthread> tasks_;
};

std::unique_ptr<InitSystem> NewInitSystem(InitConfig config, InitSystem::Options options = {});

}  // namespace vembrio::init
