/*
 * Decides whether a path is acceptable by comparing its cleaned text with a list of cleaned root
 * folders. NewPathValidator cleans the roots once and ValidatePath cleans each path the same way,
 * so Within can compare plain prefixes. The functions at the end build validators from fixed lists
 * and the home directory.
 */
#include "agent/shared/security/security.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vembrio::security {

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // When pos equals the size, after a trailing separator or for an empty path, the part is empty
  // and skipped.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." kept at the start of a relative path must not be popped by the next one.
      // "a/../../b" pushes a, pops it, keeps the second ".." and gives "../b"; "/../a" drops the
      // ".." and gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

namespace {

// Whether `cleaned` is `root` itself or lies below it. Both are clean, so a
// relative form that does not climb out is exactly a prefix ending at a
// separator; an absolute path never lies under a relative root or back.
bool Within(std::string_view root, std::string_view cleaned) {
  if ((root.front() == '/') != (cleaned.front() == '/')) return false;
  if (cleaned == root) return true;
  // Without the separator test, the root "/etc/vembrio-agent" would also admit
  // "/etc/vembrio-agent-old".
  return cleaned.size() > root.size() && cleaned.starts_with(root) && cleaned[root.size()] == '/';
}

}  // namespace

PathValidator NewPathValidator(const std::vector<std::string>& roots) {
  PathValidator v;
  for (const auto& root : roots) {
    std::string cleaned = CleanPath(root);
    if (cleaned == "." || cleaned == "/") continue;
    v.allowedRoots_.push_back(std::move(cleaned));
  }
  return v;
}

Status PathValidator::ValidatePath(std::string_view path) const {
  // Tested on the raw text, because cleaning would turn "/etc/vembrio-agent/../passwd" into
  // "/etc/passwd" and hide the "..".
  if (path.find("..") != std::string_view::npos) {
    return platform::Fail(platform::Errorf("path contains directory traversal sequence: {}", path));
  }
  if (path.find('\0') != std::string_view::npos) {
    return platform::Fail(platform::Errorf("path contains null byte: {}", path));
  }
  if (allowedRoots_.empty()) return platform::Ok();
  if (path.starts_with('/')) {
    bool any_absolute = false;
    for (const auto& r : allowedRoots_) any_absolute = any_absolute || r.front() == '/';
    // Within would refuse this path too; returning here gives a more precise message.
    if (!any_absolute) return platform::Fail(platform::Errorf("absolute path not allowed: {}", path));
  }
  std::string cleaned = CleanPath(path);
  for (const auto& root : allowedRoots_) {
    if (Within(root, cleaned)) return platform::Ok();
  }
  return platform::Fail(platform::Errorf("path outside allowed directories: {} (allowed: [{}])", cleaned,
                                         fmt::join(allowedRoots_, " ")));
}

std::string HomeDir() {
  const char* home = std::getenv("HOME");
  return home != nullptr && *home != '\0' ? std::string(home) : std::string("/tmp");
}

Status SecureConfigPath(std::string_view path) {
  // The "." entry is dropped by NewPathValidator, so a bare "agent.yaml" is refused while
  // "configs/agent.yaml" passes.
  PathValidator v = NewPathValidator({
      "/etc/vembrio-agent",
      HomeDir() + "/.config/vembrio-agent",
      ".",
      "./configs",
      "./testing",
      "./test-local",
  });
  return v.ValidatePath(path);
}

const PathValidator& SystemPathValidator() {
  static const PathValidator v = NewPathValidator({"/tmp", "/var/tmp", "/var/run", "/run",
                                                   "/var/lib/vembrio-agent", "/var/log/vembrio-agent",
                                                   "/etc/vembrio-agent"});
  return v;
}

const PathValidator& UserPathValidator() {
  // HOME is read on the first call only; later changes do not reach this validator.
  static const PathValidator v = NewPathValidator({HomeDir(), "/tmp", "."});
  return v;
}

}  // namespace vembrio::security
