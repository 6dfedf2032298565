// Tells when the agent stops taking a client's requests and when it takes
// them again, once each per outage however many requests meet it and
// however it flickers: an agent that takes one request and refuses the next
// (a queue at its limit, a restart that has no key yet) is still away.
//
// An outage begins with the first trouble (a failed dial or exchange, a
// refusal that asks to try again later). It ends with a request the agent
// took once nothing else waits for it (`caught_up`), or once the agent has
// gone `settle` without trouble; trouble before that is the same outage.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

namespace vembrio::pluginsdk {

class OutageNotice {
 public:
  using Clock = std::chrono::steady_clock;

  explicit OutageNotice(Clock::duration settle = std::chrono::seconds(10)) : settle_(settle) {}

  // A request met trouble. True when this begins an outage: the caller logs
  // it (and only then).
  bool Trouble(Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mu_);
    last_trouble_ = now;
    if (since_) return false;
    since_ = now;
    return true;
  }

  // The agent took a request. The outage's length when this ends one: the
  // caller logs it (and only then).
  std::optional<Clock::duration> Taken(bool caught_up, Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mu_);
    if (!since_) return std::nullopt;
    if (!caught_up && now - last_trouble_ < settle_) return std::nullopt;
    const Clock::duration away = now - *since_;
    since_.reset();
    return away;
  }

  bool Away() const {
    std::lock_guard lock(mu_);
    return since_.has_value();
  }

 private:
  const Clock::duration settle_;
  mutable std::mutex mu_;
  std::optional<Clock::time_point> since_;
  Clock::time_point last_trouble_{};
};

}  // namespace vembrio::pluginsdk
