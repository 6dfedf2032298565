#include "agent/shared/config/config.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "agent/shared/logger/logger.hpp"
#include "agent/shared/platform/log.hpp"
#include "agent/shared/platform/quote.hpp"
#include "agent/shared/security/security.hpp"

namespace vembrio::config {

using platform::Error;
using platform::Fail;
using platform::Quote;
using platform::Result;
using platform::Status;

namespace {

// ---- reading YAML nodes -------------------------------------------------
//
// yaml-cpp throws on bad conversions; every read below catches at this
// boundary and turns the failure into an error that names the key and its
// place in the file. Keys the record does not know are ignored; a null value
// leaves the field as it is.

std::string Where(const YAML::Node& n, std::string_view key) {
  const YAML::Mark m = n.Mark();
  if (m.line >= 0) {
    return fmt::format("line {}, column {}: key {}", m.line + 1, m.column + 1, Quote(key));
  }
  return fmt::format("key {}", Quote(key));
}

Error TypeError(const YAML::Node& n, std::string_view key, std::string_view want) {
  if (n.IsScalar()) {
    return platform::Errorf("{}: cannot read {} as {}", Where(n, key), Quote(n.Scalar()), want);
  }
  return platform::Errorf("{}: expected {}", Where(n, key), want);
}

// The child `key` of a mapping, or an undefined node when the parent is not a
// mapping or has no such key (or its value is null).
YAML::Node Child(const YAML::Node& parent, const char* key) {
  if (!parent.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  YAML::Node n = parent[key];
  if (!n.IsDefined() || n.IsNull()) return YAML::Node(YAML::NodeType::Undefined);
  return n;
}

Status ReadText(const YAML::Node& parent, const char* key, std::string& out) {
  YAML::Node n = Child(parent, key);
  if (!n.IsDefined()) return platform::Ok();
  if (!n.IsScalar()) return Fail(TypeError(n, key, "text"));
  out = n.Scalar();
  return platform::Ok();
}

template <class T>
Status ReadScalarAs(const YAML::Node& parent, const char* key, T& out, std::string_view want) {
  YAML::Node n = Child(parent, key);
  if (!n.IsDefined()) return platform::Ok();
  if (!n.IsScalar()) return Fail(TypeError(n, key, want));
  try {
    out = n.as<T>();
  } catch (const YAML::Exception&) {
    return Fail(TypeError(n, key, want));
  }
  return platform::Ok();
}

Status ReadInt(const YAML::Node& parent, const char* key, int& out) {
  return ReadScalarAs<int>(parent, key, out, "a whole number");
}
Status ReadBool(const YAML::Node& parent, const char* key, bool& out) {
  return ReadScalarAs<bool>(parent, key, out, "on/off");
}
Status ReadDouble(const YAML::Node& parent, const char* key, double& out) {
  return ReadScalarAs<double>(parent, key, out, "a number");
}

Status ReadDuration(const YAML::Node& parent, const char* key, Duration& out) {
  YAML::Node n = Child(parent, key);
  if (!n.IsDefined()) return platform::Ok();
  if (!n.IsScalar()) return Fail(TypeError(n, key, "a duration"));
  auto d = ParseDurationText(n.Scalar());
  if (!d) return Fail(d.error());
  out = *d;
  return platform::Ok();
}

Status ReadDataSize(const YAML::Node& parent, const char* key, DataSize& out) {
  YAML::Node n = Child(parent, key);
  if (!n.IsDefined()) return platform::Ok();
  if (!n.IsScalar()) return Fail(TypeError(n, key, "a byte size"));
  auto s = ParseDataSize(n.Scalar());
  if (!s) return Fail(s.error());
  out = *s;
  return platform::Ok();
}

Status ReadStringList(const YAML::Node& parent, const char* key, std::vector<std::string>& out) {
  YAML::Node n = Child(parent, key);
  if (!n.IsDefined()) return platform::Ok();
  if (!n.IsSequence()) return Fail(TypeError(n, key, "a list of texts"));
  std::vector<std::string> items;
  for (const auto& item : n) {
    if (item.IsNull()) {
      items.emplace_back();
    } else if (item.IsScalar()) {
      items.push_back(item.Scalar());
    } else {
      return Fail(TypeError(item, key, "a list of texts"));
    }
  }
  out = std::move(items);
  return platform::Ok();
}

Status ReadStringMap(const YAML::Node& parent, const char* key, std::map<std::string, std::string>& out) {
  YAML::Node n = Child(parent, key);
  if (!n.IsDefined()) return platform::Ok();
  if (!n.IsMap()) return Fail(TypeError(n, key, "a map of texts"));
  std::map<std::string, std::string> items;
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) return Fail(TypeError(kv.first, key, "a map of texts"));
    if (kv.second.IsNull()) {
      items[kv.first.Scalar()] = "";
    } else if (kv.second.IsScalar()) {
      items[kv.first.Scalar()] = kv.second.Scalar();
    } else {
      return Fail(TypeError(kv.second, kv.first.Scalar(), "text"));
    }
  }
  out = std::move(items);
  return platform::Ok();
}

// A section: absent or null leaves `out` alone; anything but a mapping fails.
template <class T, class Fn>
Status ReadSection(const YAML::Node& parent, const char* key, T& out, Fn&& decode) {
  YAML::Node n = Child(parent, key);
  if (!n.IsDefined()) return platform::Ok();
  if (!n.IsMap()) return Fail(TypeError(n, key, "a section"));
  return decode(n, out);
}

// Runs the reads in order and stops at the first failure.
#define VB_TRY(expr)                       \
  do {                                     \
    if (auto st_ = (expr); !st_) return st_; \
  } while (0)

Status DecodeProxy(const YAML::Node& n, ProxyConfig& p) {
  VB_TRY(ReadBool(n, "enabled", p.Enabled));
  VB_TRY(ReadText(n, "url", p.URL));
  VB_TRY(ReadText(n, "username", p.Username));
  VB_TRY(ReadText(n, "password", p.Password));
  return platform::Ok();
}

Status DecodeQueue(const YAML::Node& n, QueueConfig& q) {
  VB_TRY(ReadInt(n, "size", q.Size));
  VB_TRY(ReadDataSize(n, "max_memory_usage", q.MaxMemoryUsage));
  VB_TRY(ReadText(n, "database_path", q.DatabasePath));
  VB_TRY(ReadText(n, "type", q.Type));
  VB_TRY(ReadDataSize(n, "free_space_reserve", q.FreeSpaceReserve));
  return platform::Ok();
}

Status DecodeBatch(const YAML::Node& n, BatchConfig& b) {
  VB_TRY(ReadDuration(n, "flush_interval", b.FlushInterval));
  VB_TRY(ReadDuration(n, "max_batch_wait", b.MaxBatchWait));
  VB_TRY(ReadInt(n, "max_batch_retries", b.MaxBatchRetries));
  VB_TRY(ReadText(n, "compression_type", b.CompressionType));
  return platform::Ok();
}

Status DecodeRetry(const YAML::Node& n, RetryConfig& r) {
  VB_TRY(ReadInt(n, "max_retries", r.MaxRetries));
  VB_TRY(ReadDuration(n, "initial_delay", r.InitialDelay));
  VB_TRY(ReadDuration(n, "max_delay", r.MaxDelay));
  VB_TRY(ReadDouble(n, "backoff_factor", r.BackoffFactor));
  VB_TRY(ReadBool(n, "resilient_mode", r.ResilientMode));
  return platform::Ok();
}

Status DecodeWorkers(const YAML::Node& n, WorkerConfig& w) { return ReadInt(n, "count", w.Count); }

Status DecodeHealth(const YAML::Node& n, HealthCheckConfig& h) {
  VB_TRY(ReadDuration(n, "interval", h.Interval));
  VB_TRY(ReadDuration(n, "timeout", h.Timeout));
  return platform::Ok();
}

Status DecodeUnix(const YAML::Node& n, UnixConfig& u) {
  VB_TRY(ReadBool(n, "enabled", u.Enabled));
  VB_TRY(ReadText(n, "path", u.Path));
  return platform::Ok();
}

Status DecodeLocalServer(const YAML::Node& n, LocalServerConfig& l) {
  VB_TRY(ReadSection(n, "unix", l.Unix, DecodeUnix));
  VB_TRY(ReadDataSize(n, "max_message_size", l.MaxMessageSize));
  VB_TRY(ReadDuration(n, "read_timeout", l.ReadTimeout));
  VB_TRY(ReadDuration(n, "write_timeout", l.WriteTimeout));
  VB_TRY(ReadInt(n, "max_connections", l.MaxConnections));
  VB_TRY(ReadInt(n, "buffer_size", l.BufferSize));
  VB_TRY(ReadInt(n, "max_batch_size", l.MaxBatchSize));
  VB_TRY(ReadDuration(n, "flush_interval", l.FlushInterval));
  return platform::Ok();
}

Status DecodeMetrics(const YAML::Node& n, MetricsConfig& m) {
  VB_TRY(ReadBool(n, "enabled", m.Enabled));
  VB_TRY(ReadText(n, "address", m.Address));
  VB_TRY(ReadText(n, "path", m.Path));
  return platform::Ok();
}

Status DecodeRateLimit(const YAML::Node& n, RateLimitConfig& r) {
  VB_TRY(ReadBool(n, "enabled", r.Enabled));
  VB_TRY(ReadInt(n, "max_logs_per_second", r.MaxLogsPerSecond));
  VB_TRY(ReadInt(n, "burst", r.Burst));
  VB_TRY(ReadText(n, "action", r.Action));
  return platform::Ok();
}

Status DecodeDocker(const YAML::Node& n, DockerProviderConfig& d) {
  VB_TRY(ReadBool(n, "enabled", d.Enabled));
  VB_TRY(ReadText(n, "endpoint", d.Endpoint));
  VB_TRY(ReadDuration(n, "poll_interval", d.PollInterval));
  VB_TRY(ReadStringList(n, "label_filters", d.LabelFilters));
  VB_TRY(ReadStringList(n, "image_filters", d.ImageFilters));
  VB_TRY(ReadBool(n, "include_exited", d.IncludeExited));
  return platform::Ok();
}

Status DecodeKubernetesProvider(const YAML::Node& n, KubernetesProviderConfig& k) {
  VB_TRY(ReadBool(n, "enabled", k.Enabled));
  VB_TRY(ReadBool(n, "in_cluster", k.InCluster));
  VB_TRY(ReadText(n, "kubeconfig_path", k.KubeconfigPath));
  VB_TRY(ReadStringList(n, "namespaces", k.Namespaces));
  VB_TRY(ReadDuration(n, "poll_interval", k.PollInterval));
  VB_TRY(ReadStringList(n, "label_selectors", k.LabelSelectors));
  VB_TRY(ReadStringList(n, "field_selectors", k.FieldSelectors));
  return platform::Ok();
}

template <class T, class Fn>
Status ReadSectionList(const YAML::Node& parent, const char* key, std::vector<T>& out, Fn&& decode) {
  YAML::Node n = Child(parent, key);
  if (!n.IsDefined()) return platform::Ok();
  if (!n.IsSequence()) return Fail(TypeError(n, key, "a list of sections"));
  std::vector<T> items;
  for (const auto& item : n) {
    T value{};
    if (item.IsMap()) {
      VB_TRY(decode(item, value));
    } else if (!item.IsNull()) {
      return Fail(TypeError(item, key, "a list of sections"));
    }
    items.push_back(std::move(value));
  }
  out = std::move(items);
  return platform::Ok();
}

Status DecodeProcessPattern(const YAML::Node& n, ProcessPattern& p) {
  VB_TRY(ReadText(n, "name", p.Name));
  VB_TRY(ReadText(n, "regex", p.Regex));
  VB_TRY(ReadText(n, "service_type", p.ServiceType));
  VB_TRY(ReadStringMap(n, "labels", p.Labels));
  return platform::Ok();
}

Status DecodeProcess(const YAML::Node& n, ProcessProviderConfig& p) {
  VB_TRY(ReadBool(n, "enabled", p.Enabled));
  VB_TRY(ReadDuration(n, "poll_interval", p.PollInterval));
  VB_TRY(ReadSectionList(n, "patterns", p.Patterns, DecodeProcessPattern));
  VB_TRY(ReadStringList(n, "ignore_patterns", p.IgnorePatterns));
  return platform::Ok();
}

Status DecodePort(const YAML::Node& n, PortConfig& p) {
  VB_TRY(ReadInt(n, "port", p.Port));
  VB_TRY(ReadText(n, "protocol", p.Protocol));
  VB_TRY(ReadText(n, "service_type", p.ServiceType));
  VB_TRY(ReadText(n, "service_name", p.ServiceName));
  VB_TRY(ReadStringMap(n, "labels", p.Labels));
  return platform::Ok();
}

Status DecodeNetwork(const YAML::Node& n, NetworkProviderConfig& p) {
  VB_TRY(ReadBool(n, "enabled", p.Enabled));
  VB_TRY(ReadDuration(n, "poll_interval", p.PollInterval));
  VB_TRY(ReadSectionList(n, "ports", p.Ports, DecodePort));
  return platform::Ok();
}

Status DecodeProviders(const YAML::Node& n, ProvidersConfig& p) {
  VB_TRY(ReadSection(n, "docker", p.Docker, DecodeDocker));
  VB_TRY(ReadSection(n, "kubernetes", p.Kubernetes, DecodeKubernetesProvider));
  VB_TRY(ReadSection(n, "process", p.Process, DecodeProcess));
  VB_TRY(ReadSection(n, "network", p.Network, DecodeNetwork));
  return platform::Ok();
}

Status DecodeContainerListener(const YAML::Node& n, ContainerListenerConfig& c) {
  VB_TRY(ReadBool(n, "enabled", c.Enabled));
  VB_TRY(ReadText(n, "runtime", c.Runtime));
  VB_TRY(ReadText(n, "endpoint", c.Endpoint));
  return platform::Ok();
}

Status DecodeKubernetesListener(const YAML::Node& n, KubernetesListenerConfig& k) {
  VB_TRY(ReadBool(n, "enabled", k.Enabled));
  VB_TRY(ReadBool(n, "in_cluster", k.InCluster));
  VB_TRY(ReadText(n, "kubeconfig_path", k.KubeconfigPath));
  return platform::Ok();
}

Status DecodeListeners(const YAML::Node& n, ListenersConfig& l) {
  VB_TRY(ReadSection(n, "container", l.Container, DecodeContainerListener));
  VB_TRY(ReadSection(n, "kubernetes", l.Kubernetes, DecodeKubernetesListener));
  return platform::Ok();
}

Status DecodeAutoDiscovery(const YAML::Node& n, AutoDiscoveryConfig& a) {
  VB_TRY(ReadBool(n, "enabled", a.Enabled));
  VB_TRY(ReadDuration(n, "reconcile_interval", a.ReconcileInterval));
  VB_TRY(ReadStringList(n, "templates", a.Templates));
  VB_TRY(ReadSection(n, "providers", a.Providers, DecodeProviders));
  VB_TRY(ReadSection(n, "listeners", a.Listeners, DecodeListeners));
  return platform::Ok();
}

// A section that the record holds only when the file names it.
template <class T, class Fn>
Status ReadOptionalSection(const YAML::Node& parent, const char* key, std::optional<T>& out, Fn&& decode) {
  YAML::Node n = Child(parent, key);
  if (!n.IsDefined()) return platform::Ok();
  T value{};
  VB_TRY(ReadSection(parent, key, value, decode));
  out = std::move(value);
  return platform::Ok();
}

// The sections both layouts share.
Status DecodeSharedSections(const YAML::Node& root, Config& c) {
  VB_TRY(ReadSection(root, "proxy", c.Proxy, DecodeProxy));
  VB_TRY(ReadSection(root, "queue", c.Queue, DecodeQueue));
  VB_TRY(ReadSection(root, "batch", c.Batch, DecodeBatch));
  VB_TRY(ReadSection(root, "retry", c.Retry, DecodeRetry));
  VB_TRY(ReadSection(root, "workers", c.Workers, DecodeWorkers));
  VB_TRY(ReadSection(root, "local_server", c.LocalServer, DecodeLocalServer));
  VB_TRY(ReadSection(root, "metrics", c.Metrics, DecodeMetrics));
  return platform::Ok();
}

Status DecodeFlat(const YAML::Node& root, Config& c) {
  VB_TRY(ReadText(root, "api_key", c.APIKey));
  VB_TRY(ReadText(root, "hostname", c.Hostname));
  VB_TRY(ReadText(root, "server_url", c.ServerURL));
  VB_TRY(ReadText(root, "public_key_fingerprint", c.PublicKeyFingerprint));
  VB_TRY(ReadText(root, "fingerprint_mode", c.FingerprintMode));
  VB_TRY(ReadDuration(root, "http_timeout", c.HTTPTimeout));
  VB_TRY(ReadSection(root, "proxy", c.Proxy, DecodeProxy));
  VB_TRY(ReadDuration(root, "discovery_timeout", c.DiscoveryTimeout));
  VB_TRY(ReadSection(root, "queue", c.Queue, DecodeQueue));
  VB_TRY(ReadSection(root, "batch", c.Batch, DecodeBatch));
  VB_TRY(ReadSection(root, "retry", c.Retry, DecodeRetry));
  VB_TRY(ReadSection(root, "workers", c.Workers, DecodeWorkers));
  VB_TRY(ReadSection(root, "health_check", c.HealthCheck, DecodeHealth));
  VB_TRY(ReadDuration(root, "shutdown_timeout", c.ShutdownTimeout));
  VB_TRY(ReadSection(root, "local_server", c.LocalServer, DecodeLocalServer));
  VB_TRY(ReadSection(root, "metrics", c.Metrics, DecodeMetrics));
  VB_TRY(ReadStringMap(root, "tags", c.Tags));
  VB_TRY(ReadOptionalSection(root, "rate_limit", c.RateLimit, DecodeRateLimit));
  VB_TRY(ReadOptionalSection(root, "autodiscovery", c.AutoDiscovery, DecodeAutoDiscovery));
  return platform::Ok();
}

// The wrapper layout: an "agent" section with its sibling sections.
struct AgentSection {
  std::string APIKey;
  std::string Hostname;
  std::string ServerURL;
  std::string LogLevel;
  std::string PublicKeyFingerprint;
  std::string FingerprintMode;
  Duration PingInterval;  // parsed, not used
};

struct AgentWrapper {
  AgentSection Agent;
  Config Rest;  // the shared sections, "health" as health_check, the two timeouts
};

Status DecodeAgentSection(const YAML::Node& n, AgentSection& a) {
  VB_TRY(ReadText(n, "api_key", a.APIKey));
  VB_TRY(ReadText(n, "hostname", a.Hostname));
  VB_TRY(ReadText(n, "server_url", a.ServerURL));
  VB_TRY(ReadText(n, "log_level", a.LogLevel));
  VB_TRY(ReadText(n, "public_key_fingerprint", a.PublicKeyFingerprint));
  VB_TRY(ReadText(n, "fingerprint_mode", a.FingerprintMode));
  VB_TRY(ReadDuration(n, "ping_interval", a.PingInterval));
  return platform::Ok();
}

// "http" and "discovery" are free maps: only a text "timeout" that parses as
// a duration is taken; anything else in them is ignored.
Status ReadFreeMapTimeout(const YAML::Node& root, const char* key, Duration& out) {
  YAML::Node n = Child(root, key);
  if (!n.IsDefined()) return platform::Ok();
  if (!n.IsMap()) return Fail(TypeError(n, key, "a section"));
  YAML::Node t = Child(n, "timeout");
  if (t.IsDefined() && t.IsScalar()) {
    if (auto d = platform::ParseDuration(t.Scalar())) out = *d;
  }
  return platform::Ok();
}

Status DecodeWrapper(const YAML::Node& root, AgentWrapper& w) {
  VB_TRY(ReadSection(root, "agent", w.Agent, DecodeAgentSection));
  VB_TRY(ReadFreeMapTimeout(root, "http", w.Rest.HTTPTimeout));
  VB_TRY(ReadFreeMapTimeout(root, "discovery", w.Rest.DiscoveryTimeout));
  VB_TRY(DecodeSharedSections(root, w.Rest));
  VB_TRY(ReadSection(root, "health", w.Rest.HealthCheck, DecodeHealth));
  return platform::Ok();
}

#undef VB_TRY

Result<YAML::Node> ParseYaml(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Fail(Error(e.what()));
  }
  if (root.IsDefined() && !root.IsNull() && !root.IsMap()) {
    return Fail("the configuration must be a mapping of keys to values");
  }
  return root;
}

Status ValidateSettings(const Config& c) {
  if (c.Batch.CompressionType != "gzip" && c.Batch.CompressionType != "zstd") {
    return Fail("batch.compression_type must be 'gzip' or 'zstd'");
  }
  // These two drive tickers; a negative period would spin or crash the task
  // that owns the ticker long after start-up, so refuse it here with the key.
  if (c.Batch.FlushInterval < Duration{}) {
    return Fail(platform::Errorf("batch.flush_interval must not be negative (got {})", c.Batch.FlushInterval));
  }
  if (c.HealthCheck.Interval < Duration{}) {
    return Fail(platform::Errorf("health_check.interval must not be negative (got {})", c.HealthCheck.Interval));
  }
  return platform::Ok();
}

Status ReadWholeFile(const std::string& path, std::string& out) {
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> f(std::fopen(path.c_str(), "rb"));
  if (!f) return Fail(platform::Errorf("open {}: {}", path, std::strerror(errno)));
  std::string data;
  char chunk[8192];
  for (;;) {
    size_t n = std::fread(chunk, 1, sizeof chunk, f.get());
    data.append(chunk, n);
    if (n < sizeof chunk) break;
  }
  if (std::ferror(f.get())) return Fail(platform::Errorf("read {}: {}", path, std::strerror(errno)));
  out = std::move(data);
  return platform::Ok();
}

Result<Config> LoadChecked(std::string_view path, bool requireAPIKey) {
  const std::string p(path);
  if (auto st = security::SecureConfigPath(p); !st) {
    return Fail(platform::Wrap("invalid config file path", st.error()));
  }
  std::string text;
  if (auto st = ReadWholeFile(p, text); !st) {
    return Fail(platform::Wrapf(st.error(), "failed to read config file {}", p));
  }
  return ParseConfigText(text, p, requireAPIKey);
}

}  // namespace

// ---- text forms -----------------------------------------------------------

Result<Duration> ParseDurationText(std::string_view text) {
  auto d = platform::ParseDuration(text);
  if (!d) {
    return Fail(Error(fmt::format("invalid duration {}: {}", Quote(text), d.error().Message()), d.error()));
  }
  return *d;
}

Result<DataSize> ParseDataSize(std::string_view text) {
  if (text.empty()) return DataSize{};
  struct Suffix {
    std::string_view text;
    int64_t factor;
  };
  static constexpr Suffix kSuffixes[] = {
      {"KB", int64_t{1} << 10}, {"MB", int64_t{1} << 20}, {"GB", int64_t{1} << 30},
      {"TB", int64_t{1} << 40}, {"B", 1},
  };
  std::string_view number = text;
  int64_t factor = 1;
  for (const auto& s : kSuffixes) {
    if (text.size() > s.text.size() && text.ends_with(s.text)) {
      number = text.substr(0, text.size() - s.text.size());
      factor = s.factor;
      break;
    }
  }
  auto fail = [&](std::string_view cause) -> Result<DataSize> {
    Error c{std::string(cause)};
    return Fail(Error(fmt::format("invalid data size {}: {}", Quote(text), cause), c));
  };
  size_t i = 0;
  while (i < number.size() && (number[i] == ' ' || number[i] == '\t')) ++i;
  bool negative = false;
  if (i < number.size() && (number[i] == '+' || number[i] == '-')) {
    negative = number[i] == '-';
    ++i;
  }
  if (i >= number.size() || number[i] < '0' || number[i] > '9') return fail("expected integer");
  // Accumulate as a negative value so that the most negative number fits.
  int64_t value = 0;
  for (; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i) {
    int digit = number[i] - '0';
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return fail("value out of range");
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == std::numeric_limits<int64_t>::min()) return fail("value out of range");
    value = -value;
  }
  // A size that does not fit in 64 bits once scaled would wrap into a wrong
  // (possibly negative) limit; refuse it instead.
  int64_t bytes = 0;
  if (__builtin_mul_overflow(value, factor, &bytes)) return fail("value out of range");
  return DataSize(bytes);
}

std::string DataSize::String() const {
  if (bytes_ < 1024) return fmt::format("{}B", bytes_);
  static constexpr std::string_view kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes_) / 1024.0;
  size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f}{}", value, kUnits[unit]);
}

// ---- loading ----------------------------------------------------------------

Result<Config> ParseConfigText(std::string_view text, std::string_view source, bool requireAPIKey) {
  auto parseFailed = [&](const Error& cause) {
    return Fail(platform::Wrapf(cause, "failed to parse config file {}", source));
  };
  auto root = ParseYaml(text);

  Config cfg;
  AgentWrapper wrapper;
  bool wrapped = false;
  if (root) {
    // A wrapper reading that fails is not an error of its own: the text is
    // simply read again in the flat layout.
    wrapped = DecodeWrapper(*root, wrapper).has_value() && !wrapper.Agent.APIKey.empty();
  }

  if (wrapped) {
    platform::log::Printf("[Config] Loaded configuration with agent wrapper format");
    if (!wrapper.Agent.LogLevel.empty()) {
      platform::log::Printf("[Config] Setting log level to: {}", wrapper.Agent.LogLevel);
      if (auto st = applyLogLevel(wrapper.Agent.LogLevel); !st) {
        platform::log::Printf("[Config] Warning: failed to set log level: {}", st.error());
      }
    }
    cfg = std::move(wrapper.Rest);
    cfg.APIKey = wrapper.Agent.APIKey;
    cfg.Hostname = wrapper.Agent.Hostname;
    cfg.ServerURL = wrapper.Agent.ServerURL;
    cfg.PublicKeyFingerprint = wrapper.Agent.PublicKeyFingerprint;
    cfg.FingerprintMode = wrapper.Agent.FingerprintMode;
  } else {
    platform::log::Printf("[Config] Trying direct format parsing (no agent wrapper)");
    if (!root) return parseFailed(root.error());
    if (auto st = DecodeFlat(*root, cfg); !st) return parseFailed(st.error());
  }

  (void)setDefaults(cfg);
  Status valid = requireAPIKey ? validateConfig(cfg) : ValidateSettings(cfg);
  if (!valid) return Fail(platform::Wrap("invalid configuration", valid.error()));

  if (!cfg.ServerURL.empty()) {
    platform::log::Printf("[Config] Agent will connect to: {}", cfg.ServerURL);
  } else {
    platform::log::Printf("[Config] No server URL specified, will use auto-discovery");
  }
  return cfg;
}

Result<Config> LoadConfig(std::string_view path) { return LoadChecked(path, true); }
Result<Config> LoadConfigFromFile(std::string_view path) { return LoadConfig(path); }
Result<Config> LoadBaseConfig(std::string_view path) { return LoadChecked(path, false); }

Status setDefaults(Config& c) {
  using namespace std::chrono_literals;
  auto text = [](std::string& v, std::string_view d) {
    if (v.empty()) v = d;
  };
  auto num = [](auto& v, auto d) {
    if (v == decltype(v + 0){}) v = d;
  };
  auto dur = [](Duration& v, Duration d) {
    if (v == Duration{}) v = d;
  };
  auto size = [](DataSize& v, int64_t d) {
    if (v.Bytes() == 0) v = DataSize(d);
  };

  if (c.Hostname.empty()) c.Hostname = SystemHostname();
  dur(c.HTTPTimeout, 30s);
  dur(c.DiscoveryTimeout, 10s);

  num(c.Queue.Size, 10000);
  size(c.Queue.MaxMemoryUsage, 104857600);
  text(c.Queue.DatabasePath, "/var/lib/vembrio-agent/queue.db");
  text(c.Queue.Type, "sqlite");

  dur(c.Batch.FlushInterval, 5s);
  dur(c.Batch.MaxBatchWait, 30s);
  text(c.Batch.CompressionType, "gzip");

  num(c.Retry.MaxRetries, 10);
  dur(c.Retry.InitialDelay, 100ms);
  dur(c.Retry.MaxDelay, 60s);
  num(c.Retry.BackoffFactor, 2.0);

  num(c.Workers.Count, 4);

  dur(c.HealthCheck.Interval, 30s);
  dur(c.HealthCheck.Timeout, 10s);

  auto& l = c.LocalServer;
  text(l.Unix.Path, "/var/run/vembrio-agent/agent.sock");
  size(l.MaxMessageSize, 1048576);
  dur(l.ReadTimeout, 30s);
  dur(l.WriteTimeout, 10s);
  num(l.MaxConnections, 100);
  num(l.BufferSize, 4096);
  num(l.MaxBatchSize, 100);
  dur(l.FlushInterval, 5s);

  text(c.Metrics.Address, ":8180");
  text(c.Metrics.Path, "/debug/vars");
  return platform::Ok();
}

Status validateConfig(const Config& c) {
  if (c.APIKey.empty()) return Fail("api_key is required");
  return ValidateSettings(c);
}

Config DefaultConfig() {
  Config c;
  (void)setDefaults(c);
  return c;
}

Status applyLogLevel(std::string_view level) {
  logger::LogLevel l;
  if (level == "debug") {
    l = logger::LogLevelDebug;
  } else if (level == "info") {
    l = logger::LogLevelInfo;
  } else if (level == "warn") {
    l = logger::LogLevelWarn;
  } else if (level == "error") {
    l = logger::LogLevelError;
  } else if (level == "fatal") {
    l = logger::LogLevelFatal;
  } else {
    return Fail(platform::Errorf("invalid log level: {}", level));
  }
  logger::GetGlobalLogger()->SetLevel(l);
  return platform::Ok();
}

bool IsRegistrationEnabled() {
  const char* v = std::getenv("VEMBRIO_REGISTRATION_ENABLED");
  return v != nullptr && std::string_view(v) == "true";
}

std::string SystemHostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unknown";
  return name;
}

// ---- getters and comparison ---------------------------------------------------

std::tuple<std::string, std::string, bool> Config::GetProxyCredentials() const {
  if (!Proxy.Username.empty() || !Proxy.Password.empty()) {
    return {Proxy.Username, Proxy.Password, true};
  }
  return {"", "", false};
}

bool Config::SameSettings(const Config& o) const {
  return APIKey == o.APIKey && Hostname == o.Hostname && ServerURL == o.ServerURL &&
         PublicKeyFingerprint == o.PublicKeyFingerprint && FingerprintMode == o.FingerprintMode &&
         HTTPTimeout == o.HTTPTimeout && Proxy == o.Proxy && DiscoveryTimeout == o.DiscoveryTimeout &&
         Queue == o.Queue && Batch == o.Batch && Retry == o.Retry && Workers == o.Workers &&
         HealthCheck == o.HealthCheck && ShutdownTimeout == o.ShutdownTimeout &&
         LocalServer == o.LocalServer && Metrics == o.Metrics && Tags == o.Tags &&
         RateLimit == o.RateLimit && AutoDiscovery == o.AutoDiscovery;
}

// ---- bridge to the older flat format --------------------------------------------

AgentConfig Config::ToAgentConfig() const {
  AgentConfig a;
  a.APIKey = APIKey;
  a.Hostname = Hostname;
  a.ServerURL = ServerURL;
  a.PublicKeyFingerprint = PublicKeyFingerprint;
  a.FingerprintMode = FingerprintMode;
  a.HTTPTimeout = HTTPTimeout;
  a.ProxyEnabled = Proxy.Enabled;
  a.ProxyURL = Proxy.URL;
  a.ProxyUsername = Proxy.Username;
  a.ProxyPassword = Proxy.Password;
  a.DiscoveryTimeout = DiscoveryTimeout;
  a.QueueSize = Queue.Size;
  a.MaxMemoryUsage = Queue.MaxMemoryUsage.Bytes();
  a.DatabasePath = Queue.DatabasePath;
  a.QueueType = Queue.Type;
  a.QueueFreeSpaceReserve = Queue.FreeSpaceReserve.Bytes();
  a.FlushInterval = Batch.FlushInterval;
  a.MaxBatchWait = Batch.MaxBatchWait;
  a.MaxBatchRetries = Batch.MaxBatchRetries;
  a.MaxRetries = Retry.MaxRetries;
  a.InitialDelay = Retry.InitialDelay;
  a.MaxDelay = Retry.MaxDelay;
  a.BackoffFactor = Retry.BackoffFactor;
  a.ResilientMode = Retry.ResilientMode;
  a.WorkerCount = Workers.Count;
  a.HealthCheckInterval = HealthCheck.Interval;
  a.HealthCheckTimeout = HealthCheck.Timeout;
  a.ShutdownTimeout = ShutdownTimeout;
  a.LocalServerEnabled = true;
  AgentLocalServerConfig l;
  l.UnixEnabled = true;
  l.UnixPath = LocalServer.Unix.Path;
  l.MaxMessageSize = LocalServer.MaxMessageSize;
  l.ReadTimeout = LocalServer.ReadTimeout;
  l.WriteTimeout = LocalServer.WriteTimeout;
  l.MaxConnections = LocalServer.MaxConnections;
  l.BufferSize = LocalServer.BufferSize;
  l.MaxBatchSize = LocalServer.MaxBatchSize;
  l.FlushInterval = LocalServer.FlushInterval;
  a.LocalServerConfig = l;
  return a;
}

LegacyAgentConfig ToLegacyAgentConfig(const AgentConfig& a) {
  LegacyAgentConfig l;
  l.APIKey = a.APIKey;
  l.Hostname = a.Hostname;
  l.ServerURL = a.ServerURL;
  l.PublicKeyFingerprint = a.PublicKeyFingerprint;
  l.FingerprintMode = a.FingerprintMode;
  l.HTTPTimeout = a.HTTPTimeout;
  l.ProxyEnabled = a.ProxyEnabled;
  l.ProxyURL = a.ProxyURL;
  l.ProxyUsername = a.ProxyUsername;
  l.ProxyPassword = a.ProxyPassword;
  l.DiscoveryTimeout = a.DiscoveryTimeout;
  l.QueueSize = a.QueueSize;
  l.MaxMemoryUsage = a.MaxMemoryUsage;
  l.DatabasePath = a.DatabasePath;
  l.QueueType = a.QueueType;
  l.QueueFreeSpaceReserve = a.QueueFreeSpaceReserve;
  l.FlushInterval = a.FlushInterval;
  l.MaxBatchWait = a.MaxBatchWait;
  l.MaxBatchRetries = a.MaxBatchRetries;
  l.MaxRetries = a.MaxRetries;
  l.InitialDelay = a.InitialDelay;
  l.MaxDelay = a.MaxDelay;
  l.BackoffFactor = a.BackoffFactor;
  l.ResilientMode = a.ResilientMode;
  l.WorkerCount = a.WorkerCount;
  l.HealthCheckInterval = a.HealthCheckInterval;
  l.HealthCheckTimeout = a.HealthCheckTimeout;
  l.ShutdownTimeout = a.ShutdownTimeout;
  l.LocalServerEnabled = a.LocalServerEnabled;
  l.LocalServerConfig = a.LocalServerConfig;
  return l;
}

Config ConvertLegacyConfig(const LegacyAgentConfig& l) {
  Config c;
  c.APIKey = l.APIKey;
  c.Hostname = l.Hostname;
  c.ServerURL = l.ServerURL;
  c.PublicKeyFingerprint = l.PublicKeyFingerprint;
  c.FingerprintMode = l.FingerprintMode;
  c.HTTPTimeout = l.HTTPTimeout;
  c.Proxy.Enabled = l.ProxyEnabled;
  c.Proxy.URL = l.ProxyURL;
  c.Proxy.Username = l.ProxyUsername;
  c.Proxy.Password = l.ProxyPassword;
  c.DiscoveryTimeout = l.DiscoveryTimeout;
  c.Queue.Size = l.QueueSize;
  c.Queue.MaxMemoryUsage = DataSize(l.MaxMemoryUsage);
  c.Queue.DatabasePath = l.DatabasePath;
  c.Queue.Type = l.QueueType;
  c.Queue.FreeSpaceReserve = DataSize(l.QueueFreeSpaceReserve);
  c.Batch.FlushInterval = l.FlushInterval;
  c.Batch.MaxBatchWait = l.MaxBatchWait;
  c.Batch.MaxBatchRetries = l.MaxBatchRetries;
  c.Retry.MaxRetries = l.MaxRetries;
  c.Retry.InitialDelay = l.InitialDelay;
  c.Retry.MaxDelay = l.MaxDelay;
  c.Retry.BackoffFactor = l.BackoffFactor;
  c.Retry.ResilientMode = l.ResilientMode;
  c.Workers.Count = l.WorkerCount;
  c.HealthCheck.Interval = l.HealthCheckInterval;
  c.HealthCheck.Timeout = l.HealthCheckTimeout;
  c.ShutdownTimeout = l.ShutdownTimeout;
  if (l.LocalServerConfig) {
    const auto& s = *l.LocalServerConfig;
    c.LocalServer.Unix.Enabled = s.UnixEnabled;
    c.LocalServer.Unix.Path = s.UnixPath;
    c.LocalServer.MaxMessageSize = s.MaxMessageSize;
    c.LocalServer.ReadTimeout = s.ReadTimeout;
    c.LocalServer.WriteTimeout = s.WriteTimeout;
    c.LocalServer.MaxConnections = s.MaxConnections;
    c.LocalServer.BufferSize = s.BufferSize;
    c.LocalServer.MaxBatchSize = s.MaxBatchSize;
    c.LocalServer.FlushInterval = s.FlushInterval;
  }
  return c;
}

}  // namespace vembrio::config
