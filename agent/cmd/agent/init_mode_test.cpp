/*
 * Tests how init mode's configuration reload behaves, using real files and a real agent core that
 * is never started. Each test writes an init document below a temporary HOME, loads it with
 * loadInitConfig, and builds the core from init::CoreAgentConfig and InitCoreOptions, as
 * runAsInitSystem does. It then calls ReloadConfig and compares the settings GetConfig returns
 * with the earlier ones. Warnings about keys are read from captured stderr and the core's own
 * messages from a capturing logger, so each load or reload is wrapped in its own stderr capture.
 */
#include "agent/cmd/agent/init_mode.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "agent/shared/platform/context.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace vembrio::agentcmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

using testsupport::ScopedEnv;

// Lines of `text` that contain `needle`.
size_t Count(const std::string& text, std::string_view needle) {
  // Matches do not overlap, because the search resumes after the whole needle: "aa" is found once
  // in "aaa". The needle must not be empty, or the position would never advance.
  size_t n = 0;
  for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
  return n;
}

// An init document with keys only the init document knows and one
// misspelled key: the start and a reload read it alike, so each names
// exactly the misspelled key, and the reload leaves the running settings as
// the start made them.
TEST(InitModeReload, ReadsTheFileAsTheStartDid) {
  testsupport::TempDir home;
  ScopedEnv env("HOME", home.Path().c_str());
  ScopedEnv key("VEMBRIO_API_KEY", nullptr);
  const std::string path = home.Write(".config/vembrio-agent/init.yaml",
                                      "api_key: k\n"
                                      "hostname: h\n"
                                      "server_url: http://127.0.0.1:1\n"
                                      "agent: {flush_interval: 200ms, retry_attempts: 2, retry_delay: 50ms,\n"
                                      "        retry_attemps: 3}\n"
                                      "local_server: {unix_path: " + home.Path() + "/init.sock, max_connections: 5}\n"
                                      "init: {shutdown_timeout: 5s, zombie_reaping: true}\n"
                                      "plugins:\n  - {name: p, binary: /bin/true, enabled: false}\n");
  ::chmod(path.c_str(), 0600);
  const std::string typo = "[Config] Warning: unknown key \"agent.retry_attemps\" in " + path +
                           " (line 5) is ignored; did you mean \"agent.retry_attempts\"?";

  ::testing::internal::CaptureStderr();
  auto cfg = loadInitConfig(path);
  const std::string atStart = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // A count of exactly one also shows that init-only keys such as init and plugins are accepted,
  // which finding the typo message alone would not prove.
  EXPECT_EQ(Count(atStart, "unknown key"), 1u) << atStart;
  EXPECT_THAT(atStart, HasSubstr(typo));

  testsupport::Capture coreLog;
  // The options carry a loader that holds its own copy of the start's configuration. Only the
  // logger is replaced, so the reload below takes the same route as in init mode.
  agent::CoreOptions options = InitCoreOptions(*cfg);
  options.Logger = coreLog.logger;
  auto core = agent::NewCore(init::CoreAgentConfig(*cfg), std::move(options));
  ASSERT_TRUE(core) << core.error().Message();
  const config::Config before = (*core)->GetConfig();

  ::testing::internal::CaptureStderr();
  // The loader ignores the path it is handed and reads again the source recorded at the start;
  // here both are the same file.
  auto reloaded = (*core)->ReloadConfig(platform::Context::Background(), path);
  const std::string atReload = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reloaded) << reloaded.error().Message() << "\n" << coreLog.sink->Text();
  EXPECT_EQ(Count(atReload, "unknown key"), 1u) << atReload;
  EXPECT_THAT(atReload, HasSubstr(typo));
  EXPECT_TRUE(coreLog.sink->Has("Configuration reloaded successfully"));
  // Nothing changed, so nothing restarts and nothing warns.
  EXPECT_THAT(coreLog.sink->Text(), Not(HasSubstr("changed"))) << coreLog.sink->Text();

  const config::Config after = (*core)->GetConfig();
  EXPECT_EQ(after.Batch, before.Batch);
  EXPECT_EQ(after.Retry, before.Retry);
  EXPECT_EQ(after.Queue, before.Queue);
  EXPECT_EQ(after.LocalServer, before.LocalServer);
  // Fixed values are checked as well, since before and after would also be equal if both had lost
  // the file's settings. The retry count is 2, from retry_attempts; the misspelled 3 has no
  // effect.
  EXPECT_EQ(after.Batch.FlushInterval, platform::Duration(200ms));
  EXPECT_EQ(after.Retry.MaxRetries, 2);
  EXPECT_EQ(after.Hostname, "h");
}

// A changed setting of the init document reaches the core at reload, and a
// document that no longer parses leaves the running settings alone.
TEST(InitModeReload, AppliesChangesAndKeepsTheOldOnAFailure) {
  testsupport::TempDir home;
  ScopedEnv env("HOME", home.Path().c_str());
  ScopedEnv key("VEMBRIO_API_KEY", nullptr);
  const std::string rel = ".config/vembrio-agent/init.yaml";
  const std::string path = home.Write(rel, "api_key: k\nagent: {flush_interval: 200ms}\n");
  ::chmod(path.c_str(), 0600);
  ::testing::internal::CaptureStderr();
  auto cfg = loadInitConfig(path);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  testsupport::Capture coreLog;
  agent::CoreOptions options = InitCoreOptions(*cfg);
  options.Logger = coreLog.logger;
  auto core = agent::NewCore(init::CoreAgentConfig(*cfg), std::move(options));
  ASSERT_TRUE(core);

  // The interval goes from 200ms to 300ms, and tags is a key the init document does not know. The
  // reload must warn about tags and still apply the interval.
  home.Write(rel, "api_key: k\nagent: {flush_interval: 300ms}\ntags: {env: a}\n");
  ::chmod(path.c_str(), 0600);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE((*core)->ReloadConfig(platform::Context::Background(), path));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("unknown key \"tags\""));
  EXPECT_EQ((*core)->GetConfig().Batch.FlushInterval, platform::Duration(300ms));

  // The bare 5 has no time unit, so the document is refused as a parse failure.
  home.Write(rel, "api_key: k\nagent: {flush_interval: 5}\n");
  ::testing::internal::CaptureStderr();
  auto failed = (*core)->ReloadConfig(platform::Context::Background(), path);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), HasSubstr("failed to load configuration: failed to parse YAML config"));
  // The value kept is the 300ms of the last successful reload, not the 200ms of the start.
  EXPECT_EQ((*core)->GetConfig().Batch.FlushInterval, platform::Duration(300ms));
}

}  // namespace
}  // namespace vembrio::agentcmd
