/*
 * Turns a file descriptor into text, the text into a YAML tree, and single keys of that tree into
 * strings and maps. The field readers look their key up through Child, which folds a missing key,
 * a null value and a parent that is no mapping into one undefined node, so a single IsDefined
 * check covers them. A value of the wrong shape becomes an error built by KindError. No state is
 * kept between calls.
 */
#include "agent/shared/config/yaml_fields.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "agent/shared/platform/setting.hpp"

namespace vembrio::config::yamlfields {

using platform::Fail;
using platform::Status;

namespace {

platform::Error KindError(const YAML::Node& n, std::string_view key, std::string_view want) {
  const YAML::Mark m = n.Mark();
  if (m.line >= 0) return platform::Errorf("line {}: key \"{}\": expected {}", m.line + 1, key, want);
  return platform::Errorf("key \"{}\": expected {}", key, want);
}

bool ParseBool(const std::string& s, bool& out) {
  auto b = platform::ParseBoolSetting(s);
  if (!b) return false;
  out = *b;
  return true;
}

}  // namespace

platform::Result<std::string> ReadAll(int fd) {
  std::string text;
  std::array<char, 4096> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived; nothing is lost by trying again.
      if (errno == EINTR) continue;
      return Fail(platform::Error(std::system_category().message(errno)));
    }
    if (n == 0) break;
    // A read may return less than the buffer holds, so only the first n bytes are valid. Only a
    // count of 0 ends the loop.
    text.append(buf.data(), static_cast<size_t>(n));
  }
  return text;
}

platform::Result<YAML::Node> Parse(std::string_view text) {
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    // The parser's own message names a line and a rule, never the content.
    return Fail(std::string(e.what()));
  } catch (const std::exception& e) {
    return Fail(std::string(e.what()));
  }
}

YAML::Node Child(const YAML::Node& parent, std::string_view key) {
  // IsDefined must come first, because IsMap throws on an invalid node and this line is outside
  // the try.
  if (!parent.IsDefined() || !parent.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  try {
    const YAML::Node& p = parent;
    // Lookup through a const node leaves the parent alone; the non-const operator[] may add the
    // missing key.
    YAML::Node n = p[std::string(key)];
    if (!n.IsDefined() || n.IsNull()) return YAML::Node(YAML::NodeType::Undefined);
    return n;
  } catch (const YAML::Exception&) {
    return YAML::Node(YAML::NodeType::Undefined);
  }
}

Status ExpectMap(const YAML::Node& node, std::string_view key) {
  if (!node.IsDefined() || node.IsNull() || node.IsMap()) return platform::Ok();
  return Fail(KindError(node, key, "a mapping"));
}

Status ReadText(const YAML::Node& parent, std::string_view key, std::string& out) {
  YAML::Node n = Child(parent, key);
  if (!n.IsDefined()) return platform::Ok();
  if (!n.IsScalar()) return Fail(KindError(n, key, "text"));
  // Scalar() is the text as parsed, without type conversion, so an unquoted 8080 is read as
  // "8080".
  out = n.Scalar();
  return platform::Ok();
}

Status ReadTextMap(const YAML::Node& parent, std::string_view key, std::map<std::string, std::string>& out) {
  YAML::Node n = Child(parent, key);
  if (!n.IsDefined()) return platform::Ok();
  if (!n.IsMap()) return Fail(KindError(n, key, "a map of texts"));
  // Filled aside and moved into `out` at the end, so a bad entry leaves the caller's map untouched
  // and a good one replaces it whole rather than merging.
  std::map<std::string, std::string> items;
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) return Fail(KindError(kv.first, key, "a map of texts"));
    if (kv.second.IsNull()) {
      items[kv.first.Scalar()] = "";
    } else if (kv.second.IsScalar()) {
      items[kv.first.Scalar()] = kv.second.Scalar();
    } else {
      // The message carries the line of the offending entry but the key of the enclosing map.
      return Fail(KindError(kv.second, key, "a map of texts"));
    }
  }
  out = std::move(items);
  return platform::Ok();
}

Status ReadBoolMap(const YAML::Node& parent, std::string_view key, std::map<std::string, bool>& out) {
  YAML::Node n = Child(parent, key);
  if (!n.IsDefined()) return platform::Ok();
  if (!n.IsMap()) return Fail(KindError(n, key, "a map of on/off values"));
  std::map<std::string, bool> items;
  for (const auto& kv : n) {
    bool v = false;
    if (!kv.first.IsScalar()) return Fail(KindError(kv.first, key, "a map of on/off values"));
    if (kv.second.IsNull()) {
      // An entry with no value counts as off, whereas a null in place of the whole map keeps what
      // `out` had.
      v = false;
    } else if (!kv.second.IsScalar() || !ParseBool(kv.second.Scalar(), v)) {
      return Fail(KindError(kv.second, key, "a map of on/off values"));
    }
    items[kv.first.Scalar()] = v;
  }
  out = std::move(items);
  return platform::Ok();
}

}  // namespace vembrio::config::yamlfields
