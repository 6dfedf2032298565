/*
 * Guards one set of pids with one mutex: a successful start adds a pid, Forget removes it.
 */
#include "agent/shared/init/child_registry.hpp"

namespace vembrio::init {

platform::Result<std::unique_ptr<platform::ChildProcess>> ChildRegistry::Spawn(
    const platform::ProcessOptions& options) {
  std::lock_guard lock(mu_);
  auto child = platform::ChildProcess::Start(options);
  if (child) pids_.insert((*child)->Pid());
  return child;
}

void ChildRegistry::Forget(pid_t pid) {
  std::lock_guard lock(mu_);
  pids_.erase(pid);
}

void ChildRegistry::WithLock(const std::function<void(const std::function<bool(pid_t)>&)>& fn) const {
  std::lock_guard lock(mu_);
  // The test reads the set without locking, so it holds only during fn; fn must not call the
  // registry's methods, as the mutex is not recursive.
  fn([this](pid_t pid) { return pids_.contains(pid); });
}

bool ChildRegistry::Contains(pid_t pid) const {
  std::lock_guard lock(mu_);
  return pids_.contains(pid);
}

}  // namespace vembrio::init
