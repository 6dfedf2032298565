/*
 * Compares Quote's output with expected literals, from empty text to control bytes and UTF-8.
 */
#include "agent/shared/platform/quote.hpp"

#include <gtest/gtest.h>

namespace vembrio::platform {
namespace {

TEST(Quote, EscapesWhatCouldBreakTheLine) {
  // The NUL case passes its length, since the view would otherwise stop at the first byte.
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string_view("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace vembrio::platform
