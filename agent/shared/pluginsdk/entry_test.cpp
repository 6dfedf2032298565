/*
 * Pins down the entry and batch rules that callers rely on: the exact error texts, the size limits
 * from both sides, how the builders treat empty values, and the JSON byte for byte. Most cases
 * start from one valid entry and spoil a single field, so a failure points to one check. The
 * entries are built, validated and written in memory, with no agent or socket involved.
 */
#include "agent/shared/pluginsdk/entry.hpp"

#include <gtest/gtest.h>

namespace vembrio::pluginsdk {
namespace {

// The count is in copies, not bytes: a two-byte string repeated 128 times gives 256 bytes.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

LogEntry Valid() { return NewLogEntry("hello").WithSource("test"); }

TEST(LogEntryTest, ValidateChecksInOrder) {
  struct Case {
    const char* name;
    LogEntry entry;
    const char* error;  // nullptr: valid
  };
  // Each failing entry breaks one rule only, so the expected message can come from just that
  // check. The limits are tried at their edges: 256 source bytes pass and 257 fail, and a payload
  // of 1048577 bytes is one too many.
  const Case cases[] = {
      {"valid", Valid(), nullptr},
      {"payload at limit", Valid(), nullptr},
      {"empty payload", NewLogEntry("").WithSource("s"), "payload field is required and cannot be empty"},
      {"payload over limit", NewLogEntry(std::string(1048577, 'x')).WithSource("s"),
       "payload exceeds maximum size of 1048576 bytes"},
      {"type zero", Valid().WithType(0), "entryType must be between 1 and 5, got 0"},
      {"type six", Valid().WithType(6), "entryType must be between 1 and 5, got 6"},
      {"no source", NewLogEntry("x"), "source field is required and cannot be empty"},
      {"source 256 bytes in fewer characters", Valid().WithSource(Repeat("\xc3\xa9", 128)), nullptr},
      {"source 257 bytes", Valid().WithSource(std::string(257, 's')), "source exceeds maximum length of 256 characters"},
      {"level nine", Valid().WithLevel(9), "logLevel must be between 1 and 8, got 9"},
      {"payload type 129", Valid().WithPayloadType(std::string(129, 'p')),
       "payloadType exceeds maximum length of 128 characters"},
      {"empty payload type", Valid().WithPayloadType(""), nullptr},
  };
  LogEntry at_limit = NewLogEntry(std::string(1048576, 'x')).WithSource("s");
  EXPECT_TRUE(at_limit.Validate()) << "payload at limit";
  for (const auto& c : cases) {
    auto st = c.entry.Validate();
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      // This has to be an ASSERT: the next line reads the error, which exists only when validation
      // failed. A miss ends the test, leaving the remaining cases unrun.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
    }
  }
}

TEST(LogEntryTest, BatchValidation) {
  // 101 is the smallest size that is refused; the last check in this test shows that 100 is
  // accepted.
  std::vector<LogEntry> many(101, Valid());
  EXPECT_EQ(LogBatch{many}.Validate().error().Message(), "batch exceeds maximum size of 100 entries");
  EXPECT_EQ(LogBatch{}.Validate().error().Message(), "batch must contain at least one entry");
  std::vector<LogEntry> four(4, Valid());
  // Index 3 is the last of the four, so the loop must get past three valid entries before it
  // reports.
  four[3].Source.clear();
  EXPECT_EQ(LogBatch{four}.Validate().error().Message(), "entry 3: source field is required and cannot be empty");
  EXPECT_TRUE(LogBatch{std::vector<LogEntry>(100, Valid())}.Validate());
}

TEST(LogEntryTest, BuildersAndJson) {
  LogEntry e = NewLogEntry("p");
  EXPECT_EQ(e.EntryType, TypeLog);
  EXPECT_EQ(e.LogLevel, LevelInfo);
  EXPECT_EQ(e.PayloadType, "generic");
  ASSERT_TRUE(e.Timestamp.has_value());

  LogEntry m = e.WithMetadata("k", "v").WithMetadata("k", "");
  EXPECT_EQ(m.Metadata.at("k"), "v") << "an empty value leaves the old one";
  EXPECT_TRUE(e.Metadata.empty()) << "a copy owns its metadata";

  // Traced: "env" goes from "old" to "prod", "k" keeps "v" because its label is empty, and "team"
  // is new.
  LogEntry l = m.WithMetadata("env", "old").WithLabels({{"env", "prod"}, {"k", ""}, {"team", "a"}});
  EXPECT_EQ(l.Metadata, (std::map<std::string, std::string>{{"env", "prod"}, {"k", "v"}, {"team", "a"}}))
      << "a label overrides a key; an empty label leaves the old value";

  // Built without NewLogEntry, so timestamp, payload type and metadata stay unset and their keys
  // must be missing from the JSON.
  LogEntry bare;
  bare.Payload = "a<b";
  bare.EntryType = 1;
  bare.Source = "s";
  bare.LogLevel = 7;
  std::string json;
  AppendJson(json, bare);
  EXPECT_EQ(json, R"({"payload":"a\u003cb","entryType":1,"source":"s","logLevel":7})");

  // 1,500,000,000 nanoseconds are 1.5 seconds after the epoch, hence "00:00:01.5Z" with no
  // trailing zeros.
  bare.Timestamp = platform::FromUnixNanos(1'500'000'000);
  bare.PayloadType = "generic";
  // Given as z then a, but the map keeps its keys sorted, so "a" is written first.
  bare.Metadata = {{"z", "1"}, {"a", "2"}};
  // AppendJson adds to the buffer, so without this the second text would follow the first.
  json.clear();
  AppendJson(json, bare);
  EXPECT_EQ(json, R"({"payload":"a\u003cb","entryType":1,"source":"s","logLevel":7,)"
                  R"("timestamp":"1970-01-01T00:00:01.5Z","payloadType":"generic","metadata":{"a":"2","z":"1"}})");
}

}  // namespace
}  // namespace vembrio::pluginsdk
