// The agent's identity and the YAML identity file that keeps it.
//
// The identity is what the backend knows the agent by: the UUID it gave, the
// host name, an environment guessed from the host name, a region, tags and
// the build's version, operating system and architecture. SaveIdentity
// replaces the file atomically (a temporary file in the same folder, synced,
// then renamed), always with mode 0600, so a crash leaves either the old
// identity or the new one, never half of one.
//
// IdentityManager holds only the file's path; its methods may be called from
// any thread, but two saves of the same file at once are not ordered.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/time.hpp"

namespace vembrio::config {

inline constexpr std::string_view DefaultIdentityFile = "/var/lib/vembrio-agent/identity.yaml";

// The operating system and processor architecture this program was built
// for, in the words the backend expects ("linux", "amd64", "arm64", ...).
std::string_view BuildOS();
std::string_view BuildArch();

struct AgentIdentity {
  std::string UUID;         // "uuid"
  std::string Hostname;     // "hostname"
  std::string Environment;  // "environment"
  std::string Region;       // "region"
  // "tags": absent (sent as null) when a stored file has none.
  std::optional<std::map<std::string, std::string>> Tags;
  std::string Version;      // "version"
  std::string OS;           // "os"
  std::string Arch;         // "arch"
  platform::Time RegisteredAt{};  // "registered_at"
  platform::Time LastUpdated{};   // "last_updated"
};

// "production", "staging", "development", "test" or "unknown", by the first
// of "prod", "stg"/"staging", "dev", "test" that the lower-cased name holds.
std::string detectEnvironment(std::string_view hostname);

class IdentityManager {
 public:
  // An empty path means DefaultIdentityFile.
  explicit IdentityManager(std::string identityFile = "");

  const std::string& Path() const { return path_; }

  // Errors: "identity file not found: %s", "failed to read identity file: %w",
  // "failed to parse identity file: %w". Keys the file's layout does not
  // define are named in WARN lines (prefix "REGISTRATION").
  platform::Result<AgentIdentity> LoadIdentity() const;
  // Makes the folder (mode 0700) when missing and replaces the file.
  // Errors: "failed to create identity directory: %w", "failed to marshal
  // identity: %w", "failed to write identity file: %w".
  platform::Status SaveIdentity(const AgentIdentity& identity) const;
  // A fresh identity of this host: no UUID, empty tags, both times now.
  AgentIdentity CreateIdentity() const;
  // Refreshes host name, environment, region and "last_updated" in memory.
  void UpdateIdentity(AgentIdentity& identity) const;

 private:
  std::string path_;
};

// The identity file's text, and its reading (exposed for tests).
std::string MarshalIdentity(const AgentIdentity& identity);
platform::Result<AgentIdentity> UnmarshalIdentity(std::string_view text);

}  // namespace vembrio::config
