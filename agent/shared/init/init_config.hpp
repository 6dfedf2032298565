// The init configuration: one YAML document that holds the agent's own
// settings, the init system's intake server, its shutdown settings and the
// plugin programs to supervise, and its conversion into the records the rest
// of the agent uses.
//
// Loading is strict about kinds (a bare number where a duration belongs, or
// text where a whole number belongs, fails the whole file); a key the
// document does not define is ignored and named in a "[Config] Warning:"
// line with the key probably meant. A file is read only when its path passes
// the configuration path check every configuration file passes, and a file
// holding a real API key is refused when others may read it, as in normal
// mode.
//
// Everything here is a plain value or a free function: thread-safe, except
// that the environment and HOME are read at each call.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/shared/config/config.hpp"
#include "agent/shared/platform/duration.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/server/server_config.hpp"

namespace vembrio::init {

using platform::Duration;
using platform::Result;
using platform::Status;

// The agent configuration file's default path (the `config` option's default).
inline constexpr std::string_view DefaultAgentConfigPath = "/etc/vembrio-agent/agent.yaml";

inline constexpr Duration DefaultRestartDelay = std::chrono::seconds(5);
inline constexpr int64_t DefaultMaxRestarts = 3;
// The init document's own defaults for the agent's retries.
inline constexpr int64_t DefaultInitRetryAttempts = 5;
inline constexpr Duration DefaultInitRetryDelay = std::chrono::seconds(1);
using config::DefaultShutdownTimeout;

struct HealthCheckConfig {
  bool Enabled = false;     // "enabled"
  std::string Command;      // "command"
  Duration Interval;        // "interval"
  Duration Timeout;         // "timeout"
  Duration StartPeriod;     // "start_period"
  int64_t Retries = 0;      // "retries"
  bool operator==(const HealthCheckConfig&) const = default;
};

// One plugin program to supervise.
struct PluginConfig {
  std::string Name;                        // "name"
  std::string Binary;                      // "binary": absolute path or bare program name
  std::vector<std::string> Args;           // "args"
  std::map<std::string, std::string> Env;  // "env": added to the inherited environment
  bool Enabled = false;                    // "enabled"
  Duration RestartDelay;                   // "restart_delay"
  int64_t MaxRestarts = 0;                 // "max_restarts": runs at most this many times
  HealthCheckConfig HealthCheck;           // "health_check": kept, never run (enabling it warns)
  bool operator==(const PluginConfig&) const = default;
};

struct InitAgentProxyYAML {
  std::string URL;       // "url"
  std::string Username;  // "username"
  std::string Password;  // "password"
};

struct InitAgentYAML {
  std::string APIKey;                // "api_key"
  std::string ServerURL;             // "server_url"
  std::string Hostname;              // "hostname"
  int64_t BatchSize = 0;             // "batch_size": read, not used
  Duration FlushInterval;            // "flush_interval"
  int64_t RetryAttempts = 0;         // "retry_attempts"
  Duration RetryDelay;               // "retry_delay"
  Duration ShutdownTimeout;          // "shutdown_timeout"
  std::string PublicKeyFingerprint;  // "public_key_fingerprint"
  std::string FingerprintMode;       // "fingerprint_mode"
  InitAgentProxyYAML Proxy;          // "proxy"
};

struct InitLocalServerYAML {
  std::string UnixPath;       // "unix_path"
  int64_t MaxMessageSize = 0; // "max_message_size": bytes, no unit
  Duration ReadTimeout;       // "read_timeout"
  Duration WriteTimeout;      // "write_timeout"
  int64_t MaxConnections = 0; // "max_connections"
  Duration PingInterval;      // "ping_interval"
  int64_t BufferSize = 0;     // "buffer_size"
  int64_t MaxBatchSize = 0;   // "max_batch_size"
  Duration FlushInterval;     // "flush_interval"
};

struct InitSectionYAML {
  Duration ShutdownTimeout;    // "shutdown_timeout"
  bool ZombieReaping = false;  // "zombie_reaping": reaping is on regardless
};

struct InitConfig;

// The document as written.
struct InitConfigYAML {
  std::string Name;        // "name": read, not used
  std::string Version;     // "version": read, not used
  std::string APIKey;      // "api_key"
  std::string ServerURL;   // "server_url"
  std::string Hostname;    // "hostname"
  std::string UnixSocket;  // "unix_socket"
  InitAgentYAML Agent;               // "agent"
  InitLocalServerYAML LocalServer;   // "local_server"
  InitSectionYAML Init;              // "init"
  std::vector<PluginConfig> Plugins; // "plugins" (defaults not yet applied)

  // Never fails; settings that have no effect are named in a warning line
  // of the process log.
  Result<InitConfig> ToInitConfig() const;
  config::Config toAgentConfig() const;
  server::ServerConfig toServerConfig() const;
};

// The file a configuration was read from and the reader that read it.
struct InitConfigSource {
  std::string Path;          // as read (cleaned); empty: not read from a file
  bool AgentFile = false;    // read as an ordinary agent configuration file
  bool CheckFolder = true;   // the path met the configuration folder check
};

// The converted configuration init mode runs from.
struct InitConfig {
  config::Config Agent;
  server::ServerConfig Server;
  std::vector<PluginConfig> Plugins;
  Duration ShutdownTimeout;
  bool ZombieReaping = true;
  // Where it came from, so that a reload reads the same file the same way.
  InitConfigSource Source;
};

// Parses document text; "failed to parse YAML config: %w" on a syntax error
// or a value of the wrong kind.
Result<InitConfigYAML> ParseInitConfigYAML(std::string_view text);

// Errors: "config file path cannot contain '..'", "invalid config file path: %w",
// "failed to read config file: %w", "failed to parse YAML config: %w".
Result<InitConfig> LoadInitConfigFromFile(std::string_view path);

// The search list, in order; the two home entries only when HOME is set.
std::vector<std::string> GetDefaultInitConfigPaths();

// The first existing file of the search list that loads; failures are passed
// over silently. "no valid init config file found in default paths" when none;
// the file's refusal when the one that loads holds an API key others may read.
// The list's own names skip the folder check that LoadInitConfigFromFile
// makes (they are fixed, not outside input).
Result<InitConfig> LoadInitConfigFromDefaultPaths();

// An init configuration made from an ordinary agent configuration: no
// plugins, the init system's server on the agent's own socket settings.
InitConfig InitConfigFromAgentConfig(const config::Config& agent);

// The order of attempts of init mode: the file named by `config_option` as an
// init file (only when it is not the default), the search list, then that
// file as an agent configuration file. Only the last error is reported:
// "failed to load any configuration: %w"; a file that loads but holds an API
// key others may read ends the search with CheckConfigFileSecrecy's refusal.
Result<InitConfig> LoadInitConfigForOption(std::string_view config_option);

// The agent settings the core runs from: `Agent`, except that a socket the
// init system's own intake server already serves is left to that server
// (the fallback to an agent configuration file names it for both).
config::Config CoreAgentConfig(const InitConfig& cfg);

// Reads `cfg.Source` again as the start read it (the same reader, path
// checks, secrecy check and warnings) and gives the agent settings the core
// runs from, as CoreAgentConfig gives them at start. The init system's own
// server and the plugin list are not rebuilt by a reload and are left out.
// Errors: those of the start's reader; "configuration was not read from a
// file" when it came from nowhere.
Result<config::Config> ReloadCoreAgentConfig(const InitConfig& cfg);

}  // namespace vembrio::init
