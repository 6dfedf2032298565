// A plugin configuration written as YAML in a test; a document that does not
// parse fails the test and gives the defaults.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "agent/shared/pluginsdk/plugin_config.hpp"

namespace vembrio::pluginsdk::testing {

inline PluginConfig ConfigFromYaml(std::string_view yaml) {
  auto c = ParsePluginConfig(yaml);
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  return c ? *c : DefaultPluginConfig();
}

}  // namespace vembrio::pluginsdk::testing
