// Configuration layers and the configuration manager of registration mode.
//
// In registration mode the agent's configuration is assembled from layers,
// each laid over the one before: the base configuration file, an optional
// operational layer, the local overrides of the secrets file and the secrets
// themselves. The identity from registration then sets the host name and adds
// the tags "agent_uuid", "environment" and "region" (and the identity's own
// tags). A base file that cannot be read or is invalid stops start-up with
// the file and the cause named; only when no file is named do the defaults
// serve as the base.
//
// LoadAgentConfigWithRegistration is the entry the agent's start-up calls.
// ConfigMerger is stateless and may be used from any thread (merging changes
// the process-wide log level when a layer names one). ConfigManager is made
// and initialised once from one thread; Stop may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/shared/config/config.hpp"
#include "agent/shared/config/identity.hpp"
#include "agent/shared/config/registration.hpp"
#include "agent/shared/config/secrets.hpp"
#include "agent/shared/logger/logger.hpp"
#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/time.hpp"
#include "sdk/pkg/discovery/settings.hpp"

namespace vembrio::config {

// The backend service's base address: the only address registration uses.
// The agent's entry passes no address of its own, so this is where agents
// register unless ServiceURLEnv names another (private deployments, tests).
inline constexpr std::string_view DefaultServiceURL = sdk::discovery::DefaultServiceURL;
inline constexpr std::string_view ServiceURLEnv = "VEMBRIO_SERVICE_URL";
// Replaces DefaultIdentityFile when set (tests, hosts that keep state elsewhere).
inline constexpr std::string_view IdentityFileEnv = "VEMBRIO_IDENTITY_FILE";

// The values of the two variables above, "" when unset.
std::string ServiceURLFromEnvironment();
std::string IdentityFileFromEnvironment();

struct OperationalAgentConfig {
  std::string LogLevel;      // "log_level"
  std::string NodeIDPrefix;  // "node_id_prefix"
  std::string Environment;   // "environment"
  std::string Region;        // "region"
  std::map<std::string, std::string> Tags;  // "tags"
};

struct OperationalBatchConfig {
  int Size = 0;                 // "size"
  Duration FlushInterval;       // "flush_interval"
  Duration MaxBatchWait;        // "max_batch_wait"
  int MaxRetries = 0;           // "max_retries"
  std::string CompressionType;  // "compression_type"
};

struct OperationalQueueConfig {
  int Size = 0;                 // "size"
  int64_t MaxMemoryUsage = 0;   // "max_memory_usage"
  std::string DatabasePath;     // "database_path"
  std::string Type;             // "type"
};

struct OperationalHealthConfig {
  Duration CheckInterval;  // "check_interval"
  Duration CheckTimeout;   // "check_timeout"
};

struct OperationalFeatures {
  bool RateLimiting = false;     // "rate_limiting"
  bool Aggregation = false;      // "aggregation"
  bool SamplingEnabled = false;  // "sampling_enabled"
};

struct OperationalMetadata {
  std::string Version;      // "version"
  std::string Description;  // "description"
  std::string CreatedBy;    // "created_by"
  std::string UpdatedBy;    // "updated_by"
  platform::Time CreatedAt{};  // "created_at"
  platform::Time UpdatedAt{};  // "updated_at"
};

struct OperationalConfig {
  OperationalAgentConfig Agent;           // "agent"
  OperationalBatchConfig Batch;           // "batch"
  OperationalQueueConfig Queue;           // "queue"
  OperationalHealthConfig Health;         // "health"
  OperationalFeatures Features;           // "features"
  std::optional<RateLimitConfig> RateLimit;  // "rate_limit"
  OperationalMetadata Metadata;           // "metadata"
};

// The system's host name ("unknown" when it cannot be had), behind the
// prefix and a "-" when the prefix is not empty.
std::string generateNodeID(std::string_view prefix);

class ConfigMerger {
 public:
  ConfigMerger();

  // Lays the operational layer, the local overrides and the secrets over
  // `base` (DefaultConfig when null), in that order. `base` is changed in
  // place and returned; the result is not validated again. Never fails.
  platform::Result<Config> MergeConfigurations(Config* base, const OperationalConfig* operational,
                                               const SecretsFile* secrets) const;

 private:
  logger::LoggerPtr log_;
};

struct ConfigManagerSettings {
  std::string ServerURL;       // the backend address for registration
  std::string APIKey;
  std::string IdentityFile;
  std::string BaseConfigFile;
  std::string SecretsFile;
  // For tests: how the registration requests are sent.
  platform::HttpClientOptions HttpOptions = RegistrationManager::DefaultHttpOptions();
};

class ConfigManager {
 public:
  explicit ConfigManager(ConfigManagerSettings settings);
  ~ConfigManager();
  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;

  // Loads the base file, registers (or greets) the backend and merges the
  // layers. Errors: "failed to load base config from %s: %w", "agent
  // registration failed: %w", "failed to build initial configuration: %w"
  // around "failed to load secrets: %w".
  platform::Result<Config> Initialize();
  // The configuration as Initialize built it, from the files as they are
  // now: the base file, the secrets file and the identity already held (no
  // request to the backend). For a reload. Errors: "failed to load base
  // config from %s: %w", "failed to load secrets: %w". Call from one thread.
  platform::Result<Config> Reload() const;
  // Cancels the manager's context (ending a registration request in flight);
  // the manager does nothing more afterwards. Never fails.
  platform::Status Stop();

  AgentIdentity GetCurrentIdentity() const;

 private:
  ConfigManager(ConfigManagerSettings settings, std::pair<platform::Context, platform::CancelFunc> ctx);
  // The base file, or the defaults when none is named.
  platform::Result<Config> loadBase() const;
  // The secrets laid over `base`, then the identity's host name and tags.
  platform::Result<Config> build(Config base) const;

  ConfigManagerSettings settings_;
  std::unique_ptr<RegistrationManager> registrationManager_;
  std::unique_ptr<ConfigMerger> configMerger_;
  AgentIdentity identity_;
  Config baseConfig_;
  platform::Context ctx_;
  platform::CancelFunc cancel_;
  logger::LoggerPtr log_;
};

struct RegistrationLoadResult {
  Config config;
  std::unique_ptr<ConfigManager> manager;
};

// Loads the secrets (which guarantees a valid API key), then makes and
// initialises a ConfigManager that registers with `serverAddress`
// (DefaultServiceURL when empty) and keeps its identity in `identityFile`
// (DefaultIdentityFile when empty). Errors: "failed to load secrets: %w",
// "failed to initialize config manager: %w".
platform::Result<RegistrationLoadResult> LoadAgentConfigWithRegistration(
    std::string_view configFile, std::string_view secretsFile, std::string_view serverAddress,
    std::string_view identityFile = "",
    platform::HttpClientOptions httpOptions = RegistrationManager::DefaultHttpOptions());

}  // namespace vembrio::config
