/*
 * These tests make the test process a child subreaper, so that real orphans are re-parented to it.
 * The tests and the reaper share one registry: children spawned through it must keep their exit
 * status, while others must disappear.
 */
#include "agent/shared/init/zombie_reaper.hpp"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/shared/init/test_util.hpp"

namespace vembrio::init {
namespace {

using namespace std::chrono_literals;
using testing::Capture;
using testing::TempDir;
using testing::WaitUntil;

const std::string kChild = INIT_TEST_CHILD;

platform::ProcessOptions Child(std::vector<std::string> args) {
  platform::ProcessOptions o;
  o.path = kChild;
  o.args = std::move(args);
  o.new_process_group = true;
  return o;
}

// Orphans come to this process as they would to process 1.
class Reaper : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) GTEST_SKIP() << "cannot become a child subreaper";
  }
  Capture cap_;
  std::shared_ptr<ChildRegistry> registry_ = std::make_shared<ChildRegistry>();
  std::unique_ptr<ZombieReaper> NewReaper() {
    ZombieReaper::Options o;
    o.registry = registry_;
    o.logger = cap_.logger;
    // A short poll bounds the delay when another thread takes the SIGCHLD.
    o.poll = 50ms;
    return NewZombieReaper(platform::Context::Background(), std::move(o));
  }
};

TEST_F(Reaper, ReapsOrphansButLeavesSupervisedChildrenToTheirOwner) {
  TempDir dir;
  auto reaper = NewReaper();
  // Start would block this thread on the context.
  reaper->watchForZombies();

  // A supervised child that has exited stays for its owner, with its status.
  auto supervised = registry_->Spawn(Child({"exit", "7"}));
  ASSERT_TRUE(supervised);
  // Behind it, an unknown exited child and an orphaned grandchild.
  const pid_t unknown = ::fork();
  if (unknown == 0) _exit(0);
  auto parent = registry_->Spawn(Child({"orphan", dir.File("orphan.pid"), "wait"}));
  ASSERT_TRUE(parent);
  const pid_t orphan = testing::ReadPid(dir.File("orphan.pid"));
  ASSERT_GT(orphan, 0);

  // A zombie still has its /proc entry, so only a reaped process passes.
  EXPECT_TRUE(WaitUntil([&] { return !testing::ProcessExists(unknown); })) << "unknown child left as a zombie";
  EXPECT_TRUE(WaitUntil([&] { return !testing::ProcessExists(orphan); })) << "orphan left as a zombie";
  EXPECT_TRUE(cap_.sink->Has(fmt::format("Reaped child process pid={}", orphan)));

  auto status = (*supervised)->Wait();
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->code, 7);
  // Forgotten only after Wait; earlier, the reaper could take the status first.
  registry_->Forget((*supervised)->Pid());

  // The parent is still in its "wait" step and needs the signal to exit.
  ASSERT_TRUE((*parent)->KillGroup(SIGTERM));
  auto ps = (*parent)->Wait();
  ASSERT_TRUE(ps) << ps.error().Message();
  registry_->Forget((*parent)->Pid());
}

TEST_F(Reaper, ReapsNothingWhenNothingHasExited) {
  auto reaper = NewReaper();
  // No watcher runs here, so the count comes from this call alone.
  EXPECT_EQ(reaper->reapChildren(), 0);
}

}  // namespace
}  // namespace vembrio::init
