// Normal mode of vembrio-agent: configuration loading (legacy or
// registration path), the core's start, the signal loop and the exit status.
//
// Signals arrive through a SignalWaiter that main makes before any thread
// starts, so every thread has them blocked and none is lost: a SIGTERM that
// comes during a reload is read once the reload returns.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/cmd/agent/options.hpp"
#include "agent/pkg/agent/core.hpp"
#include "agent/shared/config/config.hpp"
#include "agent/shared/config/manager.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/process.hpp"

namespace vembrio::agentcmd {

// The signals normal mode acts on: SIGINT, SIGTERM, SIGHUP, SIGQUIT.
std::vector<int> NormalModeSignals();

// "interrupt", "terminated", "quit", "hangup": how the system names them.
std::string SignalName(int sig);

// The record for the core and, on the registration path, the manager that
// made it (stopped when the agent ends).
struct LoadedConfiguration {
  config::Config Config;
  std::unique_ptr<config::ConfigManager> Manager;
};

// The legacy path: the file alone, through the flat record of the older
// format and back. Refuses a missing or placeholder API key with "API key is
// not configured. Please update %s".
platform::Result<config::Config> loadLegacyConfig(const std::string& configPath);

// The registration path when VEMBRIO_REGISTRATION_ENABLED is "true", else the
// legacy path.
platform::Result<LoadedConfiguration> loadAgentConfiguration(const AgentOptions& opts);

// Runs normal mode to its end and returns the exit status (0 after a stop
// by signal). Fatal failures end the process with status 1.
int runAsNormalAgent(const AgentOptions& opts, std::vector<std::string> cmdline,
                     platform::SignalWaiter& signals);

}  // namespace vembrio::agentcmd
