// Envelope checks, SafeEnqueue, settings and the stored time forms.
#include "agent/shared/queue/queue.hpp"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/shared/config/config.hpp"
#include "agent/shared/queue/db_time.hpp"
#include "agent/shared/queue/queue_test_util.hpp"
#include "agent/shared/queue/sqlite_queue.hpp"

namespace vembrio::queue {
namespace {

using testing::Ids;
using testing::MakeEnvelope;
using testing::TempDir;

// Rows that spoil two fields at once pin the order of the checks: payload before entry type
// (cleared payload with type 9), entry type before nonce (type 6 without a nonce), nonce before
// key id. Moving a check in ValidateLogEnvelope past its neighbour changes which message these
// rows get.
TEST(ValidateLogEnvelopeTest, FirstFailingCheckWins) {
  struct Case {
    const char* name;
    std::function<void(models::LogEnvelope&)> change;
    const char* want;  // "" = valid
  };
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"no payload", [](auto& e) { e.Payload.clear(); e.EntryType = 9; }, "payload is required"},
      {"entry type 0", [](auto& e) { e.EntryType = 0; }, "entry_type must be between 1-5"},
      {"entry type 6", [](auto& e) { e.EntryType = 6; e.Nonce.clear(); }, "entry_type must be between 1-5"},
      {"entry type 5", [](auto& e) { e.EntryType = 5; }, ""},
      {"payload type 3", [](auto& e) { e.PayloadType = 3; },
       "payload_type must be 1 (aes256-gcm-gzip) or 2 (aes256-gcm-zstd)"},
      {"payload type 2", [](auto& e) { e.PayloadType = 2; }, ""},
      {"no nonce", [](auto& e) { e.Nonce.clear(); e.KeyID.clear(); }, "nonce is required for encrypted payloads"},
      {"no key id", [](auto& e) { e.KeyID.clear(); }, "key_id is required for encrypted payloads"},
      {"times and retries unchecked", [](auto& e) { e.Timestamp = {}; e.CreatedAt = {}; e.Retries = -4; }, ""},
  };
  for (const auto& c : cases) {
    // A fresh valid envelope for each row, so that what one row spoils can't reach the next.
    auto env = MakeEnvelope(1);
    c.change(env);
    auto st = ValidateLogEnvelope(env);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      // ASSERT, not EXPECT: the next line reads error(), which a valid status doesn't have.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
}

// The invalid envelope goes in by both doors, SafeEnqueue and Enqueue, and must get the same
// prefixed message from each.
TEST(SafeEnqueueTest, RefusesInvalidAndStoresValid) {
  TempDir dir;
  auto q = NewQueue(testing::TestConfig(dir.File("q.db")));
  ASSERT_TRUE(q) << q.error().Message();
  auto bad = MakeEnvelope(1);
  bad.Nonce.clear();
  auto st = SafeEnqueue(**q, bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "validation failed: nonce is required for encrypted payloads");
  // The other producers reach Enqueue directly; it refuses the same envelope.
  st = (*q)->Enqueue(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "validation failed: nonce is required for encrypted payloads");

  ASSERT_TRUE(SafeEnqueue(**q, MakeEnvelope(2)));
  // One row, that of envelope 2: neither refused attempt may leave anything stored or counted.
  EXPECT_EQ((*q)->Size(), 1);
  EXPECT_TRUE((*q)->Close());
}

// Lines of captured output that contain `needle`.
std::vector<std::string> LinesWith(const std::string& out, const std::string& needle) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // Cutting at the first bracket drops whatever the logger prints before the level, so lines
    // compare as fixed text. The needles used here all begin with a bracket, so find() can't come
    // back empty and make substr throw.
    if (line.find(needle) != std::string::npos) lines.push_back(line.substr(line.find('[')));
  }
  return lines;
}

// A run of refusals is one episode in the log: a WARN with the reason when it
// begins and an INFO with the totals when entries are taken again; no line
// per refused entry (the per-entry line stays, at DEBUG). A queue at its
// limit that drains as fast as it fills takes and refuses by turns: that is
// still one episode, which ends once entries are taken after a quiet spell.
TEST(SafeEnqueueTest, RefusalsAreLoggedAsOneEpisode) {
  TempDir dir;
  Config cfg = DefaultConfig();
  cfg.QueueSize = 5;
  cfg.SQLite->DatabasePath = dir.File("q.db");
  auto q = NewSQLiteQueue(cfg);
  ASSERT_TRUE(q);
  const auto t0 = logger::Episode::Clock::time_point{} + std::chrono::hours(1);
  // The log clock's lambda reads this variable by reference, so assigning to it moves the
  // episode's time and 45 seconds pass without sleeping.
  auto now = t0;
  (*q)->SetRefusalLogClock([&] { return now; });
  // Fills the queue to its limit of 5 before the capture starts, so that the first enqueue in the
  // loop below is already refused.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(SafeEnqueue(**q, MakeEnvelope(i)));
  // Dequeue and Ack together make room for one entry. An ASSERT that fails in here leaves only the
  // lambda; the test is marked failed but runs on.
  auto takeOne = [&] {
    auto got = (*q)->Dequeue(1);
    ASSERT_TRUE(got);
    ASSERT_TRUE((*q)->Ack(Ids(*got)));
  };

  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // Ten seconds of refusals, then thirty of turns: one taken, one refused.
  for (int i = 0; i < 1000; ++i) {
    // Refusals from 0 s to 9.99 s, 10 ms apart. The first one, at t0, is where the episode's
    // length is counted from.
    now = t0 + i * std::chrono::milliseconds(10);
    auto st = SafeEnqueue(**q, MakeEnvelope(100 + i));
    ASSERT_FALSE(st);
    ASSERT_EQ(st.error().Message(), "queue is full (size: 5, limit: 5)");
    ASSERT_TRUE(IsRefusal(st.error()));
  }
  // Turns from 10.1 s to 40 s. In each, the taken entry fills the freed slot and the next is
  // refused, so a success comes only 100 ms after the refusal before it, too soon to end the
  // episode.
  for (int k = 1; k <= 300; ++k) {
    now = t0 + std::chrono::seconds(10) + k * std::chrono::milliseconds(100);
    takeOne();
    ASSERT_TRUE(SafeEnqueue(**q, MakeEnvelope(2000 + k)));
    ASSERT_FALSE(SafeEnqueue(**q, MakeEnvelope(3000 + k)));
  }
  // The last refusal came at 40 s: a success within the quiet period after
  // it does not end the episode, the first one after does.
  now = t0 + std::chrono::seconds(44);
  // 44 s is 4 s after the last refusal, still within the quiet period; the success at 45 s, 5 s
  // after it, is the one that must write the INFO line.
  takeOne();
  ASSERT_TRUE(SafeEnqueue(**q, MakeEnvelope(4000)));
  now = t0 + std::chrono::seconds(45);
  takeOne();
  ASSERT_TRUE(SafeEnqueue(**q, MakeEnvelope(4001)));
  // The two streams are captured apart because the levels are split between them: WARN is looked
  // for in stderr, INFO in stdout.
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(LinesWith(err, "[ERROR]"), std::vector<std::string>{});
  EXPECT_EQ(LinesWith(err, "[WARN]"),
            std::vector<std::string>{
                "[WARN] [QUEUE] [Queue] The queue is refusing: queue is full (size: 5, limit: 5); 5 still queued"});
  // 1300 is the 1000 refusals of the first loop plus the 300 of the turns, and 45 s runs from the
  // refusal at t0 to the success that ended the episode. The 5 queued include that last entry.
  EXPECT_EQ(LinesWith(out, "[INFO]"),
            std::vector<std::string>{
                "[INFO] [QUEUE] [Queue] The queue is taking again after 45s: 1300 refused in all; 5 still queued"});
  // A closed queue is an error of another kind: it must not count as a refusal, which is a state
  // that passes once there is room.
  EXPECT_FALSE(IsRefusal(ErrQueueClosed()));
  ASSERT_TRUE((*q)->Close());
}

// The size passes through unchanged, zero and negative included, while an empty type or path is
// replaced by its default.
TEST(QueueConfigTest, FromAgentConfiguration) {
  struct Case {
    int size;
    std::string type, path;
    int64_t want_size;
    std::string want_type, want_path;
  };
  const Case cases[] = {
      {10000, "", "", 10000, "sqlite", "/var/lib/vembrio-agent/queue.db"},
      {0, "memory", "/tmp/x/q.db", 0, "memory", "/tmp/x/q.db"},
      {-5, "sqlite", "", -5, "sqlite", "/var/lib/vembrio-agent/queue.db"},
  };
  for (const auto& c : cases) {
    config::Config agent;
    agent.Queue.Size = c.size;
    agent.Queue.Type = c.type;
    agent.Queue.DatabasePath = c.path;
    Config got = CreateQueueConfig(agent);
    EXPECT_EQ(got.QueueSize, c.want_size);
    EXPECT_EQ(got.Type, c.want_type);
    // Stops here if the SQLite part is missing, since the lines below dereference it.
    ASSERT_TRUE(got.SQLite);
    EXPECT_EQ(got.SQLite->DatabasePath, c.want_path);
    // Everything else is the store's fixed defaults.
    SQLiteConfig fixed = *DefaultConfig().SQLite;
    fixed.DatabasePath = c.want_path;
    EXPECT_EQ(got.SQLite->MaxConnections, fixed.MaxConnections);
    EXPECT_EQ(got.SQLite->SyncMode, fixed.SyncMode);
    EXPECT_EQ(got.SQLite->RetentionTime, fixed.RetentionTime);
    EXPECT_EQ(got.SQLite->BatchSize, 0);
    EXPECT_EQ(got.SQLite->FreeSpaceReserve, 0) << "unset: the store works it out from the file system";
  }
  // A reserve that is set must arrive as the same number of bytes: 16 << 20 is 16777216.
  config::Config reserved;
  reserved.Queue.FreeSpaceReserve = config::DataSize(int64_t{16} << 20);
  EXPECT_EQ(CreateQueueConfig(reserved).SQLite->FreeSpaceReserve, int64_t{16} << 20);
}

TEST(QueueConfigTest, RefusesSyncModeThatIsNotAPragmaValue) {
  TempDir dir;
  struct Case {
    const char* mode;
    bool ok;
  };
  const Case cases[] = {{"NORMAL", true}, {"full", true}, {"2", true}, {"NORMAL; DROP TABLE queue_entries", false},
                        {"", false}};
  for (const auto& c : cases) {
    auto cfg = testing::TestConfig(dir.File("sync.db"));
    cfg.SQLite->SyncMode = c.mode;
    auto q = NewQueue(cfg);
    // Compared for accepted and refused rows alike, so a bad mode that opens a queue fails here
    // although the message check below is skipped.
    EXPECT_EQ(q.has_value(), c.ok) << c.mode;
    if (!q) {
      EXPECT_EQ(q.error().Message(), fmt::format("invalid sync_mode \"{}\"", c.mode));
    }
  }
}

TEST(StoredTimeTest, FormsReadBackAsTheSameInstant) {
  using std::chrono::nanoseconds;
  struct Case {
    platform::Time t;
    const char* envelope_text;
    const char* row_text;
  };
  // The envelope form keeps nanoseconds and trims trailing zeros (.5, .12), while the row form
  // cuts the fraction off without rounding: 05.5 becomes 05. Year 1 and year 3000 lie outside what
  // 64-bit nanoseconds since 1970 can hold (about 1677 to 2262), so a time kept as one such count
  // would fail these rows.
  const Case cases[] = {
      {platform::FromUnixNanos(1'704'164'645'000'000'000), "2024-01-02 03:04:05 +0000 UTC", "2024-01-02 03:04:05"},
      {platform::FromUnixNanos(1'704'164'645'500'000'000), "2024-01-02 03:04:05.5 +0000 UTC", "2024-01-02 03:04:05"},
      {platform::FromUnixNanos(1'704'164'645'000'000'001), "2024-01-02 03:04:05.000000001 +0000 UTC",
       "2024-01-02 03:04:05"},
      {platform::FromUnixNanos(951'782'400'120'000'000), "2000-02-29 00:00:00.12 +0000 UTC", "2000-02-29 00:00:00"},
      {platform::Time{}, "0001-01-01 00:00:00 +0000 UTC", "0001-01-01 00:00:00"},
      {platform::UnixEpoch(), "1970-01-01 00:00:00 +0000 UTC", "1970-01-01 00:00:00"},
      {platform::Time::FromUnix(32503680000, 7), "3000-01-01 00:00:00.000000007 +0000 UTC", "3000-01-01 00:00:00"},
  };
  for (const auto& c : cases) {
    const platform::Time t = c.t;
    EXPECT_EQ(FormatEnvelopeTime(t), c.envelope_text);
    EXPECT_EQ(FormatRowTime(t), c.row_text);
    // Only the envelope form is read back for equality; the row form has lost its fraction and
    // couldn't match t.
    auto back = ParseStoredTime(c.envelope_text);
    ASSERT_TRUE(back) << c.envelope_text;
    EXPECT_EQ(*back, t);
  }

  struct ParseCase {
    const char* text;
    std::optional<int64_t> unix_seconds;
  };
  // The first four texts name one instant: no zone is read as UTC, and an offset is subtracted, so
  // 04:04:05 +0100 and 05:04:05+02:00 both give 03:04:05 UTC. Missing seconds, month 13, unknown
  // trailing text and empty text are refused rather than read in part.
  const ParseCase parses[] = {
      {"2024-01-02 03:04:05", 1'704'164'645},
      {"2024-01-02T03:04:05Z", 1'704'164'645},
      {"2024-01-02 04:04:05 +0100 CET", 1'704'164'645},
      {"2024-01-02T05:04:05+02:00", 1'704'164'645},
      {"2024-01-02 03:04", std::nullopt},
      {"2024-13-02 03:04:05", std::nullopt},
      {"2024-01-02 03:04:05 garbage!", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& p : parses) {
    auto got = ParseStoredTime(p.text);
    // Must stop on a mismatch, because the comparison below dereferences both optionals.
    ASSERT_EQ(got.has_value(), p.unix_seconds.has_value()) << p.text;
    if (got) {
      EXPECT_EQ(platform::UnixSeconds(*got), *p.unix_seconds) << p.text;
    }
  }
}

}  // namespace
}  // namespace vembrio::queue
