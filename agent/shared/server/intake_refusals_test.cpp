// A long refusal run at the intake: a busy client in front of a full queue
// for two minutes (on a driven clock) leaves a handful of lines, not one
// per request, and every reply still carries its text and code.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/shared/crypto/encryptor.hpp"
#include "agent/shared/logger/logger.hpp"
#include "agent/shared/platform/net.hpp"
#include "agent/shared/queue/queue.hpp"
#include "agent/shared/server/agent_log_handler.hpp"
#include "agent/shared/server/unix_server.hpp"
#include "agent/shared/server/test_client.hpp"

namespace vembrio::server {
namespace {

using namespace std::chrono_literals;

class Lines : public logger::LineSink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    // Without the time stamp (27 characters) and the line end.
    lines_.emplace_back(line.substr(27, line.size() - 28));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Socket paths must fit in sun_path: a short folder under /tmp.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/vbr-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

struct FakeClock {
  std::atomic<int64_t> ns{int64_t{1000} * 1'000'000'000};
  std::function<std::chrono::steady_clock::time_point()> Fn() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns.load())); };
  }
  void Advance(std::chrono::nanoseconds d) { ns.fetch_add(d.count()); }
};

using testing::Client;

std::string Batch(int n) {
  std::string s = R"({"entries":[)";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += R"({"payload":"p","entryType":1,"source":"s","logLevel":1})";
  }
  return s + "]}";
}

TEST(IntakeRefusals, TwoMinutesOfAFullQueueAreOneEpisode) {
  TempDir dir;
  queue::Config qc = queue::DefaultConfig();
  qc.QueueSize = 20;
  qc.SQLite->DatabasePath = dir.path + "/queue.db";
  auto opened = queue::NewQueue(qc);
  ASSERT_TRUE(opened) << opened.error().Message();
  std::shared_ptr<queue::Queue> q = std::move(*opened);

  auto lines = std::make_shared<Lines>();
  auto log = logger::NewLoggerWithSinks(logger::LogLevelInfo, lines, lines);
  FakeClock clock;
  auto handler = NewAgentLogHandler(q, crypto::NewLogEncryptor(std::vector<uint8_t>(32, 0x42), "key-1"), "host",
                                    {}, log);
  handler->SetClock(clock.Fn());
  auto config = std::make_shared<ServerConfig>(DefaultServerConfig());
  config->UnixPath = dir.path + "/agent.sock";
  auto server = NewUnixServerWithLogger(config, handler, log->WithPrefix("unix"), ServerWaits{50ms, 50ms});
  server->SetRefusalLogClock(clock.Fn());
  ASSERT_TRUE(server->Start(platform::Context::Background()));

  Client client(config->UnixPath);
  for (const auto& r : client.Exchange({Batch(10), Batch(10)})) ASSERT_EQ(r, R"({"status":"ok"})");
  lines->Take();

  // Two minutes at ten requests a second, one at a time or seven read ahead,
  // and one more request at the two-minute mark.
  int refused = 0;
  for (int step = 0; step <= 300; ++step) {
    std::vector<std::string> send(step % 2 == 0 ? 1 : 7, Batch(5));
    for (const auto& r : client.Exchange(send)) {
      // Requests read ahead together are committed together, so the count in
      // the text is of all of them.
      EXPECT_TRUE(r.starts_with(R"({"code":"queue_full","error":"batch partially failed: 0/)")) << r;
      EXPECT_TRUE(r.ends_with(R"x( enqueued: queue is full (size: 20, limit: 20)","status":"error"})x")) << r;
      ++refused;
    }
    clock.Advance(std::chrono::milliseconds(100) * static_cast<int64_t>(send.size()));
  }
  ASSERT_EQ(refused, 1201);
  const auto during = lines->Take();

  // Delivered: the queue has room again, and after a quiet moment the next
  // request is taken.
  auto taken = q->Dequeue(100);
  ASSERT_TRUE(taken);
  std::vector<int64_t> ids;
  for (const auto& e : *taken) ids.push_back(e.QueueID);
  ASSERT_TRUE(q->Ack(ids));
  clock.Advance(10s);
  for (const auto& r : client.Exchange({Batch(5)})) EXPECT_EQ(r, R"({"status":"ok"})");
  const auto after = lines->Take();

  std::string all;
  for (const auto& l : during) all += l + "\n";
  // Two minutes, at most ~20 lines a minute; here: the beginning (WARN and
  // the request's ERROR), the handler's ERROR once a minute and a summary a
  // minute.
  EXPECT_LE(during.size(), 8u) << all;
  size_t begins = 0, summaries = 0, processErrors = 0, handlerErrors = 0;
  for (const auto& l : during) {
    begins += l.starts_with("[WARN] [unix] Intake refusing: batch partially failed: 0/") &&
              l.ends_with(" enqueued: queue is full (size: 20, limit: 20); 20 still queued");
    summaries += l.starts_with("[WARN] [unix] Intake still refusing: ");
    processErrors += l.starts_with("[ERROR] [unix] Failed to process message: batch partially failed");
    handlerErrors += l.starts_with("[ERROR] [HANDLER] [Handler] Failed to enqueue batch of ");
  }
  EXPECT_EQ(begins, 1u) << all;
  EXPECT_EQ(summaries, 2u) << all;
  EXPECT_EQ(processErrors, 1u) << all;
  EXPECT_GE(handlerErrors, 1u) << all;
  EXPECT_LE(handlerErrors, 3u) << all;
  // Counted in entries: five a request.
  EXPECT_NE(all.find("3000 refused in the last 1m0s (6005 since it began 2m0s ago); 20 still queued"),
            std::string::npos)
      << all;

  std::string end;
  for (const auto& l : after) end += l + "\n";
  EXPECT_NE(end.find("[INFO] [unix] Intake taking again after 2m10s: 6005 refused in all; 5 still queued"),
            std::string::npos)
      << end;

  ASSERT_TRUE(server->Stop(platform::Context::Background()));
  ASSERT_TRUE(q->Close());
}

}  // namespace
}  // namespace vembrio::server
