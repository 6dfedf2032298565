/*
 * Tests the legacy configuration path and the signal names of normal mode. The LegacyLoad fixture
 * moves the process into a fresh folder, so the tests can pass relative paths under testing/ to
 * loadLegacyConfig and check either the error or the resulting record. The working directory
 * belongs to the whole process, so these tests must not share it with others running at the same
 * time.
 */
#include "agent/cmd/agent/normal_mode.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace vembrio::agentcmd {
namespace {

using namespace std::chrono_literals;

// Runs the test inside a fresh folder holding "testing/", one of the relative
// folders the configuration path check admits.
class LegacyLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and dir_ is
    // taken from it only afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vembrio-agentcmd-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    old_ = std::filesystem::current_path();
    std::filesystem::create_directories(dir_ / "testing");
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the folder before deleting it. The error code overload keeps a failed removal from
    // throwing out of the teardown.
    std::filesystem::current_path(old_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // loader reads it. Opening truncates, so the second placeholder key replaces the first.
  static void Write(const std::string& rel, const std::string& text) { std::ofstream(rel) << text; }

  std::filesystem::path dir_;
  std::filesystem::path old_;
};

TEST_F(LegacyLoad, RefusesPlaceholderKeys) {
  for (const char* key : {"your-api-key-here", "your-actual-api-key-here"}) {
    SCOPED_TRACE(key);
    Write("testing/agent.yaml", std::string("api_key: ") + key + "\n");
    auto got = loadLegacyConfig("testing/agent.yaml");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "API key is not configured. Please update testing/agent.yaml");
  }
  // A file that cannot be read keeps the loader's own error and does not reach the key check.
  auto missing = loadLegacyConfig("testing/none.yaml");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("failed to read config file")) << missing.error().Message();
}

TEST_F(LegacyLoad, RecordPassesThroughTheOlderFlatFormat) {
  Write("testing/agent.yaml",
        "api_key: k-123\n"
        "server_url: http://127.0.0.1:9\n"
        "hostname: host-x\n"
        "shutdown_timeout: 7s\n"
        "batch:\n  flush_interval: 250ms\n  compression_type: zstd\n"
        "retry:\n  max_retries: 4\n  initial_delay: 50ms\n"
        "local_server:\n  unix:\n    enabled: false\n    path: /tmp/x.sock\n  max_connections: 7\n"
        "metrics:\n  enabled: true\n  address: \":9999\"\n"
        "tags:\n  env: prod\n"
        "rate_limit:\n  enabled: true\n  max_logs_per_second: 5\n");
  auto got = loadLegacyConfig("testing/agent.yaml");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->APIKey, "k-123");
  EXPECT_EQ(got->ServerURL, "http://127.0.0.1:9");
  EXPECT_EQ(got->Hostname, "host-x");
  EXPECT_EQ(got->ShutdownTimeout, platform::Duration(7s));
  EXPECT_EQ(got->Batch.FlushInterval, platform::Duration(250ms));
  EXPECT_EQ(got->Retry.MaxRetries, 4);
  EXPECT_EQ(got->LocalServer.Unix.Path, "/tmp/x.sock");
  EXPECT_EQ(got->LocalServer.MaxConnections, 7);
  // The file says enabled: false, yet true is expected: this switch does not survive the trip
  // through the flat record, while the path and the connection limit beside it do.
  EXPECT_TRUE(got->LocalServer.Unix.Enabled);
  // The settings the older format did not carry arrive all the same.
  EXPECT_EQ(got->Batch.CompressionType, "zstd");
  EXPECT_TRUE(got->Metrics.Enabled);
  EXPECT_EQ(got->Metrics.Address, ":9999");
  EXPECT_EQ(got->Tags, (std::map<std::string, std::string>{{"env", "prod"}}));
  ASSERT_TRUE(got->RateLimit.has_value());
  EXPECT_EQ(got->RateLimit->MaxLogsPerSecond, 5);
}

TEST(NormalMode, SignalNames) {
  struct Case {
    int sig;
    const char* want;
  };
  const Case cases[] = {{SIGINT, "interrupt"}, {SIGTERM, "terminated"}, {SIGQUIT, "quit"}, {SIGHUP, "hangup"}};
  for (const auto& c : cases) EXPECT_EQ(SignalName(c.sig), c.want);
}

}  // namespace
}  // namespace vembrio::agentcmd
