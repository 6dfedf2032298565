// The set of child processes the plugin supervisor started, shared with the
// child reaper so the two never collect the same child.
//
// A supervised child is collected only by its own monitor (which needs its
// exit status); the reaper collects every other exited child, such as
// orphans re-parented to process 1. Spawn starts a child and records its pid
// under one lock, and the reaper decides and collects under that same lock,
// so it never sees a supervised child that is not recorded yet.
//
// Thread-safety: all methods may be called from any thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/process.hpp"

namespace vembrio::init {

class ChildRegistry {
 public:
  // Starts the child and records its pid in one step.
  platform::Result<std::unique_ptr<platform::ChildProcess>> Spawn(const platform::ProcessOptions& options);
  // Called by the owner once it has collected the child.
  void Forget(pid_t pid);

  // Runs `fn` with the registry locked; `fn` gets a test for recorded pids.
  void WithLock(const std::function<void(const std::function<bool(pid_t)>&)>& fn) const;

  bool Contains(pid_t pid) const;

 private:
  mutable std::mutex mu_;
  std::set<pid_t> pids_;
};

}  // namespace vembrio::init
