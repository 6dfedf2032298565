/*
 * Writes instants as RFC 3339 text and reads RFC 3339 and HTTP dates back into instants. The
 * writers share one path: CivilFromUnix splits Unix seconds into calendar fields, PutWallClock
 * lays them out in a stack buffer, and the caller adds the zone. The RFC 3339 parser goes by fixed
 * character positions and checks shape before ranges, while the HTTP parser tries three sscanf
 * patterns in turn. Nothing is kept between calls, but the local formatter also depends on the
 * host's time zone.
 */
#include "agent/shared/platform/time.hpp"

#include <cstdio>
#include <ctime>
#include <string>

#include "agent/shared/platform/quote.hpp"

namespace vembrio::platform {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";
constexpr int64_t kNanosPerSecond = Time::kNanosPerSecond;
constexpr int64_t kSecondsPerDay = 86400;

// Writes `v` as two digits, so 7 becomes "07", and returns the position after them so that calls
// can be chained. `v` must be 0 to 99; a larger value would give a character that is no digit.
char* Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// Writes the date, time and fraction (no zone) of `c`; returns the end. Needs
// at most 40 bytes.
char* PutWallClock(char* p, const CivilTime& c, bool with_fraction) {
  int64_t year = c.year;
  if (year < 0) {
    *p++ = '-';
    year = -year;
  }
  if (year > 9999) {
    // Only arithmetic beyond the calendar's end gets here; write every digit.
    char digits[20];
    int n = 0;
    // Digits come out lowest first, so the loop below copies them back in reverse.
    for (; year > 0; year /= 10) digits[n++] = static_cast<char>('0' + year % 10);
    while (n > 0) *p++ = digits[--n];
  } else {
    // Writing two halves pads the year to four digits: 987 splits into 9 and 87 and becomes
    // "0987".
    p = Put2(p, static_cast<int>(year / 100));
    p = Put2(p, static_cast<int>(year % 100));
  }
  *p++ = '-';
  p = Put2(p, static_cast<int>(c.month));
  *p++ = '-';
  p = Put2(p, static_cast<int>(c.day));
  *p++ = 'T';
  p = Put2(p, static_cast<int>(c.hour));
  *p++ = ':';
  p = Put2(p, static_cast<int>(c.minute));
  *p++ = ':';
  p = Put2(p, static_cast<int>(c.second));
  int64_t frac = c.nanos;
  if (with_fraction && frac != 0) {
    char digits[9];
    // Filling all nine places from the right keeps leading zeros: 50000000 ns becomes "050000000",
    // which the trimming below cuts to ".05". The trimming finds a digit to stop at because a zero
    // fraction does not get here.
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int n = 9;
    while (digits[n - 1] == '0') --n;
    *p++ = '.';
    for (int i = 0; i < n; ++i) *p++ = digits[i];
  }
  return p;
}

// Whole days and seconds of the day since the Unix epoch, rounded toward the past.
CivilTime CivilFromUnix(int64_t unix_seconds, int32_t nanos) {
  int64_t day = unix_seconds / kSecondsPerDay;
  int64_t in_day = unix_seconds % kSecondsPerDay;
  // Division truncates toward zero, so times before the epoch may need moving back a day: -1 gives
  // day 0 and -1 s, corrected to day -1 and 86399 s, which is 1969-12-31T23:59:59.
  if (in_day < 0) {
    in_day += kSecondsPerDay;
    --day;
  }
  const year_month_day ymd{sys_days(days(day))};
  return CivilTime{static_cast<int>(ymd.year()),
                   static_cast<unsigned>(ymd.month()),
                   static_cast<unsigned>(ymd.day()),
                   static_cast<unsigned>(in_day / 3600),
                   static_cast<unsigned>(in_day / 60 % 60),
                   static_cast<unsigned>(in_day % 60),
                   nanos};
}

void AppendUtc(std::string& out, Time t, bool with_fraction) {
  // Holds the 40 bytes PutWallClock may need plus the 'Z'.
  char buf[48];
  char* end = PutWallClock(buf, ToCivil(t), with_fraction);
  *end++ = 'Z';
  out.append(buf, end);
}

// Quotes caller-supplied text for an error message with control bytes escaped,
// so a hostile value cannot forge extra log lines.
std::string QuoteInput(std::string_view s) {
  return QuoteHexEscaped(s, [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

Error ParseError(std::string_view text, std::string_view reason) {
  return Error("parsing time " + QuoteInput(text) + " as RFC 3339: " + std::string(reason));
}

// Reads exactly `n` digits at `pos`.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  // Tested first so that short input fails here instead of being read past its end. `out` is set
  // only on success.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

CivilTime ToCivil(Time t) { return CivilFromUnix(t.Unix(), t.Nanosecond()); }

void AppendRFC3339Nano(std::string& out, Time t) { AppendUtc(out, t, true); }

std::string FormatRFC3339Nano(Time t) {
  std::string out;
  AppendUtc(out, t, true);
  return out;
}

std::string FormatRFC3339(Time t) {
  std::string out;
  AppendUtc(out, t, false);
  return out;
}

std::string FormatRFC3339NanoLocal(Time t) {
  // The zero time must stay recognisable as "no time set", so it is returned before an offset can
  // shift its fields.
  if (IsZero(t)) return std::string(kZeroText);
  const std::time_t secs = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  long offset = 0;  // seconds east of UTC
  // If the local time cannot be worked out, the offset stays 0 and the text comes out in UTC with
  // 'Z'.
  if (localtime_r(&secs, &tm) != nullptr) offset = tm.tm_gmtoff;

  char buf[56];
  // Adding the offset to the seconds makes the UTC split yield local fields; the nanoseconds are
  // unaffected.
  char* p = PutWallClock(buf, CivilFromUnix(t.Unix() + offset, t.Nanosecond()), true);
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    // Hours and minutes come from the magnitude because the sign is written separately: -12600
    // gives "-03:30".
    long abs = offset < 0 ? -offset : offset;
    *p++ = offset < 0 ? '-' : '+';
    p = Put2(p, static_cast<int>(abs / 3600));
    *p++ = ':';
    p = Put2(p, static_cast<int>(abs / 60 % 60));
  }
  return std::string(buf, p);
}

Result<Time> ParseRFC3339(std::string_view text) {
  const std::string_view s = text;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Each size check stands before the character it guards, and || stops at the first failure, so
  // no index passes the end of the text.
  if (!Digits(s, 0, 4, year) || s.size() < 5 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s.size() < 8 || s[7] != '-' || !Digits(s, 8, 2, day)) {
    return Fail(ParseError(text, "bad date, want YYYY-MM-DD"));
  }
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't')) {
    return Fail(ParseError(text, "missing 'T' between date and time"));
  }
  if (!Digits(s, 11, 2, hour) || s.size() < 14 || s[13] != ':' || !Digits(s, 14, 2, minute) ||
      s.size() < 17 || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return Fail(ParseError(text, "bad time of day, want hh:mm:ss"));
  }
  size_t pos = 19;

  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits below a nanosecond cannot be held; they are dropped, not rounded.
      if (n < 9) frac = frac * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return Fail(ParseError(text, "missing digits after '.'"));
    // Scales a short fraction to nanoseconds: ".5" has n = 1, and eight more factors of ten make
    // it 500000000.
    for (size_t i = n; i < 9; ++i) frac *= 10;
  }

  int64_t offset = 0;  // seconds east of UTC
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om)) {
      return Fail(ParseError(text, "bad zone offset, want +hh:mm or -hh:mm"));
    }
    if (oh > 23 || om > 59) return Fail(ParseError(text, "zone offset out of range"));
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return Fail(ParseError(text, "missing zone, want 'Z' or an offset"));
  }
  if (pos != s.size()) return Fail(ParseError(text, "extra text after the zone"));

  const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  // ok() takes month lengths and leap years into account, so 2023-02-29 is refused.
  if (!ymd.ok()) return Fail(ParseError(text, "day out of range"));
  if (hour > 23 || minute > 59 || second > 59) {
    return Fail(ParseError(text, "time of day out of range"));
  }

  // The written time is ahead of UTC by its offset, hence the subtraction: 04:04:05+01:00 is
  // 03:04:05Z.
  const int64_t unix_seconds = static_cast<int64_t>(sys_days(ymd).time_since_epoch().count()) * kSecondsPerDay +
                               hour * 3600 + minute * 60 + second - offset;
  const Time t = Time::FromUnix(unix_seconds, frac);
  // An offset can carry a date at either end of the calendar out of it.
  if (t < Time{} || t > MaxTime()) return Fail(ParseError(text, "outside the years 0001 to 9999"));
  return t;
}

Result<Time> ParseHTTPDate(std::string_view text) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string s(text);
  char wday[16] = {};
  char mon[4] = {};
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0, used = -1;
  // %n is not counted among sscanf's fields, so both are tested. A text ending in "08:49:37 PST"
  // fills all seven fields but never reaches %n and leaves `used` at -1; trailing text leaves
  // `used` short of the size.
  const auto whole = [&](int fields, int want) { return fields == want && used == static_cast<int>(s.size()); };
  bool ok = whole(std::sscanf(s.c_str(), "%15[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", wday, &day, mon, &year,
                              &hh, &mm, &ss, &used),
                  7);
  if (!ok) {
    // Cleared so that a position stored by the failed pattern cannot count for the next one.
    used = -1;
    ok = whole(std::sscanf(s.c_str(), "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", wday, &day, mon, &year, &hh,
                           &mm, &ss, &used),
               7);
    // Two-digit years: the nearer century, as the obsolete form intends.
    if (ok) year += year < 70 ? 2000 : 1900;
  }
  if (!ok) {
    used = -1;
    ok = whole(std::sscanf(s.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", wday, mon, &day, &hh, &mm, &ss,
                           &year, &used),
               7);
  }
  if (!ok) return Fail(Errorf("not an HTTP date: {:?}", s));
  // Stays 0 when the name matches no entry; the comparison is case-sensitive, so "nov" is refused
  // below.
  unsigned month = 0;
  for (unsigned i = 0; i < 12; ++i) {
    if (kMonths[i] == mon) month = i + 1;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // Second 60 is let through for leap seconds and carried by the sum below: 23:59:60 becomes
  // 00:00:00 of the next day. The lower bounds are needed because %2d also reads a sign, as in
  // "-1".
  if (month == 0 || !ymd.ok() || hh > 23 || mm > 59 || ss > 60 || hh < 0 || mm < 0 || ss < 0) {
    return Fail(Errorf("not an HTTP date: {:?}", s));
  }
  return Time(std::chrono::sys_days(ymd) + std::chrono::hours(hh) + std::chrono::minutes(mm) +
              std::chrono::seconds(ss));
}

}  // namespace vembrio::platform
