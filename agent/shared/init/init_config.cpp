/*
 * Turns an init YAML document, or failing that an ordinary agent configuration file, into the
 * InitConfig that init mode runs from. InitReader reads the single values, the Fields tables say
 * which key fills which member, and ToInitConfig converts the raw document, filling in defaults on
 * copies. LoadInitConfigForOption decides which file is used; each file it may return passes
 * through LoadInitFile or config::LoadConfig and then Checked. The chosen path and reader are kept
 * in Source, which ReloadCoreAgentConfig uses to repeat the same reading later. No state is shared
 * between calls apart from the environment and the files themselves.
 */
#include "agent/shared/init/init_config.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/ranges.h>
#include <yaml-cpp/yaml.h>

#include "agent/shared/config/fields.hpp"
#include "agent/shared/config/secrets.hpp"
#include "agent/shared/platform/setting.hpp"
#include "agent/shared/platform/log.hpp"
#include "agent/shared/security/security.hpp"

namespace vembrio::init {

namespace {

using platform::Error;
using platform::Fail;

// A kind error inside the document: "line N: key: what".
Error Bad(const YAML::Node& n, std::string_view key, std::string_view what) {
  return Error(fmt::format("line {}: {}: {}", n.Mark().line + 1, key, what));
}

// An absent key, an empty value and null all leave the field as it is.
bool Present(const YAML::Node& n) { return n.IsDefined() && !n.IsNull(); }

// Only picks the wording of an error after ParseDuration has already refused the text, so it can
// be loose: "30", "-1.5" and even "1.2.3" count as numeric, "5s" and a lone "-" do not.
bool LooksNumeric(std::string_view s) {
  if (s.empty()) return false;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i])) && s[i] != '.') return false;
  }
  return true;
}

// The init document's words for each kind of value (see config/fields.hpp).
struct InitReader {
  // Takes the scalar as it is spelled, without converting it: an unquoted 1.10 arrives as "1.10"
  // and true as "true". As in the other overloads, a missing key returns Ok with `out` untouched,
  // so whatever the member held before stays.
  static Status Read(const YAML::Node& parent, const char* key, std::string& out) {
    const YAML::Node n = parent[key];
    if (!Present(n)) return platform::Ok();
    if (!n.IsScalar()) return Fail(Bad(n, key, "expected text"));
    out = n.Scalar();
    return platform::Ok();
  }

  static Status Read(const YAML::Node& parent, const char* key, int64_t& out) {
    return Scalar(parent, key, out, "a whole number");
  }

  static Status Read(const YAML::Node& parent, const char* key, bool& out) {
    const YAML::Node n = parent[key];
    if (!Present(n)) return platform::Ok();
    // A list or map becomes the same nullopt as an unknown word, so both cases end in the one
    // message naming the accepted words.
    auto b = n.IsScalar() ? platform::ParseBoolSetting(n.Scalar()) : std::nullopt;
    if (!b) return Fail(Bad(n, key, fmt::format("expected {}", platform::kBoolSettingWords)));
    out = *b;
    return platform::Ok();
  }

  static Status Read(const YAML::Node& parent, const char* key, Duration& out) {
    const YAML::Node n = parent[key];
    if (!Present(n)) return platform::Ok();
    if (!n.IsScalar()) return Fail(Bad(n, key, "expected a duration"));
    // The one reading of durations: a unit is required, "0" alone aside.
    auto d = platform::ParseDuration(n.Scalar());
    // ParseDuration has to run first, because a bare "0" is valid and would look numeric here.
    // "30" fails there and gets the hint about the missing unit; "soon" falls through to the
    // parser's own message below.
    if (!d && LooksNumeric(n.Scalar())) {
      return Fail(Bad(n, key, fmt::format("cannot use number {} as a duration (a unit is required)", n.Scalar())));
    }
    if (!d) return Fail(Bad(n, key, d.error().Message()));
    out = *d;
    return platform::Ok();
  }

  static Status Read(const YAML::Node& parent, const char* key, std::vector<std::string>& out) {
    const YAML::Node n = parent[key];
    if (!Present(n)) return platform::Ok();
    if (!n.IsSequence()) return Fail(Bad(n, key, "expected a list of texts"));
    // Items are appended to what `out` already holds. An empty item becomes an empty text instead
    // of being dropped, so later items keep their positions: "a", null, "b" gives three entries.
    // On an error the items read so far remain in `out`, and the caller has to discard the
    // document.
    for (const auto& item : n) {
      if (item.IsNull()) {
        out.emplace_back();
        continue;
      }
      if (!item.IsScalar()) return Fail(Bad(item, key, "expected text in the list"));
      out.push_back(item.Scalar());
    }
    return platform::Ok();
  }

  static Status Read(const YAML::Node& parent, const char* key, std::map<std::string, std::string>& out) {
    const YAML::Node n = parent[key];
    if (!Present(n)) return platform::Ok();
    if (!n.IsMap()) return Fail(Bad(n, key, "expected a map of texts"));
    for (const auto& kv : n) {
      if (!kv.first.IsScalar()) return Fail(Bad(kv.first, key, "expected a text key"));
      std::string value;
      // A key without a value is kept with an empty text, so for a plugin's env "FOO:" yields FOO
      // set to "", not FOO left out. Assigning through operator[] means that a key met twice keeps
      // its last value.
      if (!kv.second.IsNull()) {
        if (!kv.second.IsScalar()) return Fail(Bad(kv.second, key, "expected a text value"));
        value = kv.second.Scalar();
      }
      out[kv.first.Scalar()] = std::move(value);
    }
    return platform::Ok();
  }

  // A section that is present must be a map; absent or null is an empty one.
  static Result<YAML::Node> Section(const YAML::Node& parent, const char* key) {
    const YAML::Node n = parent[key];
    // Not an error: looking up keys in an undefined node through a const reference finds nothing,
    // so the readers above treat every key of the section as absent.
    if (!Present(n)) return YAML::Node(YAML::NodeType::Undefined);
    if (!n.IsMap()) return Fail(Bad(n, key, "expected a section"));
    return n;
  }
  static Result<YAML::Node> List(const YAML::Node& parent, const char* key) {
    const YAML::Node n = parent[key];
    if (!Present(n)) return YAML::Node(YAML::NodeType::Undefined);
    if (!n.IsSequence()) return Fail(Bad(n, key, "expected a list"));
    return n;
  }
  // A null item passes as well; only an item that has content must be a map.
  static Status Item(const YAML::Node& item, const char* key) {
    if (Present(item) && !item.IsMap()) return Fail(Bad(item, key, "expected a section per plugin"));
    return platform::Ok();
  }

 private:
  template <class T>
  static Status Scalar(const YAML::Node& parent, const char* key, T& out, std::string_view want) {
    // The conversion is caught here, although ParseInitConfigYAML catches YAML exceptions too, so
    // that the message can name the key and its line: "retries: ten" gives line N: retries: cannot
    // use "ten" as a whole number. A throwing conversion happens before the assignment, so `out`
    // keeps its value.
    const YAML::Node n = parent[key];
    if (!Present(n)) return platform::Ok();
    if (!n.IsScalar()) return Fail(Bad(n, key, fmt::format("expected {}", want)));
    try {
      out = n.as<T>();
    } catch (const YAML::Exception&) {
      return Fail(Bad(n, key, fmt::format("cannot use {:?} as {}", n.Scalar(), want)));
    }
    return platform::Ok();
  }
};

// The views may point into temporaries such as Env's result. Those live until the end of the
// calling expression, and the chosen text is copied before that, so the result must stay a
// std::string and not become a view.
std::string FirstNonEmpty(std::initializer_list<std::string_view> choices) {
  for (auto c : choices) {
    if (!c.empty()) return std::string(c);
  }
  return {};
}

// An unset variable and one set to nothing both give an empty text, so FirstNonEmpty passes over
// either.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string HostName() {
  // The buffer starts zeroed and gethostname is given one byte less, so the text ends in a NUL
  // even when a long name is cut off at 255 bytes.
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return {};
  return buf;
}

// Tests existence only; whether the file can be read and parsed is decided by the load that
// follows.
bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::string reason = std::strerror(errno);
    // Lowers the first letter so that the system's text fits inside a longer message: "No such
    // file or directory" becomes "open /x.yaml: no such file or directory".
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return Fail(platform::Errorf("open {}: {}", path, reason));
  }
  std::ostringstream ss;
  // An empty file inserts no characters, which sets failbit on `ss` and not on `in`, so it comes
  // back as an empty text and not as an error.
  ss << in.rdbuf();
  if (in.bad()) return Fail(platform::Errorf("read {}: i/o error", path));
  return ss.str();
}

}  // namespace

// ---- the field tables -------------------------------------------------------
//
// Outside the unnamed namespace so that the table passes find them by
// argument lookup.

using config::fields::kNone;

// A table lists key, member, default, description and sometimes a warning rule. `V` is the pass
// that walks it, and decoding, defaults, checks and the search for unknown keys share the same
// table, so a new key needs one line here to reach them all.
template <class V>
void Fields(V& v, HealthCheckConfig& h) {
  v.Field("enabled", h.Enabled, kNone, "run the check",
          config::fields::WarnUnlessDefault<bool>{false, "plugin health checks are not run"});
  v.Field("command", h.Command, kNone, "the check's command");
  v.Field("interval", h.Interval, kNone, "period of the check");
  v.Field("timeout", h.Timeout, kNone, "limit of one check");
  v.Field("start_period", h.StartPeriod, kNone, "grace time after a start");
  v.Field("retries", h.Retries, kNone, "failures before the plugin counts as unhealthy");
}

template <class V>
void Fields(V& v, PluginConfig& p) {
  v.Field("name", p.Name, kNone, "the plugin's name in the log");
  v.Field("binary", p.Binary, kNone, "absolute path or bare program name");
  v.Field("args", p.Args, kNone, "arguments");
  v.Field("env", p.Env, kNone, "added to the inherited environment");
  v.Field("enabled", p.Enabled, kNone, "start the plugin");
  // The two defaults of a plugin are only recorded here. ToInitConfig applies them to its own
  // copies, so a parsed document still shows the values as written.
  v.Field("restart_delay", p.RestartDelay, DefaultRestartDelay, "wait before a restart");
  v.Field("max_restarts", p.MaxRestarts, DefaultMaxRestarts, "runs at most this many times; negative: once");
  v.Section("health_check", p.HealthCheck, "the plugin's health check");
}

template <class V>
void Fields(V& v, InitAgentProxyYAML& p) {
  v.Field("url", p.URL, kNone, "proxy address; empty: no fixed proxy");
  v.Field("username", p.Username, kNone, "proxy user name");
  v.Field("password", p.Password, kNone, "proxy password");
}

template <class V>
void Fields(V& v, InitAgentYAML& a) {
  v.Field("api_key", a.APIKey, kNone, "API key, first choice");
  // "First choice" and the "second choice" of the top-level table describe the order in
  // toAgentConfig; the tables do not enforce it, so a change of order there has to be repeated in
  // these texts.
  v.Field("server_url", a.ServerURL, kNone, "backend address, first choice");
  v.Field("hostname", a.Hostname, kNone, "host name, first choice");
  v.Field("batch_size", a.BatchSize, kNone, "read, not used",
          config::fields::WarnUnlessDefault<int64_t>{0, "the batch worker sizes its own batches"});
  v.Field("flush_interval", a.FlushInterval, config::DefaultBatchFlushInterval, "how often the worker sends a batch");
  v.Field("retry_attempts", a.RetryAttempts, DefaultInitRetryAttempts, "attempts per batch request after the first");
  v.Field("retry_delay", a.RetryDelay, DefaultInitRetryDelay, "first retry wait");
  v.Field("shutdown_timeout", a.ShutdownTimeout, DefaultShutdownTimeout, "the agent's stop limit");
  v.Field("public_key_fingerprint", a.PublicKeyFingerprint, kNone, "expected fingerprint of the backend's key");
  v.Field("fingerprint_mode", a.FingerprintMode, kNone, "\"strict\": a mismatch fails the key exchange");
  v.Section("proxy", a.Proxy, "fixed HTTP proxy");
}

// The intake server's own defaults apply where these are not positive.
template <class V>
void Fields(V& v, InitLocalServerYAML& l) {
  v.Field("unix_path", l.UnixPath, kNone, "the init system's intake socket, first choice");
  v.Field("max_message_size", l.MaxMessageSize, kNone, "longest request line in bytes (no unit)");
  v.Field("read_timeout", l.ReadTimeout, kNone, "idle limit of a plugin connection");
  v.Field("write_timeout", l.WriteTimeout, kNone, "limit for writing one reply");
  v.Field("max_connections", l.MaxConnections, kNone, "connections served at once");
  v.Field("ping_interval", l.PingInterval, kNone, "intake ping period",
          config::fields::WarnUnlessDefault<Duration>{{}, "the intake server sends no pings"});
  v.Field("buffer_size", l.BufferSize, kNone, "intake buffer size",
          config::fields::WarnUnlessDefault<int64_t>{0, "the intake server reads with a buffer of its own"});
  v.Field("max_batch_size", l.MaxBatchSize, kNone, "most entries in one batch request");
  v.Field("flush_interval", l.FlushInterval, kNone, "intake flush period",
          config::fields::WarnUnlessDefault<Duration>{{}, "the intake server answers each request at once"});
}

template <class V>
void Fields(V& v, InitSectionYAML& i) {
  v.Field("shutdown_timeout", i.ShutdownTimeout, DefaultShutdownTimeout, "the init system's stop limit");
  v.Field("zombie_reaping", i.ZombieReaping, kNone, "read; reaping is always on");
}

// The root table, where decoding and the search for unknown keys begin; the nested tables are
// reached through its Section and List entries.
template <class V>
void Fields(V& v, InitConfigYAML& d) {
  v.Field("name", d.Name, kNone, "read, not used");
  v.Field("version", d.Version, kNone, "read, not used");
  v.Field("api_key", d.APIKey, kNone, "API key, second choice");
  v.Field("server_url", d.ServerURL, kNone, "backend address, second choice");
  v.Field("hostname", d.Hostname, kNone, "host name, second choice");
  v.Field("unix_socket", d.UnixSocket, kNone, "the init system's intake socket, second choice");
  v.Section("agent", d.Agent, "the agent's settings");
  v.Section("local_server", d.LocalServer, "the init system's intake server");
  v.Section("init", d.Init, "shutdown and reaping");
  v.List("plugins", d.Plugins, "plugin programs to supervise");
}

// Starts from config::Config's own defaults and overwrites only what the init document can
// express; other settings, the queue file among them, keep those defaults. For the key, address
// and host name the agent section wins over the top level, and the environment comes last: with
// agent.api_key empty, api_key "a" and VEMBRIO_API_KEY "b", the result is "a".
config::Config InitConfigYAML::toAgentConfig() const {
  config::Config c;
  c.APIKey = FirstNonEmpty({Agent.APIKey, APIKey, Env("VEMBRIO_API_KEY")});
  c.ServerURL = FirstNonEmpty({Agent.ServerURL, ServerURL, Env("VEMBRIO_SERVER_URL")});
  c.Hostname = FirstNonEmpty({Agent.Hostname, Hostname, Env("VEMBRIO_HOSTNAME")});
  // The system's name is asked for only when document and environment give none. If gethostname
  // fails, Hostname stays empty.
  if (c.Hostname.empty()) c.Hostname = HostName();
  c.PublicKeyFingerprint = Agent.PublicKeyFingerprint;
  c.FingerprintMode = Agent.FingerprintMode;
  // ApplyDefaults writes into its argument and this method is const, so it works on a copy. Values
  // that have a default must be read from `a`; reading them from Agent would bring back the
  // unfilled ones.
  InitAgentYAML a = Agent;
  config::fields::ApplyDefaults(a);
  c.Batch.FlushInterval = a.FlushInterval;
  c.Retry.MaxRetries = static_cast<int>(a.RetryAttempts);
  c.Retry.InitialDelay = a.RetryDelay;
  c.ShutdownTimeout = a.ShutdownTimeout;
  // The URL is the switch for the proxy: a user name or password without a URL is dropped and
  // Proxy is left at its defaults.
  if (!Agent.Proxy.URL.empty()) {
    c.Proxy.Enabled = true;
    c.Proxy.URL = Agent.Proxy.URL;
    c.Proxy.Username = Agent.Proxy.Username;
    c.Proxy.Password = Agent.Proxy.Password;
  }
  return c;
}

// Starts from the server's defaults and replaces a number or duration only when it is positive, so
// an absent value, 0 and a negative one all mean the default: "max_connections: -1" changes
// nothing. For the socket, local_server.unix_path wins over unix_socket.
server::ServerConfig InitConfigYAML::toServerConfig() const {
  server::ServerConfig s = server::DefaultServerConfig();
  if (!LocalServer.UnixPath.empty()) {
    s.UnixPath = LocalServer.UnixPath;
  } else if (!UnixSocket.empty()) {
    s.UnixPath = UnixSocket;
  }
  const Duration zero;
  if (LocalServer.MaxMessageSize > 0) s.MaxMessageSize = LocalServer.MaxMessageSize;
  if (LocalServer.ReadTimeout > zero) s.ReadTimeout = LocalServer.ReadTimeout;
  if (LocalServer.WriteTimeout > zero) s.WriteTimeout = LocalServer.WriteTimeout;
  if (LocalServer.MaxConnections > 0) s.MaxConnections = LocalServer.MaxConnections;
  // Still copied although its table entry warns that it has no effect; the same goes for
  // BufferSize and FlushInterval below.
  if (LocalServer.PingInterval > zero) s.PingInterval = LocalServer.PingInterval;
  if (LocalServer.BufferSize > 0) s.BufferSize = LocalServer.BufferSize;
  if (LocalServer.MaxBatchSize > 0) s.MaxBatchSize = LocalServer.MaxBatchSize;
  if (LocalServer.FlushInterval > zero) s.FlushInterval = LocalServer.FlushInterval;
  return s;
}

Result<InitConfig> InitConfigYAML::ToInitConfig() const {
  std::vector<std::string> warnings;
  // Runs on the document before any default is filled in, so the warnings concern what the file
  // says and not values added here. They are logged at each conversion, so a reload that reads an
  // init document logs them again.
  if (auto st = config::fields::CheckFields(*this, &warnings); !st) return Fail(st.error());
  for (const auto& w : warnings) platform::log::Printf("[Config] Warning: {}", w);
  InitConfig out;
  out.Agent = toAgentConfig();
  out.Server = toServerConfig();
  out.Plugins = Plugins;
  // Plugins are completed in the output copy, one by one; the document's own list stays as
  // written.
  for (auto& p : out.Plugins) config::fields::ApplyDefaults(p);
  InitSectionYAML in = Init;
  config::fields::ApplyDefaults(in);
  out.ShutdownTimeout = in.ShutdownTimeout;
  // Reaping cannot be switched off: as process 1 nobody else would collect
  // the orphans, and they would pile up as zombies.
  out.ZombieReaping = true;
  return out;
}

// Returns the document without defaults or checks, which are ToInitConfig's part. YAML exceptions
// are turned into results here, so callers need no try block, and each failure carries the same
// prefix with its cause attached.
Result<InitConfigYAML> ParseInitConfigYAML(std::string_view text) {
  auto failed = [](const Error& cause) {
    return Fail(Error(fmt::format("failed to parse YAML config: {}", cause.Message()), cause));
  };
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    InitConfigYAML doc;
    // Empty text, or text with only comments, is a valid document with nothing set. An empty init
    // file found by the default search therefore counts as loaded and ends that search.
    if (!Present(root)) return doc;
    if (!root.IsMap()) return failed(Bad(root, "document", "expected a map at the top level"));
    if (auto st = config::fields::Decode<InitReader>(root, doc); !st) return failed(st.error());
    return doc;
  } catch (const YAML::Exception& e) {
    return Fail(Error(fmt::format("failed to parse YAML config: {}", e.what()), Error(e.what())));
  } catch (const std::exception& e) {
    return Fail(Error(fmt::format("failed to parse YAML config: {}", e.what()), Error(e.what())));
  }
}

namespace {

// What an ordinary agent configuration file read as an init document would
// silently lose: the document has no place for the queue file or the socket.
void NameAgentFileKeys(const YAML::Node& root, std::string_view path, const InitConfig& cfg) {
  auto has = [&](std::initializer_list<const char*> keys) {
    // reset() rebinds; assigning one node to another would write into the
    // document.
    YAML::Node n;
    n.reset(root);
    for (const char* k : keys) {
      // Checked at each step because yaml-cpp throws when a scalar is indexed: with "queue: fast"
      // the walk stops here and answers false, where an exception would skip the whole warning.
      if (!n.IsMap()) return false;
      // The const reference selects the lookup that leaves the document alone; the non-const
      // operator[] can insert a node for a missing key.
      const YAML::Node& parent = n;
      const YAML::Node child = parent[k];
      if (!child.IsDefined()) return false;
      n.reset(child);
    }
    return true;
  };
  std::vector<std::string> lost;
  if (has({"queue", "database_path"})) lost.emplace_back("queue.database_path");
  // An agent file nests the path as local_server.unix.path, while the init document expects
  // local_server.unix_path, so the nested form would otherwise have no effect on the socket.
  if (has({"local_server", "unix", "path"})) lost.emplace_back("local_server.unix.path");
  if (lost.empty()) return;
  // The init document cannot set the queue file, so this is the agent's default; the constant
  // stands in when the member is empty, so the warning names an actual path.
  const std::string queueFile = cfg.Agent.Queue.DatabasePath.empty() ? std::string(config::DefaultQueueDatabasePath)
                                                                     : cfg.Agent.Queue.DatabasePath;
  platform::log::Printf(
      "[Config] Warning: {} is read as an init document, which does not set {}: init mode uses the queue file {} "
      "and the socket {} (set local_server.unix_path for the socket)",
      path, fmt::join(lost, " or "), queueFile, cfg.Server.UnixPath);
}

// Path checks come first, so a refused path is never opened; then the text is read, parsed and
// converted. Whether others may read a key in the file is not checked here: the search, the option
// loader and the reload do that by passing the result through Checked.
Result<InitConfig> LoadInitFile(std::string_view path, bool checkFolder) {
  const std::string cleaned = security::CleanPath(path);
  // Looks for two dots anywhere in the cleaned path, so a file name such as "a..b.yaml" is refused
  // as well.
  if (cleaned.find("..") != std::string::npos) return Fail("config file path cannot contain '..'");
  // A path from the command line meets the same folder rules as every other
  // configuration file, so an init file cannot be planted somewhere the
  // agent's own files may not live.
  if (checkFolder) {
    if (auto st = security::SecureConfigPath(cleaned); !st) {
      return Fail(platform::Wrap("invalid config file path", st.error()));
    }
  }
  auto text = ReadWholeFile(cleaned);
  if (!text) return Fail(platform::Wrap("failed to read config file", text.error()));
  auto doc = ParseInitConfigYAML(*text);
  if (!doc) return Fail(doc.error());
  auto cfg = doc->ToInitConfig();
  if (!cfg) return cfg;
  // Records the cleaned path and the folder rule used, so that a reload opens the same file under
  // the same rule.
  cfg->Source = InitConfigSource{cleaned, false, checkFolder};
  // Named once the file is the one init mode runs from; a file the search
  // passes over stays silent.
  try {
    // The parser returns only the filled struct, in which unknown keys have left no trace, so the
    // text is loaded again to get at its keys.
    const YAML::Node root = YAML::Load(*text);
    config::fields::WarnUnknownKeys<InitConfigYAML>(root, cleaned);
    NameAgentFileKeys(root, cleaned, *cfg);
  } catch (const YAML::Exception&) {
    // Parsed once already; nothing more to name.
  }
  return cfg;
}

// A file holding a real API key is refused when others may read it, as
// normal mode refuses it.
Result<InitConfig> Checked(std::string_view path, Result<InitConfig> loaded) {
  // A load error passes through unchanged and the file's permissions are then not looked at.
  if (!loaded) return loaded;
  if (auto st = config::CheckConfigFileSecrecy(path); !st) return Fail(st.error());
  return loaded;
}

}  // namespace

Result<InitConfig> LoadInitConfigFromFile(std::string_view path) { return LoadInitFile(path, true); }

// System files come first, then the user's, then the working folder's, and the first that loads
// wins. That makes eight paths with HOME set and six without.
std::vector<std::string> GetDefaultInitConfigPaths() {
  std::vector<std::string> paths = {
      "/etc/vembrio-agent/init.yaml",
      "/etc/vembrio-agent/agent-init.yaml",
      "/etc/vembrio-agent/agent.yaml",
  };
  if (std::string home = Env("HOME"); !home.empty()) {
    // Drops one trailing slash, so "/home/u/" gives "/home/u/.config/vembrio-agent/init.yaml"
    // without a double slash; a bare "/" is left alone.
    if (home.back() == '/' && home.size() > 1) home.pop_back();
    paths.push_back(home + "/.config/vembrio-agent/init.yaml");
    paths.push_back(home + "/.config/vembrio-agent/agent-init.yaml");
  }
  paths.insert(paths.end(), {"./init.yaml", "./agent-init.yaml", "./agent.yaml"});
  return paths;
}

Result<InitConfig> LoadInitConfigFromDefaultPaths() {
  for (const auto& path : GetDefaultInitConfigPaths()) {
    if (!FileExists(path)) continue;
    // The search list is fixed by the program, not taken from outside, so its
    // working-folder names ("./init.yaml") load although no configuration
    // folder holds them.
    auto cfg = LoadInitFile(path, false);
    // Only a failed load moves on to the next path. A refusal by Checked is returned at once, so a
    // file with an exposed key is not quietly replaced by a later one in the list.
    if (cfg) return Checked(path, std::move(cfg));
  }
  // LoadInitConfigForOption compares this exact text to tell "nothing found" from a refusal.
  // Change both together, or the fallback to an agent configuration file is no longer reached.
  return Fail("no valid init config file found in default paths");
}

// Copies the socket settings as they are, without the positive-value test of toServerConfig. Agent
// and Server then name the same socket, which CoreAgentConfig resolves later. Source stays empty,
// so a caller that wants reloads to work has to fill it.
InitConfig InitConfigFromAgentConfig(const config::Config& agent) {
  InitConfig out;
  out.Agent = agent;
  const auto& ls = agent.LocalServer;
  out.Server.UnixPath = ls.Unix.Path;
  out.Server.MaxMessageSize = agent.GetMaxMessageSizeBytes();
  out.Server.ReadTimeout = ls.ReadTimeout;
  out.Server.WriteTimeout = ls.WriteTimeout;
  out.Server.MaxConnections = ls.MaxConnections;
  out.Server.PingInterval = Duration();
  out.Server.BufferSize = ls.BufferSize;
  out.Server.MaxBatchSize = ls.MaxBatchSize;
  out.Server.FlushInterval = ls.FlushInterval;
  out.ShutdownTimeout = DefaultShutdownTimeout;
  out.ZombieReaping = true;
  return out;
}

Result<InitConfig> LoadInitConfigForOption(std::string_view config_option) {
  // The default path needs no attempt of its own, as the search list contains it. When another
  // file fails as an init document its error is dropped, and it is tried as an agent file only
  // after the search has found nothing, so a loadable file from the list takes precedence over it.
  if (!config_option.empty() && config_option != DefaultAgentConfigPath) {
    auto cfg = LoadInitConfigFromFile(config_option);
    if (cfg) return Checked(config_option, std::move(cfg));
  }
  auto searched = LoadInitConfigFromDefaultPaths();
  // A refused file stops the search: it is the one init mode would run from.
  if (searched || searched.error().Message() != "no valid init config file found in default paths") return searched;
  auto agent = config::LoadConfig(config_option);
  if (!agent) return Fail(platform::Wrap("failed to load any configuration", agent.error()));
  InitConfig out = InitConfigFromAgentConfig(*agent);
  // AgentFile is true here, which makes a reload use config::LoadConfig instead of the init
  // document reader.
  out.Source = InitConfigSource{std::string(config_option), true, true};
  return Checked(config_option, std::move(out));
}

config::Config CoreAgentConfig(const InitConfig& cfg) {
  config::Config agent = cfg.Agent;
  // Clears the path only on an exact match. If both name "/run/a.sock" the core's is emptied, so
  // that two servers do not claim one socket; a different agent path is kept.
  if (agent.LocalServer.Unix.Path == cfg.Server.UnixPath) agent.LocalServer.Unix.Path.clear();
  return agent;
}

Result<config::Config> ReloadCoreAgentConfig(const InitConfig& cfg) {
  const InitConfigSource& src = cfg.Source;
  if (src.Path.empty()) return Fail("configuration was not read from a file");
  // Called on the spot to pick the reader the start used; both branches then meet the same secrecy
  // check below. An error leaves through the result, and `cfg` itself is never changed.
  auto again = [&]() -> Result<InitConfig> {
    if (!src.AgentFile) return LoadInitFile(src.Path, src.CheckFolder);
    auto agent = config::LoadConfig(src.Path);
    if (!agent) return Fail(agent.error());
    return InitConfigFromAgentConfig(*agent);
  }();
  auto checked = Checked(src.Path, std::move(again));
  if (!checked) return Fail(checked.error());
  // The init system's server keeps the socket it was started on.
  checked->Server.UnixPath = cfg.Server.UnixPath;
  // With the running server's path put back, the comparison in CoreAgentConfig is made against the
  // socket in use. If the edited file now names another socket for the agent, the core keeps that
  // one.
  return CoreAgentConfig(*checked);
}

}  // namespace vembrio::init
