// Cancellation and deadlines that flow from a caller to the tasks it starts.
//
// A Context is a cheap shared handle. A child is cancelled when its parent is;
// cancelling a child never touches the parent. All methods may be called from
// any thread. Blocking I/O observes a context either by polling Done() between
// short waits or by registering a callback with OnDone().
//
// No thread watches deadlines. A context ends at once when it is cancelled or
// its parent ends; it ends by its deadline when anything looks at it after
// the deadline (Done, Err, Remaining, OnDone, or a Wait*, which sleeps no
// longer than the deadline). So an OnDone callback on a context that can only
// end by its deadline runs when someone next looks; code that relies on such
// a callback must also poll Done() now and then.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "agent/shared/platform/duration.hpp"
#include "agent/shared/platform/error.hpp"

namespace vembrio::platform {

// Sentinels: Err() of a cancelled context Is() one of these.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

class Context;
using CancelFunc = std::function<void()>;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background();

  // A child that ends when `cancel` is called or the parent ends.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child that also ends at the deadline (the earlier of its own and the parent's).
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

  bool Done() const;
  // Empty while the context is live; ErrCanceled() or ErrDeadlineExceeded() after.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline (nullopt without one; zero or less when passed).
  std::optional<Duration> Remaining() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `d` passes; true when the context ended.
  bool WaitFor(Duration d) const;
  bool WaitUntil(Clock::time_point t) const;

  // Runs `fn` once when the context ends, on the thread that ends it (at once,
  // on this thread, when it has already ended; the id is then 0). Callbacks
  // must not block for long: they delay the cancelling thread.
  uint64_t OnDone(std::function<void()> fn) const;
  // Removes a callback. On return the callback is neither running nor going to
  // run (unless called from inside that callback), so the caller may free what
  // it refers to. Ids of callbacks that already ran, and 0, are ignored.
  void RemoveOnDone(uint64_t id) const;

  struct State;  // implementation detail
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vembrio::platform
