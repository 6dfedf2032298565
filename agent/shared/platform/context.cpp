// How a context ends:
//  - Cancel (its own CancelFunc) or the end of its parent ends it at once and
//    runs its OnDone callbacks on the cancelling thread.
//  - A deadline needs no timer thread: the first call that looks at the
//    context after the deadline (Done, Err, Wait*, OnDone, Remaining) ends it
//    and runs the callbacks on that thread. Waiters sleep until the deadline
//    at the latest, so a blocked Wait always notices it. Code that only
//    registers OnDone for a deadline context must also poll Done() now and
//    then (short I/O waits do that naturally).
//  - A child copies the earlier of its own and its parent's deadline, so it
//    can notice an inherited deadline without asking its ancestors.
#include "agent/shared/platform/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vembrio::platform {

const Error& ErrCanceled() {
  static const Error kErr("context canceled");
  return kErr;
}

const Error& ErrDeadlineExceeded() {
  static const Error kErr("context deadline exceeded");
  return kErr;
}

struct Context::State {
  using Clock = Context::Clock;

  explicit State(bool can_end) : can_end(can_end) {}
  ~State() { Detach(); }

  // False only for Background: nothing can end it, so children need not
  // register with it.
  const bool can_end;
  std::optional<Clock::time_point> deadline;  // set before the state is shared

  // Parent link: a child keeps its parent alive so that a chain of contexts
  // whose middle handles were dropped still carries cancellation down.
  std::shared_ptr<State> parent;
  uint64_t id_in_parent = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  uint64_t next_id = 1;
  std::map<uint64_t, std::weak_ptr<State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  // The callback being run by End, so RemoveOnDone can wait for it to finish.
  uint64_t running_id = 0;
  std::thread::id running_thread;

  bool DeadlinePassed() const { return deadline && Clock::now() >= *deadline; }

  // Ends the context once with `e`; later calls do nothing.
  void End(const Error& e) {
    std::map<uint64_t, std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = e;
      kids.swap(children);
    }
    cv.notify_all();
    RunCallbacks();
    for (auto& [id, weak] : kids) {
      if (auto kid = weak.lock()) kid->End(e);
    }
    Detach();
  }

  void RunCallbacks() {
    std::unique_lock lock(mu);
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      running_id = it->first;
      running_thread = std::this_thread::get_id();
      std::function<void()> fn = std::move(it->second);
      callbacks.erase(it);
      lock.unlock();
      fn();
      lock.lock();
      running_id = 0;
      cv.notify_all();
    }
  }

  // Ends the context when its deadline has passed; true when it has ended.
  bool Check() {
    {
      std::lock_guard lock(mu);
      if (done) return true;
    }
    if (DeadlinePassed()) {
      End(ErrDeadlineExceeded());
      return true;
    }
    return false;
  }

  // Leaves the parent's list of children; a finished or dropped child must
  // not keep an entry there for the parent's whole life.
  void Detach() {
    if (!parent || id_in_parent == 0) return;
    std::lock_guard lock(parent->mu);
    parent->children.erase(id_in_parent);
  }

  // Waits until the context ends or `until` passes; true when it has ended.
  bool WaitUntil(std::optional<Clock::time_point> until) {
    for (;;) {
      {
        std::unique_lock lock(mu);
        std::optional<Clock::time_point> wake = until;
        if (deadline && (!wake || *deadline < *wake)) wake = deadline;
        if (wake) {
          cv.wait_until(lock, *wake, [&] { return done; });
        } else {
          cv.wait(lock, [&] { return done; });
        }
        if (done) return true;
      }
      if (Check()) return true;
      if (until && Clock::now() >= *until) return false;
    }
  }
};

namespace {

// now + d without wrapping: a huge time-out must mean "far away", not "past".
Context::Clock::time_point After(Duration d) {
  constexpr auto kFar = std::chrono::hours(24 * 365 * 100);
  const auto now = Context::Clock::now();
  if (d.Chrono() > kFar) return now + kFar;
  return now + d.Chrono();
}

std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent,
                                         std::optional<Context::Clock::time_point> deadline) {
  auto child = std::make_shared<Context::State>(true);
  child->deadline = deadline;
  if (parent->deadline && (!child->deadline || *parent->deadline < *child->deadline)) {
    child->deadline = parent->deadline;
  }
  if (!parent->can_end) return child;

  child->parent = parent;
  std::optional<Error> parent_err;
  {
    std::lock_guard lock(parent->mu);
    if (parent->done) {
      parent_err = parent->err;
    } else {
      child->id_in_parent = parent->next_id++;
      parent->children.emplace(child->id_in_parent, child);
    }
  }
  if (parent_err) child->End(*parent_err);
  return child;
}

std::pair<Context, CancelFunc> Make(std::shared_ptr<Context::State> state) {
  CancelFunc cancel = [state] { state->End(ErrCanceled()); };
  return {Context(std::move(state)), std::move(cancel)};
}

}  // namespace

Context Context::Background() { return Context(std::make_shared<State>(false)); }

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  return Make(NewChild(parent.state_, std::nullopt));
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto state = NewChild(parent.state_, deadline);
  state->Check();  // a deadline already in the past ends the child at once
  return Make(std::move(state));
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, After(timeout));
}

bool Context::Done() const { return state_->Check(); }

std::optional<Error> Context::Err() const {
  if (!state_->Check()) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::optional<Duration> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  state_->Check();
  return Duration(*state_->deadline - Clock::now());
}

void Context::Wait() const { state_->WaitUntil(std::nullopt); }

bool Context::WaitFor(Duration d) const { return state_->WaitUntil(After(d)); }

bool Context::WaitUntil(Clock::time_point t) const { return state_->WaitUntil(t); }

uint64_t Context::OnDone(std::function<void()> fn) const {
  if (!state_->Check()) {
    std::unique_lock lock(state_->mu);
    if (!state_->done) {
      const uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
    // Ended between the check and the lock. End may still be running the
    // callbacks, but this one was never added, so run it here.
  }
  fn();
  return 0;
}

void Context::RemoveOnDone(uint64_t id) const {
  if (id == 0) return;
  std::unique_lock lock(state_->mu);
  if (state_->callbacks.erase(id) > 0) return;
  // Once RemoveOnDone returns, the callback is neither running nor going to
  // run, so the caller may free whatever it refers to. A callback removing
  // itself must not wait for itself.
  if (state_->running_thread != std::this_thread::get_id()) {
    state_->cv.wait(lock, [&] { return state_->running_id != id; });
  }
}

}  // namespace vembrio::platform
