/*
 * Pins what clients see of the intake protocol: which request lines are accepted, as a batch or a
 * single entry, the exact refusal texts, and the bytes of the reply lines. Requests go through
 * ParseRequest with a small limit or a fixed time, and replies through AppendErrorReply, so no
 * socket is involved.
 */
#include "agent/shared/server/request.hpp"

#include <string>

#include <gtest/gtest.h>

#include "agent/shared/platform/json.hpp"

namespace vembrio::server {
namespace {

// Valid but without "timestamp" and "payloadType", so accepting it also runs the filling of
// defaults.
constexpr std::string_view kEntry = R"({"payload":"p","entryType":1,"source":"s","logLevel":1})";

// Batch(2) gives two entries with one comma between them; the separator is skipped before the
// first.
std::string Batch(int n, std::string_view entry = kEntry) {
  std::string s = R"({"entries":[)";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += entry;
  }
  return s + "]}";
}

// Takes the parser's own message, so the expected texts pin only the prefix added by ParseRequest
// and not the library's wording.
std::string ParseError(std::string_view text) {
  auto r = platform::ParseJson(text);
  return r ? std::string() : r.error().Message();
}

TEST(ParseRequestTest, ChoosesFormAndRefusesWithExactTexts) {
  const std::string bad_level = R"({"payload":"p","entryType":1,"source":"s","logLevel":9})";
  struct Case {
    std::string name;
    std::string line;
    bool ok;
    bool batch;
    size_t entries;
    std::string error;  // exact refusal text when !ok
  };
  // The limit is 3, so Batch(3) passes and Batch(4) is refused. An empty "entries" list and an
  // unreadable "timestamp" both make the document fall back to the single-entry reading, which
  // finds no payload at the top level; that is why both report the payload and not the batch.
  const Case cases[] = {
      {"single", std::string(kEntry), true, false, 1, ""},
      {"keys without regard to case", R"({"Payload":"p","ENTRYTYPE":1,"source":"s","logLevel":1})", true, false, 1, ""},
      {"last duplicate key wins", R"({"payload":"","payload":"p","entryType":1,"source":"s","logLevel":1})", true, false, 1, ""},
      {"batch at the limit", Batch(3), true, true, 3, ""},
      {"batch over the limit", Batch(4), false, false, 0, "batch size 4 exceeds maximum allowed size 3"},
      {"bad third entry", R"({"entries":[)" + std::string(kEntry) + "," + std::string(kEntry) + "," + bad_level + "]}",
       false, false, 0,
       "invalid entry at index 2: logLevel must be between 1 and 8, got 9"},
      {"empty entries is one empty entry", R"({"entries":[]})", false, false, 0,
       "payload field is required and cannot be empty"},
      {"unreadable batch is one entry", R"({"entries":[{"payload":"p","timestamp":"yesterday"}]})", false, false, 0,
       "payload field is required and cannot be empty"},
      {"single fails validation", R"({"payload":"p","entryType":6,"source":"s","logLevel":1})", false, false, 0,
       "entryType must be between 1 and 5, got 6"},
      {"not JSON", "not json", false, false, 0, "failed to parse JSON message: " + ParseError("not json")},
      {"empty line", "", false, false, 0, "failed to parse JSON message: " + ParseError("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseRequest(c.line, 3, platform::Now());
    // Must be fatal: after a mismatch the lines below would read an error or a value that is not
    // there.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Message());
    if (!c.ok) {
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    EXPECT_EQ(r->IsBatch, c.batch);
    EXPECT_EQ(r->Entries.size(), c.entries);
  }
}

TEST(ParseRequestTest, FillsMissingTimeAndPayloadTypeOnly) {
  // A fixed time lets the filled timestamp be compared for equality.
  const platform::Time now = platform::FromUnixNanos(1'700'000'000'000'000'000);
  auto r = ParseRequest(
      R"({"entries":[)" + std::string(kEntry) +
          R"(,{"payload":"p","entryType":1,"source":"s","logLevel":1,"timestamp":"2024-01-02T03:04:05Z","payloadType":"json"}]})",
      100, now);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Entries.size(), 2u);
  EXPECT_EQ(r->Entries[0].Timestamp, now);
  EXPECT_EQ(r->Entries[0].PayloadType, "generic");
  // The second entry brought its own values, so neither `now` nor "generic" may replace them.
  EXPECT_EQ(platform::FormatRFC3339(*r->Entries[1].Timestamp), "2024-01-02T03:04:05Z");
  EXPECT_EQ(r->Entries[1].PayloadType, "json");
}

// No code is passed, so the "code" key must be left out entirely.
TEST(ReplyTest, ErrorLineIsCutEscapedAndOrdered) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string long_text(250, 'x');
  // 199 ASCII bytes then a two-byte letter: the cut leaves half of it.
  const std::string split = std::string(199, 'a') + "\xC3\xA9";
  const Case cases[] = {
      {"plain", R"({"error":"plain","status":"error"})" "\n"},
      {"a <b> & \"c\"\\", R"({"error":"a \u003cb\u003e \u0026 \"c\"\\","status":"error"})" "\n"},
      {long_text, R"({"error":")" + std::string(200, 'x') + R"(","status":"error"})" "\n"},
      {split, R"({"error":")" + std::string(199, 'a') + "\\ufffd" + R"(","status":"error"})" "\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendErrorReply(out, c.text);
    EXPECT_EQ(out, c.want);
  }
  // 15 bytes of JSON plus the line feed.
  EXPECT_EQ(kOkReply.size(), 16u);
}

}  // namespace
}  // namespace vembrio::server
