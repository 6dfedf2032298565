#include "agent/shared/logfollow/position.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vembrio::logfollow {
namespace {

using namespace std::chrono_literals;

platform::Time At(std::string_view rfc3339) { return *platform::ParseRFC3339(rfc3339); }

TEST(LeadingTime, ReadsTheStampBeforeTheFirstBlank) {
  struct Case {
    std::string line;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"2024-01-01T00:00:00.123456789Z hello world", "2024-01-01T00:00:00.123456789Z"},
      {"2024-01-01T00:00:00Z x", "2024-01-01T00:00:00Z"},
      {"2024-01-01T01:00:00+01:00 ", "2024-01-01T00:00:00Z"},
      {"2024-01-01T00:00:00Z", std::nullopt},  // no text after it: not a stamped line
      {"hello 2024-01-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
      {"2024-13-01T00:00:00.000000000Z x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = LeadingTime(c.line);
    ASSERT_EQ(t.has_value(), c.want.has_value()) << c.line;
    if (t) {
      EXPECT_EQ(*t, At(*c.want)) << c.line;
    }
  }
}

TEST(Position, AsksFromTheLastLineAndDropsWhatWasHanded) {
  const platform::Time from = At("2024-01-01T00:00:10Z");
  Position p(from);
  EXPECT_TRUE(p.Fresh());
  EXPECT_EQ(p.Since(), from) << "a fresh stream is read from its start";
  EXPECT_FALSE(p.Wanted(from - 1ns)) << "lines before the start are not wanted";
  EXPECT_TRUE(p.Wanted(from));

  const platform::Time t1 = At("2024-01-01T00:00:11.5Z");
  p.Handed(t1);
  EXPECT_FALSE(p.Fresh());
  EXPECT_EQ(p.Since(), t1) << "the engine is asked from the last line handed on";
  EXPECT_FALSE(p.Wanted(t1)) << "the line at the last stamp was handed on already";
  EXPECT_FALSE(p.Wanted(t1 - 1ns));
  EXPECT_TRUE(p.Wanted(t1 + 1ns));
  p.Handed(t1 - 1s);  // a stamp out of order never moves the position back
  EXPECT_EQ(p.Since(), t1);
}

TEST(PositionBook, KeepsPositionsOfStreamsThatCameBackAndForgetsOldOnes) {
  using Clock = PositionBook<std::string>::Clock;
  const Clock::time_point t0{};
  PositionBook<std::string> book(1h, 2);
  const platform::Time from = At("2024-01-01T00:00:00Z");
  auto a = book.Get("a", from, t0);
  a->Handed(from + 5s);
  EXPECT_EQ(book.Get("a", from + 1h, t0 + 30min), a) << "a known key keeps its position";
  (void)book.Get("b", from, t0 + 10min);
  (void)book.Get("c", from, t0 + 20min);
  book.Prune(t0 + 40min);
  EXPECT_EQ(book.Size(), 2u) << "past max_keys the least recently listed goes";
  EXPECT_FALSE(book.Has("b"));
  book.Listed("c", t0 + 50min);
  book.Prune(t0 + 90min + 1s);
  EXPECT_TRUE(book.Has("c"));
  EXPECT_FALSE(book.Has("a")) << "not listed for the retention";
}

}  // namespace
}  // namespace vembrio::logfollow
