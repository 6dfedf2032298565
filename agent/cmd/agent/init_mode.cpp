#include "agent/cmd/agent/init_mode.hpp"

#include <cstdio>
#include <memory>

#include "agent/pkg/agent/core.hpp"
#include "agent/shared/init/agent_core.hpp"
#include "agent/shared/logger/logger.hpp"
#include "agent/shared/platform/log.hpp"
#include "agent/shared/version/version.hpp"

namespace vembrio::agentcmd {

namespace {

using platform::Fail;

constexpr std::string_view kTitle = "Vembrio Agent";

// Lets init mode drive the core and pass its intake server's entries to the
// core's own sealing handler.
class CoreAdapter final : public init::AgentCore {
 public:
  explicit CoreAdapter(std::unique_ptr<agent::Core> core) : core_(std::move(core)) {}

  platform::Status ReloadConfig(const platform::Context& ctx, std::string_view path) override {
    return core_->ReloadConfig(ctx, path);
  }
  platform::Status SendLog(const platform::Context& ctx, const models::LogEnvelope& e) override {
    return core_->SendLog(ctx, e);
  }
  platform::Status SendLogBatch(const platform::Context& ctx, const std::vector<models::LogEnvelope>& es) override {
    return core_->SendLogBatch(ctx, es);
  }
  platform::Status Start(const platform::Context& ctx) override { return core_->Start(ctx); }
  platform::Status Stop(const platform::Context& ctx) override { return core_->Stop(ctx); }
  std::shared_ptr<server::LogHandler> LogHandler() const override { return core_->LogHandler(); }

 private:
  std::unique_ptr<agent::Core> core_;
};

}  // namespace

bool ChooseInitMode(bool initOption, int argc, const char* const* argv) {
  if (initOption) return true;
  std::vector<std::string> args(argv, argv + argc);
  return init::ShouldActAsInit(args);
}

agent::CoreOptions InitCoreOptions(const init::InitConfig& started) {
  agent::CoreOptions options;
  // A reload reads the file the start read with the reader that read it: an
  // init document through the agent file's reader would lose its settings
  // and call every init-only key unknown.
  options.ConfigLoader = [started](std::string_view) { return init::ReloadCoreAgentConfig(started); };
  return options;
}

platform::Result<init::InitConfig> loadInitConfig(const std::string& configOption) {
  return init::LoadInitConfigForOption(configOption);
}

platform::Result<int> runAsInitSystem(const std::string& configOption, init::InitSignals signals) {
  std::printf("Starting %s v%s in Init Mode\n", std::string(kTitle).c_str(), version::Full().c_str());
  std::fflush(stdout);

  auto cfg = loadInitConfig(configOption);
  if (!cfg) return Fail(platform::Wrap("failed to load init configuration", cfg.error()));

  auto log = logger::GetGlobalLogger();
  log->SetLevel(logger::LogLevelInfo);
  log->Info("Starting {} v{} in Init Mode", kTitle, version::Full());
  // Said at every start: an agent file read as an init document keeps
  // neither its queue file nor its socket, and this is where to see it.
  log->Info("Unix socket: {}", cfg->Server.UnixPath);
  log->Info("Queue file: {}", cfg->Agent.Queue.DatabasePath.empty() ? std::string(config::DefaultQueueDatabasePath)
                                                                    : cfg->Agent.Queue.DatabasePath);
  if (!cfg->Agent.ServerURL.empty()) {
    log->Info("Backend: {} (configured)", cfg->Agent.ServerURL);
  } else {
    log->Info("Backend: Using auto-discovery");
  }
  log->Info("Hostname: {}", cfg->Agent.Hostname);
  log->Info("Plugins configured: {}", cfg->Plugins.size());

  init::InitSystem::Options options;
  options.signals = std::move(signals);
  auto sys = init::NewInitSystem(*cfg, std::move(options));

  // One server per socket: when the agent file's socket is also the init
  // system's (the fallback to an agent configuration file), the init system's
  // server takes it and the core starts none of its own.
  config::Config agentCfg = init::CoreAgentConfig(*cfg);
  if (!agentCfg.LocalServer.Unix.Path.empty()) log->Info("Agent socket: {}", agentCfg.LocalServer.Unix.Path);
  auto core = agent::NewCore(std::move(agentCfg), InitCoreOptions(*cfg));
  if (!core) return Fail(platform::Wrap("failed to create agent core", core.error()));
  sys->SetAgentCore(std::make_shared<CoreAdapter>(std::move(*core)));
  // The file the start read, which a search may have found elsewhere than
  // the option names.
  sys->SetConfigPath(cfg->Source.Path.empty() ? configOption : cfg->Source.Path);

  if (auto st = sys->Start(); !st) return Fail(st.error());
  const int code = sys->ExitCode();
  sys.reset();  // joins every task before the program ends
  return code;
}

int RunInitMode(const std::string& configOption) {
  auto signals = init::MakeInitSignals();
  if (!signals) platform::log::Fatalf("Init system failed: {}", signals.error());
  auto code = runAsInitSystem(configOption, std::move(*signals));
  if (!code) platform::log::Fatalf("Init system failed: {}", code.error());
  return *code;
}

}  // namespace vembrio::agentcmd
