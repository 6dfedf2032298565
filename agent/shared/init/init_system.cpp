/*
 * Runs the process as a small init system around the agent core, a log server, the plugins and a
 * reaper for dead children. Start brings these up in a fixed order, hands control to a signal loop
 * and then blocks until Stop has finished; SIGTERM and SIGINT lead to Stop, SIGHUP and SIGUSR2 to
 * a reload. Two separate contexts divide the shutdown: ctx_ ends the signal loop and the reaper at
 * once, while serviceCtx_ keeps the core and the server alive until they have been stopped in
 * turn. The core and the config path must be set before Start, which runs without a core if there
 * is none.
 */
#include "agent/shared/init/init_system.hpp"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "agent/shared/platform/net.hpp"

namespace vembrio::init {

using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Status;

namespace {

// The signal's description as the process reports it ("terminated", "hangup").
std::string Describe(int sig) {
  std::string s = ::strsignal(sig);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

platform::Result<InitSignals> MakeInitSignals() {
  InitSignals s;
  // SIGCHLD gets a waiter of its own because two different parts consume the signals: the signal
  // loop takes these, the reaper takes the other.
  auto control = platform::SignalWaiter::Make({SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2});
  if (!control) return Fail(control.error());
  auto child = platform::SignalWaiter::Make({SIGCHLD});
  if (!child) return Fail(child.error());
  s.control = std::move(*control);
  s.child = std::move(*child);
  return s;
}

// One of the three conditions is enough. The variable must be exactly "true"; a value such as "1"
// does not count, and the check moves on to the PID and the arguments.
bool ShouldActAsInit(const std::vector<std::string>& args) {
  const char* mode = std::getenv("VEMBRIO_INIT_MODE");
  if (mode != nullptr && std::string_view(mode) == "true") return true;
  if (::getpid() == 1) return true;
  for (const auto& a : args) {
    if (a == "--init" || a == "-init") return true;
  }
  return false;
}

// Only wires the parts together; nothing runs before Start. The waiters may come in through the
// options, and a missing control waiter is made by Start.
InitSystem::InitSystem(InitConfig config, Options options)
    : config_(std::move(config)), signals_(std::move(options.signals)) {
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  // Built on the background context and not on ctx_, so cancelling ctx_ leaves the services
  // running.
  auto [sctx, scancel] = platform::Context::WithCancel(platform::Context::Background());
  serviceCtx_ = sctx;
  cancelService_ = scancel;
  logger::LoggerPtr base = options.logger ? options.logger : logger::GetGlobalLogger();
  logger_ = base->WithPrefix("INIT");

  handler_ = std::make_shared<ForwardingHandler>();
  // This server logs nothing of its own; the core's server does the talking.
  server_ = server::NewLogServerManagerWithLogger(config_.Server, handler_, logger::NewNoopLogger());

  // The plugin manager and the reaper must hold the same registry, since both deal with the
  // children of this process.
  registry_ = std::make_shared<ChildRegistry>();
  PluginManager::Options po = std::move(options.plugins);
  po.registry = registry_;
  if (!po.logger) po.logger = base;
  plugins_ = NewPluginManager(config_.Plugins, std::move(po));

  ZombieReaper::Options ro;
  ro.registry = registry_;
  // The SIGCHLD waiter now belongs to the reaper; signals_ keeps only the control waiter.
  ro.sigchld = std::move(signals_.child);
  ro.logger = base;
  ro.poll = options.reaper_poll;
  reaper_ = NewZombieReaper(ctx_, std::move(ro));
}

InitSystem::~InitSystem() {
  cancel_();
  cancelService_();
  // The signal loop may be in a wait of up to an hour; waking it lets it see that ctx_ is done, so
  // that its thread can be joined below.
  if (signals_.control) signals_.control->Wake();
  // Clearing the vector joins the threads, and this happens without the lock because a running
  // task may itself call spawnTask. Such a task lands in tasks_ after the swap, so the loop
  // repeats until none is left.
  for (;;) {
    std::vector<std::jthread> tasks;
    {
      std::lock_guard lock(tasks_mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) break;
    tasks.clear();
  }
  // Plugins go before the reaper so their monitors collect them first.
  plugins_.reset();
  server_.reset();
  reaper_.reset();
}

void InitSystem::SetAgentCore(std::shared_ptr<AgentCore> core) {
  core_ = core;
  // The server already holds handler_, so the core can be supplied after construction and still
  // receive what the server forwards.
  handler_->SetCore(std::move(core));
}

void InitSystem::SetConfigPath(std::string path) { configPath_ = std::move(path); }

void InitSystem::spawnTask(std::function<void()> fn) {
  std::lock_guard lock(tasks_mu_);
  // A finished task keeps its entry until the destructor joins it.
  tasks_.emplace_back([fn = std::move(fn)] { fn(); });
}

// Blocks the calling thread until Stop completes, so Stop has to come from another thread, usually
// the task spawned for a signal. A component that fails to start returns its error at once.
Status InitSystem::Start() {
  const pid_t pid = ::getpid();
  logger_->Info("Starting Vembrio Agent Init System (PID {})", pid);
  if (pid == 1) {
    logger_->Info("Running as PID 1 (init process)");
  } else {
    logger_->Info("Running as PID {} (not init process)", pid);
  }

  if (!signals_.control) {
    auto control = platform::SignalWaiter::Make({SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2});
    if (!control) return Fail(platform::Wrap("failed to route signals", control.error()));
    signals_.control = std::move(*control);
  }
  platform::SignalWaiter* waiter = signals_.control.get();
  // Ends the loop's long wait as soon as ctx_ is cancelled. The callback holds a bare pointer to
  // the waiter, so it is removed again before Start returns.
  const uint64_t wake = ctx_.OnDone([waiter] { waiter->Wake(); });

  // Counted before the thread starts; counting inside it could let Stop find the group empty and
  // not wait for it.
  group_.Add();
  spawnTask([this] {
    reaper_->Start();
    group_.Done();
  });

  logger_->Info("Starting agent core...");
  if (core_) {
    if (auto st = core_->Start(serviceCtx_); !st) return Fail(platform::Wrap("failed to start agent core", st.error()));
  } else {
    logger_->Warn("Agent core not set - init system will run without core");
  }

  logger_->Info("Starting server manager...");
  if (!config_.Server.UnixPath.empty()) {
    if (auto st = platform::MakeSocketFolder(config_.Server.UnixPath); !st) {
      return Fail(platform::Wrap("failed to start server manager", st.error()));
    }
  }
  if (auto st = server_->Start(serviceCtx_); !st) {
    return Fail(platform::Wrap("failed to start server manager", st.error()));
  }

  logger_->Info("Starting plugin manager...");
  if (auto st = plugins_->Start(); !st) return Fail(platform::Wrap("failed to start plugin manager", st.error()));

  // The loop starts last, so signals are acted on only once all components are up.
  group_.Add();
  spawnTask([this] {
    signalHandlingLoop();
    group_.Done();
  });
  logger_->Info("Init system started successfully");

  stop_done_.Wait();
  ctx_.RemoveOnDone(wake);
  return Ok();
}

void InitSystem::signalHandlingLoop() {
  while (!ctx_.Done()) {
    auto sig = signals_.control->Wait(std::chrono::hours(1));
    // Checked again after the wait, since the wake-up may be the shutdown itself; a signal taken
    // at that moment is dropped.
    if (ctx_.Done()) return;
    if (sig) handleSignal(*sig);
  }
}

void InitSystem::handleSignal(int sig) {
  logger_->Info("Received signal: {}", Describe(sig));
  switch (sig) {
    case SIGTERM:
    case SIGINT:
      logger_->Info("Initiating graceful shutdown...");
      // Only the first request starts a shutdown; repeated signals return here.
      if (stopping_.exchange(true)) return;
      // Stop waits for group_, which counts this very loop, so calling it here would block until
      // the deadline. The task is left out of the group for the same reason.
      spawnTask([this] {
        if (auto st = Stop(); !st) logger_->Error("Shutdown failed: {}", st.error());
      });
      return;
    case SIGHUP:
      logger_->Info("SIGHUP received - reloading configuration");
      // A reload may take up to its own timeout; on a separate thread it does not keep the loop
      // from seeing a SIGTERM.
      spawnTask([this] { reloadConfiguration(); });
      return;
    default:
      if (!handlePlatformSignal(sig)) logger_->Debug("Ignoring signal: {}", Describe(sig));
  }
}

bool InitSystem::handlePlatformSignal(int sig) {
  if (sig == SIGUSR1) {
    logger_->Info("Received SIGUSR1 - triggering log rotation");
    return false;
  }
  if (sig == SIGUSR2) {
    logger_->Info("Received SIGUSR2 - reloading configuration");
    spawnTask([this] { reloadConfiguration(); });
    return true;
  }
  return false;
}

void InitSystem::reloadConfiguration() {
  logger_->Info("Starting configuration reload...");
  if (configPath_.empty()) {
    logger_->Error("Configuration path not set - cannot reload");
    return;
  }
  if (!core_) {
    logger_->Error("Agent core not set - cannot reload configuration");
    return;
  }
  // Bounded by its own timeout and not tied to ctx_, so a shutdown that begins meanwhile does not
  // cancel it.
  auto [ctx, cancel] = platform::Context::WithTimeout(platform::Context::Background(), config::ReloadTimeout);
  auto st = core_->ReloadConfig(ctx, configPath_);
  cancel();
  if (!st) {
    logger_->Error("Configuration reload failed: {}", st.error());
    return;
  }
  logger_->Info("Configuration reloaded successfully");
  logger_->Info("Note: Plugin configuration changes require plugin restart");
}

// Runs once: a second caller waits on the mutex and then gets the stored result. An error in one
// component is collected and the next is still stopped.
Status InitSystem::Stop() {
  std::lock_guard once(stop_mu_);
  if (stop_result_) return *stop_result_;
  stopping_ = true;

  logger_->Info("Stopping init system...");
  const platform::Duration timeout = config::EffectiveShutdownTimeout(config_.ShutdownTimeout);
  auto [shutdownCtx, cancelShutdown] = platform::Context::WithTimeout(platform::Context::Background(), timeout);
  cancel_();

  std::vector<Error> errors;
  logger_->Info("Stopping plugin manager...");
  // Plugins get a third of the time so that the rest is not starved: of 30s they may use 10s,
  // which leaves 20s of the shared deadline for the server, the core and the final wait.
  if (auto st = plugins_->Stop(timeout / 3); !st) {
    errors.push_back(platform::Wrap("plugin manager shutdown error", st.error()));
  }
  logger_->Info("Stopping server manager...");
  if (auto st = server_->Stop(shutdownCtx); !st) {
    errors.push_back(platform::Wrap("server manager shutdown error", st.error()));
  }
  logger_->Info("Stopping agent core...");
  if (core_) {
    if (auto st = core_->Stop(shutdownCtx); !st) {
      errors.push_back(platform::Wrap("agent core shutdown error", st.error()));
    }
  }
  // Only now: the core runs under this context, and ending it earlier would
  // cut off a delivery that the core's stop lets finish within the deadline.
  cancelService_();
  // Waits for the reaper task and the signal loop, which were told to end when ctx_ was cancelled
  // above.
  if (!group_.Wait(shutdownCtx)) {
    logger_->Warn("Shutdown timeout reached");
    errors.emplace_back("shutdown timeout");
  } else {
    logger_->Info("All components stopped successfully");
  }
  cancelShutdown();

  Status result = Ok();
  if (!errors.empty()) {
    for (const auto& e : errors) logger_->Error("Shutdown error: {}", e);
    result = Fail(platform::Errorf("encountered {} shutdown errors", errors.size()));
  } else {
    logger_->Info("Init system stopped successfully");
  }
  // Result and exit code are stored before the event fires, because Start returns on it and its
  // caller may read them right away.
  stop_result_ = result;
  exit_code_ = result ? 0 : 1;
  stop_done_.Fire();
  return result;
}

std::unique_ptr<InitSystem> NewInitSystem(InitConfig config, InitSystem::Options options) {
  return std::make_unique<InitSystem>(std::move(config), std::move(options));
}

}  // namespace vembrio::init
