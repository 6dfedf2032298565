// vembrio-agent: options, mode choice and the exit status. Each mode runs in
// its own function; main stays a dispatcher.
#include <cstdio>
#include <string>
#include <vector>

#include "agent/cmd/agent/init_mode.hpp"
#include "agent/cmd/agent/normal_mode.hpp"
#include "agent/cmd/agent/options.hpp"
#include "agent/shared/platform/log.hpp"
#include "agent/shared/platform/options.hpp"
#include "agent/shared/platform/process.hpp"

int main(int argc, char** argv) {
  namespace cmd = vembrio::agentcmd;
  using vembrio::platform::OptionSet;

  cmd::AgentOptions opts;
  OptionSet set("vembrio-agent");
  cmd::DefineOptions(set, opts);
  switch (set.Parse(argc, argv)) {
    case OptionSet::Outcome::kHelp:
      std::fputs(set.Usage().c_str(), stderr);
      return 0;
    case OptionSet::Outcome::kError:
      std::fprintf(stderr, "%s\n%s", set.ErrorText().c_str(), set.Usage().c_str());
      return 2;
    case OptionSet::Outcome::kOk:
      break;
  }
  if (opts.Version) {
    std::fputs(cmd::VersionText().c_str(), stdout);
    return 0;
  }
  if (opts.Help) {
    std::fputs(cmd::HelpText().c_str(), stdout);
    return 0;
  }

  if (cmd::ChooseInitMode(opts.Init, argc, argv)) return cmd::RunInitMode(opts.ConfigPath);

  // Made before any thread starts, so every later thread inherits the
  // blocked mask and the signals are read only through the waiter.
  auto signals = vembrio::platform::SignalWaiter::Make(cmd::NormalModeSignals());
  if (!signals) vembrio::platform::log::Fatalf("Failed to watch signals: {}", signals.error());
  return cmd::runAsNormalAgent(opts, std::vector<std::string>(argv, argv + argc), **signals);
}
