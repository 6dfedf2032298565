/*
 * Checks the configuration loader from end to end: YAML text is written to a fixture folder,
 * loaded, and the resulting record, error text and captured log are compared with what each case
 * expects. Most tests walk a table of inputs and outcomes, and one full flat sample serves the
 * layout, warning and legacy round-trip tests. The log level belongs to the whole process and a
 * load can change it, so the fixture sets it to info before and after its tests. The tests without
 * the fixture work in memory on size text, proxy getters, the registration variable, log level
 * words and the shutdown default.
 */
#include "agent/shared/config/config.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/shared/logger/logger.hpp"

namespace vembrio::config {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Fixture files live under a relative "testing/" folder (one per process, as
// ctest may run cases in parallel), because the path check admits that folder.
class ConfigFiles : public ::testing::Test {
 protected:
  // Starts from the info level, so a level left behind by an earlier test in the same process
  // cannot change what this one finds in the log.
  void SetUp() override {
    // The path stays relative to the working directory. The process number keeps parallel runs
    // apart, while tests in one process reuse the same folder.
    dir_ = std::filesystem::path("testing") / ("config-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    logger::GetGlobalLogger()->SetLevel(logger::LogLevelInfo);
  }
  // Also puts the level back for tests that do not use the fixture but share the process.
  void TearDown() override {
    // With an error code, a failed removal is ignored instead of throwing out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    logger::GetGlobalLogger()->SetLevel(logger::LogLevelInfo);
  }

  // The stream is a temporary, so the file is flushed and closed before the path is returned and
  // can be loaded at once. A file of the same name is truncated, which lets the table loops reuse
  // one name. The returned text is also what the loader quotes in its messages, so callers build
  // expected errors from it.
  std::string Write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    std::ofstream(p) << text;
    return p.string();
  }

  // Loads and returns the result together with what went to the process log.
  platform::Result<Config> Load(const std::string& path, std::string* log = nullptr) {
    ::testing::internal::CaptureStderr();
    // The load runs while standard error is captured. GoogleTest allows one such capture at a
    // time, so Load must not be called inside another one, and the capture has to end before
    // returning.
    auto r = LoadConfig(path);
    std::string out = ::testing::internal::GetCapturedStderr();
    // The text is replaced, not appended, so a string reused over several loads holds the lines of
    // the last load alone.
    if (log != nullptr) *log = out;
    return r;
  }

  std::filesystem::path dir_;
};

// Where the loader allows it, values differ from the defaults, so a key that is read but not
// stored shows up. Four must hold their default or the file is refused: queue.type,
// queue.max_memory_usage (100MB), workers.count (4) and autodiscovery.enabled. The unix switch is
// off on purpose, because the legacy round trip expects it to come back on. Changing
// discovery_timeout, local_server.flush_interval, rate_limit.enabled or compression_type also
// affects the warning test.
const char* kFullFlat = R"(
api_key: flat-key
hostname: host-a
server_url: https://ingest.example
public_key_fingerprint: SHA256:abc
fingerprint_mode: strict
http_timeout: 45s
proxy: {enabled: true, url: "http://proxy:3128", username: u, password: p}
discovery_timeout: 7s
queue: {size: 500, max_memory_usage: 100MB, database_path: /data/q.db, type: sqlite, free_space_reserve: 8MB}
batch: {flush_interval: 2s, max_batch_wait: 20s, max_batch_retries: 4, compression_type: zstd}
retry: {max_retries: 3, initial_delay: 250ms, max_delay: 1m30s, backoff_factor: 1.5, resilient_mode: true}
workers: {count: 4}
health_check: {interval: 1m, timeout: 3s}
shutdown_timeout: 20s
local_server:
  unix: {enabled: false, path: /run/a.sock}
  max_message_size: 2MB
  read_timeout: 11s
  write_timeout: 12s
  max_connections: 13
  buffer_size: 8192
  max_batch_size: 50
  flush_interval: 3s
metrics: {enabled: true, address: ":9000", path: /vars}
tags: {env: prod, team: core}
rate_limit: {enabled: true, max_logs_per_second: 100, burst: 200, action: drop}
autodiscovery:
  enabled: false
  reconcile_interval: 30s
  templates: [a, b]
  providers:
    docker: {enabled: true, poll_interval: 10s, label_filters: [x]}
    process:
      patterns: [{name: nginx, regex: "^nginx", labels: {k: v}}]
    network:
      ports: [{port: 8080, protocol: tcp}]
  listeners:
    container: {enabled: true, runtime: docker}
)";

// A row either names part of the expected error or supplies a check of the loaded record. To cover
// a new key or rule, add a row; the loop at the end needs no change.
TEST_F(ConfigFiles, LoadsEachLayoutAndValue) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string wantError;  // empty: loads
    // Null in the rows that expect an error, where it is not called. A row that loads must set it,
    // since calling an empty std::function throws.
    std::function<void(const Config&)> check;
  };
  // Expected errors are fragments, so a row can leave out the path or the parser's own wording.
  const Case cases[] = {
      {"flat layout, every section", kFullFlat, "",
       [](const Config& c) {
         EXPECT_EQ(c.APIKey, "flat-key");
         EXPECT_EQ(c.Hostname, "host-a");
         EXPECT_EQ(c.HTTPTimeout, Duration(45s));
         // 100 * 1024 * 1024 = 104857600: the suffixes count in steps of 1024, not 1000.
         EXPECT_EQ(c.Queue.MaxMemoryUsage.Bytes(), 104857600);
         // 8MB is 8 * 1048576 = 8388608 bytes, the same as 8 shifted left by 20.
         EXPECT_EQ(c.Queue.FreeSpaceReserve.Bytes(), 8 << 20);
         // The two parts of "1m30s" add up: 60 + 30 = 90 seconds.
         EXPECT_EQ(c.Retry.MaxDelay, Duration(90s));
         EXPECT_EQ(c.Retry.BackoffFactor, 1.5);
         EXPECT_EQ(c.LocalServer.MaxMessageSize.Bytes(), 2097152);
         EXPECT_FALSE(c.LocalServer.Unix.Enabled);
         EXPECT_EQ(c.Tags.at("team"), "core");
         // The section is optional in the record, so its presence is asserted before it is
         // dereferenced. A failed ASSERT leaves just this lambda, and the loop goes on with the
         // next row.
         ASSERT_TRUE(c.RateLimit.has_value());
         EXPECT_EQ(c.RateLimit->Burst, 200);
         ASSERT_TRUE(c.AutoDiscovery.has_value());
         EXPECT_EQ(c.AutoDiscovery->Providers.Process.Patterns.at(0).Labels.at("k"), "v");
         EXPECT_EQ(c.AutoDiscovery->Providers.Network.Ports.at(0).Port, 8080);
         EXPECT_EQ(c.AutoDiscovery->Listeners.Container.Runtime, "docker");
       }},
      {"wrapper layout, with the flat layout's own top-level keys beside it",
       R"(
shutdown_timeout: 9s
tags: {a: b}
agent: {api_key: wrapped-key, hostname: host-w, server_url: "https://w.example", ping_interval: 5s}
http: {timeout: 40s}
discovery: {timeout: 6s}
health: {interval: 15s, timeout: 2s}
batch: {flush_interval: 1s}
)",
       "",
       [](const Config& c) {
         EXPECT_EQ(c.APIKey, "wrapped-key");
         EXPECT_EQ(c.Hostname, "host-w");
         EXPECT_EQ(c.ServerURL, "https://w.example");
         // The wrapper layout has its own names for some settings: "http.timeout" lands in
         // HTTPTimeout, "discovery.timeout" in DiscoveryTimeout and "health" in HealthCheck.
         EXPECT_EQ(c.HTTPTimeout, Duration(40s));
         EXPECT_EQ(c.DiscoveryTimeout, Duration(6s));
         EXPECT_EQ(c.HealthCheck.Interval, Duration(15s));
         EXPECT_EQ(c.Batch.FlushInterval, Duration(1s));
         // Comes from the top-level "shutdown_timeout" that stands beside the "agent" section, as
         // the tags do.
         EXPECT_EQ(c.ShutdownTimeout, Duration(9s));
         EXPECT_EQ(c.Tags, (std::map<std::string, std::string>{{"a", "b"}}));
       }},
      {"wrapper http timeout that does not parse keeps the default",
       "agent: {api_key: k}\nhttp: {timeout: 30}\n", "",
       [](const Config& c) { EXPECT_EQ(c.HTTPTimeout, Duration(30s)); }},
      {"wrapper timeout that is no text", "agent: {api_key: k}\ndiscovery: {timeout: [1]}\n",
       "key \"timeout\": expected text", nullptr},
      // The key for the backend is in the secrets file; the section's pinning
      // and address apply all the same.
      {"wrapper without api_key still applies its sections",
       "api_key: top\nagent: {hostname: host-w, public_key_fingerprint: SHA256:pin, fingerprint_mode: strict}\n"
       "health: {interval: 99s}\nhttp: {timeout: 1s}\nserver_url: https://top.example\n",
       "",
       [](const Config& c) {
         // The top-level key is accepted because the "agent" section has none. With one in both
         // places and different values, the file would be refused as ambiguous, as a later row
         // shows.
         EXPECT_EQ(c.APIKey, "top");
         EXPECT_EQ(c.Hostname, "host-w");
         EXPECT_EQ(c.PublicKeyFingerprint, "SHA256:pin");
         EXPECT_EQ(c.FingerprintMode, "strict");
         EXPECT_EQ(c.ServerURL, "https://top.example");
         // "health" is applied although the "agent" section has no api_key; recognising the
         // wrapper does not depend on that key.
         EXPECT_EQ(c.HealthCheck.Interval, Duration(99s));
         EXPECT_EQ(c.HTTPTimeout, Duration(1s));
       }},
      {"wrapper without any api_key", "agent: {hostname: h}\n", "invalid configuration: api_key is required",
       nullptr},
      {"the same setting given twice, differently", "api_key: top\nagent: {api_key: inner}\n",
       "ambiguous layout: \"api_key\" at the top level and \"agent.api_key\" of the wrapper layout both set it",
       nullptr},
      {"two fingerprints", "agent: {api_key: k, public_key_fingerprint: SHA256:a}\npublic_key_fingerprint: SHA256:b\n",
       "ambiguous layout: \"public_key_fingerprint\" at the top level and \"agent.public_key_fingerprint\"",
       nullptr},
      {"health and health_check", "api_key: k\nhealth_check: {interval: 99s}\nhealth: {interval: 15s}\n",
       "ambiguous layout: \"health_check\" at the top level and \"health\"", nullptr},
      {"the same value in both places", "server_url: https://a\nagent: {api_key: k, server_url: https://a}\n", "",
       [](const Config& c) { EXPECT_EQ(c.ServerURL, "https://a"); }},
      {"wrapper with a bad ping_interval", "agent: {api_key: inner, ping_interval: 5}\n",
       "invalid duration \"5\": ", nullptr},
      {"on/off words", "api_key: k\nretry: {resilient_mode: yes}\nproxy: {enabled: On}\n", "",
       [](const Config& c) {
         // Both "yes" and the capitalised "On" count as true, while the next row shows that a lone
         // "y" is an error and not a quiet false.
         EXPECT_TRUE(c.Retry.ResilientMode);
         EXPECT_TRUE(c.Proxy.Enabled);
       }},
      {"an on/off value that is no such word", "api_key: k\nretry: {resilient_mode: y}\n",
       "cannot read \"y\" as true/false, yes/no or on/off", nullptr},
      {"bare number duration", "api_key: k\nhttp_timeout: 30\n", "invalid duration \"30\": ", nullptr},
      {"zero duration takes the default", "api_key: k\nhttp_timeout: 0\n", "",
       [](const Config& c) { EXPECT_EQ(c.HTTPTimeout, Duration(30s)); }},
      {"negative duration is kept", "api_key: k\nhttp_timeout: -1s\nretry: {backoff_factor: -1.5}\n", "",
       [](const Config& c) {
         // Defaulting replaces zero but not negative values, so -1s survives here while the row
         // before it turns 0 into 30s. The two timer intervals are the exception and have refusal
         // rows further down.
         EXPECT_EQ(c.HTTPTimeout, Duration(-1s));
         EXPECT_EQ(c.Retry.BackoffFactor, -1.5);
       }},
      {"size 10MB", "api_key: k\nlocal_server: {max_message_size: 10MB}\n", "",
       [](const Config& c) { EXPECT_EQ(c.GetMaxMessageSizeBytes(), 10485760); }},
      {"size 10KB", "api_key: k\nlocal_server: {max_message_size: 10KB}\n", "",
       [](const Config& c) { EXPECT_EQ(c.GetMaxMessageSizeBytes(), 10240); }},
      {"size 512", "api_key: k\nlocal_server: {max_message_size: 512}\n", "",
       [](const Config& c) { EXPECT_EQ(c.GetMaxMessageSizeBytes(), 512); }},
      {"size 10kb is ten bytes", "api_key: k\nlocal_server: {max_message_size: 10kb}\n", "",
       [](const Config& c) { EXPECT_EQ(c.GetMaxMessageSizeBytes(), 10); }},
      {"size KB alone", "api_key: k\nlocal_server: {max_message_size: KB}\n",
       "invalid data size \"KB\": expected integer", nullptr},
      {"compression snappy", "api_key: k\nbatch: {compression_type: snappy}\n",
       "invalid configuration: batch.compression_type must be 'gzip' or 'zstd'", nullptr},
      {"compression left out", "api_key: k\n", "",
       [](const Config& c) { EXPECT_EQ(c.Batch.CompressionType, "gzip"); }},
      {"negative flush interval", "api_key: k\nbatch: {flush_interval: -1s}\n",
       "invalid configuration: batch.flush_interval must not be negative (got -1s)", nullptr},
      {"negative health interval (wrapper)", "agent: {api_key: k}\nhealth: {interval: -5s}\n",
       "invalid configuration: health_check.interval must not be negative (got -5s)", nullptr},
      // Settings nothing applies are refused unless they hold their default.
      {"queue type other than sqlite", "api_key: k\nqueue: {type: redis}\n",
       "invalid configuration: queue.type must be 'sqlite'", nullptr},
      {"queue memory bound", "api_key: k\nqueue: {max_memory_usage: 10MB}\n",
       "invalid configuration: queue.max_memory_usage is not applied: ", nullptr},
      {"worker count", "api_key: k\nworkers: {count: 8}\n", "invalid configuration: workers.count is not applied: ",
       nullptr},
      {"auto-discovery on", "api_key: k\nautodiscovery: {enabled: true}\n",
       "invalid configuration: autodiscovery.enabled is not applied: ", nullptr},
      {"defaults written out load", "api_key: k\nqueue: {type: sqlite, max_memory_usage: 100MB}\nworkers: {count: 4}\n",
       "", [](const Config& c) { EXPECT_EQ(c.Workers.Count, 4); }},
      {"yaml syntax error", "api_key: [unclosed\n", "failed to parse config file ", nullptr},
      {"wrong type", "api_key: k\nqueue: {size: many}\n", "cannot read \"many\" as a whole number", nullptr},
      {"not a mapping", "- a\n- b\n", "failed to parse config file ", nullptr},
      {"empty file", "", "invalid configuration: api_key is required", nullptr},
  };
  // The rows share one file name, each overwriting the file of the row before, so they must run
  // one after another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Write("agent.yaml", c.yaml);
    auto r = Load(path);
    if (!c.wantError.empty()) {
      // Asserted, because reading the error of a successful result is not valid. A row that loads
      // by mistake therefore ends the whole test, not just its own turn.
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().Message(), HasSubstr(c.wantError));
      // Picks the failures raised while values are converted: "invalid duration", "invalid data
      // size" and "cannot read". These must also carry the parse prefix with the file's path.
      // "invalid configuration" begins with "invalid c", does not match, and so is not held to
      // that prefix.
      if (c.wantError.starts_with("invalid d") || c.wantError.starts_with("cannot")) {
        EXPECT_THAT(r.error().Message(), HasSubstr("failed to parse config file " + path + ": "));
      }
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    c.check(*r);
  }
}

TEST_F(ConfigFiles, DefaultsFillEveryEmptyValue) {
  auto r = Load(Write("agent.yaml", "api_key: k\n"));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The load must equal the built-in defaults apart from the key, which has no default. The host
  // name takes part in the comparison, so both sides have to find the same one.
  Config want = DefaultConfig();
  want.APIKey = "k";
  EXPECT_TRUE(r->SameSettings(want));

  // The comparison above would still pass if both sides were wrong in the same way, so the values
  // are also pinned as literals. Changing a default in the header means changing it here too.
  const Config& c = *r;
  EXPECT_FALSE(c.Hostname.empty());
  EXPECT_EQ(c.HTTPTimeout, Duration(30s));
  EXPECT_EQ(c.DiscoveryTimeout, Duration(10s));
  EXPECT_EQ(c.Queue.Size, 10000);
  EXPECT_EQ(c.Queue.MaxMemoryUsage.Bytes(), 104857600);
  EXPECT_EQ(c.Queue.DatabasePath, "/var/lib/vembrio-agent/queue.db");
  EXPECT_EQ(c.Queue.Type, "sqlite");
  EXPECT_EQ(c.Batch.FlushInterval, Duration(5s));
  EXPECT_EQ(c.Batch.MaxBatchWait, Duration(30s));
  // Zero is the real value here: no default is put in place of an unset batch retry count.
  EXPECT_EQ(c.Batch.MaxBatchRetries, 0);
  EXPECT_EQ(c.Retry.MaxRetries, 10);
  EXPECT_EQ(c.Retry.InitialDelay, Duration(100ms));
  EXPECT_EQ(c.Retry.MaxDelay, Duration(60s));
  EXPECT_EQ(c.Retry.BackoffFactor, 2.0);
  EXPECT_EQ(c.Workers.Count, 4);
  EXPECT_EQ(c.HealthCheck.Interval, Duration(30s));
  EXPECT_EQ(c.HealthCheck.Timeout, Duration(10s));
  // The one duration checked here that stays zero after defaulting. EffectiveShutdownTimeout turns
  // it into 30 seconds at the point of use, so code that reads the field directly gets zero.
  EXPECT_EQ(c.ShutdownTimeout, Duration{});
  EXPECT_EQ(c.LocalServer.Unix.Path, "/var/run/vembrio-agent/agent.sock");
  EXPECT_EQ(c.LocalServer.MaxMessageSize.Bytes(), 1048576);
  EXPECT_EQ(c.LocalServer.ReadTimeout, Duration(30s));
  EXPECT_EQ(c.LocalServer.WriteTimeout, Duration(10s));
  EXPECT_EQ(c.LocalServer.MaxConnections, 100);
  EXPECT_EQ(c.LocalServer.BufferSize, 4096);
  EXPECT_EQ(c.LocalServer.MaxBatchSize, 100);
  EXPECT_EQ(c.LocalServer.FlushInterval, Duration(5s));
  EXPECT_EQ(c.Metrics.Address, ":8180");
  EXPECT_EQ(c.Metrics.Path, "/debug/vars");
  // An absent optional section stays absent instead of being created with defaults, so a reader
  // must test for it first.
  EXPECT_FALSE(c.RateLimit.has_value());
  EXPECT_FALSE(c.AutoDiscovery.has_value());
}

TEST_F(ConfigFiles, ProcessLogLinesNameTheLayoutAndTheServer) {
  std::string log;
  // The secret-like key values are chosen to be easy to find if they ever reach the log.
  ASSERT_TRUE(Load(Write("flat.yaml", "api_key: secret-flat\n"), &log).has_value());
  // The closing newline in the expected text pins the end of the line as well, so nothing may be
  // added after it.
  EXPECT_THAT(log, HasSubstr("[Config] Trying direct format parsing (no agent wrapper)\n"));
  EXPECT_THAT(log, HasSubstr("[Config] No server URL specified, will use auto-discovery\n"));

  ASSERT_TRUE(Load(Write("wrapped.yaml", "agent: {api_key: secret-w, server_url: 'https://x.example'}\n"), &log)
                  .has_value());
  EXPECT_THAT(log, HasSubstr("[Config] Loaded configuration with agent wrapper format\n"));
  EXPECT_THAT(log, HasSubstr("[Config] Agent will connect to: https://x.example\n"));
  // The API key must not appear in the log, although the server address from the same section
  // does.
  EXPECT_THAT(log, Not(HasSubstr("secret-w")));
}

TEST_F(ConfigFiles, SettingsWithoutEffectAreNamedInAWarning) {
  std::string log;
  // The sample triggers these lines because its values differ from the defaults: 7s against 10s
  // for discovery, 3s against 5s for the local flush, zstd against gzip, and a rate limit that is
  // on.
  ASSERT_TRUE(Load(Write("w.yaml", kFullFlat), &log).has_value());
  EXPECT_THAT(log, HasSubstr("[Config] Warning: discovery_timeout has no effect: discovery requests use http_timeout\n"));
  EXPECT_THAT(log, HasSubstr("[Config] Warning: local_server.flush_interval has no effect: "));
  EXPECT_THAT(log, HasSubstr("[Config] Warning: rate_limit.enabled has no effect: nothing limits the entry rate\n"));
  EXPECT_THAT(log, HasSubstr("[Config] Warning: batch.compression_type has no effect: sealing always uses gzip\n"));

  // Writing the default out by hand changes nothing, so it earns no warning. The search is for the
  // bare word, which means an unknown-key warning would fail this as well.
  ASSERT_TRUE(Load(Write("quiet.yaml", "api_key: k\ndiscovery_timeout: 10s\n"), &log).has_value());
  EXPECT_THAT(log, Not(HasSubstr("Warning")));
}

// Each key no setting defines is named once, with its file, its full path
// and the key probably meant; the settings around it still load.
TEST_F(ConfigFiles, UnknownKeysAreNamedWithTheKeyProbablyMeant) {
  struct Case {
    const char* name;
    std::string yaml;
    // "{file}" stands for the path, which is known only once the file has been written. An empty
    // list means that no such line may appear.
    std::vector<std::string> want;  // the line's text after "[Config] Warning: unknown key "
  };
  const Case cases[] = {
      {"misspellings in sections and at the top",
       "api_key: k\nqueue: {sise: 10}\nbatch:\n  flush_intervall: 1s\nshutdown_timout: 5s\n",
       {"\"queue.sise\" in {file} (line 2) is ignored; did you mean \"queue.size\"?",
        "\"batch.flush_intervall\" in {file} (line 4) is ignored; did you mean \"batch.flush_interval\"?",
        "\"shutdown_timout\" in {file} (line 5) is ignored; did you mean \"shutdown_timeout\"?"}},
      {"a key in the wrong section", "api_key: k\nflush_interval: 1s\n",
       {"\"flush_interval\" in {file} (line 2) is ignored; did you mean \"batch.flush_interval\"?"}},
      {"nothing close", "api_key: k\nlocal_server: {unix: {path: /run/a.sock, colour: blue}}\n",
       {"\"local_server.unix.colour\" in {file} (line 2) is ignored"}},
      {"wrapper layout", "agent: {api_key: k, fingerprnt_mode: strict}\nhttp: {timeout: 5s, tiemout: 1s}\n",
       {"\"agent.fingerprnt_mode\" in {file} (line 1) is ignored; did you mean \"agent.fingerprint_mode\"?",
        "\"http.tiemout\" in {file} (line 2) is ignored; did you mean \"http.timeout\"?"}},
      {"lists of sections",
       "api_key: k\nautodiscovery:\n  providers:\n    network:\n      ports: [{port: 80}, {prot: 81}]\n",
       {"\"autodiscovery.providers.network.ports[1].prot\" in {file} (line 5) is ignored; did you mean "
        "\"autodiscovery.providers.network.ports[1].port\"?"}},
      {"free maps hold the operator's own keys", "api_key: k\ntags: {sise: x, anything: y}\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("agent.yaml", c.yaml);
    std::string log;
    ASSERT_TRUE(Load(path, &log).has_value());
    size_t lines = 0;
    // Counts the lines by their fixed phrase. Since the count must match and each expected line
    // must be found below, an extra or repeated warning fails the row even if the expected ones
    // are there.
    for (size_t at = log.find("unknown key"); at != std::string::npos; at = log.find("unknown key", at + 1)) ++lines;
    EXPECT_EQ(lines, c.want.size()) << log;
    // Taken by value, because the table is const and the placeholder is replaced in the copy.
    for (std::string w : c.want) {
      // 6 is the length of "{file}". An entry without the placeholder would make replace throw, so
      // each one has to contain it.
      w.replace(w.find("{file}"), 6, path);
      // The newline matters for the entry without a suggestion: "is ignored" must end the line, so
      // a far-fetched "did you mean" would fail it.
      EXPECT_THAT(log, HasSubstr("[Config] Warning: unknown key " + w + "\n"));
    }
  }
  // A reload reads the file with the same loader, so it names them again.
  EXPECT_EQ(UnknownConfigKeys("queue: {sise: 1}\nagent: {x: 1}\n"),
            (std::vector<std::string>{"queue.sise", "agent.x"}));
}

// Reads a file of the source tree through a path set at build time, so the test does not depend on
// the working directory. A file that cannot be opened gives an empty string, which the callers
// turn into a failure.
std::string ReadSource(const std::string& rel) {
  std::ifstream in(std::string(VEMBRIO_SOURCE_DIR) + "/" + rel);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The shipped sample loads without an unknown-key line, and every key the
// README's settings table names is one the loader knows.
TEST_F(ConfigFiles, ShippedSampleAndReadmeKeysAreAllKnown) {
  const std::string sample = ReadSource("packaging/agent.yaml");
  // Without this, a missing sample would pass the checks below, as empty text has no unknown keys.
  ASSERT_FALSE(sample.empty());
  std::string log;
  (void)Load(Write("sample.yaml", sample), &log);
  // Whether the sample loads is left aside here; the captured warnings are what counts.
  EXPECT_THAT(log, Not(HasSubstr("unknown key")));
  EXPECT_TRUE(UnknownConfigKeys(sample).empty());
  // Its commented-out keys too, once an operator uncomments them.
  std::string uncommented;
  std::istringstream lines(sample);
  for (std::string line; std::getline(lines, line);) {
    // Matches a comment that holds one lower-case key and its colon, and keeps the indentation
    // after "# ": "#   size: 10" becomes "  size: 10", still nested under its section. Prose such
    // as "# Set this: x" does not match because of its capital and spaces. A prose comment
    // starting with a single lower-case word and a colon would be taken for a key.
    static const std::regex kCommentedKey("^# ( *[a-z_]+:( .*)?)$");
    std::smatch m;
    if (std::regex_match(line, m, kCommentedKey)) line = m[1];
    uncommented += line + "\n";
  }
  EXPECT_TRUE(UnknownConfigKeys(uncommented).empty()) << uncommented;

  const std::string readme = ReadSource("README.md");
  // The table is found by its exact header, so rewording the header in the README fails the next
  // assertion.
  const size_t table = readme.find("| Key | Default | Meaning |");
  ASSERT_NE(table, std::string::npos);
  std::istringstream rows(readme.substr(table));
  size_t keys = 0;
  // Stops at the first line that does not start with a bar, which is where the table ends. Rows
  // without backquotes in their first cell, such as the header, add no keys.
  for (std::string row; std::getline(rows, row) && row.starts_with("|");) {
    // Cuts out the first cell, so names quoted in the other columns are not taken for keys: "|
    // `queue.size` | 10000 |" gives " `queue.size` ".
    const std::string first = row.substr(1, row.find('|', 1) - 1);
    for (size_t at = first.find('`'); at != std::string::npos; at = first.find('`', at + 1)) {
      const size_t end = first.find('`', at + 1);
      const std::string path = first.substr(at + 1, end - at - 1);
      // Moves on to the closing backquote, so the next search finds the opening one of a further
      // name. One cell may list several keys.
      at = end;
      // "queue.size" as YAML: "queue:\n  size: ~\n".
      std::string yaml, indent;
      // Writes one line for each part of the path, indented two spaces deeper each time:
      // "local_server.unix.path" becomes "local_server:", "  unix:" and "    path: ~". The tilde
      // is YAML's null, enough here because the names are under test and not the values.
      for (size_t from = 0;;) {
        const size_t dot = path.find('.', from);
        // On the last part no dot is found, and the huge length that results is cut by substr to
        // the end of the path.
        yaml += indent + path.substr(from, dot - from) + (dot == std::string::npos ? ": ~\n" : ":\n");
        if (dot == std::string::npos) break;
        indent += "  ";
        from = dot + 1;
      }
      // Not an assertion, so a single run reports every unknown key in the table, by its path.
      EXPECT_TRUE(UnknownConfigKeys(yaml).empty()) << path;
      ++keys;
    }
  }
  // Guards against passing on nothing: if the table's format changed and no names were extracted,
  // the loop would succeed without checking a key.
  EXPECT_GT(keys, 30u);
}

TEST_F(ConfigFiles, WrapperLogLevelTakesEffectBeforeValidation) {
  std::string log;
  // The level is valid but the compression type is not, so the load fails after the level has been
  // set. The change is not rolled back.
  auto r = Load(Write("a.yaml", "agent: {api_key: k, log_level: debug}\nbatch: {compression_type: lz4}\n"), &log);
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(logger::GetGlobalLogger()->GetLevel(), logger::LogLevelDebug);
  EXPECT_THAT(log, HasSubstr("[Config] Setting log level to: debug\n"));

  // A starting level other than info and debug shows that the refused word left the level
  // untouched, instead of resetting it to some default.
  logger::GetGlobalLogger()->SetLevel(logger::LogLevelWarn);
  r = Load(Write("b.yaml", "agent: {api_key: k, log_level: verbose}\n"), &log);
  // A bad level word costs a warning, not the load, unlike a bad duration or compression type.
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(logger::GetGlobalLogger()->GetLevel(), logger::LogLevelWarn);
  EXPECT_THAT(log, HasSubstr("[Config] Warning: failed to set log level: invalid log level: verbose\n"));
}

TEST_F(ConfigFiles, PathAndReadFailures) {
  struct Case {
    std::string path;
    std::string want;
  };
  // The first two fail on the path alone, before any reading: one lies outside the permitted
  // folders, the other climbs out of one with "..". The third passes that check and fails on
  // opening. Its expected text stops at "open " because the system's reason follows.
  const Case cases[] = {
      {"agent.yaml", "invalid config file path: path outside allowed directories: agent.yaml"},
      {"/etc/vembrio-agent/../passwd", "invalid config file path: path contains directory traversal sequence"},
      {(dir_ / "missing.yaml").string(),
       "failed to read config file " + (dir_ / "missing.yaml").string() + ": open "},
  };
  for (const auto& c : cases) {
    auto r = Load(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want));
    // The second name must fail in the same way. Twenty characters are enough to tell the cases
    // apart: "invalid config file " against "failed to read confi".
    EXPECT_TRUE(LoadConfigFromFile(c.path).error().Message().starts_with(c.want.substr(0, 20)));
  }
}

TEST_F(ConfigFiles, BaseLoadAcceptsAMissingKeyButStillValidates) {
  ::testing::internal::CaptureStderr();
  // The fixture's Load is not used because it calls LoadConfig, which refuses a missing key. The
  // output is therefore captured by hand around both loads.
  auto ok = LoadBaseConfig(Write("base.yaml", "queue: {size: 5}\n"));
  auto bad = LoadBaseConfig(Write("bad.yaml", "batch: {compression_type: none}\n"));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Queue.Size, 5);
  // Relaxing the key requirement must not relax the other rules, so an unknown compression type
  // still fails.
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), HasSubstr("compression_type"));
}

TEST(DataSizeTest, ParseAndWrite) {
  struct Case {
    const char* text;
    int64_t bytes;
    bool ok;
  };
  // The number ends at its first non-digit, so "1.5MB" is 1 * 1048576 and the fraction is lost.
  // Lower-case "kb" is no suffix, which leaves "10kb" as ten bytes. Two rows overflow 64 bits:
  // 9999999999TB when multiplied by 2^40, the twenty-digit number already when read. Both must
  // fail instead of wrapping round.
  const Case parse[] = {
      {"", 0, true},          {"512", 512, true},         {"512B", 512, true},
      {"10KB", 10240, true},  {"10MB", 10485760, true},   {"2GB", 2147483648, true},
      {"1TB", 1099511627776, true}, {"1.5MB", 1048576, true}, {"10kb", 10, true},
      {"+5", 5, true},        {"-1KB", -1024, true},      {"KB", 0, false},
      {"B", 0, false},        {"abc", 0, false},          {"9999999999TB", 0, false},
      {"99999999999999999999", 0, false},
  };
  for (const auto& c : parse) {
    auto r = ParseDataSize(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r->Bytes(), c.bytes) << c.text;
    } else {
      // The message quotes the input exactly as written, suffix included.
      EXPECT_TRUE(r.error().Message().starts_with(std::string("invalid data size \"") + c.text + "\": "));
    }
  }
  struct Form {
    int64_t bytes;
    const char* text;
  };
  // Below 1024 the size is written in plain bytes, then with one decimal: 1536 / 1024 = 1.5. TB is
  // the largest unit, so 2^50 bytes come out as 1024.0TB. The decimal form does not always read
  // back to the same size, since the parser stops at the dot.
  const Form forms[] = {
      {0, "0B"},          {-5, "-5B"},           {1023, "1023B"},
      {1024, "1.0KB"},    {1536, "1.5KB"},       {1048576, "1.0MB"},
      {1073741824, "1.0GB"}, {int64_t{1} << 40, "1.0TB"}, {int64_t{1} << 50, "1024.0TB"},
  };
  for (const auto& f : forms) EXPECT_EQ(DataSize(f.bytes).String(), f.text);
}

TEST(ConfigGettersTest, ProxyAndCredentials) {
  struct Case {
    bool enabled;
    const char* url;
    const char* user;
    const char* pass;
    bool wantEnabled;
    bool wantCreds;
  };
  // The two answers are independent. The proxy needs both its switch and an address, while
  // credentials are reported when either part is set, even if the proxy is off or has no address.
  const Case cases[] = {
      {true, "http://p", "", "", true, false},
      {true, "", "u", "", false, true},
      {false, "http://p", "", "pw", false, true},
      {false, "", "", "", false, false},
  };
  for (const auto& c : cases) {
    Config cfg;
    // Filled by position, in the field order of ProxyConfig. Three of the four are strings, so
    // reordering them there would still compile and mix the values up here.
    cfg.Proxy = {c.enabled, c.url, c.user, c.pass};
    EXPECT_EQ(cfg.IsProxyEnabled(), c.wantEnabled);
    auto [user, pass, has] = cfg.GetProxyCredentials();
    EXPECT_EQ(has, c.wantCreds);
    EXPECT_EQ(user, c.wantCreds ? c.user : "");
    EXPECT_EQ(pass, c.wantCreds ? c.pass : "");
  }
}

TEST_F(ConfigFiles, LegacyRoundTripKeepsEverySetting) {
  auto loaded = Load(Write("full.yaml", kFullFlat));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  const Config& original = *loaded;

  AgentConfig flat = original.ToAgentConfig();
  // True although the sample switches the unix socket off: the older format records that the
  // socket is served, not what the file said.
  EXPECT_TRUE(flat.LocalServerEnabled);
  ASSERT_TRUE(flat.LocalServerConfig.has_value());
  EXPECT_TRUE(flat.LocalServerConfig->UnixEnabled);
  EXPECT_EQ(flat.MaxMemoryUsage, 104857600);
  EXPECT_EQ(flat.QueueFreeSpaceReserve, 8 << 20);

  // Goes through all three conversions, so a field forgotten in any of them comes back empty or
  // zero and differs from the original.
  Config back = ConvertLegacyConfig(ToLegacyAgentConfig(flat));

  // Only the socket switch changes: the socket is always served.
  Config want = original;
  want.LocalServer.Unix.Enabled = true;
  // The two fields set by the merger are left out of this comparison, so it says nothing about
  // them.
  EXPECT_TRUE(back.SameSettings(want));
  EXPECT_EQ(back.Tags, (std::map<std::string, std::string>{{"env", "prod"}, {"team", "core"}}));
  EXPECT_EQ(back.Batch.CompressionType, "zstd");
  EXPECT_TRUE(back.Metrics.Enabled);
  EXPECT_EQ(back.Metrics.Address, ":9000");
  EXPECT_EQ(back.Metrics.Path, "/vars");
  ASSERT_TRUE(back.RateLimit.has_value());
  EXPECT_EQ(back.RateLimit->Burst, 200);
  EXPECT_TRUE(back.AutoDiscovery.has_value());

  // Without a local-server record nothing of it is copied and no default is applied.
  LegacyAgentConfig bare;
  bare.APIKey = "k";
  Config fromBare = ConvertLegacyConfig(bare);
  // The record has no local-server part, so the section keeps its initial zero and empty values.
  EXPECT_EQ(fromBare.LocalServer, LocalServerConfig{});
  // Zero, not the default of 10000: a caller that needs usable values has to apply the defaults
  // afterwards.
  EXPECT_EQ(fromBare.Queue.Size, 0);
  EXPECT_EQ(fromBare.APIKey, "k");
}

// The variable is changed for the whole process and left unset at the end, so later tests see it
// as unset.
TEST(ConfigEnvTest, RegistrationIsEnabledOnlyByExactlyTrue) {
  struct Case {
    const char* value;  // nullptr: unset
    bool want;
  };
  // The empty string and the null pointer are separate cases: a variable that is set but empty,
  // and one that does not exist.
  for (const auto& c : {Case{"true", true}, Case{"TRUE", false}, Case{"1", false}, Case{"", false},
                        Case{nullptr, false}}) {
    if (c.value) {
      ::setenv("VEMBRIO_REGISTRATION_ENABLED", c.value, 1);
    } else {
      ::unsetenv("VEMBRIO_REGISTRATION_ENABLED");
    }
    // Streaming a null character pointer is not allowed, hence the substitute text for the unset
    // case.
    EXPECT_EQ(IsRegistrationEnabled(), c.want) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("VEMBRIO_REGISTRATION_ENABLED");
}

TEST(ConfigLogLevelTest, OnlyTheFiveLowerCaseWords) {
  auto log = logger::GetGlobalLogger();
  struct Case {
    const char* word;
    // The marker works as long as the logger's own levels are zero or above; a negative one would
    // be taken for a refusal.
    logger::LogLevel level;  // -1: refused
  };
  for (const auto& c : {Case{"debug", logger::LogLevelDebug}, Case{"info", logger::LogLevelInfo},
                        Case{"warn", logger::LogLevelWarn}, Case{"error", logger::LogLevelError},
                        Case{"fatal", logger::LogLevelFatal}, Case{"DEBUG", -1}, Case{"warning", -1}}) {
    // Reset on each turn, so a refused word can be shown to leave info in place, whatever the turn
    // before had set.
    log->SetLevel(logger::LogLevelInfo);
    auto st = applyLogLevel(c.word);
    if (c.level < 0) {
      ASSERT_FALSE(st);
      // The word comes back unchanged in the message, so "DEBUG" is quoted in capitals and not
      // normalised.
      EXPECT_EQ(st.error().Message(), std::string("invalid log level: ") + c.word);
      EXPECT_EQ(log->GetLevel(), logger::LogLevelInfo);
    } else {
      EXPECT_TRUE(st);
      EXPECT_EQ(log->GetLevel(), c.level);
    }
  }
  // This test has no fixture to put the level back, and the last accepted word was "fatal".
  log->SetLevel(logger::LogLevelInfo);
}

// Normal and init mode both stop within the configured time-out, or the
// one default when it is unset or not positive.
TEST(ConfigShutdownTimeoutTest, DefaultWhenNotPositive) {
  using namespace std::chrono_literals;
  struct Case {
    Duration configured;
    Duration effective;
  };
  // Zero and negative values both give 30s. Positive ones pass through unchanged, shorter (1s) or
  // longer (120s) than the default, so there is no clamping.
  const Case cases[] = {{Duration(), 30s}, {Duration(-5s), 30s}, {Duration(1s), 1s}, {Duration(120s), 120s}};
  for (const Case& c : cases) EXPECT_EQ(EffectiveShutdownTimeout(c.configured), c.effective);
}

}  // namespace
}  // namespace vembrio::config
