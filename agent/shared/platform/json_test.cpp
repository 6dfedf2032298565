/*
 * Pins down the codec's exact output and its reading rules with tables of inputs and expected
 * results, so a changed byte, rounding or error text fails a test. Writer tests start from an
 * empty string, since the codec appends to what it is given, and compare the whole text. Reader
 * tests parse a document, then hand the value to an accessor or back to the writer. The event
 * reader is driven through a small handler that turns callbacks into text, so their order and
 * content are compared as one string.
 */
#include "agent/shared/platform/json.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace vembrio::platform {
namespace {

std::string Quoted(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

TEST(JsonStringTest, Escaping) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Input with a NUL byte is built with an explicit length, as a bare literal would end at the
  // NUL. In the last row E2 announces a three-byte sequence but 28 is no continuation byte, so E2
  // alone becomes U+FFFD, the '(' is kept, and the stray A1 becomes a second U+FFFD.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text / slash", R"("plain text / slash")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},                       // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},               // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},     // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x28\xa1", R"("\ufffd(\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.in), c.want) << c.want;
}

TEST(ValidUtf8Test, ReplacesEachStrayByteAndKeepsTheRest) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The literal ending in FF is split from the b after it because a hex escape takes in as many
  // hex digits as follow, and b is one.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                                       // cut short
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                     // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUtf8(c.in), c.want) << c.in;
  }
}

TEST(JsonStringTest, EscapesAtEveryPlaceInLongText) {
  // Long text is scanned sixteen and eight bytes at a time; a byte to
  // escape must be found wherever it sits, a sequence split across blocks
  // included.
  const std::pair<std::string, std::string> specials[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"},
      {"\n", "\\n"},   {"\x1f", "\\u001f"}, {"\x7f", "\x7f"}, {"\xc3\xa9", "\xc3\xa9"}, {"\xff", "\\ufffd"},
      {"\xe2\x80\xa8", "\\u2028"},
  };
  for (const auto& [in, out] : specials) {
    // Offsets 0 to 23 put the special text before, across and after the 8- and 16-byte block
    // edges. With at = 15 the two-byte C3 A9 has C3 at offset 15 and A9 at 16, so no 16-byte block
    // holds the whole sequence. At least one 'b' follows, so scanning must also resume correctly.
    for (size_t at = 0; at < 24; ++at) {
      const std::string text = std::string(at, 'a') + in + std::string(24 - at, 'b');
      const std::string want = "\"" + std::string(at, 'a') + out + std::string(24 - at, 'b') + "\"";
      EXPECT_EQ(Quoted(text), want) << "at " << at;
    }
  }
}

TEST(JsonWriterTest, StructureAndKeyOrder) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Field("z", "last-declared-first");
  w.Key("map");
  // The map sorts by unsigned byte value: B is 42 in hex, _ is 5F, a is 61, b is 62, and é begins
  // with C3, so it comes last. The record fields around it keep the order of the calls.
  w.StringMap({{"b", "2"}, {"a", "1"}, {"B", "3"}, {"\xc3\xa9", "4"}, {"_", "5"}});
  w.Key("list");
  w.BeginArray();
  w.Int(-1);
  w.Uint(18446744073709551615ull);
  w.Bool(true);
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.EndArray();
  w.Field("n", 7);
  w.EndObject();
  EXPECT_EQ(out,
            R"({"z":"last-declared-first","map":{"B":"3","_":"5","a":"1","b":"2","é":"4"},)"
            R"("list":[-1,18446744073709551615,true,null,{}],"n":7})");

  auto parsed = ParseJson(R"({"b":{"y":1,"x":[2,{"d":"<","c":null}]},"a":1.5,"A":false})");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(SerializeJson(*parsed), R"({"A":false,"a":1.5,"b":{"x":[2,{"c":null,"d":"\u003c"}],"y":1}})");
}

// Separators stay right past the first 64 levels, where the writer keeps its
// per-level flags apart.
TEST(JsonWriterTest, DeepNestingKeepsSeparators) {
  // 63 and 64 levels fit the flag word, 65 puts one level past it, and 130 puts 66 there.
  for (int depth : {63, 64, 65, 130}) {
    std::string out;
    JsonWriter w(out);
    for (int i = 0; i < depth; ++i) {
      w.BeginArray();
      w.Int(i);
    }
    // Writing a number after the inner array has closed needs the outer level's flag to have
    // survived, or its comma would be missing.
    for (int i = depth - 1; i >= 0; --i) {
      w.Int(-i);
      w.EndArray();
    }
    // Each level holds its number, the next level (but the innermost) and its closing number.
    std::string expect;
    for (int i = 0; i < depth; ++i) expect += fmt::format("[{},", i);
    // Drops the comma after the innermost opening number, since the closing half brings its own:
    // for depth 2, [0,[1, becomes [0,[1 and then gains ,-1] and ,0].
    expect.pop_back();
    for (int i = depth - 1; i >= 0; --i) expect += fmt::format(",{}]", -i);
    EXPECT_EQ(out, expect) << depth;
  }
}

TEST(JsonWriterTest, Doubles) {
  struct Case {
    double in;
    std::string want;
  };
  // The switch to exponent form is pinned from both sides: 1e20 is written out in digits and 1e21
  // is not. JSON has no NaN or infinity, hence null.
  const Case cases[] = {
      {0, "0"},          {3, "3"},           {-0.5, "-0.5"},   {0.1, "0.1"},
      {1e20, "100000000000000000000"},       {1e21, "1e+21"},  {1e-7, "1e-7"},
      {1.5e-300, "1.5e-300"},                {123456.789, "123456.789"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    JsonWriter(out).Double(c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Base64Test, RoundTripAndKnownValues) {
  // Lengths 0 to 4 cover no padding, two signs, one sign, and a full group followed by a leftover
  // byte. The FF FE row yields '/', which belongs to the standard alphabet and not to the URL-safe
  // one.
  const std::pair<std::string, std::string> known[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="},
  };
  for (const auto& [plain, encoded] : known) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    auto back = Base64Decode(encoded);
    ASSERT_TRUE(back.has_value()) << encoded;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
  // 769 bytes are 256 groups of three and one byte over, so the text ends in padding. Because 7 is
  // odd, i * 7 cut to eight bits reaches all 256 byte values.
  std::vector<uint8_t> all(256 * 3 + 1);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i * 7);
  auto back = Base64Decode(Base64Encode(all));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, all);
  // MIME line breaks are skipped.
  EXPECT_EQ(Base64Decode("Zm9v\r\nYg==").value(), std::vector<uint8_t>({'f', 'o', 'o', 'b'}));
}

TEST(Base64Test, RefusesMalformedText) {
  // In order: padding absent, padding short, a lone character that carries only six bits, padding
  // in front, text after finished padding, a foreign character, the URL-safe '-', and data after a
  // padding sign.
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "=Zg=", "Zg==Zg==", "Zm9v!", "Zm-v", "Zg=a"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

// Long decimals must read as the nearest double, so that a number read and
// written again (a search position sent back, a forwarded record) keeps its
// value; these are ones a plain Boost.JSON parse rounds the wrong way.
TEST(JsonReadTest, RealsReadAsTheNearestDouble) {
  for (const char* text : {"931.38404090000006", "99416.783056699991", "61637.400093000004",
                           "1.7028073333333333e+106", "-2.2250738585072014e-308"}) {
    auto v = ParseJson(std::string("[") + text + "]");
    ASSERT_TRUE(v.has_value()) << text;
    // Equality must be exact: a tolerance would let a neighbouring double pass, which is the very
    // error looked for.
    EXPECT_EQ(v->as_array()[0].as_double(), std::strtod(text, nullptr)) << text;
    std::string out;
    JsonWriter w(out);
    w.Value(v->as_array()[0]);
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), std::strtod(text, nullptr)) << text << " written as " << out;
  }
  // Whole numbers keep their integer kinds; a trailing text still fails.
  EXPECT_TRUE(ParseJson("9223372036854775807")->is_int64());
  EXPECT_TRUE(ParseJson("18446744073709551615")->is_uint64());
  EXPECT_FALSE(ParseJson("1.5 x").has_value());
  // A number past the largest double is refused (an infinity would be
  // written as null); one below the smallest reads as zero.
  EXPECT_FALSE(ParseJson("[3405e614400002]").has_value());
  EXPECT_FALSE(ParseJson("-1e309").has_value());
  ASSERT_TRUE(ParseJson("1e-400").has_value());
  // as_double accepts only the double kind, so the underflowed number must stay a double and not
  // turn into an integer 0.
  EXPECT_EQ(ParseJson("1e-400")->as_double(), 0.0);
  EXPECT_EQ(ParseJson("1.7976931348623157e308")->as_double(), 1.7976931348623157e308);
}

TEST(JsonReadTest, StrictInt) {
  struct Case {
    std::string doc;
    bool ok;
    int64_t want;
  };
  // 1.0 and 1e2 are whole in value but are refused for how they are written. 9223372036854775808
  // is INT64_MAX + 1: it parses as unsigned and is refused because it does not fit the result.
  const Case cases[] = {
      {"1", true, 1},
      {"-9223372036854775808", true, INT64_MIN},
      {"0", true, 0},
      {"1.0", false, 0},
      {"1e2", false, 0},
      {"9223372036854775808", false, 0},
      {R"("1")", false, 0},
      {"true", false, 0},
      {"null", false, 0},
  };
  for (const auto& c : cases) {
    auto v = ParseJson(c.doc);
    ASSERT_TRUE(v.has_value()) << c.doc;
    auto got = GetStrictInt(*v);
    EXPECT_EQ(got.has_value(), c.ok) << c.doc;
    if (c.ok && got) {
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(GetStrictInt(*ParseJson("1.5")).error().Message(),
            "expected a whole number, got number with fraction or exponent");
}

TEST(JsonReadTest, FindFieldPrefersExactKey) {
  auto v = ParseJson(R"({"Source":"upper","source":"exact","LOGLEVEL":3,"other":1})");
  ASSERT_TRUE(v.has_value());
  const auto& obj = v->as_object();
  struct Case {
    std::string field;
    std::string want;  // serialised member, "" for none
  };
  const Case cases[] = {
      {"source", R"("exact")"},
      {"Source", R"("upper")"},
      {"SOURCE", R"("exact")"},  // no exact match: the last case-insensitive one
      {"logLevel", "3"},
      {"payload", ""},
      {"othe", ""},
  };
  for (const auto& c : cases) {
    const auto* got = FindField(obj, c.field);
    EXPECT_EQ(got ? SerializeJson(*got) : "", c.want) << c.field;
  }
  // The one-pass lookup agrees with FindField field by field.
  std::vector<std::string_view> fields;
  for (const auto& c : cases) fields.push_back(c.field);
  std::vector<const boost::json::value*> found(fields.size());
  FindFields(obj, fields, found);
  // Compares pointers, so the same member must be found, not just an equal value. source, Source
  // and SOURCE compete for the same two members, so a match for one field must not use up the
  // member for another.
  for (size_t i = 0; i < fields.size(); ++i) EXPECT_EQ(found[i], FindField(obj, fields[i])) << fields[i];
  EXPECT_TRUE(KeyMatches("EntryType", "entrytype"));
  EXPECT_FALSE(KeyMatches("entry_type", "entrytype"));
}

TEST(JsonReadTest, ParseRules) {
  auto dup = ParseJson(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(SerializeJson(*dup), R"({"a":3,"b":2})");
  for (std::string_view bad : {"", "  \n", "{} x", "[1,]", "{\"a\":}", "nul"}) {
    EXPECT_FALSE(ParseJson(bad).has_value()) << bad;
  }
  EXPECT_EQ(ParseJson("").error().Message(), "unexpected end of JSON input");
  // Stray bytes survive reading and are replaced when written again.
  auto stray = ParseJson("\"a\xff\"");
  ASSERT_TRUE(stray.has_value());
  EXPECT_EQ(SerializeJson(*stray), R"("a\ufffd")");
}

// Writes the events back as a compact trace: o{ } a[ ] k:key s:text i:n null other.
class Trace final : public JsonEvents {
 public:
  std::string out;
  int stop_after = -1;  // events to accept before refusing one; -1 never

  // With stop_after at 2, two events are recorded while it counts down to 0, and the third is
  // refused without a trace entry. -1 passes both tests unchanged and so accepts without limit.
  bool Go(std::string e) {
    if (stop_after == 0) return false;
    if (stop_after > 0) --stop_after;
    out += e + " ";
    return true;
  }
  bool BeginObject() override { return Go("{"); }
  bool EndObject() override { return Go("}"); }
  bool BeginArray() override { return Go("["); }
  bool EndArray() override { return Go("]"); }
  bool Key(std::string_view k) override { return Go("k:" + std::string(k)); }
  bool String(std::string_view s) override { return Go("s:" + std::string(s)); }
  bool Int(int64_t i) override { return Go("i:" + std::to_string(i)); }
  bool Null() override { return Go("null"); }
  bool OtherValue() override { return Go("other"); }
};

TEST(JsonReadTest, EventsGiveWholeTextsAndStopWhenAsked) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  };
  const std::string long_text(5000, 'x');
  // 18446744073709551615 is a whole number but exceeds int64_t, so it arrives as other, like true
  // and 1.5. The escape for é arrives as its two UTF-8 bytes.
  const Case cases[] = {
      {R"({"a":[1,-2,"t\u00e9\n",null,true,1.5,18446744073709551615],"b\"c":{}})", true,
       "{ k:a [ i:1 i:-2 s:t\xc3\xa9\n null other other other ] k:b\"c { } } "},
      // Texts long enough to reach the handler in pieces come out whole.
      {"{\"" + long_text + "\\n\":\"\\t" + long_text + "\"}", true, "{ k:" + long_text + "\n s:\t" + long_text + " } "},
      {"[1] x", false, ""},
      {"", false, ""},
      {"{\"a\":", false, ""},
  };
  for (const auto& c : cases) {
    Trace t;
    EXPECT_EQ(ParseJsonEvents(c.in, t), c.ok) << c.in;
    // The trace is checked only for complete documents: with bad text, events may have been
    // delivered before the error was met, as for the [1] in front of x.
    if (c.ok) {
      EXPECT_EQ(t.out, c.want) << c.in;
    }
  }
  Trace t;
  t.stop_after = 2;
  EXPECT_FALSE(ParseJsonEvents(R"({"a":1,"b":2})", t));
  EXPECT_EQ(t.out, "{ k:a ");
  // The thread's parser is whole again for the next document.
  Trace again;
  EXPECT_TRUE(ParseJsonEvents("[]", again));
  EXPECT_EQ(again.out, "[ ] ");
}

TEST(JsonReadTest, TypedGetters) {
  auto v = ParseJson(R"({"m":{"a":"1","b":"2"},"bad":{"a":1},"t":"2024-01-02T03:04:05.5+01:00"})");
  ASSERT_TRUE(v.has_value());
  const auto& o = v->as_object();
  auto m = GetStringMap(o.at("m"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->size(), 2u);
  EXPECT_TRUE(GetStringMap(boost::json::value(nullptr)).value().empty());
  EXPECT_EQ(GetStringMap(o.at("bad")).error().Message(),
            R"(value of key "a": expected a string, got whole number)");
  auto t = GetTime(o.at("t"));
  ASSERT_TRUE(t.has_value());
  // 03:04:05.5 at +01:00 is 02:04:05.5 in UTC; the offset is applied, not kept, and the fraction
  // ends at its last non-zero digit.
  EXPECT_EQ(FormatRFC3339Nano(*t), "2024-01-02T02:04:05.5Z");
  std::string out;
  JsonWriter(out).Time(*t);
  EXPECT_EQ(out, R"("2024-01-02T02:04:05.5Z")");
  EXPECT_FALSE(GetString(boost::json::value(1)).has_value());
  EXPECT_FALSE(GetBool(boost::json::value("x")).has_value());
  EXPECT_DOUBLE_EQ(GetNumber(boost::json::value(2)).value(), 2.0);
}

}  // namespace
}  // namespace vembrio::platform
