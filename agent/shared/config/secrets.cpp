/*
 * Builds the agent's secrets record from a YAML file with environment variables laid over it, and
 * separately checks at start-up that a configuration file holding an API key is not open to
 * everyone. LoadSecretsConfig runs its steps in a fixed order: file, environment, validation,
 * trimming. A file that cannot be used costs only its own values, while a failed key check ends
 * the load with an error. Both file readers open first and judge the mode of the open descriptor,
 * and both leave the verdict and its wording to RefuseWorldReadable.
 */
#include "agent/shared/config/secrets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "agent/shared/config/fields.hpp"
#include "agent/shared/config/yaml_fields.hpp"
#include "agent/shared/logger/logger.hpp"
#include "agent/shared/platform/process.hpp"
#include "agent/shared/security/security.hpp"

namespace vembrio::config {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

// Closes the descriptor on every path out of the reader.
class FileDescriptor {
 public:
  // Takes ownership of fd. The -1 of a failed open is accepted too, and the destructor then closes
  // nothing.
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor number twice, and by the second close that number may
  // belong to another open file.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Error SystemError(int err) { return Error(std::system_category().message(err)); }

// The sample files' stand-ins for a key, refused wherever a key is read.
bool IsPlaceholderKey(std::string_view key) {
  // The match is on any part of the key, so a placeholder behind the right prefix, such as
  // "vb_your-api-key-here", is caught as well.
  return key.find("your-api-key-here") != std::string_view::npos ||
         key.find("your-actual-api-key") != std::string_view::npos;
}

// A non-empty "api_key" at the top level or in the "agent" section: the two
// places the configuration loader takes it from. The sample's placeholder is
// no secret, so the sample as installed stops only at the placeholder.
bool HoldsAPIKey(std::string_view text) {
  // Text that does not parse, or whose root is not a map, counts as holding no key.
  auto root = yamlfields::Parse(text);
  if (!root || !root->IsMap()) return false;
  auto keyIn = [](const YAML::Node& n) {
    const YAML::Node k = yamlfields::Child(n, "api_key");
    if (!k.IsScalar()) return false;
    return !k.Scalar().empty() && !IsPlaceholderKey(k.Scalar());
  };
  const YAML::Node agent = yamlfields::Child(*root, "agent");
  return keyIn(*root) || (agent.IsMap() && keyIn(agent));
}

std::string_view Trim(std::string_view s) {
  // isspace is undefined for negative values, which a plain char can hold for non-ASCII bytes,
  // hence the cast.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The value of `name` among "K=V" entries (the first one, as getenv finds it).
std::string_view Lookup(std::span<const std::string> environ, std::string_view name) {
  for (std::string_view entry : environ) {
    // The size test comes first so that the index stays in range. The "=" test keeps
    // VEMBRIO_API_KEY from matching an entry such as VEMBRIO_API_KEY_OLD=x.
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  // An absent variable and one set to nothing look the same to the caller.
  return {};
}

}  // namespace

// The secrets file's table; nothing in it has a default or a check, so it
// drives decoding only.
using fields::kNone;

template <class V>
void Fields(V& v, SecretsConfig& s) {
  v.Field("api_key", s.APIKey, kNone, "bearer key for the backend");
  v.Field("proxy_username", s.ProxyUsername, kNone, "proxy user name");
  v.Field("proxy_password", s.ProxyPassword, kNone, "proxy password");
  v.Field("shared_secret", s.SharedSecret, kNone, "kept for the operator's tools");
  v.Field("custom_secrets", s.CustomSecrets, kNone, "free-form secrets");
}

template <class V>
void Fields(V& v, LocalOverrides& o) {
  v.Field("log_level", o.LogLevel, kNone, "level of the process-wide logger");
  v.Field("tags", o.Tags, kNone, "tags laid over the configuration's");
  v.Field("features", o.Features, kNone, "feature switches");
}

template <class V>
void Fields(V& v, SecretsFile& f) {
  v.Section("secrets", f.Secrets, "the secret values");
  v.Section("local_overrides", f.LocalOverrides, "this host's overrides");
}

Result<SecretsFile> ParseSecrets(std::string_view text) { return yamlfields::DecodeDocument<SecretsFile>(text); }

std::vector<fields::UnknownKey> UnknownSecretsKeys(std::string_view text) {
  auto root = yamlfields::Parse(text);
  // Unparsable text gives an empty list here; ParseSecrets is the one that reports the error.
  if (!root) return {};
  return fields::FindUnknownKeys<SecretsFile>(*root);
}

const Error& ErrSecretsFileMissing() {
  // One shared instance lets the loader attach this error and LoadSecretsConfig recognise it with
  // Is().
  static const Error e("secrets file does not exist");
  return e;
}

std::string FileModeString(unsigned mode) {
  std::string out(10, '-');
  if (S_ISDIR(mode)) {
    out[0] = 'd';
  } else if (S_ISLNK(mode)) {
    out[0] = 'L';
  } else if (S_ISFIFO(mode)) {
    out[0] = 'p';
  } else if (S_ISSOCK(mode)) {
    out[0] = 'S';
  } else if (S_ISCHR(mode)) {
    out[0] = 'c';
  } else if (S_ISBLK(mode)) {
    out[0] = 'D';
  }
  static constexpr char kRwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    // Bit 8 - i belongs to character 1 + i. Mode 0640 has bits 8, 7 and 5 set, so i = 0, 1 and 3
    // write "r", "w" and "r", giving "rw-r-----" after the type character.
    if (mode & (1u << (8 - i))) out[1 + i] = kRwx[i];
  }
  return out;
}

Status RefuseWorldReadable(std::string_view what, std::string_view path, unsigned mode) {
  // Only the read bit for others counts: 0640 passes and 0604 is refused.
  if ((mode & S_IROTH) == 0) return platform::Ok();
  return Fail(platform::Errorf("{} {} is world-readable (permissions: {}). Please run: chmod 600 {}", what, path,
                               FileModeString(mode), path));
}

Status CheckConfigFileSecrecy(std::string_view path) {
  const std::string p(path);
  FileDescriptor fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // A file that cannot be read is the loader's to report.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return platform::Ok();
  // A file closed to group and others passes without being read or parsed.
  if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return platform::Ok();
  auto text = yamlfields::ReadAll(fd.get());
  if (!text || !HoldsAPIKey(*text)) return platform::Ok();
  // Either read bit may have led here. With 0644 this refuses; with 0640 it passes and the warning
  // below follows.
  if (auto refused = RefuseWorldReadable("config file", p, st.st_mode); !refused) {
    return Fail(platform::Wrap("the config file holds the api_key and must not be readable by others", refused.error()));
  }
  logger::GetGlobalLogger()->WithPrefix("CONFIG")->Warn(
      "Config file {} holds the api_key and is group-readable (permissions: {}). Please run: chmod 600 {}", p,
      FileModeString(st.st_mode), p);
  return platform::Ok();
}

Result<SecretsFile> loadSecretsFromFile(std::string_view path) {
  if (auto st = security::SecureConfigPath(path); !st) {
    return Fail(platform::Wrap("invalid secrets file path", st.error()));
  }
  const std::string p(path);
  // The mode is checked on the descriptor that is then read, so the file
  // cannot be swapped between the check and the read.
  FileDescriptor fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // errno is saved at once because the formatting that follows may change it.
    const int err = errno;
    // The attached marker is what keeps LoadSecretsConfig silent about a missing file; other open
    // failures reach its warning.
    if (err == ENOENT) return Fail(Error(fmt::format("open {}: {}", p, SystemError(err)), ErrSecretsFileMissing()));
    return Fail(platform::Wrap("failed to read secrets file", Error(fmt::format("open {}: {}", p, SystemError(err)))));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return Fail(platform::Wrap("failed to read secrets file", SystemError(errno)));
  }
  // The mode is judged before any content is read, so a refused file's values never enter the
  // process.
  if (auto refused = RefuseWorldReadable("secrets file", p, st.st_mode); !refused) return Fail(refused.error());
  if (!S_ISREG(st.st_mode)) {
    return Fail(platform::Errorf("failed to read secrets file: {} is not a regular file", p));
  }
  auto text = yamlfields::ReadAll(fd.get());
  if (!text) return Fail(platform::Wrap("failed to read secrets file", text.error()));
  auto parsed = ParseSecrets(*text);
  if (!parsed) return Fail(platform::Wrap("failed to parse secrets file", parsed.error()));
  auto log = logger::GetGlobalLogger()->WithPrefix("SECRETS");
  for (auto k : UnknownSecretsKeys(*text)) {
    // A key name is logged, never a value; a name that looks like an API key
    // (a value pasted where a key belongs) is not quoted either.
    const std::string_view leaf = std::string_view(k.path).substr(k.path.rfind('.') + 1);
    // For a path without a dot, rfind gives npos and adding 1 wraps to 0, so the whole path is the
    // leaf.
    if (leaf.starts_with(APIKeyPrefix)) {
      // leaf is a view into k.path, so its size must be used before the assignment replaces that
      // string. k is a copy, which makes the change local to this loop.
      k.path = k.path.substr(0, k.path.size() - leaf.size()) + "<a text that looks like an API key>";
    }
    log->Warn("{}", fields::DescribeUnknownKey(p, k));
  }
  return parsed;
}

void loadSecretsFromEnvironment(SecretsConfig& s, std::span<const std::string> environ) {
  auto log = logger::GetGlobalLogger()->WithPrefix("SECRETS");
  struct Named {
    std::string_view variable;
    std::string SecretsConfig::*field;
    std::string_view what;  // names the secret in the debug line, never its value
  };
  static constexpr Named kNamed[] = {
      {EnvAPIKey, &SecretsConfig::APIKey, "API key"},
      {EnvProxyUsername, &SecretsConfig::ProxyUsername, "proxy username"},
      {EnvProxyPassword, &SecretsConfig::ProxyPassword, "proxy password"},
      {EnvSharedSecret, &SecretsConfig::SharedSecret, "shared secret"},
  };
  for (const auto& n : kNamed) {
    // An empty variable leaves the file's value in place.
    if (auto v = Lookup(environ, n.variable); !v.empty()) {
      s.*n.field = v;
      log->Debug("Loaded {} from environment", n.what);
    }
  }
  // Custom secrets differ from the named ones: a later entry replaces an earlier one whose name
  // lowers to the same key, and an empty value is stored too.
  for (std::string_view entry : environ) {
    if (!entry.starts_with(EnvCustomSecretPrefix)) continue;
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // The prefix contains no "=", so eq is never smaller than its length and the subtraction
    // cannot wrap. The first "=" splits the entry: "VEMBRIO_SECRET_DB_Password=x=y" gives the name
    // "db_password" and the value "x=y".
    std::string name(entry.substr(EnvCustomSecretPrefix.size(), eq - EnvCustomSecretPrefix.size()));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    s.CustomSecrets[name] = std::string(entry.substr(eq + 1));
    log->Debug("Loaded custom secret: {}", name);
  }
}

Status validateSecrets(const SecretsConfig& s) {
  if (s.APIKey.empty()) return Fail("API key is required (set VEMBRIO_API_KEY or configure in secrets file)");
  // The key is tested as it stands, blanks included.
  if (!std::string_view(s.APIKey).starts_with(APIKeyPrefix)) {
    return Fail(platform::Errorf("invalid API key format: must start with '{}'", APIKeyPrefix));
  }
  if (IsPlaceholderKey(s.APIKey)) return Fail("API key contains placeholder value");
  return platform::Ok();
}

void sanitizeSecrets(SecretsConfig& s) {
  for (std::string* v : {&s.APIKey, &s.ProxyUsername, &s.ProxyPassword, &s.SharedSecret}) *v = std::string(Trim(*v));
  for (auto& [name, value] : s.CustomSecrets) value = std::string(Trim(value));
}

Result<SecretsFile> LoadSecretsConfig(std::string_view path) {
  auto log = logger::GetGlobalLogger()->WithPrefix("SECRETS");
  SecretsFile out;
  if (!path.empty()) {
    auto loaded = loadSecretsFromFile(path);
    if (loaded) {
      out = std::move(*loaded);
      log->Debug("Loaded secrets from file: {}", path);
    } else if (!loaded.error().Is(ErrSecretsFileMissing())) {
      log->Warn("Failed to load secrets file: {}", loaded.error());
    }
  }
  const std::vector<std::string> environ = platform::Environ();
  loadSecretsFromEnvironment(out.Secrets, environ);
  // Validation runs before trimming, and the order shows: " vb_abc" fails the prefix test, while
  // "vb_file " passes and is then trimmed to "vb_file".
  if (auto st = validateSecrets(out.Secrets); !st) {
    return Fail(platform::Wrap("secrets validation failed", st.error()));
  }
  sanitizeSecrets(out.Secrets);
  return out;
}

}  // namespace vembrio::config
