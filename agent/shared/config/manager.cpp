/*
 * Assembles the agent's configuration from its layers and keeps what is needed to build it again.
 * At start-up the secrets are loaded for their API key, then the manager reads the base file,
 * registers, merges the secrets over the base and writes the identity in last. A reload runs the
 * same build on freshly read files with the identity held since start-up, so Initialize must have
 * succeeded first. Failures come back as results that carry their cause.
 */
#include "agent/shared/config/manager.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace vembrio::config {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

// The name is copied into a string because getenv needs a terminating NUL, which a string_view
// does not promise. An unset variable and one set to nothing both give "".
std::string Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

std::string ServiceURLFromEnvironment() { return Getenv(ServiceURLEnv); }
std::string IdentityFileFromEnvironment() { return Getenv(IdentityFileEnv); }

// With prefix "edge" and host "web1" the result is "edge-web1"; if the host name cannot be had it
// is "edge-unknown".
std::string generateNodeID(std::string_view prefix) {
  std::string host = SystemHostname();
  if (host.empty()) host = "unknown";
  if (prefix.empty()) return host;
  return fmt::format("{}-{}", prefix, host);
}

// ---- merger -----------------------------------------------------------------

ConfigMerger::ConfigMerger() : log_(logger::GetGlobalLogger()->WithPrefix("CONFIG-MERGER")) {}

Result<Config> ConfigMerger::MergeConfigurations(Config* base, const OperationalConfig* op,
                                                 const SecretsFile* secrets) const {
  log_->Debug("Merging configurations from multiple sources");
  // Declared outside the branch because `base` may point at it until the function returns.
  Config defaults;
  if (base == nullptr) {
    defaults = DefaultConfig();
    base = &defaults;
  }
  Config& c = *base;

  if (op != nullptr) {
    log_->Debug("Applying operational configuration");
    if (!op->Agent.LogLevel.empty()) {
      log_->Debug("Setting log level: {}", op->Agent.LogLevel);
      // A level that cannot be applied is worth a warning only; the rest of the layer still goes
      // in.
      if (auto st = applyLogLevel(op->Agent.LogLevel); !st) log_->Warn("Failed to apply log level: {}", st.error());
    }
    // A host name already in the base wins over the prefix.
    if (!op->Agent.NodeIDPrefix.empty() && c.Hostname.empty()) c.Hostname = generateNodeID(op->Agent.NodeIDPrefix);
    for (const auto& [k, v] : op->Agent.Tags) c.Tags[k] = v;

    // In these fields zero, a negative number or an empty string means "not set". With a base
    // queue size of 500, an operational 0 keeps 500 and 800 replaces it.
    if (op->Batch.FlushInterval > Duration{}) c.Batch.FlushInterval = op->Batch.FlushInterval;
    if (op->Batch.MaxBatchWait > Duration{}) c.Batch.MaxBatchWait = op->Batch.MaxBatchWait;
    if (op->Batch.MaxRetries > 0) c.Batch.MaxBatchRetries = op->Batch.MaxRetries;
    if (op->Queue.Size > 0) c.Queue.Size = op->Queue.Size;
    if (op->Queue.MaxMemoryUsage > 0) c.Queue.MaxMemoryUsage = DataSize(op->Queue.MaxMemoryUsage);
    if (!op->Queue.DatabasePath.empty()) c.Queue.DatabasePath = op->Queue.DatabasePath;
    if (!op->Queue.Type.empty()) c.Queue.Type = op->Queue.Type;
    if (op->Health.CheckInterval > Duration{}) c.HealthCheck.Interval = op->Health.CheckInterval;
    if (op->Health.CheckTimeout > Duration{}) c.HealthCheck.Timeout = op->Health.CheckTimeout;

    // The flag can only switch limiting on: false leaves the base's setting alone, and limits the
    // base already has are kept.
    if (op->Features.RateLimiting) {
      if (!c.RateLimit) c.RateLimit = RateLimitConfig{true, 1000, 2000, ""};
      c.RateLimit->Enabled = true;
    }
    // Runs after the feature flag so that the explicit section wins: with the flag true and
    // Enabled false here, limiting ends up off. The figures are copied without a test for zero.
    if (op->RateLimit) {
      if (!c.RateLimit) c.RateLimit = RateLimitConfig{};
      c.RateLimit->Enabled = op->RateLimit->Enabled;
      c.RateLimit->MaxLogsPerSecond = op->RateLimit->MaxLogsPerSecond;
      c.RateLimit->Burst = op->RateLimit->Burst;
      c.RateLimit->Action = op->RateLimit->Action;
    }
    // A copy of its own, so the record does not depend on how long the caller keeps `op`.
    c.LastOperationalConfig = std::make_shared<const OperationalConfig>(*op);
    c.LastOperationalUpdate = platform::Now();
  }

  // Placed after the operational layer so that a local tag replaces an operational one with the
  // same key.
  if (secrets != nullptr && secrets->LocalOverrides) {
    const auto& lo = *secrets->LocalOverrides;
    log_->Debug("Applying local overrides");
    if (!lo.LogLevel.empty()) {
      log_->Debug("Applying local log level override: {}", lo.LogLevel);
      (void)applyLogLevel(lo.LogLevel);
    }
    for (const auto& [k, v] : lo.Tags) {
      c.Tags[k] = v;
      log_->Debug("Applied local tag override: {}={}", k, v);
    }
    for (const auto& [name, on] : lo.Features) {
      log_->Debug("Local feature override: {}={}", name, on);
      // This can switch an existing rate limit on or off but does not create one. Other feature
      // names are logged and change nothing.
      if (name == "rate_limiting" && c.RateLimit) c.RateLimit->Enabled = on;
    }
  }

  if (secrets != nullptr) {
    log_->Debug("Applying secrets configuration");
    const auto& s = secrets->Secrets;
    // An empty secret leaves the base's value standing. The log lines say which secret was
    // applied, not its value.
    if (!s.APIKey.empty()) {
      c.APIKey = s.APIKey;
      log_->Debug("Applied API key from secrets");
    }
    if (!s.ProxyUsername.empty()) {
      c.Proxy.Username = s.ProxyUsername;
      log_->Debug("Applied proxy username from secrets");
    }
    if (!s.ProxyPassword.empty()) {
      c.Proxy.Password = s.ProxyPassword;
      log_->Debug("Applied proxy password from secrets");
    }
  }

  log_->Info("Configuration merge complete");
  return c;
}

// ---- manager ----------------------------------------------------------------

ConfigManager::ConfigManager(ConfigManagerSettings settings)
    : ConfigManager(std::move(settings), platform::Context::WithCancel(platform::Context::Background())) {}

// WithCancel returns the context and its cancel function as one pair; delegating to this
// constructor lets both halves of a single call be moved into separate members.
ConfigManager::ConfigManager(ConfigManagerSettings settings, std::pair<platform::Context, platform::CancelFunc> ctx)
    : settings_(std::move(settings)),
      ctx_(std::move(ctx.first)),
      cancel_(std::move(ctx.second)),
      log_(logger::GetGlobalLogger()->WithPrefix("CONFIG-MANAGER")) {}

// Covers a manager dropped without Stop, as happens when Initialize fails in
// LoadAgentConfigWithRegistration.
ConfigManager::~ConfigManager() {
  if (cancel_) cancel_();
}

Result<Config> ConfigManager::loadBase() const {
  if (settings_.BaseConfigFile.empty()) {
    log_->Info("Using default base configuration");
    return DefaultConfig();
  }
  auto loaded = LoadBaseConfig(settings_.BaseConfigFile);
  if (!loaded) {
    log_->Error("Failed to load base config from {}: {}", settings_.BaseConfigFile, loaded.error());
    return Fail(platform::Wrapf(loaded.error(), "failed to load base config from {}", settings_.BaseConfigFile));
  }
  return loaded;
}

// `base` is taken by value because the merge changes it in place; Initialize passes baseConfig_,
// which must stay free of secrets and identity tags.
Result<Config> ConfigManager::build(Config base) const {
  // Read anew on each build, so a reload picks up an edited secrets file.
  auto secrets = LoadSecretsConfig(settings_.SecretsFile);
  if (!secrets) return Fail(platform::Wrap("failed to load secrets", secrets.error()));
  auto result = ConfigMerger().MergeConfigurations(&base, nullptr, &*secrets);
  if (!result) return Fail(result.error());
  Config cfg = std::move(*result);

  // Set after the merge, so the identity's host name replaces one from the base file.
  cfg.Hostname = identity_.Hostname;
  cfg.Tags["agent_uuid"] = identity_.UUID;
  cfg.Tags["environment"] = identity_.Environment;
  cfg.Tags["region"] = identity_.Region;
  // Applied last, so an identity tag named "region" would replace even the value set just above.
  if (identity_.Tags) {
    for (const auto& [k, v] : *identity_.Tags) cfg.Tags[k] = v;
  }
  return cfg;
}

Result<Config> ConfigManager::Initialize() {
  log_->Info("Initializing configuration manager");

  // The base file is read before the backend is contacted: a file that does
  // not load stops the start with its cause, and an agent that cannot run
  // should not register first.
  auto base = loadBase();
  if (!base) return Fail(base.error());
  baseConfig_ = std::move(*base);

  registrationManager_ = std::make_unique<RegistrationManager>(settings_.APIKey, settings_.ServerURL,
                                                               settings_.IdentityFile, settings_.HttpOptions);
  auto identity = registrationManager_->EnsureRegistered(ctx_);
  if (!identity) return Fail(platform::Wrap("agent registration failed", identity.error()));
  // Has to be stored before build runs, since build takes the host name and tags from it.
  identity_ = std::move(*identity);
  log_->Info("Agent registered with UUID: {}", identity_.UUID);

  configMerger_ = std::make_unique<ConfigMerger>();
  auto cfg = build(baseConfig_);
  if (!cfg) return Fail(platform::Wrap("failed to build initial configuration", cfg.error()));

  log_->Info("Configuration manager initialized successfully");
  return cfg;
}

// Leaves baseConfig_ as Initialize set it; the newly read base goes only into the returned
// configuration.
Result<Config> ConfigManager::Reload() const {
  auto base = loadBase();
  if (!base) return Fail(base.error());
  return build(std::move(*base));
}

Status ConfigManager::Stop() {
  log_->Info("Stopping configuration manager");
  if (cancel_) cancel_();
  log_->Info("Configuration manager stopped");
  return platform::Ok();
}

AgentIdentity ConfigManager::GetCurrentIdentity() const { return identity_; }

Result<RegistrationLoadResult> LoadAgentConfigWithRegistration(std::string_view configFile,
                                                               std::string_view secretsFile,
                                                               std::string_view serverAddress,
                                                               std::string_view identityFile,
                                                               platform::HttpClientOptions httpOptions) {
  // Loaded here because registration needs the API key before the manager exists. The manager's
  // build reads the file again for the merge.
  auto secrets = LoadSecretsConfig(secretsFile);
  if (!secrets) return Fail(platform::Wrap("failed to load secrets", secrets.error()));

  ConfigManagerSettings settings;
  settings.ServerURL = serverAddress.empty() ? std::string(DefaultServiceURL) : std::string(serverAddress);
  settings.APIKey = secrets->Secrets.APIKey;
  settings.IdentityFile = identityFile.empty() ? std::string(DefaultIdentityFile) : std::string(identityFile);
  settings.BaseConfigFile = std::string(configFile);
  settings.SecretsFile = std::string(secretsFile);
  settings.HttpOptions = std::move(httpOptions);

  // Held by pointer because ConfigManager can be neither copied nor moved, yet has to be handed to
  // the caller along with the configuration.
  auto manager = std::make_unique<ConfigManager>(std::move(settings));
  auto cfg = manager->Initialize();
  if (!cfg) return Fail(platform::Wrap("failed to initialize config manager", cfg.error()));
  return RegistrationLoadResult{std::move(*cfg), std::move(manager)};
}

}  // namespace vembrio::config
