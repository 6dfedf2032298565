// ZombieReaper collects exited children that nobody else will: orphans that
// the kernel re-parents to the agent when it runs as process 1 (or as a child
// subreaper). Supervised plugins are left to their own monitors through the
// shared ChildRegistry, so no exit status is lost and no monitor waits in vain.
//
// The watcher task wakes on SIGCHLD (received through a signalfd, several
// exits may arrive as one signal) and, as a safety net for signals taken by
// a thread that does not block SIGCHLD, at least every `poll` interval. It
// runs until the reaper is destroyed, so reaping goes on during a stop.
//
// Thread-safety: ReapChildren may be called from any thread; Start from one.
#pragma once

#include <memory>
#include <thread>

#include "agent/shared/init/child_registry.hpp"
#include "agent/shared/logger/logger.hpp"
#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/duration.hpp"
#include "agent/shared/platform/process.hpp"

namespace vembrio::init {

class ZombieReaper {
 public:
  struct Options {
    std::shared_ptr<ChildRegistry> registry;  // a private one when empty
    // A waiter for SIGCHLD made in main() before any thread started; when
    // empty one is made on Start (fine when nothing else runs yet).
    std::unique_ptr<platform::SignalWaiter> sigchld;
    logger::LoggerPtr logger;  // narrowed with "REAPER"; the global one when empty
    platform::Duration poll = std::chrono::seconds(1);
  };

  ZombieReaper(platform::Context ctx, Options options);
  ~ZombieReaper();
  ZombieReaper(const ZombieReaper&) = delete;
  ZombieReaper& operator=(const ZombieReaper&) = delete;

  // Starts the watcher, then blocks until the context ends.
  void Start();
  // Starts the watcher task (once).
  void watchForZombies();
  // Collects every exited child not in the registry; returns how many.
  int reapChildren();

 private:
  platform::Context ctx_;
  std::shared_ptr<ChildRegistry> registry_;
  std::unique_ptr<platform::SignalWaiter> sigchld_;
  logger::LoggerPtr logger_;
  platform::Duration poll_;
  std::jthread watcher_;
};

std::unique_ptr<ZombieReaper> NewZombieReaper(platform::Context ctx, ZombieReaper::Options options = {});

}  // namespace vembrio::init
