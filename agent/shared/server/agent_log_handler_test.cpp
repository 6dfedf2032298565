/*
 * Runs the handler against an in-memory queue whose refusals are scripted, with real encryptors
 * built from fixed keys. Tests build a Fixture, push entries through HandleLog or HandleBatch, and
 * then compare the reply with what the queue holds; record contents are checked through
 * convertToLogPayload, which needs no queue traffic. The last test parses the same request lines
 * twice, once on a new thread with plain sealing and once through a long-lived handler that reuses
 * buffers, and expects equal envelopes from both.
 */
#include "agent/shared/server/agent_log_handler.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/shared/crypto/encryptor.hpp"
#include "agent/shared/platform/json.hpp"
#include "agent/shared/platform/time.hpp"
#include "agent/shared/server/request.hpp"

namespace vembrio::server {
namespace {

using models::LogEntry;
using models::LogEnvelope;

// The store's refusal when it is full.
platform::Error Full() { return platform::Error("queue is full (size: 3, limit: 3)", queue::ErrQueueFull()); }

// Keeps envelopes in memory and refuses the calls whose 1-based number is in
// `refuse`, so a test can make the queue turn down chosen envelopes.
class FakeQueue final : public queue::Queue {
 public:
  // Both switches are read under mu_ but written by tests without it, so set them before other
  // threads use the queue.
  std::set<int> refuse;
  bool refuseAll = false;

  platform::Status Enqueue(const LogEnvelope& env) override {
    std::lock_guard lk(mu_);
    // Counted before the refusal check, so a refused call uses up its number too and the next call
    // gets the following one.
    ++calls_;
    if (refuseAll || refuse.contains(calls_)) return platform::Fail(Full());
    stored_.push_back(env);
    return platform::Ok();
  }
  // All or nothing, as the real store: a refused call stores none of it.
  platform::Status EnqueueBatch(std::span<const LogEnvelope> envs) override {
    std::lock_guard lk(mu_);
    // A batch takes one number per envelope, not one per call. On a new queue a batch of three
    // covers 1 to 3, so refuse = {2} turns down the whole batch although 1 and 3 are not listed.
    // The numbers stay used after a refusal. An empty batch has no number to test and succeeds
    // even under refuseAll.
    const int first = calls_ + 1;
    calls_ += static_cast<int>(envs.size());
    for (int n = first; n <= calls_; ++n) {
      if (refuseAll || refuse.contains(n)) return platform::Fail(Full());
    }
    stored_.insert(stored_.end(), envs.begin(), envs.end());
    return platform::Ok();
  }
  // Returns a copy taken under the lock, so the result stays fixed while later calls add
  // envelopes.
  std::vector<LogEnvelope> Stored() {
    std::lock_guard lk(mu_);
    return stored_;
  }

  // From here to GetStats are inert answers that satisfy the interface: nothing stored is ever
  // handed out, acknowledged or removed, so Stored() keeps the full history of accepted envelopes.
  platform::Status Clear() override { return platform::Ok(); }
  platform::Status Close() override { return platform::Ok(); }
  platform::Result<std::vector<LogEnvelope>> Dequeue(int) override { return std::vector<LogEnvelope>{}; }
  platform::Result<std::vector<LogEnvelope>> DequeueWithContext(const platform::Context&, int) override {
    return std::vector<LogEnvelope>{};
  }
  platform::Status Ack(std::span<const int64_t>) override { return platform::Ok(); }
  platform::Status Release(std::span<const LogEnvelope>, platform::Time) override { return platform::Ok(); }
  queue::QueueStats GetStats() override { return {}; }
  // Stays false even under refuseAll, so a scripted refusal shows up only as the error of an
  // enqueue call.
  bool IsFull() override { return false; }
  int64_t Size() override {
    std::lock_guard lk(mu_);
    return static_cast<int64_t>(stored_.size());
  }

 private:
  std::mutex mu_;
  int calls_ = 0;
  std::vector<LogEnvelope> stored_;
};

std::shared_ptr<const crypto::LogEncryptor> GoodEncryptor() {
  return crypto::NewLogEncryptor(std::vector<uint8_t>(32, 0x42), "key-1");
}
// Sealing refuses a 5-byte key, which stands for any sealing failure.
std::shared_ptr<const crypto::LogEncryptor> BrokenEncryptor() {
  return crypto::NewLogEncryptor(std::vector<uint8_t>(5, 0x42), "key-1");
}

// Metadata and Timestamp are left unset; a test that depends on either fills it in itself.
LogEntry Entry(std::string payload) {
  LogEntry e;
  e.Payload = std::move(payload);
  e.EntryType = 1;
  e.Source = "test";
  e.LogLevel = 7;
  e.PayloadType = "generic";
  return e;
}

// The test and the handler share the queue, so a test can change the refusals or read the stored
// envelopes after construction. A null `enc` gives a handler in its state before any key is
// agreed.
struct Fixture {
  std::shared_ptr<FakeQueue> queue = std::make_shared<FakeQueue>();
  std::shared_ptr<AgentLogHandler> handler;
  explicit Fixture(std::shared_ptr<const crypto::LogEncryptor> enc,
                   std::map<std::string, std::string> tags = {}) {
    handler = NewAgentLogHandler(queue, std::move(enc), "host-a", std::move(tags), logger::NewNoopLogger());
  }
};

TEST(AgentLogHandler, RefusesUntilAnEncryptorIsSetThenQueues) {
  Fixture f(nullptr);
  LogEntry e = Entry("one");
  std::vector<LogEntry> batch{Entry("a"), Entry("b")};

  auto single = f.handler->HandleLog(e, "peer");
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().Message(), "encryption not available: handshake not completed");
  EXPECT_TRUE(single.error().Is(ErrEncryptionNotAvailable()));
  auto many = f.handler->HandleBatch(batch, "peer");
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Message(), "encryption not available: handshake not completed");
  EXPECT_TRUE(f.queue->Stored().empty());

  // The entries refused above are sent again unchanged. That works because the handler looks for
  // an encryptor before it swaps any text out of an entry, so that refusal leaves them whole. One
  // single entry plus a batch of two makes the three envelopes expected below.
  f.handler->SetEncryptor(GoodEncryptor());
  EXPECT_TRUE(f.handler->HandleLog(e, "peer"));
  EXPECT_TRUE(f.handler->HandleBatch(batch, "peer"));
  auto stored = f.queue->Stored();
  ASSERT_EQ(stored.size(), 3u);
  for (const auto& env : stored) {
    EXPECT_EQ(env.KeyID, "key-1");
    EXPECT_EQ(env.Nonce.size(), 12u);
    EXPECT_EQ(env.EntryType, 1);
  }
}

TEST(AgentLogHandler, PayloadRecordFromEntry) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> entryMeta;
    std::map<std::string, std::string> tags;
    std::map<std::string, std::string> want;
  };
  // Configured tags get the "tag_" prefix and entry keys do not, so "env" from both sides gives
  // two keys. Only an entry key already spelled "tag_env" collides, and then the tag's value "b"
  // replaces "a", since tags are put in last.
  const Case cases[] = {
      {"tag beside same-named metadata", {{"env", "a"}}, {{"env", "b"}}, {{"env", "a"}, {"tag_env", "b"}}},
      {"tag replaces tag_ metadata", {{"tag_env", "a"}}, {{"env", "b"}}, {{"tag_env", "b"}}},
      {"no metadata, no tags", {}, {}, {}},
      {"tags only", {}, {{"dc", "x"}, {"team", "y"}}, {{"tag_dc", "x"}, {"tag_team", "y"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(GoodEncryptor(), c.tags);
    LogEntry e = Entry("hello");
    e.Metadata = c.entryMeta;
    const auto p = f.handler->convertToLogPayload(e, "peer");
    EXPECT_EQ(p.Metadata, c.want);
    EXPECT_EQ(p.Version, "1.0");
    EXPECT_EQ(p.Hostname, "host-a");
    EXPECT_EQ(p.Payload, "hello");
    EXPECT_EQ(p.Source, "test");
    EXPECT_EQ(p.LogLevel, 7);
    EXPECT_EQ(p.EntryType, 1);
  }
}

TEST(AgentLogHandler, TimeBecomesUtcAndMissingFieldsAreFilled) {
  Fixture f(GoodEncryptor());
  auto parsed = platform::ParseJson(
      R"({"payload":"x","entryType":1,"source":"s","logLevel":7,"timestamp":"2024-01-02T10:00:00+02:00"})");
  ASSERT_TRUE(parsed);
  auto entry = models::LogEntryFromJson(*parsed);
  ASSERT_TRUE(entry) << entry.error().Message();
  // convertToLogPayload works on a copy, so the same entry can be converted again further down.
  // The +02:00 offset turns 10:00 into 08:00 UTC.
  auto p = f.handler->convertToLogPayload(*entry, "peer");
  EXPECT_EQ(platform::FormatRFC3339(p.Timestamp), "2024-01-02T08:00:00Z");
  EXPECT_EQ(p.PayloadType, "generic");

  // Without a timestamp the record gets the current time, which can't be known exactly, so it is
  // bracketed by a reading before and one after. Both bounds are inclusive because the clock may
  // not advance between the readings.
  entry->Timestamp.reset();
  const auto before = platform::Now();
  p = f.handler->convertToLogPayload(*entry, "peer");
  EXPECT_GE(p.Timestamp, before);
  EXPECT_LE(p.Timestamp, platform::Now());
}

TEST(AgentLogHandler, QueueRefusals) {
  struct Case {
    const char* name;
    std::set<int> refuse;
    bool refuseAll;
    size_t wantStored;
    std::string wantError;
  };
  const Case cases[] = {
      // Nothing of a refused batch stays queued, so sending it again cannot
      // queue its other entries twice.
      {"second refused", {2}, false, 0,
       "batch partially failed: 0/3 enqueued: queue is full (size: 3, limit: 3)"},
      {"all refused", {}, true, 0, "batch partially failed: 0/3 enqueued: queue is full (size: 3, limit: 3)"},
      {"none refused", {}, false, 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(GoodEncryptor());
    f.queue->refuse = c.refuse;
    f.queue->refuseAll = c.refuseAll;
    std::vector<LogEntry> batch{Entry("a"), Entry("b"), Entry("c")};
    auto got = f.handler->HandleBatch(batch, "peer");
    EXPECT_EQ(f.queue->Stored().size(), c.wantStored);
    if (c.wantError.empty()) {
      EXPECT_TRUE(got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.wantError);
    }
  }

  // A single entry's refusal is the queue's own text, unchanged.
  Fixture f(GoodEncryptor());
  f.queue->refuseAll = true;
  LogEntry e = Entry("a");
  auto got = f.handler->HandleLog(e, "peer");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "queue is full (size: 3, limit: 3)");
}

// The short key is accepted at construction and fails only when sealing, so both paths get past
// the encryptor check. By then the entries' texts have been moved into payload records, unlike in
// a refusal for want of an encryptor. Only the prefix is compared, as the rest is the encryptor's
// own wording.
TEST(AgentLogHandler, SealingFailureQueuesNothing) {
  Fixture f(BrokenEncryptor());
  LogEntry e = Entry("a");
  std::vector<LogEntry> batch{Entry("a"), Entry("b")};
  auto single = f.handler->HandleLog(e, "peer");
  ASSERT_FALSE(single);
  EXPECT_TRUE(single.error().Message().starts_with("failed to encrypt log payload: ")) << single.error().Message();
  auto many = f.handler->HandleBatch(batch, "peer");
  ASSERT_FALSE(many);
  EXPECT_TRUE(many.error().Message().starts_with("failed to encrypt log payload batch: ")) << many.error().Message();
  EXPECT_TRUE(f.queue->Stored().empty());
}

// Four threads send 200 entries each while the encryptor appears at an unpredictable moment.
// Anything from 0 to 800 entries may be accepted, so the test checks that the queue agrees with
// the replies rather than a fixed count.
TEST(AgentLogHandler, EncryptorSwapDuringTrafficIsClean) {
  Fixture f(nullptr);
  std::atomic<int> accepted{0};
  std::vector<std::jthread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        LogEntry e = Entry("x");
        auto ok = f.handler->HandleLog(e, "peer");
        if (ok) {
          accepted.fetch_add(1);
        } else {
          EXPECT_TRUE(ok.error().Is(ErrEncryptionNotAvailable())) << ok.error().Message();
        }
      }
    });
  }
  f.handler->SetEncryptor(GoodEncryptor());
  // Destroying the jthreads joins them. The senders ignore the stop request and finish their
  // loops, so both counts below are final when compared.
  senders.clear();
  EXPECT_EQ(static_cast<int>(f.queue->Stored().size()), accepted.load());
  for (const auto& env : f.queue->Stored()) EXPECT_EQ(env.KeyID, "key-1");
}

// The record as the handler has always made it from an entry, written out
// plainly: the reference for the path that reuses entries and records.
models::LogPayload ReferenceRecord(const LogEntry& e, const std::map<std::string, std::string>& tags) {
  models::LogPayload p;
  p.Version = "1.0";
  p.Payload = e.Payload;
  p.Source = e.Source;
  p.Hostname = "host-a";
  p.LogLevel = e.LogLevel;
  p.PayloadType = e.GetPayloadType();
  p.Metadata = e.Metadata;
  // insert_or_assign lets a configured tag overwrite an entry's key of the same name, matching the
  // order of steps in fillPayload. The entry itself is only copied from and stays intact.
  for (const auto& [name, value] : tags) p.Metadata.insert_or_assign("tag_" + name, value);
  p.Timestamp = e.GetTimestamp();
  p.EntryType = e.EntryType;
  return p;
}

// A request as the server reads it on a thread that has no kept entries:
// the refusal text, or the envelopes of its records sealed one by one.
struct Expected {
  // When set, the parser refused the line and `envelopes` stays empty.
  std::optional<std::string> error;
  std::vector<LogEnvelope> envelopes;
};

TEST(AgentLogHandler, ReusedEntriesSealTheSameBytesAsFreshOnes) {
  // One nonce for every seal: equal records then give equal envelopes.
  const auto enc = std::make_shared<const crypto::LogEncryptor>(
      std::vector<uint8_t>(32, 0x42), "key-1", [](std::span<uint8_t> out) {
        // Writes only to `out` and keeps no state, so it makes no difference which sealing thread
        // asks for a nonce.
        std::fill(out.begin(), out.end(), uint8_t{7});
        return platform::Ok();
      });
  // Both names are also used with the "tag_" prefix in some request lines below, so the overwrite
  // is exercised on reused metadata too.
  const std::map<std::string, std::string> tags = {{"env", "prod"}, {"a", "1"}};
  // This is 2024-01-02T03:04:05Z plus one nanosecond. Each parse gets the same instant, so a time
  // the parser takes from it is equal in both runs.
  const platform::Time now = platform::FromUnixNanos(1704164645'000000001);
  constexpr int64_t kMaxBatch = 30;
  // `payload` is pasted in without escaping, so callers can pass JSON escapes or raw invalid
  // bytes. `rest` has to begin with its own comma.
  auto entry = [](std::string_view payload, std::string_view rest = "") {
    return std::string(R"({"payload":")") + std::string(payload) + R"(","entryType":2,"source":"src","logLevel":5)" +
           std::string(rest) + "}";
  };
  auto batch = [](const std::vector<std::string>& entries, std::string_view open = R"({"entries":[)") {
    std::string s(open);
    for (size_t i = 0; i < entries.size(); ++i) s += (i ? "," : "") + entries[i];
    return s + "]}";
  };
  // Longer than SpareEnvelopes::kMaxPayloadKept (16384), so as an entry's payload its buffer is
  // freed after sealing instead of being kept, and the next batch meets a record without that
  // room.
  const std::string longText(20000, 'L');
  std::vector<std::string> many;  // sealed on the pool's threads too
  for (int i = 0; i < 20; ++i) {
    std::string meta;
    // Entry i gets i % 5 metadata keys, so neighbouring records need different numbers of nodes.
    // For i = 7 the keys are "key-4-" and "key-3-k", which arrive in descending order. At i % 5 ==
    // 0 the metadata member is left out entirely.
    for (int k = 0; k < i % 5; ++k) {
      meta += fmt::format(R"({}"key-{}-{}":"value {} that is longer than fifteen")", k ? "," : "", 4 - k,
                          std::string(static_cast<size_t>(k), 'k'), i);
    }
    many.push_back(entry(fmt::format("line {}", i), i % 5 ? R"(,"metadata":{)" + meta + "}" : ""));
  }
  // No outcome is written beside a line; the reference run below records whether ParseRequest
  // accepts it. Refused lines sit between accepted ones so that a parse that stops midway also
  // leaves its traces for the next request.
  const std::string lines[] = {
      batch({entry(R"(t\u00e9\n\"x\ud83d\ude00 \u0001 \\ / \u2028)",
                   R"(,"timestamp":"2024-01-02T10:00:00.5+02:00","payloadType":"custom")"),
             entry("\xff\xfe bad utf-8"), entry("plain")}),
      batch({entry("meta", R"(,"metadata":{"z":"1","a":"2","m":"3","a":"dup","tag_env":"mine","env":"e",)"
                           R"("a-key-longer-than-fifteen":"a value longer than fifteen bytes","":""})"),
             entry("no meta"), entry("null meta", R"(,"metadata":null,"timestamp":null)")}),
      batch({entry("long", R"(,"metadata":{"big":")" + longText + R"("})"), entry(longText)}),
      batch(many),
      batch({entry("ok"), R"({"payload":"","entryType":1,"source":"s","logLevel":1})"}),
      batch({entry("ok"), R"({"payload":"p","entryType":1,"source":"s","logLevel":0})"}),
      batch({entry("ok"), entry("x", R"(,"payloadType":")" + std::string(200, 'p') + "\"")}),
      batch({entry("general reader"), entry("second", R"(,"metadata":{"k":"v"})")}, R"({"x":0,"entries":[)"),
      batch(std::vector<std::string>(31, entry("too many"))),
      batch({entry("bad time", R"(,"timestamp":"yesterday")")}),
      entry("single", R"(,"metadata":{"k":"v","tag_a":"x"})"),
      R"({"payload":"p","entryType":9,"source":"s","logLevel":1})",
      R"({"entries":[)",
      "",
  };

  std::vector<Expected> want(std::size(lines));
  // A new thread starts with fresh thread_local storage, so nothing kept by earlier tests can
  // reach the reference. The join comes before `want` is read.
  std::jthread([&] {
    for (size_t i = 0; i < std::size(lines); ++i) {
      auto req = ParseRequest(lines[i], kMaxBatch, now);
      if (!req) {
        want[i].error = req.error().Message();
        continue;
      }
      for (const auto& e : req->Entries) want[i].envelopes.push_back(*enc->EncryptLogPayload(ReferenceRecord(e, tags)));
    }
  }).join();

  // One handler serves all passes, so its spare envelopes and this thread's payload records carry
  // over from line to line.
  Fixture f(enc, tags);
  // Forwards, backwards, forwards: each request finds what others left kept.
  for (int pass = 0; pass < 3; ++pass) {
    for (size_t n = 0; n < std::size(lines); ++n) {
      // The middle pass runs from the last line to the first, giving each line different
      // predecessors from the other passes.
      const size_t i = pass == 1 ? std::size(lines) - 1 - n : n;
      SCOPED_TRACE(fmt::format("pass {}, line {}", pass, i));
      // Parsed anew in each pass, because handling a request takes the texts out of its entries.
      auto req = ParseRequest(lines[i], kMaxBatch, now);
      ASSERT_EQ(!req, want[i].error.has_value());
      if (!req) {
        EXPECT_EQ(req.error().Message(), *want[i].error);
        continue;
      }
      // The queue is never emptied, so this request's envelopes start at index `before`, in
      // request order even when several threads sealed them.
      const size_t before = f.queue->Stored().size();
      ASSERT_TRUE(req->IsBatch ? f.handler->HandleBatch(req->Entries, "peer")
                               : f.handler->HandleLog(req->Entries.front(), "peer"));
      auto stored = f.queue->Stored();
      ASSERT_EQ(stored.size() - before, want[i].envelopes.size());
      for (size_t k = 0; k < want[i].envelopes.size(); ++k) {
        auto got = stored[before + k];
        // CreatedAt is copied from the expected envelope to leave it out of the comparison; the
        // two were sealed at different moments.
        got.CreatedAt = want[i].envelopes[k].CreatedAt;
        EXPECT_EQ(got, want[i].envelopes[k]) << "entry " << k;
      }
    }
  }
}

}  // namespace
}  // namespace vembrio::server
