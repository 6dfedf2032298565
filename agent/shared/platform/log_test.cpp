/*
 * Runs log::Fatal and log::Fatalf in death-test children, since both end the process, and checks
 * for exit status 1 and for timestamped lines on the child's standard error.
 */
#include "agent/shared/platform/log.hpp"

#include <gtest/gtest.h>

namespace vembrio::platform {
namespace {

TEST(LogDeathTest, LinesCarryDateAndFatalExitsWithOne) {
  struct Case {
    const char* message;
    const char* pattern;
  } cases[] = {
      {"starting", "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} starting\n$"},
      {"already ended\n", "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} already ended\n$"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(log::Fatal(c.message), ::testing::ExitedWithCode(1), c.pattern);
  }
  // The pattern has no leading ^ because the line with "first 1" opens with its own timestamp.
  EXPECT_EXIT(
      {
        log::Printf("first {}", 1);
        log::Fatalf("second {}", 2);
      },
      ::testing::ExitedWithCode(1), "first 1\n[0-9/]{10} [0-9:]{8} second 2\n$");
}

}  // namespace
}  // namespace vembrio::platform
