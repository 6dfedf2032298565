/*
 * The manager tests here run real child processes and judge them by captured log lines, process
 * state and files the child writes. `Plugin` and `Manager` build the configuration and the
 * manager, and the child carries out its arguments as steps, so each test scripts a plugin's life.
 * Exits and restarts happen asynchronously, so a test waits for a log line or a pid file before it
 * asserts or stops. The first three tests need no manager and check path rules, environment
 * filtering and log formatting directly.
 */
#include "agent/shared/init/plugin_manager.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agent/shared/init/test_util.hpp"

namespace vembrio::init {
namespace {

using namespace std::chrono_literals;
using testing::Capture;
using testing::TempDir;
using testing::WaitUntil;

const std::string kChild = INIT_TEST_CHILD;

// The 10 ms default delay keeps the restart tests quick; a test that must stop inside the delay
// passes a long one.
PluginConfig Plugin(std::string name, std::vector<std::string> args, int64_t maxRestarts = 3,
                    platform::Duration delay = 10ms) {
  PluginConfig p;
  p.Name = std::move(name);
  p.Binary = kChild;
  p.Args = std::move(args);
  p.Enabled = true;
  p.RestartDelay = delay;
  p.MaxRestarts = maxRestarts;
  return p;
}

std::unique_ptr<PluginManager> Manager(std::vector<PluginConfig> plugins, const Capture& cap) {
  PluginManager::Options o;
  o.logger = cap.logger;
  o.output_grace = 500ms;
  return NewPluginManager(std::move(plugins), std::move(o));
}

TEST(ValidateBinaryPath, Rules) {
  TempDir dir;
  // Stripped of all execute bits below, so it passes the existence and directory checks and fails
  // at the last one.
  const std::string plain = dir.Write("plain", "x");
  ::chmod(plain.c_str(), 0644);
  struct Case {
    std::string path;
    std::string want;  // empty: accepted
  };
  // "../bin/sh" breaks two rules and reports the '..' one, so that check comes first.
  // "/usr/bin/../bin/sh" is accepted: '..' is no obstacle in an absolute path. A backslash is
  // refused like a slash in a relative path, while a bare name passes although it is not looked up
  // here.
  const Case cases[] = {
      {"", "binary path cannot be empty"},
      {"x..y", "binary path cannot contain '..'"},
      {"../bin/sh", "binary path cannot contain '..'"},
      {"bin/prog", "relative binary paths are not allowed"},
      {"./prog", "relative binary paths are not allowed"},
      {"a\\b", "relative binary paths are not allowed"},
      {"prog", ""},
      {"/usr/bin/../bin/sh", ""},
      {kChild, ""},
      {"/no/such/binary", "binary not found: stat /no/such/binary: no such file or directory"},
      {dir.Path(), "binary path is a directory"},
      {plain, "binary is not executable"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto st = validateBinaryPath(tc.path);
    if (tc.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      // Fatal on purpose: the error may be read only when the result holds one.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), tc.want);
    }
  }
}

TEST(PluginEnvironment, DropsTheAgentSecretsAndAddsTheOwnVariables) {
  // "VEMBRIO_SECRET_DB" is dropped but "VEMBRIO_SECRETS" stays, which pins the underscore as part
  // of the match.
  const std::vector<std::string> inherited = {
      "PATH=/bin", "VEMBRIO_API_KEY=k", "VEMBRIO_PROXY_USERNAME=u", "VEMBRIO_PROXY_PASSWORD=p",
      "VEMBRIO_SHARED_SECRET=s", "VEMBRIO_SECRET_DB=d", "VEMBRIO_SECRETS=kept", "VEMBRIO_INIT_MODE=true",
      "FOO=old"};
  // Only inherited entries are filtered, so the plugin's own VEMBRIO_API_KEY gets through. FOO=old
  // is replaced, not duplicated, and the own variables follow the inherited ones that remain.
  auto env = PluginEnvironment(inherited, {{"FOO", "new"}, {"VEMBRIO_API_KEY", "own"}});
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "VEMBRIO_SECRETS=kept", "VEMBRIO_INIT_MODE=true",
                                           "FOO=new", "VEMBRIO_API_KEY=own"}));
}

TEST(LogWriter, OneLinePerBlockWithOneLineFeedRemoved) {
  struct Case {
    logger::LogLevel level;
    std::string block;
    std::string want;
  };
  // One trailing line feed is removed and the logged line ends in one again: "a\nb\n" keeps its
  // inner line feed and does not gain an empty line. A writer at warn level logs as DEBUG.
  const Case cases[] = {
      {logger::LogLevelInfo, "a\nb\n", "[INFO] [P] a\nb\n"},
      {logger::LogLevelError, "half a line", "[ERROR] [P] half a line\n"},
      {logger::LogLevelWarn, "x\n", "[DEBUG] [P] x\n"},
  };
  for (const auto& tc : cases) {
    Capture cap;
    LogWriter w(cap.logger->WithPrefix("P"), tc.level);
    auto n = w.Write(tc.block);
    ASSERT_TRUE(n);
    // The count covers the whole block, including the removed line feed: 4 for "a\nb\n".
    EXPECT_EQ(*n, tc.block.size());
    auto lines = cap.sink->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(tc.want)) << lines[0];
  }
}

TEST(PluginManager, RestartsWithinTheLimit) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int64_t maxRestarts;
    int wantRuns;
  };
  // The limit bounds runs, not extra starts: 3 gives three runs and two restarts. A limit of -1
  // still allows the first run.
  const Case cases[] = {
      {"exit 1, default limit", {"exit", "1"}, 3, 3},
      {"exit 0 counts as unexpected", {"exit", "0"}, 2, 2},
      {"crash", {"crash"}, 2, 2},
      {"limit 1: no restart", {"exit", "1"}, 1, 1},
      {"limit -1: no restart", {"exit", "1"}, -1, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Capture cap;
    auto m = Manager({Plugin("p", tc.args, tc.maxRestarts)}, cap);
    ASSERT_TRUE(m->Start());
    // No run follows this line, so the counts below are final once it appears.
    ASSERT_TRUE(cap.sink->WaitFor("has reached maximum restart limit"));
    EXPECT_EQ(cap.sink->Count("Plugin p started with PID"), tc.wantRuns);
    EXPECT_EQ(cap.sink->Count("Plugin p exited unexpectedly"), tc.wantRuns);
    EXPECT_TRUE(cap.sink->Has(fmt::format("Plugin p has reached maximum restart limit ({}), giving up",
                                          tc.maxRestarts)));
    // With limit 3 this expects attempts 1/3 and 2/3; with a single run the loop has nothing to
    // check.
    for (int i = 1; i < tc.wantRuns; ++i) {
      EXPECT_TRUE(cap.sink->Has(fmt::format("Restarting plugin p (attempt {}/{})", i, tc.maxRestarts)));
    }
    EXPECT_EQ(m->Get("p")->Status.load(), ProcessStatus::StatusFailed);
    // The last exit is counted too, so three runs leave 3 here although only two were restarts.
    EXPECT_EQ(m->Get("p")->Restarts, tc.wantRuns);
    ASSERT_TRUE(m->Stop(2s));
  }
}

TEST(PluginManager, CopiesOutputUnderThePluginPrefix) {
  Capture cap;
  // The child gets a backslash and an n, turns them into a line feed and writes both lines in one
  // write, so they are expected as one log entry.
  auto m = Manager({Plugin("echo", {"out", "a\\nb\\n", "sleep", "50", "err", "oops\\n", "wait"})}, cap);
  ASSERT_TRUE(m->Start());
  EXPECT_TRUE(cap.sink->WaitFor("[INFO] [PLUGIN-MGR:PLUGIN-echo] a\nb\n"));
  EXPECT_TRUE(cap.sink->WaitFor("[ERROR] [PLUGIN-MGR:PLUGIN-echo] oops\n"));
  ASSERT_TRUE(m->Stop(5s));
}

TEST(PluginManager, GracefulStopDoesNotRestart) {
  TempDir dir;
  Capture cap;
  // The pid file appears once the child handles SIGTERM.
  auto m = Manager({Plugin("calm", {"pidfile", dir.File("ready"), "wait"})}, cap);
  ASSERT_TRUE(m->Start());
  // ReadPid gives 0 if the file never appears. Stopping earlier could let SIGTERM kill the child
  // by default action instead of letting it exit with 0.
  ASSERT_GT(testing::ReadPid(dir.File("ready")), 0);
  ASSERT_TRUE(m->Stop(5s));
  EXPECT_TRUE(cap.sink->Has("Plugin calm stopped gracefully"));
  EXPECT_TRUE(cap.sink->Has("All plugins stopped successfully"));
  // This line may come after Stop has returned, so it is waited for before the final status is
  // read.
  ASSERT_TRUE(cap.sink->WaitFor("Plugin calm stopped as expected"));
  EXPECT_EQ(m->Get("calm")->Status.load(), ProcessStatus::StatusStopped);
  EXPECT_FALSE(cap.sink->Has("exited unexpectedly"));
  EXPECT_EQ(cap.sink->Count("started with PID"), 1);
}

TEST(PluginManager, KillsAPluginThatIgnoresSigtermWithItsWholeGroup) {
  TempDir dir;
  const std::string gcPid = dir.File("grandchild.pid");
  Capture cap;
  // The order matters: the plugin ignores SIGTERM before it starts the grandchild, which writes
  // its pid only once it ignores SIGTERM too. Reading that pid therefore proves that both are
  // deaf.
  auto m = Manager({Plugin("deaf", {"ignore-term", "stubborn", gcPid, "wait"})}, cap);
  ASSERT_TRUE(m->Start());
  const pid_t grandchild = testing::ReadPid(gcPid);
  ASSERT_GT(grandchild, 0);
  const pid_t pid = m->Get("deaf")->PID;
  (void)m->Stop(1s);
  // The plugin's own stop and the manager's overall stop share the time-out;
  // whichever ends first sends SIGKILL to the group.
  EXPECT_TRUE(WaitUntil([&] {
    return cap.sink->Has("Plugin deaf did not stop gracefully, sending SIGKILL") ||
           cap.sink->Has("Plugin shutdown timeout reached, forcing termination");
  }));
  EXPECT_TRUE(WaitUntil([&] { return m->Get("deaf")->Status.load() == ProcessStatus::StatusStopped; }));
  EXPECT_TRUE(testing::ProcessEnded(pid));
  // A zombie counts as ended, so this holds even if the orphaned grandchild has been killed but
  // not yet reaped.
  EXPECT_TRUE(WaitUntil([&] { return testing::ProcessEnded(grandchild); })) << "grandchild survived the stop";
  EXPECT_EQ(cap.sink->Count("started with PID"), 1);
}

TEST(PluginManager, RefusesBadEntriesAndGoesOn) {
  Capture cap;
  PluginConfig disabled = Plugin("off", {"wait"});
  disabled.Enabled = false;
  PluginConfig missing = Plugin("missing", {});
  // A bare name passes the path rules, so this entry fails later, at the exec step, with a
  // different message from the relative path's.
  missing.Binary = "no-such-program-for-vembrio-tests";
  PluginConfig relative = Plugin("relative", {});
  relative.Binary = "bin/prog";
  auto m = Manager({Plugin("dup", {"wait"}), Plugin("dup", {"wait"}), disabled, missing, relative}, cap);
  // Start succeeds although four of the five entries do not run; each failure is only logged.
  ASSERT_TRUE(m->Start());
  EXPECT_TRUE(cap.sink->Has("Failed to start plugin dup: plugin dup is already running"));
  EXPECT_TRUE(cap.sink->Has("Plugin off is disabled, skipping"));
  EXPECT_TRUE(cap.sink->Has(
      "Failed to start plugin missing: failed to start plugin missing: exec: \"no-such-program-for-vembrio-tests\""));
  EXPECT_TRUE(cap.sink->Has(
      "Failed to start plugin relative: invalid binary path for plugin relative: relative binary paths are not allowed"));
  // An entry that failed to start leaves no record behind.
  EXPECT_EQ(m->Get("missing"), nullptr);
  EXPECT_EQ(cap.sink->Count("started with PID"), 1);
  ASSERT_TRUE(m->Stop(5s));
}

TEST(PluginManager, StopDuringTheRestartDelayStartsNothingNew) {
  Capture cap;
  // The 30 s delay exceeds the 5 s stop limit, so Stop can succeed only without sitting the delay
  // out.
  auto m = Manager({Plugin("flaky", {"exit", "1"}, 3, 30s)}, cap);
  ASSERT_TRUE(m->Start());
  ASSERT_TRUE(cap.sink->WaitFor("Restarting plugin flaky (attempt 1/3)"));
  ASSERT_TRUE(m->Stop(5s));
  // The abandoned restart is reported as a failed one.
  EXPECT_TRUE(cap.sink->WaitFor("Failed to restart plugin flaky"));
  EXPECT_EQ(cap.sink->Count("started with PID"), 1);
}

TEST(PluginManager, PluginsDoNotInheritTheAgentSecrets) {
  TempDir dir;
  const std::string envFile = dir.File("env.txt");
  // These go into the test's own environment, which plugins inherit from. All share one value, so
  // a single search below finds a leak of any of them.
  testing::ScopedEnv k("VEMBRIO_API_KEY", "agent-secret");
  testing::ScopedEnv s("VEMBRIO_SECRET_TOKEN", "agent-secret");
  testing::ScopedEnv p("VEMBRIO_PROXY_PASSWORD", "agent-secret");
  Capture cap;
  // The pid file is written after the environment file has been closed, so once it appears the
  // environment file is complete.
  PluginConfig cfg = Plugin("env", {"envfile", envFile, "pidfile", dir.File("done"), "wait"});
  cfg.Env = {{"OWN", "value"}, {"VEMBRIO_SHARED_SECRET", "given"}};
  auto m = Manager({cfg}, cap);
  ASSERT_TRUE(m->Start());
  ASSERT_GT(testing::ReadPid(dir.File("done")), 0);
  const std::string env = testing::ReadFile(envFile);
  EXPECT_EQ(env.find("agent-secret"), std::string::npos) << env;
  EXPECT_NE(env.find("OWN=value\n"), std::string::npos);
  EXPECT_NE(env.find("VEMBRIO_SHARED_SECRET=given\n"), std::string::npos);
  // PATH shows that the rest of the inherited environment is still passed on.
  EXPECT_NE(env.find("PATH="), std::string::npos);
  ASSERT_TRUE(m->Stop(5s));
}

}  // namespace
}  // namespace vembrio::init
