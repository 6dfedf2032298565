// The agent keeps every entry it acknowledged through backend outages,
// overload, broken connections and a backend that forgot the agreed key.
// The retry schedule is shortened by settings: a counted retry limit of 2
// and waits of at most 200 ms, so each outage below outlasts it many times.
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_util.hpp"

namespace vembrio::e2e {
namespace {

std::string ShortScheduleYaml(const WorkDir& dir, const std::string& serverURL, const std::string& maxDelay) {
  return "api_key: e2e-key\n"
         "hostname: e2e-host\n"
         "server_url: " + serverURL + "\n"
         "http_timeout: 5s\n"
         "shutdown_timeout: 10s\n"
         "queue:\n  database_path: " + dir.File("queue.db") + "\n"
         "batch:\n  flush_interval: 100ms\n  max_batch_retries: 2\n"
         "retry:\n  max_retries: 1\n  initial_delay: 50ms\n  max_delay: " + maxDelay + "\n"
         "local_server:\n  unix:\n    path: " + dir.File("agent.sock") + "\n";
}

struct Agent {
  WorkDir dir;
  Backend backend;
  std::unique_ptr<Process> process;
  SocketClient client;

  explicit Agent(const std::string& maxDelay = "200ms") {
    dir.WriteConfig(ShortScheduleYaml(dir, backend.BaseURL(), maxDelay));
    process = std::make_unique<Process>(VEMBRIO_AGENT_BIN, std::vector<std::string>{"-config", "testing/agent.yaml"},
                                        dir.Path());
    EXPECT_TRUE(WaitUntil([&] { return client.Connect(dir.File("agent.sock")); })) << process->Output();
    EXPECT_TRUE(WaitUntil([&] { return backend.Stat("handshakes") == 1; })) << process->Output();
  }

  // Sends until each entry is acknowledged (a refusal while no key is valid
  // is answered by sending again, as a plugin does); returns the payloads.
  std::vector<std::string> SendAll(const std::string& prefix, int n) {
    std::vector<std::string> sent;
    for (int i = 0; i < n; ++i) {
      const std::string payload = prefix + std::to_string(i);
      EXPECT_TRUE(WaitUntil([&] { return client.Send(EntryLine(payload)) == kOk; })) << process->Output();
      sent.push_back(payload);
    }
    return sent;
  }

  // Every payload arrives; none more than `maxCopies` times.
  void ExpectDelivered(const std::vector<std::string>& sent, const std::string& marker, size_t maxCopies = 1) {
    EXPECT_TRUE(WaitUntil([&] { return PayloadTexts(backend, marker).size() == sent.size(); }, 20s))
        << PayloadTexts(backend, marker).size() << " of " << sent.size() << "\n" << process->Output();
    for (const auto& p : sent) EXPECT_LE(PayloadCount(backend, p), maxCopies) << p;
    EXPECT_FALSE(process->Printed("Dropping")) << process->Output();
  }
};

size_t Occurrences(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Holds until the agent has failed `n` deliveries in a row.
bool FailedInARow(Process& p, int n) {
  return WaitUntil([&] { return p.Printed("Backend not taking batches (attempt " + std::to_string(n) + ")"); }, 20s);
}

TEST(DeliveryE2E, OutagesLongerThanTheRetryScheduleLoseNothing) {
  struct Case {
    const char* name;
    const char* begin;  // control request that starts the outage
    const char* end;    // and ends it
  };
  const Case cases[] = {
      {"stopped", "down?on=1", "down?on=0"},
      {"503", "fail?status=503&count=-1&path=/v1/ingest", "fail?count=0"},
      {"connection closed mid-reply", "fail?status=200&count=-1&cut=1&path=/v1/ingest", "fail?count=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent a;
    ASSERT_NE(a.backend.Control(c.begin), "");
    const auto sent = a.SendAll("outage-", 30);
    // Far more failed deliveries than the counted limit would allow.
    ASSERT_TRUE(FailedInARow(*a.process, 8)) << a.process->Output();
    // The outage is one episode: its cause logged once, at the first failed
    // request, however many batches failed after it.
    EXPECT_EQ(Occurrences(a.process->Output(), "Backend refusing: "), 1u) << a.process->Output();
    ASSERT_NE(a.backend.Control(c.end), "");
    a.ExpectDelivered(sent, "outage-");
    EXPECT_TRUE(WaitUntil([&] { return a.process->Printed("Backend taking again after "); })) << a.process->Output();
  }
}

TEST(DeliveryE2E, TwentyCutOffRepliesInARowLoseNothing) {
  Agent a;
  ASSERT_NE(a.backend.Control("fail?status=200&count=20&cut=1&path=/v1/ingest"), "");
  const auto sent = a.SendAll("cut-", 20);
  a.ExpectDelivered(sent, "cut-");
  EXPECT_EQ(a.backend.Stat("injected_failures"), 20);
}

TEST(DeliveryE2E, RetryAfterOn429IsWaitedOut) {
  Agent a("5s");
  ASSERT_NE(a.backend.Control("fail?status=429&count=3&retry_after=1&path=/v1/ingest"), "");
  const auto sent = a.SendAll("busy-", 10);
  // Each refusal asks for a second; the next request comes no sooner.
  std::vector<std::chrono::steady_clock::time_point> seen;
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(WaitUntil([&] { return a.backend.Stat("injected_failures") >= n; }, 10s)) << a.process->Output();
    seen.push_back(std::chrono::steady_clock::now());
  }
  for (size_t i = 1; i < seen.size(); ++i) {
    // Seen by polling: the margin covers the poll's own lag.
    EXPECT_GE(seen[i] - seen[i - 1], 900ms) << i << "\n" << a.process->Output();
  }
  a.ExpectDelivered(sent, "busy-");
}

TEST(DeliveryE2E, BackendThatForgotTheKeyGetsEveryEntryUnderANewOne) {
  Agent a;
  auto sent = a.SendAll("before-", 10);
  ASSERT_TRUE(WaitUntil([&] { return PayloadTexts(a.backend, "before-").size() == 10; })) << a.process->Output();

  // Queued under the first key while the backend is away, which then comes
  // back without it.
  ASSERT_NE(a.backend.Control("down?on=1"), "");
  const auto queued = a.SendAll("queued-", 20);
  ASSERT_TRUE(FailedInARow(*a.process, 2)) << a.process->Output();
  ASSERT_NE(a.backend.Control("forget-keys"), "");
  ASSERT_NE(a.backend.Control("down?on=0"), "");

  const auto after = a.SendAll("after-", 10);
  a.ExpectDelivered(queued, "queued-");
  a.ExpectDelivered(after, "after-");
  EXPECT_EQ(a.backend.Stat("handshakes"), 2);
  EXPECT_TRUE(a.process->Printed("Sealed ")) << a.process->Output();
}

}  // namespace
}  // namespace vembrio::e2e
