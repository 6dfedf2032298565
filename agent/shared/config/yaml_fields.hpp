// Small readers shared by the secrets file and the identity file: the
// file's text, then its YAML fields.
//
// Internal to the config package. yaml-cpp throws; these catch at this
// boundary. Their errors name the key and its line but never quote a value,
// because the files they read hold secrets.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "agent/shared/config/fields.hpp"
#include "agent/shared/platform/error.hpp"

namespace vembrio::config::yamlfields {

// The rest of an open file, read to its end; the error is the system's
// words for the failed read.
platform::Result<std::string> ReadAll(int fd);

// Parses one YAML document; an empty text gives a null node.
platform::Result<YAML::Node> Parse(std::string_view text);

// The child `key` of a mapping; undefined when the parent is no mapping, has
// no such key, or the value is null.
YAML::Node Child(const YAML::Node& parent, std::string_view key);

// Each leaves `out` as it is when the key is absent or null.
platform::Status ReadText(const YAML::Node& parent, std::string_view key, std::string& out);
platform::Status ReadTextMap(const YAML::Node& parent, std::string_view key,
                             std::map<std::string, std::string>& out);
platform::Status ReadBoolMap(const YAML::Node& parent, std::string_view key, std::map<std::string, bool>& out);
// A section must be a mapping when present.
platform::Status ExpectMap(const YAML::Node& node, std::string_view key);

// These words as a reader of the field tables (fields.hpp).
struct Reader {
  static platform::Status Read(const YAML::Node& parent, std::string_view key, std::string& out) {
    return ReadText(parent, key, out);
  }
  static platform::Status Read(const YAML::Node& parent, std::string_view key,
                               std::map<std::string, std::string>& out) {
    return ReadTextMap(parent, key, out);
  }
  static platform::Status Read(const YAML::Node& parent, std::string_view key, std::map<std::string, bool>& out) {
    return ReadBoolMap(parent, key, out);
  }
  static platform::Result<YAML::Node> Section(const YAML::Node& parent, std::string_view key) {
    YAML::Node n = Child(parent, key);
    if (auto st = ExpectMap(n, key); !st) return platform::Fail(st.error());
    return n;
  }
};

// A whole file of T read by the table of T in the words of R: an empty text
// gives T{}, and anything but a mapping at the top level is refused.
template <class T, class R = Reader>
platform::Result<T> DecodeDocument(std::string_view text) {
  auto root = Parse(text);
  if (!root) return platform::Fail(root.error());
  T out;
  if (!root->IsDefined() || root->IsNull()) return out;
  if (!root->IsMap()) return platform::Fail("expected a mapping at the top level");
  if (auto st = fields::Decode<R>(*root, out); !st) return platform::Fail(st.error());
  return out;
}

}  // namespace vembrio::config::yamlfields
