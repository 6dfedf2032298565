/*
 * Joins the plain version and a shortened commit into one text.
 */
#include "agent/shared/version/version.hpp"

#include <fmt/format.h>

#ifndef VEMBRIO_GIT_COMMIT
#define VEMBRIO_GIT_COMMIT "unknown"
#endif

namespace vembrio::version {

const std::string_view GitCommit = VEMBRIO_GIT_COMMIT;

std::string FullFor(std::string_view git_commit) {
  if (git_commit.empty() || git_commit == "unknown") return std::string(Version);
  // substr stops at the end, so a commit under seven characters appears whole.
  return fmt::format("{} ({})", Version, git_commit.substr(0, 7));
}

std::string Full() { return FullFor(GitCommit); }

}  // namespace vembrio::version
