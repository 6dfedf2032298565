#include "agent/shared/platform/setting.hpp"

namespace vembrio::platform {

std::optional<bool> ParseBoolSetting(std::string_view text) {
  // The YAML 1.1 words without the single letters: "n" for "no" surprises
  // more operators (country codes, initials) than it helps.
  static constexpr std::string_view kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
  static constexpr std::string_view kFalse[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
  for (auto w : kTrue) {
    if (text == w) return true;
  }
  for (auto w : kFalse) {
    if (text == w) return false;
  }
  return std::nullopt;
}

}  // namespace vembrio::platform
