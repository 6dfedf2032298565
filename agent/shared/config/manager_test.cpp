/*
 * Runs the configuration start and reload against real files and a stub backend, and tests the
 * merge step on its own. The fixture writes the base, secrets and identity files, and its loading
 * helper runs a full start and hands back the result with the captured log, so a test can check
 * the merged record, the error chain and the log lines together. Counts kept by the stub show
 * whether a start registered, said hello or never reached the backend. The log level belongs to
 * one global logger, so tests that may change it set it back to Info.
 */
#include "agent/shared/config/manager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/shared/config/stub_backend_test.hpp"
#include "agent/shared/logger/logger.hpp"

namespace vembrio::config {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::StubRegistrationBackend;
using Tags = std::map<std::string, std::string>;

// Configuration and secrets files live under a relative "testing/" folder,
// which the path check admits; the identity in a temporary folder.
class ManagerTest : public ::testing::Test {
 protected:
  // The process id in the folder name keeps two runs of this binary from sharing files. The
  // environment variables are cleared because the API key may also come from VEMBRIO_API_KEY: a
  // key set in the developer's shell would make the case of secrets without a key succeed.
  void SetUp() override {
    dir_ = std::filesystem::path("testing") / ("manager-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::string tmpl = (std::filesystem::temp_directory_path() / "vembrio-mgr-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the writable buffer of the
    // string; afterwards tmpl holds the real folder name.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    state_ = tmpl;
    identity_ = (state_ / "identity.yaml").string();
    for (const char* n : {"VEMBRIO_API_KEY", "VEMBRIO_PROXY_USERNAME", "VEMBRIO_PROXY_PASSWORD"}) ::unsetenv(n);
    logger::GetGlobalLogger()->SetLevel(logger::LogLevelInfo);
  }
  // The error_code overloads keep a failed removal from throwing out of the teardown. The level is
  // reset here as well, so a test that stops early cannot pass its level on to the next one.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    std::filesystem::remove_all(state_, ec);
    logger::GetGlobalLogger()->SetLevel(logger::LogLevelInfo);
  }

  // Creates the file or replaces its text, so a second call with the same name simulates an edit
  // on disk. The returned path is relative to the working directory, like the folder itself.
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    auto p = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the mode is set and before a caller loads it.
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
    return p.string();
  }

  // Runs a complete start with both output streams captured; err receives stderr first, then
  // stdout. GoogleTest allows one capture per stream at a time, so a caller must not have its own
  // capture open around this call.
  platform::Result<RegistrationLoadResult> Load(const std::string& base, const std::string& secrets,
                                                std::string* err = nullptr) {
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    // The registration address is passed on its own, apart from the server_url of the base file.
    // That is why a test can name an outside data address there and still register with the stub.
    auto r = LoadAgentConfigWithRegistration(base, secrets, backend_.URL(), identity_);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string e = ::testing::internal::GetCapturedStderr();
    if (err != nullptr) *err = e + out;
    return r;
  }

  std::filesystem::path dir_;
  std::filesystem::path state_;
  std::string identity_;
  StubRegistrationBackend backend_;
};

// Each layer wins over the one before: base file, local overrides, secrets,
// then the identity (its fixed tags, then its own tags).
TEST_F(ManagerTest, LayersMergeInOrder) {
  const std::string base = Write("agent.yaml", R"(
hostname: from-base
server_url: https://data.example
queue: {size: 777}
batch: {flush_interval: 2s}
proxy: {enabled: true, url: "http://proxy:3128", username: base-user}
tags: {team: base, owner: base, agent_uuid: base-uuid, region: base-region}
rate_limit: {enabled: true, max_logs_per_second: 5, burst: 6, action: drop}
)");
  const std::string secrets = Write("secrets.yaml", R"(
secrets: {api_key: vb_secret, proxy_password: pw}
local_overrides:
  log_level: verbose
  tags: {owner: local, agent_uuid: local-uuid, extra: local}
  features: {rate_limiting: false}
)");
  // An existing identity with tags of its own, one of which is "environment".
  AgentIdentity id;
  // The stored UUID and the stub's knowledge of it belong together: without the Know call below,
  // the hello would be answered 404 and the agent would register under a new UUID.
  id.UUID = "agent-7";
  id.Tags = Tags{{"environment", "ident-env"}, {"extra", "ident"}};
  ASSERT_TRUE(IdentityManager(identity_).SaveIdentity(id).has_value());
  backend_.Know("agent-7");

  std::string log;
  auto r = Load(base, secrets, &log);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const Config& c = r->config;
  EXPECT_EQ(backend_.Hellos(), 1);
  EXPECT_EQ(backend_.Registers(), 0);  // the base file's server_url does not move registration
  EXPECT_EQ(c.ServerURL, "https://data.example");
  EXPECT_EQ(c.Queue.Size, 777);
  EXPECT_EQ(c.Batch.FlushInterval, platform::Duration(2s));
  EXPECT_EQ(c.APIKey, "vb_secret");
  EXPECT_EQ(c.Proxy.Username, "base-user");
  EXPECT_EQ(c.Proxy.Password, "pw");
  EXPECT_EQ(c.Hostname, SystemHostname());  // the identity's host name
  ASSERT_TRUE(c.RateLimit.has_value());
  EXPECT_FALSE(c.RateLimit->Enabled);  // the local feature override switched it off
  // Follow agent_uuid through the layers: base-uuid from the base file, local-uuid from the
  // overrides, agent-7 from the identity. In the same way extra goes from local to ident and
  // region from base-region to unknown, while team is set by the base file alone and survives.
  EXPECT_EQ(c.Tags, (Tags{{"team", "base"},
                          {"owner", "local"},
                          {"agent_uuid", "agent-7"},
                          {"environment", "ident-env"},
                          {"region", "unknown"},
                          {"extra", "ident"}}));
  EXPECT_EQ(logger::GetGlobalLogger()->GetLevel(), logger::LogLevelInfo);  // "verbose" changes nothing
  EXPECT_THAT(log, Not(HasSubstr("invalid log level")));
  EXPECT_THAT(log, Not(HasSubstr("vb_secret")));
  EXPECT_EQ(r->manager->GetCurrentIdentity().UUID, "agent-7");
  EXPECT_TRUE(r->manager->Stop().has_value());
}

// A named base file that does not load stops the start, naming the file and
// the cause, before the backend is contacted; only with no file named do the
// defaults serve.
TEST_F(ManagerTest, BaseFileThatFailsToLoadIsFatal) {
  // The secrets are valid in all cases, so a failure can only come from the base file.
  const std::string secrets = Write("secrets.yaml", "secrets: {api_key: vb_secret}\n");
  struct Case {
    const char* name;
    std::string base;  // file name under the folder
    const char* text;  // nullptr: no file there
    const char* wantCause;
  };
  const Case cases[] = {
      {"syntax error", "broken.yaml", "queue: {size: [unclosed\n", "failed to parse config file "},
      {"invalid setting", "invalid.yaml", "batch: {compression_type: lz4}\n",
       "invalid configuration: batch.compression_type must be 'gzip' or 'zstd'"},
      {"missing file", "missing.yaml", nullptr, "failed to read config file "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the missing file only the path is formed and nothing is written; the error must still
    // name that path.
    const std::string path = c.text != nullptr ? Write(c.base, c.text) : (dir_ / c.base).string();
    std::string log;
    auto r = Load(path, secrets, &log);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(),
                HasSubstr("failed to initialize config manager: failed to load base config from " + path + ": "));
    EXPECT_THAT(r.error().Message(), HasSubstr(c.wantCause));
    EXPECT_THAT(log, Not(HasSubstr("Using default base configuration")));
  }
  // This check has to stand before the load below, which succeeds and therefore registers.
  EXPECT_EQ(backend_.Registers(), 0);

  std::string log;
  auto r = Load("", secrets, &log);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_THAT(log, HasSubstr("[INFO] [CONFIG-MANAGER] Using default base configuration"));
  // Only the queue and batch sections are compared with the defaults, because the key, the tags
  // and the host name come from other layers.
  Config want = DefaultConfig();
  EXPECT_EQ(r->config.Queue, want.Queue);
  EXPECT_EQ(r->config.Batch, want.Batch);
  EXPECT_EQ(r->config.APIKey, "vb_secret");
}

// A reload builds the record as the start did, from the files as they are
// now, without asking the backend again.
TEST_F(ManagerTest, ReloadLaysSecretsAndIdentityOverTheFileAgain) {
  const std::string secrets = Write("secrets.yaml", "secrets: {api_key: vb_secret}\n");
  const std::string base = Write("agent.yaml", "tags: {team: one}\nqueue: {size: 5}\n");
  auto r = Load(base, secrets);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // No identity was stored beforehand, so this UUID was handed out by the stub during the start;
  // the reload must show the same one.
  const std::string uuid = r->manager->GetCurrentIdentity().UUID;

  // Overwrites the file under the same path, which is the one the manager reads again.
  Write("agent.yaml", "tags: {team: two}\nqueue: {size: 6}\n");
  ::testing::internal::CaptureStderr();
  auto again = r->manager->Reload();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->APIKey, "vb_secret");
  EXPECT_EQ(again->Queue.Size, 6);
  EXPECT_EQ(again->Tags.at("team"), "two");
  EXPECT_EQ(again->Tags.at("agent_uuid"), uuid);
  EXPECT_EQ(again->Hostname, r->config.Hostname);
  // The start accounts for the single request, a registration. A reload that greeted the backend
  // would raise the sum to 2.
  EXPECT_EQ(backend_.Registers() + backend_.Hellos(), 1);

  Write("agent.yaml", "queue: {size: [unclosed\n");
  ::testing::internal::CaptureStderr();
  auto broken = r->manager->Reload();
  ::testing::internal::GetCapturedStderr();
  // A reload of a broken file reports the error, with the same wording as at the start, and does
  // not fall back to the defaults.
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().Message(), HasSubstr("failed to load base config from " + base + ": "));
}

// A wrapper-layout base file whose key is in the secrets file keeps its
// "agent" section: the pinned fingerprint and the address are applied.
TEST_F(ManagerTest, WrapperBaseWithoutKeyKeepsItsPinning) {
  const std::string secrets = Write("secrets.yaml", "secrets: {api_key: vb_secret}\n");
  const std::string base = Write("agent.yaml",
                                 "server_url: https://top.example\n"
                                 "agent: {public_key_fingerprint: \"SHA256:00\", fingerprint_mode: strict}\n");
  auto r = Load(base, secrets);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->config.APIKey, "vb_secret");
  // The address stands at the top level of the file and the fingerprint settings under "agent", so
  // these checks together show that both parts reach the record.
  EXPECT_EQ(r->config.ServerURL, "https://top.example");
  EXPECT_EQ(r->config.PublicKeyFingerprint, "SHA256:00");
  EXPECT_EQ(r->config.FingerprintMode, "strict");
}

// Compares whole messages, so the order of the wrapping is fixed too: the hello status is wrapped
// by the hello, then by the registration step, then by the manager's initialization. The stored
// identity known to the stub makes the start say hello, which is the request the 500 answers.
TEST_F(ManagerTest, StartUpFailures) {
  const std::string good = Write("secrets.yaml", "secrets: {api_key: vb_secret}\n");
  const std::string noKey = Write("nokey.yaml", "secrets: {}\n");
  struct Case {
    const char* name;
    std::string secrets;
    int helloStatus;
    const char* want;
  };
  const Case cases[] = {
      {"secrets without a key", noKey, 0,
       "failed to load secrets: secrets validation failed: API key is required (set VEMBRIO_API_KEY or configure in "
       "secrets file)"},
      {"hello answered 500", good, 500,
       "failed to initialize config manager: agent registration failed: hello request failed: hello failed with "
       "status 500"},
  };
  AgentIdentity id;
  id.UUID = "agent-7";
  ASSERT_TRUE(IdentityManager(identity_).SaveIdentity(id).has_value());
  backend_.Know("agent-7");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A status of 0 lets the stub answer normally, so the first case fails for its missing key
    // alone.
    backend_.SetHelloStatus(c.helloStatus);
    auto r = Load("", c.secrets);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// Calls the merger directly, without files or a backend. Values that must be refused or skipped
// are mixed with values that must be applied, so the checks below cover both.
TEST(ConfigMergerTest, OperationalLayer) {
  logger::GetGlobalLogger()->SetLevel(logger::LogLevelInfo);
  OperationalConfig op;
  op.Agent.LogLevel = "warn";
  op.Agent.NodeIDPrefix = "edge";
  op.Agent.Tags = Tags{{"a", "op"}};
  op.Agent.Environment = "ignored";
  op.Batch.FlushInterval = 9s;
  op.Batch.MaxBatchWait = platform::Duration(-1s);  // not greater than zero: kept
  op.Batch.MaxRetries = 3;
  op.Batch.Size = 5;  // not applied
  op.Queue.Size = 42;
  op.Queue.MaxMemoryUsage = 2048;
  op.Queue.DatabasePath = "/data/q.db";
  op.Health.CheckInterval = 7s;
  op.Health.CheckTimeout = 0s;
  op.Features.RateLimiting = true;

  Config base = DefaultConfig();
  // With the default name cleared, the host name checked below must have been made by the merge,
  // from the prefix "edge".
  base.Hostname.clear();
  // Tag a is set again by the operational layer and tag b by the local overrides, so each of the
  // two later layers has one tag to win.
  base.Tags = Tags{{"a", "base"}, {"b", "base"}};
  SecretsFile secrets;
  secrets.Secrets.APIKey = "vb_k";
  // The empty log level here must leave the operational "warn" in force.
  secrets.LocalOverrides = LocalOverrides{"", Tags{{"b", "local"}}, {}};

  ::testing::internal::CaptureStdout();
  auto r = ConfigMerger().MergeConfigurations(&base, &op, &secrets);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value());
  const Config& c = *r;
  EXPECT_EQ(logger::GetGlobalLogger()->GetLevel(), logger::LogLevelWarn);
  logger::GetGlobalLogger()->SetLevel(logger::LogLevelInfo);
  EXPECT_EQ(c.Hostname, generateNodeID("edge"));
  EXPECT_EQ(c.Tags, (Tags{{"a", "op"}, {"b", "local"}}));
  EXPECT_EQ(c.Batch.FlushInterval, platform::Duration(9s));
  // The -1s given above is not taken, so the default of 30s stays; the check timeout of 0s
  // likewise leaves 10s.
  EXPECT_EQ(c.Batch.MaxBatchWait, platform::Duration(30s));
  EXPECT_EQ(c.Batch.MaxBatchRetries, 3);
  EXPECT_EQ(c.Queue.Size, 42);
  EXPECT_EQ(c.Queue.MaxMemoryUsage, DataSize(2048));
  EXPECT_EQ(c.Queue.DatabasePath, "/data/q.db");
  EXPECT_EQ(c.Queue.Type, "sqlite");
  EXPECT_EQ(c.HealthCheck.Interval, platform::Duration(7s));
  EXPECT_EQ(c.HealthCheck.Timeout, platform::Duration(10s));
  ASSERT_TRUE(c.RateLimit.has_value());
  // The layer has no rate_limit section, only the feature flag; the merged record then holds an
  // enabled limit with 1000, 2000 and an empty action.
  EXPECT_EQ(*c.RateLimit, (RateLimitConfig{true, 1000, 2000, ""}));
  EXPECT_EQ(c.APIKey, "vb_k");
  ASSERT_NE(c.LastOperationalConfig, nullptr);
  EXPECT_EQ(c.LastOperationalConfig->Queue.Size, 42);
  EXPECT_FALSE(platform::IsZero(c.LastOperationalUpdate));
  EXPECT_EQ(base.Queue.Size, 42);  // the base is changed in place

  // An explicit rate_limit section replaces the values; no layers at all
  // gives the defaults.
  OperationalConfig op2;
  // The limit is disabled on purpose: false must be carried over like the numbers. The secrets
  // argument is null in this merge, which is allowed.
  op2.RateLimit = RateLimitConfig{false, 10, 20, "block"};
  Config base2 = DefaultConfig();
  ::testing::internal::CaptureStdout();
  auto r2 = ConfigMerger().MergeConfigurations(&base2, &op2, nullptr);
  auto r3 = ConfigMerger().MergeConfigurations(nullptr, nullptr, nullptr);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r2.has_value() && r3.has_value());
  EXPECT_EQ(*r2->RateLimit, (RateLimitConfig{false, 10, 20, "block"}));
  EXPECT_TRUE(r3->SameSettings(DefaultConfig()));
}

// The dash belongs to the prefix: an empty prefix gives the bare host name, without a leading
// dash.
TEST(GenerateNodeID, PrefixAndHostName) {
  EXPECT_EQ(generateNodeID(""), SystemHostname());
  EXPECT_EQ(generateNodeID("edge"), "edge-" + SystemHostname());
}

}  // namespace
}  // namespace vembrio::config
