/*
 * Writes times as the text the queue table holds and reads such text back. Both writers split a
 * time into civil fields and share PutCivil for the first 19 characters, with fmt for the years it
 * refuses; the envelope form then adds any fraction and a fixed UTC suffix. The reader goes from
 * left to right and returns no value at the first part that does not fit.
 */
#include "agent/shared/queue/db_time.hpp"

#include <chrono>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

namespace vembrio::queue {

namespace {

using namespace std::chrono;

using platform::CivilTime;
using Civil = CivilTime;

// False when the text ends too soon or a non-digit turns up; `out` is then left untouched.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

// Fixed-width digits by hand: this runs twice for every row written, and
// the general formatter was a visible share of a write.
void PutDigits(char* at, int64_t v, int width) {
  // Filled from the right, so 7 in width 2 gives "07"; digits beyond the width are lost, so
  // callers must keep `v` in range.
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// "YYYY-MM-DD HH:MM:SS" into `at` (19 bytes); years outside 0-9999 are not
// written by this form and go through the general formatter instead.
bool PutCivil(char* at, const Civil& c) {
  if (c.year < 0 || c.year > 9999) return false;
  PutDigits(at, c.year, 4);
  at[4] = '-';
  PutDigits(at + 5, c.month, 2);
  at[7] = '-';
  PutDigits(at + 8, c.day, 2);
  at[10] = ' ';
  PutDigits(at + 11, c.hour, 2);
  at[13] = ':';
  PutDigits(at + 14, c.minute, 2);
  at[16] = ':';
  PutDigits(at + 17, c.second, 2);
  return true;
}

void FormatEnvelopeTimeTo(std::string& out, platform::Time t) {
  Civil c = ToCivil(t);
  out.clear();
  char head[19];
  if (PutCivil(head, c)) {
    out.append(head, sizeof head);
  } else {
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                   c.minute, c.second);
  }
  // 500,000,000 ns becomes "500000000", then ".5" once the zeros are cut. A nonzero value keeps at
  // least one digit, so no bare point is written.
  if (c.nanos != 0) {
    char frac[9];
    PutDigits(frac, c.nanos, 9);
    size_t len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out += '.';
    out.append(frac, len);
  }
  out += " +0000 UTC";
}

std::string FormatEnvelopeTime(platform::Time t) {
  std::string out;
  FormatEnvelopeTimeTo(out, t);
  return out;
}

std::string FormatRowTime(platform::Time t) {
  Civil c = ToCivil(t);
  char head[19];
  if (PutCivil(head, c)) return std::string(head, sizeof head);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::optional<platform::Time> ParseStoredTime(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The size test must stay ahead of the direct reads such as s[4], which it keeps in bounds.
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != ' ' && s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() refuses dates such as February 30. Second 60 is accepted and carries into the next
  // minute.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // ".5" adds 5 * 100,000,000 ns; digits past the ninth are stepped over without being
      // counted.
      if (pos - start < 9) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int64_t offset_seconds = 0;
  if (pos < s.size() && s[pos] == ' ') ++pos;
  if (pos < s.size()) {
    char c = s[pos];
    if (c == 'Z' || c == 'z') {
      ++pos;
    } else if (c == '+' || c == '-') {
      int oh, om;
      if (!Digits(s, pos + 1, 2, oh)) return std::nullopt;
      size_t mpos = pos + 3;
      if (mpos < s.size() && s[mpos] == ':') ++mpos;
      if (!Digits(s, mpos, 2, om)) return std::nullopt;
      // Subtracted from the local time below: "10:00:00 +0130" gives 5400 seconds and so 08:30:00
      // UTC.
      offset_seconds = (oh * 3600 + om * 60) * (c == '-' ? -1 : 1);
      pos = mpos + 2;
    } else {
      return std::nullopt;
    }
    // A trailing zone name (" UTC", " CET") only repeats the offset.
    if (pos < s.size()) {
      if (s[pos] != ' ') return std::nullopt;
      for (size_t i = pos + 1; i < s.size(); ++i) {
        char z = s[i];
        bool ok = (z >= 'A' && z <= 'Z') || (z >= 'a' && z <= 'z') || (z >= '0' && z <= '9') || z == '+' || z == '-';
        if (!ok) return std::nullopt;
      }
    }
  }
  // Whole seconds first: a nanosecond chrono clock cannot hold years past 2262.
  platform::Time t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se - offset_seconds);
  return t + nanoseconds(nanos);
}

}  // namespace vembrio::queue
