/*
 * Checks plugin configuration from YAML text to a program's command line. The first tests work on
 * text alone: parsing over the defaults, Validate, unknown-key lines and the batching settings.
 * ConfigFilesTest then writes real files in a fresh folder to test the path check, the search
 * order and the error texts that Frame adds. FrameTest covers option parsing and exit statuses.
 * The fixture changes the working directory and HOME of the whole process, so its tests cannot run
 * beside others in threads of one process.
 */
#include "agent/shared/pluginsdk/plugin_config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent/shared/pluginsdk/frame.hpp"
#include "agent/shared/pluginsdk/test_peer.hpp"

namespace vembrio::pluginsdk {
namespace {

using namespace std::chrono_literals;

// Each case is parsed and then validated, as the file loader does, but without the path check and
// the warnings. `check` runs only where `error` is nullptr, so the refused cases can leave it
// empty.
TEST(PluginConfigTest, ParsesOverDefaults) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* error;  // of Validate or parsing; nullptr: fine
    std::function<void(const PluginConfig&)> check;
  };
  const Case cases[] = {
      {"empty file", "", nullptr,
       [](const PluginConfig& c) {
         EXPECT_EQ(c.Name, "unnamed-plugin");
         EXPECT_EQ(c.Source, "plugin");
         EXPECT_EQ(c.Agent.SocketPath, "/var/run/vembrio-agent/agent.sock");
         EXPECT_TRUE(c.Batch.Enabled);
         EXPECT_EQ(c.Batch.MaxSize, 10);
         EXPECT_EQ(c.Batch.FlushInterval, Duration(5s));
         EXPECT_EQ(c.Agent.ConnectTimeout, Duration(10s));
         EXPECT_EQ(c.Sampling.Rate, 1.0);
         // ParsePluginConfig set this from DefaultPluginConfig, and RequestLimit passes it on;
         // ToBatchConfig below has to report the same number.
         EXPECT_EQ(c.RequestLimit(), 1048576) << "the agent's own default";
         EXPECT_EQ(c.ToBatchConfig().MaxBatchBytes, 1048576);
       }},
      {"the agent's request limit raised", "agent:\n  max_message_size: 16777216\n", nullptr,
       [](const PluginConfig& c) {
         // The raised limit has to reach both readers: the record's own limit and the batching
         // client's byte limit.
         EXPECT_EQ(c.RequestLimit(), 16777216);
         EXPECT_EQ(c.ToBatchConfig().MaxBatchBytes, 16777216);
       }},
      {"a zero request limit gets the default", "agent:\n  max_message_size: 0\n", nullptr,
       [](const PluginConfig& c) { EXPECT_EQ(c.RequestLimit(), 1048576); }},
      {"a request limit with a unit", "agent:\n  max_message_size: 16MB\n", "expected a whole number", {}},
      {"a quoted whole number is text", "agent:\n  max_message_size: \"16\"\n", "expected a whole number", {}},
      {"a rate", "sampling:\n  rate: 0.5\n", nullptr,
       [](const PluginConfig& c) { EXPECT_EQ(c.Sampling.Rate, 0.5); }},
      {"a rate that is no number", "sampling:\n  rate: high\n", "line 2: rate: expected a number", {}},
      {"only name", "name: n1\n", nullptr,
       [](const PluginConfig& c) {
         EXPECT_EQ(c.Name, "n1");
         EXPECT_EQ(c.Version, "1.0.0");
         EXPECT_TRUE(c.Plugin.empty());
       }},
      {"zero sizes get defaults", "batch:\n  max_size: 0\n  flush_interval: -1s\n", nullptr,
       [](const PluginConfig& c) {
         // Both values decode without an error, 0 entries and -1 s, and Validate then replaces
         // them.
         EXPECT_EQ(c.Batch.MaxSize, 10);
         EXPECT_EQ(c.Batch.FlushInterval, Duration(5s));
       }},
      {"tcp refused", "agent:\n  network: tcp\n", "invalid network type: tcp (must be unix - TCP removed in MVP)", {}},
      {"name emptied", "name: \"\"\n", "plugin name is required", {}},
      {"bare number duration", "batch:\n  flush_interval: 5\n", "a duration needs a unit", {}},
      {"wrong kind", "batch:\n  enabled: [1]\n", "expected true/false, yes/no or on/off", {}},
      {"on/off words and a zero duration as in every file",
       "batch:\n  enabled: no\n  auto_flush: Off\n  flush_interval: 0\nlogging:\n  verbose: yes\n"
       "plugin:\n  aggregation: {enabled: yes}\n  mode: \"off\"\n",
       nullptr,
       [](const PluginConfig& c) {
         EXPECT_FALSE(c.Batch.Enabled);
         EXPECT_FALSE(c.Batch.AutoFlush);
         // The file says 0 without a unit. That is accepted as a zero duration, and Validate turns
         // it into 5 s.
         EXPECT_EQ(c.Batch.FlushInterval, Duration(5s));
         EXPECT_TRUE(c.Logging.Verbose);
         // The on/off words also hold inside nested maps under "plugin"; the quoted "off" checked
         // next stays text.
         EXPECT_TRUE(c.Plugin.at("aggregation").as_object().at("enabled").as_bool());
         EXPECT_TRUE(c.Plugin.at("mode").is_string());
       }},
      {"broken yaml", "agent: [\n", "", {}},
      {"plugin keys keep their kinds",
       "plugin:\n  listen: 9411\n  quoted: \"9411\"\n  word: abc\n  on: true\n  list: [a, {file: b}]\n"
       "logging:\n  labels: {env: prod, empty: \"\"}\n  verbose: true\n",
       nullptr,
       [](const PluginConfig& c) {
         EXPECT_TRUE(c.Plugin.at("listen").is_int64());
         EXPECT_TRUE(c.Plugin.at("quoted").is_string());
         EXPECT_TRUE(c.Plugin.at("word").is_string());
         // Here "on" is a key, and keys are not resolved as on/off words, so it can be looked up
         // by its text.
         EXPECT_TRUE(c.Plugin.at("on").is_bool());
         EXPECT_EQ(c.Plugin.at("list").as_array().size(), 2u);
         EXPECT_EQ(c.Logging.Labels.at("env"), "prod");
         EXPECT_TRUE(c.Logging.Verbose);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParsePluginConfig(c.yaml);
    // Folds a parsing error and a validation error into one status, so the table need not say
    // which step refuses a case.
    platform::Status st = parsed ? parsed->Validate() : platform::Fail(parsed.error());
    if (c.error == nullptr) {
      // A failed ASSERT leaves the whole test, so later cases do not run; the trace above names
      // the case that stopped it.
      ASSERT_TRUE(st) << st.error().Message();
      c.check(*parsed);
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << st.error().Message();
    }
  }
}

// Each key the layout does not define is named with the key probably meant;
// the program's own keys under "plugin" are left to the program.
TEST(PluginConfigTest, UnknownKeysAreNamed) {
  const std::string yaml =
      "nmae: x\nagent:\n  socket_pth: /run/a.sock\nbatch: {max_sise: 5}\nplugin: {anything: 1}\n"
      "verbose: true\n";
  EXPECT_EQ(UnknownPluginConfigKeys(yaml, "p.yaml"),
            (std::vector<std::string>{
                R"(unknown key "agent.socket_pth" in p.yaml (line 3) is ignored; did you mean "agent.socket_path"?)",
                R"(unknown key "batch.max_sise" in p.yaml (line 4) is ignored; did you mean "batch.max_size"?)",
                R"(unknown key "nmae" in p.yaml (line 1) is ignored; did you mean "name"?)",
                R"(unknown key "verbose" in p.yaml (line 6) is ignored; did you mean "logging.verbose"?)"}));
  EXPECT_TRUE(UnknownPluginConfigKeys("name: a\nplugin: {x: 1}\n", "p.yaml").empty());
}

// Each value differs from its default (10 entries, 5 s, auto flush on), so a setting that was not
// copied would show. Validate is not called here.
TEST(PluginConfigTest, BatchSettingsFollowTheSection) {
  auto c = ParsePluginConfig("batch:\n  max_size: 50\n  flush_interval: 2s\n  auto_flush: false\n");
  ASSERT_TRUE(c);
  BatchConfig b = c->ToBatchConfig();
  EXPECT_EQ(b.MaxBatchSize, 50);
  EXPECT_EQ(b.FlushInterval, Duration(2s));
  EXPECT_FALSE(b.AutoFlush);
}

// Runs in a fresh folder as the working directory, with HOME inside it.
class ConfigFilesTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so dir_ already names the fresh folder. Relative paths in
  // the tests resolve inside it from here on.
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", dir_.c_str(), 1);
  }
  // Runs before folder_ is destroyed, so the process has left the folder by then.
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    ::setenv("HOME", old_home_.c_str(), 1);
  }
  static void Write(const std::string& path, const std::string& text) {
    // A bare file name has an empty parent path, which is no folder to create.
    if (auto parent = std::filesystem::path(path).parent_path(); !parent.empty()) {
      std::filesystem::create_directories(parent);
    }
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // test reads it.
    std::ofstream(path) << text;
  }
  std::filesystem::path old_cwd_;
  std::string old_home_;
  // Has to stay above dir_: members are initialised in the order of declaration, and dir_ takes
  // its value from this one.
  testing::TempDir folder_;
  std::string dir_ = folder_.Path();
};

// Two files exist, one under configs/ and one directly in the working directory, so a refusal of
// the second comes from its path and not from its absence.
TEST_F(ConfigFilesTest, LoadingChecksThePathFirst) {
  Write("configs/fs.yaml", "name: from-file\nsource: s\n");
  Write("fs.yaml", "name: cwd\n");
  struct Case {
    std::string path;
    const char* error;  // nullptr: loads
  };
  // The two missing files lie in accepted folders and so get as far as "not found". The last two
  // cases name the same existing fs.yaml, once plainly and once through "..", and are refused for
  // different reasons.
  const Case cases[] = {
      {"configs/fs.yaml", nullptr},
      {"./configs/fs.yaml", nullptr},
      {dir_ + "/.config/vembrio-agent/missing.yaml", "config file not found: "},
      {"configs/missing.yaml", "config file not found: configs/missing.yaml"},
      {"fs.yaml", "invalid config file path: path outside allowed directories: fs.yaml"},
      {"configs/../fs.yaml", "invalid config file path: path contains directory traversal sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto cfg = LoadConfigFromFile(c.path);
    if (c.error == nullptr) {
      ASSERT_TRUE(cfg) << cfg.error().Message();
      EXPECT_EQ(cfg->Name, "from-file");
    } else {
      ASSERT_FALSE(cfg);
      // rfind with position 0 matches at the start only, so this is a prefix test.
      EXPECT_EQ(cfg.error().Message().rfind(c.error, 0), 0u) << cfg.error().Message();
    }
  }
}

// The steps build on each other: no file, then one under HOME, then one in the working directory
// that hides it. The test relies on the machine having no fs.yaml in the two /etc folders.
TEST_F(ConfigFilesTest, SearchOrderAndDefaults) {
  EXPECT_EQ(GetDefaultConfigPath("fs"), "fs.yaml") << "nothing exists: the first candidate";
  // The missing path gives the defaults before any folder check; the same bare name would be
  // refused if the file existed.
  auto none = LoadConfigFromFileOrDefault(GetDefaultConfigPath("fs"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Agent.SocketPath, "/var/run/vembrio-agent/agent.sock");

  auto defaults = LoadSearchedConfig("fs");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->Name, "unnamed-plugin");

  // The search's own names load, home and working folder included; the same
  // paths given as -config still meet the folder check.
  Write(dir_ + "/.vembrio/fs.yaml", "name: home\n");
  EXPECT_EQ(GetDefaultConfigPath("fs"), dir_ + "/.vembrio/fs.yaml");
  auto home = LoadSearchedConfig("fs");
  ASSERT_TRUE(home) << home.error().Message();
  EXPECT_EQ(home->Name, "home");
  // The file that the search has just loaded is refused when its path is given directly.
  EXPECT_FALSE(LoadConfigFromFile(dir_ + "/.vembrio/fs.yaml"));
  Write("fs.yaml", "name: cwd\n");
  EXPECT_EQ(GetDefaultConfigPath("fs"), "fs.yaml");
  auto cwd = LoadSearchedConfig("fs");
  ASSERT_TRUE(cwd) << cwd.error().Message();
  EXPECT_EQ(cwd->Name, "cwd");
  // A name with a slash or ".." is refused before any path is built from it.
  EXPECT_FALSE(LoadSearchedConfig("../fs"));
}

// The start of the message tells the two ways apart: "config file" for a path given with -config,
// "configuration" for a file found by the search.
TEST_F(ConfigFilesTest, FrameNamesWhichLoadFailed) {
  Frame frame({"vembrio-x", "x", "X"});
  // An unset exit_status means that the program should go on, which LoadConfig needs here.
  ASSERT_FALSE(frame.Parse({"-config", "configs/none.yaml"}, nullptr).exit_status);
  auto cfg = frame.LoadConfig();
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(), "Failed to load config file: config file not found: configs/none.yaml");

  // Valid YAML that Validate refuses, placed where the search looks first, so the error shows that
  // the file was found and read.
  Write("x.yaml", "name: cwd\nagent: {network: tcp}\n");
  Frame search({"vembrio-x", "x", "X"});
  ASSERT_FALSE(search.Parse({"-verbose"}, nullptr).exit_status);
  auto found = search.LoadConfig();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Message().rfind("Failed to load configuration: invalid configuration: ", 0), 0u)
      << found.error().Message();

  Write("configs/x.yaml", "name: ok\n");
  Frame verbose({"vembrio-x", "x", "X"});
  // Options are accepted with two dashes and with "=" as well. The file does not mention verbose,
  // so the true value below comes from the option.
  ASSERT_FALSE(verbose.Parse({"--config=configs/x.yaml", "--verbose"}, nullptr).exit_status);
  auto loaded = verbose.LoadConfig();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->Logging.Verbose) << "-verbose turns verbose on";
}

// A status of 0 or 2 means that the program should end with it; nullopt means that it should run
// on with the options it was given.
TEST(FrameTest, OptionsAndExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> status;
    const char* out_prefix;  // standard output
    const char* err_part;    // inside standard error
  };
  // -help writes the full text to standard output, while -h also ends with 0 but lists the options
  // on standard error. Unknown options and values that do not convert give 2.
  const Case cases[] = {
      {{"-version"}, 0, "X Plugin v1.0.0\n", ""},
      {{"--version", "-help"}, 0, "X Plugin v1.0.0\n", ""},
      {{"-help"}, 0, "X Plugin v1.0.0\n\nUSAGE:\n    vembrio-x [OPTIONS]\n\nOPTIONS:\n", ""},
      {{"-h"}, 0, "", "-config"},
      {{"-nope"}, 2, "", "flag provided but not defined: -nope"},
      {{"-n", "x"}, 2, "", "flag provided but not defined: -n"},
      {{"-size", "many"}, 2, "", "invalid value \"many\" for flag -size"},
      {{"-config", "a.yaml", "--size=3", "-verbose=false"}, std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    // Built anew for each case, so options parsed in one cannot show up in the next.
    Frame frame({"vembrio-x", "x", "X Plugin"});
    // Starts at 1, so the 3 expected below proves that "--size=3" was written through the pointer.
    int64_t size = 1;
    frame.Options().Int("size", &size, "a number");
    auto o = frame.Parse(c.args, [&] { return frame.HelpHeader(); });
    EXPECT_EQ(o.exit_status, c.status);
    if (c.status == 0 && std::string(c.out_prefix).size() > 0) {
      EXPECT_EQ(o.out.rfind(c.out_prefix, 0), 0u) << o.out;
      if (c.args[0] == "--version") {
        EXPECT_EQ(o.out, c.out_prefix) << "version wins over help";
      }
    }
    EXPECT_NE(o.err.find(c.err_part), std::string::npos) << o.err;
    if (!c.status) {
      EXPECT_EQ(frame.ConfigPath(), "a.yaml");
      EXPECT_EQ(size, 3);
      // "-verbose=false" is an explicit off, not the mere presence of the option.
      EXPECT_FALSE(frame.VerboseFlag());
    }
    if (c.args[0] == "-help") {
      // Every program's help says where its configuration is looked for.
      EXPECT_NE(o.out.find("the first x.yaml found in the working directory, /etc/vembrio-agent/plugins, "
                           "/etc/vembrio-agent or ~/.vembrio"),
                std::string::npos)
          << o.out;
    }
  }
}

}  // namespace
}  // namespace vembrio::pluginsdk
