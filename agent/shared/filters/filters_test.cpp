/*
 * Builds small chains from literal filters, feeds them made-up entries and compares each verdict
 * with a table or a value worked out in the test. Level and regex cases go through ShouldProcess,
 * so they cover the choice by type as well as the check itself; sample cases also call
 * checkSampleFilter and hashEntry directly. The remaining tests cover building, combining and
 * writing out filters. No state passes from one test to another.
 */
#include "agent/shared/filters/filters.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "agent/shared/platform/fnv.hpp"

namespace vembrio::filters {
namespace {

// A failed build is recorded with its message and gives an empty chain, which passes everything;
// later expectations in that test then say nothing about the filters asked for.
FilterChain Chain(std::vector<Filter> filters) {
  auto c = NewFilterChain(std::move(filters));
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  return c ? *c : FilterChain{};
}

// Node and Metadata stay empty, so Entry("m") hashes the text ":journald:m"; tests that need
// either set it afterwards.
FilterLogEntry Entry(std::string payload, int64_t level = 7) {
  FilterLogEntry e;
  e.Payload = std::move(payload);
  e.Source = "journald";
  e.LogLevel = level;
  e.EntryType = 1;
  return e;
}

TEST(LevelFilter, RangeAndActionDecide) {
  struct Case {
    int64_t min, max;
    std::string action;
    std::vector<int64_t> pass;  // of levels 1..8
  };
  // Include passes levels inside the range, exclude those outside it. For {5, 2}, level 6 is above
  // 5 and level 1 below 2, which leaves 2 to 5. With no bounds nothing is outside, so exclude
  // passes nothing.
  const Case cases[] = {
      {4, 0, "include", {1, 2, 3, 4}},
      {4, 0, "exclude", {5, 6, 7, 8}},
      {0, 3, "include", {3, 4, 5, 6, 7, 8}},
      {0, 0, "include", {1, 2, 3, 4, 5, 6, 7, 8}},
      {0, 0, "exclude", {}},
      {4, 0, "inclde", {}},  // a misspelt action passes nothing
      {5, 2, "include", {2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    FilterChain chain = Chain({{.Type = "level", .MinLevel = c.min, .MaxLevel = c.max, .Action = c.action}});
    std::vector<int64_t> got;
    for (int64_t level = 1; level <= 8; ++level) {
      if (chain.ShouldProcess(Entry("m", level))) got.push_back(level);
    }
    EXPECT_EQ(got, c.pass) << "min " << c.min << " max " << c.max << " " << c.action;
  }
}

TEST(RegexFilter, FieldChoiceAndAction) {
  FilterLogEntry e = Entry("disk full on /var");
  e.Source = "kernel-src";
  e.Node = "node-7";
  // Two keys differing only in case show that the metadata lookup is exact: "Unit" reads "Upper",
  // where "nginx" is not found.
  e.Metadata = {{"unit", "nginx.service"}, {"Unit", "Upper"}};
  struct Case {
    std::string field, pattern, action;
    bool want;
  };
  const Case cases[] = {
      {"", "disk", "include", true},
      {"MESSAGE", "disk", "include", true},
      {"Payload", "^disk full", "include", true},
      {"payload", "full$", "include", false},  // searched, but anchors hold
      {"SoUrCe", "kernel", "include", true},
      {"source", "kernel", "exclude", false},
      {"node", "node-7", "include", true},
      {"unit", "nginx", "include", true},
      {"Unit", "nginx", "include", false},  // metadata keys keep their case
      {"missing", "^$", "include", true},   // an absent key tests the empty text
      {"missing", "x", "include", false},
      {"", "nomatch", "exclude", true},
      {"", "nomatch", "whatever", true},  // an unknown action passes everything
      {"", "", "include", true},          // no pattern: nothing compiled, passes
  };
  for (const auto& c : cases) {
    FilterChain chain = Chain({{.Type = "regex", .Field = c.field, .Pattern = c.pattern, .Action = c.action}});
    EXPECT_EQ(chain.ShouldProcess(e), c.want) << c.field << " /" << c.pattern << "/ " << c.action;
  }
  FilterLogEntry bare = Entry("x");
  EXPECT_TRUE(Chain({{.Type = "regex", .Field = "unit", .Pattern = "^$"}}).ShouldProcess(bare))
      << "an entry without metadata tests the empty text";
}

TEST(SampleFilter, HashAgainstThreshold) {
  FilterChain chain = Chain({{.Type = "sample", .Rate = 0.5}});
  const Filter& half = chain.Filters()[0];
  int kept = 0;
  for (int i = 0; i < 200; ++i) {
    FilterLogEntry e = Entry("message " + std::to_string(i));
    // 0.5 * 2^64 is 2^63, so the filter keeps exactly the hashes whose top bit is clear.
    const bool want = chain.hashEntry(e) < (uint64_t{1} << 63);
    EXPECT_EQ(chain.checkSampleFilter(e, half), want) << i;
    kept += want;
    // Same node, source and payload: same decision whatever else differs.
    FilterLogEntry twin = e;
    twin.LogLevel = 1;
    twin.Metadata = {{"k", "v"}};
    twin.Timestamp = platform::Time{};
    EXPECT_EQ(chain.ShouldProcess(twin), chain.ShouldProcess(e));
  }
  // Both outcomes must occur, or the comparison above would have tested only one side of the
  // threshold.
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, 200);

  struct Case {
    double rate;
    bool want;
  };
  // These rates are settled before the entry is hashed, so one entry is enough; 2.5 * 2^64 would
  // not fit the 64-bit threshold.
  const Case bounds[] = {{0, false}, {-1, false}, {1, true}, {2.5, true},
                         {std::numeric_limits<double>::quiet_NaN(), false}};
  for (const auto& c : bounds) {
    FilterChain b = Chain({{.Type = "sample", .Action = "exclude", .Rate = c.rate}});
    EXPECT_EQ(b.ShouldProcess(Entry("any")), c.want) << c.rate << " (the action is not consulted)";
  }
}

TEST(SampleFilter, HashIsFnv1aOfNodeSourcePayload) {
  FilterChain chain;
  FilterLogEntry e = Entry("payload");
  e.Node = "n1";
  // FNV-1a works byte by byte, so hashing the five parts in turn equals hashing the joined text
  // once.
  EXPECT_EQ(chain.hashEntry(e), platform::Fnv1a64("n1:journald:payload"));
  EXPECT_EQ(platform::Fnv1a64("a"), 0xaf63dc4c8601ec8cULL);  // the standard basis and prime
}

TEST(FilterChainTest, BuildingFillsActionAndReportsBadPattern) {
  // The first pattern compiles, so the 1 in the message proves that filters are counted from 0.
  auto bad = NewFilterChain({{.Type = "regex", .Pattern = "ok"}, {.Type = "regex", .Pattern = "(unclosed"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("invalid regex pattern in filter 1: ")) << bad.error().Message();
  ASSERT_NE(bad.error().Cause(), nullptr);

  // A bad pattern on a filter that is not "regex" is never compiled.
  FilterChain c = Chain({{.Type = "level", .Pattern = "(unclosed"}, {.Type = "regex", .Pattern = "x"}});
  EXPECT_EQ(c.Filters()[0].Action, "include");
  EXPECT_EQ(c.Filters()[1].Action, "include");
  EXPECT_EQ(c.Filters()[0].Compiled, nullptr);
  EXPECT_NE(c.Filters()[1].Compiled, nullptr);
}

TEST(FilterChainTest, EveryFilterMustPassAndUnknownTypesArePassedOver) {
  EXPECT_TRUE(FilterChain{}.ShouldProcess(Entry("x")));
  EXPECT_TRUE(Chain({}).ShouldProcess(Entry("x")));
  // Type names are case-sensitive: read as "level", the first filter would have no bounds and drop
  // every entry.
  EXPECT_TRUE(Chain({{.Type = "Level", .Action = "exclude"}, {.Type = "bogus"}}).ShouldProcess(Entry("x")));

  FilterChain chain = Chain({{.Type = "level", .MinLevel = 4},
                             {.Type = "regex", .Pattern = "noise", .Action = "exclude"}});
  struct Case {
    std::string payload;
    int64_t level;
    bool want;
  };
  // Level 6 exceeds 4 and fails the first filter; "noise error" passes it at level 3 but fails the
  // second.
  const Case cases[] = {{"disk error", 3, true}, {"disk error", 6, false}, {"noise error", 3, false}};
  for (const auto& c : cases) EXPECT_EQ(chain.ShouldProcess(Entry(c.payload, c.level)), c.want) << c.payload;
}

TEST(FilterChainTest, ConfigurationFormLeavesEmptyKeysOut) {
  std::string out;
  AppendJson(out, Filter{.Type = "level", .MinLevel = 4, .Action = "include"});
  EXPECT_EQ(out, R"({"type":"level","min_level":4,"action":"include"})");
  out.clear();
  // This filter never went through NewFilterChain, so its action is still empty and the key is
  // left out.
  AppendJson(out, Filter{.Type = "sample", .Rate = 0.25});
  EXPECT_EQ(out, R"({"type":"sample","rate":0.25})");
}

}  // namespace
}  // namespace vembrio::filters
