/*
 * Checks the version text built from empty, unknown, long and short commits.
 */
#include "agent/shared/version/version.hpp"

#include <gtest/gtest.h>

namespace vembrio::version {
namespace {

TEST(VersionTest, FullText) {
  struct Case {
    std::string commit;
    std::string want;
  };
  const Case cases[] = {
      {"", "1.1.2"},
      {"unknown", "1.1.2"},
      {"0123456789abcdef0123456789abcdef01234567", "1.1.2 (0123456)"},
      {"abcde", "1.1.2 (abcde)"},
  };
  for (const auto& c : cases) EXPECT_EQ(FullFor(c.commit), c.want) << c.commit;
  EXPECT_EQ(Full(), FullFor(GitCommit));
  // UserAgent spells the version out itself, so changing only one of the two fails here.
  EXPECT_EQ(UserAgent, "Vembrio-Agent/" + std::string(Version));
}

}  // namespace
}  // namespace vembrio::version
