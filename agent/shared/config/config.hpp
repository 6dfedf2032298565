// The agent's configuration file and the record that holds it.
//
// LoadConfig checks the path, reads the YAML file in either of its two layouts
// (the flat layout, or an "agent" section with sibling sections; the keys of
// both are applied wherever they are written, and a setting given two
// different values, such as "server_url" and "agent.server_url", refuses the
// file as ambiguous), names every key it does not know in a "[Config]
// Warning:" line (with the known key probably meant), fills the
// defaults in place of empty and zero values and validates the result. A
// value that is set, even a negative one, is kept as written, except that a
// negative interval that would drive a timer (batch.flush_interval,
// health_check.interval) is refused at load, and so is a setting that
// nothing applies when it holds anything but its default (queue.type,
// queue.max_memory_usage, workers.count, autodiscovery.enabled). Settings
// that are read but change nothing are named in a "[Config] Warning:" line.
//
// Config is a plain value: copies may be read from any thread; changing one
// needs the caller's own synchronisation. The free functions are thread-safe,
// except that loading a wrapper-layout file with "log_level" changes the level
// of the process-wide logger.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/shared/platform/duration.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/time.hpp"

namespace vembrio::config {

using Duration = platform::Duration;

// Parses a duration as written in the file ("30s", "1m30s", "0"); a bare
// number other than 0 has no unit and fails with "invalid duration %q: %w".
platform::Result<Duration> ParseDurationText(std::string_view text);

// A whole number of bytes, written in the file as "512", "10KB", "10MB", ...
class DataSize {
 public:
  constexpr DataSize() = default;
  constexpr explicit DataSize(int64_t bytes) : bytes_(bytes) {}

  constexpr int64_t Bytes() const { return bytes_; }
  // "512B", "1.5KB", "1.0MB", ... up to "TB".
  std::string String() const;

  constexpr auto operator<=>(const DataSize&) const = default;

 private:
  int64_t bytes_ = 0;
};

// The text form of a byte size: an optional two-letter or "B" suffix in upper
// case, the number part read up to its first non-digit. Fails with
// "invalid data size %q: %w".
platform::Result<DataSize> ParseDataSize(std::string_view text);

struct ProxyConfig {
  bool Enabled = false;       // "enabled"
  std::string URL;            // "url"
  std::string Username;       // "username"
  std::string Password;       // "password"
  bool operator==(const ProxyConfig&) const = default;
};

struct QueueConfig {
  int Size = 0;                 // "size"
  DataSize MaxMemoryUsage;      // "max_memory_usage"
  std::string DatabasePath;     // "database_path"
  std::string Type;             // "type"
  // "free_space_reserve": room kept free beside the queue file; new entries
  // are refused below it. Unset (0): 64 MiB or 1% of the file system,
  // whichever is smaller; negative: no reserve.
  DataSize FreeSpaceReserve;
  bool operator==(const QueueConfig&) const = default;
};

struct BatchConfig {
  Duration FlushInterval;       // "flush_interval"
  Duration MaxBatchWait;        // "max_batch_wait"
  int MaxBatchRetries = 0;      // "max_batch_retries"
  std::string CompressionType;  // "compression_type"
  bool operator==(const BatchConfig&) const = default;
};

struct RetryConfig {
  int MaxRetries = 0;           // "max_retries"
  Duration InitialDelay;        // "initial_delay"
  Duration MaxDelay;            // "max_delay"
  double BackoffFactor = 0;     // "backoff_factor"
  bool ResilientMode = false;   // "resilient_mode"
  bool operator==(const RetryConfig&) const = default;
};

struct WorkerConfig {
  int Count = 0;  // "count"
  bool operator==(const WorkerConfig&) const = default;
};

struct HealthCheckConfig {
  Duration Interval;  // "interval"
  Duration Timeout;   // "timeout"
  bool operator==(const HealthCheckConfig&) const = default;
};

struct UnixConfig {
  bool Enabled = false;  // "enabled" (the socket is always served)
  std::string Path;      // "path"
  bool operator==(const UnixConfig&) const = default;
};

struct LocalServerConfig {
  UnixConfig Unix;            // "unix"
  DataSize MaxMessageSize;    // "max_message_size"
  Duration ReadTimeout;       // "read_timeout"
  Duration WriteTimeout;      // "write_timeout"
  int MaxConnections = 0;     // "max_connections"
  int BufferSize = 0;         // "buffer_size"
  int MaxBatchSize = 0;       // "max_batch_size"
  Duration FlushInterval;     // "flush_interval"
  bool operator==(const LocalServerConfig&) const = default;
};

struct MetricsConfig {
  bool Enabled = false;  // "enabled"
  std::string Address;   // "address"
  std::string Path;      // "path"
  bool operator==(const MetricsConfig&) const = default;
};

struct RateLimitConfig {
  bool Enabled = false;         // "enabled"
  int MaxLogsPerSecond = 0;     // "max_logs_per_second"
  int Burst = 0;                // "burst"
  std::string Action;           // "action"
  bool operator==(const RateLimitConfig&) const = default;
};

// Auto-discovery settings are accepted and parsed; nothing acts on them, so
// "enabled" on is refused at load.
struct DockerProviderConfig {
  bool Enabled = false;                   // "enabled"
  std::string Endpoint;                   // "endpoint"
  Duration PollInterval;                  // "poll_interval"
  std::vector<std::string> LabelFilters;  // "label_filters"
  std::vector<std::string> ImageFilters;  // "image_filters"
  bool IncludeExited = false;             // "include_exited"
  bool operator==(const DockerProviderConfig&) const = default;
};

struct KubernetesProviderConfig {
  bool Enabled = false;                     // "enabled"
  bool InCluster = false;                   // "in_cluster"
  std::string KubeconfigPath;               // "kubeconfig_path"
  std::vector<std::string> Namespaces;      // "namespaces"
  Duration PollInterval;                    // "poll_interval"
  std::vector<std::string> LabelSelectors;  // "label_selectors"
  std::vector<std::string> FieldSelectors;  // "field_selectors"
  bool operator==(const KubernetesProviderConfig&) const = default;
};

struct ProcessPattern {
  std::string Name;                           // "name"
  std::string Regex;                          // "regex"
  std::string ServiceType;                    // "service_type"
  std::map<std::string, std::string> Labels;  // "labels"
  bool operator==(const ProcessPattern&) const = default;
};

struct ProcessProviderConfig {
  bool Enabled = false;                     // "enabled"
  Duration PollInterval;                    // "poll_interval"
  std::vector<ProcessPattern> Patterns;     // "patterns"
  std::vector<std::string> IgnorePatterns;  // "ignore_patterns"
  bool operator==(const ProcessProviderConfig&) const = default;
};

struct PortConfig {
  int Port = 0;                               // "port"
  std::string Protocol;                       // "protocol"
  std::string ServiceType;                    // "service_type"
  std::string ServiceName;                    // "service_name"
  std::map<std::string, std::string> Labels;  // "labels"
  bool operator==(const PortConfig&) const = default;
};

struct NetworkProviderConfig {
  bool Enabled = false;          // "enabled"
  Duration PollInterval;         // "poll_interval"
  std::vector<PortConfig> Ports; // "ports"
  bool operator==(const NetworkProviderConfig&) const = default;
};

struct ProvidersConfig {
  DockerProviderConfig Docker;          // "docker"
  KubernetesProviderConfig Kubernetes;  // "kubernetes"
  ProcessProviderConfig Process;        // "process"
  NetworkProviderConfig Network;        // "network"
  bool operator==(const ProvidersConfig&) const = default;
};

struct ContainerListenerConfig {
  bool Enabled = false;  // "enabled"
  std::string Runtime;   // "runtime"
  std::string Endpoint;  // "endpoint"
  bool operator==(const ContainerListenerConfig&) const = default;
};

struct KubernetesListenerConfig {
  bool Enabled = false;        // "enabled"
  bool InCluster = false;      // "in_cluster"
  std::string KubeconfigPath;  // "kubeconfig_path"
  bool operator==(const KubernetesListenerConfig&) const = default;
};

struct ListenersConfig {
  ContainerListenerConfig Container;    // "container"
  KubernetesListenerConfig Kubernetes;  // "kubernetes"
  bool operator==(const ListenersConfig&) const = default;
};

struct AutoDiscoveryConfig {
  bool Enabled = false;                // "enabled"
  Duration ReconcileInterval;          // "reconcile_interval"
  std::vector<std::string> Templates;  // "templates"
  ProvidersConfig Providers;           // "providers"
  ListenersConfig Listeners;           // "listeners"
  bool operator==(const AutoDiscoveryConfig&) const = default;
};

// The operational layer laid over a loaded record by the configuration merger.
struct OperationalConfig;
// The flat record of the older configuration format (below).
struct AgentConfig;


// The defaults of the file's settings, each written once; config.cpp's
// field tables put them in place of empty and zero values.
inline constexpr Duration DefaultHTTPTimeout = std::chrono::seconds(30);
inline constexpr Duration DefaultDiscoveryTimeout = std::chrono::seconds(10);
inline constexpr int DefaultQueueSize = 10000;
inline constexpr DataSize DefaultQueueMaxMemoryUsage{104857600};
inline constexpr std::string_view DefaultQueueDatabasePath = "/var/lib/vembrio-agent/queue.db";
inline constexpr std::string_view DefaultQueueType = "sqlite";
inline constexpr Duration DefaultBatchFlushInterval = std::chrono::seconds(5);
inline constexpr Duration DefaultBatchMaxWait = std::chrono::seconds(30);
inline constexpr std::string_view DefaultCompressionType = "gzip";
inline constexpr int DefaultRetryMaxRetries = 10;
inline constexpr Duration DefaultRetryInitialDelay = std::chrono::milliseconds(100);
inline constexpr Duration DefaultRetryMaxDelay = std::chrono::seconds(60);
inline constexpr double DefaultRetryBackoffFactor = 2.0;
inline constexpr int DefaultWorkerCount = 4;
inline constexpr Duration DefaultHealthCheckInterval = std::chrono::seconds(30);
inline constexpr Duration DefaultHealthCheckTimeout = std::chrono::seconds(10);
inline constexpr std::string_view DefaultUnixSocketPath = "/var/run/vembrio-agent/agent.sock";
inline constexpr DataSize DefaultMaxMessageSize{1048576};
inline constexpr Duration DefaultLocalReadTimeout = std::chrono::seconds(30);
inline constexpr Duration DefaultLocalWriteTimeout = std::chrono::seconds(10);
inline constexpr int DefaultLocalMaxConnections = 100;
inline constexpr int DefaultLocalBufferSize = 4096;
inline constexpr int DefaultLocalMaxBatchSize = 100;
inline constexpr Duration DefaultLocalFlushInterval = std::chrono::seconds(5);
inline constexpr std::string_view DefaultMetricsAddress = ":8180";
inline constexpr std::string_view DefaultMetricsPath = "/debug/vars";

// How long a stop may take when "shutdown_timeout" is unset (or not
// positive); the one place this default is written.
inline constexpr Duration DefaultShutdownTimeout = std::chrono::seconds(30);
// How long a configuration reload may take to stop the parts it restarts.
// A fixed limit of its own, not a setting.
inline constexpr Duration ReloadTimeout = std::chrono::seconds(30);
// The configured shutdown time-out, or the default when it is not positive.
inline Duration EffectiveShutdownTimeout(Duration configured) {
  return configured > Duration() ? configured : DefaultShutdownTimeout;
}

struct Config {
  std::string APIKey;                // "api_key"
  std::string Hostname;              // "hostname"
  std::string ServerURL;             // "server_url"
  std::string PublicKeyFingerprint;  // "public_key_fingerprint"
  std::string FingerprintMode;       // "fingerprint_mode"
  Duration HTTPTimeout;              // "http_timeout"
  ProxyConfig Proxy;                 // "proxy"
  Duration DiscoveryTimeout;         // "discovery_timeout"
  QueueConfig Queue;                 // "queue"
  BatchConfig Batch;                 // "batch"
  RetryConfig Retry;                 // "retry"
  WorkerConfig Workers;              // "workers"
  HealthCheckConfig HealthCheck;     // "health_check"
  Duration ShutdownTimeout;          // "shutdown_timeout"
  LocalServerConfig LocalServer;     // "local_server"
  MetricsConfig Metrics;             // "metrics"
  std::map<std::string, std::string> Tags;     // "tags"
  std::optional<RateLimitConfig> RateLimit;    // "rate_limit"
  std::optional<AutoDiscoveryConfig> AutoDiscovery;  // "autodiscovery"

  // Not in the file: set by the configuration merger.
  std::shared_ptr<const OperationalConfig> LastOperationalConfig;
  platform::Time LastOperationalUpdate{};

  // Plain reads; no defaulting of their own.
  Duration GetHTTPTimeoutDuration() const { return HTTPTimeout; }
  Duration GetDiscoveryTimeoutDuration() const { return DiscoveryTimeout; }
  Duration GetBatchFlushIntervalDuration() const { return Batch.FlushInterval; }
  Duration GetMaxBatchWaitDuration() const { return Batch.MaxBatchWait; }
  Duration GetHealthCheckIntervalDuration() const { return HealthCheck.Interval; }
  Duration GetHealthCheckTimeoutDuration() const { return HealthCheck.Timeout; }
  int64_t GetMaxMessageSizeBytes() const { return LocalServer.MaxMessageSize.Bytes(); }
  // "enabled" of "proxy" is on and its "url" is not empty.
  bool IsProxyEnabled() const { return Proxy.Enabled && !Proxy.URL.empty(); }
  // (user name, password, true) when either is set, else ("", "", false).
  std::tuple<std::string, std::string, bool> GetProxyCredentials() const;

  // Everything read from the file (the two merger fields are not compared).
  bool SameSettings(const Config& other) const;

  // The bridge to the older flat format.
  AgentConfig ToAgentConfig() const;
};

// Reads, parses, defaults and validates the configuration file at `path`.
// Errors: "invalid config file path: %w", "failed to read config file %s: %w",
// "failed to parse config file %s: %w", "invalid configuration: %w".
platform::Result<Config> LoadConfig(std::string_view path);
// The same operation under a second name.
platform::Result<Config> LoadConfigFromFile(std::string_view path);
// The steps of LoadConfig, except that an empty "api_key" is not refused
// (for a base layer whose key comes from the secrets file).
platform::Result<Config> LoadBaseConfig(std::string_view path);

// Parses configuration text (either layout) with defaults and validation, as
// LoadConfig does after reading the file; `source` names it in errors.
platform::Result<Config> ParseConfigText(std::string_view text, std::string_view source,
                                         bool requireAPIKey = true);

// The full paths of the keys in configuration text (either layout) that no
// setting defines; empty for text that does not parse. Loading names each in
// a "[Config] Warning: unknown key ..." line.
std::vector<std::string> UnknownConfigKeys(std::string_view text);

// Puts the defaults in place of empty and zero values; never fails.
platform::Status setDefaults(Config& cfg);
// "api_key is required", "batch.compression_type must be 'gzip' or 'zstd'",
// and the refusal of negative timer intervals.
platform::Status validateConfig(const Config& cfg);
// An empty record with all defaults, as if an empty file had been read.
Config DefaultConfig();

// Sets the process-wide logger's level from "debug", "info", "warn", "error"
// or "fatal"; anything else leaves it and fails with "invalid log level: %s".
platform::Status applyLogLevel(std::string_view level);

// True exactly when VEMBRIO_REGISTRATION_ENABLED equals "true".
bool IsRegistrationEnabled();

// The system's host name, or "unknown" when it cannot be had.
std::string SystemHostname();

// The older flat configuration format.
struct AgentLocalServerConfig {
  bool UnixEnabled = false;
  std::string UnixPath;
  DataSize MaxMessageSize;
  Duration ReadTimeout;
  Duration WriteTimeout;
  int MaxConnections = 0;
  int BufferSize = 0;
  int MaxBatchSize = 0;
  Duration FlushInterval;
  bool operator==(const AgentLocalServerConfig&) const = default;
};

struct AgentConfig {
  std::string APIKey;
  std::string Hostname;
  std::string ServerURL;
  std::string PublicKeyFingerprint;
  std::string FingerprintMode;
  Duration HTTPTimeout;
  bool ProxyEnabled = false;
  std::string ProxyURL;
  std::string ProxyUsername;
  std::string ProxyPassword;
  Duration DiscoveryTimeout;
  int QueueSize = 0;
  int64_t MaxMemoryUsage = 0;
  std::string DatabasePath;
  std::string QueueType;
  int64_t QueueFreeSpaceReserve = 0;
  Duration FlushInterval;
  Duration MaxBatchWait;
  int MaxBatchRetries = 0;
  int MaxRetries = 0;
  Duration InitialDelay;
  Duration MaxDelay;
  double BackoffFactor = 0;
  bool ResilientMode = false;
  int WorkerCount = 0;
  Duration HealthCheckInterval;
  Duration HealthCheckTimeout;
  Duration ShutdownTimeout;
  bool LocalServerEnabled = false;
  std::optional<AgentLocalServerConfig> LocalServerConfig;
  // Carried so that the round trip through this format loses no setting.
  std::string CompressionType;
  bool MetricsEnabled = false;
  std::string MetricsAddress;
  std::string MetricsPath;
  std::map<std::string, std::string> Tags;
  std::optional<RateLimitConfig> RateLimit;
  std::optional<AutoDiscoveryConfig> AutoDiscovery;
};

using LegacyAgentLocalServerConfig = AgentLocalServerConfig;

// The legacy record: every field of AgentConfig, and the batch size that the
// older format also carried (never read).
struct LegacyAgentConfig : AgentConfig {
  int BatchSize = 0;
};

// The legacy record holding every value of `in` (BatchSize 0).
LegacyAgentConfig ToLegacyAgentConfig(const AgentConfig& in);

// Copies the legacy values back into a new Config; applies no defaults.
Config ConvertLegacyConfig(const LegacyAgentConfig& legacy);

}  // namespace vembrio::config
