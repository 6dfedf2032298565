// The command line of vembrio-agent: its options, the version line and the
// help text. Plain values and pure functions; safe from any thread.
#pragma once

#include <string>

#include "agent/shared/platform/options.hpp"

namespace vembrio::agentcmd {

inline constexpr const char* ProgramTitle = "Vembrio Agent";
inline constexpr const char* DefaultConfigPath = "/etc/vembrio-agent/agent.yaml";
inline constexpr const char* DefaultSecretsPath = "/etc/vembrio-agent/secrets.yaml";
inline constexpr const char* DefaultSocketPath = "/var/run/vembrio-agent/agent.sock";

struct AgentOptions {
  std::string ConfigPath = DefaultConfigPath;    // "config"
  std::string SecretsPath = DefaultSecretsPath;  // "secrets": read on the registration path only
  bool Init = false;                             // "init"
  bool Version = false;                          // "version"
  bool Help = false;                             // "help"
  bool ForceConfigRefresh = false;               // "force-config-refresh"
};

// Registers the options on `set`, with `opts` holding the defaults.
void DefineOptions(platform::OptionSet& set, AgentOptions& opts);

// "Vembrio Agent v1.1.2\n" (the full version text).
std::string VersionText();
// The usage text printed by -help.
std::string HelpText();

}  // namespace vembrio::agentcmd
