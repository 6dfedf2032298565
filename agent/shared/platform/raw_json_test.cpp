/*
 * Checks the raw JSON reader through small literal documents: the spans it hands out, the
 * documents it refuses, the member a lookup takes and what the typed readers accept. ParseRaw
 * supplies the values the other functions are tried on, so its result is asserted before most of
 * them run.
 */
#include "agent/shared/platform/raw_json.hpp"

#include <gtest/gtest.h>

namespace vembrio::platform {
namespace {

TEST(RawJson, ItemsKeepTheirExactText) {
  // Built to trip a naive splitter: brackets and an escaped quote inside strings, uneven blanks,
  // and numbers that would change if written again, such as 1.50.
  const std::string body = R"( [ {"b" : 1.50,  "a":"\u0041\n"} ,"x\"y", -0.0e1 ,null,[ ] , {"n":{"m":["]}"]}} ] )";
  auto doc = ParseRaw(body);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->kind, RawKind::kArray);
  auto items = Items(*doc);
  const std::vector<std::string> want = {R"({"b" : 1.50,  "a":"\u0041\n"})", R"("x\"y")", "-0.0e1", "null", "[ ]",
                                         R"({"n":{"m":["]}"]}})"};
  // Must stop the test on a mismatch, because the loop below indexes `items` by the size of
  // `want`.
  ASSERT_EQ(items.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(items[i].text, want[i]) << i;
  EXPECT_EQ(items[0].kind, RawKind::kObject);
  EXPECT_EQ(items[1].kind, RawKind::kString);
  EXPECT_EQ(items[2].kind, RawKind::kNumber);
  EXPECT_EQ(items[3].kind, RawKind::kNull);
}

TEST(RawJson, InvalidDocumentsAreRefused) {
  for (std::string_view text : {"", "  ", "{", "[1,]", "{\"a\":1} x", "\x0a\x08\x12", "{'a':1}"}) {
    EXPECT_FALSE(ParseRaw(text)) << text;
  }
}

TEST(RawJson, MemberLookupPrefersExactKeyThenLastFolded) {
  // The last key is spelled with an escape and can match "key2" only once decoded.
  auto doc = ParseRaw(R"({"Key":1,"KEY":2,"key":3,"key":4,"Other":5,"OTHER":6,"k\u0065y2":7})");
  ASSERT_TRUE(doc);
  auto m = Members(*doc);
  ASSERT_EQ(m.size(), 7u);
  struct Case {
    std::string_view field;
    std::string_view want;  // "" for no member
  } cases[] = {{"key", "4"}, {"Key", "1"}, {"other", "6"}, {"key2", "7"}, {"missing", ""}};
  for (const auto& c : cases) {
    const RawValue* v = FindMember(m, c.field);
    if (c.want.empty()) {
      EXPECT_EQ(v, nullptr) << c.field;
    } else {
      ASSERT_NE(v, nullptr) << c.field;
      EXPECT_EQ(v->text, c.want) << c.field;
    }
  }
}

TEST(RawJson, ScalarReadersAreStrictButTakeNullAsZero) {
  struct Case {
    std::string_view text;
    // Which readers accept `text`. ReadInt goes by spelling as well as value: 4e2 is refused
    // though it equals 400, and twenty nines exceed int64.
    bool string_ok, int_ok, bool_ok, map_ok;
  } cases[] = {
      {"null", true, true, true, true},       {R"("s\u00e9")", true, false, false, false},
      {"42", false, true, false, false},      {"4.2", false, false, false, false},
      {"4e2", false, false, false, false},    {"99999999999999999999", false, false, false, false},
      {"true", false, false, true, false},    {R"({"a":"b"})", false, false, false, true},
      {R"({"a":1})", false, false, false, false}, {"[]", false, false, false, false},
  };
  for (const auto& c : cases) {
    auto v = ParseRaw(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(ReadString(*v).has_value(), c.string_ok) << c.text;
    EXPECT_EQ(ReadInt(*v).has_value(), c.int_ok) << c.text;
    EXPECT_EQ(ReadBool(*v).has_value(), c.bool_ok) << c.text;
    EXPECT_EQ(ReadStringMap(*v).has_value(), c.map_ok) << c.text;
  }
  EXPECT_EQ(*ReadString(*ParseRaw(R"("s\u00e9\"")")), "s\xc3\xa9\"");
  // The lowest int64 has a magnitude one above the highest, so reading digits first and negating
  // afterwards would overflow.
  EXPECT_EQ(*ReadInt(*ParseRaw("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(*ReadInt(*ParseRaw("null")), 0);
  // A null pointer stands for an absent member, which is how FindMember reports one.
  EXPECT_TRUE(ReadList(nullptr, "f")->empty());
  auto obj = ParseRaw("{}");
  EXPECT_FALSE(ReadList(&*obj, "f"));
}

}  // namespace
}  // namespace vembrio::platform
