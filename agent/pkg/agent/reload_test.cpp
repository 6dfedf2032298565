/*
 * Runs a real core against an in-process backend, rewrites its configuration file while it works,
 * and checks what each reload changed. A case takes the settings that match the running core,
 * alters a few, and turns them into YAML that the reload reads from the test's working directory.
 * The outcome is judged on three sides: captured log lines for the decision taken, the core's
 * status and configuration for its state, and a payload sent through the socket for proof that
 * entries still reach the backend. The fixture starts the core before each case and stops it
 * afterwards; the handler test does both by hand because it needs a core without a socket.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "agent/pkg/agent/core.hpp"
#include "agent/pkg/agent/core_test_util.hpp"

namespace vembrio::agent {
namespace {

using namespace testing;
using platform::Context;
using platform::Duration;

// Compared with the whole reply line, so even a change of blanks or key order in the reply fails
// the delivery check.
const char* kOk = R"({"status":"ok"})";

// The file form of TestConfig, with the settings a case changes.
struct FileSettings {
  // The first three fields have no default and are written even when empty, so a case fills them
  // through Same() or by hand before calling Yaml().
  std::string serverURL;
  std::string socket;
  std::string database;
  std::string flushInterval = "100ms";
  // Empty here, as for the two queue fields below, leaves the key out of the file altogether,
  // which is different from writing an empty value.
  std::string maxBatchWait;
  std::string queueType;
  // Kept as text so that a case can write a value the core must refuse, such as -1.
  std::string queueSize;
  // Appended as it stands after the last section, so it has to begin with a top-level key in
  // column one and end its own lines.
  std::string extra;
};

// The fixed values repeat those of TestConfig (5s HTTP timeout, 50ms and 200ms retry delays). If
// the two drift apart, a reload meant to change one setting changes others too, and the checks
// that nothing restarts lose their meaning.
std::string Yaml(const FileSettings& s) {
  std::string y = "api_key: test-key\nhostname: core-test-host\nhttp_timeout: 5s\n";
  y += "server_url: " + s.serverURL + "\n";
  y += "queue:\n  database_path: " + s.database + "\n";
  // Type and size must directly follow the database path, because their indentation makes them
  // part of the queue section.
  if (!s.queueType.empty()) y += "  type: " + s.queueType + "\n";
  if (!s.queueSize.empty()) y += "  size: " + s.queueSize + "\n";
  y += "batch:\n  flush_interval: " + s.flushInterval + "\n";
  if (!s.maxBatchWait.empty()) y += "  max_batch_wait: " + s.maxBatchWait + "\n";
  y += "retry:\n  initial_delay: 50ms\n  max_delay: 200ms\n";
  y += "local_server:\n  unix:\n    path: " + s.socket + "\n";
  return y + s.extra;
}

class Reload : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = StartBackend();
    cfg_ = TestConfig(dir_, backend_->BaseURL());
    auto core = NewCore(cfg_, TestOptions(cl_.log));
    ASSERT_TRUE(core);
    core_ = std::move(*core);
    ASSERT_TRUE(core_->Start(Context::Background()));
  }
  void TearDown() override {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
    EXPECT_TRUE(core_->Stop(ctx));
  }
  // Describes the core as it is already running: a reload with this result unaltered should find
  // no difference, so whatever a case sets on top is the only change under test.
  FileSettings Same() const {
    FileSettings s;
    s.serverURL = backend_->BaseURL();
    s.socket = cfg_.LocalServer.Unix.Path;
    s.database = cfg_.Queue.DatabasePath;
    return s;
  }
  Status ReloadWith(const FileSettings& s) {
    const std::string path = dir_.WriteConfig("agent.yaml", Yaml(s));
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    auto st = core_->ReloadConfig(ctx, path);
    cancel();  // as the signal task does: the restarted parts must outlive it
    return st;
  }
  // Checks both ends of the road. The reply shows only that the intake accepted the line; the wait
  // then shows that the worker sent it on. Each caller needs a payload text of its own, since an
  // earlier entry with the same text would satisfy the search at once.
  void ExpectDelivered(const std::string& socket, const std::string& payload) {
    SocketClient client(socket);
    EXPECT_EQ(client.Send(EntryLine(payload)), kOk);
    EXPECT_TRUE(WaitUntil([&] {
      for (const auto& p : backend_->Payloads()) {
        if (p.find(payload) != std::string::npos) return true;
      }
      return false;
    }));
  }

  // Members are destroyed in reverse order, so the core goes first, while the backend, the logger
  // and the folder with its database and socket still exist.
  WorkDir dir_;
  CapturedLogger cl_;
  std::unique_ptr<testbackend::TestBackend> backend_;
  config::Config cfg_;
  std::unique_ptr<Core> core_;
};

TEST_F(Reload, RefusedFileChangesNothing) {
  struct Case {
    const char* name;
    std::function<std::string(FileSettings)> text;
    std::string wantPrefix;
  };
  // The two files that parse also set a 1s flush interval. If a refused file were applied in part,
  // the 100ms checks below would see 1s.
  const Case cases[] = {
      {"does not parse", [](FileSettings) { return std::string("batch: [unclosed\n"); },
       "failed to load configuration: "},
      {"foreign queue type",
       [](FileSettings s) {
         s.queueType = "redis";
         s.flushInterval = "1s";
         return Yaml(s);
       },
       "failed to load configuration: invalid configuration: queue.type must be 'sqlite'"},
      {"negative queue size",
       [](FileSettings s) {
         s.queueSize = "-1";
         s.flushInterval = "1s";
         return Yaml(s);
       },
       "configuration validation failed: invalid queue size: -1"},
  };
  // All cases run against the same core, so each one also relies on the earlier refusals having
  // left it untouched.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.WriteConfig("agent.yaml", c.text(Same()));
    auto st = core_->ReloadConfig(Context::Background(), path);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with(c.wantPrefix)) << st.error().Message();
    EXPECT_EQ(core_->GetConfig().Batch.FlushInterval, Duration(std::chrono::milliseconds(100)));
    EXPECT_EQ(core_->GetStatus().WorkerFlushInterval, Duration(std::chrono::milliseconds(100)));
  }
  // The captured log grows over the whole test, so one check after the loop covers every case.
  EXPECT_FALSE(cl_.sink->Contains("will restart"));
  ExpectDelivered(cfg_.LocalServer.Unix.Path, "still-delivering");
}

TEST_F(Reload, FlushIntervalRestartsTheWorkerWhichOutlivesTheReload) {
  FileSettings s = Same();
  s.flushInterval = "150ms";
  ASSERT_TRUE(ReloadWith(s));
  EXPECT_TRUE(cl_.sink->Contains("Batch configuration changed, will restart batch worker"));
  EXPECT_TRUE(cl_.sink->Contains("Restarting batch worker with new configuration"));
  // Status reports what the worker runs with and GetConfig what was stored; both must move from
  // 100ms to 150ms.
  EXPECT_EQ(core_->GetStatus().WorkerFlushInterval, Duration(std::chrono::milliseconds(150)));
  EXPECT_EQ(core_->GetConfig().Batch.FlushInterval, Duration(std::chrono::milliseconds(150)));
  ExpectDelivered(cfg_.LocalServer.Unix.Path, "after-reload");
}

TEST_F(Reload, SettingsThatRestartNothing) {
  FileSettings s = Same();
  s.maxBatchWait = "5s";
  // The new address is not the backend's, so the delivery at the end can succeed only if the
  // worker still uses the old one.
  s.serverURL = "http://127.0.0.1:9";
  s.extra = "rate_limit:\n  enabled: true\n  max_logs_per_second: 5\n";
  ASSERT_TRUE(ReloadWith(s));
  EXPECT_FALSE(cl_.sink->Contains("will restart"));
  EXPECT_TRUE(cl_.sink->Contains("Server URL changed - requires full agent restart"));
  EXPECT_TRUE(cl_.sink->Contains("Rate limiting configuration changed"));
  EXPECT_EQ(core_->GetStatus().WorkerFlushInterval, Duration(std::chrono::milliseconds(100)));
  EXPECT_EQ(core_->GetStatus().BaseURL, backend_->BaseURL());
  ExpectDelivered(cfg_.LocalServer.Unix.Path, "old-address");
}

// A reload that changes tags alone gives the next entries the new tags.
TEST_F(Reload, TagOnlyChangeTakesEffectForTheNextEntries) {
  // Returns the first payload holding the marker, or an empty string, in which the tag searches
  // below find nothing and fail.
  auto payloadOf = [&](const std::string& marker) -> std::string {
    for (const auto& p : backend_->Payloads()) {
      if (p.find(marker) != std::string::npos) return p;
    }
    return "";
  };
  FileSettings s = Same();
  s.extra = "tags: {env: probe, team: qa}\n";
  ASSERT_TRUE(ReloadWith(s));
  EXPECT_TRUE(cl_.sink->Contains("Tags or hostname changed, will restart local server"));
  ExpectDelivered(cfg_.LocalServer.Unix.Path, "first-tagged");
  EXPECT_NE(payloadOf("first-tagged").find(R"("tag_env":"probe")"), std::string::npos) << payloadOf("first-tagged");
  EXPECT_NE(payloadOf("first-tagged").find(R"("tag_team":"qa")"), std::string::npos);

  // Differs from the previous reload only in env, so it must be compared with the configuration
  // last applied. The restart line is already in the log from the first round; the payload is the
  // proof here.
  s.extra = "tags: {env: live, team: qa}\n";
  ASSERT_TRUE(ReloadWith(s));
  ExpectDelivered(cfg_.LocalServer.Unix.Path, "second-tagged");
  EXPECT_NE(payloadOf("second-tagged").find(R"("tag_env":"live")"), std::string::npos) << payloadOf("second-tagged");
  EXPECT_EQ(core_->GetConfig().Tags.at("env"), "live");
}

TEST_F(Reload, SocketPathChangeMovesTheIntakeServer) {
  FileSettings s = Same();
  s.socket = dir_.File("moved.sock");
  // The limit equals the deadline ReloadWith puts on the reload, so a server stop that used up the
  // whole deadline would fail here.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(ReloadWith(s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_TRUE(cl_.sink->Contains("Local server configuration changed, will restart"));
  EXPECT_FALSE(std::filesystem::exists(cfg_.LocalServer.Unix.Path));
  EXPECT_EQ(core_->GetStatus().SocketPath, s.socket);
  EXPECT_TRUE(core_->GetStatus().LocalServerRunning);
  ExpectDelivered(s.socket, "on-new-socket");
}

// Without a socket of its own (init mode from an init file) the core still
// has its sealing handler, for init mode's intake server; a reload that
// changes the tags gives that road a handler with the new ones.
TEST(CoreLogHandler, ServesWithoutASocketAndTakesReloadedTags) {
  WorkDir dir;
  CapturedLogger cl;
  auto backend = StartBackend();
  config::Config c = TestConfig(dir, backend->BaseURL());
  c.LocalServer.Unix.Path.clear();
  auto core = NewCore(c, TestOptions(cl.log));
  ASSERT_TRUE(core);
  // The handler exists only between Start and Stop; the last line of the test checks the other
  // end.
  EXPECT_EQ((*core)->LogHandler(), nullptr);
  ASSERT_TRUE((*core)->Start(Context::Background()));
  const auto first = (*core)->LogHandler();
  ASSERT_NE(first, nullptr);

  // Returns the delivered payload, the error text if the handler refuses the batch, or an empty
  // string if nothing arrives in time, so a failed check prints the cause where there is one.
  const auto deliver = [&](server::LogHandler& h, const std::string& payload) -> std::string {
    models::LogEntry e;
    e.Payload = payload;
    e.EntryType = 1;
    e.Source = "test";
    std::vector<models::LogEntry> batch{e};
    if (auto st = h.HandleBatch(batch, "init"); !st) return st.error().Message();
    std::string got;
    WaitUntil([&] {
      for (const auto& p : backend->Payloads()) {
        if (p.find(payload) != std::string::npos) got = p;
      }
      return !got.empty();
    });
    return got;
  };
  std::string got = deliver(*first, "before-reload");
  EXPECT_NE(got.find(R"("hostname":"core-test-host")"), std::string::npos) << got;
  // This check alone would also pass on an empty string; the hostname found just above rules that
  // out.
  EXPECT_EQ(got.find("tag_env"), std::string::npos) << got;

  FileSettings s;
  s.serverURL = backend->BaseURL();
  // The file names a socket although the core started without one. The check after the reload
  // shows that none was opened for it.
  s.socket = dir.File("unused.sock");
  s.database = c.Queue.DatabasePath;
  s.extra = "tags:\n  env: staging\n";
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  ASSERT_TRUE((*core)->ReloadConfig(ctx, dir.WriteConfig("agent.yaml", Yaml(s))));
  cancel();
  const auto second = (*core)->LogHandler();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  got = deliver(*second, "after-reload");
  EXPECT_NE(got.find(R"("tag_env":"staging")"), std::string::npos) << got;
  EXPECT_FALSE(std::filesystem::exists(s.socket));

  auto [sctx, scancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  ASSERT_TRUE((*core)->Stop(sctx));
  scancel();
  EXPECT_EQ((*core)->LogHandler(), nullptr);
}

}  // namespace
}  // namespace vembrio::agent
