/*
 * Drives the batching client over a unix socket and checks what the agent received. Entries go in
 * through SendLogEntry, TryAdd, Add or AddEncodedMany, and the tests compare request sizes,
 * acknowledged payloads, delivery callbacks and log lines. The fixture gives client and scripted
 * agent the same socket path, so a test can start the agent late or replace it between cases to
 * act out an outage. Scripted replies must be set before Start if the first request is to meet
 * them. The last test uses FakeAgent instead of the scripted one.
 */
#include "agent/shared/pluginsdk/batch_client.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/shared/platform/json.hpp"
#include "agent/shared/pluginsdk/test_peer.hpp"
#include "agent/shared/pluginsdk/testing/captured_log.hpp"
#include "agent/shared/pluginsdk/testing/fake_agent.hpp"

namespace vembrio::pluginsdk {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedPeer;
using testing::WaitUntil;

// The source is set because the client refuses an entry without one before it reaches the agent.
LogEntry Entry(std::string payload) { return NewLogEntry(std::move(payload)).WithSource("test"); }

// Payloads of one request line (a batch object or a single entry).
std::vector<std::string> Payloads(const std::string& line) {
  std::vector<std::string> out;
  auto v = platform::ParseJson(line);
  const auto* o = v ? v->if_object() : nullptr;
  // A line that is not a JSON object gives no payloads instead of failing here, so it shows up
  // later as entries missing from Taken().
  if (o == nullptr) return out;
  if (const auto* es = o->if_contains("entries")) {
    for (const auto& e : es->as_array()) out.emplace_back(e.as_object().at("payload").as_string());
  } else {
    out.emplace_back(o->at("payload").as_string());
  }
  return out;
}

// Entries per request line, in arrival order (0: a single-entry request).
std::vector<size_t> Sizes(const std::vector<std::string>& lines) {
  std::vector<size_t> out;
  for (const auto& l : lines) {
    auto v = platform::ParseJson(l);
    const auto* o = v ? v->if_object() : nullptr;
    // A line that does not parse also counts as 0, so compare Taken() as well where the content
    // matters.
    out.push_back(o && o->contains("entries") ? o->at("entries").as_array().size() : 0);
  }
  return out;
}

// Numbered(3) gives e0, e1, e2. The payloads are distinct, so a loss, a repeat or a swap shows in
// a plain comparison.
std::vector<std::string> Numbered(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("e" + std::to_string(i));
  return out;
}

// A scripted agent: answers each request with the next scripted reply (then
// "ok"), and keeps the payloads of the requests it answered "ok" to.
class ScriptedAgent {
 public:
  explicit ScriptedAgent(std::string path) : path_(std::move(path)) {}
  // Each element: a reply line, or "" to close the connection unanswered.
  void Script(std::vector<std::string> replies) {
    std::lock_guard g(mu_);
    script_ = std::move(replies);
  }
  // The handler captures this and runs while the peer serves, so the agent object must stay where
  // it is until Stop or destruction. Calling Start replaces any earlier peer.
  bool Start() {
    peer_ = std::make_unique<ScriptedPeer>(path_, [this](const std::string& line, int) -> std::optional<std::string> {
      std::lock_guard g(mu_);
      std::string reply = R"({"status":"ok"})";
      if (!script_.empty()) {
        // Each request uses up one scripted reply, whatever it carries. With two replies scripted,
        // the third request is the first to get the default "ok".
        reply = script_.front();
        script_.erase(script_.begin());
      }
      if (reply.empty()) return std::nullopt;
      // The comparison is by exact text, so an "ok" reply put in the script must be spelled just
      // like this for its payloads to be recorded.
      if (reply == R"({"status":"ok"})") {
        for (auto& p : Payloads(line)) taken_.push_back(std::move(p));
      }
      return reply;
    });
    return peer_->Start();
  }
  // Taken() still works after this, but Peer() does not, because it dereferences peer_.
  void Stop() { peer_.reset(); }
  // Returns a copy made under the lock, so WaitUntil can poll it while the handler is still
  // appending.
  std::vector<std::string> Taken() const {
    std::lock_guard g(mu_);
    return taken_;
  }
  ScriptedPeer& Peer() { return *peer_; }

 private:
  std::string path_;
  mutable std::mutex mu_;
  std::vector<std::string> script_;
  std::vector<std::string> taken_;
  // Declared last, so it is destroyed first, while the mutex and vectors used by its handler still
  // exist.
  std::unique_ptr<ScriptedPeer> peer_;
};

// What on_delivered saw, in order.
struct Deliveries {
  std::mutex mu;
  std::vector<std::string> order;
  // The callback points back at this object, so it must not run once the object is gone. The tests
  // that use it Flush before it leaves scope.
  DeliveredFn For(std::string payload) {
    return [this, payload = std::move(payload)] {
      std::lock_guard g(mu);
      // The payload is copied, not moved, so a callback that ran twice would leave two equal items
      // and fail the comparison with the expected list.
      order.push_back(payload);
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard g(mu);
    return order;
  }
};

class BatchClientTest : public ::testing::Test {
 protected:
  // The agent is only created here. Nothing listens on the path until a test calls Start, which
  // lets outage tests build the client first.
  void SetUp() override {
    path_ = dir_.File("agent.sock");
    agent_ = std::make_unique<ScriptedAgent>(path_);
  }
  // The 10ms retry delay replaces the default of one second, which keeps any wait between tries
  // short in tests that begin without an agent.
  std::unique_ptr<BatchClient> Make(BatchConfig bc) {
    Config c = DefaultConfig();
    c.Address = path_;
    c.Timeout = 2s;
    c.RetryDelay = 10ms;
    return NewBatchClient(std::make_unique<Client>(c), bc);
  }
  // With AutoFlush off, a batch that is not full stays in the buffer until Flush or Close, so the
  // expected request sizes do not depend on timing.
  static BatchConfig Manual(int64_t size) {
    BatchConfig bc = DefaultBatchConfig();
    bc.MaxBatchSize = size;
    bc.AutoFlush = false;
    return bc;
  }
  // Declared before agent_, so the directory outlives the peer whose socket lies in it.
  testing::TempDir dir_;
  std::string path_;
  std::unique_ptr<ScriptedAgent> agent_;
};

// Ten entries under the default settings fill one batch exactly. No Flush is called, so the tenth
// add has to set off the send by itself.
TEST_F(BatchClientTest, FullBatchGoesOutAsOneRequest) {
  ASSERT_TRUE(agent_->Start());
  auto client = Make(DefaultBatchConfig());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(client->SendLogEntry(Entry("e" + std::to_string(i))));
  ASSERT_TRUE(WaitUntil([&] { return agent_->Taken().size() == 10; }));
  EXPECT_EQ(Sizes(agent_->Peer().Lines()), (std::vector<size_t>{10})) << "no timer needed for a full batch";
}

TEST_F(BatchClientTest, SizeIsClampedToWhatTheAgentAccepts) {
  ASSERT_TRUE(agent_->Start());
  struct Case {
    int64_t configured;
    int entries;
    std::vector<size_t> requests;  // after a final Flush
  };
  // 500 is cut to 100, so 250 entries make 100 + 100 + 50. Zero and negative sizes are raised to
  // 1, and those requests are still batch objects, which is why Sizes gives 1 and not 0.
  const Case cases[] = {
      {500, 250, {100, 100, 50}},
      {0, 3, {1, 1, 1}},
      {-4, 2, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    // One agent serves all the cases and its lines pile up, so each case looks only at what came
    // after this mark. The second case, for example, starts at 3.
    const size_t before = agent_->Peer().Lines().size();
    auto client = Make(Manual(c.configured));
    for (int i = 0; i < c.entries; ++i) ASSERT_TRUE(client->SendLogEntry(Entry("x")));
    ASSERT_TRUE(client->Flush());
    auto lines = agent_->Peer().Lines();
    EXPECT_EQ(Sizes({lines.begin() + static_cast<long>(before), lines.end()}), c.requests);
  }
}

TEST_F(BatchClientTest, RequestsStayWithinTheByteLimit) {
  ASSERT_TRUE(agent_->Start());
  BatchConfig bc = Manual(100);
  // Only the byte limit can split here, since 40 entries are fewer than the 100 allowed. At 300
  // bytes of payload each, at most 13 fit in 4096 bytes, so at least four requests are needed.
  bc.MaxBatchBytes = 4096;
  auto client = Make(bc);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(client->SendLogEntry(Entry(std::string(300, 'a' + i % 26))));
  ASSERT_TRUE(client->Flush());
  for (const auto& l : agent_->Peer().Lines()) EXPECT_LE(l.size(), 4096u);
  EXPECT_EQ(agent_->Taken().size(), 40u);
  EXPECT_GT(agent_->Peer().Lines().size(), 1u);
}

TEST_F(BatchClientTest, InvalidEntryIsRefusedAloneAtAdd) {
  ASSERT_TRUE(agent_->Start());
  auto client = Make(Manual(3));
  ASSERT_TRUE(client->SendLogEntry(Entry("a")));
  // The bad entry comes between "a" and "b" in a batch of three. It must neither take a place in
  // the batch nor spoil the entries around it.
  auto st = client->SendLogEntry(NewLogEntry("no source"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid log entry: source field is required and cannot be empty");
  ASSERT_TRUE(client->SendLogEntry(Entry("b")));
  ASSERT_TRUE(client->SendLogEntry(Entry("c")));
  ASSERT_TRUE(client->Flush());
  EXPECT_EQ(agent_->Taken(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(BatchClientTest, TimerSendsALoneEntryAgainAfterAQuietPeriod) {
  ASSERT_TRUE(agent_->Start());
  BatchConfig bc = DefaultBatchConfig();
  // The sleep below lasts longer than two of these intervals with nothing pending. The second
  // entry then leaves only if the timer still works after idling, as no Flush is called and the
  // batch is not full.
  bc.FlushInterval = 50ms;
  auto client = Make(bc);
  ASSERT_TRUE(client->SendLogEntry(Entry("first")));
  ASSERT_TRUE(WaitUntil([&] { return agent_->Peer().Lines().size() == 1; }));
  std::this_thread::sleep_for(120ms);  // quiet: nothing is pending
  ASSERT_TRUE(client->SendLogEntry(Entry("second")));
  ASSERT_TRUE(WaitUntil([&] { return agent_->Peer().Lines().size() == 2; }));
  EXPECT_EQ(Sizes(agent_->Peer().Lines()), (std::vector<size_t>{1, 1}));
}

// Whatever the agent answers, every entry it does not refuse on its own
// arrives, and on_delivered runs once per entry, in Add order.
TEST_F(BatchClientTest, RefusalsAndLostConnectionsLoseNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    std::vector<std::string> dropped;  // refused by the agent itself
  };
  // Without refusals, 12 entries at 5 per request go out as 5, 5 and 2. The scripted replies hit
  // the first requests and "ok" follows. In the "invalid entry" case, index 1 of the first request
  // (e0 to e4) is e1, so e1 alone is dropped and its neighbours must be sent again.
  const Case cases[] = {
      {"queue full",
       {R"j({"error":"batch partially failed: 0/5 enqueued: queue is full (size: 3, limit: 3)","status":"error"})j",
        R"j({"error":"queue is full (size: 3, limit: 3)","status":"error"})j"},
       {}},
      {"no key yet", {R"j({"error":"encryption not available: handshake not completed","status":"error"})j"}, {}},
      {"connection lost", {"", ""}, {}},
      {"reply that is not a reply", {"garbage"}, {}},
      {"invalid entry", {R"j({"error":"invalid entry at index 1: logLevel must be between 1 and 8, got 9","status":"error"})j"},
       {"e1"}},
      {"agent takes fewer per request", {R"j({"error":"batch size 5 exceeds maximum allowed size 2","status":"error"})j"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh agent per case starts with an empty Taken() and no leftover replies. The script goes
    // in before Start so that the first request cannot slip past it.
    agent_ = std::make_unique<ScriptedAgent>(path_);
    agent_->Script(c.replies);
    ASSERT_TRUE(agent_->Start());
    auto client = Make(Manual(5));
    Deliveries d;
    for (const auto& p : Numbered(12)) ASSERT_TRUE(client->TryAdd(Entry(p), d.For(p)));
    ASSERT_TRUE(client->Flush()) << "buffered: " << client->Buffered();
    std::vector<std::string> want;
    for (const auto& p : Numbered(12)) {
      if (std::find(c.dropped.begin(), c.dropped.end(), p) == c.dropped.end()) want.push_back(p);
    }
    auto taken = agent_->Taken();
    // On the agent's side only loss is checked: sorting and removing repeats sets aside arrival
    // order and entries taken more than once. Order and single delivery are checked on the
    // callbacks below.
    std::sort(taken.begin(), taken.end());
    taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
    auto sorted_want = want;
    std::sort(sorted_want.begin(), sorted_want.end());
    EXPECT_EQ(taken, sorted_want);
    // This is an exact comparison, so it also shows that the callback of an entry refused by the
    // agent does not run.
    EXPECT_EQ(d.Get(), want);
    if (std::string(c.name) == "agent takes fewer per request") {
      EXPECT_LE(Sizes(agent_->Peer().Lines()).back(), 2u) << "the refused batch went again, smaller";
    }
    ASSERT_TRUE(client->Close());
    agent_->Stop();
  }
}

// However many requests meet it, an outage is one WARN with its reason and
// one INFO with the totals once everything held was taken.
TEST_F(BatchClientTest, AnOutageIsLoggedOnceWithItsReasonAndTotals) {
  struct Case {
    const char* name;
    bool agent_away;                   // no agent at first: it comes once the outage is logged
    std::vector<std::string> replies;  // the scripted agent's first replies
    std::string began;
  };
  const std::string full = R"j({"code":"queue_full","error":"queue is full (size: 3, limit: 3)","status":"error"})j";
  // The first case sends a code, the second only text, and the third has no agent to answer.
  // Together they reach the reason by code, by wording and by a failed connection.
  const Case cases[] = {
      {"queue full", false, std::vector<std::string>(3, full),
       "[WARN] Agent refusing: the agent's queue is full: server rejected: queue is full (size: 3, limit: 3); "},
      {"disk low from an older agent", false,
       std::vector<std::string>(2, R"j({"error":"disk space low: 0.0 MiB free","status":"error"})j"),
       "[WARN] Agent refusing: the agent's queue is full: its disk is low on space: server rejected: disk space low"},
      {"agent away", true, {}, "[WARN] Agent refusing: the agent is not reachable: failed to connect to unix://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent_ = std::make_unique<ScriptedAgent>(path_);
    agent_->Script(c.replies);
    if (!c.agent_away) {
      ASSERT_TRUE(agent_->Start());
    }
    testing::CapturedLog log;
    BatchConfig bc = Manual(5);
    bc.MaxInFlight = 1;  // one request at a time: each refused one holds 5 entries
    bc.Log = log.Logger();
    auto client = Make(bc);
    for (const auto& p : Numbered(10)) ASSERT_TRUE(client->TryAdd(Entry(p)));
    if (c.agent_away) {
      // The agent may start only after the warning is logged. Started earlier, it could take the
      // entries before any outage was noticed, and there would be no log lines to check.
      ASSERT_TRUE(WaitUntil([&] { return !log.With("Agent refusing").empty(); }));
      ASSERT_TRUE(agent_->Start());
    }
    ASSERT_TRUE(client->Flush()) << "buffered: " << client->Buffered();
    ASSERT_TRUE(client->Close());
    agent_->Stop();

    const auto lines = log.With("Agent ");
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(log.Lines());
    EXPECT_TRUE(lines[0].starts_with(c.began)) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" still held")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("[INFO] Agent taking again after ")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("; 0 still held")) << lines[1];
    // The count is left out for the absent agent, because the number of failed dials depends on
    // timing. For a full queue it is 3 replies of 5 entries, so 15 refused in all although only 10
    // entries exist: an entry refused again is counted again.
    if (!c.agent_away) {
      // Each refused request counts its entries.
      EXPECT_NE(lines[1].find(fmt::format(": {} refused in all", 5 * c.replies.size())), std::string::npos)
          << lines[1];
    }
  }
}

TEST_F(BatchClientTest, AgentAwayThenBackGetsEverythingInOrder) {
  BatchConfig bc = Manual(100);
  auto client = Make(bc);
  Deliveries d;
  // This makes 25 full requests of 100. None of them is refused, so arrival order is compared
  // exactly here, with no sorting.
  const auto want = Numbered(2500);
  for (const auto& p : want) ASSERT_TRUE(client->TryAdd(Entry(p), d.For(p)));
  std::this_thread::sleep_for(300ms);  // a few failed dials
  EXPECT_TRUE(d.Get().empty());
  EXPECT_EQ(client->Buffered(), want.size());
  ASSERT_TRUE(agent_->Start());
  ASSERT_TRUE(client->Flush());
  EXPECT_EQ(agent_->Taken().size(), want.size());
  EXPECT_EQ(agent_->Taken(), want);
  EXPECT_EQ(d.Get().size(), want.size());
  EXPECT_EQ(d.Get(), want);
}

TEST_F(BatchClientTest, FullBufferMakesAddWaitAndTryAddFail) {
  BatchConfig bc = Manual(10);
  bc.MaxBufferedEntries = 20;
  auto client = Make(bc);
  // With no agent running nothing leaves the buffer, so these 20 entries fill it for certain.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(client->TryAdd(Entry("x")));
  auto tried = client->TryAdd(Entry("y"));
  ASSERT_FALSE(tried);
  EXPECT_TRUE(tried.error().Is(ErrBufferFull()));
  auto [ctx, cancel] = platform::Context::WithTimeout(platform::Context::Background(), 50ms);
  auto waited = client->Add(ctx, Entry("y"));
  cancel();
  ASSERT_FALSE(waited);
  // When the context runs out, Add reports the full buffer and not the expired deadline, so
  // callers can test one error for both calls.
  EXPECT_TRUE(waited.error().Is(ErrBufferFull()));

  // A caller that can wait is let in once the agent takes entries again.
  std::atomic<bool> added{false};
  // This context has no deadline, so Add waits until the agent below makes room. It needs its own
  // thread, or the test would never get as far as starting the agent.
  std::jthread waiter([&] {
    added = static_cast<bool>(client->Add(platform::Context::Background(), Entry("last")));
  });
  ASSERT_TRUE(agent_->Start());
  ASSERT_TRUE(WaitUntil([&] { return added.load(); }));
  ASSERT_TRUE(client->Flush());
  // The first 20 and "last" make 21. The two "y" entries were turned away and must not turn up
  // later.
  EXPECT_EQ(agent_->Taken().size(), 21u);
}

// A source that cannot wait keeps the newest entries: with the agent away,
// adding never blocks, the oldest not yet written make room, and once the
// agent is back it gets the newest in order and one WARN counts the rest.
TEST_F(BatchClientTest, DropOldestKeepsTheNewestAndCountsTheDroppedInOneWarning) {
  struct Case {
    const char* name;
    bool one_per_request;
    int added;
    std::vector<size_t> sizes;  // requests the agent saw
  };
  // With a bound of 20, adding 50 keeps e30 to e49 and drops 30, which leaves as two batches of
  // 10. Adding 35 one per request keeps e15 to e34 and drops 15. Adding 15 stays within the bound,
  // so nothing is dropped and no warning is expected.
  const Case cases[] = {
      {"batches", false, 50, {10, 10}},
      {"one entry per request", true, 35, std::vector<size_t>(20, 0)},
      {"within the bound", true, 15, std::vector<size_t>(15, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent_ = std::make_unique<ScriptedAgent>(path_);
    BatchConfig bc = Manual(10);
    bc.MaxBufferedEntries = 20;
    bc.DropOldest = true;
    bc.OnePerRequest = c.one_per_request;
    ::testing::internal::CaptureStderr();
    auto client = Make(bc);
    Deliveries d;
    const auto all = Numbered(c.added);
    for (const auto& p : all) ASSERT_TRUE(client->SendLogEntry(Entry(p))) << "adding never fails for room";
    EXPECT_EQ(client->Buffered(), std::min<size_t>(all.size(), 20));
    ASSERT_TRUE(agent_->Start());
    ASSERT_TRUE(client->Flush());
    ASSERT_TRUE(client->Close());
    // Captured output is read only after Close, so that a warning written as late as that is still
    // counted.
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::vector<std::string> want(all.end() - std::min(c.added, 20), all.end());
    EXPECT_EQ(agent_->Taken(), want);
    EXPECT_EQ(Sizes(agent_->Peer().Lines()), c.sizes);
    const size_t dropped = all.size() - want.size();
    const std::string warn = "Dropped the " + std::to_string(dropped) + " oldest entries the agent did not take";
    size_t count = 0;
    // Counts every mention of the phrase, because a check for presence alone would also pass if a
    // warning were written for each dropped entry.
    for (size_t at = err.find("oldest entries"); at != std::string::npos; at = err.find("oldest entries", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, dropped > 0 ? 1u : 0u) << err;
    if (dropped > 0) {
      EXPECT_NE(err.find("[WARN] [BatchClient] " + warn + ": at most 20 are kept while it is away"), std::string::npos)
          << err;
    }
    agent_->Stop();
  }
}

// A single-entry request that the agent refuses as invalid is dropped
// alone; one the agent cannot take now goes again.
TEST_F(BatchClientTest, OnePerRequestSendsEntriesAloneAndAgainAfterRefusals) {
  // The first reply is a full queue and the second closes the connection, so both requests must go
  // again. The third names a bad logLevel without an index, which condemns the single entry of
  // that request.
  agent_->Script({R"j({"error":"queue is full (size: 3, limit: 3)","status":"error"})j", "",
                  R"j({"error":"logLevel must be between 1 and 8, got 9","status":"error"})j"});
  ASSERT_TRUE(agent_->Start());
  BatchConfig bc = DefaultBatchConfig();
  bc.OnePerRequest = true;
  auto client = Make(bc);
  // OnePerRequest overrides the configured batch size, and Settings() shows the value in effect.
  EXPECT_EQ(client->Settings().MaxBatchSize, 1);
  Deliveries d;
  for (const auto& p : Numbered(6)) ASSERT_TRUE(client->TryAdd(Entry(p), d.For(p)));
  ASSERT_TRUE(client->Flush());
  for (size_t n : Sizes(agent_->Peer().Lines())) EXPECT_EQ(n, 0u) << "never a batch object";
  // The test does not fix which of the six is lost. It requires five, and that the callbacks ran
  // for just those five in the order the agent took them.
  const auto taken = agent_->Taken();
  EXPECT_EQ(taken.size(), 5u) << "one refused as invalid";
  EXPECT_EQ(d.Get(), taken) << "the rest in order";
}

TEST_F(BatchClientTest, EncodedEntriesAddedTogetherArriveInOrderAndConfirmOnce) {
  BatchConfig bc = Manual(10);
  bc.MaxBufferedEntries = 20;  // fewer than are added: the call waits for room midway
  auto client = Make(bc);
  std::vector<std::string> texts;
  for (const auto& p : Numbered(45)) AppendJson(texts.emplace_back(), Entry(p));
  std::atomic<int> calls{0};
  // 45 entries do not fit in a buffer of 20, so this call blocks until the agent takes some. It
  // therefore runs beside the main thread, which starts the agent.
  std::jthread adder([&] {
    EXPECT_TRUE(client->AddEncodedMany(platform::Context::Background(), texts, [&] { ++calls; }));
  });
  ASSERT_TRUE(agent_->Start());
  // Joining first makes sure all 45 are in the client before Flush; otherwise Flush could finish
  // between two waits for room.
  adder.join();
  ASSERT_TRUE(client->Flush());
  EXPECT_EQ(agent_->Taken(), Numbered(45));
  // The callback belongs to the whole set, so it runs once and not 45 times.
  EXPECT_EQ(calls.load(), 1);
  for (const auto& t : texts) EXPECT_TRUE(t.empty()) << "each text is taken over";

  // One that can never fit stops the call before anything is added.
  std::vector<std::string> big(2);
  AppendJson(big[0], Entry("fits"));
  // The payload alone is as long as the request limit, so the JSON around it pushes the entry
  // over. It comes second on purpose: "fits" must not have been added before the failure is found.
  AppendJson(big[1], Entry(std::string(DefaultMaxBatchBytes, 'x')));
  auto st = client->AddEncodedMany(platform::Context::Background(), big, [&] { ++calls; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrEntryTooLarge()));
  ASSERT_TRUE(client->Flush());
  EXPECT_EQ(agent_->Taken().size(), 45u);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(BatchClientTest, CloseSendsPendingThenEntriesGoAlone) {
  ASSERT_TRUE(agent_->Start());
  auto client = Make(DefaultBatchConfig());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->SendLogEntry(Entry("p")));
  ASSERT_TRUE(client->Close());
  ASSERT_TRUE(client->SendLogEntry(Entry("after")));
  // The three pending entries leave as one batch on Close. The entry sent afterwards is no longer
  // batched and shows as 0, a single-entry request.
  EXPECT_EQ(Sizes(agent_->Peer().Lines()), (std::vector<size_t>{3, 0}));
}

TEST_F(BatchClientTest, CloseGivesUpAfterItsTimeout) {
  BatchConfig bc = Manual(10);
  bc.CloseTimeout = 200ms;
  auto client = Make(bc);
  ASSERT_TRUE(client->TryAdd(Entry("never")));
  EXPECT_TRUE(client->Close()) << "the agent never came: Close still returns";
  // Success from Close does not mean delivery: the entry is still held, and Buffered() is how a
  // caller learns that.
  EXPECT_EQ(client->Buffered(), 1u);
}

// Against the real intake server with the agent's default request limit: a
// record that fits the entry's own limit but not one request is refused at
// Add, alone; its neighbours share one connection, pipelined.
TEST(BatchClientAgentTest, OversizedRecordIsRefusedAloneAndPipelinedBatchesArriveInOrder) {
  // The agent's message limit equals the client's own byte limit, so a request the client
  // considers full is still accepted.
  testing::FakeAgent agent({.connect_client = false, .max_message_size = DefaultMaxBatchBytes});
  ASSERT_TRUE(agent.Ready());
  Config c = DefaultConfig();
  c.Address = agent.SocketPath();
  BatchConfig bc = DefaultBatchConfig();
  bc.MaxBatchSize = 100;
  bc.AutoFlush = false;
  auto client = NewBatchClient(std::make_unique<Client>(c), bc);

  const auto want = Numbered(1000);
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(client->Add(platform::Context::Background(), Entry(want[i])));
    // By now e500 has opened the sixth batch, so the refusal comes with a batch partly filled.
    if (i == 500) {
      // One byte under the payload limit passes the entry's own check, so the error has to come
      // from the request limit.
      auto st = client->Add(platform::Context::Background(), Entry(std::string(MaxPayloadSize - 1, 'x')));
      ASSERT_FALSE(st) << "fits a payload, not a request";
      EXPECT_TRUE(st.error().Is(ErrEntryTooLarge())) << st.error().Message();
    }
  }
  ASSERT_TRUE(client->Flush());
  std::vector<std::string> got;
  for (const auto& e : agent.Entries()) got.push_back(e.Payload);
  EXPECT_EQ(got, want);
  // 1000 entries at 100 each are 10 batches. If the refused record had taken a place or forced an
  // early send, there would be more.
  EXPECT_EQ(agent.Handler().Batches().size(), 10u);
}

}  // namespace
}  // namespace vembrio::pluginsdk
