/*
 * Turns the agent's YAML file into a Config record and converts that record to and from the flat
 * AgentConfig form. Fields tables describe the records, and the same tables drive decoding,
 * unknown-key warnings, defaults and checks. A load checks the path, reads and parses the text,
 * decodes it into FileDocument, merges the wrapper layout into the flat one, fills defaults and
 * validates. Merging takes an empty or zero value to mean "not set", so it has to run before the
 * defaults, while validation must see the defaulted record. A load can also change the level of
 * the global logger.
 */
#include "agent/shared/config/config.hpp"
#include "agent/shared/config/fields.hpp"
#include "agent/shared/config/yaml_fields.hpp"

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
#include "agent/shared/platform/setting.hpp"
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
// place in the file. Keys the record does not know are skipped here and named
// by the unknown-key pass; a null value leaves the field as it is.

std::string Where(const YAML::Node& n, std::string_view key) {
  // yaml-cpp counts lines and columns from 0 and gives a node without a position a negative line,
  // so 1 is added for the reader and the position is left out when there is none.
  const YAML::Mark m = n.Mark();
  if (m.line >= 0) {
    return fmt::format("line {}, column {}: key {}", m.line + 1, m.column + 1, Quote(key));
  }
  return fmt::format("key {}", Quote(key));
}

Error TypeError(const YAML::Node& n, std::string_view key, std::string_view want) {
  // Only a scalar has text worth quoting; for a list or a map the message gives just the expected
  // kind.
  if (n.IsScalar()) {
    return platform::Errorf("{}: cannot read {} as {}", Where(n, key), Quote(n.Scalar()), want);
  }
  return platform::Errorf("{}: expected {}", Where(n, key), want);
}

using yamlfields::Child;

Status ReadText(const YAML::Node& parent, const char* key, std::string& out) {
  YAML::Node n = Child(parent, key);
  // An undefined node means there is nothing to apply, so the field keeps its value and the read
  // succeeds. The other readers follow the same rule, which lets defaults be filled in later.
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
    // as<T>() throws before the assignment takes place, so a failed conversion leaves `out`
    // untouched.
    out = n.as<T>();
  } catch (const YAML::Exception&) {
    return Fail(TypeError(n, key, want));
  }
  return platform::Ok();
}

// A scalar given in the file's text form and parsed by `parse`, whose own
// error ("invalid duration ...", "invalid data size ...") is the cause.
template <class T, class Parse>
Status ReadTextForm(const YAML::Node& parent, const char* key, T& out, std::string_view want, Parse parse) {
  YAML::Node n = Child(parent, key);
  if (!n.IsDefined()) return platform::Ok();
  if (!n.IsScalar()) return Fail(TypeError(n, key, want));
  // The parser gets the raw scalar text, so quoted and unquoted forms in the file are treated
  // alike.
  auto v = parse(n.Scalar());
  if (!v) return Fail(v.error());
  out = *v;
  return platform::Ok();
}

// The agent file's words for each kind of value (see fields.hpp).
struct FileReader {
  static Status Read(const YAML::Node& p, const char* key, std::string& out) { return ReadText(p, key, out); }
  static Status Read(const YAML::Node& p, const char* key, int& out) {
    return ReadScalarAs<int>(p, key, out, "a whole number");
  }
  static Status Read(const YAML::Node& p, const char* key, bool& out) {
    YAML::Node n = Child(p, key);
    if (!n.IsDefined()) return platform::Ok();
    // A list or a map becomes nullopt here and so shares the error path of an unknown word.
    // ParseBoolSetting decides which words count, not yaml-cpp's own bool conversion, and
    // kBoolSettingWords names them in the message.
    auto b = n.IsScalar() ? platform::ParseBoolSetting(n.Scalar()) : std::nullopt;
    if (!b) return Fail(TypeError(n, key, platform::kBoolSettingWords));
    out = *b;
    return platform::Ok();
  }
  static Status Read(const YAML::Node& p, const char* key, double& out) {
    return ReadScalarAs<double>(p, key, out, "a number");
  }
  static Status Read(const YAML::Node& p, const char* key, Duration& out) {
    return ReadTextForm(p, key, out, "a duration", ParseDurationText);
  }
  static Status Read(const YAML::Node& p, const char* key, DataSize& out) {
    return ReadTextForm(p, key, out, "a byte size", ParseDataSize);
  }

  static Status Read(const YAML::Node& parent, const char* key, std::vector<std::string>& out) {
    YAML::Node n = Child(parent, key);
    if (!n.IsDefined()) return platform::Ok();
    if (!n.IsSequence()) return Fail(TypeError(n, key, "a list of texts"));
    // Collected aside and moved over at the end, so a bad item leaves `out` as it was, and a good
    // list replaces the earlier contents rather than adding to them.
    std::vector<std::string> items;
    for (const auto& item : n) {
      // A null item is kept as an empty text, so the list keeps its length: a, null, b gives three
      // items.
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

  static Status Read(const YAML::Node& parent, const char* key, std::map<std::string, std::string>& out) {
    YAML::Node n = Child(parent, key);
    if (!n.IsDefined()) return platform::Ok();
    if (!n.IsMap()) return Fail(TypeError(n, key, "a map of texts"));
    // Built aside for the same reason as the list above. If a key turns up twice, the later value
    // overwrites the earlier one.
    std::map<std::string, std::string> items;
    for (const auto& kv : n) {
      if (!kv.first.IsScalar()) return Fail(TypeError(kv.first, key, "a map of texts"));
      if (kv.second.IsNull()) {
        items[kv.first.Scalar()] = "";
      } else if (kv.second.IsScalar()) {
        items[kv.first.Scalar()] = kv.second.Scalar();
      } else {
        // Names the entry's own key rather than the map's, since the entry is what has to be
        // corrected.
        return Fail(TypeError(kv.second, kv.first.Scalar(), "text"));
      }
    }
    out = std::move(items);
    return platform::Ok();
  }

  // An absent section is a success that returns an undefined node; only a node that is present and
  // not a map fails. The caller therefore has to test IsDefined() on the result.
  static Result<YAML::Node> Section(const YAML::Node& parent, const char* key) {
    YAML::Node n = Child(parent, key);
    if (n.IsDefined() && !n.IsMap()) return Fail(TypeError(n, key, "a section"));
    return n;
  }
  static Result<YAML::Node> List(const YAML::Node& parent, const char* key) {
    YAML::Node n = Child(parent, key);
    if (n.IsDefined() && !n.IsSequence()) return Fail(TypeError(n, key, "a list of sections"));
    return n;
  }
  // A null item, such as a bare dash in the file, passes as a section with nothing set.
  static Status Item(const YAML::Node& item, const char* key) {
    if (!item.IsMap() && !item.IsNull()) return Fail(TypeError(item, key, "a list of sections"));
    return platform::Ok();
  }
};

}  // namespace

// ---- the field tables -------------------------------------------------------
//
// Outside the unnamed namespace so that the table passes find them by
// argument lookup.

using fields::kNone;

// V is the pass being run, so a field listed once here is seen by decoding, defaults, checks and
// the unknown-key search alike. The third argument is the default, or kNone when the table
// supplies none. SameSettings and BridgeFields keep lists of their own, which a new field has to
// be added to by hand.
template <class V>
void Fields(V& v, ProxyConfig& p) {
  v.Field("enabled", p.Enabled, kNone, "use the fixed proxy below");
  v.Field("url", p.URL, kNone, "proxy address; the environment's proxy when not enabled");
  v.Field("username", p.Username, kNone, "proxy user name");
  v.Field("password", p.Password, kNone, "proxy password");
}

template <class V>
void Fields(V& v, QueueConfig& q) {
  v.Field("size", q.Size, DefaultQueueSize, "most envelopes waiting in the queue");
  v.Field("max_memory_usage", q.MaxMemoryUsage, DefaultQueueMaxMemoryUsage, "memory bound of the queue",
          fields::OnlyDefault<DataSize>{DefaultQueueMaxMemoryUsage, "the queue lives on disk, bounded by queue.size"});
  v.Field("database_path", q.DatabasePath, DefaultQueueDatabasePath, "the SQLite queue file");
  // The accepted set holds just the default type. Defaults are applied before the checks run, so a
  // file that leaves the type out is checked with the default already in place.
  v.Field("type", q.Type, DefaultQueueType, "the queue's store", fields::OneOf{DefaultQueueType});
  // No default in the table, because 0 already has a meaning of its own here and a negative value
  // has another.
  v.Field("free_space_reserve", q.FreeSpaceReserve, kNone,
          "room kept free beside the queue file; 0: 64 MiB or 1%, negative: none");
}

template <class V>
void Fields(V& v, BatchConfig& b) {
  v.Field("flush_interval", b.FlushInterval, DefaultBatchFlushInterval, "how often the worker sends a batch",
          fields::NotNegative{});
  v.Field("max_batch_wait", b.MaxBatchWait, DefaultBatchMaxWait, "longest wait for the first envelope of a batch");
  v.Field("max_batch_retries", b.MaxBatchRetries, kNone, "backend refusals of an envelope before it is dropped");
  // Two checks on one field: the first lists the accepted words, the second compares with the
  // default. "zstd" is in the accepted set but differs from the default, so it meets the second
  // check's message that sealing uses gzip regardless.
  v.Field("compression_type", b.CompressionType, DefaultCompressionType, "payload compression",
          fields::RefuseOrWarn<fields::OneOf, fields::WarnUnlessDefault<std::string>>{
              fields::OneOf{"gzip", "zstd"},
              fields::WarnUnlessDefault<std::string>{std::string(DefaultCompressionType), "sealing always uses gzip"}});
}

template <class V>
void Fields(V& v, RetryConfig& r) {
  v.Field("max_retries", r.MaxRetries, DefaultRetryMaxRetries, "attempts per batch request after the first");
  v.Field("initial_delay", r.InitialDelay, DefaultRetryInitialDelay, "first retry wait");
  v.Field("max_delay", r.MaxDelay, DefaultRetryMaxDelay, "ceiling of the retry waits");
  v.Field("backoff_factor", r.BackoffFactor, DefaultRetryBackoffFactor, "growth of the handshake retry wait");
  v.Field("resilient_mode", r.ResilientMode, kNone, "runs the health probe");
}

template <class V>
void Fields(V& v, WorkerConfig& w) {
  // The count stays in the file format and is carried to AgentConfig, but the check ties it to the
  // default because delivery has one batch worker.
  v.Field("count", w.Count, DefaultWorkerCount, "delivery workers",
          fields::OnlyDefault<int>{DefaultWorkerCount, "one batch worker delivers"});
}

template <class V>
void Fields(V& v, HealthCheckConfig& h) {
  v.Field("interval", h.Interval, DefaultHealthCheckInterval, "period of the health probe", fields::NotNegative{});
  v.Field("timeout", h.Timeout, DefaultHealthCheckTimeout, "limit of one probe");
}

template <class V>
void Fields(V& v, UnixConfig& u) {
  // ToAgentConfig sets the matching flag to true whatever this field holds.
  v.Field("enabled", u.Enabled, kNone, "not read: the socket is always served");
  v.Field("path", u.Path, DefaultUnixSocketPath, "the intake socket");
}

template <class V>
void Fields(V& v, LocalServerConfig& l) {
  // A nested section is visited through the table of its own record, so its keys are not repeated
  // here.
  v.Section("unix", l.Unix, "the intake socket");
  v.Field("max_message_size", l.MaxMessageSize, DefaultMaxMessageSize, "longest request line");
  v.Field("read_timeout", l.ReadTimeout, DefaultLocalReadTimeout, "idle limit of a plugin connection");
  v.Field("write_timeout", l.WriteTimeout, DefaultLocalWriteTimeout, "limit for writing one reply");
  v.Field("max_connections", l.MaxConnections, DefaultLocalMaxConnections, "connections served at once");
  v.Field("buffer_size", l.BufferSize, DefaultLocalBufferSize, "a change restarts the intake server on reload");
  v.Field("max_batch_size", l.MaxBatchSize, DefaultLocalMaxBatchSize, "most entries in one batch request");
  v.Field("flush_interval", l.FlushInterval, DefaultLocalFlushInterval, "intake flush period",
          fields::WarnUnlessDefault<Duration>{DefaultLocalFlushInterval, "the intake server answers each request at once"});
}

template <class V>
void Fields(V& v, MetricsConfig& m) {
  v.Field("enabled", m.Enabled, kNone, "serve the variables endpoint");
  v.Field("address", m.Address, DefaultMetricsAddress, "the endpoint's listening address");
  v.Field("path", m.Path, DefaultMetricsPath, "the endpoint's path");
}

template <class V>
void Fields(V& v, RateLimitConfig& r) {
  // Only warned: the configuration layers switch it too, and a reload compares it.
  v.Field("enabled", r.Enabled, kNone, "limit the entries taken per second",
          fields::WarnUnlessDefault<bool>{false, "nothing limits the entry rate"});
  v.Field("max_logs_per_second", r.MaxLogsPerSecond, kNone, "sustained rate");
  v.Field("burst", r.Burst, kNone, "short-term allowance");
  v.Field("action", r.Action, kNone, "what happens above the limit");
}

template <class V>
void Fields(V& v, DockerProviderConfig& d) {
  v.Field("enabled", d.Enabled, kNone, "watch containers");
  v.Field("endpoint", d.Endpoint, kNone, "the engine's address");
  v.Field("poll_interval", d.PollInterval, kNone, "listing period");
  v.Field("label_filters", d.LabelFilters, kNone, "labels a container must carry");
  v.Field("image_filters", d.ImageFilters, kNone, "images to watch");
  v.Field("include_exited", d.IncludeExited, kNone, "also exited containers");
}

template <class V>
void Fields(V& v, KubernetesProviderConfig& k) {
  v.Field("enabled", k.Enabled, kNone, "watch pods");
  v.Field("in_cluster", k.InCluster, kNone, "use the service account");
  v.Field("kubeconfig_path", k.KubeconfigPath, kNone, "kubeconfig outside the cluster");
  v.Field("namespaces", k.Namespaces, kNone, "namespaces to watch");
  v.Field("poll_interval", k.PollInterval, kNone, "listing period");
  v.Field("label_selectors", k.LabelSelectors, kNone, "pod label selectors");
  v.Field("field_selectors", k.FieldSelectors, kNone, "pod field selectors");
}

template <class V>
void Fields(V& v, ProcessPattern& p) {
  v.Field("name", p.Name, kNone, "the pattern's name");
  v.Field("regex", p.Regex, kNone, "matched against the command line");
  v.Field("service_type", p.ServiceType, kNone, "service type of a match");
  v.Field("labels", p.Labels, kNone, "labels of a match");
}

template <class V>
void Fields(V& v, ProcessProviderConfig& p) {
  v.Field("enabled", p.Enabled, kNone, "watch processes");
  v.Field("poll_interval", p.PollInterval, kNone, "listing period");
  // Each element is described by the ProcessPattern table. The list itself takes neither a default
  // nor a check.
  v.List("patterns", p.Patterns, "processes to recognise");
  v.Field("ignore_patterns", p.IgnorePatterns, kNone, "processes to pass over");
}

template <class V>
void Fields(V& v, PortConfig& p) {
  v.Field("port", p.Port, kNone, "port number");
  v.Field("protocol", p.Protocol, kNone, "tcp or udp");
  v.Field("service_type", p.ServiceType, kNone, "service type of a listener");
  v.Field("service_name", p.ServiceName, kNone, "service name of a listener");
  v.Field("labels", p.Labels, kNone, "labels of a listener");
}

template <class V>
void Fields(V& v, NetworkProviderConfig& n) {
  v.Field("enabled", n.Enabled, kNone, "watch listening ports");
  v.Field("poll_interval", n.PollInterval, kNone, "listing period");
  v.List("ports", n.Ports, "ports to recognise");
}

template <class V>
void Fields(V& v, ProvidersConfig& p) {
  v.Section("docker", p.Docker, "container provider");
  v.Section("kubernetes", p.Kubernetes, "pod provider");
  v.Section("process", p.Process, "process provider");
  v.Section("network", p.Network, "port provider");
}

template <class V>
void Fields(V& v, ContainerListenerConfig& c) {
  v.Field("enabled", c.Enabled, kNone, "listen for container events");
  v.Field("runtime", c.Runtime, kNone, "container runtime");
  v.Field("endpoint", c.Endpoint, kNone, "the runtime's address");
}

template <class V>
void Fields(V& v, KubernetesListenerConfig& k) {
  v.Field("enabled", k.Enabled, kNone, "listen for pod events");
  v.Field("in_cluster", k.InCluster, kNone, "use the service account");
  v.Field("kubeconfig_path", k.KubeconfigPath, kNone, "kubeconfig outside the cluster");
}

template <class V>
void Fields(V& v, ListenersConfig& l) {
  v.Section("container", l.Container, "container events");
  v.Section("kubernetes", l.Kubernetes, "pod events");
}

template <class V>
void Fields(V& v, AutoDiscoveryConfig& a) {
  // The check covers only this switch; the templates, providers and listeners below are still
  // decoded, so their types must be right even while discovery is off.
  v.Field("enabled", a.Enabled, kNone, "discover services",
          fields::OnlyDefault<bool>{false, "nothing acts on auto-discovery"});
  v.Field("reconcile_interval", a.ReconcileInterval, kNone, "reconciliation period");
  v.Field("templates", a.Templates, kNone, "configuration templates");
  v.Section("providers", a.Providers, "where services are found");
  v.Section("listeners", a.Listeners, "event sources");
}

// The sections both layouts share.
template <class V>
void SharedSections(V& v, Config& c) {
  v.Section("proxy", c.Proxy, "fixed HTTP proxy");
  v.Section("queue", c.Queue, "the local queue");
  v.Section("batch", c.Batch, "the batch worker");
  v.Section("retry", c.Retry, "request retries and back-off");
  v.Section("workers", c.Workers, "delivery workers");
  v.Section("local_server", c.LocalServer, "the intake server");
  v.Section("metrics", c.Metrics, "the variables endpoint");
}

// The flat layout, and the table defaults and checks run over.
template <class V>
void Fields(V& v, Config& c) {
  v.Field("api_key", c.APIKey, kNone, "bearer key for the backend (required)");
  // SystemHostname is passed as a function, not called, so walking this table does not by itself
  // look up the host name.
  v.Field("hostname", c.Hostname, SystemHostname, "put into every entry");
  v.Field("server_url", c.ServerURL, kNone, "backend base address; empty: endpoint discovery");
  v.Field("public_key_fingerprint", c.PublicKeyFingerprint, kNone, "expected fingerprint of the backend's key");
  v.Field("fingerprint_mode", c.FingerprintMode, kNone, "\"strict\": a mismatch fails the key exchange");
  v.Field("http_timeout", c.HTTPTimeout, DefaultHTTPTimeout, "whole-request limit of every backend request");
  v.Field("discovery_timeout", c.DiscoveryTimeout, DefaultDiscoveryTimeout, "limit of a discovery request",
          fields::WarnUnlessDefault<Duration>{DefaultDiscoveryTimeout, "discovery requests use http_timeout"});
  v.Section("health_check", c.HealthCheck, "the health probe");
  // Left without a table default, so the record keeps a value that is zero or negative and the
  // fallback is up to whoever reads it. ToAgentConfig passes it on unchanged.
  v.Field("shutdown_timeout", c.ShutdownTimeout, kNone,
          "how long a graceful stop may take; not positive: DefaultShutdownTimeout");
  SharedSections(v, c);
  v.Field("tags", c.Tags, kNone, "added to every entry's metadata as tag_<name>");
  v.Section("rate_limit", c.RateLimit, "entry rate limit");
  v.Section("autodiscovery", c.AutoDiscovery, "service discovery");
}

namespace {

// The wrapper layout's "agent" section.
struct AgentSection {
  std::string APIKey;
  std::string Hostname;
  std::string ServerURL;
  // Has no counterpart in Config and is not merged: ParseConfigText hands it straight to
  // applyLogLevel.
  std::string LogLevel;
  std::string PublicKeyFingerprint;
  std::string FingerprintMode;
  Duration PingInterval;  // parsed, not used
};

template <class V>
void Fields(V& v, AgentSection& a) {
  // These fields get no defaults, since an empty value is how Merge recognises a key the file did
  // not set.
  v.Field("api_key", a.APIKey, kNone, "bearer key for the backend");
  v.Field("hostname", a.Hostname, kNone, "put into every entry");
  v.Field("server_url", a.ServerURL, kNone, "backend base address");
  v.Field("log_level", a.LogLevel, kNone, "level of the process-wide logger");
  v.Field("public_key_fingerprint", a.PublicKeyFingerprint, kNone, "expected fingerprint of the backend's key");
  v.Field("fingerprint_mode", a.FingerprintMode, kNone, "\"strict\": a mismatch fails the key exchange");
  v.Field("ping_interval", a.PingInterval, kNone, "parsed, not used");
}

// The wrapper layout's "http" and "discovery" sections: only "timeout" is read.
struct TimeoutSection {
  // Kept as text so that a bad duration gets as far as MergeTimeout, which warns and goes on. The
  // flat http_timeout is decoded as a Duration instead, and there the same bad text fails the
  // load.
  std::string Timeout;
};

template <class V>
void Fields(V& v, TimeoutSection& t) {
  v.Field("timeout", t.Timeout, kNone, "a duration");
}

// The file as written. Both layouts are read by one table: the flat
// layout's keys, and the wrapper layout's "agent", "health", "http" and
// "discovery" sections beside them, so that a key is applied wherever the
// operator put it and a setting written in both places is caught.
struct FileDocument {
  Config Flat;
  // The optionals record whether a section was in the file at all; FromDocument merges only those
  // that are present.
  std::optional<AgentSection> Agent;
  std::optional<HealthCheckConfig> Health;
  std::optional<TimeoutSection> HTTP;
  std::optional<TimeoutSection> Discovery;
};

template <class V>
void Fields(V& v, FileDocument& d) {
  // Calls the flat table directly instead of through Section, which puts its keys at the root of
  // the document, beside "agent" and the other wrapper sections.
  Fields(v, d.Flat);
  v.Section("agent", d.Agent, "the agent's own settings (wrapper layout)");
  // Uses the same record type as health_check, so both places accept the same keys and can be
  // compared as whole records.
  v.Section("health", d.Health, "the health probe (wrapper layout's health_check)");
  v.Section("http", d.HTTP, "the HTTP client (wrapper layout)");
  v.Section("discovery", d.Discovery, "endpoint discovery (wrapper layout)");
}

// A setting both layouts can hold: refused when the file gives it two
// different values, taken from whichever place sets it otherwise.
template <class T>
Status Merge(T& flat, const T& wrapped, std::string_view flatKey, std::string_view wrappedKey) {
  // A value equal to T{} counts as not set, so an explicit empty text or zero in the wrapper
  // layout cannot clear the flat setting: flat "a" with wrapped "" stays "a".
  if (wrapped == T{}) return platform::Ok();
  // Equal values are no conflict: "k1" in both places passes, "k1" and "k2" are refused, and an
  // empty flat value takes the wrapped one. Flat has to be undefaulted at this point, or a default
  // would look like something the operator wrote.
  if (flat != T{} && flat != wrapped) {
    return Fail(platform::Errorf(
        "ambiguous layout: \"{}\" at the top level and \"{}\" of the wrapper layout both set it, to "
        "different values; keep one of them",
        flatKey, wrappedKey));
  }
  flat = wrapped;
  return platform::Ok();
}

// A wrapper-layout timeout: text that does not parse is not applied, and
// said so.
Status MergeTimeout(Duration& flat, const std::optional<TimeoutSection>& section, std::string_view flatKey,
                    std::string_view wrappedKey) {
  // A section without a timeout, or with an empty one, is the same as no section.
  if (!section || section->Timeout.empty()) return platform::Ok();
  auto d = ParseDurationText(section->Timeout);
  if (!d) {
    // Only this one setting is dropped: flat keeps its value, and the table default can still fill
    // it later.
    platform::log::Printf("[Config] Warning: {} has no effect: {}", wrappedKey, d.error());
    return platform::Ok();
  }
  // A duration that parses to zero equals Duration{}, so Merge ignores it just like an absent one.
  return Merge(flat, *d, flatKey, wrappedKey);
}

// The record the file describes; nothing defaulted or checked yet.
Result<Config> FromDocument(FileDocument doc) {
  // Only Flat is moved out of the document; the optional sections beside it stay intact and are
  // read below.
  Config c = std::move(doc.Flat);
  if (doc.Agent) {
    const AgentSection& a = *doc.Agent;
    if (auto st = Merge(c.APIKey, a.APIKey, "api_key", "agent.api_key"); !st) return Fail(st.error());
    if (auto st = Merge(c.Hostname, a.Hostname, "hostname", "agent.hostname"); !st) return Fail(st.error());
    if (auto st = Merge(c.ServerURL, a.ServerURL, "server_url", "agent.server_url"); !st) return Fail(st.error());
    if (auto st = Merge(c.PublicKeyFingerprint, a.PublicKeyFingerprint, "public_key_fingerprint",
                        "agent.public_key_fingerprint");
        !st) {
      return Fail(st.error());
    }
    if (auto st = Merge(c.FingerprintMode, a.FingerprintMode, "fingerprint_mode", "agent.fingerprint_mode"); !st) {
      return Fail(st.error());
    }
  }
  if (doc.Health) {
    // The record is compared as a whole, not field by field. With only an interval under
    // health_check and only a timeout under health, the two records differ and the load is refused
    // rather than the halves being combined.
    if (auto st = Merge(c.HealthCheck, *doc.Health, "health_check", "health"); !st) return Fail(st.error());
  }
  if (auto st = MergeTimeout(c.HTTPTimeout, doc.HTTP, "http_timeout", "http.timeout"); !st) return Fail(st.error());
  if (auto st = MergeTimeout(c.DiscoveryTimeout, doc.Discovery, "discovery_timeout", "discovery.timeout"); !st) {
    return Fail(st.error());
  }
  return c;
}

Result<YAML::Node> ParseYaml(std::string_view text) {
  YAML::Node root;
  try {
    // YAML::Load needs a std::string here, because a string_view need not end in a zero byte.
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Fail(Error(e.what()));
  }
  // An empty file loads as a null node and is accepted, leaving each setting to its default; a
  // top-level list or bare text is refused.
  if (root.IsDefined() && !root.IsNull() && !root.IsMap()) {
    return Fail("the configuration must be a mapping of keys to values");
  }
  return root;
}

// The table's checks, with the warnings of the warn-only ones.
Status ValidateSettings(const Config& c) {
  std::vector<std::string> warnings;
  Status st = fields::CheckFields(c, &warnings);
  // Logged before the status is returned, so warnings show up even when another check fails the
  // record.
  for (const auto& w : warnings) platform::log::Printf("[Config] Warning: {}", w);
  return st;
}

Status ReadWholeFile(const std::string& path, std::string& out) {
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  // The handle is closed on each way out. unique_ptr does not call its deleter on null, so a
  // failed open never reaches fclose.
  std::unique_ptr<std::FILE, Closer> f(std::fopen(path.c_str(), "rb"));
  if (!f) return Fail(platform::Errorf("open {}: {}", path, std::strerror(errno)));
  std::string data;
  char chunk[8192];
  for (;;) {
    // A short count means end of file or an error, and ferror below tells them apart. A file of
    // 10000 bytes takes two reads, 8192 and 1808; one of exactly 8192 bytes needs a second read
    // that returns 0.
    size_t n = std::fread(chunk, 1, sizeof chunk, f.get());
    data.append(chunk, n);
    if (n < sizeof chunk) break;
  }
  if (std::ferror(f.get())) return Fail(platform::Errorf("read {}: {}", path, std::strerror(errno)));
  // Assigned only after a complete read, so a failure part of the way through leaves the caller's
  // string alone.
  out = std::move(data);
  return platform::Ok();
}

Result<Config> LoadChecked(std::string_view path, bool requireAPIKey) {
  const std::string p(path);
  // The path is checked before the file is opened, so a refused path is never read.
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
    // The parser's message goes into the text and its error is attached as the cause, so callers
    // can still inspect it.
    return Fail(Error(fmt::format("invalid duration {}: {}", Quote(text), d.error().Message()), d.error()));
  }
  return *d;
}

Result<DataSize> ParseDataSize(std::string_view text) {
  // Empty text is a size of zero, not an error.
  if (text.empty()) return DataSize{};
  struct Suffix {
    std::string_view text;
    int64_t factor;
  };
  // "B" has to come last, since the other suffixes end in it too. Tried first, it would strip
  // "10KB" to "10K" with a factor of 1, and the digits would be read as 10 bytes instead of 10240.
  static constexpr Suffix kSuffixes[] = {
      {"KB", int64_t{1} << 10}, {"MB", int64_t{1} << 20}, {"GB", int64_t{1} << 30},
      {"TB", int64_t{1} << 40}, {"B", 1},
  };
  std::string_view number = text;
  int64_t factor = 1;
  for (const auto& s : kSuffixes) {
    // The strict comparison demands something in front of the suffix. "KB" alone therefore falls
    // through to "B", leaves "K" as the number and fails as "expected integer".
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
  // Blanks may stand before the sign but not after it: " -5KB" parses, "- 5KB" fails for want of a
  // digit.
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
    // Tests whether value * 10 - digit would fall below the minimum, without computing it.
    // Division truncates towards zero, which gives the exact bound: from -922337203685477580 a
    // further 8 is allowed and lands on the minimum, while 9 moves the bound to
    // -922337203685477579 and is refused.
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return fail("value out of range");
    value = value * 10 - digit;
  }
  if (!negative) {
    // 9223372036854775808 reaches this point as the minimum, which has no positive counterpart;
    // negating it would overflow.
    if (value == std::numeric_limits<int64_t>::min()) return fail("value out of range");
    value = -value;
  }
  // A size that does not fit in 64 bits once scaled would wrap into a wrong
  // (possibly negative) limit; refuse it instead.
  int64_t bytes = 0;
  // The builtin returns true when the product does not fit. "8388608TB" is 2^23 * 2^40 = 2^63, one
  // more than the maximum, and is refused; "8388607TB" fits.
  if (__builtin_mul_overflow(value, factor, &bytes)) return fail("value out of range");
  return DataSize(bytes);
}

std::string DataSize::String() const {
  // Negative sizes also take this branch and are printed as plain bytes, so -2048 gives "-2048B".
  if (bytes_ < 1024) return fmt::format("{}B", bytes_);
  static constexpr std::string_view kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes_) / 1024.0;
  size_t unit = 0;
  // Stops at the last unit, so 5000 TB prints as "5000.0TB". One decimal is kept, which makes the
  // text approximate: 1500 bytes gives "1.5KB".
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f}{}", value, kUnits[unit]);
}

// ---- loading ----------------------------------------------------------------

std::vector<std::string> UnknownConfigKeys(std::string_view text) {
  auto root = ParseYaml(text);
  // Text that does not parse gives an empty list, so an empty result alone does not show that the
  // text is valid; ParseConfigText is what reports the parse error.
  if (!root) return {};
  std::vector<std::string> out;
  for (const auto& k : fields::FindUnknownKeys<FileDocument>(*root)) out.push_back(k.path);
  return out;
}

Result<Config> ParseConfigText(std::string_view text, std::string_view source, bool requireAPIKey) {
  auto parseFailed = [&](const Error& cause) {
    return Fail(platform::Wrapf(cause, "failed to parse config file {}", source));
  };
  auto root = ParseYaml(text);
  if (!root) return parseFailed(root.error());
  // Named before anything can fail, so that a misspelt "api_key" is named
  // beside the refusal it causes.
  fields::WarnUnknownKeys<FileDocument>(*root, source);

  FileDocument doc;
  // Decoding stops the load on a value of the wrong kind, whereas an unknown key has only been
  // warned about above.
  if (auto st = fields::Decode<FileReader>(*root, doc); !st) return parseFailed(st.error());
  if (doc.Agent) {
    platform::log::Printf("[Config] Loaded configuration with agent wrapper format");
    // Takes effect at once, before merging and validation, so the new level stays even if the load
    // fails further on. An unknown level is only a warning.
    if (!doc.Agent->LogLevel.empty()) {
      platform::log::Printf("[Config] Setting log level to: {}", doc.Agent->LogLevel);
      if (auto st = applyLogLevel(doc.Agent->LogLevel); !st) {
        platform::log::Printf("[Config] Warning: failed to set log level: {}", st.error());
      }
    }
  } else {
    platform::log::Printf("[Config] Trying direct format parsing (no agent wrapper)");
  }
  // Has to run before setDefaults. Otherwise a file with just agent.hostname "web1" would meet a
  // flat hostname already filled with the system's name, and Merge would refuse the two as
  // ambiguous.
  auto record = FromDocument(std::move(doc));
  if (!record) return parseFailed(record.error());
  Config cfg = std::move(*record);

  (void)setDefaults(cfg);
  // Both branches run the table's checks; the first also demands an API key.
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
// Accepts a file without an API key but applies the same defaults and table checks, so a caller
// that needs the key has to make sure of it afterwards.
Result<Config> LoadBaseConfig(std::string_view path) { return LoadChecked(path, false); }

// Always reports success, which is why callers here discard the status.
Status setDefaults(Config& c) {
  fields::ApplyDefaults(c);
  return platform::Ok();
}

Status validateConfig(const Config& c) {
  // Checked first, so a missing key is reported ahead of any other problem, and the table's
  // warnings are not logged in that case.
  if (c.APIKey.empty()) return Fail("api_key is required");
  return ValidateSettings(c);
}

// The result has not been through validateConfig or ValidateSettings.
Config DefaultConfig() {
  Config c;
  (void)setDefaults(c);
  return c;
}

// Matches the lower-case words exactly, so "INFO" is refused. On refusal it returns before
// SetLevel, leaving the logger as it was.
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
  // Only the exact text "true" turns it on; unset, "1" and "TRUE" all give false. The variable is
  // read afresh on each call.
  return v != nullptr && std::string_view(v) == "true";
}

std::string SystemHostname() {
  // The array is zeroed and gethostname is told of one byte fewer, so the last byte stays zero and
  // the name is terminated even if it was cut short, which POSIX does not promise.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unknown";
  return name;
}

// ---- getters and comparison ---------------------------------------------------

std::tuple<std::string, std::string, bool> Config::GetProxyCredentials() const {
  // Either part is enough, so a user name without a password still counts. Proxy.Enabled is not
  // consulted; callers that care have to test it themselves.
  if (!Proxy.Username.empty() || !Proxy.Password.empty()) {
    return {Proxy.Username, Proxy.Password, true};
  }
  return {"", "", false};
}

bool Config::SameSettings(const Config& o) const {
  // Written out by hand: a field added to Config but not here would make two differing records
  // compare as equal.
  return APIKey == o.APIKey && Hostname == o.Hostname && ServerURL == o.ServerURL &&
         PublicKeyFingerprint == o.PublicKeyFingerprint && FingerprintMode == o.FingerprintMode &&
         HTTPTimeout == o.HTTPTimeout && Proxy == o.Proxy && DiscoveryTimeout == o.DiscoveryTimeout &&
         Queue == o.Queue && Batch == o.Batch && Retry == o.Retry && Workers == o.Workers &&
         HealthCheck == o.HealthCheck && ShutdownTimeout == o.ShutdownTimeout &&
         LocalServer == o.LocalServer && Metrics == o.Metrics && Tags == o.Tags &&
         RateLimit == o.RateLimit && AutoDiscovery == o.AutoDiscovery;
}

// ---- bridge to the older flat format --------------------------------------------

namespace {

// The values the flat format and Config share, listed once for both
// directions: `copy(configField, agentField)`.
template <class C, class A, class Copy>
void BridgeFields(C& c, A& a, Copy copy) {
  // C and A are deduced along with their constness, so this one list compiles with either side
  // read-only. The order of arguments is fixed, configuration first, and `copy` alone decides the
  // direction.
  copy(c.APIKey, a.APIKey);
  copy(c.Hostname, a.Hostname);
  copy(c.ServerURL, a.ServerURL);
  copy(c.PublicKeyFingerprint, a.PublicKeyFingerprint);
  copy(c.FingerprintMode, a.FingerprintMode);
  copy(c.HTTPTimeout, a.HTTPTimeout);
  copy(c.Proxy.Enabled, a.ProxyEnabled);
  copy(c.Proxy.URL, a.ProxyURL);
  copy(c.Proxy.Username, a.ProxyUsername);
  copy(c.Proxy.Password, a.ProxyPassword);
  copy(c.DiscoveryTimeout, a.DiscoveryTimeout);
  copy(c.Queue.Size, a.QueueSize);
  copy(c.Queue.MaxMemoryUsage, a.MaxMemoryUsage);
  copy(c.Queue.DatabasePath, a.DatabasePath);
  copy(c.Queue.Type, a.QueueType);
  copy(c.Queue.FreeSpaceReserve, a.QueueFreeSpaceReserve);
  copy(c.Batch.FlushInterval, a.FlushInterval);
  copy(c.Batch.MaxBatchWait, a.MaxBatchWait);
  copy(c.Batch.MaxBatchRetries, a.MaxBatchRetries);
  copy(c.Retry.MaxRetries, a.MaxRetries);
  copy(c.Retry.InitialDelay, a.InitialDelay);
  copy(c.Retry.MaxDelay, a.MaxDelay);
  copy(c.Retry.BackoffFactor, a.BackoffFactor);
  copy(c.Retry.ResilientMode, a.ResilientMode);
  copy(c.Workers.Count, a.WorkerCount);
  copy(c.HealthCheck.Interval, a.HealthCheckInterval);
  copy(c.HealthCheck.Timeout, a.HealthCheckTimeout);
  copy(c.ShutdownTimeout, a.ShutdownTimeout);
  copy(c.Batch.CompressionType, a.CompressionType);
  copy(c.Metrics.Enabled, a.MetricsEnabled);
  copy(c.Metrics.Address, a.MetricsAddress);
  copy(c.Metrics.Path, a.MetricsPath);
  copy(c.Tags, a.Tags);
  copy(c.RateLimit, a.RateLimit);
  copy(c.AutoDiscovery, a.AutoDiscovery);
}

// Separate from BridgeFields because the flat format may hold no local server settings at all.
template <class L, class S, class Copy>
void BridgeLocalServer(L& l, S& s, Copy copy) {
  copy(l.Unix.Enabled, s.UnixEnabled);
  copy(l.Unix.Path, s.UnixPath);
  copy(l.MaxMessageSize, s.MaxMessageSize);
  copy(l.ReadTimeout, s.ReadTimeout);
  copy(l.WriteTimeout, s.WriteTimeout);
  copy(l.MaxConnections, s.MaxConnections);
  copy(l.BufferSize, s.BufferSize);
  copy(l.MaxBatchSize, s.MaxBatchSize);
  copy(l.FlushInterval, s.FlushInterval);
}

// T is deduced from both arguments, so a pair of different types falls to one of the overloads
// below or does not compile.
template <class T>
void Set(T& to, const T& from) {
  to = from;
}
// Together with the next overload this bridges DataSize and a plain count of bytes, in each
// direction.
void Set(int64_t& to, const DataSize& from) { to = from.Bytes(); }
void Set(DataSize& to, const int64_t& from) { to = DataSize(from); }

// Set takes the destination first, while the field lists pass the configuration first; these two
// lambdas swap or keep the order accordingly. The const parameter marks the side that is only
// read.
constexpr auto kToAgent = [](const auto& c, auto& a) { Set(a, c); };
constexpr auto kToConfig = [](auto& c, const auto& a) { Set(c, a); };

}  // namespace

AgentConfig Config::ToAgentConfig() const {
  AgentConfig a;
  BridgeFields(*this, a, kToAgent);
  a.LocalServerEnabled = true;
  AgentLocalServerConfig l;
  BridgeLocalServer(LocalServer, l, kToAgent);
  // Has to follow BridgeLocalServer, which copies Unix.Enabled and would overwrite it. A file with
  // "enabled: false" still yields true here, so that value does not survive conversion to the flat
  // format and back.
  l.UnixEnabled = true;
  a.LocalServerConfig = l;
  return a;
}

LegacyAgentConfig ToLegacyAgentConfig(const AgentConfig& a) {
  LegacyAgentConfig l;
  // Assigns just the AgentConfig base part; members that LegacyAgentConfig adds itself keep their
  // initial values.
  static_cast<AgentConfig&>(l) = a;
  return l;
}

Config ConvertLegacyConfig(const LegacyAgentConfig& l) {
  Config c;
  BridgeFields(c, l, kToConfig);
  // Without local server settings, c.LocalServer keeps what a fresh Config holds. Neither defaults
  // nor checks are applied in this conversion, so a caller that needs them has to run them on the
  // result.
  if (l.LocalServerConfig) BridgeLocalServer(c.LocalServer, *l.LocalServerConfig, kToConfig);
  return c;
}

}  // namespace vembrio::config
