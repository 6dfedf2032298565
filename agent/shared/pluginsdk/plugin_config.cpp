/*
 * Turns a plugin's YAML text into a checked PluginConfig. The file loaders meet in LoadFile:
 * optional folder check, existence, read, ParsePluginConfig, a warning for each unknown key, then
 * Validate. ParsePluginConfig starts from DefaultPluginConfig and lets the Fields tables walk the
 * document; PluginReader picks a reading function by each member's type, which writes the member
 * or returns an error naming the line. A key that is absent or null leaves its member alone, which
 * is how defaults survive. UnknownPluginConfigKeys works from the same tables, so decoding and
 * warnings agree on the layout.
 */
#include "agent/shared/pluginsdk/plugin_config.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "agent/shared/config/fields.hpp"
#include "agent/shared/platform/log.hpp"
#include "agent/shared/platform/setting.hpp"
#include "agent/shared/security/security.hpp"

namespace vembrio::pluginsdk {

using platform::Error;
using platform::Errorf;
using platform::Fail;
using platform::Result;
using platform::Status;

// Members not set here keep their own initialisers: Logging.Verbose and Sampling.Enabled stay
// false. The 10 s connect timeout, 10 entries and 5 s flush interval are repeated as literals in
// Validate, so a new default has to go into both places; otherwise a file that says 0 gets another
// value than one that omits the key.
PluginConfig DefaultPluginConfig() {
  PluginConfig c;
  c.Name = "unnamed-plugin";
  c.Version = "1.0.0";
  c.Source = "plugin";
  c.Agent.SocketPath = std::string(DefaultSocketPath);
  c.Agent.Network = "unix";
  c.Agent.ConnectTimeout = std::chrono::seconds(10);
  c.Agent.AutoDiscovery = true;
  c.Agent.MaxRetries = 3;
  c.Agent.RetryDelay = std::chrono::seconds(1);
  c.Agent.MaxMessageSize = DefaultMaxBatchBytes;
  c.Logging.Level = "info";
  c.Batch.Enabled = true;
  c.Batch.MaxSize = 10;
  c.Batch.FlushInterval = std::chrono::seconds(5);
  c.Batch.AutoFlush = true;
  c.Sampling.Rate = 1.0;
  c.Sampling.PreserveErrors = true;
  c.Sampling.ConsistentSampling = true;
  return c;
}

// Changes the record as well as checking it, and stops at the first failure, so a refused record
// may be partly filled.
Status PluginConfig::Validate() {
  if (Name.empty()) return Fail("plugin name is required");
  // Filled before the comparison below; the other way round an empty network would be refused as
  // an invalid type.
  if (Agent.Network.empty()) Agent.Network = "unix";
  if (Agent.Network != "unix") {
    return Fail(Errorf("invalid network type: {} (must be unix - TCP removed in MVP)", Agent.Network));
  }
  if (Agent.ConnectTimeout <= Duration()) Agent.ConnectTimeout = std::chrono::seconds(10);
  if (Agent.MaxMessageSize <= 0) Agent.MaxMessageSize = DefaultMaxBatchBytes;
  if (Batch.MaxSize <= 0) Batch.MaxSize = 10;
  // Negative values count as unset too: "flush_interval: -1s" decodes without an error and becomes
  // 5 s here.
  if (Batch.FlushInterval <= Duration()) Batch.FlushInterval = std::chrono::seconds(5);
  return platform::Ok();
}

// Starts from DefaultBatchConfig, so batching settings without a key in the file keep the client's
// defaults. MaxSize and FlushInterval are copied as they stand, so a zero passes through unless
// Validate ran first. Batch.Enabled is not carried over; the caller reads it from the record.
BatchConfig PluginConfig::ToBatchConfig() const {
  BatchConfig b = DefaultBatchConfig();
  b.MaxBatchSize = Batch.MaxSize;
  b.FlushInterval = Batch.FlushInterval;
  b.AutoFlush = Batch.AutoFlush;
  b.MaxBatchBytes = RequestLimit();
  return b;
}

// Repeats Validate's fallback, so a record that was parsed but not validated still yields a
// positive limit: 0 gives DefaultMaxBatchBytes, 16777216 stays as it is.
int64_t PluginConfig::RequestLimit() const {
  return Agent.MaxMessageSize > 0 ? Agent.MaxMessageSize : DefaultMaxBatchBytes;
}

// ---- YAML reading ---------------------------------------------------------------

namespace {

std::string Where(const YAML::Node& n, std::string_view key) {
  return fmt::format("line {}: {}", n.Mark().line + 1, key);
}

// yaml-cpp tags an unquoted scalar "?" and a quoted one "!", which is what tells 9411 from "9411".
// A scalar with an explicit tag such as !!str is not plain either.
bool IsPlain(const YAML::Node& n) { return n.Tag() == "?" || n.Tag().empty(); }

// The on/off words every configuration file reads, so that "enabled: yes"
// under "plugin" is the same value it is in the agent's own file.
std::optional<bool> ResolveBool(const std::string& s) { return platform::ParseBoolSetting(s); }

// ToJson asks this after IsPlain, so a quoted "null" stays text.
bool IsNullText(const std::string& s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Reads decimal, 0x hexadecimal and 0o octal with an optional sign and underscores as separators:
// "1_000" gives 1000 and "-0x1F" gives -31. A leading zero does not mean octal, so "010" is 10.
// nullopt means "not a whole number" and lets ToJson go on to ResolveFloat.
std::optional<int64_t> ResolveInt(const std::string& s) {
  if (s.empty()) return std::nullopt;
  std::string t;
  for (char c : s) if (c != '_') t.push_back(c);
  int base = 10;
  // Text made of underscores alone leaves t empty. t[0] is then the terminating zero, which
  // std::string permits, and the empty test below returns nullopt.
  size_t start = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  std::string digits = t.substr(start);
  if (digits.rfind("0x", 0) == 0) { base = 16; digits = digits.substr(2); }
  else if (digits.rfind("0o", 0) == 0) { base = 8; digits = digits.substr(2); }
  if (digits.empty()) return std::nullopt;
  // strtoll by itself would accept a second sign or a second 0x. Checking each character first
  // refuses "+-5" and "0x0x10".
  for (char c : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    if (base == 10 && !std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    if (base == 8 && (c < '0' || c > '7')) return std::nullopt;
  }
  // strtoll does not clear errno on success, so an old value would look like a failure. The digits
  // are converted without their sign; a magnitude above 9223372036854775807 sets ERANGE and gives
  // nullopt, and ToJson then reads the text as a double.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(digits.c_str(), &end, base);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return t[0] == '-' ? -v : v;
}

// Takes whole numbers as well as fractions and exponents, which is why ToJson tries ResolveInt
// before it. Infinity and not-a-number have to be spelled the YAML way, with the leading dot.
std::optional<double> ResolveFloat(const std::string& s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf") return INFINITY;
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -INFINITY;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return NAN;
  if (s.empty()) return std::nullopt;
  // strtod would also take the words "inf" and "nan" and hexadecimal text; this filter leaves
  // those as text. At least one digit is required, and something like "1.2.3" passes the filter
  // but is refused below because strtod stops at the second point.
  bool digit = false;
  for (char c : s) {
    if (std::isdigit(static_cast<unsigned char>(c))) digit = true;
    else if (c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') return std::nullopt;
  }
  if (!digit) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (*end != '\0') return std::nullopt;
  return v;
}

// YAML value to JSON value, resolving plain scalars the way YAML's core
// schema does (with the shared on/off words), so a program can tell 9411
// from "9411".
boost::json::value ToJson(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: {
      boost::json::array a;
      for (const auto& item : n) a.push_back(ToJson(item));
      return a;
    }
    case YAML::NodeType::Map: {
      boost::json::object o;
      // Keys stay text whatever they look like, so "on: true" makes a key named "on". A repeated
      // key keeps its last value.
      for (const auto& kv : n) o[kv.first.Scalar()] = ToJson(kv.second);
      return o;
    }
    case YAML::NodeType::Scalar: {
      const std::string& s = n.Scalar();
      if (!IsPlain(n)) return boost::json::string(s);
      // The order decides the kind: 9411 stops at ResolveInt, "1e3" fails there on the 'e' and
      // becomes the double 1000, and "abc" falls through to text.
      if (IsNullText(s)) return nullptr;
      if (auto b = ResolveBool(s)) return *b;
      if (auto i = ResolveInt(s)) return *i;
      if (auto f = ResolveFloat(s)) return *f;
      return boost::json::string(s);
    }
    default:
      return nullptr;
  }
}

// Any scalar is taken as its source text, so "version: 2" gives "2".
Status ReadString(const YAML::Node& n, std::string_view key, std::string& out) {
  if (n.IsNull()) return platform::Ok();  // "key:" with nothing keeps the default
  if (!n.IsScalar()) return Fail(Errorf("{}: expected text", Where(n, key)));
  out = n.Scalar();
  return platform::Ok();
}

// A scalar that `resolve` turns into a value; "expected <want>" when it
// does not.
template <class T, class Resolve>
Status ReadResolved(const YAML::Node& n, std::string_view key, T& out, std::string_view want, Resolve resolve) {
  if (n.IsNull()) return platform::Ok();
  // A list or map ends in the same error as a scalar that does not resolve, and `out` is written
  // only on success.
  std::optional<T> v = n.IsScalar() ? resolve(n) : std::nullopt;
  if (!v) return Fail(Errorf("{}: expected {}", Where(n, key), want));
  out = *v;
  return platform::Ok();
}

// There is no IsPlain test here, unlike in ReadInt: a quoted "yes" turns a typed key on, while
// ToJson keeps it as text under "plugin".
Status ReadBool(const YAML::Node& n, std::string_view key, bool& out) {
  return ReadResolved(n, key, out, platform::kBoolSettingWords,
                      [](const YAML::Node& s) { return ResolveBool(s.Scalar()); });
}

// A quoted scalar is text, never a number.
Status ReadInt(const YAML::Node& n, std::string_view key, int64_t& out) {
  return ReadResolved(n, key, out, "a whole number", [](const YAML::Node& s) {
    return IsPlain(s) ? ResolveInt(s.Scalar()) : std::nullopt;
  });
}

// ResolveFloat accepts plain digits, so "rate: 1" reads as 1.0.
Status ReadDouble(const YAML::Node& n, std::string_view key, double& out) {
  return ReadResolved(n, key, out, "a number", [](const YAML::Node& s) {
    return IsPlain(s) ? ResolveFloat(s.Scalar()) : std::nullopt;
  });
}

Status ReadDuration(const YAML::Node& n, std::string_view key, Duration& out) {
  if (n.IsNull()) return platform::Ok();
  if (!n.IsScalar()) return Fail(Errorf("{}: expected a duration such as \"5s\"", Where(n, key)));
  const std::string& s = n.Scalar();
  // The one reading of durations: a unit is required, "0" alone aside.
  auto d = platform::ParseDuration(s);
  // Chooses the more useful message: "5" fails as a duration but resolves as a number, so the
  // missing unit is named; "soon" gets the duration parser's own error.
  if (!d && (ResolveInt(s) || ResolveFloat(s))) {
    return Fail(Errorf("{}: a duration needs a unit (such as \"5s\"), got {}", Where(n, key), s));
  }
  if (!d) return Fail(platform::Wrap(Where(n, key), d.error()));
  out = *d;
  return platform::Ok();
}

// Values keep their source text ("port: 8080" gives "8080") and a null value becomes empty text.
// Pairs are added without clearing `out`, and a failure midway leaves the earlier ones there;
// ParsePluginConfig drops the whole record in that case.
Status ReadStringMap(const YAML::Node& n, std::string_view key, std::map<std::string, std::string>& out) {
  if (n.IsNull()) return platform::Ok();
  if (!n.IsMap()) return Fail(Errorf("{}: expected a map of texts", Where(n, key)));
  for (const auto& kv : n) {
    if (!kv.second.IsScalar() && !kv.second.IsNull()) {
      return Fail(Errorf("{}: expected text for {}", Where(kv.second, key), kv.first.Scalar()));
    }
    out[kv.first.Scalar()] = kv.second.IsNull() ? "" : kv.second.Scalar();
  }
  return platform::Ok();
}

// Once the node is a map no value in it is refused, because ToJson has a result for each node
// type.
Status ReadFreeMap(const YAML::Node& n, std::string_view key, boost::json::object& out) {
  if (n.IsNull()) return platform::Ok();
  if (!n.IsMap()) return Fail(Errorf("{}: expected a map", Where(n, key)));
  for (const auto& p : n) out[p.first.Scalar()] = ToJson(p.second);
  return platform::Ok();
}

// The child `key` of a mapping, undefined when absent.
YAML::Node ChildOf(const YAML::Node& parent, const char* key) {
  // The first match wins. An absent key comes back undefined rather than null, which lets Leaf
  // tell it from a "key:" with nothing after it.
  for (const auto& kv : parent) {
    if (kv.first.IsScalar() && kv.first.Scalar() == key) return kv.second;
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

// This file's words for each kind of value (see config/fields.hpp).
struct PluginReader {
  // An absent key returns success with `out` untouched. A key that is present but null still goes
  // to `read`, which keeps the default itself.
  template <class T, class Read>
  static Status Leaf(const YAML::Node& parent, const char* key, T& out, Read read) {
    YAML::Node n = ChildOf(parent, key);
    if (!n.IsDefined()) return platform::Ok();
    return read(n, key, out);
  }
  static Status Read(const YAML::Node& p, const char* key, std::string& out) { return Leaf(p, key, out, ReadString); }
  static Status Read(const YAML::Node& p, const char* key, bool& out) { return Leaf(p, key, out, ReadBool); }
  static Status Read(const YAML::Node& p, const char* key, int64_t& out) { return Leaf(p, key, out, ReadInt); }
  static Status Read(const YAML::Node& p, const char* key, double& out) { return Leaf(p, key, out, ReadDouble); }
  static Status Read(const YAML::Node& p, const char* key, Duration& out) { return Leaf(p, key, out, ReadDuration); }
  static Status Read(const YAML::Node& p, const char* key, std::map<std::string, std::string>& out) {
    return Leaf(p, key, out, ReadStringMap);
  }
  static Status Read(const YAML::Node& p, const char* key, boost::json::object& out) {
    return Leaf(p, key, out, ReadFreeMap);
  }
  static Result<YAML::Node> Section(const YAML::Node& parent, const char* key) {
    YAML::Node n = ChildOf(parent, key);
    // A section header with nothing under it counts as absent, so "batch:" alone is no error; a
    // list or a scalar there is.
    if (!n.IsDefined() || n.IsNull()) return YAML::Node(YAML::NodeType::Undefined);
    if (!n.IsMap()) return Fail(Errorf("{}: expected a section", Where(n, key)));
    return n;
  }
};

}  // namespace

// ---- the field tables -------------------------------------------------------
//
// They drive decoding and name every key a plugin file may hold; the
// defaults are DefaultPluginConfig's, which the file is read over.

using config::fields::kNone;

// The member's type selects the PluginReader::Read overload, so a member of a new type needs an
// overload there. Keys described as "not read" are decoded all the same: "retry_delay: 5" is
// refused for its missing unit.
template <class V>
void Fields(V& v, AgentConfig& a) {
  v.Field("socket_path", a.SocketPath, kNone, "the agent's intake socket");
  v.Field("network", a.Network, kNone, "unix only");
  v.Field("address", a.Address, kNone, "not read");
  v.Field("connect_timeout", a.ConnectTimeout, kNone, "limit of one connection attempt");
  v.Field("auto_discovery", a.AutoDiscovery, kNone, "not read");
  v.Field("max_retries", a.MaxRetries, kNone, "not read");
  v.Field("retry_delay", a.RetryDelay, kNone, "not read");
  v.Field("max_message_size", a.MaxMessageSize, kNone, "the agent's request limit in bytes");
}

template <class V>
void Fields(V& v, LoggingConfig& l) {
  v.Field("level", l.Level, kNone, "not read");
  v.Field("labels", l.Labels, kNone, "copied into each entry's metadata");
  v.Field("prefix", l.Prefix, kNone, "not read");
  v.Field("verbose", l.Verbose, kNone, "progress lines on standard output");
}

// Zero and negative values pass decoding; replacing them is Validate's part.
template <class V>
void Fields(V& v, BatchConfigYAML& b) {
  v.Field("enabled", b.Enabled, kNone, "batching client");
  v.Field("max_size", b.MaxSize, kNone, "entries per batch");
  v.Field("flush_interval", b.FlushInterval, kNone, "longest wait of a batch");
  v.Field("auto_flush", b.AutoFlush, kNone, "send on the interval");
}

// Values here are still checked for kind, so "rate: high" fails the load.
template <class V>
void Fields(V& v, SamplingConfigYAML& s) {
  v.Field("enabled", s.Enabled, kNone, "not read");
  v.Field("rate", s.Rate, kNone, "not read");
  v.Field("preserve_errors", s.PreserveErrors, kNone, "not read");
  v.Field("consistent_sampling", s.ConsistentSampling, kNone, "not read");
}

// Sections lead to the overloads above, and their keys appear dotted in warnings, as in
// "batch.max_size". "plugin" is a Field, not a Section, so no table describes its inner keys.
template <class V>
void Fields(V& v, PluginConfig& c) {
  v.Field("name", c.Name, kNone, "the plugin's name");
  v.Field("version", c.Version, kNone, "not read");
  v.Field("source", c.Source, kNone, "the entries' source");
  v.Section("agent", c.Agent, "the agent connection");
  // The program's own keys: a free map, named by each program.
  v.Field("plugin", c.Plugin, kNone, "the program's own keys");
  v.Section("logging", c.Logging, "labels and progress lines");
  v.Section("batch", c.Batch, "the batching client");
  v.Section("sampling", c.Sampling, "not read");
}

namespace {

// Empty text and text with nothing but comments parse to a null root, which leaves every default
// in place.
Status Decode(const YAML::Node& root, PluginConfig& c) {
  if (!root || root.IsNull()) return platform::Ok();
  if (!root.IsMap()) return Fail("the document is not a map of keys");
  return config::fields::Decode<PluginReader>(root, c);
}

// True for whatever stat can reach, directories included. Any stat failure counts as absent.
bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::vector<std::string> UnknownPluginConfigKeys(std::string_view yaml, std::string_view file) {
  try {
    return config::fields::UnknownKeyLines<PluginConfig>(YAML::Load(std::string(yaml)), file);
  } catch (const YAML::Exception&) {
    // Text that does not parse has been refused with its own error.
    return {};
  }
}

// The try block spans Decode too, since yaml-cpp can also throw while nodes are being read. On an
// error the half-filled record is dropped.
Result<PluginConfig> ParsePluginConfig(std::string_view yaml) {
  PluginConfig c = DefaultPluginConfig();
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    if (auto st = Decode(root, c); !st) return Fail(st.error());
  } catch (const YAML::Exception& e) {
    return Fail(Error(e.what()));
  }
  return c;
}

namespace {

// The folder check comes before the existence test, so a refused path gives the same error whether
// or not a file is there.
Result<PluginConfig> LoadFile(const std::string& path, bool checkFolder) {
  if (checkFolder) {
    if (auto st = security::SecureConfigPath(path); !st) {
      return Fail(platform::Wrap("invalid config file path", st.error()));
    }
  }
  if (!Exists(path)) return Fail(Errorf("config file not found: {}", path));
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // Inserting an empty file sets failbit on `text`, not on `in`, so an empty file is no read error
  // and loads as the defaults.
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    return Fail(Errorf("failed to read config file: {}", std::strerror(errno ? errno : EIO)));
  }
  auto parsed = ParsePluginConfig(text.str());
  if (!parsed) return Fail(platform::Wrap("failed to parse YAML config", parsed.error()));
  // Logged before Validate, so a misspelt key is reported even when the configuration is then
  // refused.
  for (const auto& line : UnknownPluginConfigKeys(text.str(), path)) platform::log::Printf("[Config] Warning: {}", line);
  if (auto st = parsed->Validate(); !st) return Fail(platform::Wrap("invalid configuration", st.error()));
  return parsed;
}

}  // namespace

Result<PluginConfig> LoadConfigFromFile(const std::string& path) { return LoadFile(path, true); }

// Existence is tested before the folder check: a missing path gives the defaults wherever it
// points, and an existing one has to pass the check.
Result<PluginConfig> LoadConfigFromFileOrDefault(const std::string& path) {
  if (!Exists(path)) return DefaultPluginConfig();
  return LoadConfigFromFile(path);
}

namespace {

// Searched between the working directory and the home folder's ".vembrio",
// in this order; the search and its -help text both read this list.
constexpr std::string_view kPluginConfigFolders[] = {"/etc/vembrio-agent/plugins", "/etc/vembrio-agent"};
constexpr std::string_view kHomeConfigFolder = ".vembrio";

}  // namespace

// For "fs" with HOME=/home/u the candidates are fs.yaml, /etc/vembrio-agent/plugins/fs.yaml,
// /etc/vembrio-agent/fs.yaml and /home/u/.vembrio/fs.yaml. Without a HOME the last becomes
// .vembrio/fs.yaml under the working directory.
std::string GetDefaultConfigPath(std::string_view plugin_name) {
  const std::string file = std::string(plugin_name) + ".yaml";
  const char* home = std::getenv("HOME");
  const std::string home_dir = (home != nullptr && *home != '\0') ? fmt::format("{}/{}", home, kHomeConfigFolder)
                                                                  : std::string(kHomeConfigFolder);
  std::vector<std::string> candidates = {file};
  for (std::string_view folder : kPluginConfigFolders) candidates.push_back(fmt::format("{}/{}", folder, file));
  candidates.push_back(home_dir + "/" + file);
  for (const auto& c : candidates) {
    if (Exists(c)) return c;
  }
  // Returned although nothing exists there, so callers have to test the path again.
  return candidates[0];
}

std::string DescribeConfigSearch(std::string_view plugin_name) {
  std::string text = fmt::format("the first {}.yaml found in the working directory", plugin_name);
  for (std::string_view folder : kPluginConfigFolders) text += fmt::format(", {}", folder);
  return text + fmt::format(" or ~/{}", kHomeConfigFolder);
}

Result<PluginConfig> LoadSearchedConfig(std::string_view plugin_name) {
  // Program names only; a name that could leave the searched folders is not one.
  if (plugin_name.empty() || plugin_name.find('/') != std::string_view::npos ||
      plugin_name.find("..") != std::string_view::npos) {
    return Fail(Errorf("invalid plugin name: {}", plugin_name));
  }
  const std::string path = GetDefaultConfigPath(plugin_name);
  // Needed because the search returns its first candidate even when it found nothing.
  if (!Exists(path)) return DefaultPluginConfig();
  // With the folder check on, a file found in the working directory or in ~/.vembrio would be
  // refused.
  return LoadFile(path, false);
}

}  // namespace vembrio::pluginsdk
