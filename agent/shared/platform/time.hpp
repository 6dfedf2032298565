// Points in time and their RFC 3339 text.
//
// Time is a UTC instant held as whole seconds since 0001-01-01T00:00:00Z plus
// a nanosecond fraction, so it covers every instant RFC 3339 can write (years
// 0001 to 9999) at full precision. The default value, 0001-01-01T00:00:00Z, is
// the zero time: it stands for "no time set", IsZero() is true for it only,
// and it is written as "0001-01-01T00:00:00Z", the zero time peers expect. The
// Unix epoch is an ordinary instant ("1970-01-01T00:00:00Z").
//
// A Time is a small value: copy it freely; it is safe to read from several
// threads at once.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "agent/shared/platform/error.hpp"

namespace vembrio::platform {

class Time {
 public:
  // Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
  static constexpr int64_t kUnixToInternal = 62135596800;
  static constexpr int64_t kNanosPerSecond = 1'000'000'000;

  constexpr Time() = default;

  // Any chrono time point on the system clock (sys_seconds, sys_days, the
  // clock's own now()) converts without loss of range.
  template <class Duration>
  constexpr Time(std::chrono::sys_time<Duration> t) {  // NOLINT(google-explicit-constructor)
    const auto secs = std::chrono::floor<std::chrono::seconds>(t);
    sec_ = secs.time_since_epoch().count() + kUnixToInternal;
    nsec_ = static_cast<int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count());
  }

  // Seconds and nanoseconds since the Unix epoch; `nsec` may be any value
  // (negative included) and is carried into the seconds.
  static constexpr Time FromUnix(int64_t sec, int64_t nsec) {
    sec += nsec / kNanosPerSecond;
    nsec %= kNanosPerSecond;
    if (nsec < 0) {
      nsec += kNanosPerSecond;
      --sec;
    }
    Time t;
    t.sec_ = sec + kUnixToInternal;
    t.nsec_ = static_cast<int32_t>(nsec);
    return t;
  }

  constexpr bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  // Whole seconds since the Unix epoch (rounded toward the past).
  constexpr int64_t Unix() const { return sec_ - kUnixToInternal; }
  // The fraction of the second, 0 to 999999999.
  constexpr int32_t Nanosecond() const { return nsec_; }
  // Nanoseconds since the Unix epoch, held at the int64 limits outside the
  // years 1678 to 2262.
  constexpr int64_t UnixNano() const {
    constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / kNanosPerSecond;
    const int64_t s = Unix();
    if (s > kMaxSec) return std::numeric_limits<int64_t>::max();
    if (s < -kMaxSec - 1) return std::numeric_limits<int64_t>::min();
    int64_t out = 0;
    if (__builtin_mul_overflow(s, kNanosPerSecond, &out) || __builtin_add_overflow(out, nsec_, &out)) {
      return s < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return out;
  }

  // The same instant on the chrono system clock in whole seconds (full range);
  // Nanosecond() holds the rest.
  constexpr std::chrono::sys_seconds SysSeconds() const { return std::chrono::sys_seconds(std::chrono::seconds(Unix())); }

  template <class Rep, class Period>
  constexpr Time& operator+=(std::chrono::duration<Rep, Period> d) {
    const auto whole = std::chrono::floor<std::chrono::seconds>(d);
    const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole).count();
    *this = FromUnix(Unix() + static_cast<int64_t>(whole.count()), int64_t{nsec_} + rest);
    return *this;
  }
  template <class Rep, class Period>
  constexpr Time& operator-=(std::chrono::duration<Rep, Period> d) {
    return *this += -d;
  }
  template <class Rep, class Period>
  friend constexpr Time operator+(Time t, std::chrono::duration<Rep, Period> d) {
    return t += d;
  }
  template <class Rep, class Period>
  friend constexpr Time operator+(std::chrono::duration<Rep, Period> d, Time t) {
    return t += d;
  }
  template <class Rep, class Period>
  friend constexpr Time operator-(Time t, std::chrono::duration<Rep, Period> d) {
    return t -= d;
  }
  // The span between two instants, held at the limits of std::chrono::nanoseconds
  // (about 292 years) when it is longer.
  friend constexpr std::chrono::nanoseconds operator-(Time a, Time b) {
    const int64_t ds = a.sec_ - b.sec_;
    const int64_t dn = int64_t{a.nsec_} - b.nsec_;
    int64_t out = 0;
    if (__builtin_mul_overflow(ds, kNanosPerSecond, &out) || __builtin_add_overflow(out, dn, &out)) {
      out = ds < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return std::chrono::nanoseconds(out);
  }

  friend constexpr bool operator==(const Time&, const Time&) = default;
  friend constexpr std::strong_ordering operator<=>(const Time&, const Time&) = default;

 private:
  int64_t sec_ = 0;   // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;  // 0 to 999999999
};

inline Time Now() { return Time(std::chrono::system_clock::now()); }
inline constexpr bool IsZero(Time t) { return t.IsZero(); }
// The Unix epoch (not the zero time).
inline constexpr Time UnixEpoch() { return Time::FromUnix(0, 0); }
inline constexpr Time FromUnixNanos(int64_t ns) { return Time::FromUnix(0, ns); }
inline constexpr Time FromUnixSeconds(int64_t s) { return Time::FromUnix(s, 0); }
inline constexpr int64_t UnixNanos(Time t) { return t.UnixNano(); }
inline constexpr int64_t UnixSeconds(Time t) { return t.Unix(); }

// The largest instant RFC 3339 can write: 9999-12-31T23:59:59.999999999Z.
inline constexpr Time MaxTime() { return Time::FromUnix(253402300799, 999'999'999); }

// The calendar fields of an instant in UTC.
struct CivilTime {
  int64_t year;
  unsigned month, day, hour, minute, second;
  int32_t nanos;
};
CivilTime ToCivil(Time t);

// "2024-01-02T03:04:05.5Z": up to nine fraction digits, trailing zeros dropped.
std::string FormatRFC3339Nano(Time t);
// Same into an existing buffer (no allocation when it has room).
void AppendRFC3339Nano(std::string& out, Time t);
// "2024-01-02T03:04:05Z": whole seconds.
std::string FormatRFC3339(Time t);
// With the host's local UTC offset ("2024-01-02T04:04:05.5+01:00").
std::string FormatRFC3339NanoLocal(Time t);

// Accepts "Z" or any "+hh:mm"/"-hh:mm" offset and an optional fraction of up
// to nine digits; lower-case "t" and "z" are accepted as well. The instant
// must fall within the years 0001 to 9999 in UTC.
Result<Time> ParseRFC3339(std::string_view text);

// An HTTP date (as in "Retry-After" or "Date"): the preferred form
// "Sun, 06 Nov 1994 08:49:37 GMT" and the two obsolete ones,
// "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994".
Result<Time> ParseHTTPDate(std::string_view text);

}  // namespace vembrio::platform
