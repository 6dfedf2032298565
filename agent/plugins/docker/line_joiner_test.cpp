/*
 * Runs FrameJoiner and JoinRawLine over tables of inputs and compares what comes out. Each
 * FrameJoiner case has a joiner of its own, is fed frame by frame and then finished, so the
 * delivered lines and the sizes given up as too long are both checked in order. JoinRawLine
 * rewrites its argument, so it works on a copy and the input stays for the failure message.
 */
#include "agent/plugins/docker/line_joiner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vembrio::plugins::docker {
namespace {

// Both stamps are 30 bytes and differ in the last digit alone, so telling them apart takes a
// comparison of the full stamp.
constexpr std::string_view kT1 = "2024-01-01T00:00:00.000000001Z";
constexpr std::string_view kT2 = "2024-01-01T00:00:00.000000002Z";

std::string Rec(std::string_view stamp, std::string_view text) { return std::string(stamp) + " " + std::string(text); }

TEST(FrameJoiner, PutsSplitLinesTogetherAndLeavesWholeOnesAlone) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    size_t max_line;
    std::vector<std::string> want;
    std::vector<size_t> too_long;
  };
  // In the case passed over once, the first frame has 31 + 40 = 71 bytes against a limit of 60, so
  // just its stamp and blank stay held. 40 + 40 + 2 bytes are then counted as dropped, and the
  // single report says 31 + 82 = 113.
  const Case cases[] = {
      {"whole lines pass as they are", {Rec(kT1, "a\n"), Rec(kT1, "b\n")}, 100, {Rec(kT1, "a\n"), Rec(kT1, "b\n")}, {}},
      {"pieces of one stamp make one line",
       {Rec(kT1, "aaa"), Rec(kT1, "bbb"), Rec(kT1, "c\n"), Rec(kT2, "next\n")},
       100,
       {Rec(kT1, "aaabbbc\n"), Rec(kT2, "next\n")},
       {}},
      {"a piece followed by another stamp ends as it is",
       {Rec(kT1, "open"), Rec(kT2, "other\n")},
       100,
       {Rec(kT1, "open"), Rec(kT2, "other\n")},
       {}},
      {"a piece left at the end goes out on Finish", {Rec(kT1, "tail")}, 100, {Rec(kT1, "tail")}, {}},
      {"a short record without a line end is whole", {Rec(kT1, "ab"), Rec(kT1, "cd")}, 100,
       {Rec(kT1, "ab"), Rec(kT1, "cd")}, {}},
      {"a shorter last piece ends the line", {Rec(kT1, "abc"), Rec(kT1, "de"), Rec(kT1, "fgh")}, 100,
       {Rec(kT1, "abcde"), Rec(kT1, "fgh")}, {}},
      {"unstamped payloads pass as they are", {"no stamp", "more\n"}, 100, {"no stamp", "more\n"}, {}},
      {"a line over the limit is passed over once",
       {Rec(kT1, std::string(40, 'x')), Rec(kT1, std::string(40, 'y')), Rec(kT1, "z\n"), Rec(kT2, "ok\n")},
       60,
       {Rec(kT2, "ok\n")},
       {kT1.size() + 1 + 82}},
      {"the other stream's stamp is not a piece of it", {Rec(kT1, "abc"), Rec(kT2, "abc")}, 100,
       {Rec(kT1, "abc"), Rec(kT2, "abc")}, {}},
      {"a whole line over the limit is passed over", {Rec(kT1, std::string(70, 'x') + "\n")}, 60, {}, {102}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    std::vector<size_t> too_long;
    // A piece size of 3 keeps the literals short: "aaa" after its stamp fills the buffer and is
    // held, while "ab" is whole at once.
    FrameJoiner j(c.max_line, [&](size_t n) { too_long.push_back(n); }, 3);
    auto fn = [&](std::string_view line) {
      got.emplace_back(line);
      return true;
    };
    for (const auto& f : c.frames) ASSERT_TRUE(j.Feed(f, fn));
    // Without this call the held "tail" would never reach `got`.
    ASSERT_TRUE(j.Finish(fn));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(too_long, c.too_long);
  }
}

TEST(JoinRawLine, CutsOutTheRepeatsOfTheLeadingStamp) {
  struct Case {
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {Rec(kT1, "aaa") + Rec(kT1, "bbb") + Rec(kT1, "c"), Rec(kT1, "aaabbbc")},
      {Rec(kT1, "plain"), Rec(kT1, "plain")},
      {Rec(kT1, "says ") + Rec(kT2, "x"), Rec(kT1, "says ") + Rec(kT2, "x")},  // another stamp is text
      {"no stamp " + Rec(kT1, "x"), "no stamp " + Rec(kT1, "x")},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string line = c.line;
    JoinRawLine(line);
    EXPECT_EQ(line, c.want) << c.line;
  }
}

}  // namespace
}  // namespace vembrio::plugins::docker
