#include "agent/shared/platform/duration.hpp"

#include <array>
#include <cstdint>

#include "agent/shared/platform/quote.hpp"

namespace vembrio::platform {
namespace {

constexpr uint64_t kNano = 1;
constexpr uint64_t kMicro = 1000 * kNano;
constexpr uint64_t kMilli = 1000 * kMicro;
constexpr uint64_t kSecond = 1000 * kMilli;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
// The magnitude of the most negative duration; anything above it cannot be held.
constexpr uint64_t kLimit = uint64_t{1} << 63;

struct Unit {
  std::string_view name;
  uint64_t nanos;
};
constexpr std::array<Unit, 8> kUnits = {{
    {"ns", kNano},
    {"us", kMicro},
    {"\xC2\xB5s", kMicro},  // U+00B5 micro sign
    {"\xCE\xBCs", kMicro},  // U+03BC Greek small letter mu
    {"ms", kMilli},
    {"s", kSecond},
    {"m", kMinute},
    {"h", kHour},
}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Quotes text for an error message so that control and non-ASCII bytes stay
// visible and cannot break the log line that carries the message.
std::string QuoteInput(std::string_view s) {
  return QuoteHexEscaped(s, [](unsigned char c) { return c >= 0x80 || c < 0x20; });
}

Error Invalid(std::string_view orig) { return Error("time: invalid duration " + QuoteInput(orig)); }

// Consumes leading digits into an integer; false on overflow past kLimit.
bool LeadingInt(std::string_view& s, uint64_t& value) {
  value = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (value > kLimit / 10) return false;
    value = value * 10 + static_cast<uint64_t>(s[i] - '0');
    if (value > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes fraction digits. Digits beyond what fits are dropped rather than
// refused: they are below a nanosecond for every unit.
void LeadingFraction(std::string_view& s, uint64_t& value, double& scale) {
  value = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (value > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t next = value * 10 + static_cast<uint64_t>(s[i] - '0');
    if (next > kLimit) {
      overflow = true;
      continue;
    }
    value = next;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Writes the fraction of v / 10^prec into the tail of buf[0..w), dropping
// trailing zeros (and the point when nothing is left); returns the new start
// and v with the fraction removed.
size_t FormatFraction(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FormatInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string Duration::String() const {
  if (ns_ == 0) return "0s";
  // Largest output: "-2562047h47m16.854775808s".
  char buf[32];
  size_t w = sizeof(buf);
  bool neg = ns_ < 0;
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(ns_) : static_cast<uint64_t>(ns_);

  if (u < kSecond) {
    // Sub-second values keep their own unit so that "1.5ms" does not become "0.0015s".
    int prec = 0;
    buf[--w] = 's';
    if (u < kMicro) {
      buf[--w] = 'n';
    } else if (u < kMilli) {
      prec = 3;
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFraction(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFraction(buf, w, u, 9);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero needs no unit; any other bare number does.
  if (s == "0") return Duration();
  if (s.empty()) return Fail(Invalid(orig));

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(Invalid(orig));

    size_t before = s.size();
    uint64_t whole = 0;
    if (!LeadingInt(s, whole)) return Fail(Invalid(orig));
    bool pre = before != s.size();

    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      LeadingFraction(s, frac, scale);
      post = before != s.size();
    }
    if (!pre && !post) return Fail(Invalid(orig));  // "." or ".s"

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return Fail(Error("time: missing unit in duration " + QuoteInput(orig)));
    std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);

    uint64_t unit = 0;
    for (const Unit& u : kUnits) {
      if (u.name == unit_text) unit = u.nanos;
    }
    if (unit == 0) {
      return Fail(Error("time: unknown unit " + QuoteInput(unit_text) + " in duration " + QuoteInput(orig)));
    }

    if (whole > kLimit / unit) return Fail(Invalid(orig));
    whole *= unit;
    if (frac > 0) {
      // Double precision is enough here: the fraction contributes less than
      // one unit, and every unit is at most an hour of nanoseconds.
      whole += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (whole > kLimit) return Fail(Invalid(orig));
    }
    if (whole > kLimit - total) return Fail(Invalid(orig));
    total += whole;
  }
  if (neg) return Duration::FromNanos(static_cast<int64_t>(uint64_t{0} - total));
  if (total > kLimit - 1) return Fail(Invalid(orig));
  return Duration::FromNanos(static_cast<int64_t>(total));
}

}  // namespace vembrio::platform
