// Path checks for configuration files, made on the text of the path alone.
//
// A PathValidator refuses any path containing ".." (even inside a file name)
// or a NUL byte, and, when it has roots, accepts only paths that clean to a
// root folder or something below it (relative roots take relative paths,
// absolute roots absolute ones). The file system is never consulted, so
// symbolic links are not followed. Validators are immutable: share freely.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/shared/platform/error.hpp"

namespace vembrio::security {

using platform::Status;

// Lexical normalisation: repeated separators and "." elements removed, ".."
// removes the element before it (dropped at the root of an absolute path),
// no trailing separator, "." for an empty result.
std::string CleanPath(std::string_view path);

class PathValidator {
 public:
  Status ValidatePath(std::string_view path) const;
  const std::vector<std::string>& AllowedRoots() const { return allowedRoots_; }

 private:
  friend PathValidator NewPathValidator(const std::vector<std::string>& roots);
  std::vector<std::string> allowedRoots_;
};

// Cleans each root and leaves out those that clean to "." or "/"; the order
// is kept. A validator without roots accepts every path that passes the
// traversal and NUL tests.
PathValidator NewPathValidator(const std::vector<std::string>& roots);

// The home directory from "HOME", or "/tmp" when it is unset or empty.
std::string HomeDir();

// Checks a configuration file path against "/etc/vembrio-agent",
// "$HOME/.config/vembrio-agent" and the relative folders "configs",
// "testing" and "test-local". HOME is read at each call.
Status SecureConfigPath(std::string_view path);

// Validators over the system's runtime folders and the user's folders; made
// on first use and kept for the life of the process.
const PathValidator& SystemPathValidator();
const PathValidator& UserPathValidator();

}  // namespace vembrio::security
