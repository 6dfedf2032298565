#include "agent/shared/platform/sync.hpp"

#include <algorithm>

namespace vembrio::platform {
namespace {

// Waits longer than a century are "forever"; capping them keeps the clock
// arithmetic inside the standard library from wrapping into the past.
std::chrono::nanoseconds Capped(Duration d) {
  constexpr std::chrono::nanoseconds kFar = std::chrono::hours(24 * 365 * 100);
  return std::min(d.Chrono(), kFar);
}

}  // namespace

void WaitGroup::Add(int64_t n) {
  std::lock_guard lock(mu_);
  count_ += n;
  // More Done than Add is a caller bug; clamping keeps waiters from hanging on
  // a count that can never come back to zero.
  if (count_ <= 0) {
    count_ = 0;
    cv_.notify_all();
  }
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

bool WaitGroup::WaitFor(Duration d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, Capped(d), [&] { return count_ == 0; });
}

bool WaitGroup::Wait(const Context& ctx) {
  bool ended = false;
  // The callback only raises a flag under our lock; RemoveOnDone below waits
  // for a running callback, so `ended` outlives every use of it.
  const uint64_t id = ctx.OnDone([&] {
    std::lock_guard lock(mu_);
    ended = true;
    cv_.notify_all();
  });
  bool zero = false;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      const auto deadline = ctx.Deadline();
      auto pred = [&] { return count_ == 0 || ended; };
      if (deadline) {
        cv_.wait_until(lock, *deadline, pred);
      } else {
        cv_.wait(lock, pred);
      }
      zero = count_ == 0;
      if (zero || ended) break;
    }
    // Woke at the deadline: let the context notice it (outside our lock, as
    // that runs our callback).
    if (ctx.Done()) {
      std::lock_guard lock(mu_);
      zero = count_ == 0;
      break;
    }
  }
  ctx.RemoveOnDone(id);
  return zero;
}

bool Signal::Fire() {
  {
    std::lock_guard lock(mu_);
    if (fired_) return false;
    fired_ = true;
  }
  cv_.notify_all();
  return true;
}

bool Signal::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void Signal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return fired_; });
}

bool Signal::WaitFor(Duration d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, Capped(d), [&] { return fired_; });
}

namespace {

Duration Sane(Duration period) {
  return period.Nanoseconds() > 0 ? period : Duration(std::chrono::milliseconds(1));
}

}  // namespace

Ticker::Ticker(Duration period) : period_(Sane(period)), next_(std::chrono::steady_clock::now() + period_.Chrono()) {}

bool Ticker::Wait(const Context& ctx) {
  std::chrono::steady_clock::time_point due;
  {
    std::lock_guard lock(mu_);
    due = next_;
  }
  if (ctx.WaitUntil(due)) return false;
  std::lock_guard lock(mu_);
  // Keep the phase of the ticks but skip the ones nobody waited for, so a slow
  // consumer gets one tick at once and not a burst.
  const auto now = std::chrono::steady_clock::now();
  if (next_ <= now) {
    const auto behind = now - next_;
    next_ += period_.Chrono() * (behind / period_.Chrono() + 1);
  }
  return true;
}

void Ticker::Reset(Duration period) {
  std::lock_guard lock(mu_);
  period_ = Sane(period);
  next_ = std::chrono::steady_clock::now() + period_.Chrono();
}

}  // namespace vembrio::platform
