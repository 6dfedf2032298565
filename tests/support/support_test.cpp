/*
 * Tests the helpers that other tests lean on: temporary folders, polling waits and log capture.
 * Most cases run on one thread; the wait test starts a second one to change its condition. The
 * first test changes TMPDIR for the whole process and must put it back before it ends.
 */
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/capture_log.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace vembrio::testsupport {
namespace {

using namespace std::chrono_literals;

TEST(TempDirTest, MadeUnderTmpdirAndRemovedWithItsFiles) {
  // Made before TMPDIR changes, so it lives in the usual place and can serve as the new root.
  TempDir outer;
  const char* old = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the text getenv points to; afterwards `old` only tells
  // whether the variable was set.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", outer.Path().c_str(), 1);
  std::string path;
  {
    TempDir dir("here");
    // Kept outside the block, since the check for removal runs after `dir` is gone.
    path = dir.Path();
    EXPECT_EQ(dir.path().parent_path(), outer.path());
    EXPECT_TRUE(dir.path().filename().string().starts_with("here-"));
    const std::string file = dir.Write("a/b/c.txt", "text");
    EXPECT_EQ(file, dir.File("a/b/c.txt"));
    EXPECT_EQ(ReadFile(file), "text");
    EXPECT_EQ(ReadFile(dir.File("none")), "");
  }
  if (old != nullptr) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(TempDirTest, TwoFoldersNeverMeet) {
  TempDir a;
  TempDir b;
  EXPECT_NE(a.Path(), b.Path());
}

TEST(WaitUntilTest, SeesAConditionThatComesTrueAndGivesUpAtTheDeadline) {
  // Declared before the thread, so it outlives the join in the destructor of `later`.
  std::atomic<bool> done{false};
  std::jthread later([&] {
    std::this_thread::sleep_for(20ms);
    done = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
  EXPECT_FALSE(WaitUntil([] { return false; }, 30ms));
  int polls = 0;
  // True on the third call alone: the wait has to keep polling, and a further call would see 4 and
  // answer false.
  EXPECT_TRUE(WaitUntil([&] { return ++polls == 3; }));
}

TEST(CaptureTest, LoggerLinesCarryLevelAndSharedPrefix) {
  auto log = std::make_shared<CaptureLogger>(logger::LogLevelInfo);
  auto narrowed = log->WithPrefix("BATCH");
  narrowed->Info("sent {} entries", 3);
  narrowed->WithPrefix("retry")->Warn("again");
  log->Debug("below the level");
  EXPECT_EQ(log->Lines(), (std::vector<std::string>{"INFO [BATCH] sent 3 entries", "WARN [BATCH:retry] again"}));
  // The bracket is left open so that both [BATCH] and [BATCH:retry] match.
  EXPECT_EQ(log->Count("[BATCH"), 2u);
  EXPECT_TRUE(log->WaitFor("again"));
  EXPECT_FALSE(log->Has("below"));
}

TEST(CaptureTest, SinkKeepsFormattedLines) {
  Capture cap;
  cap.logger->Info("one");
  cap.logger->Error("two");
  EXPECT_EQ(cap.sink->Lines().size(), 2u);
  EXPECT_TRUE(cap.sink->WaitFor("two"));
  EXPECT_EQ(cap.sink->Count("one"), 1);
  EXPECT_NE(cap.sink->Text().find("one"), std::string::npos);
}

}  // namespace
}  // namespace vembrio::testsupport
