/*
 * Checks that each refusal maps to the right code through the error chain, never through its
 * wording, and that its text reaches the client unchanged. Queue refusals come from real stores
 * that are filled, closed or told the disk is short; request refusals come from ParseRequest. One
 * table then drives each error through RefusalCodeOf, RefusalCodeName and AppendErrorReply,
 * comparing the whole reply line. A second test fixes which codes count as the agent's own state.
 */
#include "agent/shared/server/refusal.hpp"

#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agent/shared/platform/json.hpp"
#include "agent/shared/queue/queue.hpp"
#include "agent/shared/queue/queue_test_util.hpp"
#include "agent/shared/server/request.hpp"

namespace vembrio::server {
namespace {

constexpr std::string_view kEntry = R"({"payload":"p","entryType":1,"source":"s","logLevel":1})";

// A real store, so the refusals below are the ones the agent gives.
std::unique_ptr<queue::Queue> OpenQueue(const queue::testing::TempDir& dir, int64_t size, bool diskFull = false) {
  // A non-fatal EXPECT is used below because ASSERT needs a void function; on failure the result
  // is null, so callers assert on it before use.
  queue::Config cfg = queue::DefaultConfig();
  cfg.QueueSize = size;
  cfg.SQLite->DatabasePath = dir.File("queue.db");
  if (diskFull) {
    // The reserve is 1 MiB while the probe reports 0 as its first figure, so the shortage does not
    // depend on the machine's real disk.
    cfg.SQLite->FreeSpaceReserve = 1 << 20;
    cfg.SQLite->FreeSpaceProbe = [](const std::string&) -> platform::Result<queue::FreeSpace> {
      return queue::FreeSpace{0, int64_t{1} << 30};
    };
  }
  auto q = queue::NewQueue(cfg);
  EXPECT_TRUE(q) << (q ? "" : q.error().Message());
  return q ? std::move(*q) : nullptr;
}

// A success becomes an error with no cause, so a refusal that fails to happen shows up as a text
// mismatch in the table instead of a read of a missing error.
platform::Error Refusal(platform::Status st) { return st ? platform::Error("no refusal") : st.error(); }

template <class T>
platform::Error Refusal(const platform::Result<T>& r) {
  return r ? platform::Error("no refusal") : r.error();
}

TEST(RefusalTest, CodeFollowsTheKindAndTheTextStays) {
  // Declared before the queue, so the directory is destroyed after it.
  queue::testing::TempDir dir;
  auto full = OpenQueue(dir, 1);
  ASSERT_TRUE(full);
  ASSERT_TRUE(full->Enqueue(queue::testing::MakeEnvelope(1)));
  // The first envelope fills the limit of 1, so the second gives "size: 1, limit: 1".
  const platform::Error queueFull = Refusal(full->Enqueue(queue::testing::MakeEnvelope(2)));
  ASSERT_TRUE(full->Close());
  // The queue still holds its one entry here, yet the expected text is "queue is closed": being
  // closed must win over being full.
  const platform::Error closed = Refusal(full->Enqueue(queue::testing::MakeEnvelope(3)));

  queue::testing::TempDir lowDir;
  auto low = OpenQueue(lowDir, 0, true);
  ASSERT_TRUE(low);
  const platform::Error diskLow = Refusal(low->Enqueue(queue::testing::MakeEnvelope(4)));
  ASSERT_TRUE(low->Close());

  const auto now = platform::Now();
  const std::string three = "{\"entries\":[" + std::string(kEntry) + "," + std::string(kEntry) + "," +
                            std::string(kEntry) + "]}";
  const std::string badLevel = R"({"payload":"p","entryType":1,"source":"s","logLevel":9})";

  struct Case {
    std::string name;
    platform::Error err;
    RefusalCode code;
    std::string text;  // the refusal's text, as before codes existed
  };
  // The batch row wraps queueFull as its cause and keeps kQueueFull, while the last row repeats
  // the same words without a cause and gets kNone. With a limit of 2, three entries are too large,
  // but two entries pass the size check and fail at index 1.
  const Case cases[] = {
      {"queue full", queueFull, RefusalCode::kQueueFull, "queue is full (size: 1, limit: 1)"},
      {"queue full inside a batch refusal",
       platform::Error("batch partially failed: 0/2 enqueued: " + queueFull.Message(), queueFull),
       RefusalCode::kQueueFull, "batch partially failed: 0/2 enqueued: queue is full (size: 1, limit: 1)"},
      {"disk low", diskLow, RefusalCode::kDiskLow, diskLow.Message()},
      {"closed", closed, RefusalCode::kClosed, "queue is closed"},
      {"too large", Refusal(ParseRequest(three, 2, now)), RefusalCode::kTooLarge,
       "batch size 3 exceeds maximum allowed size 2"},
      {"not JSON", Refusal(ParseRequest("{", 2, now)), RefusalCode::kBadEntry,
       Refusal(ParseRequest("{", 2, now)).Message()},
      {"invalid single entry", Refusal(ParseRequest(badLevel, 2, now)), RefusalCode::kBadEntry,
       "logLevel must be between 1 and 8, got 9"},
      {"invalid entry of a batch", Refusal(ParseRequest("{\"entries\":[" + std::string(kEntry) + "," + badLevel + "]}", 2, now)),
       RefusalCode::kBadEntry, "invalid entry at index 1: logLevel must be between 1 and 8, got 9"},
      {"no key", ErrEncryptionNotAvailable(), RefusalCode::kNoKey, "encryption not available: handshake not completed"},
      {"anything else", platform::Error("failed to encrypt log payload: boom"), RefusalCode::kNone,
       "failed to encrypt log payload: boom"},
      {"same words, no sentinel", platform::Error("queue is full (size: 1, limit: 1)"), RefusalCode::kNone,
       "queue is full (size: 1, limit: 1)"},
  };
  const std::map<RefusalCode, std::string> names = {
      {RefusalCode::kQueueFull, "queue_full"}, {RefusalCode::kDiskLow, "disk_low"},
      {RefusalCode::kClosed, "closed"},        {RefusalCode::kTooLarge, "too_large"},
      {RefusalCode::kBadEntry, "bad_entry"},   {RefusalCode::kNoKey, "no_key"},
      {RefusalCode::kNone, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Message(), c.text);
    EXPECT_EQ(RefusalCodeOf(c.err), c.code);
    // at() throws for a code absent from the map, so a new code used in a case needs a name there
    // too.
    const std::string name = names.at(c.code);
    EXPECT_EQ(RefusalCodeName(c.code), name);

    std::string reply;
    AppendErrorReply(reply, c.err.Message(), RefusalCodeName(RefusalCodeOf(c.err)));
    std::string escaped;
    // The cut comes before escaping, as in AppendErrorReply; the other order could give a
    // different line for long texts.
    platform::AppendJsonString(escaped, c.text.substr(0, kMaxReplyErrorBytes));
    const std::string want = name.empty() ? "{\"error\":" + escaped + ",\"status\":\"error\"}\n"
                                          : "{\"code\":\"" + name + "\",\"error\":" + escaped + ",\"status\":\"error\"}\n";
    EXPECT_EQ(reply, want);
  }
  // The disk row compares the message with itself, so only this line pins its wording.
  EXPECT_TRUE(diskLow.Message().starts_with("disk space low"));
}

// UnixServer::LogRefusal depends on this split: agent refusals go through the episode that thins
// repeated lines, and the rest are logged as errors each time.
TEST(RefusalTest, OnlyTheAgentsOwnStateComesInRuns) {
  EXPECT_TRUE(IsAgentRefusal(RefusalCode::kQueueFull));
  EXPECT_TRUE(IsAgentRefusal(RefusalCode::kDiskLow));
  EXPECT_TRUE(IsAgentRefusal(RefusalCode::kClosed));
  EXPECT_TRUE(IsAgentRefusal(RefusalCode::kNoKey));
  EXPECT_FALSE(IsAgentRefusal(RefusalCode::kTooLarge));
  EXPECT_FALSE(IsAgentRefusal(RefusalCode::kBadEntry));
  EXPECT_FALSE(IsAgentRefusal(RefusalCode::kNone));
}

}  // namespace
}  // namespace vembrio::server
