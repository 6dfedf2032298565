// Init mode of the agent program: the mode choice and runAsInitSystem, which
// loads the init configuration, makes the core from its agent settings and
// runs the init system until a signal stops it.
//
// RunInitMode must be called from main() before any thread has started: it
// first routes the init system's signals to descriptors, which blocks them
// in the calling thread and so in every thread started later.
#pragma once

#include <string>
#include <vector>

#include "agent/pkg/agent/core.hpp"
#include "agent/shared/init/init_config.hpp"
#include "agent/shared/init/init_system.hpp"
#include "agent/shared/platform/error.hpp"

namespace vembrio::agentcmd {

// Init mode is chosen by the `init` option or by init::ShouldActAsInit.
bool ChooseInitMode(bool initOption, int argc, const char* const* argv);

// The init configuration for the `config` option's value (see
// init::LoadInitConfigForOption).
platform::Result<init::InitConfig> loadInitConfig(const std::string& configOption);

// The core's options in init mode: a reload reads again the file that
// `started` was read from, as the start read it (init::ReloadCoreAgentConfig).
agent::CoreOptions InitCoreOptions(const init::InitConfig& started);

// Runs init mode to its end. The result is the exit status of a finished
// stop (0, or 1 when the stop failed); an error means init mode could not
// start: "failed to load init configuration: %w", "failed to create agent
// core: %w", or the init system's start failure.
platform::Result<int> runAsInitSystem(const std::string& configOption, init::InitSignals signals);

// What main() calls: runAsInitSystem with fresh signal descriptors; an error
// ends the process through the fatal process-log line "Init system failed: %v".
int RunInitMode(const std::string& configOption);

}  // namespace vembrio::agentcmd
