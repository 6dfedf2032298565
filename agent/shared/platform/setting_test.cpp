/*
 * Runs ParseBoolSetting over a table of all its accepted spellings and a set of near misses.
 */
#include "agent/shared/platform/setting.hpp"

#include <gtest/gtest.h>

namespace vembrio::platform {
namespace {

TEST(ParseBoolSetting, AcceptsTheSameWordsInEveryFile) {
  struct Case {
    std::string_view text;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {"true", true},  {"True", true},   {"TRUE", true},   {"yes", true},   {"Yes", true},  {"YES", true},
      {"on", true},    {"On", true},     {"ON", true},     {"false", false}, {"False", false}, {"FALSE", false},
      {"no", false},   {"No", false},    {"NO", false},    {"off", false},  {"Off", false}, {"OFF", false},
      {"y", std::nullopt}, {"n", std::nullopt}, {"1", std::nullopt}, {"0", std::nullopt},
      {"tRUE", std::nullopt}, {"", std::nullopt}, {" true", std::nullopt}, {"enabled", std::nullopt},
  };
  // Compares whole optionals, so a refused word stays distinct from an off word: "0" must give
  // nullopt, and false would fail.
  for (const auto& c : cases) EXPECT_EQ(ParseBoolSetting(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace vembrio::platform
