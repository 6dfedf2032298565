/*
 * Tests the logger by what reaches its sinks. Most cases build a Fixture with two capturing sinks,
 * log through it or through children made by WithPrefix, then remove the time stamp with Body and
 * compare the rest exactly. Exit on Fatal is tried in a child process, the global logger from
 * several threads at once, and whole-line writing on a real temporary file. Threads are started in
 * an inner scope, so that they have joined before results are read.
 */
#include "agent/shared/logger/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/capture_log.hpp"

namespace vembrio::logger {
namespace {

using testsupport::CaptureSink;

// Anchored at the start and ending in a space, so a match covers exactly the part Body has to cut
// off.
const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )");

// Strips and checks the time stamp in front of a captured line.
std::string Body(const std::string& line) {
  // A line without a stamp yields a match of length 0, so the whole line comes back and the
  // caller's comparison fails as well. EXPECT is used because ASSERT cannot stand in a function
  // that returns a value.
  std::smatch m;
  EXPECT_TRUE(std::regex_search(line, m, kStamp)) << line;
  return line.substr(m.length());
}

// Separate sinks let a test tell which stream a line took. Both must be declared before `log`,
// since members are initialised in that order and `log` is built from them.
struct Fixture {
  std::shared_ptr<CaptureSink> out = std::make_shared<CaptureSink>();
  std::shared_ptr<CaptureSink> err = std::make_shared<CaptureSink>();
  LoggerPtr log;
  explicit Fixture(LogLevel level = LogLevelInfo) : log(NewLoggerWithSinks(level, out, err)) {}
};

TEST(LoggerTest, LineFormatAndStream) {
  struct Case {
    LogLevel level;
    std::string message;
    bool to_stderr;
    std::string want;
  };
  // Two edge cases matter here: a message that already ends in a newline gets no second one, and
  // the unnamed level 9 is labelled UNKNOWN and goes to the error sink.
  const Case cases[] = {
      {LogLevelDebug, "dbg 1", false, "[DEBUG] dbg 1\n"},
      {LogLevelInfo, "hello", false, "[INFO] hello\n"},
      {LogLevelInfo, "has newline\n", false, "[INFO] has newline\n"},
      {LogLevelInfo, "", false, "[INFO] \n"},
      {LogLevelWarn, "careful", true, "[WARN] careful\n"},
      {LogLevelError, "broke", true, "[ERROR] broke\n"},
      {9, "odd", true, "[UNKNOWN] odd\n"},
  };
  for (const auto& c : cases) {
    // A fresh logger per case, at DEBUG so that the lowest level passes and each line count starts
    // from zero.
    Fixture f(LogLevelDebug);
    f.log->Write(c.level, c.message);
    auto& hit = c.to_stderr ? *f.err : *f.out;
    auto& miss = c.to_stderr ? *f.out : *f.err;
    ASSERT_EQ(hit.Lines().size(), 1u) << c.message;
    EXPECT_EQ(Body(hit.Lines()[0]), c.want);
    EXPECT_TRUE(miss.Lines().empty()) << c.message;
  }
}

TEST(LoggerTest, FormatsArgumentsAndDropsBelowLevel) {
  Fixture f;  // INFO, like the process-wide logger
  f.log->Debug("dropped {}", 1);
  f.log->Info("queue size {} of {}", 3, "ten");
  f.log->Warn("w");
  ASSERT_EQ(f.out->Lines().size(), 1u);
  EXPECT_EQ(Body(f.out->Lines()[0]), "[INFO] queue size 3 of ten\n");
  ASSERT_EQ(f.err->Lines().size(), 1u);
}

TEST(LoggerTest, PrefixInheritance) {
  Fixture f;
  auto queue = f.log->WithPrefix("QUEUE");
  auto unix = queue->WithPrefix("unix");
  // An empty prefix still adds its separator, which is why the line below reads [HANDLER:].
  auto handler = f.log->WithPrefix("HANDLER")->WithPrefix("");
  queue->Info("a");
  unix->Info("b");
  handler->Error("c");
  auto out = f.out->Lines();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(Body(out[0]), "[INFO] [QUEUE] a\n");
  EXPECT_EQ(Body(out[1]), "[INFO] [QUEUE:unix] b\n");
  ASSERT_EQ(f.err->Lines().size(), 1u);
  EXPECT_EQ(Body(f.err->Lines()[0]), "[ERROR] [HANDLER:] c\n");
}

// The level is copied when a child is made: BEFORE stays at INFO and drops x, while AFTER starts
// at DEBUG and writes y.
TEST(LoggerTest, ChildCopiesLevelAtDerivationTime) {
  Fixture f;
  auto before = f.log->WithPrefix("BEFORE");
  f.log->SetLevel(LogLevelDebug);
  auto after = f.log->WithPrefix("AFTER");
  before->Debug("x");
  after->Debug("y");
  f.log->Debug("z");
  // A child's own SetLevel does not reach its parent either.
  after->SetLevel(LogLevelError);
  f.log->Debug("w");
  auto out = f.out->Lines();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(Body(out[0]), "[DEBUG] [AFTER] y\n");
  EXPECT_EQ(Body(out[1]), "[DEBUG] z\n");
  EXPECT_EQ(Body(out[2]), "[DEBUG] w\n");
  EXPECT_EQ(before->GetLevel(), LogLevelInfo);
}

TEST(LoggerTest, LevelSevenDropsEverything) {
  Fixture f;
  f.log->SetLevel(7);
  EXPECT_EQ(f.log->GetLevel(), 7);
  f.log->Debug("a");
  f.log->Info("b");
  f.log->Warn("c");
  f.log->Error("d");
  // Fatal is asked about through Enabled instead of being called.
  EXPECT_FALSE(f.log->Enabled(LogLevelFatal));
  EXPECT_TRUE(f.out->Lines().empty());
  EXPECT_TRUE(f.err->Lines().empty());
}

TEST(LoggerDeathTest, FatalWritesThenExitsWithOne) {
  // The statement runs in a child process, and the pattern is matched against that process's
  // stderr, so this also proves which stream the line took before the exit.
  EXPECT_EXIT(NewDefaultLogger(LogLevelInfo)->WithPrefix("INIT")->Fatal("boom {}", 42),
              testing::ExitedWithCode(1), R"(\[FATAL\] \[INIT\] boom 42)");
}

TEST(LoggerTest, NoopLoggerWritesNothing) {
  auto noop = NewNoopLogger();
  noop->SetLevel(LogLevelDebug);
  noop->Debug("x");
  noop->Error("y");
  // The checks below run only because this call returns, unlike Fatal on a default logger.
  noop->Fatal("does not exit");
  EXPECT_FALSE(noop->Enabled(LogLevelFatal));
  auto child = noop->WithPrefix("X");
  ASSERT_NE(child, nullptr);
  EXPECT_FALSE(child->Enabled(LogLevelError));
}

TEST(LoggerTest, GlobalLoggerIsMadeOnce) {
  // Each thread writes its own slot, and the vector is never resized, so the references they hold
  // stay valid.
  std::vector<LoggerPtr> seen(8);
  {
    std::vector<std::jthread> threads;
    for (auto& s : seen) threads.emplace_back([&s] { s = GetGlobalLogger(); });
  }
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(seen[0]->GetLevel(), LogLevelInfo);
}

TEST(LoggerTest, ConcurrentLinesStayWholeOnAFileDescriptor) {
  // mkstemp writes the chosen name into this array, so it cannot be a string literal.
  char path[] = "/tmp/vembrio-logger-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // INFO and WARN lines pass through two sink objects on one descriptor, so lines must stay whole
  // across sinks too.
  auto log = NewLoggerWithSinks(LogLevelInfo, NewFdSink(fd), NewFdSink(fd));
  constexpr int kThreads = 4, kLines = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop changes it while threads run.
      threads.emplace_back([&, t] {
        auto child = log->WithPrefix(fmt::format("T{}", t));
        for (int i = 0; i < kLines; ++i) (i % 2 ? child->Warn("{}", std::string(300, 'x')) : child->Info("n{}", i));
      });
    }
  }
  ::close(fd);
  std::ifstream in(path);
  std::string line;
  int count = 0;
  // A torn or mixed line fails this pattern; a lost one shows in the count, which must be 4 * 200
  // = 800.
  const std::regex whole(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \[(INFO|WARN)\] \[T\d\] (n\d+|x{300})$)");
  while (std::getline(in, line)) {
    ++count;
    EXPECT_TRUE(std::regex_match(line, whole)) << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
  ::unlink(path);
}

}  // namespace
}  // namespace vembrio::logger
