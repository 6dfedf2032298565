// The real vembrio-agent with a queue file that is damaged, one it cannot
// write, and a configuration file that others may read.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sqlite3.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_util.hpp"

namespace vembrio::e2e {
namespace {

// `queue` replaces the queue section's lines (default: the file in `dir`).
std::string AgentYaml(const WorkDir& dir, const std::string& serverURL, const std::string& queue = "") {
  return "api_key: e2e-key\n"
         "hostname: e2e-host\n"
         "server_url: " + serverURL +
         "\n"
         "http_timeout: 5s\n"
         "queue:\n" + (queue.empty() ? "  database_path: " + dir.File("queue.db") + "\n" : queue) +
         "batch:\n  flush_interval: 200ms\n  max_batch_retries: 1000\n"
         "retry:\n  max_retries: 2\n  initial_delay: 100ms\n  max_delay: 500ms\n"
         "local_server:\n  unix:\n    path: " + dir.File("agent.sock") + "\n";
}

std::unique_ptr<Process> StartAgent(const WorkDir& dir) {
  return std::make_unique<Process>(VEMBRIO_AGENT_BIN, std::vector<std::string>{"-config", "testing/agent.yaml"},
                                   dir.Path());
}

// One statement on the queue file with the engine itself; the first column
// of the first row.
std::string Sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      if (t != nullptr) out = reinterpret_cast<const char*>(t);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

bool SetImmutable(const std::string& path, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// Entries committed while the backend refused them, a kill, then one damaged
// page in the file: the agent starts, sets the file aside and delivers every
// entry that could still be read.
TEST(QueueFileE2E, DamagedQueueFileIsSetAsideAndItsEntriesDelivered) {
  WorkDir dir;
  Backend backend;
  dir.WriteConfig(AgentYaml(dir, backend.BaseURL()));
  constexpr int kEntries = 40;
  {
    auto agent = StartAgent(dir);
    SocketClient client;
    ASSERT_TRUE(WaitUntil([&] { return client.Connect(dir.File("agent.sock")); })) << agent->Output();
    ASSERT_TRUE(WaitUntil([&] { return backend.Stat("handshakes") == 1; }));
    ASSERT_NE(backend.Control("fail?status=503&count=-1&path=/v1/ingest"), "");
    for (int i = 0; i < kEntries; ++i) ASSERT_EQ(client.Send(EntryLine("kept-" + std::to_string(i))), kOk);
    agent->Signal(SIGKILL);
    ASSERT_TRUE(agent->WaitExit(10s).has_value());
  }
  const std::string queue = dir.File("queue.db");
  // The journal copied in first, so the damage is what the next open reads.
  ASSERT_EQ(Sql(queue, "PRAGMA wal_checkpoint(TRUNCATE)"), "0");
  ASSERT_EQ(Sql(queue, "SELECT COUNT(*) FROM queue_entries"), std::to_string(kEntries));
  const std::string page = Sql(queue, "SELECT rootpage FROM sqlite_master WHERE name = 'idx_queue_entries_key_id'");
  ASSERT_FALSE(page.empty());
  {
    int fd = ::open(queue.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string junk(4096, '\xEE');
    ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), (std::stoll(page) - 1) * 4096), 4096);
    ::close(fd);
  }
  ASSERT_NE(Sql(queue, "PRAGMA quick_check"), "ok");

  ASSERT_NE(backend.Control("fail?status=503&count=0"), "");
  auto agent = StartAgent(dir);
  EXPECT_TRUE(WaitUntil([&] { return PayloadTexts(backend, "kept-").size() == kEntries; }, 20s))
      << PayloadTexts(backend, "kept-").size() << "\n" << agent->Output();
  EXPECT_TRUE(agent->Printed("[ERROR]")) << agent->Output();
  EXPECT_TRUE(agent->Printed("is damaged")) << agent->Output();
  EXPECT_TRUE(agent->Printed("and the " + std::to_string(kEntries) + " entries that could still be read were copied"))
      << agent->Output();
  bool aside = false;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    aside = aside || e.path().filename().string().starts_with("queue.db.damaged-");
  }
  EXPECT_TRUE(aside);
}

// A second agent started on the same queue file while the first still runs
// (a restart that overlaps a slow stop) waits for the first to let go of the
// file instead of taking the same rows, then delivers the backlog.
TEST(QueueFileE2E, SecondAgentOnTheSameQueueWaitsForTheFirstToStop) {
  WorkDir dir;
  Backend backend;
  dir.WriteConfig(AgentYaml(dir, backend.BaseURL()));
  constexpr int kEntries = 30;
  auto first = StartAgent(dir);
  {
    SocketClient client;
    ASSERT_TRUE(WaitUntil([&] { return client.Connect(dir.File("agent.sock")); })) << first->Output();
    ASSERT_TRUE(WaitUntil([&] { return backend.Stat("handshakes") == 1; }));
    ASSERT_NE(backend.Control("fail?status=503&count=-1&path=/v1/ingest"), "");
    for (int i = 0; i < kEntries; ++i) ASSERT_EQ(client.Send(EntryLine("backlog-" + std::to_string(i))), kOk);
  }
  auto second = StartAgent(dir);
  ASSERT_TRUE(WaitUntil([&] { return second->Printed("is in use by process"); }, 20s)) << second->Output();
  EXPECT_FALSE(second->WaitExit(300ms).has_value()) << "it waits rather than fails: " << second->Output();

  first->Signal(SIGTERM);
  ASSERT_TRUE(first->WaitExit(20s).has_value()) << first->Output();
  ASSERT_NE(backend.Control("fail?status=503&count=0"), "");
  EXPECT_TRUE(WaitUntil([&] { return PayloadTexts(backend, "backlog-").size() == kEntries; }, 20s))
      << PayloadTexts(backend, "backlog-").size() << "\n" << second->Output();
  SocketClient client;
  ASSERT_TRUE(WaitUntil([&] { return client.Connect(dir.File("agent.sock")); })) << second->Output();
  EXPECT_EQ(client.Send(EntryLine("after")), kOk);
  second->Signal(SIGTERM);
  ASSERT_TRUE(second->WaitExit(20s).has_value()) << second->Output();
  EXPECT_EQ(PayloadTexts(backend, "backlog-").size(), size_t{kEntries}) << "nothing delivered twice";
}

// The queue on a small file system that fills up while the backend refuses
// deliveries: new entries are refused with a clear reply before the disk is
// full; once the backend is back the backlog drains with the disk still full,
// and new entries are taken again, without a restart and without losses.
TEST(QueueFileE2E, FullDiskDrainsWithoutARestartAndThenTakesEntriesAgain) {
  WorkDir dir;
  const std::string small = dir.File("small");
  std::filesystem::create_directory(small);
  // A mount namespace of this test's own (made before any thread starts);
  // the agent started from here shares it.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=8m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root and a mount namespace)";
  }
  Backend backend;
  dir.WriteConfig(
      AgentYaml(dir, backend.BaseURL(), "  database_path: " + small + "/queue.db\n  free_space_reserve: 1MB\n"));
  auto agent = StartAgent(dir);
  SocketClient client;
  ASSERT_TRUE(WaitUntil([&] { return client.Connect(dir.File("agent.sock")); })) << agent->Output();
  ASSERT_TRUE(WaitUntil([&] { return backend.Stat("handshakes") == 1; }));
  ASSERT_NE(backend.Control("fail?status=503&count=-1&path=/v1/ingest"), "");
  {
    // Everything but 3 MiB taken by something else.
    const auto space = std::filesystem::space(small);
    std::ofstream filler(small + "/filler", std::ios::binary);
    const std::string chunk(64 << 10, 'f');
    for (auto left = static_cast<int64_t>(space.available) - (3 << 20); left > 0; left -= chunk.size()) {
      filler.write(chunk.data(), static_cast<std::streamsize>(std::min<int64_t>(left, chunk.size())));
    }
  }

  // Payloads that do not compress, so the file fills in a few thousand entries.
  std::mt19937_64 rng(7);
  auto payload = [&](int i) {
    std::string p = "full-" + std::to_string(i) + "-";
    static constexpr char kHex[] = "0123456789abcdef";
    for (int k = 0; k < 512; ++k) {
      const uint64_t r = rng();
      for (int b = 0; b < 4; ++b) p += kHex[(r >> (4 * b)) & 0xf];
    }
    return p;
  };
  int accepted = 0;
  std::string reply;
  for (; accepted < 20000; ++accepted) {
    reply = client.Send(EntryLine(payload(accepted)));
    if (reply != kOk) break;
  }
  ASSERT_LT(accepted, 20000) << "the disk never filled";
  ASSERT_GT(accepted, 100);
  EXPECT_NE(reply.find("disk space low: "), std::string::npos) << reply;
  EXPECT_NE(reply.find("below the queue's reserve of 1.0 MiB"), std::string::npos) << reply;

  ASSERT_NE(backend.Control("fail?status=503&count=0"), "");
  EXPECT_TRUE(WaitUntil([&] { return PayloadTexts(backend, "full-").size() == static_cast<size_t>(accepted); }, 30s))
      << PayloadTexts(backend, "full-").size() << " of " << accepted << "\n" << agent->Output();
  ASSERT_TRUE(std::filesystem::exists(small + "/filler")) << "the disk is still full";
  EXPECT_TRUE(WaitUntil([&] { return client.Send(EntryLine("after-full")) == kOk; }, 10s)) << agent->Output();
  EXPECT_TRUE(WaitUntil([&] { return PayloadTexts(backend, "after-full").size() == 1; })) << agent->Output();
  size_t sent = 0;
  for (const auto& line : backend.Payloads()) sent += line.find("full-") != std::string::npos ? 1 : 0;
  EXPECT_LE(sent, static_cast<size_t>(accepted) + 100) << "duplicates at most one batch";
  EXPECT_TRUE(agent->Printed("[Queue] Only ")) << agent->Output();
  agent.reset();
  ::umount2(small.c_str(), MNT_DETACH);
}

// A queue file the agent cannot write stops it at start with status 1 and a
// clear message, instead of a start that refuses every entry.
TEST(QueueFileE2E, UnwritableQueueFileStopsTheStart) {
  WorkDir dir;
  Backend backend;
  dir.WriteConfig(AgentYaml(dir, backend.BaseURL()));
  const std::string queue = dir.File("queue.db");
  { std::ofstream(queue).flush(); }
  // Root writes whatever the mode says; only an immutable file stops it.
  if (!SetImmutable(queue, true)) GTEST_SKIP() << "cannot make the queue file immutable here (chattr +i)";
  auto agent = StartAgent(dir);
  auto st = agent->WaitExit(20s);
  SetImmutable(queue, false);
  ASSERT_TRUE(st.has_value()) << agent->Output();
  EXPECT_EQ(st->code, 1) << agent->Output();
  EXPECT_TRUE(agent->Printed("queue file " + queue + " is not writable")) << agent->Output();
  EXPECT_FALSE(std::filesystem::exists(dir.File("agent.sock")));
}

// A configuration file holding the api_key is checked as the secrets file is:
// world-readable stops the start, group-readable starts with a WARN.
TEST(QueueFileE2E, ConfigurationFileThatOthersMayReadIsRefusedOrWarned) {
  using std::filesystem::perms;
  WorkDir dir;
  Backend backend;
  dir.WriteConfig(AgentYaml(dir, backend.BaseURL()), perms::owner_read | perms::owner_write | perms::others_read);
  {
    auto agent = StartAgent(dir);
    auto st = agent->WaitExit(10s);
    ASSERT_TRUE(st.has_value()) << agent->Output();
    EXPECT_EQ(st->code, 1);
    EXPECT_TRUE(WaitUntil([&] {
      return agent->Printed(
          "Failed to load configuration: the config file holds the api_key and must not be readable by others: config "
          "file testing/agent.yaml is world-readable (permissions: -rw----r--). Please run: chmod 600 "
          "testing/agent.yaml");
    }, 2s)) << agent->Output();
  }
  dir.WriteConfig(AgentYaml(dir, backend.BaseURL()), perms::owner_read | perms::owner_write | perms::group_read);
  auto agent = StartAgent(dir);
  SocketClient client;
  ASSERT_TRUE(WaitUntil([&] { return client.Connect(dir.File("agent.sock")); })) << agent->Output();
  EXPECT_TRUE(agent->Printed("[WARN] [CONFIG] Config file testing/agent.yaml holds the api_key and is group-readable"))
      << agent->Output();
}

}  // namespace
}  // namespace vembrio::e2e
