#include "agent/cmd/agent/normal_mode.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "agent/cmd/agent/vars_endpoint.hpp"
#include "agent/shared/config/secrets.hpp"
#include "agent/shared/logger/logger.hpp"
#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/log.hpp"
#include "agent/shared/version/version.hpp"

namespace vembrio::agentcmd {

namespace {

using namespace std::chrono_literals;
using platform::Context;

// Lets the next of these signals take its default effect: once a graceful
// stop has begun, a second signal ends the process at once. Every other
// thread keeps them blocked, so the kernel hands them to this one.
void stopCatching(const std::vector<int>& sigs) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : sigs) sigaddset(&set, s);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

std::string socketPathOf(const config::Config& cfg) {
  return cfg.LocalServer.Unix.Path.empty() ? std::string(DefaultSocketPath) : cfg.LocalServer.Unix.Path;
}

// The variables endpoint as the configuration asks for it: started when
// metrics are enabled, moved when its address changes, stopped when they are
// disabled. A reload passes through here as the start does.
class VarsEndpoint {
 public:
  VarsEndpoint(std::vector<std::string> cmdline, logger::LoggerPtr log)
      : cmdline_(std::move(cmdline)), log_(std::move(log)) {}

  void Apply(const config::MetricsConfig& m, const std::string& node) {
    if (m != running_) {
      server_.reset();
      if (m.Enabled) {
        if (!vars_) vars_ = std::make_shared<AgentVars>(cmdline_, node);
        server_ = StartVarsEndpoint(m.Address, m.Path, vars_, log_);
      } else {
        log_->Debug("Metrics server is disabled in configuration");
      }
      running_ = m;
    }
    if (vars_) vars_->SetNode(node);
  }

 private:
  const std::vector<std::string> cmdline_;
  const logger::LoggerPtr log_;
  config::MetricsConfig running_;
  std::shared_ptr<AgentVars> vars_;
  std::unique_ptr<platform::HttpServer> server_;
};

platform::Result<LoadedConfiguration> loadRegistrationConfig(const AgentOptions& opts) {
  platform::log::Print("Using registration-based configuration system");
  // The service address and identity file are the built-in ones unless the
  // environment names others (private deployments, tests).
  auto loaded = config::LoadAgentConfigWithRegistration(opts.ConfigPath, opts.SecretsPath,
                                                        config::ServiceURLFromEnvironment(),
                                                        config::IdentityFileFromEnvironment());
  if (!loaded) return platform::Fail(loaded.error());
  platform::log::Printf("Agent registered with UUID: {}", loaded->manager->GetCurrentIdentity().UUID);
  return LoadedConfiguration{std::move(loaded->config), std::move(loaded->manager)};
}

}  // namespace

std::vector<int> NormalModeSignals() { return {SIGINT, SIGTERM, SIGHUP, SIGQUIT}; }

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGQUIT: return "quit";
    case SIGHUP: return "hangup";
    default: return fmt::format("signal {}", sig);
  }
}

platform::Result<config::Config> loadLegacyConfig(const std::string& configPath) {
  auto cfg = config::LoadConfig(configPath);
  if (!cfg) return platform::Fail(cfg.error());
  const config::AgentConfig flat = cfg->ToAgentConfig();
  if (flat.APIKey.empty() || flat.APIKey == "your-actual-api-key-here" || flat.APIKey == "your-api-key-here") {
    return platform::Fail(platform::Errorf("API key is not configured. Please update {}", configPath));
  }
  return config::ConvertLegacyConfig(config::ToLegacyAgentConfig(flat));
}

platform::Result<LoadedConfiguration> loadAgentConfiguration(const AgentOptions& opts) {
  if (auto st = config::CheckConfigFileSecrecy(opts.ConfigPath); !st) return platform::Fail(st.error());
  if (config::IsRegistrationEnabled()) return loadRegistrationConfig(opts);
  platform::log::Print("Using legacy configuration system");
  auto cfg = loadLegacyConfig(opts.ConfigPath);
  if (!cfg) return platform::Fail(cfg.error());
  return LoadedConfiguration{std::move(*cfg), nullptr};
}

int runAsNormalAgent(const AgentOptions& opts, std::vector<std::string> cmdline,
                     platform::SignalWaiter& signals) {
  auto loaded = loadAgentConfiguration(opts);
  if (!loaded) platform::log::Fatalf("Failed to load configuration: {}", loaded.error());
  config::Config cfg = std::move(loaded->Config);
  std::unique_ptr<config::ConfigManager> manager = std::move(loaded->Manager);

  auto log = logger::GetGlobalLogger();
  const std::string socketPath = socketPathOf(cfg);
  log->Info("Starting {} v{}", ProgramTitle, version::Full());
  log->Info("Unix socket: {}", socketPath);
  if (!cfg.ServerURL.empty()) {
    log->Info("Backend: {} (configured)", cfg.ServerURL);
  } else {
    log->Info("Backend: Using auto-discovery");
  }
  log->Info("Hostname: {}", cfg.Hostname);

  auto [mainCtx, cancelMain] = Context::WithCancel(Context::Background());

  VarsEndpoint vars(std::move(cmdline), log);
  if (cfg.Metrics.Enabled) {
    vars.Apply(cfg.Metrics, cfg.Hostname);
  } else {
    log->Debug("Metrics server is disabled in configuration");
  }

  const platform::Duration shutdownTimeout = config::EffectiveShutdownTimeout(cfg.ShutdownTimeout);
  agent::CoreOptions coreOptions;
  if (manager) {
    // A reload builds the record as the start did: the file with the secrets
    // file and the identity laid over it, so a file that leaves the key to
    // the secrets file reloads and the identity's tags stay.
    coreOptions.ConfigLoader = [m = manager.get()](std::string_view) { return m->Reload(); };
  }
  auto core = agent::NewCore(std::move(cfg), std::move(coreOptions));
  if (!core) platform::log::Fatalf("Failed to create agent core: {}", core.error());
  vars.Apply((*core)->GetConfig().Metrics, (*core)->GetConfig().Hostname);

  // Checked before the core starts taking entries, so the exit cannot strand
  // a batch in flight.
  if (opts.ForceConfigRefresh) {
    platform::log::Fatal("Force config refresh not available - remote config removed from MVP");
  }

  if (auto ok = (*core)->Start(mainCtx); !ok) platform::log::Fatalf("Failed to start agent core: {}", ok.error());
  platform::log::Printf("Agent is running. Listening on Unix socket: {}", socketPath);

  // The signal task runs here; the main task has nothing else to do while it waits.
  bool forced = false;
  for (;;) {
    const std::optional<int> sig = signals.Wait(std::chrono::hours(1));
    if (!sig) continue;
    if (*sig == SIGHUP) {
      log->Info("Received SIGHUP - reloading configuration");
      auto [rctx, cancelReload] = Context::WithTimeout(Context::Background(), config::ReloadTimeout);
      if (auto ok = (*core)->ReloadConfig(rctx, opts.ConfigPath); !ok) {
        log->Error("Configuration reload failed: {}", ok.error());
      } else {
        log->Info("Configuration reloaded successfully");
        const config::Config now = (*core)->GetConfig();
        vars.Apply(now.Metrics, now.Hostname);
      }
      cancelReload();
      continue;
    }
    platform::log::Printf("Received signal: {}. Starting graceful shutdown...", SignalName(*sig));
    stopCatching(NormalModeSignals());
    // The core's context stays live through its stop: ending it first would
    // cut off a delivery that the stop lets finish within its deadline.
    log->Info("Starting graceful shutdown (timeout: {})...", shutdownTimeout);
    log->Info("Stopping agent core...");
    auto [sctx, cancelStop] = Context::WithTimeout(Context::Background(), shutdownTimeout);
    if (auto ok = (*core)->Stop(sctx); !ok) {
      log->Error("Shutdown error: {}", platform::Wrap("core shutdown error", ok.error()));
      forced = true;
    }
    cancelStop();
    log->Info("Graceful shutdown completed");
    break;
  }

  cancelMain();
  if (manager) {
    if (auto ok = manager->Stop(); !ok) platform::log::Printf("Error stopping config manager: {}", ok.error());
  }
  if (forced) {
    // The stop ran out of time with tasks still busy (a delivery waiting on a
    // slow backend, say). The queue is already closed and on disk; joining
    // those tasks could hold the process well past its deadline.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace vembrio::agentcmd
