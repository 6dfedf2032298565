/*
 * Checks how a reopened log stream is joined to what earlier streams delivered when several lines
 * share one stamp. Each delivered line is reported with Handed, Since gives the stamp to read
 * from, and Open returns a Replay whose Pass decides line by line. The order matters: a Replay is
 * opened after the earlier lines were handed on, because they settle what it skips. The book test
 * passes its own clock times, so retention and eviction are checked without waiting.
 */
#include "agent/shared/logfollow/position.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vembrio::logfollow {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so pass it only literals that parse.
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
    // Stops the test on a mismatch, so past this point a stamp in `t` guarantees one in `c.want`
    // to dereference.
    ASSERT_EQ(t.has_value(), c.want.has_value()) << c.line;
    if (t) {
      EXPECT_EQ(*t, At(*c.want)) << c.line;
    }
  }
}

// Each case: lines handed on by earlier streams, then one reopened stream.
// Stamps are seconds after `from`; -1 is a line without a stamp.
TEST(Position, ReplaySkipsExactlyWhatWasHandedAndALiveStreamHandsOnEverything) {
  struct Case {
    const char* name;
    std::vector<int> handed;   // stamps handed on before the stream reopened
    std::vector<int> stream;   // stamps the reopened stream sends, in order
    std::vector<bool> passed;  // what its replay lets through
  };
  const Case cases[] = {
      {"fresh: lines from the start on", {}, {-1, 0, 0, 0, 1}, {true, true, true, true, true}},
      {"fresh: lines before the start are dropped", {}, {-5, -1, 0}, {false, true, true}},
      {"live lines sharing a stamp all pass", {}, {3, 3, 3, 3}, {true, true, true, true}},
      {"two handed at the last stamp: exactly two skipped", {1, 2, 2}, {1, 2, 2, 2, 2, 3},
       {false, false, false, true, true, true}},
      {"past the replay an older stamp still passes", {4}, {4, 5, 4, 5}, {false, true, true, true}},
      {"an engine that rounds down to seconds", {7}, {6, 6, 7, 7, 8}, {false, false, false, true, true}},
      {"lines without stamps pass and keep the replay going", {2, 2}, {-1, 2, -1, 2, 2},
       {true, false, true, false, true}},
      {"an older stamp handed late does not move the position", {5, 4}, {5, 5}, {false, true}},
  };
  const platform::Time from = At("2024-01-01T00:00:10Z");
  // Since -1 means no stamp, a case cannot express one second before `from`; the early line uses
  // -5 instead. `handed` must not contain -1, because its results are dereferenced unchecked.
  auto stamp = [&](int s) -> std::optional<platform::Time> {
    if (s == -1) return std::nullopt;
    return from + std::chrono::seconds(s);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Position p(from);
    for (int s : c.handed) p.Handed(*stamp(s));
    EXPECT_EQ(p.Fresh(), c.handed.empty());
    if (!c.handed.empty()) {
      EXPECT_EQ(p.Since(), from + std::chrono::seconds(*std::max_element(c.handed.begin(), c.handed.end())))
          << "the engine is asked from the last stamp handed on";
    } else {
      EXPECT_EQ(p.Since(), from) << "a fresh stream is read from its start";
    }
    Replay r = p.Open();
    ASSERT_EQ(c.stream.size(), c.passed.size());
    for (size_t i = 0; i < c.stream.size(); ++i) {
      const int s = c.stream[i];
      const bool pass = r.Pass(stamp(s));
      EXPECT_EQ(pass, c.passed[i]) << "line " << i << " stamped " << s;
      // Lines that pass are handed on while `r` is still in use, as a follower would do. After {1,
      // 2, 2} the position gains two more lines at 2 during the loop, yet `r` must go on skipping
      // only the two known when it was opened.
      if (pass && s != -1) p.Handed(*stamp(s));
    }
  }
}

TEST(Position, AStreamBrokenInsideAGroupOfOneStampResumesAfterItsLastLine) {
  const platform::Time from = At("2024-01-01T00:00:00Z");
  const platform::Time t = from + 1s;
  Position p(from);
  // The first stream hands on three of five lines stamped t, then breaks.
  Replay first = p.Open();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(first.Pass(t));
    p.Handed(t);
  }
  // The second is asked from t and gets all five again: two are new.
  Replay second = p.Open();
  int passed = 0;
  for (int i = 0; i < 5; ++i) {
    if (second.Pass(t)) {
      ++passed;
      // Takes the lines handed on at t from three to five, which is what the third replay has to
      // skip.
      p.Handed(t);
    }
  }
  EXPECT_EQ(passed, 2);
  // And a third, opened after all five, skips all five.
  Replay third = p.Open();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(third.Pass(t));
  // One nanosecond is enough to count as a later stamp, and passing it ends the replay.
  EXPECT_TRUE(third.Pass(t + 1ns));
  EXPECT_TRUE(third.Live());
}

TEST(PositionBook, KeepsPositionsOfStreamsThatCameBackAndForgetsOldOnes) {
  using Clock = PositionBook<std::string>::Clock;
  const Clock::time_point t0{};
  PositionBook<std::string> book(1h, 2);
  const platform::Time from = At("2024-01-01T00:00:00Z");
  auto a = book.Get("a", from, t0);
  a->Handed(from + 5s);
  // The later `from` is ignored for a known key, but the call counts as a listing at 30 min.
  // Without that, "a" would still date from t0 and be the one evicted below instead of "b", last
  // listed at 10 min.
  EXPECT_EQ(book.Get("a", from + 1h, t0 + 30min), a) << "a known key keeps its position";
  (void)book.Get("b", from, t0 + 10min);
  (void)book.Get("c", from, t0 + 20min);
  book.Prune(t0 + 40min);
  EXPECT_EQ(book.Size(), 2u) << "past max_keys the least recently listed goes";
  EXPECT_FALSE(book.Has("b"));
  book.Listed("c", t0 + 50min);
  // "a" was last listed at 30 min, so it is now one second past the hour; "c", listed at 50 min,
  // is well within it.
  book.Prune(t0 + 90min + 1s);
  EXPECT_TRUE(book.Has("c"));
  EXPECT_FALSE(book.Has("a")) << "not listed for the retention";
}

}  // namespace
}  // namespace vembrio::logfollow
