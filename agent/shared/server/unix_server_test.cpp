/*
 * Runs real servers on a socket file in a temporary directory and checks what clients see: reply
 * bytes, reply order, closed connections, counters and the socket file itself. A test adjusts
 * config_ first and then starts the server, because the server gets a copy of the settings.
 * Clients write raw request lines, and handlers defined here take the queue's place: one refuses
 * by payload and can be held, the other finishes preparing batches out of order. Changes made by
 * the server's own tasks are mostly polled for with WaitUntil. TearDown releases a held handler
 * before it stops the server.
 */
#include "agent/shared/server/unix_server.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "agent/shared/queue/queue.hpp"
#include "agent/shared/server/log_server_manager.hpp"
#include "agent/shared/server/test_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace vembrio::server {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kEntry = R"({"payload":"p","entryType":1,"source":"s","logLevel":1})";

using testsupport::TempDir;
using testsupport::WaitUntil;

// Accepts everything except payloads beginning "refuse:", refused with the
// rest of the payload as the error text, and "full:", refused the same way
// as the queue refuses when it is full. Can be held to keep a request open.
class StubHandler : public LogHandler {
 public:
  // Accepts a batch whatever its payloads say and records only its size, so the "refuse:" and
  // "full:" prefixes work only in single-entry requests.
  platform::Status HandleBatch(std::vector<models::LogEntry>& entries, std::string_view) override {
    Hold();
    std::lock_guard lk(mu_);
    batches.push_back(entries.size());
    return platform::Ok();
  }
  platform::Status HandleLog(models::LogEntry& entry, std::string_view) override {
    Hold();
    std::lock_guard lk(mu_);
    // Recorded before the prefixes are looked at, so singles and Calls() include refused entries
    // too.
    singles.push_back(entry);
    // The prefix is cut off and the rest becomes the error text: "refuse:a<b" fails with "a<b".
    // This error carries no code, while the one below wraps ErrQueueFull, which the tests expect
    // to see as "queue_full" in the reply.
    if (entry.Payload.starts_with("refuse:")) return platform::Fail(entry.Payload.substr(7));
    if (entry.Payload.starts_with("full:")) return platform::Fail(platform::Error(entry.Payload.substr(5), queue::ErrQueueFull()));
    return platform::Ok();
  }
  void SetHeld(bool held) {
    std::lock_guard lk(mu_);
    held_ = held;
    cv_.notify_all();
  }
  // Counts requests that have got past Hold(); one that is still held is not included.
  size_t Calls() {
    std::lock_guard lk(mu_);
    return batches.size() + singles.size();
  }

  std::vector<size_t> batches;
  std::vector<models::LogEntry> singles;
  size_t waiting = 0;

 private:
  // Blocks the calling server task while held_ is set. The wait gives up mu_, so SetHeld and Calls
  // still work from the test's thread. The lock is released on return, which lets the handler
  // methods take mu_ again.
  void Hold() {
    std::unique_lock lk(mu_);
    ++waiting;
    cv_.wait(lk, [&] { return !held_; });
    --waiting;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

using testing::Client;

// The refusal line; with a code, the "code" key comes first (sorted keys).
std::string ErrorReply(std::string_view escaped_text, std::string_view code = {}) {
  // The text must already be escaped the way the server writes it. ErrorReply("a", "too_large")
  // gives {"code":"too_large","error":"a","status":"error"} and a line feed.
  const std::string head = code.empty() ? std::string("{") : R"({"code":")" + std::string(code) + R"(",)";
  return head + R"("error":")" + std::string(escaped_text) + R"(","status":"error"})" "\n";
}

// Builds one entry with the payload pasted in unescaped, so it must not hold quotes or
// backslashes. A one-letter payload with a one-digit level makes 55 bytes, which matters to tests
// that run under the fixture's 128-byte line limit.
std::string Entry(std::string_view payload, int level = 1) {
  return R"({"payload":")" + std::string(payload) + R"(","entryType":1,"source":"s","logLevel":)" +
         std::to_string(level) + "}";
}

class UnixServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.UnixPath = dir_.File("s.sock");
    config_.MaxMessageSize = 128;
    config_.MaxBatchSize = 3;
  }
  // Copies config_, so later changes to it do not reach this server. The 50 ms waits replace the
  // defaults of 5 s and 1 s, which would make the idle and stop tests slow.
  std::unique_ptr<UnixServer> NewServer() {
    return NewUnixServerWithLogger(std::make_shared<const ServerConfig>(config_), handler_, nullptr,
                                   ServerWaits{50ms, 50ms});
  }
  void StartServer() {
    server_ = NewServer();
    auto ok = server_->Start(ctx_);
    ASSERT_TRUE(ok) << ok.error().Message();
  }
  void TearDown() override {
    // The handler is released first: a request still held would keep its connection task busy, and
    // Stop with a context that never ends would wait for it forever. The result is dropped because
    // a test may have stopped the server already.
    if (server_) handler_->SetHeld(false), (void)server_->Stop(platform::Context::Background());
  }

  TempDir dir_;
  ServerConfig config_ = DefaultServerConfig();
  std::shared_ptr<StubHandler> handler_ = std::make_shared<StubHandler>();
  platform::Context ctx_ = platform::Context::Background();
  // Declared last so it is destroyed first, while the directory with its socket file still exists.
  std::unique_ptr<UnixServer> server_;
};

TEST_F(UnixServerTest, AnswersEachRequestByteExactOnOneConnection) {
  // The four-entry batch below is 237 bytes long. Under the fixture's limit of 128 it would close
  // the connection instead of getting its batch size refusal.
  config_.MaxMessageSize = 4096;
  StartServer();
  const std::string ok = "{\"status\":\"ok\"}\n";
  const std::string batch4 = "{\"entries\":[" + Entry("a") + "," + Entry("b") + "," + Entry("c") + "," + Entry("d") + "]}";
  // Three entries are just within MaxBatchSize, so the size check passes and the refusal comes
  // from the third entry's level, reported with its zero-based index 2.
  const std::string bad_third = "{\"entries\":[" + Entry("a") + "," + Entry("b") + "," + Entry("c", 9) + "]}";
  struct Case {
    std::string name;
    std::string send;
    std::vector<std::string> replies;
  };
  const Case cases[] = {
      {"single LF", Entry("x") + "\n", {ok}},
      {"single CRLF", Entry("x") + "\r\n", {ok}},
      {"two in one write", Entry("x") + "\n" + Entry("y") + "\r\n", {ok, ok}},
      {"batch", "{\"entries\":[" + Entry("a") + "," + Entry("b") + "]}\n", {ok}},
      {"batch over the limit", batch4 + "\n", {ErrorReply("batch size 4 exceeds maximum allowed size 3", "too_large")}},
      {"bad entry in batch", bad_third + "\n",
       {ErrorReply("invalid entry at index 2: logLevel must be between 1 and 8, got 9", "bad_entry")}},
      {"validation", "{\"entries\":[]}\n", {ErrorReply("payload field is required and cannot be empty", "bad_entry")}},
      {"queue full", Entry("full:queue is full (size: 3, limit: 3)") + "\n",
       {ErrorReply("queue is full (size: 3, limit: 3)", "queue_full")}},
      {"handler refusal escaped", Entry("refuse:a<b") + "\n", {ErrorReply("a\\u003cb")}},
      {"handler refusal cut", Entry("refuse:" + std::string(100, 'z')) + "\n", {ErrorReply(std::string(100, 'z'))}},
      {"still served after refusals", Entry("x") + "\n", {ok}},
  };
  // One connection serves all cases, which shows that a refusal leaves it open and that no stray
  // bytes slip in between replies.
  Client client(config_.UnixPath);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client.Send(c.send);
    for (const std::string& want : c.replies) EXPECT_EQ(client.ReadReply(), want);
  }
  // The refused batches never reached the handler.
  EXPECT_EQ(handler_->batches, std::vector<size_t>{2});
  // The request named neither a payload type nor a timestamp; both were filled in before the
  // handler saw the entry.
  EXPECT_EQ(handler_->singles.front().PayloadType, "generic");
  EXPECT_TRUE(handler_->singles.front().Timestamp.has_value());

  // Requests are counted, not entries: the two-entry batch adds one. Six accepted and six refused
  // make twelve, and a refusal counts both as dropped and as an error.
  const ServerStats s = server_->GetStats();
  EXPECT_EQ(s.MessagesReceived, 12);
  EXPECT_EQ(s.MessagesProcessed, 6);
  EXPECT_EQ(s.MessagesDropped, 6);
  EXPECT_EQ(s.ErrorCount, 6);
  EXPECT_EQ(s.UnixConnections, 1);
}

// Prepares batches in the reverse order of their arrival (the first one
// waits until the last has been prepared) and records the order in which
// their steps ran.
class ReversingHandler : public LogHandler {
 public:
  // `batches` must equal the number of batch requests the test sends, refused ones included, or b0
  // waits out its full time limit.
  explicit ReversingHandler(size_t batches) : batches_(batches) {}
  platform::Status HandleBatch(std::vector<models::LogEntry>& entries, std::string_view) override {
    std::lock_guard lk(mu_);
    committed.push_back(entries.front().Payload);
    return platform::Ok();
  }
  platform::Status HandleLog(models::LogEntry& entry, std::string_view) override {
    std::lock_guard lk(mu_);
    committed.push_back(entry.Payload);
    return platform::Ok();
  }
  platform::Result<std::unique_ptr<PreparedBatch>> PrepareBatch(std::vector<models::LogEntry>& entries,
                                                                std::string_view) override {
    const std::string first = entries.front().Payload;
    {
      std::unique_lock lk(mu_);
      // Only b0 waits. With four batches it goes on when prepared_ is 3, that is, when the other
      // three have been here. A server that prepared them one after another would never get there,
      // so the 5 s limit keeps the test from hanging.
      cv_.wait_for(lk, 5s, [&] { return first != "b0" || prepared_ + 1 == batches_; });
      ++prepared_;
      cv_.notify_all();
    }
    // The others' threads mark their requests prepared just after this call
    // returns there; b0 gives them that moment, or it could be handed on
    // before the one behind it counts as prepared and not be joined to it.
    if (first == "b0") std::this_thread::sleep_for(50ms);
    // Comes after the count above, since b0 waits for this batch as well.
    if (first == "b2") return platform::Fail("refused while sealing");
    return std::make_unique<Named>(*this, first);
  }
  std::vector<std::string> committed;

 private:
  // Joins any batch after it; its Commit records every name it holds.
  class Named final : public PreparedBatch {
   public:
    Named(ReversingHandler& h, std::string name) : h_(h), names_{std::move(name)} {}
    platform::Status Commit() override {
      std::lock_guard lk(h_.mu_);
      h_.committed.push_back(fmt::format("{}", fmt::join(names_, "+")));
      return platform::Ok();
    }
    // On true this object has taken over the names of `next`, and its single Commit stands for
    // both; `next` must then not be committed itself. On false the two are committed separately.
    bool Absorb(PreparedBatch& next) override {
      auto* other = dynamic_cast<Named*>(&next);
      if (other == nullptr || !h_.join_) return false;
      names_.insert(names_.end(), other->names_.begin(), other->names_.end());
      return true;
    }

   private:
    ReversingHandler& h_;
    std::vector<std::string> names_;
  };

  const size_t batches_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t prepared_ = 0;

 public:
  // Read by the server's tasks without a lock, so set it before the server starts and leave it
  // alone afterwards.
  bool join_ = false;
};

TEST_F(UnixServerTest, RequestsReadAheadAreHandedOnAndAnsweredInOrder) {
  config_.MaxMessageSize = 4096;
  auto batch = [](std::string_view p) { return "{\"entries\":[" + Entry(p) + "," + Entry("x") + "]}\n"; };
  const std::string ok = "{\"status\":\"ok\"}\n";
  for (bool join : {false, true}) {
    SCOPED_TRACE(join ? "joined" : "one by one");
    // Each round needs a new handler: prepared_ only grows, so after one round b0's condition
    // could not come true again.
    auto handler = std::make_shared<ReversingHandler>(4);
    handler->join_ = join;
    server_ = NewUnixServerWithLogger(std::make_shared<const ServerConfig>(config_), handler, nullptr,
                                      ServerWaits{50ms, 50ms});
    ASSERT_TRUE(server_->Start(ctx_));
    Client client(config_.UnixPath);
    // Four batches, a malformed line and a single entry written before any reply is read.
    client.Send(batch("b0") + batch("b1") + batch("b2") + batch("b3") + "{nope\n" + Entry("s") + "\n");
    EXPECT_EQ(client.ReadReply(), ok);
    EXPECT_EQ(client.ReadReply(), ok);
    EXPECT_EQ(client.ReadReply(), ErrorReply("refused while sealing"));
    EXPECT_EQ(client.ReadReply(), ok);
    auto bad = client.ReadReply();
    ASSERT_TRUE(bad);
    // Only the status is compared here, as the exact wording of a parse error is not what this
    // test is about.
    EXPECT_NE(bad->find("\"status\":\"error\""), std::string::npos) << *bad;
    EXPECT_EQ(client.ReadReply(), ok);
    ASSERT_TRUE(server_->Stop(platform::Context::Background()));
    // b0 was prepared last; a refused batch ends a join.
    const std::vector<std::string> want =
        join ? std::vector<std::string>{"b0+b1", "b3", "s"} : std::vector<std::string>{"b0", "b1", "b3", "s"};
    EXPECT_EQ(handler->committed, want);
    // Joined requests are still counted one by one: b0, b1, b3 and s make 4 in both rounds, though
    // the joined round has only three commits.
    EXPECT_EQ(server_->GetStats().MessagesProcessed, 4);
  }
}

TEST_F(UnixServerTest, RefusalTextIsCutTo200Bytes) {
  config_.MaxMessageSize = 1024;
  StartServer();
  Client client(config_.UnixPath);
  // The line is 311 bytes, hence the raised limit. The 250-byte text comes back as its first 200
  // bytes with no mark that it was cut.
  client.Send(Entry("refuse:" + std::string(250, 'q')) + "\n");
  EXPECT_EQ(client.ReadReply(), ErrorReply(std::string(200, 'q')));
}

TEST_F(UnixServerTest, LineOfExactlyMaxSizeIsAcceptedOneMoreClosesTheConnection) {
  StartServer();
  auto padded = [&](size_t size) {
    std::string line(kEntry);
    // Pads with spaces right after the opening brace, where JSON ignores them. The entry has 55
    // bytes, so padded(128) adds 73; a size below 55 would wrap around.
    line.insert(1, size - line.size(), ' ');
    return line;
  };
  {
    Client client(config_.UnixPath);
    // Neither the line feed nor a carriage return before it counts towards the 128 bytes.
    client.Send(padded(128) + "\r\n" + padded(128) + "\n");
    EXPECT_EQ(client.ReadReply(), "{\"status\":\"ok\"}\n");
    EXPECT_EQ(client.ReadReply(), "{\"status\":\"ok\"}\n");
  }
  Client client(config_.UnixPath);
  // The valid line behind the too-long one must get no reply, because the connection ends at the
  // first.
  client.Send(padded(129) + "\n" + std::string(kEntry) + "\n");
  EXPECT_TRUE(client.Closed());
  EXPECT_TRUE(WaitUntil([&] { return server_->GetStats().UnixConnections == 0; }));
  EXPECT_EQ(server_->GetStats().ErrorCount, 1);
  // These are the two lines of the first client. The too-long line adds to the errors but not to
  // the received requests.
  EXPECT_EQ(server_->GetStats().MessagesReceived, 2);
}

TEST_F(UnixServerTest, LastLineWithoutLineFeedIsAnswered) {
  StartServer();
  Client client(config_.UnixPath);
  client.Send(kEntry);
  // Closes only the sending side: the server sees the end of input and takes the unfinished line
  // as a request, while the client can still read the reply.
  ASSERT_TRUE(client.Conn().CloseWrite());
  EXPECT_EQ(client.ReadReply(), "{\"status\":\"ok\"}\n");
  EXPECT_TRUE(client.Closed());
}

TEST_F(UnixServerTest, ConnectionOverTheLimitIsClosedAndCounted) {
  config_.MaxConnections = 100;
  StartServer();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(std::make_unique<Client>(config_.UnixPath));
    clients.back()->Send(std::string(kEntry) + "\n");
    // Waiting for the reply proves that this connection has been accepted and is being served, so
    // the extra client below is surely the 101st.
    ASSERT_EQ(clients.back()->ReadReply(), "{\"status\":\"ok\"}\n");
  }
  Client extra(config_.UnixPath);
  EXPECT_TRUE(extra.Closed());
  // The turned-away connection counts as one dropped message, although it never sent a request.
  EXPECT_TRUE(WaitUntil([&] { return server_->GetStats().MessagesDropped == 1; }));
  EXPECT_EQ(server_->GetStats().UnixConnections, 100);

  // Stop closes every open connection.
  ASSERT_TRUE(server_->Stop(platform::Context::Background()));
  for (auto& c : clients) EXPECT_TRUE(c->Closed());
}

TEST_F(UnixServerTest, SilentClientIsClosedAfterReadTimeout) {
  config_.ReadTimeout = 200ms;
  StartServer();
  Client client(config_.UnixPath);
  EXPECT_TRUE(client.Closed());
  EXPECT_TRUE(WaitUntil([&] { return server_->GetStats().UnixConnections == 0; }));
}

TEST_F(UnixServerTest, ClientThatNeverReadsIsCutAfterWriteTimeout) {
  config_.WriteTimeout = 200ms;
  StartServer();
  Client client(config_.UnixPath);
  // Without this wait, the check for zero connections at the end could pass before the server had
  // accepted the client at all.
  ASSERT_TRUE(WaitUntil([&] { return server_->GetStats().UnixConnections == 1; }));
  // Refusals are larger than the requests: the server fills the socket
  // buffers with replies nobody reads, blocks, and stops reading.
  const std::string request = "x\n";
  std::string chunk;
  for (int i = 0; i < 512; ++i) chunk += request;
  // Offers up to about 20 MB in chunks of 1024 bytes. Each two-byte request earns a reply of at
  // least 30 bytes, so the reply direction fills first. The loop ends early once a write fails,
  // either because it stalls for 200 ms or because the server has closed the connection.
  for (int i = 0; i < 20000; ++i) {
    if (!client.Conn().WriteAll(chunk, 200ms)) break;
  }
  EXPECT_TRUE(WaitUntil([&] { return server_->GetStats().UnixConnections == 0; }));
}

TEST_F(UnixServerTest, SocketFileLifecycle) {
  StartServer();
  struct stat st {};
  ASSERT_EQ(::lstat(config_.UnixPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = server_->Start(ctx_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "Unix socket server is already running");

  ASSERT_TRUE(server_->Stop(ctx_));
  EXPECT_FALSE(fs::exists(config_.UnixPath));

  // A socket file left behind by a server that died is replaced.
  {
    // Destroying the listener at the end of this block leaves its file on disk, as the check below
    // confirms, which gives the leftover socket the test needs.
    auto stale = platform::Listener::ListenUnix(config_.UnixPath);
    ASSERT_TRUE(stale);
  }
  ASSERT_TRUE(fs::exists(config_.UnixPath));
  // The same server object is started again after its Stop, so this covers a restart as well.
  ASSERT_TRUE(server_->Start(ctx_));
  Client client(config_.UnixPath);
  client.Send(std::string(kEntry) + "\n");
  EXPECT_EQ(client.ReadReply(), "{\"status\":\"ok\"}\n");
}

TEST_F(UnixServerTest, OtherFileAtThePathIsLeftAlone) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
  };
  const std::string target = dir_.File("target");
  std::ofstream(target) << "keep";
  const Case cases[] = {
      {"regular file", [](const std::string& p) { std::ofstream(p) << "keep"; }},
      {"symbolic link", [&](const std::string& p) { fs::create_symlink(target, p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(config_.UnixPath);
    auto server = NewServer();
    auto ok = server->Start(ctx_);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().Message(), "failed to create Unix socket listener on " + config_.UnixPath + ": " +
                                        config_.UnixPath + " exists and is not a socket");
    EXPECT_FALSE(server->IsRunning());
    // Opening follows the symbolic link, so in that case this shows that both the link and its
    // target have survived. The remove below deletes only the link.
    std::ifstream in(config_.UnixPath);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "keep");
    fs::remove(config_.UnixPath);
  }
}

TEST_F(UnixServerTest, StopThatRunsOutOfTimeKeepsTheServer) {
  StartServer();
  handler_->SetHeld(true);
  Client client(config_.UnixPath);
  client.Send(std::string(kEntry) + "\n");
  // The received count is what this waits for: the request has been read but cannot finish, as the
  // handler is held. A Stop before that point might end in time and prove nothing.
  ASSERT_TRUE(WaitUntil([&] { return handler_->Calls() == 0 && server_->GetStats().MessagesReceived == 1; }));

  auto [short_ctx, cancel] = platform::Context::WithTimeout(platform::Context::Background(), 100ms);
  auto stopped = server_->Stop(short_ctx);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(platform::ErrDeadlineExceeded()));
  EXPECT_TRUE(server_->IsRunning());
  EXPECT_TRUE(fs::exists(config_.UnixPath));

  handler_->SetHeld(false);
  ASSERT_TRUE(server_->Stop(platform::Context::Background()));
  EXPECT_FALSE(server_->IsRunning());
  EXPECT_FALSE(fs::exists(config_.UnixPath));
}

TEST_F(UnixServerTest, ManagerGathersStatsAndStopsWithoutEndingTheStartContext) {
  // The manager runs its own server, so server_ stays empty and TearDown has nothing to stop.
  auto manager = NewLogServerManagerWithLogger(config_, handler_, nullptr, ServerWaits{50ms, 50ms});
  ASSERT_TRUE(manager->Start(ctx_));
  EXPECT_TRUE(manager->IsRunning());
  auto again = manager->Start(ctx_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "log server manager is already running");

  Client client(config_.UnixPath);
  client.Send(std::string(kEntry) + "\n");
  EXPECT_EQ(client.ReadReply(), "{\"status\":\"ok\"}\n");
  EXPECT_TRUE(WaitUntil([&] { return manager->GetStats().MessagesProcessed == 1; }));

  ASSERT_TRUE(manager->Stop(ctx_));
  EXPECT_FALSE(manager->IsRunning());
  EXPECT_FALSE(fs::exists(config_.UnixPath));

  // A second manager on a path that holds a regular file reports the list.
  std::ofstream(config_.UnixPath) << "keep";
  auto second = NewLogServerManager(config_, handler_);
  auto failed = second->Start(ctx_);
  ASSERT_FALSE(failed);
  // The text is nested: the manager's list in brackets holds the server's message, which wraps the
  // listener's error.
  EXPECT_EQ(failed.error().Message(),
            "failed to start some servers: [failed to start Unix socket server: failed to create Unix socket "
            "listener on " + config_.UnixPath + ": " + config_.UnixPath + " exists and is not a socket]");
  EXPECT_FALSE(second->IsRunning());
}

TEST_F(UnixServerTest, EndedStartContextEndsTheTasks) {
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  // Has to be replaced before StartServer, which passes ctx_ to Start.
  ctx_ = ctx;
  StartServer();
  Client client(config_.UnixPath);
  ASSERT_TRUE(WaitUntil([&] { return server_->GetStats().UnixConnections == 1; }));
  cancel();
  EXPECT_TRUE(client.Closed());
  // The tasks are already ending through their context, yet Stop must still succeed afterwards.
  ASSERT_TRUE(server_->Stop(platform::Context::Background()));
}

}  // namespace
}  // namespace vembrio::server
