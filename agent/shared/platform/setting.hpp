// How every configuration file of the agent and its plugins reads an on/off
// value, so that a word one file takes is never refused (or silently read as
// text) by another.
//
// Pure functions of their arguments; safe from any thread. Durations have
// one reading too: ParseDuration (duration.hpp), which every file uses.
#pragma once

#include <optional>
#include <string_view>

namespace vembrio::platform {

// The accepted words, for error messages: "true/false, yes/no or on/off".
inline constexpr std::string_view kBoolSettingWords = "true/false, yes/no or on/off";

// true for "true", "yes", "on"; false for "false", "no", "off"; each in
// lower case, with a capital first letter or all in capitals. Anything else
// (single letters "y"/"n", numbers, other casings) is no on/off value.
std::optional<bool> ParseBoolSetting(std::string_view text);

}  // namespace vembrio::platform
