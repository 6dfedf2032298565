/*
 * Checks the conversions between platform Time, 64-bit Unix counts, RFC 3339 text and HTTP dates,
 * using tables of literal inputs and results. Formatter and parser are tested against fixed text
 * and also against each other, so an error the two share would still show in the tables. The tests
 * build on UTC text; the one for local offsets changes the TZ variable of the whole process and
 * therefore runs in a fixture that puts it back.
 */
#include "agent/shared/platform/time.hpp"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vembrio::platform {
namespace {

// 2024-01-02T03:04:05Z
constexpr int64_t kBase = 1704164645;
// 64-bit on purpose: kBase * kNs is about 1.7e18, and int64_t ends near 9.2e18, which still leaves
// room for the factor 4 in RoundTripsNanoText.
constexpr int64_t kNs = 1'000'000'000;

TEST(TimeTest, FormatsUtc) {
  struct Case {
    int64_t unix_nanos;
    const char* nano;
    const char* whole;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {kBase * kNs, "2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z"},
      {kBase * kNs + 500'000'000, "2024-01-02T03:04:05.5Z", "2024-01-02T03:04:05Z"},
      {kBase * kNs + 1, "2024-01-02T03:04:05.000000001Z", "2024-01-02T03:04:05Z"},
      {kBase * kNs + 123'456'780, "2024-01-02T03:04:05.12345678Z", "2024-01-02T03:04:05Z"},
      {951782400LL * kNs, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {-1, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
      {-86400LL * 365 * kNs, "1969-01-01T00:00:00Z", "1969-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    const Time t = FromUnixNanos(c.unix_nanos);
    // The fraction loses its trailing zeros, so 123'456'780 ns prints as .12345678 and a whole
    // second has no point at all.
    EXPECT_EQ(FormatRFC3339Nano(t), c.nano) << c.unix_nanos;
    // Whole seconds round down, not toward zero: -1 ns belongs to 23:59:59 of the day before the
    // epoch.
    EXPECT_EQ(FormatRFC3339(t), c.whole) << c.unix_nanos;
    std::string buf = "x=";
    // The append form must add to what the buffer holds, hence the prefix.
    AppendRFC3339Nano(buf, t);
    EXPECT_EQ(buf, std::string("x=") + c.nano);
  }
}

// The zero value is year 1, not the epoch, and both ends of the calendar are
// held to the nanosecond.
TEST(TimeTest, CoversTheWholeCalendar) {
  EXPECT_TRUE(IsZero(Time{}));
  EXPECT_FALSE(IsZero(UnixEpoch()));
  EXPECT_FALSE(IsZero(FromUnixNanos(0)));
  EXPECT_LT(Time{}, UnixEpoch());
  struct Case {
    Time t;
    const char* nano;
  } cases[] = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {Time{} + std::chrono::nanoseconds(1), "0001-01-01T00:00:00.000000001Z"},
      {UnixEpoch(), "1970-01-01T00:00:00Z"},
      {FromUnixSeconds(9'223'372'037), "2262-04-11T23:47:17Z"},  // one past the nanosecond clock
      {Time::FromUnix(32503680000, 5), "3000-01-01T00:00:00.000000005Z"},
      {MaxTime(), "9999-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    auto back = ParseRFC3339(c.nano);
    // Has to be an ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(back.has_value()) << c.nano << ": " << back.error().Message();
    EXPECT_EQ(*back, c.t) << c.nano;
  }
  // Chrono time points and spans keep their meaning.
  using namespace std::chrono;
  // Year 5000 lies far beyond the year 2262 where a 64-bit nanosecond count ends, so this
  // arithmetic holds only if Time is not such a count. Taking 25 hours from 01:00 on 1 June lands
  // on midnight of 31 May.
  const Time far = sys_days(year(5000) / 6 / 1) + hours(1);
  EXPECT_EQ(FormatRFC3339(far), "5000-06-01T01:00:00Z");
  EXPECT_EQ(FormatRFC3339(far - hours(25)), "5000-05-31T00:00:00Z");
  EXPECT_EQ(FromUnixNanos(1'500'000'000) - FromUnixNanos(-500'000'000), seconds(2));
  EXPECT_EQ(MaxTime() - Time{}, nanoseconds::max());  // held at the limit
  // Conversion to a nanosecond count saturates rather than wraps for times past 2262.
  EXPECT_EQ(UnixNanos(MaxTime()), INT64_MAX);
  EXPECT_EQ(UnixNanos(FromUnixNanos(-7)), -7);
  // Division by the second floors: -1 ns is in second -1, where truncation would give 0.
  EXPECT_EQ(UnixSeconds(FromUnixNanos(-1)), -1);
}

// The offset is subtracted to reach UTC: 21:34:05-05:30 on 1 January becomes 03:04:05 on 2
// January. Lower-case t and z are accepted, and the last row is the largest instant a nanosecond
// count can hold.
TEST(TimeTest, ParsesOffsetsAndFractions) {
  struct Case {
    const char* text;
    int64_t unix_nanos;
  } cases[] = {
      {"2024-01-02T03:04:05Z", kBase * kNs},
      {"2024-01-02t03:04:05z", kBase * kNs},
      {"2024-01-02T04:04:05+01:00", kBase * kNs},
      {"2024-01-01T21:34:05-05:30", kBase * kNs},
      {"2024-01-02T03:04:05.5Z", kBase * kNs + 500'000'000},
      {"2024-01-02T03:04:05.000000001+00:00", kBase * kNs + 1},
      {"2024-01-02T03:04:05.1234567899Z", kBase * kNs + 123'456'789},  // sub-ns digits dropped
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"1970-01-01T01:00:00+01:00", 0},
      {"2262-04-11T23:47:16.854775807Z", INT64_MAX},
  };
  for (const Case& c : cases) {
    auto got = ParseRFC3339(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(UnixNanos(*got), c.unix_nanos) << c.text;
  }
  EXPECT_TRUE(IsZero(*ParseRFC3339("0001-01-01T00:00:00Z")));
  // 01:00 at +01:00 is 00:00 UTC, so the range check has to apply after the offset is taken off,
  // with the very first instant still accepted.
  EXPECT_TRUE(IsZero(*ParseRFC3339("0001-01-01T01:00:00+01:00")));
}

// Many rows are one step away from valid text: a missing zone, a point without digits, a one-digit
// month, 29 February in a common year, a leap second, an offset without its colon. The last rows
// are well formed but leave years 1 to 9999 once converted to UTC.
TEST(TimeTest, RefusesGarbage) {
  const char* cases[] = {
      "",
      "yesterday",
      "2024-01-02",
      "2024-01-02 03:04:05Z",
      "2024-01-02T03:04:05",
      "2024-01-02T03:04:05.Z",
      "2024-1-02T03:04:05Z",
      "2024-13-02T03:04:05Z",
      "2023-02-29T03:04:05Z",
      "2024-01-02T24:00:00Z",
      "2024-01-02T03:60:00Z",
      "2024-01-02T03:04:60Z",
      "2024-01-02T03:04:05+0100",
      "2024-01-02T03:04:05+24:00",
      "2024-01-02T03:04:05Zjunk",
      "0000-12-31T23:59:59Z",       // before the calendar
      "0001-01-01T00:59:59+01:00",  // year 0 in UTC
      "9999-12-31T23:00:00-01:00",  // year 10000 in UTC
  };
  for (const char* text : cases) {
    auto got = ParseRFC3339(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_NE(got.error().Message().find("parsing time"), std::string::npos) << got.error().Message();
  }
  // Control bytes from a peer stay escaped in the message.
  auto bad = ParseRFC3339("x\ny");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().find('\n'), std::string::npos);
}

TEST(TimeTest, RoundTripsNanoText) {
  // The stride has no round factor, so the roughly 8,600 samples between about 1915 and 2186 vary
  // in date, time of day and fraction, on both sides of the epoch.
  for (int64_t ns = -kBase * kNs; ns < kBase * kNs * 4; ns += 987'654'321'987'653) {
    if (ns == 0) continue;
    auto back = ParseRFC3339(FormatRFC3339Nano(FromUnixNanos(ns)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(UnixNanos(*back), ns);
  }
}

// Saves TZ before each test and restores it afterwards, because the variable is shared by every
// test in the process.
class LocalTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string, as the pointer from getenv may not survive a later setenv. An unset
    // variable is kept apart from an empty one, so TearDown can remove it again.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library caches the zone rules; without this call the restored variable might not take
    // effect.
    tzset();
  }
  static void Use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  std::optional<std::string> saved_;
};

// POSIX zone strings count west as positive, the reverse of RFC 3339: CET-1 is written +01:00 and
// XST+5:30 is written -05:30. Parsing the local text back must give the same instant.
TEST_F(LocalTimeTest, FormatsWithTheHostOffset) {
  struct Case {
    const char* tz;  // POSIX zone rules, so no zone database is needed
    const char* want;
  } cases[] = {
      {"UTC0", "2024-01-02T03:04:05.5Z"},
      {"CET-1", "2024-01-02T04:04:05.5+01:00"},
      {"XST+5:30", "2024-01-01T21:34:05.5-05:30"},
  };
  const Time t = FromUnixNanos(kBase * kNs + 500'000'000);
  for (const Case& c : cases) {
    Use(c.tz);
    const std::string got = FormatRFC3339NanoLocal(t);
    EXPECT_EQ(got, c.want) << c.tz;
    auto back = ParseRFC3339(got);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, t);
  }
  // XST+5:30 is still in force here. Local time would fall in year 0, so the zero value is
  // expected in UTC.
  EXPECT_EQ(FormatRFC3339NanoLocal(Time{}), "0001-01-01T00:00:00Z");
}

}  // namespace
// The same instant is given in the three HTTP date forms: the usual one, the older one with a
// two-digit year (94 becomes 1994) and the asctime one with a space-padded day. Other zone names,
// impossible days and a bare number of seconds are refused.
TEST(TimeTest, ParsesHttpDates) {
  struct Case {
    const char* text;
    const char* want;  // RFC 3339, "" when refused
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37Z"},
      {"Sunday, 06-Nov-94 08:49:37 GMT", "1994-11-06T08:49:37Z"},
      {"Sun Nov  6 08:49:37 1994", "1994-11-06T08:49:37Z"},
      {"Thu, 01 Jan 2037 00:00:00 GMT", "2037-01-01T00:00:00Z"},
      {"Sun, 06 Nov 1994 08:49:37 UTC", ""},
      {"Sun, 31 Feb 1994 08:49:37 GMT", ""},
      {"Sun, 06 Foo 1994 08:49:37 GMT", ""},
      {"120", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseHTTPDate(c.text);
    if (*c.want == '\0') {
      EXPECT_FALSE(t);
      // A refused date has no value to format, so the case ends here.
      continue;
    }
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(FormatRFC3339(*t), c.want);
  }
}

}  // namespace vembrio::platform
