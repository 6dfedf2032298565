// Kills a process that is writing to the queue and checks that every
// envelope it had been told was stored is in the file afterwards.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "agent/shared/queue/queue_test_util.hpp"
#include "agent/shared/queue/sqlite_queue.hpp"

namespace vembrio::queue {
namespace {

using testing::MakeEnvelope;
using testing::Seqs;
using testing::TempDir;
using testing::TestConfig;

// The child: several producers enqueue without end; each reports the
// sequence number of an envelope only after Enqueue returned success.
[[noreturn]] void RunWriter(const std::string& path, int report_fd) {
  auto q = NewSQLiteQueue(TestConfig(path));
  if (!q) _exit(3);
  std::atomic<int64_t> next{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (;;) {
        int64_t seq = next++;
        if (p == 0 && seq % 7 == 0) {
          std::vector<models::LogEnvelope> batch{MakeEnvelope(seq * 10), MakeEnvelope(seq * 10 + 1)};
          if (!(*q)->EnqueueBatch(batch)) _exit(4);
          int64_t both[2] = {seq * 10, seq * 10 + 1};
          if (write(report_fd, both, sizeof both) != sizeof both) _exit(5);
        } else {
          if (!(*q)->Enqueue(MakeEnvelope(seq * 10))) _exit(4);
          int64_t one = seq * 10;
          if (write(report_fd, &one, sizeof one) != sizeof one) _exit(5);
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  _exit(0);
}

TEST(QueueCrashTest, EveryAcknowledgedEnvelopeSurvivesSigkill) {
  TempDir dir;
  const std::string path = dir.File("q.db");
  // Some rows from before, taken and not acknowledged when the kill comes.
  {
    auto q = NewSQLiteQueue(TestConfig(path));
    ASSERT_TRUE(q);
    for (int64_t i = 1; i <= 5; ++i) ASSERT_TRUE((*q)->Enqueue(MakeEnvelope(-i)));
    ASSERT_TRUE((*q)->Close());
  }

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    RunWriter(path, fds[1]);
  }
  close(fds[1]);

  std::set<int64_t> acknowledged;
  auto read_some = [&](size_t until) {
    int64_t buf[256];
    while (acknowledged.size() < until) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      // Writes of 8 or 16 bytes to a pipe are atomic, so reads stay aligned.
      for (ssize_t i = 0; i < n / 8; ++i) acknowledged.insert(buf[i]);
    }
    return true;
  };
  // read() blocks until the child writes; the child never stops on its own,
  // and a dead child closes the pipe, so this cannot hang.
  ASSERT_TRUE(read_some(3000)) << "writer died early";
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  read_some(SIZE_MAX);  // what was reported before the kill, up to EOF
  close(fds[0]);

  auto q = NewSQLiteQueue(TestConfig(path));
  ASSERT_TRUE(q) << q.error().Message();
  std::set<int64_t> stored;
  for (;;) {
    auto got = (*q)->Dequeue(1000);
    ASSERT_TRUE(got);
    if (got->empty()) break;
    for (int64_t s : Seqs(*got)) stored.insert(s);
  }
  for (int64_t i = 1; i <= 5; ++i) EXPECT_TRUE(stored.contains(-i));
  size_t missing = 0;
  for (int64_t s : acknowledged) {
    if (!stored.contains(s)) ++missing;
  }
  EXPECT_EQ(missing, 0u) << "of " << acknowledged.size() << " acknowledged envelopes";
  EXPECT_TRUE((*q)->Close());
}

}  // namespace
}  // namespace vembrio::queue
