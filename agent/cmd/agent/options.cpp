/*
 * Binds the command line options to an AgentOptions record and builds the texts that main prints
 * for -version and -help. DefineOptions hands the option set pointers into the record, main then
 * parses, and the mode functions read the filled values. Both texts take the title and the version
 * from the same sources, so they agree.
 */
#include "agent/cmd/agent/options.hpp"

#include <fmt/format.h>

#include "agent/shared/version/version.hpp"

namespace vembrio::agentcmd {

// The set receives addresses, not values, so opts must stay alive and in place until Parse has
// run.
void DefineOptions(platform::OptionSet& set, AgentOptions& opts) {
  set.String("config", &opts.ConfigPath, "Path to configuration file");
  set.String("secrets", &opts.SecretsPath, "Path to secrets file");
  // Leaving this false does not rule out init mode: ChooseInitMode then passes the raw arguments
  // to init::ShouldActAsInit.
  set.Bool("init", &opts.Init, "Run as init system (PID 1) with plugin management");
  set.Bool("version", &opts.Version, "Show version information");
  set.Bool("help", &opts.Help, "Show help information");
  set.Bool("force-config-refresh", &opts.ForceConfigRefresh, "Force immediate config refresh and exit");
}

// The text ends its own line because main prints it with fputs, which adds no newline.
std::string VersionText() { return fmt::format("{} v{}\n", ProgramTitle, version::Full()); }

// The option list is written by hand, so a change in DefineOptions must be repeated here. The four
// placeholders are filled in order: title, version, configuration path, secrets path. The two
// paths are the constants AgentOptions starts from, so the defaults shown match those used. A
// literal brace in this text would have to be doubled for fmt.
std::string HelpText() {
  return fmt::format(
      "{} v{}\n"
      "\n"
      "Ships logs, metrics and traces to the ingest service. Plugin programs send\n"
      "entries to the agent's Unix socket; the agent seals them, keeps them in a\n"
      "durable queue and delivers them in batches.\n"
      "\n"
      "Usage:\n"
      "  vembrio-agent [options]\n"
      "\n"
      "Options:\n"
      "  -config PATH            Path to configuration file (default {})\n"
      "  -secrets PATH           Path to secrets file, read in registration mode (default {})\n"
      "  -init                   Run as init system (PID 1) with plugin management\n"
      "  -version                Show version information\n"
      "  -help                   Show help information\n"
      "  -force-config-refresh   Force immediate config refresh and exit\n"
      "\n"
      "Modes:\n"
      "  normal  A long-running service; plugin programs are started separately.\n"
      "          SIGHUP reloads the configuration file; SIGINT, SIGTERM and SIGQUIT\n"
      "          stop the agent gracefully.\n"
      "  init    Process 1 of a container: also starts the configured plugin\n"
      "          programs, restarts them when they exit, stops them on shutdown\n"
      "          and reaps exited children. Chosen by -init, by\n"
      "          VEMBRIO_INIT_MODE=true, when running as process 1, or when any\n"
      "          argument is --init or -init.\n"
      "\n"
      "Configuration:\n"
      "  The configuration file is YAML, either flat (api_key, server_url,\n"
      "  queue, batch, retry, local_server, ... at the top level) or with an\n"
      "  \"agent\" section (api_key, hostname, server_url, log_level) beside the\n"
      "  other sections. It must live under /etc/vembrio-agent,\n"
      "  ~/.config/vembrio-agent, or the relative folders configs, testing or\n"
      "  test-local.\n"
      "  With VEMBRIO_REGISTRATION_ENABLED=true the agent registers with the\n"
      "  backend and lays the secrets file (YAML: api_key and local overrides)\n"
      "  over the configuration file.\n",
      ProgramTitle, version::Full(), DefaultConfigPath, DefaultSecretsPath);
}

}  // namespace vembrio::agentcmd
