// The agent's version text and the fixed texts derived from it.
//
// GitCommit is the source revision the build was made from ("unknown" when
// the build could not tell); Full() adds its first seven characters to the
// plain version. Everything here is constant: safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vembrio::version {

// The plain version of the agent.
inline constexpr std::string_view Version = "1.1.2";
// The version every plugin program reports.
inline constexpr std::string_view PluginVersion = "1.0.0";
// User agent of deliveries, health probes and registration: never the commit.
inline constexpr std::string_view UserAgent = "Vembrio-Agent/1.1.2";
// User agent of endpoint discovery requests.
inline constexpr std::string_view KitUserAgent = "vembrio-kit/3.0.0";

// Set by the build from the repository's HEAD; "unknown" otherwise.
extern const std::string_view GitCommit;

// "1.1.2", or "1.1.2 (abcdef1)" when GitCommit is set.
std::string Full();
// Full() for a given revision text: empty and "unknown" add nothing.
std::string FullFor(std::string_view git_commit);

}  // namespace vembrio::version
