/*
 * Turns an agent identity into YAML text and back, and moves that text between memory and the
 * identity file. Loading reads the whole file, decodes it, then parses the same text again just to
 * warn about keys it does not know. Saving builds the complete text before the file is replaced,
 * so a failure while marshalling leaves the old file as it was. Creating and refreshing an
 * identity happen in memory alone, and the caller has to save the result.
 */
#include "agent/shared/config/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "agent/shared/config/config.hpp"
#include "agent/shared/config/fields.hpp"
#include "agent/shared/config/yaml_fields.hpp"
#include "agent/shared/logger/logger.hpp"
#include "agent/shared/platform/build_target.hpp"
#include "agent/shared/platform/files.hpp"
#include "agent/shared/version/version.hpp"

namespace vembrio::config {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

// The error number comes in as an argument because errno may change before the message is built.
Error SystemError(std::string_view op, const std::string& path, int err) {
  return platform::Errorf("{} {}: {}", op, path, std::system_category().message(err));
}

// The zero time is written as year 1, as peers expect; read it back as zero.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

std::string TimeText(platform::Time t) {
  return platform::IsZero(t) ? std::string(kZeroTimeText) : platform::FormatRFC3339NanoLocal(t);
}

// An absent or empty value leaves `out` untouched, so the field keeps the zero time it was
// initialised with.
Status ReadTime(const YAML::Node& root, std::string_view key, platform::Time& out) {
  std::string text;
  if (auto st = yamlfields::ReadText(root, key, text); !st) return st;
  if (text.empty()) return platform::Ok();
  // Comparing just the prefix accepts other spellings of the zero time too, such as
  // "0001-01-01T00:00:00+00:00".
  if (text.starts_with("0001-01-01T00:00:00")) {
    out = platform::Time{};
    return platform::Ok();
  }
  auto t = platform::ParseRFC3339(text);
  if (!t) return Fail(platform::Wrapf(t.error(), "key \"{}\"", key));
  out = *t;
  return platform::Ok();
}

// The shared words, and the two kinds only the identity file has.
struct IdentityReader : yamlfields::Reader {
  using yamlfields::Reader::Read;
  // Declaring Read here would hide the base's overloads, so the using line above is what keeps the
  // plain text fields readable.
  static Status Read(const YAML::Node& root, std::string_view key, platform::Time& out) {
    return ReadTime(root, key, out);
  }
  // Absent stays absent: the tags are then sent as null.
  static Status Read(const YAML::Node& root, std::string_view key,
                     std::optional<std::map<std::string, std::string>>& out) {
    if (!yamlfields::Child(root, key).IsDefined()) return platform::Ok();
    // Filled as a local first, so a failed read leaves `out` as it was.
    std::map<std::string, std::string> tags;
    if (auto st = yamlfields::ReadTextMap(root, key, tags); !st) return st;
    out = std::move(tags);
    return platform::Ok();
  }
};

}  // namespace

using fields::kNone;

// The key list for reading. MarshalIdentity spells out its own keys, so a new field has to be
// added in both places under the same key.
template <class V>
void Fields(V& v, AgentIdentity& id) {
  v.Field("uuid", id.UUID, kNone, "the agent's UUID as the backend gave it");
  v.Field("hostname", id.Hostname, kNone, "the system's host name");
  v.Field("environment", id.Environment, kNone, "guessed from the host name");
  v.Field("region", id.Region, kNone, "always unknown");
  v.Field("version", id.Version, kNone, "the agent's version");
  v.Field("os", id.OS, kNone, "the build's operating system");
  v.Field("arch", id.Arch, kNone, "the build's processor architecture");
  v.Field("tags", id.Tags, kNone, "tags sent with every hello");
  v.Field("registered_at", id.RegisteredAt, kNone, "when the agent was last registered");
  v.Field("last_updated", id.LastUpdated, kNone, "when the identity was last refreshed");
}

std::string_view BuildOS() { return platform::BuildOS(); }
std::string_view BuildArch() { return platform::BuildArch(); }

// These are plain substring tests and their order decides ties: "dev-prod-01" holds both "dev" and
// "prod" and gives "production", while "device-7" gives "development".
std::string detectEnvironment(std::string_view hostname) {
  std::string h(hostname);
  // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
  // bytes, hence the cast to unsigned char.
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto has = [&](std::string_view w) { return h.find(w) != std::string::npos; };
  if (has("prod")) return "production";
  if (has("stg") || has("staging")) return "staging";
  if (has("dev")) return "development";
  if (has("test")) return "test";
  return "unknown";
}

std::string MarshalIdentity(const AgentIdentity& id) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "uuid" << YAML::Value << id.UUID;
  out << YAML::Key << "hostname" << YAML::Value << id.Hostname;
  out << YAML::Key << "environment" << YAML::Value << id.Environment;
  out << YAML::Key << "region" << YAML::Value << id.Region;
  out << YAML::Key << "tags" << YAML::Value;
  // Absent and empty tags are both written as {}, so an identity loaded without tags and saved
  // again has the key in its file from then on.
  if (!id.Tags || id.Tags->empty()) {
    out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
  } else {
    out << YAML::BeginMap;
    for (const auto& [k, v] : *id.Tags) out << YAML::Key << k << YAML::Value << v;
    out << YAML::EndMap;
  }
  out << YAML::Key << "version" << YAML::Value << id.Version;
  out << YAML::Key << "os" << YAML::Value << id.OS;
  out << YAML::Key << "arch" << YAML::Value << id.Arch;
  out << YAML::Key << "registered_at" << YAML::Value << TimeText(id.RegisteredAt);
  out << YAML::Key << "last_updated" << YAML::Value << TimeText(id.LastUpdated);
  out << YAML::EndMap;
  // The text is copied out because c_str points into the emitter's own buffer, which ends with
  // this function.
  std::string text = out.c_str();
  text += '\n';
  return text;
}

Result<AgentIdentity> UnmarshalIdentity(std::string_view text) {
  return yamlfields::DecodeDocument<AgentIdentity, IdentityReader>(text);
}

IdentityManager::IdentityManager(std::string identityFile)
    : path_(identityFile.empty() ? std::string(DefaultIdentityFile) : std::move(identityFile)) {}

Result<AgentIdentity> IdentityManager::LoadIdentity() const {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Copied at once, before the calls that build the message can overwrite errno.
    const int err = errno;
    if (err == ENOENT) return Fail(platform::Errorf("identity file not found: {}", path_));
    return Fail(platform::Wrap("failed to read identity file", SystemError("open", path_, err)));
  }
  // The result is checked only after the close below, so a failed read still releases the
  // descriptor.
  auto text = yamlfields::ReadAll(fd);
  ::close(fd);
  if (!text) {
    return Fail(platform::Wrap("failed to read identity file", platform::Errorf("read {}: {}", path_, text.error())));
  }
  auto id = UnmarshalIdentity(*text);
  if (!id) return Fail(platform::Wrap("failed to parse identity file", id.error()));
  // Unknown keys cost a warning, not the load. By now the identity is decoded, so a failure of
  // this second parse is passed over.
  if (auto root = yamlfields::Parse(*text)) {
    auto log = logger::GetGlobalLogger()->WithPrefix("REGISTRATION");
    for (const auto& line : fields::UnknownKeyLines<AgentIdentity>(*root, path_)) log->Warn("{}", line);
  }
  return id;
}

Status IdentityManager::SaveIdentity(const AgentIdentity& identity) const {
  const std::filesystem::path p(path_);
  // A bare name such as "identity.yaml" has no parent path, and then there is no folder to make.
  if (p.has_parent_path()) {
    if (auto st = platform::MakePrivateDirs(p.parent_path().string()); !st) {
      return Fail(platform::Wrap("failed to create identity directory", st.error()));
    }
  }
  std::string text;
  // Exceptions from the emitter or from memory allocation become a Status here, as callers expect
  // errors as values.
  try {
    text = MarshalIdentity(identity);
  } catch (const std::exception& e) {
    return Fail(platform::Wrap("failed to marshal identity", Error(e.what())));
  }
  if (auto st = platform::ReplaceFileAtomically(path_, text); !st) {
    return Fail(platform::Wrap("failed to write identity file", st.error()));
  }
  return platform::Ok();
}

AgentIdentity IdentityManager::CreateIdentity() const {
  AgentIdentity id;
  id.Hostname = SystemHostname();
  id.Environment = detectEnvironment(id.Hostname);
  id.Region = "unknown";
  // An empty map that is present, unlike an absent one, is not sent as null.
  id.Tags = std::map<std::string, std::string>{};
  id.Version = std::string(version::Version);
  id.OS = std::string(BuildOS());
  id.Arch = std::string(BuildArch());
  id.RegisteredAt = platform::Now();
  // Copied rather than read from the clock again, so both times are exactly equal in a fresh
  // identity.
  id.LastUpdated = id.RegisteredAt;
  return id;
}

// UUID, tags, RegisteredAt and the build fields keep their values. A host renamed from "dev-1" to
// "prod-1" moves from "development" to "production" here.
void IdentityManager::UpdateIdentity(AgentIdentity& identity) const {
  identity.Hostname = SystemHostname();
  identity.Environment = detectEnvironment(identity.Hostname);
  identity.Region = "unknown";
  identity.LastUpdated = platform::Now();
}

}  // namespace vembrio::config
