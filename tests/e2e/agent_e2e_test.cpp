// End-to-end runs of the real vembrio-agent against vembrio-test-backend.
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_util.hpp"

namespace vembrio::e2e {
namespace {

std::string AgentYaml(const WorkDir& dir, const std::string& serverURL, const std::string& flushInterval = "200ms",
                      int bufferSize = 4096, const std::string& shutdownTimeout = "10s",
                      const std::string& env = "e2e") {
  return "api_key: e2e-key\n"
         "hostname: e2e-host\n"
         "server_url: " + serverURL +
         "\n"
         "http_timeout: 5s\n"
         "shutdown_timeout: " + shutdownTimeout +
         "\n"
         "queue:\n  database_path: " + dir.File("queue.db") +
         "\n"
         "batch:\n  flush_interval: " + flushInterval +
         "\n  max_batch_retries: 1000\n"
         "retry:\n  max_retries: 2\n  initial_delay: 100ms\n  max_delay: 500ms\n"
         "local_server:\n  unix:\n    path: " + dir.File("agent.sock") +
         "\n  buffer_size: " + std::to_string(bufferSize) +
         "\n"
         "tags:\n  env: " + env + "\n";
}

std::unique_ptr<Process> StartAgent(const WorkDir& dir, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"-config", "testing/agent.yaml"};
  args.insert(args.end(), extra.begin(), extra.end());
  return std::make_unique<Process>(VEMBRIO_AGENT_BIN, args, dir.Path());
}

// Connects once the agent's socket accepts.
bool ConnectWhenReady(SocketClient& c, const WorkDir& dir) {
  return WaitUntil([&] { return c.Connect(dir.File("agent.sock")); });
}

TEST(AgentE2E, CommandLineAndStartRefusals) {
  WorkDir dir;
  dir.WriteConfig("api_key: your-api-key-here\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string printed;
  };
  const Case cases[] = {
      {"version", {"-version", "-help", "-init"}, 0, "Vembrio Agent v1.1.2"},
      {"help", {"-help"}, 0, "Vembrio Agent v1.1.2"},
      {"-h", {"-h"}, 0, "Path to configuration file"},
      {"unknown option", {"-bogus"}, 2, "Path to configuration file"},
      {"placeholder key", {"-config", "testing/agent.yaml"}, 1,
       "Failed to load configuration: API key is not configured. Please update testing/agent.yaml"},
      {"path outside the allowed folders", {"-config", "agent.yaml"}, 1, "Failed to load configuration: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process p(VEMBRIO_AGENT_BIN, c.args, dir.Path());
    auto st = p.WaitExit(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, c.code) << p.Output();
    EXPECT_TRUE(WaitUntil([&] { return p.Printed(c.printed); }, 2s)) << p.Output();
  }

  // force-config-refresh ends the program before the core takes any entry.
  Backend backend;
  dir.WriteConfig(AgentYaml(dir, backend.BaseURL()));
  Process p(VEMBRIO_AGENT_BIN, {"-config", "testing/agent.yaml", "-force-config-refresh"}, dir.Path());
  auto st = p.WaitExit(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 1);
  EXPECT_TRUE(WaitUntil([&] { return p.Printed("Force config refresh not available - remote config removed from MVP"); },
                        2s))
      << p.Output();
  EXPECT_FALSE(std::filesystem::exists(dir.File("agent.sock")));
}

TEST(AgentE2E, EntriesArriveOpenedWithHostTagsAndUtcTimes_ReloadOnSighup) {
  WorkDir dir;
  Backend backend;
  dir.WriteConfig(AgentYaml(dir, backend.BaseURL()));
  auto agent = StartAgent(dir);
  SocketClient client;
  ASSERT_TRUE(ConnectWhenReady(client, dir)) << agent->Output();

  EXPECT_EQ(client.Send(EntryLine("first-entry", "2024-03-01T10:00:00+02:00")), kOk);
  ASSERT_TRUE(WaitUntil([&] { return backend.Payloads().size() == 1; })) << agent->Output();
  const std::string first = backend.Payloads().front();
  EXPECT_NE(first.find(R"("hostname":"e2e-host")"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("timestamp":"2024-03-01T08:00:00Z")"), std::string::npos) << first;
  // The tags reach the core at start, without registration too.
  EXPECT_NE(first.find(R"("tag_env":"e2e")"), std::string::npos) << first;
  // The test's own configuration holds no key the agent does not know.
  EXPECT_FALSE(agent->Printed("unknown key")) << agent->Output();

  // A reload gives the core the file's full record; a changed buffer size
  // rebuilds the intake server.
  dir.WriteConfig(AgentYaml(dir, backend.BaseURL(), "300ms", 8192));
  agent->Signal(SIGHUP);
  ASSERT_TRUE(WaitUntil([&] { return agent->Printed("Configuration reloaded successfully"); })) << agent->Output();
  EXPECT_TRUE(agent->Printed("Batch configuration changed, will restart batch worker"));
  EXPECT_TRUE(agent->Printed("flush_interval=300ms"));

  SocketClient again;
  ASSERT_TRUE(ConnectWhenReady(again, dir));
  EXPECT_EQ(again.Send(EntryLine("second-entry")), kOk);
  ASSERT_TRUE(WaitUntil([&] { return backend.Payloads().size() == 2; })) << agent->Output();
  std::string second;
  for (const auto& p : backend.Payloads()) {
    if (p.find("second-entry") != std::string::npos) second = p;
  }
  EXPECT_NE(second.find(R"("tag_env":"e2e")"), std::string::npos) << second;
  EXPECT_NE(second.find(R"("hostname":"e2e-host")"), std::string::npos) << second;

  // A reload that changes only a tag's value: the next entries carry it.
  dir.WriteConfig(AgentYaml(dir, backend.BaseURL(), "300ms", 8192, "10s", "probe"));
  agent->Signal(SIGHUP);
  ASSERT_TRUE(WaitUntil([&] { return agent->Printed("Tags or hostname changed, will restart local server"); }))
      << agent->Output();
  ASSERT_TRUE(WaitUntil([&] {
    SocketClient c;
    return c.Connect(dir.File("agent.sock")) && c.Send(EntryLine("tag-only-entry")) == kOk;
  })) << agent->Output();
  ASSERT_TRUE(WaitUntil([&] { return backend.Payloads().size() == 3; })) << agent->Output();
  std::string third;
  for (const auto& p : backend.Payloads()) {
    if (p.find("tag-only-entry") != std::string::npos) third = p;
  }
  EXPECT_NE(third.find(R"("tag_env":"probe")"), std::string::npos) << third;

  // A file that no longer parses is refused and the agent keeps delivering.
  dir.WriteConfig("batch: [unclosed\n");
  agent->Signal(SIGHUP);
  ASSERT_TRUE(WaitUntil([&] { return agent->Printed("Configuration reload failed: "); })) << agent->Output();
  SocketClient last;
  ASSERT_TRUE(ConnectWhenReady(last, dir));
  EXPECT_EQ(last.Send(EntryLine("fourth-entry")), kOk);
  EXPECT_TRUE(WaitUntil([&] { return backend.Payloads().size() == 4; })) << agent->Output();
}

TEST(AgentE2E, RefusedBeforeHandshakeAcceptedOnceBackendComesUp) {
  WorkDir dir;
  Backend backend({"-down"});
  dir.WriteConfig(AgentYaml(dir, backend.BaseURL()));
  auto agent = StartAgent(dir);
  SocketClient client;
  ASSERT_TRUE(ConnectWhenReady(client, dir)) << agent->Output();
  EXPECT_EQ(client.Send(EntryLine("too-early")), kRefusal);

  ASSERT_NE(backend.Control("down?on=0"), "");
  // The retry task's waits are short here; poll until the agent accepts.
  std::string reply;
  ASSERT_TRUE(WaitUntil([&] { return (reply = client.Send(EntryLine("late-entry"))) == kOk; }, 15s))
      << reply << "\n" << agent->Output();
  EXPECT_TRUE(WaitUntil([&] { return PayloadTexts(backend, "late-entry").size() == 1; })) << agent->Output();
  EXPECT_TRUE(PayloadTexts(backend, "too-early").empty());
  EXPECT_TRUE(agent->Printed("Agent is now online and connected to backend"));
}

TEST(AgentE2E, OutageAnswered503LosesNothing) {
  WorkDir dir;
  Backend backend;
  dir.WriteConfig(AgentYaml(dir, backend.BaseURL()));
  auto agent = StartAgent(dir);
  SocketClient client;
  ASSERT_TRUE(ConnectWhenReady(client, dir)) << agent->Output();
  ASSERT_TRUE(WaitUntil([&] { return backend.Stat("handshakes") == 1; }));

  ASSERT_NE(backend.Control("fail?status=503&count=-1&path=/v1/ingest"), "");
  constexpr int kEntries = 60;
  for (int i = 0; i < kEntries; ++i) ASSERT_EQ(client.Send(EntryLine("outage-" + std::to_string(i))), kOk);
  // Let several deliveries fail before the backend recovers.
  ASSERT_TRUE(WaitUntil([&] { return backend.Stat("injected_failures") >= 4; })) << agent->Output();
  ASSERT_NE(backend.Control("fail?status=503&count=0"), "");

  EXPECT_TRUE(WaitUntil([&] { return PayloadTexts(backend, "outage-").size() == kEntries; }, 15s))
      << PayloadTexts(backend, "outage-").size() << "\n" << agent->Output();
}

TEST(AgentE2E, SigtermStopsWithStatusZeroAndRemovesTheSocket) {
  WorkDir dir;
  Backend backend;
  dir.WriteConfig(AgentYaml(dir, backend.BaseURL()));
  auto agent = StartAgent(dir);
  SocketClient client;
  ASSERT_TRUE(ConnectWhenReady(client, dir)) << agent->Output();
  EXPECT_EQ(client.Send(EntryLine("before-stop")), kOk);

  agent->Signal(SIGTERM);
  auto st = agent->WaitExit(15s);
  ASSERT_TRUE(st.has_value()) << agent->Output();
  EXPECT_TRUE(st->Success()) << st->String() << "\n" << agent->Output();
  EXPECT_FALSE(std::filesystem::exists(dir.File("agent.sock")));
  EXPECT_TRUE(agent->Printed("Received signal: terminated. Starting graceful shutdown..."));
  EXPECT_TRUE(agent->Printed("Graceful shutdown completed"));
  // The drain at shutdown delivered what was queued.
  EXPECT_EQ(PayloadTexts(backend, "before-stop").size(), 1u);
}

// A stop held up by a slow backend: the entry sits in the queue (long flush
// interval) and the drain at shutdown waits on the delayed delivery.
struct SlowStop {
  WorkDir dir;
  Backend backend;
  std::unique_ptr<Process> agent;

  explicit SlowStop(const std::string& shutdownTimeout) {
    dir.WriteConfig(AgentYaml(dir, backend.BaseURL(), "1h", 4096, shutdownTimeout));
    agent = StartAgent(dir);
    SocketClient client;
    EXPECT_TRUE(ConnectWhenReady(client, dir)) << agent->Output();
    EXPECT_EQ(client.Send(EntryLine("held-entry")), kOk);
    EXPECT_NE(backend.Control("delay?ms=3000"), "");
  }
};

TEST(AgentE2E, StopPastItsDeadlineExitsZeroAndKeepsTheQueue) {
  SlowStop s("500ms");
  s.agent->Signal(SIGTERM);
  auto st = s.agent->WaitExit(10s);
  ASSERT_TRUE(st.has_value()) << s.agent->Output();
  EXPECT_TRUE(st->Success()) << st->String() << "\n" << s.agent->Output();
  EXPECT_TRUE(s.agent->Printed("Shutdown error: core shutdown error: context deadline exceeded")) << s.agent->Output();

  // Whatever the cut-off delivery did, the entry is still owed or delivered.
  ASSERT_NE(s.backend.Control("delay?ms=0"), "");
  auto restarted = StartAgent(s.dir);
  EXPECT_TRUE(WaitUntil([&] { return PayloadTexts(s.backend, "held-entry").size() == 1; }, 15s))
      << restarted->Output();
}

// SIGTERM while a delivery is in flight (the backend holds every request for
// a while): within the shutdown time-out it finishes and is acknowledged, so
// it is sent once and not again at the next start; past the time-out it is
// cut off, the process ends on time, and the entry is sent again next start.
TEST(AgentE2E, SigtermDuringAnUploadKeepsTheDeadlineAndSendsNothingTwice) {
  struct Case {
    const char* payload;
    const char* shutdownTimeout;
    int delayMs;
    bool finishes;
  };
  const Case cases[] = {
      {"in-flight-finishes", "10s", 1500, true},
      {"in-flight-cut-off", "1s", 4000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    WorkDir dir;
    Backend backend;
    dir.WriteConfig(AgentYaml(dir, backend.BaseURL(), "100ms", 4096, c.shutdownTimeout));
    auto agent = StartAgent(dir);
    SocketClient client;
    ASSERT_TRUE(ConnectWhenReady(client, dir)) << agent->Output();
    const int64_t before = backend.Stat("requests");
    ASSERT_NE(backend.Control("delay?ms=" + std::to_string(c.delayMs)), "");
    EXPECT_EQ(client.Send(EntryLine(c.payload)), kOk);
    // Counted on arrival, before the delay: the upload is in flight.
    ASSERT_TRUE(WaitUntil([&] { return backend.Stat("requests") > before; })) << agent->Output();

    const auto signalled = std::chrono::steady_clock::now();
    agent->Signal(SIGTERM);
    auto st = agent->WaitExit(15s);
    ASSERT_TRUE(st.has_value()) << agent->Output();
    EXPECT_TRUE(st->Success()) << st->String() << "\n" << agent->Output();
    EXPECT_FALSE(agent->Printed("Failed to acknowledge")) << agent->Output();
    if (c.finishes) {
      EXPECT_EQ(PayloadCount(backend, c.payload), 1u) << agent->Output();
    } else {
      // The deadline plus a margin, well before the backend would answer.
      EXPECT_LT(std::chrono::steady_clock::now() - signalled, 3s) << agent->Output();
    }

    ASSERT_NE(backend.Control("delay?ms=0"), "");
    auto restarted = StartAgent(dir);
    SocketClient again;
    ASSERT_TRUE(ConnectWhenReady(again, dir)) << restarted->Output();
    EXPECT_EQ(again.Send(EntryLine(std::string(c.payload) + "-next")), kOk);
    // The queue is in order: once the new entry is in, an old one still owed has gone too.
    ASSERT_TRUE(WaitUntil([&] { return PayloadCount(backend, std::string(c.payload) + "-next") == 1; }, 15s))
        << restarted->Output();
    if (c.finishes) {
      EXPECT_EQ(PayloadCount(backend, c.payload), 1u) << restarted->Output();
    } else {
      // Once from the cut-off request, which the backend still took, once
      // from the queue after the restart.
      EXPECT_TRUE(WaitUntil([&] { return PayloadCount(backend, c.payload) == 2; }, 10s)) << restarted->Output();
    }
  }
}

TEST(AgentE2E, SecondSignalDuringGracefulStopEndsAtOnce) {
  SlowStop s("30s");
  s.agent->Signal(SIGTERM);
  ASSERT_TRUE(WaitUntil([&] { return s.agent->Printed("Stopping agent core..."); })) << s.agent->Output();
  s.agent->Signal(SIGTERM);
  auto st = s.agent->WaitExit(2s);
  ASSERT_TRUE(st.has_value()) << s.agent->Output();
  EXPECT_TRUE(st->signaled);
  EXPECT_EQ(st->signal, SIGTERM);
}

TEST(AgentE2E, KillNineUnderLoadThenRestartDeliversEveryAcceptedEntry) {
  WorkDir dir;
  Backend backend;
  // A long flush interval keeps most accepted entries in the queue when the
  // agent dies, so the restart has to deliver them from disk.
  dir.WriteConfig(AgentYaml(dir, backend.BaseURL(), "1s"));
  auto agent = StartAgent(dir);

  std::mutex mu;
  std::set<std::string> accepted;
  std::atomic<bool> stop{false};
  std::vector<std::jthread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&, t] {
      SocketClient c;
      if (!ConnectWhenReady(c, dir)) return;
      for (int i = 0; !stop.load() && i < 100000; ++i) {
        const std::string payload = "load-" + std::to_string(t) + "-" + std::to_string(i);
        if (c.Send(EntryLine(payload)) != kOk) return;  // the agent is gone
        std::lock_guard lk(mu);
        accepted.insert(payload);
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return accepted.size() >= 300;
  }));
  agent->Signal(SIGKILL);
  ASSERT_TRUE(agent->WaitExit(10s).has_value());
  stop = true;
  senders.clear();
  agent.reset();

  auto restarted = StartAgent(dir);
  std::set<std::string> want;
  {
    std::lock_guard lk(mu);
    want = accepted;
  }
  bool all = WaitUntil(
      [&] {
        const auto got = PayloadTexts(backend, "load-");
        for (const auto& p : want) {
          if (!got.contains(p)) return false;
        }
        return true;
      },
      20s);
  EXPECT_TRUE(all) << "accepted " << want.size() << ", delivered " << PayloadTexts(backend, "load-").size() << "\n"
                   << restarted->Output();
}

}  // namespace
}  // namespace vembrio::e2e
