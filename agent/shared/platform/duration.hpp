// Durations with the text form operators write in configuration files:
// "1m30s", "100ms", "1.5s", "-2h", "0s". Parse accepts the units ns, us, µs
// (U+00B5 or U+03BC), ms, s, m, h, decimal fractions and a leading sign, and
// rejects a bare number other than "0". String() prints the canonical form
// (largest units first, fractions of a second as needed: "1h2m3.5s",
// "1.5ms", "0s"). fmt prints a Duration in that form, so "{}" is what "%v"
// of a duration prints.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "agent/shared/platform/error.hpp"

namespace vembrio::platform {

class Duration {
 public:
  constexpr Duration() = default;
  template <class Rep, class Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT: implicit by design
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  static constexpr Duration FromNanos(int64_t ns) {
    Duration d;
    d.ns_ = ns;
    return d;
  }

  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr int64_t Milliseconds() const { return ns_ / 1'000'000; }
  constexpr double Seconds() const { return static_cast<double>(ns_) / 1e9; }
  constexpr std::chrono::nanoseconds Chrono() const { return std::chrono::nanoseconds(ns_); }
  constexpr operator std::chrono::nanoseconds() const { return Chrono(); }  // NOLINT

  std::string String() const;

  constexpr auto operator<=>(const Duration&) const = default;
  constexpr Duration operator+(Duration o) const { return FromNanos(ns_ + o.ns_); }
  constexpr Duration operator-(Duration o) const { return FromNanos(ns_ - o.ns_); }
  constexpr Duration operator-() const { return FromNanos(-ns_); }
  constexpr Duration operator*(int64_t k) const { return FromNanos(ns_ * k); }
  constexpr Duration operator/(int64_t k) const { return FromNanos(ns_ / k); }
  constexpr Duration& operator+=(Duration o) { ns_ += o.ns_; return *this; }

 private:
  int64_t ns_ = 0;
};

Result<Duration> ParseDuration(std::string_view text);

}  // namespace vembrio::platform

template <>
struct fmt::formatter<vembrio::platform::Duration> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vembrio::platform::Duration& d, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(d.String(), ctx);
  }
};
