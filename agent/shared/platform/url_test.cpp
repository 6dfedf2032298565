/*
 * Compares encoded text with literals, including separators, a lone percent sign and a two-byte
 * UTF-8 character, which is encoded byte by byte.
 */
#include "agent/shared/platform/url.hpp"

#include <gtest/gtest.h>

namespace vembrio::platform {
namespace {

TEST(PercentEncode, KeepsOnlyUnreservedCharacters) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"abc-XYZ_0.9~", "abc-XYZ_0.9~"},
      {"a/b", "a%2Fb"},
      {"a b&c=d?e#f", "a%20b%26c%3Dd%3Fe%23f"},
      {"..", ".."},
      {"%", "%25"},
      {"\xc3\xa9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vembrio::platform
