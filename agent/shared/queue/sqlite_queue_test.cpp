// The SQLite store on real files: schema, limits, group commit, take order,
// acknowledge and give-back, retention, close/reopen and migration.
#include "agent/shared/queue/sqlite_queue.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "agent/shared/queue/queue_test_util.hpp"

namespace vembrio::queue {
namespace {

using testing::Ids;
using testing::MakeEnvelope;
using testing::RawDb;
using testing::Seqs;
using testing::TempDir;
using testing::TestConfig;
using testing::WaitUntil;

std::unique_ptr<SQLiteQueue> Open(const Config& cfg) {
  auto q = NewSQLiteQueue(cfg);
  EXPECT_TRUE(q) << q.error().Message();
  return q ? std::move(*q) : nullptr;
}

void EnqueueRange(Queue& q, int64_t from, int64_t to) {
  for (int64_t i = from; i < to; ++i) ASSERT_TRUE(q.Enqueue(MakeEnvelope(i))) << i;
}

std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(SQLiteQueueSchemaTest, TableIndexesAndJournal) {
  TempDir dir;
  const std::string path = dir.File("nested/deeper/queue.db");
  auto q = Open(TestConfig(path));
  ASSERT_TRUE(q);

  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "nested").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat((dir.path() / "nested/deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  RawDb raw(path);
  EXPECT_EQ(raw.One("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.One("PRAGMA page_size"), "4096");

  struct Column {
    const char* name;
    const char* type;
    const char* notnull;
    const char* dflt;
    const char* pk;
  };
  const Column want[] = {
      {"id", "INTEGER", "0", "NULL", "1"},
      {"timestamp", "DATETIME", "1", "CURRENT_TIMESTAMP", "0"},
      {"entry_type", "INTEGER", "1", "1", "0"},
      {"payload_type", "INTEGER", "1", "1", "0"},
      {"payload", "BLOB", "1", "NULL", "0"},
      {"nonce", "BLOB", "1", "NULL", "0"},
      {"key_id", "TEXT", "1", "NULL", "0"},
      {"retries", "INTEGER", "1", "0", "0"},
      {"created_at", "DATETIME", "1", "CURRENT_TIMESTAMP", "0"},
      {"enqueued_at", "DATETIME", "1", "CURRENT_TIMESTAMP", "0"},
  };
  auto cols = raw.Query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('queue_entries')");
  ASSERT_EQ(cols.size(), std::size(want));
  for (size_t i = 0; i < cols.size(); ++i) {
    EXPECT_EQ(cols[i], (std::vector<std::string>{want[i].name, want[i].type, want[i].notnull, want[i].dflt,
                                                 want[i].pk}))
        << "column " << i;
  }
  // AUTOINCREMENT keeps ids from being reused.
  EXPECT_NE(raw.One("SELECT sql FROM sqlite_master WHERE name='queue_entries'").find("AUTOINCREMENT"),
            std::string::npos);

  struct Index {
    const char* name;
    const char* column;
  };
  const Index indexes[] = {{"idx_queue_entries_enqueued_at", "enqueued_at"},
                           {"idx_queue_entries_retries", "retries"},
                           {"idx_queue_entries_key_id", "key_id"}};
  for (const auto& ix : indexes) {
    EXPECT_EQ(raw.One(std::string("SELECT tbl_name FROM sqlite_master WHERE type='index' AND name='") + ix.name + "'"),
              "queue_entries")
        << ix.name;
    EXPECT_EQ(raw.One(std::string("SELECT name FROM pragma_index_info('") + ix.name + "')"), ix.column);
  }
  EXPECT_TRUE(q->Close());
}

TEST(SQLiteQueueSchemaTest, JournalModeFollowsSettingAndConnectionsDefault) {
  struct Case {
    bool wal;
    int64_t max_connections;
    const char* journal;
    int64_t want_connections;
  };
  const Case cases[] = {{true, 0, "wal", 5}, {false, 0, "delete", 2}, {true, 10, "wal", 10}, {false, 1, "delete", 1}};
  for (const auto& c : cases) {
    TempDir dir;
    auto cfg = TestConfig(dir.File("q.db"));
    cfg.SQLite->WALMode = c.wal;
    cfg.SQLite->MaxConnections = c.max_connections;
    auto q = Open(cfg);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->GetConfig().SQLite->MaxConnections, c.want_connections);
    // The store works the same with one shared connection or two.
    EnqueueRange(*q, 0, 3);
    auto got = q->Dequeue(10);
    ASSERT_TRUE(got);
    EXPECT_EQ(Seqs(*got), Range(0, 3));
    EXPECT_TRUE(q->Close());
    RawDb raw(dir.File("q.db"));
    EXPECT_EQ(raw.One("PRAGMA journal_mode"), c.journal);
  }
}

TEST(SQLiteQueueTest, EnvelopeRoundTripsThroughTheTable) {
  TempDir dir;
  auto q = Open(TestConfig(dir.File("q.db")));
  auto env = MakeEnvelope(7, "key-xyz");
  env.EntryType = 4;
  env.PayloadType = 2;
  env.Retries = 3;
  env.CreatedAt = platform::FromUnixNanos(1'600'000'000'123'456'789);
  ASSERT_TRUE(q->Enqueue(env));

  auto zero = MakeEnvelope(8);
  zero.Timestamp = {};
  zero.CreatedAt = {};
  const auto before = platform::Now();
  ASSERT_TRUE(q->Enqueue(zero));

  RawDb raw(dir.File("q.db"));
  EXPECT_EQ(raw.One("SELECT timestamp FROM queue_entries WHERE id=1"), "2023-11-14 22:13:20.000000007 +0000 UTC");
  EXPECT_EQ(raw.One("SELECT typeof(payload) || typeof(nonce) FROM queue_entries WHERE id=1"), "blobblob");

  auto got = q->Dequeue(10);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  const auto& back = (*got)[0];
  EXPECT_EQ(back.QueueID, 1);
  EXPECT_EQ(back.Timestamp, env.Timestamp);
  EXPECT_EQ(back.EntryType, 4);
  EXPECT_EQ(back.PayloadType, 2);
  EXPECT_EQ(back.Payload, env.Payload);
  EXPECT_EQ(back.Nonce, env.Nonce);
  EXPECT_EQ(back.KeyID, "key-xyz");
  EXPECT_EQ(back.Retries, 3);
  EXPECT_EQ(back.CreatedAt, env.CreatedAt);
  // A zero time is stored as the time of the write, both fields alike.
  EXPECT_GE((*got)[1].Timestamp, before);
  EXPECT_EQ((*got)[1].Timestamp, (*got)[1].CreatedAt);
  EXPECT_TRUE(q->Close());
}

TEST(SQLiteQueueTest, LimitCountsPendingEnvelopes) {
  TempDir dir;
  auto cfg = TestConfig(dir.File("q.db"));
  cfg.QueueSize = 3;
  auto q = Open(cfg);
  EnqueueRange(*q, 0, 3);
  EXPECT_TRUE(q->IsFull());

  auto st = q->Enqueue(MakeEnvelope(3));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "queue is full (size: 3, limit: 3)");

  // Taken rows are still in the table, so they still count.
  auto taken = q->Dequeue(2);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(q->Enqueue(MakeEnvelope(3)));
  std::vector<int64_t> first{(*taken)[0].QueueID};
  ASSERT_TRUE(q->Ack(first));
  EXPECT_FALSE(q->IsFull());

  // A batch is refused whole when it does not fit.
  std::vector<models::LogEnvelope> two{MakeEnvelope(10), MakeEnvelope(11)};
  st = q->EnqueueBatch(two);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "queue is full (size: 2, limit: 3)");
  ASSERT_TRUE(q->Enqueue(MakeEnvelope(12)));
  EXPECT_TRUE(q->Close());

  // No limit at or below zero.
  cfg.QueueSize = 0;
  auto unlimited = Open(cfg);
  EnqueueRange(*unlimited, 100, 110);
  EXPECT_FALSE(unlimited->IsFull());
  EXPECT_TRUE(unlimited->Close());
}

TEST(SQLiteQueueTest, EnqueueReturnsOnlyAfterCommit) {
  TempDir dir;
  auto cfg = TestConfig(dir.File("q.db"));
  // A write that waited for a timer would hold this producer an hour.
  cfg.SQLite->BatchInterval = std::chrono::hours(1);
  auto q = Open(cfg);
  RawDb raw(dir.File("q.db"));
  for (int64_t i = 0; i < 5; ++i) {
    auto done = std::async(std::launch::async, [&] { return q->Enqueue(MakeEnvelope(i)); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "lone producer held back";
    ASSERT_TRUE(done.get());
    // Another connection sees it: it is committed, not buffered.
    EXPECT_EQ(raw.Count(), i + 1);
  }
  EXPECT_TRUE(q->Close());
}

TEST(SQLiteQueueTest, ConcurrentProducersShareTransactions) {
  TempDir dir;
  auto q = Open(TestConfig(dir.File("q.db")));
  constexpr int kProducers = 16;
  constexpr int kEach = 200;
  std::vector<std::thread> producers;
  std::atomic<int> failures{0};
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        if (i % 10 == 0) {
          std::vector<models::LogEnvelope> batch;
          for (int k = 0; k < 3; ++k) batch.push_back(MakeEnvelope(int64_t(p) * 100000 + i * 10 + k));
          if (!q->EnqueueBatch(batch)) failures++;
        } else if (!q->Enqueue(MakeEnvelope(int64_t(p) * 100000 + i * 10))) {
          failures++;
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(failures.load(), 0);
  const int64_t total = kProducers * (kEach + 2 * (kEach / 10));
  RawDb raw(dir.File("q.db"));
  EXPECT_EQ(raw.Count(), total);
  EXPECT_EQ(q->Size(), total);
  EXPECT_EQ(q->GetStats().EnqueueCount, total);
  // Producer calls were grouped: far fewer commits than calls.
  EXPECT_LT(q->Commits(), int64_t(kProducers) * kEach);
  // Each producer's own envelopes keep their order.
  auto all = q->Dequeue(static_cast<int>(total));
  ASSERT_TRUE(all);
  std::map<int64_t, int64_t> last;
  for (int64_t s : Seqs(*all)) {
    int64_t producer = s / 100000;
    if (last.contains(producer)) {
      EXPECT_LT(last[producer], s);
    }
    last[producer] = s;
  }
  EXPECT_TRUE(q->Close());
}

TEST(SQLiteQueueTest, RefusedRowIsReportedAndBatchIsAllOrNothing) {
  TempDir dir;
  const std::string path = dir.File("q.db");
  {
    auto q = Open(TestConfig(path));
    EXPECT_TRUE(q->Close());
  }
  // A table that refuses some rows, standing in for a database that rejects
  // an insert the checks could not foresee.
  RawDb(path).Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON queue_entries WHEN NEW.key_id = 'refused' "
      "BEGIN SELECT RAISE(ABORT, 'row refused'); END");
  auto q = Open(TestConfig(path));

  auto st = q->Enqueue(MakeEnvelope(1, "refused"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("row refused"), std::string::npos) << st.error().Message();

  std::vector<models::LogEnvelope> batch{MakeEnvelope(2), MakeEnvelope(3, "refused"), MakeEnvelope(4)};
  EXPECT_FALSE(q->EnqueueBatch(batch));
  ASSERT_TRUE(q->Enqueue(MakeEnvelope(5)));

  auto got = q->Dequeue(10);
  ASSERT_TRUE(got);
  EXPECT_EQ(Seqs(*got), std::vector<int64_t>{5});
  EXPECT_EQ(q->GetStats().ErrorCount, 4);
  EXPECT_TRUE(q->Close());
}

TEST(SQLiteQueueTest, TakesOldestFirstInArrivalOrder) {
  TempDir dir;
  auto q = Open(TestConfig(dir.File("q.db")));
  EnqueueRange(*q, 0, 150);
  struct Step {
    int limit;
    std::vector<int64_t> want;
  };
  const Step steps[] = {
      {4, Range(0, 4)}, {1, Range(4, 5)}, {0, Range(5, 105)}, {-3, Range(105, 150)}, {10, {}},
  };
  for (const auto& s : steps) {
    auto got = q->Dequeue(s.limit);
    ASSERT_TRUE(got);
    EXPECT_EQ(Seqs(*got), s.want) << "limit " << s.limit;
  }
  EXPECT_EQ(q->Size(), 0);
  EXPECT_TRUE(q->Close());
}

TEST(SQLiteQueueTest, OrderIsByWriteTimeThenId) {
  TempDir dir;
  const std::string path = dir.File("q.db");
  {
    auto q = Open(TestConfig(path));
    EnqueueRange(*q, 0, 4);
    EXPECT_TRUE(q->Close());
  }
  // Rows written under a clock that went back: enqueued_at decides, and the
  // id breaks ties within a second.
  RawDb raw(path);
  const std::string timeIndex = "SELECT sql FROM sqlite_master WHERE name='idx_queue_entries_enqueued_at'";
  // Written in id order by this store: fresh rows stay out of the time index.
  EXPECT_NE(raw.One(timeIndex).find("WHERE retries > 0"), std::string::npos) << raw.One(timeIndex);
  raw.Exec("UPDATE queue_entries SET enqueued_at='2024-01-01 00:00:02' WHERE id=1");
  raw.Exec("UPDATE queue_entries SET enqueued_at='2024-01-01 00:00:01' WHERE id IN (2, 4)");
  raw.Exec("UPDATE queue_entries SET enqueued_at='2024-01-01 00:00:03' WHERE id=3");
  auto q = Open(TestConfig(path));
  EXPECT_EQ(raw.One(timeIndex).find("WHERE"), std::string::npos) << "out of order needs the whole index";
  ASSERT_TRUE(q->Enqueue(MakeEnvelope(99)));  // written now, so after all of them
  auto got = q->Dequeue(10);
  ASSERT_TRUE(got);
  EXPECT_EQ(Ids(*got), (std::vector<int64_t>{2, 4, 1, 3, 5}));
  EXPECT_TRUE(q->Close());
}

TEST(SQLiteQueueTest, AckDeletesAndReleaseGivesBack) {
  TempDir dir;
  const std::string path = dir.File("q.db");
  auto q = Open(TestConfig(path));
  RawDb raw(path);
  EnqueueRange(*q, 0, 6);

  auto batch = q->Dequeue(4);
  ASSERT_TRUE(batch);
  ASSERT_EQ(Seqs(*batch), Range(0, 4));
  EXPECT_EQ(raw.Count(), 6) << "taking must not delete";
  EXPECT_EQ(q->Size(), 2);

  // 0 delivered; 1 and 2 failed and wait an hour; 3 failed and may go at once.
  std::vector<int64_t> delivered{(*batch)[0].QueueID};
  ASSERT_TRUE(q->Ack(delivered));
  EXPECT_EQ(raw.Count(), 5);
  std::vector<models::LogEnvelope> later{(*batch)[1], (*batch)[2]};
  for (auto& e : later) e.Retries = 2;
  ASSERT_TRUE(q->Release(later, platform::Now() + std::chrono::hours(1)));
  std::vector<models::LogEnvelope> now{(*batch)[3]};
  now[0].Retries = 1;
  ASSERT_TRUE(q->Release(now, platform::Now()));
  EXPECT_EQ(raw.One("SELECT group_concat(retries) FROM (SELECT retries FROM queue_entries ORDER BY id)"),
            "2,2,1,0,0");
  EXPECT_EQ(q->Size(), 5);

  // The due row comes back first (it is older), then the rest in order; the
  // waiting ones are held back.
  auto next = q->Dequeue(10);
  ASSERT_TRUE(next);
  EXPECT_EQ(Seqs(*next), (std::vector<int64_t>{3, 4, 5}));
  EXPECT_EQ((*next)[0].Retries, 1);

  // Giving back a row that is not taken, or acknowledging one that is gone,
  // changes nothing.
  ASSERT_TRUE(q->Release(later, platform::Now()));
  std::vector<int64_t> gone{(*batch)[0].QueueID, 12345};
  ASSERT_TRUE(q->Ack(gone));
  EXPECT_EQ(raw.Count(), 5);
  auto none = q->Dequeue(10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(q->Size(), 2);
  EXPECT_TRUE(q->Close());
}

// Acknowledged ids are deleted in runs; a run must never reach a row that was
// not acknowledged, whatever the order or repetition of the ids given.
TEST(SQLiteQueueTest, AckWithGapsDeletesOnlyTheGivenRows) {
  TempDir dir;
  const std::string path = dir.File("q.db");
  auto q = Open(TestConfig(path));
  RawDb raw(path);
  EnqueueRange(*q, 0, 8);
  auto batch = q->Dequeue(8);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 8u);
  auto id = [&](size_t i) { return (*batch)[i].QueueID; };
  std::vector<int64_t> acked{id(5), id(0), id(1), id(7), id(0), id(3)};
  ASSERT_TRUE(q->Ack(acked));
  EXPECT_EQ(raw.One("SELECT group_concat(id) FROM (SELECT id FROM queue_entries ORDER BY id)"),
            fmt::format("{},{},{}", id(2), id(4), id(6)));
  EXPECT_TRUE(q->Close());
}

TEST(SQLiteQueueTest, DequeueWithContextWakesOnWorkAndEndsWithContext) {
  TempDir dir;
  auto q = Open(TestConfig(dir.File("q.db")));

  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  auto waiting = std::async(std::launch::async, [&, c = ctx] { return q->DequeueWithContext(c, 10); });
  ASSERT_TRUE(q->Enqueue(MakeEnvelope(1)));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto got = waiting.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(Seqs(*got), std::vector<int64_t>{1});

  // A row given back with a short wait is taken once the wait is over.
  ASSERT_TRUE(q->Release(*got, platform::Now() + std::chrono::milliseconds(50)));
  auto again = q->DequeueWithContext(ctx, 10);
  ASSERT_TRUE(again);
  EXPECT_EQ(Seqs(*again), std::vector<int64_t>{1});

  auto blocked = std::async(std::launch::async, [&, c = ctx] { return q->DequeueWithContext(c, 10); });
  cancel();
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto res = blocked.get();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(platform::ErrCanceled()));

  auto [short_ctx, short_cancel] =
      platform::Context::WithTimeout(platform::Context::Background(), std::chrono::milliseconds(150));
  auto timed = q->DequeueWithContext(short_ctx, 10);
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().Is(platform::ErrDeadlineExceeded()));
  short_cancel();
  EXPECT_TRUE(q->Close());
}

TEST(SQLiteQueueTest, RetentionRemovesOnlyOldRows) {
  TempDir dir;
  const std::string path = dir.File("q.db");
  auto cfg = TestConfig(path);
  cfg.SQLite->RetentionTime = std::chrono::hours(24);
  auto q = Open(cfg);
  EnqueueRange(*q, 0, 4);
  RawDb raw(path);
  raw.Exec("UPDATE queue_entries SET enqueued_at='2001-01-01 00:00:00' WHERE id IN (1, 2)");

  // One old row is taken when retention runs; it must not linger in the count.
  auto taken = q->Dequeue(1);
  ASSERT_TRUE(taken);
  ASSERT_EQ(Seqs(*taken), std::vector<int64_t>{0});

  auto removed = q->RunRetention();
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 2);
  EXPECT_EQ(q->GetStats().RetentionRemoved, 2);
  EXPECT_EQ(raw.Count(), 2);
  EXPECT_EQ(q->Size(), 2);
  auto rest = q->Dequeue(10);
  ASSERT_TRUE(rest);
  EXPECT_EQ(Seqs(*rest), Range(2, 4));
  EXPECT_TRUE(q->Close());
}

TEST(SQLiteQueueTest, RetentionTaskRunsOnItsInterval) {
  TempDir dir;
  const std::string path = dir.File("q.db");
  auto cfg = TestConfig(path);
  cfg.SQLite->CleanupInterval = std::chrono::milliseconds(20);
  auto q = Open(cfg);
  EnqueueRange(*q, 0, 2);
  RawDb raw(path);
  raw.Exec("UPDATE queue_entries SET enqueued_at='2001-01-01 00:00:00' WHERE id=1");
  EXPECT_TRUE(WaitUntil([&] { return raw.Count() == 1; }));
  EXPECT_EQ(q->Size(), 1);
  EXPECT_TRUE(q->Close());
}

TEST(SQLiteQueueTest, ReopenKeepsEverythingNotAcknowledged) {
  TempDir dir;
  const std::string path = dir.File("q.db");
  {
    auto q = Open(TestConfig(path));
    EnqueueRange(*q, 0, 6);
    auto batch = q->Dequeue(4);
    ASSERT_TRUE(batch);
    std::vector<int64_t> acked{(*batch)[1].QueueID};
    ASSERT_TRUE(q->Ack(acked));
    std::vector<models::LogEnvelope> back{(*batch)[2]};
    back[0].Retries = 5;
    ASSERT_TRUE(q->Release(back, platform::Now() + std::chrono::hours(1)));
    EXPECT_TRUE(q->Close());
    EXPECT_TRUE(q->Close()) << "a second Close is no error";
    auto st = q->Enqueue(MakeEnvelope(100));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "queue is closed");
    EXPECT_EQ(q->Size(), 0);
    EXPECT_FALSE(q->Dequeue(1));
  }
  auto q = Open(TestConfig(path));
  // Taken and given-back rows are all takeable again after the restart.
  EXPECT_EQ(q->Size(), 5);
  auto all = q->Dequeue(10);
  ASSERT_TRUE(all);
  EXPECT_EQ(Seqs(*all), (std::vector<int64_t>{0, 2, 3, 4, 5}));
  EXPECT_EQ((*all)[1].Retries, 5);
  // New rows go behind the old ones.
  ASSERT_TRUE(q->Enqueue(MakeEnvelope(6)));
  auto more = q->Dequeue(10);
  ASSERT_TRUE(more);
  EXPECT_EQ(Seqs(*more), std::vector<int64_t>{6});
  EXPECT_GT((*more)[0].QueueID, (*all).back().QueueID);
  EXPECT_TRUE(q->Close());
}

TEST(SQLiteQueueTest, ProducersAndConsumerTogetherDeliverEachEnvelopeOnce) {
  TempDir dir;
  auto q = Open(TestConfig(dir.File("q.db")));
  constexpr int kProducers = 8;
  constexpr int kEach = 300;
  std::atomic<int> done_producers{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(q->Enqueue(MakeEnvelope(p * kEach + i)));
      done_producers++;
    });
  }
  std::multiset<int64_t> seen;
  int round = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    bool producers_done = done_producers.load() == kProducers;
    auto got = q->Dequeue(50);
    ASSERT_TRUE(got);
    if (got->empty() && producers_done) break;
    // Every third batch "fails" once and is given back for a retry.
    if (++round % 3 == 0) {
      ASSERT_TRUE(q->Release(*got, platform::Now()));
      continue;
    }
    for (int64_t s : Seqs(*got)) seen.insert(s);
    auto ids = Ids(*got);
    ASSERT_TRUE(q->Ack(ids));
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(seen.size(), size_t(kProducers) * kEach);
  EXPECT_EQ(std::set<int64_t>(seen.begin(), seen.end()).size(), seen.size()) << "an envelope was taken twice";
  EXPECT_EQ(q->Size(), 0);
  EXPECT_EQ(RawDb(dir.File("q.db")).Count(), 0);
  EXPECT_TRUE(q->Close());
}

// A drained backlog must not leave the file at its peak size: once the queue
// is small again its free pages go back to the file system.
TEST(SQLiteQueueTest, DrainedBacklogGivesItsPagesBack) {
  TempDir dir;
  const std::string path = dir.File("q.db");
  {
    auto q = Open(TestConfig(path));
    std::vector<models::LogEnvelope> batch;
    for (int64_t i = 0; i < 1000; ++i) {
      batch.push_back(MakeEnvelope(i));
      batch.back().Payload.resize(1024, 0x5A);
    }
    for (int round = 0; round < 20; ++round) ASSERT_TRUE(q->EnqueueBatch(batch));
    EXPECT_TRUE(q->Close());  // copies the journal back: the file is at its peak
  }
  const auto peak = std::filesystem::file_size(path);
  ASSERT_GT(peak, 20u << 20);

  auto q = Open(TestConfig(path));
  for (;;) {
    auto got = q->Dequeue(1000);
    ASSERT_TRUE(got);
    if (got->empty()) break;
    ASSERT_TRUE(q->Ack(Ids(*got)));
  }
  EXPECT_TRUE(WaitUntil([&] { return std::filesystem::file_size(path) < peak / 4; }))
      << "file still " << std::filesystem::file_size(path) << " bytes of " << peak;
  EXPECT_TRUE(q->Close());
}

// One key makes the table refuse its row; another makes the commit fail (a
// deferred foreign key), so the whole transaction rolls back.
void AddFaultTriggers(RawDb& raw) {
  raw.Exec(
      "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE child (pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
      "CREATE TRIGGER refuse BEFORE INSERT ON queue_entries WHEN NEW.key_id = 'refused' "
      "BEGIN SELECT RAISE(ABORT, 'row refused'); END;"
      "CREATE TRIGGER fail_commit AFTER INSERT ON queue_entries WHEN NEW.key_id = 'fail-commit' "
      "BEGIN INSERT INTO child VALUES (1); END;");
}

// Every take, interleaved with all that changes the rows (give-back,
// retention, Clear, refused and rolled-back writes, an acknowledgement ahead
// of the take, a long backlog, a restart), hands out what the rows in the
// file say, checked against a model.
TEST(SQLiteQueueTest, TakesStayExactWhateverChangesTheRows) {
  enum Op { Put, Take, Ack, Release, ReleaseLater, Clear, Expire, Refuse, FailCommit, AckNewest, Restart };
  struct Step {
    Op op;
    int n = 0;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"steady flow", {{Put, 10}, {Take, 4}, {Ack}, {Take, 10}, {Ack}, {Put, 5}, {Take, 10}, {Ack}}},
      {"given-back rows come first", {{Put, 10}, {Take, 3}, {Release}, {Put, 2}, {Take, 5}, {Ack}, {Take, 20}}},
      {"given back for later", {{Put, 10}, {Take, 3}, {ReleaseLater}, {Take, 20}, {Put, 3}, {Take, 20}}},
      {"clear", {{Put, 10}, {Clear}, {Put, 4}, {Take, 2}, {Put, 2}, {Take, 10}, {Take, 3}, {Clear}, {Take, 5}}},
      {"retention", {{Put, 10}, {Take, 3}, {Expire}, {Take, 10}, {Put, 4}, {Take, 10}}},
      {"refused batch", {{Put, 5}, {Refuse, 40}, {Put, 3}, {Take, 20}, {Refuse, 3}, {Put, 2}, {Take, 5}}},
      {"commit rolled back", {{Put, 5}, {FailCommit, 40}, {Put, 3}, {Take, 20}, {FailCommit, 1}, {Put, 2}, {Take, 5}}},
      {"acknowledged before taken", {{Put, 10}, {Take, 3}, {AckNewest}, {Take, 20}, {Put, 2}, {Take, 20}}},
      {"long backlog", {{Put, 70000}, {Take, 1000}, {Take, 100000}, {Put, 10}, {Take, 100}}},
      {"restart", {{Put, 10}, {Take, 3}, {Release}, {Take, 1}, {Restart}, {Take, 20}, {Put, 3}, {Take, 20}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("q.db");
    const auto cfg = TestConfig(path);
    {
      auto q = Open(cfg);
      EXPECT_TRUE(q->Close());
    }
    RawDb raw(path);
    AddFaultTriggers(raw);
    auto q = Open(cfg);
    enum State { Untaken, Taken, Due, Later };
    std::vector<std::pair<int64_t, State>> rows;  // the model: seq and state, in id order
    std::vector<models::LogEnvelope> last;
    int64_t seq = 0;
    auto put = [&](int n, const char* badKey) {
      for (int done = 0; done < n;) {
        const int k = std::min(1000, n - done);
        std::vector<models::LogEnvelope> batch;
        for (int i = 0; i < k; ++i) batch.push_back(MakeEnvelope(seq++));
        if (badKey != nullptr) batch[static_cast<size_t>(k / 2)].KeyID = badKey;
        auto st = q->EnqueueBatch(batch);
        ASSERT_EQ(st.has_value(), badKey == nullptr);
        if (badKey == nullptr) {
          for (const auto& e : batch) rows.emplace_back(testing::SeqOf(e), Untaken);
        }
        done += k;
      }
    };
    auto give = [&](State to) {
      ASSERT_TRUE(q->Release(last, to == Due ? platform::Now() : platform::Now() + std::chrono::hours(1)));
      for (const auto& e : last) {
        for (auto& r : rows) {
          if (r.first == testing::SeqOf(e)) r.second = to;
        }
      }
    };
    for (const auto& step : c.steps) {
      switch (step.op) {
        case Put: put(step.n, nullptr); break;
        case Refuse: put(step.n, "refused"); break;
        case FailCommit: put(step.n, "fail-commit"); break;
        case Take: {
          std::vector<int64_t> want;
          for (State from : {Due, Untaken}) {
            for (auto& r : rows) {
              if (r.second == from && static_cast<int>(want.size()) < step.n) {
                want.push_back(r.first);
                r.second = Taken;
              }
            }
          }
          auto got = q->Dequeue(step.n);
          ASSERT_TRUE(got);
          ASSERT_EQ(Seqs(*got), want);
          last = std::move(*got);
          break;
        }
        case Ack:
          ASSERT_TRUE(q->Ack(Ids(last)));
          std::erase_if(rows, [&](const auto& r) {
            return std::any_of(last.begin(), last.end(), [&](const auto& e) { return testing::SeqOf(e) == r.first; });
          });
          break;
        case Release: give(Due); break;
        case ReleaseLater: give(Later); break;
        case Clear:
          ASSERT_TRUE(q->Clear());
          rows.clear();
          break;
        case Expire:
          raw.Exec("UPDATE queue_entries SET enqueued_at = '2000-01-01 00:00:00'");
          ASSERT_EQ(q->RunRetention().value_or(-1), static_cast<int64_t>(rows.size()));
          rows.clear();
          break;
        case AckNewest: {
          const std::vector<int64_t> newest{std::stoll(raw.One("SELECT MAX(id) FROM queue_entries"))};
          ASSERT_TRUE(q->Ack(newest));
          rows.pop_back();
          break;
        }
        case Restart:
          ASSERT_TRUE(q->Close());
          q = Open(cfg);
          for (auto& r : rows) r.second = Untaken;
          break;
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_TRUE(q->Close());
  }
}

// Producers share transactions in which some batches are refused (after
// part of them was written) or whole commits fail: the consumer, served from
// while it keeps up, gets every committed row once and nothing else.
TEST(SQLiteQueueTest, SharedTransactionsWithFailuresHandOutOnlyCommittedRows) {
  TempDir dir;
  const std::string path = dir.File("q.db");
  Open(TestConfig(path))->Close();
  {
    RawDb raw(path);
    AddFaultTriggers(raw);
  }
  auto q = Open(TestConfig(path));
  constexpr int kProducers = 6, kBatches = 40, kRows = 40;
  std::mutex mu;
  std::set<int64_t> committed;
  std::atomic<int> running{kProducers};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int b = 0; b < kBatches; ++b) {
        const int64_t base = (int64_t{p} * kBatches + b) * kRows;
        std::vector<models::LogEnvelope> batch;
        for (int64_t i = 0; i < kRows; ++i) batch.push_back(MakeEnvelope(base + i));
        // Past the first statement of 32 rows, so part of the batch is written before it fails.
        const char* bad[] = {nullptr, "refused", nullptr, "fail-commit"};
        if (const char* key = bad[(p + b) % 4]) batch[35].KeyID = key;
        if (q->EnqueueBatch(batch)) {
          std::lock_guard lk(mu);
          for (int64_t i = 0; i < kRows; ++i) committed.insert(base + i);
        }
      }
      running--;
    });
  }
  std::multiset<int64_t> seen;
  for (;;) {
    const bool last = running.load() == 0;
    auto got = q->Dequeue(100);
    ASSERT_TRUE(got);
    for (int64_t s : Seqs(*got)) seen.insert(s);
    ASSERT_TRUE(q->Ack(Ids(*got)));
    if (last && got->empty()) break;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(std::set<int64_t>(seen.begin(), seen.end()), committed);
  EXPECT_EQ(seen.size(), committed.size()) << "a row was handed out twice";
  EXPECT_TRUE(q->Close());
}

// Producers writing while the consumer gives batches back, falls far behind
// and expires what is stored: no row is handed out while it is still taken,
// after its acknowledgement or after it expired, rows new to the consumer
// come in id order, and every row is acknowledged or expired.
TEST(SQLiteQueueTest, BusyProducersAndAWanderingConsumerLoseNothing) {
  TempDir dir;
  const std::string path = dir.File("q.db");
  auto q = Open(TestConfig(path));
  RawDb raw(path);
  constexpr int kProducers = 4, kEach = 6000;
  std::atomic<int64_t> written{0};
  std::atomic<int> running{kProducers};
  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0, b = 0; i < kEach; ++b) {
        const int n = std::min(kEach - i, 1 + (i * 7 + p * 13) % 97);  // single rows and batches
        std::vector<models::LogEnvelope> batch;
        for (int k = 0; k < n; ++k) batch.push_back(MakeEnvelope(int64_t{p} * kEach + i + k));
        // Now and then a time past the year 9999, which the file does not
        // hold exactly; the row is handed out all the same.
        if (p == 0 && b % 8 == 7) batch.front().Timestamp = platform::Time::FromUnix(253402300800, 0);
        EXPECT_TRUE(q->EnqueueBatch(batch));
        written += n;
        i += n;
      }
      running--;
    });
  }
  std::set<int64_t> seen, held, acked, expired;  // by payload
  int64_t lastNewId = 0;
  for (int round = 0;; ++round) {
    const bool last = running.load() == 0;
    if (round % 40 == 39) {
      // Far behind: the producers get a few thousand rows ahead.
      const int64_t until = written.load() + 3000;
      while (running.load() > 0 && written.load() < until) std::this_thread::yield();
    }
    if (round % 60 == 30) {
      // Ages the rows stored now (taken ones too), so the pass removes exactly those.
      std::vector<int64_t> aged;
      raw.Exec("BEGIN IMMEDIATE");
      for (const auto& row : raw.Query("SELECT payload FROM queue_entries")) aged.push_back(std::stoll(row[0].substr(4)));
      raw.Exec("UPDATE queue_entries SET enqueued_at = '2000-01-01 00:00:00'");
      raw.Exec("COMMIT");
      ASSERT_EQ(q->RunRetention().value_or(-1), static_cast<int64_t>(aged.size()));
      expired.insert(aged.begin(), aged.end());
    }
    auto got = q->Dequeue(1 + round % 200);
    ASSERT_TRUE(got);
    const int64_t before = lastNewId;
    int64_t newRows = 0;
    for (const auto& e : *got) {
      const int64_t s = testing::SeqOf(e);
      ASSERT_FALSE(acked.contains(s) || expired.contains(s)) << "row " << s << " handed out after it was removed";
      ASSERT_TRUE(held.insert(s).second) << "row " << s << " handed out while still taken";
      if (seen.insert(s).second) {
        ASSERT_GT(e.QueueID, lastNewId) << "row " << s << " handed out after a newer one";
        lastNewId = e.QueueID;
        ++newRows;
      }
    }
    // The new rows are every stored row up to the newest of them: none was passed over.
    ASSERT_EQ(raw.One(fmt::format("SELECT COUNT(*) FROM queue_entries WHERE id > {} AND id <= {}", before, lastNewId)),
              std::to_string(newRows));
    if (last && got->empty()) break;
    if (round % 5 == 0) {
      ASSERT_TRUE(q->Release(*got, platform::Now()));
    } else {
      ASSERT_TRUE(q->Ack(Ids(*got)));
      for (int64_t s : Seqs(*got)) acked.insert(s);
    }
    for (int64_t s : Seqs(*got)) held.erase(s);
  }
  for (auto& t : producers) t.join();
  for (int64_t s = 0; s < int64_t{kProducers} * kEach; ++s) {
    ASSERT_TRUE(acked.contains(s) || expired.contains(s)) << "row " << s << " neither acknowledged nor expired";
  }
  EXPECT_GT(expired.size(), 0u);
  EXPECT_EQ(raw.Count(), 0);
  EXPECT_TRUE(q->Close());
}

TEST(SQLiteQueueTest, ClearEmptiesTableAndTakeMarks) {
  TempDir dir;
  auto q = Open(TestConfig(dir.File("q.db")));
  EnqueueRange(*q, 0, 5);
  ASSERT_TRUE(q->Dequeue(2));
  ASSERT_TRUE(q->Clear());
  EXPECT_EQ(q->Size(), 0);
  EnqueueRange(*q, 10, 12);
  auto got = q->Dequeue(10);
  ASSERT_TRUE(got);
  EXPECT_EQ(Seqs(*got), Range(10, 12));
  auto stats = q->GetStats();
  EXPECT_EQ(stats.EnqueueCount, 7);
  EXPECT_EQ(stats.DequeueCount, 4);
  EXPECT_GT(stats.DiskUsage, 0);
  EXPECT_TRUE(q->Close());
}

TEST(SQLiteQueueMigrationTest, OldTextTableIsKeptAside) {
  TempDir dir;
  const std::string path = dir.File("q.db");
  {
    RawDb raw(path);
    raw.Exec(
        "CREATE TABLE queue_entries (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp DATETIME, entry_type INTEGER, "
        "payload_type INTEGER, payload TEXT NOT NULL, nonce TEXT, key_id TEXT, retries INTEGER DEFAULT 0, "
        "created_at DATETIME, enqueued_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
        "CREATE INDEX idx_queue_entries_enqueued_at ON queue_entries(enqueued_at);"
        "INSERT INTO queue_entries (payload, key_id) VALUES ('a', 'k'), ('b', 'k'), ('c', 'k');");
  }
  auto q = Open(TestConfig(path));
  ASSERT_TRUE(q);
  RawDb raw(path);
  EXPECT_EQ(raw.One("SELECT type FROM pragma_table_info('queue_entries') WHERE name='payload'"), "BLOB");
  auto aside = raw.One("SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 'queue_entries_text_%'");
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(raw.Count(aside), 3) << "old rows are kept, not dropped";
  EXPECT_EQ(raw.One("SELECT tbl_name FROM sqlite_master WHERE name='idx_queue_entries_enqueued_at'"),
            "queue_entries");
  EXPECT_EQ(q->Size(), 0);
  ASSERT_TRUE(q->Enqueue(MakeEnvelope(1)));
  EXPECT_EQ(q->Size(), 1);
  EXPECT_TRUE(q->Close());

  // A second open finds the new layout and leaves everything as it is.
  auto again = Open(TestConfig(path));
  EXPECT_EQ(again->Size(), 1);
  EXPECT_EQ(raw.Count(aside), 3);
  EXPECT_TRUE(again->Close());
}

// A store made while the retries and key_id indexes covered every row: the
// open rebuilds them as partial indexes, keeps the rows, and a row given
// back after a failed delivery is then found through them.
TEST(SQLiteQueueMigrationTest, FullIndexesBecomePartial) {
  TempDir dir;
  const std::string path = dir.File("q.db");
  {
    auto q = Open(TestConfig(path));
    ASSERT_TRUE(q);
    EnqueueRange(*q, 0, 3);
    EXPECT_TRUE(q->Close());
    RawDb raw(path);
    raw.Exec(
        "DROP INDEX idx_queue_entries_retries; DROP INDEX idx_queue_entries_key_id;"
        "CREATE INDEX idx_queue_entries_retries ON queue_entries(retries);"
        "CREATE INDEX idx_queue_entries_key_id ON queue_entries(key_id);");
  }
  auto q = Open(TestConfig(path));
  ASSERT_TRUE(q);
  RawDb raw(path);
  for (const char* ix : {"idx_queue_entries_retries", "idx_queue_entries_key_id"}) {
    EXPECT_NE(raw.One(std::string("SELECT sql FROM sqlite_master WHERE name='") + ix + "'").find("WHERE retries > 0"),
              std::string::npos)
        << ix;
  }
  EXPECT_EQ(q->Size(), 3);
  auto taken = q->Dequeue(1);
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 1u);
  (*taken)[0].Retries = 1;
  ASSERT_TRUE(q->Release(*taken, platform::Now()));
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM queue_entries INDEXED BY idx_queue_entries_retries WHERE retries > 0"), "1");
  EXPECT_TRUE(q->Close());
}

// A file that is not a database is no reason to stay down: it is set aside
// under a new name, untouched, and the store starts with a fresh file.
TEST(SQLiteQueueTest, OpenSetsAsideAFileThatIsNotADatabase) {
  TempDir dir;
  const std::string path = dir.File("junk.db");
  const std::string junk(8192, 'x');
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  auto q = NewSQLiteQueue(TestConfig(path));
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ((*q)->Size(), 0);
  ASSERT_TRUE((*q)->Enqueue(MakeEnvelope(1)));
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const auto name = e.path().filename().string();
    if (name.rfind("junk.db.damaged-", 0) != 0 || name.ends_with("-wal") || name.ends_with("-shm")) continue;
    ++aside;
    EXPECT_EQ(std::filesystem::file_size(e.path()), junk.size());
  }
  EXPECT_EQ(aside, 1);
  EXPECT_TRUE((*q)->Close());
}

}  // namespace
}  // namespace vembrio::queue
