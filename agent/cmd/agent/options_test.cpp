/*
 * These tests check the agent's command line: each argument list is parsed through a fresh option
 * set that DefineOptions binds to an AgentOptions, and the outcome and resulting fields are
 * compared with a table. The other two tests look for fixed phrases in the usage, version and help
 * texts, so rewording an option breaks them.
 */
#include "agent/cmd/agent/options.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/shared/version/version.hpp"

namespace vembrio::agentcmd {
namespace {

TEST(AgentOptions, ParseOutcomes) {
  struct Case {
    std::vector<std::string> args;
    platform::OptionSet::Outcome want;
    // Compared only when want is kOk; the kHelp and kError rows carry defaults merely to fill the
    // field.
    AgentOptions expect;
  };
  AgentOptions defaults;
  AgentOptions withConfig;
  // SecretsPath keeps its default here, so these rows also show that -config leaves the other path
  // alone.
  withConfig.ConfigPath = "testing/agent.yaml";
  AgentOptions versionAndInit;
  versionAndInit.Version = true;
  versionAndInit.Init = true;
  // "-help" is a defined option that sets Help and parses as kOk, while "-h" is not one and ends
  // in kHelp.
  versionAndInit.Help = true;
  AgentOptions refresh;
  refresh.ForceConfigRefresh = true;
  const Case cases[] = {
      {{}, platform::OptionSet::Outcome::kOk, defaults},
      {{"-config", "testing/agent.yaml"}, platform::OptionSet::Outcome::kOk, withConfig},
      {{"--config=testing/agent.yaml"}, platform::OptionSet::Outcome::kOk, withConfig},
      {{"-version", "-init", "-help"}, platform::OptionSet::Outcome::kOk, versionAndInit},
      {{"-force-config-refresh"}, platform::OptionSet::Outcome::kOk, refresh},
      {{"-h"}, platform::OptionSet::Outcome::kHelp, defaults},
      {{"-nosuch"}, platform::OptionSet::Outcome::kError, defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
    // Declared before the set that writes into it, and new for each row, so no value leaks from
    // one case to the next.
    AgentOptions got;
    platform::OptionSet set("vembrio-agent");
    DefineOptions(set, got);
    EXPECT_EQ(set.Parse(c.args), c.want);
    if (c.want != platform::OptionSet::Outcome::kOk) continue;
    EXPECT_EQ(got.ConfigPath, c.expect.ConfigPath);
    EXPECT_EQ(got.SecretsPath, c.expect.SecretsPath);
    EXPECT_EQ(got.Init, c.expect.Init);
    EXPECT_EQ(got.Version, c.expect.Version);
    EXPECT_EQ(got.Help, c.expect.Help);
    EXPECT_EQ(got.ForceConfigRefresh, c.expect.ForceConfigRefresh);
  }
}

TEST(AgentOptions, UsageListsEveryOptionWithItsDefault) {
  AgentOptions opts;
  platform::OptionSet set("vembrio-agent");
  DefineOptions(set, opts);
  const std::string usage = set.Usage();
  for (const char* text : {"Path to configuration file", "/etc/vembrio-agent/agent.yaml", "Path to secrets file",
                           "/etc/vembrio-agent/secrets.yaml", "Run as init system (PID 1) with plugin management",
                           "Show version information", "Show help information",
                           "Force immediate config refresh and exit"}) {
    EXPECT_NE(usage.find(text), std::string::npos) << text;
  }
}

TEST(AgentOptions, VersionAndHelpTexts) {
  EXPECT_EQ(VersionText(), "Vembrio Agent v" + version::Full() + "\n");
  const std::string help = HelpText();
  // The help opens with the version line followed by one empty line, hence two newlines where
  // VersionText has one.
  EXPECT_TRUE(help.starts_with("Vembrio Agent v" + version::Full() + "\n\n")) << help;
  for (const char* text : {"-config", "-init", "VEMBRIO_INIT_MODE", "process 1", "secrets"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vembrio::agentcmd
