/*
 * Exercises the file helpers against a real temporary folder, and the lock against a real second
 * process. The first test checks contents, modes and leftovers after replacing a file. The second
 * takes the lock through its stages in order: held by a forked child, freed by the child's death,
 * handed over between two holders in this process, and refused while still held.
 */
#include "agent/shared/platform/files.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace vembrio::platform {
namespace {

TEST(Files, ReplaceWholeFileInAPrivateFolder) {
  const testsupport::TempDir folder;
  const std::string dir = folder.File("a/b");
  ASSERT_TRUE(MakePrivateDirs(dir));
  // The second call meets EEXIST for each part and must still succeed.
  ASSERT_TRUE(MakePrivateDirs(dir)) << "existing folders are fine";
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string path = dir + "/state";
  // The second text is shorter than the first, so leftover bytes of the old content would show up.
  for (const char* text : {"first, a longer text", "second"}) {
    ASSERT_TRUE(ReplaceFileAtomically(path, text));
    std::ifstream in(path);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), text);
  }
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1)
      << "no temporary file is left behind";
  // The parent folder does not exist, so creating the temporary file already fails.
  EXPECT_FALSE(ReplaceFileAtomically(folder.File("missing/state"), "x"));
}

TEST(Files, LockFileIsHeldByOneHolderUntilItEnds) {
  const testsupport::TempDir folder;
  const std::string path = folder.File("queue.db.lock");

  // Another process holds it: refused after the wait, naming that process,
  // and free as soon as the process is gone, without its release.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child keeps the lock in this local until it is killed; no destructor runs.
    auto held = FileLock::Acquire(path, Duration{});
    const char c = held ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has tried the lock, so the steps below need no guessed delay.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  // Starts at -1 to tell "never called" from the 0 that means an unknown holder.
  long told = -1;
  // With looks about 50 ms apart, the refusal comes at roughly the fourth, near 150 ms, the first
  // one past the 120 ms limit.
  auto refused = FileLock::Acquire(path, std::chrono::milliseconds(120), [&](long holder) { told = holder; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), path + " is held by process " + std::to_string(child));
  EXPECT_EQ(told, child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);

  // The child has been reaped by now, so the kernel has already dropped its lock.
  auto first = FileLock::Acquire(path, Duration{});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->Held());
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A waiter gets it once the holder lets go within the wait.
  std::jthread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    first->Release();
  });
  auto second = FileLock::Acquire(path, std::chrono::seconds(20));
  ASSERT_TRUE(second) << second.error().Message();
  release.join();
  // Each Acquire opens the file anew, and flock treats separate opens as rivals even inside one
  // process.
  EXPECT_FALSE(FileLock::Acquire(path, Duration{})) << "held within this process too";
}

}  // namespace
}  // namespace vembrio::platform
