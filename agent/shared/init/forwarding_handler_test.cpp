/*
 * Checks that ForwardingHandler either refuses a request with the exact text for the core's state
 * or hands it to the core's own handler. One test puts the refusing states through all three
 * request methods; the other takes a FakeCore from start to stop and reads what its handler
 * recorded. Messages are compared as whole strings, so rewording them in target() breaks these
 * tests.
 */
#include "agent/shared/init/forwarding_handler.hpp"

#include <gtest/gtest.h>

#include "agent/shared/init/fake_core_test_util.hpp"

namespace vembrio::init {
namespace {

using testing::FakeCore;
using testing::RecordingHandler;

models::LogEntry Entry(std::string payload) {
  models::LogEntry e;
  e.Payload = std::move(payload);
  e.EntryType = 1;
  e.Source = "src";
  e.LogLevel = 7;
  return e;
}

// Every refusal that stands in for the core's handler, in the order checked.
TEST(ForwardingHandler, RefusesWithoutACoreOrWhileItIsNotRunning) {
  struct Case {
    const char* name;
    bool setCore;
    std::string want;
  };
  const Case cases[] = {
      {"no core", false, "agent core not initialized"},
      {"core not started", true, "agent core is not running"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ForwardingHandler h;
    // Made in both cases but attached only when setCore is true, so the last check of the loop can
    // read its handler either way.
    auto core = std::make_shared<FakeCore>();
    if (tc.setCore) h.SetCore(core);
    auto one = Entry("one");
    std::vector<models::LogEntry> batch = {Entry("a"), Entry("b")};
    auto st = h.HandleLog(one, "peer");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), tc.want);
    st = h.HandleBatch(batch, "peer");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), tc.want);
    auto prepared = h.PrepareBatch(batch, "peer");
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().Message(), tc.want);
    EXPECT_TRUE(core->handler->Payloads().empty());
  }
}

// Entries reach the core's own handler, batches as that handler's prepared
// batch (so they can join other connections' batches in one commit), and
// nothing goes around it through SendLog.
TEST(ForwardingHandler, PassesRequestsToTheCoresHandler) {
  ForwardingHandler h;
  auto core = std::make_shared<FakeCore>();
  h.SetCore(core);
  ASSERT_TRUE(core->Start(platform::Context::Background()));

  auto one = Entry("one");
  ASSERT_TRUE(h.HandleLog(one, "peer"));
  std::vector<models::LogEntry> batch = {Entry("a"), Entry("b")};
  ASSERT_TRUE(h.HandleBatch(batch, "peer"));
  std::vector<models::LogEntry> next = {Entry("c")};
  auto prepared = h.PrepareBatch(next, "peer");
  ASSERT_TRUE(prepared) << prepared.error().Message();
  EXPECT_NE(dynamic_cast<RecordingHandler::Prepared*>(prepared->get()), nullptr);
  ASSERT_TRUE((*prepared)->Commit());

  // One list in call order: the single entry, the batch of two, then the prepared batch after its
  // Commit().
  EXPECT_EQ(core->handler->Payloads(), (std::vector<std::string>{"one", "a", "b", "c"}));
  EXPECT_TRUE(core->Sent().empty());

  // Stopping after successful use shows that the core's state is looked up per request: the same
  // ForwardingHandler now refuses.
  ASSERT_TRUE(core->Stop(platform::Context::Background()));
  auto late = Entry("late");
  auto st = h.HandleLog(late, "peer");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "agent core is not running");
}

}  // namespace
}  // namespace vembrio::init
