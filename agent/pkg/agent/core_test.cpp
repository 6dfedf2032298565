#include "agent/pkg/agent/core.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/pkg/agent/core_test_util.hpp"

namespace vembrio::agent {
namespace {

using namespace testing;
using platform::Context;
using platform::Duration;

const char* kRefusal = R"({"code":"no_key","error":"encryption not available: handshake not completed","status":"error"})";
const char* kOk = R"({"status":"ok"})";

models::LogEnvelope Envelope(int seq) {
  models::LogEnvelope e;
  e.Timestamp = platform::Now();
  e.EntryType = 1;
  e.PayloadType = 1;
  e.Payload.assign(20 + seq, 0x11);
  e.Nonce.assign(12, 0x22);
  e.KeyID = "k";
  return e;
}

Status StopWithin(Core& core, Duration d) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), d);
  auto st = core.Stop(ctx);
  cancel();
  return st;
}

TEST(NewCore, ChecksItsRecord) {
  CapturedLogger cl;
  auto none = NewCore(std::nullopt, TestOptions(cl.log));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "API key is required");
  EXPECT_TRUE(cl.sink->Contains("API key is required but not provided"));

  config::Config c = config::DefaultConfig();
  c.APIKey = "k";
  c.Proxy.Enabled = true;
  c.Proxy.URL = "no scheme here";
  auto badProxy = NewCore(c, TestOptions(cl.log));
  ASSERT_FALSE(badProxy);
  EXPECT_TRUE(badProxy.error().Message().starts_with("failed to create HTTP client: invalid proxy URL: "))
      << badProxy.error().Message();

  c.Proxy.URL = "http://bob:secret@proxy.local:3128";
  c.Hostname.clear();
  auto ok = NewCore(c, TestOptions(cl.log));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_FALSE((*ok)->GetConfig().Hostname.empty());
  EXPECT_TRUE(cl.sink->Contains("Configuring HTTP proxy: http://bob:xxxxx@proxy.local:3128"));
  EXPECT_FALSE(cl.sink->Contains("secret"));
  EXPECT_FALSE((*ok)->IsRunning());
  EXPECT_TRUE(StopWithin(**ok, 1s));  // a core that never started stops without error
}

TEST(Core, OnlineStartDeliversAndStops) {
  WorkDir dir;
  CapturedLogger cl;
  testbackend::Options bo;
  bo.max_batch_size = 50;
  auto backend = StartBackend(bo);
  config::Config c = TestConfig(dir, backend->BaseURL());
  c.Tags = {{"env", "prod"}};
  auto core = NewCore(c, TestOptions(cl.log));
  ASSERT_TRUE(core);
  ASSERT_TRUE((*core)->Start(Context::Background()));

  const CoreStatus s = (*core)->GetStatus();
  EXPECT_TRUE(s.Running);
  EXPECT_TRUE(s.HandshakeComplete);
  EXPECT_EQ(s.IngestURL, backend->BaseURL() + "/v1/ingest");
  EXPECT_EQ(s.WorkerBatchSize, 50);
  EXPECT_TRUE(s.LocalServerRunning);

  auto again = (*core)->Start(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "agent core is already running");

  SocketClient client(c.LocalServer.Unix.Path);
  EXPECT_EQ(client.Send(EntryLine("hello-core")), kOk);
  ASSERT_TRUE(WaitUntil([&] { return backend->Payloads().size() == 1; }));
  const std::string got = backend->Payloads().front();
  EXPECT_NE(got.find(R"("hostname":"core-test-host")"), std::string::npos) << got;
  EXPECT_NE(got.find(R"("tag_env":"prod")"), std::string::npos) << got;
  EXPECT_NE(got.find("hello-core"), std::string::npos) << got;

  ASSERT_TRUE(StopWithin(**core, 10s));
  EXPECT_FALSE((*core)->IsRunning());
  EXPECT_FALSE(std::filesystem::exists(c.LocalServer.Unix.Path));
  auto late = (*core)->SendLog(Context::Background(), Envelope(1));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "agent core is not running");
  // Resilient mode is off: no probe was ever made.
  EXPECT_EQ(backend->GetStats().health_checks, 0);
}

TEST(Core, FailedDiscoveryRunsOffline) {
  WorkDir dir;
  CapturedLogger cl;
  config::Config c = TestConfig(dir, "");
  auto core = NewCore(c, TestOptions(cl.log));
  ASSERT_TRUE(core);
  ASSERT_TRUE((*core)->Start(Context::Background()));
  const CoreStatus s = (*core)->GetStatus();
  EXPECT_FALSE(s.HandshakeComplete);
  EXPECT_EQ(s.BaseURL, "");
  EXPECT_EQ(s.IngestURL, "/v1/ingest");
  EXPECT_EQ(s.MaxBatchSize, OfflineMaxBatchSize);
  EXPECT_EQ(s.MaxPayloadSize, OfflineMaxPayloadSize);
  EXPECT_EQ(s.MaxRequestSize, OfflineMaxRequestSize);
  EXPECT_TRUE(cl.sink->Contains("Endpoint auto-discovery failed: "));
  EXPECT_TRUE(cl.sink->Contains("Failed to initialize handshake: no backend configured"));
  EXPECT_TRUE(WaitUntil([&] { return cl.sink->Contains("Handshake attempt 1 failed: no backend configured"); }));

  SocketClient client(c.LocalServer.Unix.Path);
  EXPECT_EQ(client.Send(EntryLine("early")), kRefusal);
  ASSERT_TRUE(StopWithin(**core, 10s));
  EXPECT_TRUE(cl.sink->Contains("Handshake retry worker stopped"));
}

TEST(Core, LateHandshakeSwitchesOnline) {
  WorkDir dir;
  CapturedLogger cl;
  testbackend::Options bo;
  bo.max_batch_size = 40;
  auto backend = StartBackend(bo);
  ASSERT_TRUE(backend->SetDown(true));
  config::Config c = TestConfig(dir, backend->BaseURL());
  auto core = NewCore(c, TestOptions(cl.log));
  ASSERT_TRUE(core);
  ASSERT_TRUE((*core)->Start(Context::Background()));
  EXPECT_FALSE((*core)->GetStatus().HandshakeComplete);
  // The transport's reason follows the address.
  EXPECT_TRUE(cl.sink->Contains("Backend unavailable: " + backend->BaseURL() + ": Failed to connect"));
  EXPECT_EQ((*core)->GetStatus().MaxBatchSize, OfflineMaxBatchSize);

  SocketClient client(c.LocalServer.Unix.Path);
  EXPECT_EQ(client.Send(EntryLine("before")), kRefusal);

  ASSERT_TRUE(backend->SetDown(false));
  ASSERT_TRUE(WaitUntil([&] { return (*core)->GetStatus().HandshakeComplete; }));
  EXPECT_TRUE(WaitUntil([&] { return cl.sink->Contains("Agent is now online and connected to backend"); }));
  EXPECT_EQ((*core)->GetStatus().WorkerBatchSize, 40);
  EXPECT_EQ(client.Send(EntryLine("after")), kOk);
  ASSERT_TRUE(WaitUntil([&] { return backend->Payloads().size() == 1; }));
  EXPECT_NE(backend->Payloads().front().find("after"), std::string::npos);
  ASSERT_TRUE(StopWithin(**core, 10s));
}

TEST(Core, ConfiguredFingerprintGuardsTheKeyExchange) {
  auto backend = StartBackend();
  std::string actual;
  {
    WorkDir dir;
    CapturedLogger cl;
    auto core = NewCore(TestConfig(dir, backend->BaseURL()), TestOptions(cl.log));
    ASSERT_TRUE(core);
    ASSERT_TRUE((*core)->Start(Context::Background()));
    actual = (*core)->GetStatus().ServerKeyFingerprint;
    ASSERT_TRUE(StopWithin(**core, 10s));
  }
  ASSERT_TRUE(actual.starts_with("SHA256:")) << actual;
  std::string upper = actual;
  for (size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));

  struct Case {
    const char* name;
    std::string fingerprint;
    std::string mode;
    bool online;
  };
  const Case cases[] = {
      {"match", actual, "", true},
      {"mismatch, no mode", "SHA256:00", "", false},
      {"mismatch, strict", "SHA256:00", "strict", false},
      {"mismatch, warn", "SHA256:00", "warn", true},
      {"upper-case hex never matches", upper, "", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    WorkDir dir;
    CapturedLogger cl;
    config::Config c = TestConfig(dir, backend->BaseURL());
    c.PublicKeyFingerprint = tc.fingerprint;
    c.FingerprintMode = tc.mode;
    auto core = NewCore(c, TestOptions(cl.log));
    ASSERT_TRUE(core);
    ASSERT_TRUE((*core)->Start(Context::Background()));  // never a failure of Start
    EXPECT_EQ((*core)->GetStatus().HandshakeComplete, tc.online);
    if (tc.fingerprint != actual) {
      EXPECT_TRUE(cl.sink->Contains("Server key fingerprint mismatch: expected " + tc.fingerprint + ", got " +
                                    actual));
    }
    if (!tc.online) {
      EXPECT_TRUE(cl.sink->Contains("Failed to initialize handshake: fingerprint verification failed: "));
    }
    ASSERT_TRUE(StopWithin(**core, 10s));
  }
}

TEST(Core, HandshakeRetryWaits) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // 100 ms doubling under a 60 s ceiling: 100 ms, 200 ms, ... 51.2 s, then 60 s.
  Duration wait = milliseconds(100);
  std::vector<Duration> seen{wait};
  for (int i = 0; i < 11; ++i) seen.push_back(wait = NextHandshakeRetryWait(wait, 2, seconds(60)));
  EXPECT_EQ(seen[1], Duration(milliseconds(200)));
  EXPECT_EQ(seen[9], Duration(milliseconds(51200)));
  EXPECT_EQ(seen[10], Duration(seconds(60)));
  EXPECT_EQ(seen[11], Duration(seconds(60)));

  struct Case {
    const char* name;
    Duration current;
    double factor;
    Duration ceiling;
    Duration want;
  };
  const Case cases[] = {
      {"factor 0 counts as 2", milliseconds(100), 0, seconds(60), milliseconds(200)},
      {"factor below 1 counts as 2", milliseconds(100), 0.5, seconds(60), milliseconds(200)},
      {"fractional factor", milliseconds(100), 1.5, seconds(60), milliseconds(150)},
      {"capped", seconds(200), 2, HandshakeRetryCeiling(Duration{}), seconds(300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NextHandshakeRetryWait(c.current, c.factor, c.ceiling), c.want);
  }
  EXPECT_EQ(HandshakeRetryCeiling(Duration{}), DefaultRetryCeiling);
  EXPECT_EQ(HandshakeRetryCeiling(-Duration(seconds(1))), DefaultRetryCeiling);
}

TEST(Core, SendLogBatchStopsAtFirstRefusal) {
  WorkDir dir;
  CapturedLogger cl;
  config::Config c = TestConfig(dir, "");  // offline: nothing leaves the queue
  c.Queue.Size = 1;
  auto core = NewCore(c, TestOptions(cl.log));
  ASSERT_TRUE(core);
  auto early = (*core)->SendLogBatch(Context::Background(), {Envelope(0)});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(), "agent core is not running");

  ASSERT_TRUE((*core)->Start(Context::Background()));
  auto got = (*core)->SendLogBatch(Context::Background(), {Envelope(1), Envelope(2), Envelope(3)});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("failed to enqueue entry: queue is full")) << got.error().Message();
  ASSERT_TRUE(StopWithin(**core, 10s));
}

TEST(Core, StopPastItsDeadlineStillClosesTheQueue) {
  WorkDir dir;
  CapturedLogger cl;
  auto backend = StartBackend();
  config::Config c = TestConfig(dir, backend->BaseURL());
  c.Batch.FlushInterval = std::chrono::hours(1);  // entries wait in the queue until the drain
  auto core = NewCore(c, TestOptions(cl.log));
  ASSERT_TRUE(core);
  ASSERT_TRUE((*core)->Start(Context::Background()));
  SocketClient client(c.LocalServer.Unix.Path);
  ASSERT_EQ(client.Send(EntryLine("held")), kOk);

  backend->SetDelay(std::chrono::milliseconds(1500));  // the drain's delivery outlasts the deadline
  auto st = StopWithin(**core, std::chrono::milliseconds(200));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(platform::ErrDeadlineExceeded())) << st.error().Message();
  EXPECT_TRUE(cl.sink->Contains("Forced shutdown due to context timeout"));
  EXPECT_TRUE((*core)->IsRunning());
  auto after = (*core)->SendLog(Context::Background(), Envelope(1));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(queue::ErrQueueClosed())) << after.error().Message();
}

// The socket's folder is made when missing; one that cannot be made fails the
// start naming it; without a socket path (init mode from an init file) no
// intake server is started and nothing is logged as an error.
TEST(Core, IntakeSocketFolder) {
  struct Case {
    const char* name;
    std::string socket;  // relative to the work folder; "" for none
    std::string startError;  // "" when the start succeeds
  };
  const Case cases[] = {
      {"missing folder", "run/vembrio-agent/agent.sock", ""},
      {"no socket path", "", ""},
      {"folder cannot be made", "queue.db/agent.sock", "failed to initialize local server: failed to create socket folder "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    WorkDir dir;
    CapturedLogger cl;
    auto backend = StartBackend();
    config::Config c = TestConfig(dir, backend->BaseURL());
    c.LocalServer.Unix.Path = tc.socket.empty() ? "" : dir.File(tc.socket);
    auto core = NewCore(c, TestOptions(cl.log));
    ASSERT_TRUE(core);
    auto st = (*core)->Start(Context::Background());
    if (!tc.startError.empty()) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Message().starts_with(tc.startError + dir.File("queue.db"))) << st.error().Message();
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ((*core)->GetStatus().LocalServerRunning, !tc.socket.empty());
    if (!tc.socket.empty()) {
      SocketClient client(c.LocalServer.Unix.Path);
      EXPECT_EQ(client.Send(EntryLine("in-a-new-folder")), kOk);
      EXPECT_TRUE(WaitUntil([&] { return backend->Payloads().size() == 1; }));
    }
    ASSERT_TRUE(StopWithin(**core, 10s));
    EXPECT_FALSE(cl.sink->Contains("[ERROR]")) << cl.sink->Text();
  }
}

TEST(Core, HealthProbeInResilientMode) {
  WorkDir dir;
  CapturedLogger cl;
  auto backend = StartBackend();
  backend->FailNext(204, -1, "/health");
  config::Config c = TestConfig(dir, backend->BaseURL());
  c.Retry.ResilientMode = true;
  c.HealthCheck.Interval = std::chrono::milliseconds(50);
  auto core = NewCore(c, TestOptions(cl.log));
  ASSERT_TRUE(core);
  EXPECT_TRUE(platform::IsZero((*core)->GetLastHealthCheckTime()));
  ASSERT_TRUE((*core)->Start(Context::Background()));
  EXPECT_TRUE(WaitUntil([&] { return cl.sink->Contains("Health check returned status: 204"); }));
  EXPECT_FALSE(platform::IsZero((*core)->GetLastHealthCheckTime()));
  ASSERT_TRUE(StopWithin(**core, 10s));
}

}  // namespace
}  // namespace vembrio::agent
