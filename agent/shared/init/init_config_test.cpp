/*
 * Checks how YAML text becomes a ready InitConfig, at three levels: parsing and converting
 * strings, loading a named file with its path and permission checks, and choosing a file from an
 * option and the search list. The string tests walk tables of inputs through ParseInitConfigYAML
 * and then ToInitConfig. The file tests share a fixture that points HOME at a temporary folder and
 * captures stderr, where the warnings are logged. Environment variables, the working folder and
 * stderr belong to the whole process, so the tests pin them and put them back. Tests that run the
 * search skip themselves when /etc/vembrio-agent exists, because that folder heads the search
 * list.
 */
#include "agent/shared/init/init_config.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "agent/shared/init/test_util.hpp"

namespace vembrio::init {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScopedEnv;
using testing::TempDir;

TEST(InitConfigDocument, ConvertsWithDefaultsAndPrecedence) {
  // The three variables are pinned for all rows, since they are the last source for the agent's
  // key, URL and hostname. Without this the results would depend on the machine that runs the
  // test.
  ScopedEnv key("VEMBRIO_API_KEY", "env-key");
  ScopedEnv url("VEMBRIO_SERVER_URL", nullptr);
  ScopedEnv host("VEMBRIO_HOSTNAME", "env-host");
  struct Case {
    const char* name;
    const char* yaml;
    std::function<void(const InitConfig&)> check;
  };
  const Case cases[] = {
      {"agent section wins over top level",
       "api_key: top\nhostname: top-host\nagent: {api_key: agent-key, server_url: https://a}\n",
       [](const InitConfig& c) {
         // The order is agent section, then top level, then environment, decided for each field on
         // its own: the key comes from the agent section, while the hostname, absent there, comes
         // from the top level even though env-host is set.
         EXPECT_EQ(c.Agent.APIKey, "agent-key");
         EXPECT_EQ(c.Agent.ServerURL, "https://a");
         EXPECT_EQ(c.Agent.Hostname, "top-host");
       }},
      {"empty agent key falls back to the top level", "api_key: K\nagent: {api_key: \"\"}\n",
       [](const InitConfig& c) { EXPECT_EQ(c.Agent.APIKey, "K"); }},
      {"both empty: the environment", "name: x\n",
       [](const InitConfig& c) {
         // Nothing in the document supplies these fields, so key and hostname come from the
         // environment; the URL has no value in either place and stays empty.
         EXPECT_EQ(c.Agent.APIKey, "env-key");
         EXPECT_EQ(c.Agent.ServerURL, "");
         EXPECT_EQ(c.Agent.Hostname, "env-host");
       }},
      {"agent defaults; the rest of Config stays empty", "agent: {batch_size: 7}\n",
       [](const InitConfig& c) {
         // The only key given, batch_size, feeds none of these fields, so every value checked here
         // is what the conversion fills in by itself.
         EXPECT_EQ(c.Agent.Batch.FlushInterval, Duration(5s));
         EXPECT_EQ(c.Agent.Retry.MaxRetries, 5);
         EXPECT_EQ(c.Agent.Retry.InitialDelay, Duration(1s));
         EXPECT_EQ(c.Agent.ShutdownTimeout, Duration(30s));
         EXPECT_FALSE(c.Agent.Proxy.Enabled);
         EXPECT_EQ(c.Agent.Queue.DatabasePath, "");
         EXPECT_EQ(c.Agent.LocalServer.Unix.Path, "");
         // A zero duration means that the conversion leaves this field alone instead of choosing a
         // default for it.
         EXPECT_EQ(c.Agent.HTTPTimeout, Duration());
       }},
      {"agent values and negatives kept as written",
       "agent:\n  flush_interval: 2s\n  retry_attempts: -1\n  retry_delay: -3s\n  shutdown_timeout: 9s\n"
       "  public_key_fingerprint: fp\n  fingerprint_mode: strict\n"
       "  proxy: {url: http://p:3128, username: u, password: pw}\n",
       [](const InitConfig& c) {
         EXPECT_EQ(c.Agent.Batch.FlushInterval, Duration(2s));
         // Unlike the server section, where a negative number falls back to the default, the agent
         // section passes negatives through: -1 retries and a -3s delay arrive unchanged.
         EXPECT_EQ(c.Agent.Retry.MaxRetries, -1);
         EXPECT_EQ(c.Agent.Retry.InitialDelay, Duration(-3s));
         EXPECT_EQ(c.Agent.ShutdownTimeout, Duration(9s));
         EXPECT_EQ(c.Agent.PublicKeyFingerprint, "fp");
         EXPECT_EQ(c.Agent.FingerprintMode, "strict");
         // The YAML has no switch for the proxy; giving its settings turns it on, while the row
         // above without a proxy section leaves it off.
         EXPECT_TRUE(c.Agent.Proxy.Enabled);
         EXPECT_EQ(c.Agent.Proxy.URL, "http://p:3128");
         EXPECT_EQ(c.Agent.Proxy.Username, "u");
         EXPECT_EQ(c.Agent.Proxy.Password, "pw");
       }},
      {"unix_path wins over unix_socket", "unix_socket: /b.sock\nlocal_server: {unix_path: /a.sock}\n",
       [](const InitConfig& c) { EXPECT_EQ(c.Server.UnixPath, "/a.sock"); }},
      {"unix_socket when unix_path is empty", "unix_socket: /b.sock\n",
       [](const InitConfig& c) { EXPECT_EQ(c.Server.UnixPath, "/b.sock"); }},
      {"server defaults; zero and negative values keep them",
       "local_server: {max_connections: -5, max_message_size: 0, read_timeout: -1s}\n",
       [](const InitConfig& c) {
         // Size and read timeout are compared with the server's own defaults, so changing those
         // does not break this row. The socket path and the limit of 100 connections are written
         // out, which pins them for init mode.
         auto d = server::DefaultServerConfig();
         EXPECT_EQ(c.Server.UnixPath, "/var/run/vembrio-agent/agent.sock");
         EXPECT_EQ(c.Server.MaxConnections, 100);
         EXPECT_EQ(c.Server.MaxMessageSize, d.MaxMessageSize);
         EXPECT_EQ(c.Server.ReadTimeout, d.ReadTimeout);
       }},
      {"server values",
       "local_server: {max_message_size: 1024, read_timeout: 3s, write_timeout: 4s, max_connections: 5,"
       " ping_interval: 6s, buffer_size: 7, max_batch_size: 8, flush_interval: 9s}\n",
       [](const InitConfig& c) {
         // Within each type every value is different (3s, 4s, 6s and 9s; 1024, 5, 7 and 8), so two
         // fields swapped in the conversion would fail here.
         EXPECT_EQ(c.Server.MaxMessageSize, 1024);
         EXPECT_EQ(c.Server.ReadTimeout, Duration(3s));
         EXPECT_EQ(c.Server.WriteTimeout, Duration(4s));
         EXPECT_EQ(c.Server.MaxConnections, 5);
         EXPECT_EQ(c.Server.PingInterval, Duration(6s));
         EXPECT_EQ(c.Server.BufferSize, 7);
         EXPECT_EQ(c.Server.MaxBatchSize, 8);
         EXPECT_EQ(c.Server.FlushInterval, Duration(9s));
       }},
      {"reaping cannot be switched off; shutdown 0s is 30s",
       "init: {zombie_reaping: false, shutdown_timeout: 0s}\n",
       [](const InitConfig& c) {
         // The document asks for false and still gets true: the setting is parsed but does not
         // reach the result.
         EXPECT_TRUE(c.ZombieReaping);
         EXPECT_EQ(c.ShutdownTimeout, Duration(30s));
       }},
      {"plugins: every field, defaults for zero, negatives kept",
       "plugins:\n"
       "  - name: a\n    binary: /bin/a\n    args: [x, y]\n    env: {K: v, E: }\n    enabled: true\n"
       "    restart_delay: 0s\n    max_restarts: 0\n"
       "    health_check: {enabled: true, command: c, interval: 1s, timeout: 2s, start_period: 3s, retries: 4}\n"
       "  - name: b\n    binary: b\n    restart_delay: 250ms\n    max_restarts: -1\n",
       [](const InitConfig& c) {
         // The size is asserted first because the lines below index the vector; a failure here
         // leaves only this lambda, and the loop goes on to the next row.
         ASSERT_EQ(c.Plugins.size(), 2u);
         const auto& a = c.Plugins[0];
         EXPECT_EQ(a.Name, "a");
         EXPECT_EQ(a.Binary, "/bin/a");
         EXPECT_EQ(a.Args, (std::vector<std::string>{"x", "y"}));
         // "E: " has no value, which YAML reads as null; it must arrive as a variable set to the
         // empty string, not be dropped.
         EXPECT_EQ(a.Env, (std::map<std::string, std::string>{{"E", ""}, {"K", "v"}}));
         EXPECT_TRUE(a.Enabled);
         // Plugin a writes 0s and 0, which count as "not set" and become 5s and 3. Plugin b's
         // 250ms and -1 are not zero and are kept, so a negative max_restarts can still be told
         // apart from an omitted one.
         EXPECT_EQ(a.RestartDelay, Duration(5s));
         EXPECT_EQ(a.MaxRestarts, 3);
         EXPECT_EQ(a.HealthCheck, (HealthCheckConfig{true, "c", 1s, 2s, 3s, 4}));
         const auto& b = c.Plugins[1];
         EXPECT_FALSE(b.Enabled);
         EXPECT_EQ(b.RestartDelay, Duration(250ms));
         EXPECT_EQ(b.MaxRestarts, -1);
       }},
      {"unknown keys are ignored", "whatever: {deep: [1, 2]}\nagent: {unknown: 1}\n",
       [](const InitConfig& c) { EXPECT_TRUE(c.Plugins.empty()); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto doc = ParseInitConfigYAML(tc.yaml);
    // A row that fails to parse or convert ends the whole test, so later rows do not run; the
    // trace above names the row at fault.
    ASSERT_TRUE(doc) << doc.error().Message();
    auto cfg = doc->ToInitConfig();
    ASSERT_TRUE(cfg);
    tc.check(*cfg);
  }
}

TEST(InitConfigDocument, SettingsWithoutEffectAreNamedInAWarning) {
  auto doc = ParseInitConfigYAML(
      "agent: {batch_size: 7}\nlocal_server: {ping_interval: 6s}\n"
      "plugins:\n  - name: a\n    health_check: {enabled: true}\n");
  ASSERT_TRUE(doc) << doc.error().Message();
  ::testing::internal::CaptureStderr();
  // Capturing starts after the parse, so the warnings must come from the conversion itself.
  ASSERT_TRUE(doc->ToInitConfig());
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Each message is matched only up to "has no effect: "; the explanation that follows may be
  // reworded freely.
  for (const char* key : {"agent.batch_size", "local_server.ping_interval", "plugins.health_check.enabled"}) {
    EXPECT_NE(log.find(std::string("[Config] Warning: ") + key + " has no effect: "), std::string::npos) << log;
  }

  // The counterpart: flush_interval does reach the result, so a document that uses only effective
  // settings must not produce a warning.
  auto quiet = ParseInitConfigYAML("agent: {flush_interval: 2s}\n");
  ASSERT_TRUE(quiet);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(quiet->ToInitConfig());
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("Warning"), std::string::npos);
}

// On/off words and durations read as in every other file.
TEST(InitConfigDocument, OnOffWordsAndDurationsAsEverywhere) {
  // A bare 0 is accepted as a duration although it has no unit, whereas a bare 30 is refused in
  // the next test. On conversion the 0 becomes 30s, just as 0s does.
  auto doc = ParseInitConfigYAML("init: {shutdown_timeout: 0, zombie_reaping: yes}\n"
                                 "plugins:\n  - {name: a, enabled: on}\n  - {name: b, enabled: Off}\n");
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_TRUE(doc->Init.ZombieReaping);
  ASSERT_EQ(doc->Plugins.size(), 2u);
  EXPECT_TRUE(doc->Plugins[0].Enabled);
  EXPECT_FALSE(doc->Plugins[1].Enabled);
  auto cfg = doc->ToInitConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->ShutdownTimeout, Duration(30s));

  // YAML 1.1 counts y as a boolean, but this parser takes only the full words, and the error lists
  // them.
  auto bad = ParseInitConfigYAML("plugins:\n  - {name: a, enabled: y}\n");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("expected true/false, yes/no or on/off"));
}

// Each text must already fail in the parser, before any conversion: wrong scalars, a list or map
// where the other kind is needed, a document that is no map, and broken syntax. All of them share
// one message prefix, so callers see one kind of error.
TEST(InitConfigDocument, ValuesOfTheWrongKindFailTheFile) {
  const char* cases[] = {
      "plugins:\n  - name: a\n    restart_delay: 5\n",  // a duration without unit
      "init: {shutdown_timeout: 30}\n",
      "local_server: {max_connections: many}\n",
      "local_server: {max_message_size: 64KB}\n",  // sizes carry no unit here
      "agent: {batch_size: [1]}\n",
      "plugins: {name: a}\n",
      "plugins:\n  - enabled: maybe\n",
      "agent: [a]\n",
      "just text\n",
      "a: [unclosed\n",
  };
  for (const char* yaml : cases) {
    SCOPED_TRACE(yaml);
    auto doc = ParseInitConfigYAML(yaml);
    ASSERT_FALSE(doc);
    EXPECT_TRUE(doc.error().Message().starts_with("failed to parse YAML config: ")) << doc.error().Message();
  }
}

// The member order matters: env_ is built from home_'s path, so home_ must be declared first, and
// on destruction HOME is restored before the folder object goes. key_ keeps an API key in the real
// environment from standing in for one that a file failed to supply.
class InitConfigFiles : public ::testing::Test {
 protected:
  TempDir home_;
  ScopedEnv env_{"HOME", home_.Path().c_str()};
  ScopedEnv key_{"VEMBRIO_API_KEY", nullptr};
  // Written private, as a file holding an API key must be.
  std::string Allowed(std::string_view name, std::string_view text, mode_t mode = 0600) {
    // The file goes below HOME in the folder that the loader's path check accepts. The mode is set
    // by a separate chmod, so it does not depend on the umask and also applies when an existing
    // file is rewritten.
    const std::string p = home_.Write(std::string(".config/vembrio-agent/") + std::string(name), text);
    ::chmod(p.c_str(), mode);
    return p;
  }
  // Loads with the process log captured into `log`.
  template <class F>
  auto Logged(std::string& log, F load) {
    ::testing::internal::CaptureStderr();
    // Googletest allows one stderr capture at a time, so `load` must not start another. `log` is
    // overwritten, not appended to, so it holds the output of the latest load only.
    auto r = load();
    log = ::testing::internal::GetCapturedStderr();
    return r;
  }
  // Loads `path` as an init document, which must succeed, logging into `log`.
  void LoadsWithLog(const std::string& path, std::string& log) {
    // An ASSERT needs a void function and leaves only this helper, which is why the log is an out
    // parameter and callers wrap the call in ASSERT_NO_FATAL_FAILURE.
    auto cfg = Logged(log, [&] { return LoadInitConfigFromFile(path); });
    ASSERT_TRUE(cfg) << cfg.error().Message();
  }
};

TEST_F(InitConfigFiles, UnknownKeysAreNamedWithTheKeyProbablyMeant) {
  // The text spans four lines: agent on 1, plugins on 2, its item on 3 and the last key on 4. The
  // line numbers expected below follow from that, so keep them in step when editing it.
  const std::string path = Allowed("init.yaml",
                                   "agent: {api_key: k, flush_intervall: 1s}\n"
                                   "plugins:\n  - {name: a, binray: /bin/true}\n"
                                   "zombie_reaping: true\n");
  std::string log;
  ASSERT_NO_FATAL_FAILURE(LoadsWithLog(path, log));
  EXPECT_THAT(log, HasSubstr("[Config] Warning: unknown key \"agent.flush_intervall\" in " + path +
                             " (line 1) is ignored; did you mean \"agent.flush_interval\"?\n"));
  // A key inside a list is reported with its index, counted from zero, so that the plugin can be
  // found in a long file.
  EXPECT_THAT(log, HasSubstr("[Config] Warning: unknown key \"plugins[0].binray\" in " + path +
                             " (line 3) is ignored; did you mean \"plugins[0].binary\"?\n"));
  // This key is spelled correctly but sits at the wrong level; the suggestion adds the section it
  // belongs to.
  EXPECT_THAT(log, HasSubstr("[Config] Warning: unknown key \"zombie_reaping\" in " + path +
                             " (line 4) is ignored; did you mean \"init.zombie_reaping\"?\n"));
}

// Init mode checks its files as normal mode does: a file holding a real API
// key that others may read is refused, whichever step of the search took it.
TEST_F(InitConfigFiles, FileWithAKeyThatOthersMayReadIsRefused) {
  // The search looks in the system folder before HOME, so a file there could be loaded in place of
  // the ones written here.
  if (std::filesystem::exists("/etc/vembrio-agent")) GTEST_SKIP() << "a system configuration exists here";
  const std::string initFile = Allowed("custom-init.yaml", "agent: {api_key: vb_real}\n", 0644);
  // The 64KB size is refused by the init document, which takes plain numbers only, so this file is
  // read as an agent file. The two paths thus cover the check on both routes, and both must give
  // the same message.
  const std::string agentFile = Allowed("agent.yaml", "agent: {api_key: vb_real}\nqueue: {size: 5}\n"
                                        "local_server: {max_message_size: 64KB}\n", 0644);
  for (const auto& path : {initFile, agentFile}) {
    SCOPED_TRACE(path);
    std::string log;
    auto cfg = Logged(log, [&] { return LoadInitConfigForOption(path); });
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Message(),
              "the config file holds the api_key and must not be readable by others: config file " + path +
                  " is world-readable (permissions: -rw-r--r--). Please run: chmod 600 " + path);
  }
  // Found by the search: refused too, not passed over.
  const std::string searched = Allowed("init.yaml", "api_key: vb_real\n", 0644);
  std::string log;
  // An empty option leaves only the search list, where the init.yaml in HOME is the file expected
  // to be found.
  auto cfg = Logged(log, [&] { return LoadInitConfigForOption(""); });
  ASSERT_FALSE(cfg);
  EXPECT_THAT(cfg.error().Message(), HasSubstr("config file " + searched + " is world-readable"));

  // Without a key, or private, the same files load.
  Allowed("init.yaml", "hostname: h\n", 0644);
  // The mode is still 0644 and only the key is gone, which shows that it takes both a key and open
  // permissions to be refused.
  EXPECT_TRUE(Logged(log, [&] { return LoadInitConfigForOption(""); }));
  ::chmod(initFile.c_str(), 0600);
  EXPECT_TRUE(Logged(log, [&] { return LoadInitConfigForOption(initFile); }));
}

// Init mode that fell back to an ordinary agent file reloads it as an agent
// file, and the core still leaves the shared socket to the init system.
TEST_F(InitConfigFiles, AgentFileFallbackReloadsAsAnAgentFile) {
  if (std::filesystem::exists("/etc/vembrio-agent")) GTEST_SKIP() << "a system configuration exists here";
  const std::string socket = home_.Path() + "/agent.sock";
  // As above, 64KB makes the init parser fail and forces the agent route; with a plain number this
  // text could load as an init document and the test would lose its point.
  const std::string path = Allowed("agent.yaml", "api_key: k\nqueue: {size: 5}\nlocal_server: {unix: {path: " +
                                                     socket + "}, max_message_size: 64KB}\n");
  std::string log;
  auto cfg = Logged(log, [&] { return LoadInitConfigForOption(path); });
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // The reload below receives nothing but the config, so the kind of file and its path must have
  // been recorded in Source by the load.
  EXPECT_TRUE(cfg->Source.AgentFile);
  EXPECT_EQ(cfg->Source.Path, path);
  EXPECT_EQ(cfg->Server.UnixPath, socket);
  // The same socket is in the agent file and in Server.UnixPath. The core's copy is blanked so
  // that only the init server listens there; two listeners would compete for one path.
  EXPECT_EQ(CoreAgentConfig(*cfg).LocalServer.Unix.Path, "");

  // The same path is rewritten with a queue size of 7 instead of 5, so finding 7 proves that the
  // reload read the file again.
  Allowed("agent.yaml", "api_key: k\nqueue: {size: 7}\nlocal_server: {unix: {path: " + socket +
                            "}, max_message_size: 64KB}\nbatch: {flush_intervall: 1s}\n");
  auto again = Logged(log, [&] { return ReloadCoreAgentConfig(*cfg); });
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Queue.Size, 7);
  EXPECT_EQ(again->LocalServer.Unix.Path, "");
  EXPECT_THAT(log, HasSubstr("unknown key \"batch.flush_intervall\""));

  ::chmod(path.c_str(), 0644);
  // The permissions are checked on each reload, so a file that was accepted at startup is refused
  // once it has been opened to others.
  auto refused = Logged(log, [&] { return ReloadCoreAgentConfig(*cfg); });
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("is world-readable"));
}

// An ordinary agent file read as an init document: the keys that would set
// the queue file and the socket are named, with what init mode uses instead.
TEST_F(InitConfigFiles, AgentFileKeysTheInitDocumentDoesNotReadAreNamed) {
  // Nothing in this text breaks the init parser, so it loads as an init document and there is no
  // fallback to the agent route. Without a warning the two paths would be dropped unnoticed.
  const std::string path = Allowed("agent-as-init.yaml",
                                   "api_key: k\nqueue: {database_path: /data/q.db}\n"
                                   "local_server: {unix: {path: /run/x.sock}}\n");
  std::string log;
  ASSERT_NO_FATAL_FAILURE(LoadsWithLog(path, log));
  EXPECT_THAT(log, HasSubstr("[Config] Warning: " + path +
                             " is read as an init document, which does not set queue.database_path or "
                             "local_server.unix.path: init mode uses the queue file /var/lib/vembrio-agent/queue.db "
                             "and the socket /var/run/vembrio-agent/agent.sock"));
  // The general warnings about unknown keys are still given beside the special one.
  EXPECT_THAT(log, HasSubstr("unknown key \"queue\" in " + path));
  EXPECT_THAT(log, HasSubstr("unknown key \"local_server.unix\" in " + path));

  // unix_path is the flat form that the init document does read, so the same intent written this
  // way must load without a warning.
  const std::string plain = Allowed("plain-init.yaml", "api_key: k\nlocal_server: {unix_path: /run/y.sock}\n");
  ASSERT_NO_FATAL_FAILURE(LoadsWithLog(plain, log));
  EXPECT_THAT(log, Not(HasSubstr("Warning")));
}

TEST_F(InitConfigFiles, PathChecksAndReadErrors) {
  TempDir elsewhere;
  // The file exists and is valid, so its folder is the only thing left that can get it refused.
  const std::string outside = elsewhere.Write("init.yaml", "api_key: k\n");
  const std::string allowedDir = home_.Path() + "/.config/vembrio-agent";
  Allowed("init.yaml", "api_key: k\n");
  struct Case {
    std::string path;
    std::string wantPrefix;  // empty: loads
  };
  // Paths are cleaned before they are judged: "sub" does not exist, yet the second row loads
  // because "sub/.." cancels out. "../init.yaml" still starts with ".." after cleaning and gets
  // its own message, while "/../../etc/init.yaml" becomes /etc/init.yaml, which is outside the
  // allowed folders. The missing file passes the path check and fails only on opening.
  const Case cases[] = {
      {allowedDir + "/init.yaml", ""},
      {allowedDir + "/./sub/../init.yaml", ""},
      {"../init.yaml", "config file path cannot contain '..'"},
      {"/../../etc/init.yaml", "invalid config file path: "},
      {"config/../init.yaml", "invalid config file path: "},  // cleaned to ./init.yaml: not an allowed folder
      {outside, "invalid config file path: "},
      {allowedDir + "/missing.yaml", "failed to read config file: open "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto cfg = LoadInitConfigFromFile(tc.path);
    if (tc.wantPrefix.empty()) {
      ASSERT_TRUE(cfg) << cfg.error().Message();
      EXPECT_EQ(cfg->Agent.APIKey, "k");
    } else {
      ASSERT_FALSE(cfg);
      EXPECT_TRUE(cfg.error().Message().starts_with(tc.wantPrefix)) << cfg.error().Message();
    }
  }
}

TEST_F(InitConfigFiles, DefaultPathsInOrder) {
  auto paths = GetDefaultInitConfigPaths();
  const std::string h = home_.Path() + "/.config/vembrio-agent/";
  // System folder first, then HOME, then the working folder. HOME has no agent.yaml entry, so an
  // agent file there is reached only when it is named as the option.
  EXPECT_EQ(paths, (std::vector<std::string>{"/etc/vembrio-agent/init.yaml", "/etc/vembrio-agent/agent-init.yaml",
                                             "/etc/vembrio-agent/agent.yaml", h + "init.yaml", h + "agent-init.yaml",
                                             "./init.yaml", "./agent-init.yaml", "./agent.yaml"}));
  ScopedEnv noHome("HOME", "");
  // With HOME empty its two entries are left out, not turned into paths from the root: 8 - 2 = 6.
  EXPECT_EQ(GetDefaultInitConfigPaths().size(), 6u);
}

// The working-folder names of the search list load although the folder check
// refuses them when they come from the command line.
TEST_F(InitConfigFiles, WorkingFolderNamesOfTheSearchListLoad) {
  if (std::filesystem::exists("/etc/vembrio-agent")) GTEST_SKIP() << "a system configuration exists here";
  TempDir work;
  const auto saved = std::filesystem::current_path();
  // The relative names in the search list resolve against the working folder, and the fixture's
  // HOME holds no config file, so the search gets as far as these.
  std::filesystem::current_path(work.Path());
  struct Case {
    const char* name;
    const char* key;
  };
  // The rows run from the last name in the list to the first. Earlier files stay in place, so each
  // round proves that the new name wins over those already there.
  const Case cases[] = {{"agent.yaml", "from-agent"}, {"agent-init.yaml", "from-agent-init"}, {"init.yaml", "from-init"}};
  for (const auto& c : cases) {  // each new file comes earlier in the list
    SCOPED_TRACE(c.name);
    ::chmod(work.Write(c.name, std::string("api_key: ") + c.key + "\n").c_str(), 0600);
    auto cfg = LoadInitConfigFromDefaultPaths();
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->Agent.APIKey, c.key);
    EXPECT_FALSE(LoadInitConfigFromFile(std::string("./") + c.name));  // as an option: still checked
  }
  // The working folder belongs to the process, so it is put back before `work` is destroyed and
  // other tests run.
  std::filesystem::current_path(saved);
}

TEST_F(InitConfigFiles, OrderOfAttempts) {
  if (std::filesystem::exists("/etc/vembrio-agent")) GTEST_SKIP() << "a system configuration exists here";
  // The 64KB size again keeps this file from reading as an init document, so the option can
  // succeed only through the later agent-file step.
  const std::string agentFile = Allowed("agent.yaml",
                                        "api_key: agent-key\n"
                                        "local_server:\n  unix: {path: /tmp/agent-own.sock}\n"
                                        "  max_message_size: 64KB\n  max_connections: 7\n");
  // Neither this name nor agent.yaml below HOME is in the search list, so the files cannot be
  // picked up by the search and disturb the later steps.
  const std::string initFile = Allowed("custom-init.yaml",
                                       "api_key: init-key\nplugins:\n  - {name: p, binary: /bin/true}\n");

  // 1. An explicit init file.
  auto cfg = LoadInitConfigForOption(initFile);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Agent.APIKey, "init-key");
  EXPECT_EQ(cfg->Plugins.size(), 1u);

  // 3./4. An agent file that does not read as an init document: its own
  // settings, no plugins, the init server on the agent's socket.
  cfg = LoadInitConfigForOption(agentFile);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Agent.APIKey, "agent-key");
  EXPECT_TRUE(cfg->Plugins.empty());
  EXPECT_EQ(cfg->Server.UnixPath, "/tmp/agent-own.sock");
  // The agent file format accepts units: 64KB is 64 * 1024 = 65536 bytes.
  EXPECT_EQ(cfg->Server.MaxMessageSize, 65536);
  EXPECT_EQ(cfg->Server.MaxConnections, 7);
  EXPECT_EQ(cfg->Server.PingInterval, Duration());
  EXPECT_EQ(cfg->ShutdownTimeout, Duration(30s));

  // 2. The search list wins over the agent file once an init file exists there.
  Allowed("agent-init.yaml", "api_key: searched\n");
  // The option has not changed, but the search now finds agent-init.yaml, and it runs before the
  // agent file named by the option is tried as such.
  cfg = LoadInitConfigForOption(agentFile);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Agent.APIKey, "searched");
  // The file must go, or the search would rescue the last case below, which needs every attempt to
  // fail.
  std::filesystem::remove(home_.Path() + "/.config/vembrio-agent/agent-init.yaml");

  // Nothing loads: only the agent file's error is reported.
  cfg = LoadInitConfigForOption(home_.Path() + "/.config/vembrio-agent/none.yaml");
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().Message().starts_with("failed to load any configuration: ")) << cfg.error().Message();
}

}  // namespace
}  // namespace vembrio::init
