/*
 * Runs the socket client against two kinds of counterpart: the real intake server with a recording
 * handler, and a scripted peer that picks its answer from the request line and the connection
 * number. The first shows what arrives and that refusals are not repeated. The second counts lines
 * and connections, which makes retries, re-dials and dropped connections visible. A table of reply
 * lines checks how refusals are read, without any socket. The last tests put the reconnecting
 * client on top, starting or restarting the peer at chosen moments and reading the outage lines
 * from a captured log.
 */
#include "agent/shared/pluginsdk/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "agent/shared/platform/json.hpp"
#include "agent/shared/pluginsdk/resilient_client.hpp"
#include "agent/shared/pluginsdk/test_peer.hpp"
#include "agent/shared/pluginsdk/testing/captured_log.hpp"
#include "agent/shared/server/log_server_manager.hpp"

namespace vembrio::pluginsdk {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedPeer;
using testing::WaitUntil;

// Records what the real intake server hands on; refuses on demand.
class StubHandler : public server::LogHandler {
 public:
  // Records the batch before it looks at refuse, so a refused batch is counted too. The refusal
  // test depends on this: a second delivery would show as a second element.
  platform::Status HandleBatch(std::vector<models::LogEntry>& entries, std::string_view) override {
    std::lock_guard g(mu);
    batches.push_back(entries);
    if (!refuse.empty()) return platform::Fail(refuse);
    return platform::Ok();
  }
  platform::Status HandleLog(models::LogEntry& entry, std::string_view) override {
    std::lock_guard g(mu);
    singles.push_back(entry);
    if (!refuse.empty()) return platform::Fail(refuse);
    return platform::Ok();
  }
  // Guards both lists, which the server's calls fill while the test body runs elsewhere; a test
  // takes it before it reads them.
  std::mutex mu;
  // Empty means accept. Any other text becomes the handler's error, and the client sees it behind
  // "server rejected: ".
  std::string refuse;
  std::vector<models::LogEntry> singles;
  std::vector<std::vector<models::LogEntry>> batches;
};

// Keeps the default of 3 retries, so a send still makes 4 attempts, but its three waits take 30 ms
// together in place of 3 s. The tests that expect "after 4 attempts" rely on that default.
Config FastConfig(const std::string& path) {
  Config c = DefaultConfig();
  c.Address = path;
  c.Timeout = 2s;
  c.RetryDelay = 10ms;
  return c;
}

// Sets a source because the client refuses an entry without one before it dials. Tests that want
// an invalid entry call NewLogEntry directly.
LogEntry Entry(std::string payload) { return NewLogEntry(std::move(payload)).WithSource("test"); }

class AgentServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("agent.sock");
    server::ServerConfig sc = server::DefaultServerConfig();
    sc.UnixPath = path_;
    handler_ = std::make_shared<StubHandler>();
    // The handler is shared with the fixture, so a test can read what was recorded while the
    // server still holds it.
    manager_ = server::NewLogServerManagerWithLogger(sc, handler_, nullptr, server::ServerWaits{50ms, 50ms});
    auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
    // The context is local to SetUp, but its cancel function has to outlive it: TearDown uses it
    // to end what Start began.
    cancel_ = cancel;
    ASSERT_TRUE(manager_->Start(ctx));
  }
  void TearDown() override {
    // Cancels first, then stops with a fresh context, since the one given to Start is already
    // cancelled by then.
    cancel_();
    (void)manager_->Stop(platform::Context::Background());
  }
  // Declared first and so destroyed last: the folder outlives the manager whose socket lies in it.
  testing::TempDir dir_;
  std::string path_;
  std::shared_ptr<StubHandler> handler_;
  std::unique_ptr<server::LogServerManager> manager_;
  platform::CancelFunc cancel_;
};

TEST_F(AgentServerTest, EntryAndBatchReachTheHandler) {
  Client c(FastConfig(path_));
  ASSERT_TRUE(c.SendLogEntry(Entry("one").WithMetadata("k", "v")));
  std::vector<LogEntry> batch = {Entry("a"), Entry("b")};
  // Cleared so that the times found after the send can only be the ones SendLogBatch filled in.
  // Both are cleared, because the check is that they get the same one.
  batch[0].Timestamp.reset();
  batch[1].Timestamp.reset();
  ASSERT_TRUE(c.SendLogBatch(batch));
  ASSERT_TRUE(batch[0].Timestamp && batch[1].Timestamp);
  EXPECT_EQ(*batch[0].Timestamp, *batch[1].Timestamp) << "one time for the whole batch, in the caller's records";

  std::lock_guard g(handler_->mu);
  ASSERT_EQ(handler_->singles.size(), 1u);
  EXPECT_EQ(handler_->singles[0].Payload, "one");
  EXPECT_EQ(handler_->singles[0].Metadata.at("k"), "v");
  ASSERT_EQ(handler_->batches.size(), 1u);
  EXPECT_EQ(handler_->batches[0].size(), 2u);
}

TEST_F(AgentServerTest, RefusalIsReturnedAndNotSentAgain) {
  // Set before the client exists, so no request can be reading the string while it is written
  // without the lock.
  handler_->refuse = "encryption not available: handshake not completed";
  Client c(FastConfig(path_));
  std::vector<LogEntry> batch = {Entry("a"), Entry("b")};
  auto st = c.SendLogBatch(batch);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "server rejected: encryption not available: handshake not completed");
  EXPECT_TRUE(st.error().Is(ErrServerRejected()));
  std::lock_guard g(handler_->mu);
  EXPECT_EQ(handler_->batches.size(), 1u) << "a refused batch must not be queued again";
}

TEST_F(AgentServerTest, InvalidEntryIsNeverWritten) {
  Client c(FastConfig(path_));
  auto st = c.SendLogEntry(NewLogEntry("no source"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid log entry: source field is required and cannot be empty");
  // The first entry is valid and the second is not, so this shows that one bad entry stops the
  // whole batch and that places count from 0. The second lacks a source as well; the message
  // expected below names the payload, which is therefore checked first.
  std::vector<LogEntry> batch = {Entry("ok"), NewLogEntry("")};
  EXPECT_EQ(c.SendLogBatch(batch).error().Message(),
            "invalid log batch: entry 1: payload field is required and cannot be empty");
  EXPECT_FALSE(c.IsConnected()) << "nothing was dialled for invalid requests";
}

// Each reply line as the agent writes it, with a code and as an older agent
// wrote it without one: both read the same. A code this client does not
// know falls back to the text.
TEST(ClassifyRefusalTest, ByTheCodeAndByTheTextOfAnOlderAgent) {
  using K = Refusal::Kind;
  using C = RefusalCode;
  // A row that leaves out the last fields still checks something: no index and a limit of 0. Only
  // an empty why skips its check.
  struct Case {
    const char* name;
    std::string reply;
    K kind;
    C code;
    std::optional<size_t> index = std::nullopt;
    size_t limit = 0;
    std::string_view why = "";
  };
  // The queue's message sits behind a batch prefix here, so the reason has to be found inside the
  // text and not just at its start. The single entry row covers the bare form.
  const std::string full = "batch partially failed: 0/5 enqueued: queue is full (size: 3, limit: 3)";
  // The code decides the kind except where the text adds a place or a limit. "too_large" with
  // "maximum allowed size 100" gives kBatchTooLarge and limit 100; "too_large" with "invalid entry
  // at index 4" names an entry instead, so it gives kInvalidEntry, index 4 and limit 0, while the
  // code stays kTooLarge. The "nothing known" row guards against loose matching: "disk is full"
  // must not pass for kDiskLow or kQueueFull. A code that is a number counts as no code.
  const Case cases[] = {
      {"queue full", R"j({"code":"queue_full","error":")j" + full + R"j(","status":"error"})j", K::kTransient,
       C::kQueueFull, {}, 0, "the agent's queue is full"},
      {"queue full, no code", R"j({"error":")j" + full + R"j(","status":"error"})j", K::kTransient, C::kQueueFull, {}, 0,
       "the agent's queue is full"},
      {"queue full, single entry, no code", R"j({"error":"queue is full (size: 3, limit: 3)","status":"error"})j",
       K::kTransient, C::kQueueFull},
      {"disk low", R"j({"code":"disk_low","error":"disk space low: 0.0 MiB free","status":"error"})j", K::kTransient,
       C::kDiskLow, {}, 0, "the agent's queue is full: its disk is low on space"},
      {"disk low, no code", R"j({"error":"disk space low: 0.0 MiB free","status":"error"})j", K::kTransient,
       C::kDiskLow},
      {"closed", R"j({"code":"closed","error":"queue is closed","status":"error"})j", K::kTransient, C::kClosed, {}, 0,
       "the agent is stopping"},
      {"closed, no code", R"j({"error":"queue is closed","status":"error"})j", K::kTransient, C::kClosed},
      {"no key", R"j({"code":"no_key","error":"encryption not available: handshake not completed","status":"error"})j",
       K::kTransient, C::kNoKey, {}, 0, "the agent has no key from the backend yet"},
      {"no key, no code", R"j({"error":"encryption not available: handshake not completed","status":"error"})j",
       K::kTransient, C::kNoKey},
      {"too large", R"j({"code":"too_large","error":"batch size 150 exceeds maximum allowed size 100","status":"error"})j",
       K::kBatchTooLarge, C::kTooLarge, {}, 100},
      {"too large, no code", R"j({"error":"batch size 150 exceeds maximum allowed size 100","status":"error"})j",
       K::kBatchTooLarge, C::kTooLarge, {}, 100},
      {"too large without a limit is the entry's fault",
       R"j({"code":"too_large","error":"invalid entry at index 4: payload exceeds maximum size","status":"error"})j",
       K::kInvalidEntry, C::kTooLarge, 4},
      {"bad entry", R"j({"code":"bad_entry","error":"invalid entry at index 7: logLevel must be between 1 and 8","status":"error"})j",
       K::kInvalidEntry, C::kBadEntry, 7},
      {"bad entry, no code", R"j({"error":"invalid entry at index 7: logLevel must be between 1 and 8","status":"error"})j",
       K::kInvalidEntry, C::kBadEntry, 7},
      {"bad single entry", R"j({"code":"bad_entry","error":"source field is required","status":"error"})j",
       K::kInvalidEntry, C::kBadEntry},
      {"bad single entry, no code", R"j({"error":"source field is required","status":"error"})j", K::kInvalidEntry,
       C::kBadEntry},
      {"unknown code reads the text", R"j({"code":"later_kind","error":"queue is full","status":"error"})j",
       K::kTransient, C::kQueueFull},
      {"nothing known", R"j({"error":"failed to commit batch transaction: database or disk is full","status":"error"})j",
       K::kTransient, C::kUnknown, {}, 0, "the agent refused the request"},
      {"code not a text", R"j({"code":7,"error":"queue is closed","status":"error"})j", K::kTransient, C::kClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = CheckReply(c.reply);
    ASSERT_FALSE(st);
    ASSERT_TRUE(st.error().Is(ErrServerRejected()));
    // Wrapped as the clients pass it on.
    const platform::Error passed = platform::Wrap("batch send failed", st.error());
    const auto r = RefusalOf(passed);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->code, c.code);
    EXPECT_EQ(r->index, c.index);
    EXPECT_EQ(r->limit, c.limit);
    // The expected value is read from the reply itself, so both the "batch send failed" wrapping
    // and the "server rejected: " prefix must be gone, with nothing else changed.
    EXPECT_EQ(RefusalText(passed), platform::ParseJson(c.reply)->as_object().at("error").as_string());
    if (!c.why.empty()) {
      EXPECT_EQ(UnavailableReason(passed), c.why);
    }
  }
  // Transport failures carry no refusal, whatever their text says, and for an operator they come
  // down to an agent that cannot be reached.
  EXPECT_FALSE(RefusalOf(platform::Error("failed to connect to unix:///x: connection refused")));
  EXPECT_EQ(UnavailableReason(platform::Error("failed to read response: EOF")), "the agent is not reachable");
  // Each named code must survive the way to its name and back. kUnknown is left out because its
  // name is empty; it is checked on its own below.
  for (auto code : {C::kQueueFull, C::kDiskLow, C::kClosed, C::kTooLarge, C::kBadEntry, C::kNoKey}) {
    EXPECT_EQ(ParseRefusalCode(RefusalCodeName(code)), code);
  }
  EXPECT_EQ(RefusalCodeName(C::kUnknown), "");
}

TEST(ClientTest, RepliesThatAreNotOkFailTheAttempt) {
  struct Case {
    const char* name;
    std::optional<std::string> first_reply;  // the first connection's answer
    const char* error;                       // with a peer that keeps answering it
  };
  const Case cases[] = {
      {"garbage", "not json", "failed to send after 4 attempts: failed to parse response: "},
      {"other status", R"({"status":"queued"})",
       "failed to send after 4 attempts: failed to parse response: unexpected status \"queued\""},
      {"reply too long", std::string(5000, 'x'),
       "failed to send after 4 attempts: failed to read response: reply line exceeds 4096 bytes"},
      {"closed without reply", std::nullopt, "failed to send after 4 attempts: failed to read response: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir folder;
    const std::string path = folder.File("peer.sock");
    // The connection number is ignored, so all attempts meet the same answer and none can succeed.
    // An empty optional makes the peer close without replying.
    ScriptedPeer peer(path, [&](const std::string&, int) { return c.first_reply; });
    ASSERT_TRUE(peer.Start());
    Client client(FastConfig(path));
    auto st = client.SendLogEntry(Entry("x"));
    ASSERT_FALSE(st);
    // rfind from position 0 tests for a prefix, which leaves the JSON parser's own wording in the
    // garbage row open.
    EXPECT_EQ(st.error().Message().rfind(c.error, 0), 0u) << st.error().Message();
    // MaxRetries of 3 gives 4 attempts, and the same request is written on each one: the peer does
    // see it four times.
    EXPECT_EQ(peer.Lines().size(), 4u);
    EXPECT_EQ(peer.Accepted(), 4) << "each failed attempt drops its connection";
  }
}

TEST(ClientTest, PeerThatRestartsIsReachedOnTheNextAttempt) {
  const testing::TempDir folder;
  const std::string path = folder.File("peer.sock");
  // The first connection dies without a reply (an agent going away); the
  // next one answers.
  ScriptedPeer peer(path, [](const std::string&, int conn) -> std::optional<std::string> {
    if (conn == 0) return std::nullopt;
    return R"({"status":"ok"})";
  });
  ASSERT_TRUE(peer.Start());
  Client client(FastConfig(path));
  ASSERT_TRUE(client.SendLogEntry(Entry("x")));
  ASSERT_TRUE(client.SendLogEntry(Entry("y")));
  // "x" is written on connection 0 and lost, then written again on connection 1 and answered; "y"
  // reuses connection 1. That makes 2 connections and 3 lines.
  EXPECT_EQ(peer.Accepted(), 2);
  EXPECT_EQ(peer.Lines().size(), 3u);
}

TEST(ClientTest, NoAgentFailsWithTheLastDialError) {
  const testing::TempDir folder;
  const std::string path = folder.File("none.sock");
  Client client(FastConfig(path));
  auto st = client.SendLogEntry(Entry("x"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("failed to send after 4 attempts: failed to connect to unix://" + path, 0), 0u)
      << st.error().Message();
}

TEST(ResilientClientTest, StartsWithoutAgentAndRecoversAlone) {
  const testing::TempDir folder;
  const std::string path = folder.File("late.sock");
  ResilientClientConfig rc;
  // A factory, because a retired Client dials no more and each replacement must be a new object.
  // It captures path by reference, so path has to be declared before the resilient client.
  rc.CreateClient = [&] { return std::unique_ptr<LogClient>(new Client(FastConfig(path))); };
  rc.ReconnectDelay = 20ms;
  rc.MaxReconnectDelay = 40ms;
  testing::CapturedLog log;
  rc.Log = log.Logger();
  ResilientClient client(rc);
  auto st = client.Connect(platform::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("initial connection failed (will retry): failed to connect to", 0), 0u);
  // Without WaitForAgent a send fails at once while there is no connection. These 20 failures are
  // the total the closing log line must give; the failed Connect is not part of it.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(client.SendLogEntry(Entry("x")).error().Message(), "not connected to agent");

  ScriptedPeer peer(path, [](const std::string&, int) { return std::string(R"({"status":"ok"})"); });
  ASSERT_TRUE(peer.Start());
  // Bounds the wait, so a client that never reconnects fails the test instead of hanging it.
  auto [ctx, cancel] = platform::Context::WithTimeout(platform::Context::Background(), 5s);
  ASSERT_TRUE(client.WaitForConnection(ctx));
  EXPECT_TRUE(client.SendLogEntry(Entry("y")));
  EXPECT_TRUE(client.Close());
  EXPECT_TRUE(client.Close()) << "a second Close does nothing";

  // Twenty failed sends and the failed re-dials are one outage; a client
  // that fails fast holds nothing.
  const auto lines = log.With("Agent ");
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(log.Lines());
  EXPECT_TRUE(lines[0].starts_with("[WARN] Agent refusing: the agent is not reachable: ")) << lines[0];
  EXPECT_EQ(lines[1].find("still held"), std::string::npos) << lines[1];
  EXPECT_TRUE(lines[1].starts_with("[INFO] Agent taking again after ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(": 20 refused in all")) << lines[1];
}

TEST(ResilientClientTest, ReplacedConnectionsAreClosedAndLiveOnesKept) {
  const testing::TempDir folder;
  const std::string path = folder.File("agent.sock");
  // Held by pointer so that the test can replace it with a second peer on the same path.
  auto peer = std::make_unique<ScriptedPeer>(path, [](const std::string&, int) {
    return std::string(R"({"status":"ok"})");
  });
  ASSERT_TRUE(peer->Start());
  ResilientClientConfig rc;
  rc.CreateClient = [&] { return std::unique_ptr<LogClient>(new Client(FastConfig(path))); };
  rc.ReconnectDelay = 20ms;
  rc.MaxReconnectDelay = 40ms;
  ResilientClient client(rc);
  ASSERT_TRUE(client.Connect(platform::Context::Background()));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.SendLogEntry(Entry("x")));
  EXPECT_EQ(peer->Accepted(), 1) << "no re-dial while connected";

  // The agent restarts: the send in flight fails over its attempts, the
  // client re-dials in the background, and only one connection stays open.
  peer->Stop();
  EXPECT_FALSE(client.SendLogEntry(Entry("lost")));
  peer = std::make_unique<ScriptedPeer>(path, [](const std::string&, int) {
    return std::string(R"({"status":"ok"})");
  });
  // Start comes after the assignment has destroyed the stopped peer, so the old one's end cannot
  // disturb the socket path now in use.
  ASSERT_TRUE(peer->Start());
  // Sends keep failing until the background re-dial has put a new connection in place, so the send
  // is repeated until one succeeds.
  ASSERT_TRUE(WaitUntil([&] { return client.SendLogEntry(Entry("again")).has_value(); }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.SendLogEntry(Entry("y")));
  // Polled, since a replaced connection may be closed a little later than its successor starts to
  // serve.
  EXPECT_TRUE(WaitUntil([&] { return peer->Open() == 1; })) << "open: " << peer->Open();
  ASSERT_TRUE(client.Close());
  EXPECT_TRUE(WaitUntil([&] { return peer->Open() == 0; }));
}

// A collector's client: a send waits out an absent agent and a full queue,
// and returns only when the agent took the entry; a refusal of the entry
// itself comes back at once.
TEST(ResilientClientTest, WaitingClientHoldsTheSendUntilTheAgentTakesIt) {
  const testing::TempDir folder;
  const std::string path = folder.File("late.sock");
  ResilientClientConfig rc;
  rc.CreateClient = [&] {
    Config c = FastConfig(path);
    // One attempt per send of the inner client, so the waiting seen here is the resilient client's
    // own and not the inner retries.
    c.MaxRetries = 0;
    return std::unique_ptr<LogClient>(new Client(c));
  };
  rc.ReconnectDelay = 20ms;
  rc.MaxReconnectDelay = 40ms;
  rc.WaitForAgent = true;
  testing::CapturedLog log;
  rc.Log = log.Logger();
  ResilientClient client(rc);
  EXPECT_FALSE(client.Connect(platform::Context::Background()));

  std::atomic<bool> done{false};
  platform::Status result;
  std::jthread sender([&] {
    result = client.SendLogEntry(Entry("held"));
    // Set after result is written, and the test reads result only after seeing done and joining,
    // so the two threads never touch result at once.
    done = true;
  });
  // Longer than several reconnect delays of 20 to 40 ms, so the send has to outlast failed
  // re-dials and not just the first one.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done.load()) << "no agent: the send waits";

  std::atomic<int> seen{0};
  ScriptedPeer peer(path, [&](const std::string& line, int) {
    // Tested before the counter, so the entry refused for itself does not count in seen. The reply
    // has no code: its text alone must mark it as the entry's fault, or the waiting client would
    // hold that send as well.
    if (line.find("\"bad\"") != std::string::npos) {
      return std::string(R"j({"error":"logLevel must be between 1 and 8, got 9","status":"error"})j");
    }
    // fetch_add returns the value before the addition: the first request gets 0 and is refused as
    // full, the second gets 1 and is taken.
    if (seen.fetch_add(1) == 0) return std::string(R"j({"error":"queue is full (size: 3, limit: 3)","status":"error"})j");
    return std::string(R"({"status":"ok"})");
  });
  ASSERT_TRUE(peer.Start());
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  sender.join();
  EXPECT_TRUE(result) << result.error().Message();
  EXPECT_EQ(seen.load(), 2) << "refused while full, taken on the next try";

  auto bad = client.SendLogEntry(Entry("bad"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrServerRejected()));
  EXPECT_TRUE(client.Close());

  // Away, then full, then taken: one outage, its first reason, its totals;
  // an entry refused on its own is no outage.
  const auto lines = log.With("Agent ");
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(log.Lines());
  EXPECT_TRUE(lines[0].starts_with("[WARN] Agent refusing: the agent is not reachable: reconnection failed")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("[INFO] Agent taking again after ")) << lines[1];
  // The held entry met both an absent agent and a full queue, yet the total is 1. Nothing is still
  // held, because its send has been taken.
  EXPECT_TRUE(lines[1].ends_with(": 1 refused in all; 0 still held")) << lines[1];
}

}  // namespace
}  // namespace vembrio::pluginsdk
