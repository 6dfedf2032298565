// The YAML configuration every plugin program reads: a few top-level keys,
// the sections agent, logging, batch and sampling, and the free map "plugin"
// with each program's own keys.
//
// A file is read over the defaults: keys present replace defaults, absent
// keys keep them; a key the file's layout does not define is ignored and
// named in a "[Config] Warning: unknown key ..." line of the process log,
// with the key probably meant (the program's own keys under "plugin" are the
// program's to check). Durations are text with a unit ("5s"); a bare number
// other than 0 is refused. On/off values take true/false, yes/no or on/off,
// as every configuration file does. The "plugin" map keeps YAML's own kinds
// (a plain 9411 is a whole number, "9411" or a plain word is text), so a
// program can refuse a key of the wrong kind.
//
// Only paths that pass security::SecureConfigPath are read. Records are plain
// values; nothing here is shared between threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "agent/shared/platform/duration.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/pluginsdk/batch_client.hpp"

namespace vembrio::pluginsdk {

struct AgentConfig {
  std::string SocketPath;        // "socket_path"
  std::string Network;           // "network"
  std::string Address;           // "address" (not read)
  Duration ConnectTimeout;       // "connect_timeout"
  bool AutoDiscovery = false;    // "auto_discovery" (not read)
  int64_t MaxRetries = 0;        // "max_retries" (not read)
  Duration RetryDelay;           // "retry_delay" (not read)
  // "max_message_size": the longest request the agent takes, in bytes (its
  // own "max_message_size" of "local_server"); zero or less: DefaultMaxBatchBytes.
  // Set it to the agent's value when that was raised or lowered.
  int64_t MaxMessageSize = 0;
};

struct LoggingConfig {
  std::string Level;                          // "level" (not read)
  std::map<std::string, std::string> Labels;  // "labels": copied into each entry's metadata
  std::string Prefix;                         // "prefix" (not read)
  bool Verbose = false;                       // "verbose"
};

struct BatchConfigYAML {
  bool Enabled = false;    // "enabled"
  int64_t MaxSize = 0;     // "max_size"
  Duration FlushInterval;  // "flush_interval"
  bool AutoFlush = false;  // "auto_flush"
};

struct SamplingConfigYAML {
  bool Enabled = false;
  double Rate = 0;
  bool PreserveErrors = false;
  bool ConsistentSampling = false;
};

struct PluginConfig {
  std::string Name;
  std::string Version;
  std::string Source;
  AgentConfig Agent;
  boost::json::object Plugin;  // each program's own keys, YAML kinds kept
  LoggingConfig Logging;
  BatchConfigYAML Batch;
  SamplingConfigYAML Sampling;

  // Checks the record and fills zero durations and sizes with defaults.
  platform::Status Validate();
  // The batching settings, with the agent's request limit.
  BatchConfig ToBatchConfig() const;
  // The agent's request limit in bytes (Agent.MaxMessageSize, else the
  // agent's default): what a reader judges an entry's encoded size against.
  int64_t RequestLimit() const;
};

// Every default: "unnamed-plugin", "1.0.0", "plugin", the agent's default
// socket, batching on (10 entries, 5 s, auto flush), sampling off.
PluginConfig DefaultPluginConfig();

// Path check, existence, read, parse over the defaults, Validate.
platform::Result<PluginConfig> LoadConfigFromFile(const std::string& path);
// DefaultPluginConfig() when nothing exists at the path, else LoadConfigFromFile.
platform::Result<PluginConfig> LoadConfigFromFileOrDefault(const std::string& path);
// The first existing "<name>.yaml" of: the working directory,
// /etc/vembrio-agent/plugins, /etc/vembrio-agent, $HOME/.vembrio; else the
// first.
std::string GetDefaultConfigPath(std::string_view plugin_name);
// The same search in words, for -help: "the first <name>.yaml found in the
// working directory, /etc/vembrio-agent/plugins, ...".
std::string DescribeConfigSearch(std::string_view plugin_name);
// The configuration of a plugin started without -config: the file the search
// above finds, read, parsed and validated, or DefaultPluginConfig() when none
// exists. The search's names are fixed by the program (the name is the
// plugin's own, not outside input), so they skip the folder check that a
// -config path meets; the working folder and ~/.vembrio load too.
platform::Result<PluginConfig> LoadSearchedConfig(std::string_view plugin_name);

// Parses YAML text over the defaults (no path check, no Validate); for
// tests and the loader.
platform::Result<PluginConfig> ParsePluginConfig(std::string_view yaml);

// One line per key of YAML text that the file's layout does not define
// ("unknown key "batch.max_sise" in <file> (line 3) is ignored; did you mean
// "batch.max_size"?"); none for text that does not parse.
std::vector<std::string> UnknownPluginConfigKeys(std::string_view yaml, std::string_view file);

}  // namespace vembrio::pluginsdk
