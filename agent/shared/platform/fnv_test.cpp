#include "agent/shared/platform/fnv.hpp"

#include <gtest/gtest.h>

namespace vembrio::platform {
namespace {

TEST(Fnv1a64, KnownValues) {
  struct Case {
    std::string_view in;
    uint64_t want;
  };
  constexpr Case cases[] = {
      {"", 0xcbf29ce484222325ULL},
      {"a", 0xaf63dc4c8601ec8cULL},
      {"foobar", 0x85944171f73967e8ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(Fnv1a64(c.in), c.want) << c.in;
  // Hashing in pieces gives the same value as hashing at once.
  EXPECT_EQ(Fnv1a64Update(Fnv1a64("foo"), "bar"), Fnv1a64("foobar"));
  static_assert(Fnv1a64("a") == 0xaf63dc4c8601ec8cULL);
}

}  // namespace
}  // namespace vembrio::platform
