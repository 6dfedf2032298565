/*
 * Checks that wrapping errors keeps their text, identity and typed details, and that the Result
 * helpers carry values and failures.
 */
#include "agent/shared/platform/error.hpp"

#include <gtest/gtest.h>

namespace vembrio::platform {
namespace {

// The function-local static gives every call the same object, so its identity stays the same
// across the tests.
const Error& Sentinel() {
  static const Error kErr("queue is full");
  return kErr;
}

struct Detail {
  int code;
};

TEST(ErrorTest, WrapKeepsTextAndCause) {
  const Error inner = Errorf("disk {} is gone", "sda");
  const Error wrapped = Wrapf(Wrap("failed to open", inner), "failed to start {}", "queue");
  EXPECT_EQ(wrapped.Message(), "failed to start queue: failed to open: disk sda is gone");
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Message(), "failed to open: disk sda is gone");
  EXPECT_EQ(fmt::format("{}", wrapped), wrapped.Message());
}

TEST(ErrorTest, IsComparesIdentityThroughTheChain) {
  const Error same_text("queue is full");
  // The sentinel sits two causes down, below outer and mid, so Is has to follow the chain to its
  // end.
  const Error chained = Wrap("outer", Error("mid: queue is full", Sentinel()));
  EXPECT_TRUE(chained.Is(Sentinel()));
  EXPECT_TRUE(Sentinel().Is(Sentinel()));
  EXPECT_FALSE(same_text.Is(Sentinel()));  // equal words are not the same error
  EXPECT_FALSE(Sentinel().Is(chained));    // no walking upwards
  const Error copy = Sentinel();
  EXPECT_TRUE(copy.Is(Sentinel()));
}

TEST(ErrorTest, AsFindsDetailThroughWrappers) {
  const Error e = Wrap("request failed", Error::WithDetail("status 503", Detail{503}));
  ASSERT_NE(e.As<Detail>(), nullptr);
  EXPECT_EQ(e.As<Detail>()->code, 503);
  // Detail holds an int, but the match is on the exact type stored, so asking for int finds
  // nothing.
  EXPECT_EQ(e.As<int>(), nullptr);
}

TEST(ErrorTest, ResultHelpers) {
  auto f = [](bool ok) -> Result<int> {
    if (ok) return 7;
    return Fail("nope");
  };
  EXPECT_EQ(*f(true), 7);
  ASSERT_FALSE(f(false));
  EXPECT_EQ(f(false).error().Message(), "nope");
  EXPECT_TRUE(Ok().has_value());
}

}  // namespace
}  // namespace vembrio::platform
