// The store under faults of its files: a damaged file, a file or folder it
// cannot write, a full file system, and the modes its files are made with.
//
// Full and read-only file systems are real ones (a small tmpfs, a read-only
// bind mount) in a mount namespace of the test's own; where the machine does
// not allow that, those cases are skipped and the stand-in probe of free
// space covers the refusal.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "agent/shared/queue/frame_write_vfs.hpp"
#include "agent/shared/queue/queue_file.hpp"
#include "agent/shared/queue/queue_test_util.hpp"
#include "agent/shared/queue/sqlite_queue.hpp"

namespace vembrio::queue {
namespace {

using testing::Ids;
using testing::MakeEnvelope;
using testing::RawDb;
using testing::SeqOf;
using testing::Seqs;
using testing::TempDir;
using testing::TestConfig;
using testing::WaitUntil;

// A mount namespace of this test process alone, so mounts vanish with it.
// Must run before the test starts any thread.
bool PrivateMounts() {
  static const bool ok = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return ok;
}

bool MountTmpfs(const std::string& dir, const std::string& size) {
  return PrivateMounts() && ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
}

// A tmpfs of `size` mounted at a new folder inside `dir`, named by the result;
// empty when nothing can be mounted here.
std::string SmallDisk(const TempDir& dir, const std::string& size) {
  const std::string mnt = dir.File("small");
  std::filesystem::create_directory(mnt);
  return MountTmpfs(mnt, size) ? mnt : std::string();
}

constexpr const char* kNoSmallDisk = "cannot mount a small tmpfs here (needs root and a mount namespace)";

bool MountReadOnly(const std::string& path) {
  return PrivateMounts() && ::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

void Fill(Queue& q, int64_t from, int64_t to, size_t payload = 0) {
  std::vector<models::LogEnvelope> batch;
  for (int64_t i = from; i < to; ++i) {
    batch.push_back(MakeEnvelope(i));
    if (payload > 0) batch.back().Payload.resize(payload, 0x5A);
    if (batch.size() == 500 || i + 1 == to) {
      ASSERT_TRUE(q.EnqueueBatch(batch));
      batch.clear();
    }
  }
}

void Overwrite(const std::string& path, int64_t offset, size_t len) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::string junk(len, '\xEE');
  ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), offset), static_cast<ssize_t>(len));
  ::close(fd);
}

std::vector<std::string> AsideFiles(const TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    auto name = e.path().filename().string();
    if (name.find(".damaged-") != std::string::npos && !name.ends_with("-wal") && !name.ends_with("-shm")) {
      out.push_back(name);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A damaged file is set aside (never deleted) and every row that can still be
// read goes into a fresh queue, which then takes and delivers as usual.
TEST(QueueFaultsTest, DamagedFileIsSetAsideAndItsReadableRowsKept) {
  constexpr int64_t kRows = 3000;
  struct Case {
    const char* name;
    // Damages the closed file; returns how many rows must survive at least
    // and at most.
    std::function<std::pair<int64_t, int64_t>(const std::string& path)> damage;
  };
  const Case cases[] = {
      {"free page", [](const std::string& path) {
         // The first free-list trunk page is named at offset 32 of the header.
         std::ifstream in(path, std::ios::binary);
         unsigned char hdr[36];
         in.read(reinterpret_cast<char*>(hdr), sizeof hdr);
         const int64_t page = (int64_t{hdr[32]} << 24) | (hdr[33] << 16) | (hdr[34] << 8) | hdr[35];
         EXPECT_GT(page, 1);
         Overwrite(path, (page - 1) * 4096, 4096);
         return std::pair<int64_t, int64_t>{kRows / 2, kRows / 2};
       }},
      {"table leaf page", [](const std::string& path) {
         RawDb raw(path);
         auto leaves = raw.Query(
             "SELECT pageno FROM dbstat WHERE name = 'queue_entries' AND pagetype = 'leaf' ORDER BY pageno");
         EXPECT_GT(leaves.size(), 10u);
         const int64_t page = std::stoll(leaves[leaves.size() / 2][0]);
         Overwrite(path, (page - 1) * 4096, 4096);
         return std::pair<int64_t, int64_t>{kRows / 2 - 200, kRows / 2 - 1};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("q.db");
    {
      auto q = NewSQLiteQueue(TestConfig(path));
      ASSERT_TRUE(q);
      Fill(**q, 0, kRows, 200);
      // Half delivered: their pages are free now.
      auto got = (*q)->Dequeue(static_cast<int>(kRows / 2));
      ASSERT_TRUE(got);
      ASSERT_TRUE((*q)->Ack(Ids(*got)));
      ASSERT_TRUE((*q)->Close());
    }
    const auto before = std::filesystem::file_size(path);
    auto [least, most] = c.damage(path);

    auto q = NewSQLiteQueue(TestConfig(path));
    ASSERT_TRUE(q) << q.error().Message();
    auto aside = AsideFiles(dir);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].rfind("q.db.damaged-", 0), 0u) << aside[0];
    EXPECT_EQ(std::filesystem::file_size(dir.File(aside[0])), before) << "set aside as found";

    const int64_t size = (*q)->Size();
    EXPECT_GE(size, least);
    EXPECT_LE(size, most);
    // Saved rows keep their order, and the fresh queue takes new ones.
    auto rows = (*q)->Dequeue(static_cast<int>(kRows));
    ASSERT_TRUE(rows);
    auto seqs = Seqs(*rows);
    EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
    ASSERT_FALSE(seqs.empty());
    EXPECT_EQ(seqs.back(), kRows - 1);
    ASSERT_TRUE((*q)->Enqueue(MakeEnvelope(kRows)));
    ASSERT_TRUE((*q)->Close());

    // The fresh file is whole: the next open sets nothing aside.
    auto again = NewSQLiteQueue(TestConfig(path));
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->Size(), size + 1);
    EXPECT_EQ(AsideFiles(dir).size(), 1u);
  }
}

// A queue that cannot be written is refused at open with a clear error, never
// opened to refuse every entry. Tests run as root, which file modes do not
// stop, so the file system is made read-only.
TEST(QueueFaultsTest, UnwritableFileOrFolderIsRefusedAtOpen) {
  struct Case {
    const char* name;
    const char* subject;  // what is made read-only: "folder" or "file"
    const char* message;
  };
  const Case cases[] = {
      {"read-only folder", "folder", "queue folder "},
      {"read-only file", "file", "queue file "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string folder = dir.File("data");
    std::filesystem::create_directory(folder);
    const std::string path = folder + "/q.db";
    {
      auto q = NewSQLiteQueue(TestConfig(path));
      ASSERT_TRUE(q);
      ASSERT_TRUE((*q)->Enqueue(MakeEnvelope(1)));
      ASSERT_TRUE((*q)->Close());
    }
    if (!MountReadOnly(std::string(c.subject) == "folder" ? folder : path)) {
      GTEST_SKIP() << "cannot make a read-only bind mount here (needs root and a mount namespace)";
    }
    auto q = NewSQLiteQueue(TestConfig(path));
    ASSERT_FALSE(q) << "a queue that cannot be written must not open";
    EXPECT_EQ(q.error().Message().rfind(c.message, 0), 0u) << q.error().Message();
    EXPECT_NE(q.error().Message().find("is not writable"), std::string::npos) << q.error().Message();
    ::umount2((std::string(c.subject) == "folder" ? folder : path).c_str(), MNT_DETACH);
  }
}

// One file, one queue at a time: a second open waits for the first to close
// and fails, naming the holder, when it does not within the wait.
TEST(QueueFaultsTest, SecondOpenOfTheSameFileWaitsForTheFirst) {
  TempDir dir;
  auto cfg = TestConfig(dir.File("q.db"));
  cfg.SQLite->LockWait = std::chrono::milliseconds(100);
  auto q = NewSQLiteQueue(cfg);
  ASSERT_TRUE(q);
  auto second = NewSQLiteQueue(cfg);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            "queue file is in use: " + dir.File("q.db") + ".lock is held by process " + std::to_string(::getpid()));
  ASSERT_TRUE((*q)->Close());
  EXPECT_TRUE(NewSQLiteQueue(cfg)) << "free once the first is closed";
}

// The database and its journal files are the owner's alone, whatever the
// umask, and an older file that others could read is narrowed.
TEST(QueueFaultsTest, FilesAreMadeForTheOwnerOnly) {
  TempDir dir;
  const std::string path = dir.File("q.db");
  const mode_t old = ::umask(0);
  auto q = NewSQLiteQueue(TestConfig(path));
  ::umask(old);
  ASSERT_TRUE(q);
  ASSERT_TRUE((*q)->Enqueue(MakeEnvelope(1)));
  for (const std::string& f : {path, path + "-wal", path + "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  ASSERT_TRUE((*q)->Close());

  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto again = NewSQLiteQueue(TestConfig(path));
  ASSERT_TRUE(again);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Below the reserve new entries are refused with a clear reply while taking
// and acknowledging go on; once there is room again they are taken.
TEST(QueueFaultsTest, LowFreeSpaceRefusesNewEntriesUntilRoomReturns) {
  TempDir dir;
  auto cfg = TestConfig(dir.File("q.db"));
  std::atomic<int64_t> freeBytes{100 << 20};
  cfg.SQLite->FreeSpaceReserve = 8 << 20;
  cfg.SQLite->FreeSpaceProbe = [&](const std::string&) -> platform::Result<FreeSpace> {
    return FreeSpace{freeBytes.load(), 1 << 30};
  };
  auto q = NewSQLiteQueue(cfg);
  ASSERT_TRUE(q);
  Fill(**q, 0, 10);

  freeBytes = 4 << 20;
  platform::Status refused;
  int64_t taken = 10;  // until the next look at the free space
  ASSERT_TRUE(WaitUntil([&] {
    refused = (*q)->Enqueue(MakeEnvelope(100));
    if (refused) ++taken;
    return !refused;
  }));
  EXPECT_TRUE(refused.error().Is(ErrLowDiskSpace())) << refused.error().Message();
  // The room named is the file system's 4 MiB plus what the journal holds
  // for reuse (a few pages).
  EXPECT_TRUE(std::regex_match(refused.error().Message(),
                               std::regex("disk space low: 4\\.[0-9] MiB free in " + dir.path().string() +
                                          ", below the queue's reserve of 8\\.0 MiB")))
      << refused.error().Message();
  EXPECT_NE(refused.error().Message().find("reserve of 8.0 MiB"), std::string::npos) << refused.error().Message();
  EXPECT_EQ((*q)->Size(), taken);
  EXPECT_FALSE((*q)->Enqueue(MakeEnvelope(100))) << "refused until the next look";

  auto got = (*q)->Dequeue(5);
  ASSERT_TRUE(got);
  ASSERT_TRUE((*q)->Ack(Ids(*got)));
  EXPECT_EQ((*q)->Size(), taken - 5);

  freeBytes = 9 << 20;
  EXPECT_TRUE(WaitUntil([&] { return (*q)->Enqueue(MakeEnvelope(101)).has_value(); }));
  EXPECT_EQ((*q)->Size(), taken - 4);
}

// Pages freed inside the file by delivered rows take new rows without the
// file growing: they count as room, so a drained backlog is followed by new
// entries again although the file system itself has not got any emptier.
TEST(QueueFaultsTest, PagesFreedByDeliveredRowsCountAsRoom) {
  TempDir dir;
  auto cfg = TestConfig(dir.File("q.db"));
  cfg.SQLite->FreeSpaceReserve = 4 << 20;
  cfg.SQLite->FreeSpaceProbe = [](const std::string&) -> platform::Result<FreeSpace> {
    return FreeSpace{3 << 20, 1 << 30};
  };
  auto q = NewSQLiteQueue(cfg);
  ASSERT_TRUE(q);
  EXPECT_FALSE((*q)->Enqueue(MakeEnvelope(0))) << "3 MiB free, 4 MiB reserve";
  ASSERT_TRUE((*q)->Close());
  // Rows written behind the probe's back, then delivered: 2000 rows of 1 KiB.
  {
    auto raw = NewSQLiteQueue(TestConfig(dir.File("q.db")));
    ASSERT_TRUE(raw);
    Fill(**raw, 0, 2000, 1024);
    ASSERT_TRUE((*raw)->Close());
  }
  auto again = NewSQLiteQueue(cfg);
  ASSERT_TRUE(again);
  for (;;) {
    auto got = (*again)->Dequeue(500);
    ASSERT_TRUE(got);
    if (got->empty()) break;
    ASSERT_TRUE((*again)->Ack(Ids(*got)));
  }
  EXPECT_TRUE(WaitUntil([&] { return (*again)->Enqueue(MakeEnvelope(1)).has_value(); }));
}

// The reserve keeps room for the journal pages that deleting a full backlog
// writes (2 MiB), also where 1% of the file system would be less.
TEST(QueueFaultsTest, DefaultReserveIsOnePercentWithRoomForDeletes) {
  const struct {
    int64_t fs, reserve;
  } cases[] = {
      {int64_t{100} << 30, int64_t{64} << 20},          // 1% is over the 64 MiB cap
      {int64_t{1} << 30, (int64_t{1} << 30) / 100},     // 1%
      {int64_t{64} << 20, int64_t{2} << 20},            // 1% is below what deletes need
      {int64_t{8} << 20, int64_t{1} << 20},             // a tiny file system keeps an eighth
      {0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultFreeSpaceReserve(c.fs), c.reserve) << c.fs;
}

// On a file system that is really full, a delivered batch whose delete cannot
// commit is never handed out again, its delete is retried until room returns,
// and rows given back meanwhile can be taken again.
TEST(QueueFaultsTest, AckAndReleaseOnAFullDiskCarryOnOnceRoomReturns) {
  TempDir dir;
  const std::string mnt = SmallDisk(dir, "4m");
  if (mnt.empty()) GTEST_SKIP() << kNoSmallDisk;
  const std::string path = mnt + "/q.db";
  auto cfg = TestConfig(path);
  cfg.SQLite->FreeSpaceReserve = -1;  // let the disk fill up completely
  auto q = NewSQLiteQueue(cfg);
  ASSERT_TRUE(q);
  Fill(**q, 0, 2000, 300);

  auto delivered = (*q)->Dequeue(500);
  auto failed = (*q)->Dequeue(100);
  ASSERT_TRUE(delivered && failed);
  ASSERT_EQ(delivered->size(), 500u);
  {
    // No journal room left, and none to grow it: every write fails.
    RawDb raw(path);
    raw.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const std::string filler = mnt + "/filler";
  {
    std::ofstream out(filler, std::ios::binary);
    std::string chunk(4096, 'f');
    while (out.write(chunk.data(), chunk.size())) {
    }
  }
  RawDb raw(path);
  const int64_t rowsBefore = raw.Count();

  ASSERT_TRUE((*q)->Ack(Ids(*delivered))) << "the queue keeps the acknowledgement and retries it";
  for (auto& e : *failed) e.Retries = 3;
  ASSERT_TRUE((*q)->Release(*failed, platform::Now()));
  EXPECT_EQ(raw.Count(), rowsBefore) << "the disk is full: nothing could be deleted yet";

  // Only the given-back rows and the untaken ones come out, never a delivered one.
  const auto deliveredList = Ids(*delivered);
  const std::set<int64_t> deliveredIds(deliveredList.begin(), deliveredList.end());
  auto again = (*q)->Dequeue(2000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 1500u);
  for (const auto& e : *again) ASSERT_FALSE(deliveredIds.contains(e.QueueID));
  EXPECT_EQ((*again)[0].Retries, 3) << "the count given back is kept in memory";
  EXPECT_EQ((*q)->Size(), 0);

  std::filesystem::remove(filler);
  EXPECT_TRUE(WaitUntil([&] { return raw.Count() == rowsBefore - 500; }, std::chrono::seconds(20)))
      << raw.Count();
  ASSERT_TRUE((*q)->Ack(Ids(*again)));
  EXPECT_EQ(raw.Count(), 0);
  ASSERT_TRUE((*q)->Close());
  ::umount2(mnt.c_str(), MNT_DETACH);
}

// A file left mostly free by a backlog that drained before the last stop is
// given back at open, and the rest once the remaining rows drain, so the
// file ends small without waiting for another backlog.
TEST(QueueFaultsTest, FreePagesOfADrainedBacklogAreGivenBackAfterARestart) {
  TempDir dir;
  const std::string path = dir.File("q.db");
  {
    auto q = NewSQLiteQueue(TestConfig(path));
    ASSERT_TRUE(q);
    Fill(**q, 0, 30000, 400);
    // Drained to 5000 rows: too many for the drain check of this run.
    for (int i = 0; i < 25; ++i) {
      auto got = (*q)->Dequeue(1000);
      ASSERT_TRUE(got);
      ASSERT_TRUE((*q)->Ack(Ids(*got)));
    }
    ASSERT_TRUE((*q)->Close());
  }
  const auto peak = std::filesystem::file_size(path);
  ASSERT_GT(peak, 12u << 20);

  auto q = NewSQLiteQueue(TestConfig(path));
  ASSERT_TRUE(q);
  EXPECT_LT(std::filesystem::file_size(path), peak / 3) << "given back at open";
  EXPECT_EQ((*q)->Size(), 5000);
  for (;;) {
    auto got = (*q)->Dequeue(1000);
    ASSERT_TRUE(got);
    if (got->empty()) break;
    ASSERT_TRUE((*q)->Ack(Ids(*got)));
  }
  EXPECT_TRUE(WaitUntil([&] { return std::filesystem::file_size(path) < (1u << 20); }))
      << std::filesystem::file_size(path);
  {
    RawDb raw(path);
    EXPECT_EQ(raw.One("PRAGMA page_size"), "4096");
    EXPECT_EQ(raw.One("PRAGMA auto_vacuum"), "0");
  }
  ASSERT_TRUE((*q)->Close());
}

// A group transaction that the engine undoes as a whole refuses every
// producer of the group and leaves none of its rows: afterwards the file holds
// exactly the envelopes whose Enqueue succeeded, and the row count agrees.
// Each failure kind is forced through the store's file layer: every n-th write
// of the journal fails with the engine's code for a full disk, an I/O error or
// a failed allocation, striking commits and, through pages that big groups
// spill out of the writer's cache, inserts in the middle of a group.
TEST(QueueFaultsTest, GroupRolledBackAsAWholeRefusesEveryProducerOfIt) {
  const struct {
    const char* name;
    int code;
    const char* engineText;
  } cases[] = {
      {"disk full", SQLITE_FULL, "database or disk is full"},
      {"I/O error", SQLITE_IOERR_WRITE, "disk I/O error"},
      {"out of memory", SQLITE_IOERR_NOMEM, "out of memory"},
  };
  // A group bigger than the writer's page cache spills pages into the
  // journal before its commit, so faults strike inserts in the middle of a
  // group too: of single envelopes (the engine then undoes the transaction
  // as a whole) and of producers' batches (each behind its own savepoint).
  const struct {
    const char* name;
    int batchEvery;  // one call in this many is a batch of 20 envelopes of 128 KiB; 0: none
    size_t singleBytes;
  } shapes[] = {
      {"single envelopes", 0, 512 << 10},
      {"batches among single envelopes", 8, 48 << 10},
  };
  for (const auto& c : cases) {
    for (const auto& shape : shapes) {
      SCOPED_TRACE(std::string(c.name) + ", " + shape.name);
      TempDir dir;
      const std::string path = dir.File("q.db");
      auto faults = std::make_shared<FileFaults>();
      ASSERT_NE(faults->VfsName(), nullptr);
      auto cfg = TestConfig(path);
      cfg.SQLite->Faults = faults;
      cfg.SQLite->FreeSpaceReserve = -1;
      cfg.SQLite->BatchSize = 5000;

      std::mutex mu;
      std::set<int64_t> stored;
      std::map<std::string, int> refusals;
      {
        auto q = NewSQLiteQueue(cfg);
        ASSERT_TRUE(q);
        faults->Arm(c.code, 301, 12);
        std::atomic<int64_t> next{0};
        std::vector<std::thread> producers;
        for (int p = 0; p < 8; ++p) {
          producers.emplace_back([&, p] {
            for (int i = 0; i < 150 && faults->Tripped() < 12; ++i) {
              std::vector<models::LogEnvelope> envs;
              const int n = shape.batchEvery > 0 && (p + i) % shape.batchEvery == 0 ? 20 : 1;
              for (int k = 0; k < n; ++k) {
                envs.push_back(MakeEnvelope(next++));
                envs.back().Payload.resize(n > 1 ? 128 << 10 : shape.singleBytes, 0x5A);
              }
              auto st = (*q)->EnqueueBatch(envs);
              std::lock_guard lk(mu);
              if (st) {
                for (const auto& e : envs) stored.insert(SeqOf(e));
              } else {
                const std::string& m = st.error().Message();
                refusals[m.substr(0, m.find(':'))] += 1;
                EXPECT_NE(m.find(c.engineText), std::string::npos) << m;
              }
            }
          });
        }
        for (auto& t : producers) t.join();
        faults->Disarm();
        EXPECT_GT(faults->Tripped(), 0);
        EXPECT_EQ((*q)->Size(), static_cast<int64_t>(stored.size())) << "the row count stays exact";
        ASSERT_TRUE((*q)->Enqueue(MakeEnvelope(-1))) << "the queue takes entries once the fault is gone";
        stored.insert(-1);
        ASSERT_TRUE((*q)->Close());
      }
      EXPECT_FALSE(refusals.empty());

      RawDb raw(path);
      EXPECT_EQ(raw.Count(), static_cast<int64_t>(stored.size()));
      auto q = NewSQLiteQueue(TestConfig(path));
      ASSERT_TRUE(q);
      auto all = (*q)->Dequeue(1 << 20);
      ASSERT_TRUE(all);
      auto seqs = Seqs(*all);
      EXPECT_EQ(std::set<int64_t>(seqs.begin(), seqs.end()), stored) << "stored exactly what was acknowledged";
      EXPECT_EQ(seqs.size(), stored.size()) << "and each once";
    }
  }
}

constexpr int64_t kSmallFs = int64_t{16} << 20;

int64_t FilesBytes(const std::string& path) {
  int64_t total = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    auto n = std::filesystem::file_size(path + suffix, ec);
    if (!ec) total += static_cast<int64_t>(n);
  }
  return total;
}

// Enqueues batches of 1 KiB envelopes from `seq` on until the queue refuses;
// returns the refusal and advances `seq` past what was stored.
platform::Status FillUntilRefused(Queue& q, int64_t& seq) {
  for (;;) {
    std::vector<models::LogEnvelope> batch;
    for (int k = 0; k < 50; ++k) {
      batch.push_back(MakeEnvelope(seq + k));
      batch.back().Payload.resize(1024, 0x5A);
    }
    auto st = q.EnqueueBatch(batch);
    if (!st) return st;
    seq += 50;
  }
}

void DeliverAll(Queue& q) {
  for (;;) {
    auto got = q.Dequeue(500);
    ASSERT_TRUE(got);
    if (got->empty()) return;
    ASSERT_TRUE(q.Ack(Ids(*got)));
  }
}

// The queue's own backlog fills a small file system: new entries are refused
// for low disk space (never with a database error), while acknowledgements
// still commit; once the backlog is delivered new entries are taken again
// without a restart; a clean stop with an empty queue leaves at most the
// reserve on disk, and the queue opened again takes entries.
TEST(QueueFaultsTest, BacklogThatFillsTheDiskDrainsAndEntriesAreTakenAgain) {
  TempDir dir;
  const std::string mnt = SmallDisk(dir, "16m");
  if (mnt.empty()) GTEST_SKIP() << kNoSmallDisk;
  const std::string path = mnt + "/q.db";
  const int64_t reserve = DefaultFreeSpaceReserve(kSmallFs);
  int64_t seq = 0;
  {
    auto q = NewSQLiteQueue(TestConfig(path));
    ASSERT_TRUE(q);
    auto refused = FillUntilRefused(**q, seq);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(ErrLowDiskSpace())) << refused.error().Message();
    EXPECT_GT(seq, 5000) << "most of the file system held the backlog";
    EXPECT_EQ((*q)->Size(), seq);

    DeliverAll(**q);
    RawDb raw(path);
    EXPECT_TRUE(WaitUntil([&] { return raw.Count() == 0; })) << "every delete committed: " << raw.Count();
    EXPECT_TRUE(WaitUntil([&] { return (*q)->Enqueue(MakeEnvelope(seq)).has_value(); }))
        << "taken again without a restart";
    ++seq;
    // And not just one: a second backlog fills the room the first left.
    auto again = FillUntilRefused(**q, seq);
    EXPECT_TRUE(again.error().Is(ErrLowDiskSpace())) << again.error().Message();
    EXPECT_GT((*q)->Size(), 5000);
    DeliverAll(**q);
    EXPECT_TRUE(WaitUntil([&] { return raw.Count() == 0; })) << raw.Count();
    ASSERT_TRUE((*q)->Close());
  }
  EXPECT_LE(FilesBytes(path), reserve) << "a clean stop with an empty queue leaves at most the reserve";

  auto q = NewSQLiteQueue(TestConfig(path));
  ASSERT_TRUE(q);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE((*q)->Enqueue(MakeEnvelope(seq + i))) << i;
  ASSERT_TRUE((*q)->Close());
  ::umount2(mnt.c_str(), MNT_DETACH);
}

// An agent killed while delivering a backlog that filled the disk leaves the
// file at its peak and a journal beside it. The next open copies the journal
// back and cuts it, which needs no room; giving the free pages back may wait
// for room, and the queue takes entries into them meanwhile.
TEST(QueueFaultsTest, AgentKilledOnAFullDiskIsRestartedAndTakesEntries) {
  TempDir dir;
  const std::string mnt = SmallDisk(dir, "16m");
  if (mnt.empty()) GTEST_SKIP() << kNoSmallDisk;
  const std::string path = mnt + "/q.db";
  constexpr int64_t kLeft = 2000;  // more than a drained queue holds, so nothing is given back before the kill
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto q = NewSQLiteQueue(TestConfig(path));
    if (!q) _exit(3);
    int64_t seq = 0;
    auto refused = FillUntilRefused(**q, seq);
    if (refused || !refused.error().Is(ErrLowDiskSpace())) _exit(4);
    while ((*q)->Size() > kLeft) {
      auto got = (*q)->Dequeue(static_cast<int>(std::min<int64_t>(500, (*q)->Size() - kLeft)));
      if (!got || !(*q)->Ack(Ids(*got))) _exit(5);
    }
    std::error_code ec;
    if (std::filesystem::file_size(path + "-wal", ec) == 0 || ec) _exit(6);
    _exit(0);  // killed: no close, no checkpoint
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const int64_t left = FilesBytes(path);

  auto q = NewSQLiteQueue(TestConfig(path));
  ASSERT_TRUE(q) << q.error().Message();
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(path + "-wal", ec), 0u) << "the journal is copied back and cut at open";
  EXPECT_LT(FilesBytes(path), left);
  EXPECT_EQ((*q)->Size(), kLeft);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE((*q)->Enqueue(MakeEnvelope(1'000'000 + i))) << i;
  EXPECT_EQ((*q)->Size(), kLeft + 20);
  // Once delivered, the free pages go back and a stop leaves little behind.
  DeliverAll(**q);
  ASSERT_TRUE((*q)->Close());
  EXPECT_LE(FilesBytes(path), DefaultFreeSpaceReserve(kSmallFs));
  ::umount2(mnt.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace vembrio::queue
