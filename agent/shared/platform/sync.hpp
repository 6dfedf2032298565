// Small synchronisation helpers: WaitGroup, a one-shot Signal and a Ticker.
// All are safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/duration.hpp"

namespace vembrio::platform {

// Counts outstanding tasks; Wait returns when the count is back at zero.
class WaitGroup {
 public:
  void Add(int64_t n = 1);
  void Done();
  void Wait();
  // True when the count reached zero within `d`.
  bool WaitFor(Duration d);
  // True when the count reached zero before the context ended.
  bool Wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

// A flag that is raised once and never lowered; waiters wake when it is.
class Signal {
 public:
  // Raises the flag; true for the call that raised it, false afterwards.
  bool Fire();
  bool Fired() const;
  void Wait() const;
  bool WaitFor(Duration d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

// Fires every `period`, measured from the previous tick (missed ticks are not
// queued up). The period must be positive; a period of zero or less is taken
// as one millisecond rather than spinning.
class Ticker {
 public:
  explicit Ticker(Duration period);
  // Blocks until the next tick (true) or until the context ends (false).
  bool Wait(const Context& ctx);
  void Reset(Duration period);

 private:
  std::mutex mu_;
  Duration period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace vembrio::platform
