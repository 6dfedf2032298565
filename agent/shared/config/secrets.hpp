// The secrets file and its environment overrides.
//
// In registration mode the API key and the proxy credentials live outside the
// configuration file: in a YAML secrets file and in environment variables,
// which win over the file. LoadSecretsConfig reads both, validates the API key
// and returns the result. A secrets file that others may read, that the path
// check refuses or that does not parse is skipped with a warning (never used);
// a missing one is skipped silently. Each key the file's layout does not
// define is named in a WARN line (prefix "SECRETS").
//
// Secret values never appear in a log line or in an error message: only the
// names of what was loaded are logged.
//
// The records are plain values. LoadSecretsConfig may be called from any
// thread, but it reads the process environment, so it must not race with
// setenv.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/shared/platform/error.hpp"

namespace vembrio::config {

namespace fields {
struct UnknownKey;
}

// Every API key the backend issues begins with this text.
inline constexpr std::string_view APIKeyPrefix = "vb_";
// Where the agent looks for its secrets unless told otherwise.
inline constexpr std::string_view DefaultSecretsFile = "/etc/vembrio-agent/secrets.yaml";

// Environment variables that replace the file's values when set and not empty.
inline constexpr std::string_view EnvAPIKey = "VEMBRIO_API_KEY";
inline constexpr std::string_view EnvProxyUsername = "VEMBRIO_PROXY_USERNAME";
inline constexpr std::string_view EnvProxyPassword = "VEMBRIO_PROXY_PASSWORD";
inline constexpr std::string_view EnvSharedSecret = "VEMBRIO_SHARED_SECRET";
// Every variable with this prefix becomes a custom secret named by the rest
// of its name in lower case.
inline constexpr std::string_view EnvCustomSecretPrefix = "VEMBRIO_SECRET_";

struct SecretsConfig {
  std::string APIKey;         // "api_key"
  std::string ProxyUsername;  // "proxy_username"
  std::string ProxyPassword;  // "proxy_password"
  std::string SharedSecret;   // "shared_secret"
  std::map<std::string, std::string> CustomSecrets;  // "custom_secrets"
};

struct LocalOverrides {
  std::string LogLevel;                        // "log_level"
  std::map<std::string, std::string> Tags;     // "tags"
  std::map<std::string, bool> Features;        // "features"
};

struct SecretsFile {
  SecretsConfig Secrets;                          // "secrets"
  std::optional<config::LocalOverrides> LocalOverrides;  // "local_overrides", absent when not in the file
};

// Reads the secrets file at `path` (none when empty), lays the environment
// over it, validates the API key and trims the values. Errors (the only ones
// returned): "secrets validation failed: %w" around "API key is required (set
// VEMBRIO_API_KEY or configure in secrets file)", "invalid API key format:
// ..." or "API key contains placeholder value".
platform::Result<SecretsFile> LoadSecretsConfig(std::string_view path);

// The steps of LoadSecretsConfig, exposed for tests.
//
// Reads and parses one secrets file. An error that Is(ErrSecretsFileMissing())
// means the file does not exist.
platform::Result<SecretsFile> loadSecretsFromFile(std::string_view path);
const platform::Error& ErrSecretsFileMissing();
// Parses the text of a secrets file (YAML); an empty text gives an empty record.
platform::Result<SecretsFile> ParseSecrets(std::string_view text);
// The keys of secrets-file text that the file's layout does not define
// (loadSecretsFromFile names each in a WARN line).
std::vector<fields::UnknownKey> UnknownSecretsKeys(std::string_view text);
// Applies "K=V" environment entries, in the order given, to `secrets`.
void loadSecretsFromEnvironment(SecretsConfig& secrets, std::span<const std::string> environ);
platform::Status validateSecrets(const SecretsConfig& secrets);
void sanitizeSecrets(SecretsConfig& secrets);

// "-rw-r--r--": the ten-character form of a file mode as `ls -l` shows it.
std::string FileModeString(unsigned mode);

// The refusal of a file holding secrets that everyone may read: "<what> %s is
// world-readable (permissions: %v). Please run: chmod 600 %s"; nothing when
// others may not read it.
platform::Status RefuseWorldReadable(std::string_view what, std::string_view path, unsigned mode);

// The agent's start-up check of its configuration file, as the secrets file
// is checked: when the file's own text sets the api_key, a file everyone may
// read is refused ("the config file holds the api_key and must not be
// readable by others: %w" around RefuseWorldReadable's message) and one its
// group may read gets a WARN (prefix "CONFIG"). A file without an api_key, or
// one that cannot be read (left to the loader to report), passes.
platform::Status CheckConfigFileSecrecy(std::string_view path);

}  // namespace vembrio::config
