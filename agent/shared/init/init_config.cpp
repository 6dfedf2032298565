#include "agent/shared/init/init_config.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <yaml-cpp/yaml.h>

#include "agent/shared/security/security.hpp"

namespace vembrio::init {

namespace {

using platform::Error;
using platform::Fail;

// Kind errors inside the document; caught at the parse boundary.
struct KindError {
  std::string message;
};

[[noreturn]] void Bad(const YAML::Node& n, std::string_view key, std::string_view what) {
  throw KindError{fmt::format("line {}: {}: {}", n.Mark().line + 1, key, what)};
}

// An absent key, an empty value and null all leave the field as it is.
bool Present(const YAML::Node& n) { return n.IsDefined() && !n.IsNull(); }

void ReadText(const YAML::Node& parent, const char* key, std::string& out) {
  const YAML::Node n = parent[key];
  if (!Present(n)) return;
  if (!n.IsScalar()) Bad(n, key, "expected text");
  out = n.Scalar();
}

void ReadInt(const YAML::Node& parent, const char* key, int64_t& out) {
  const YAML::Node n = parent[key];
  if (!Present(n)) return;
  if (!n.IsScalar()) Bad(n, key, "expected a whole number");
  try {
    out = n.as<int64_t>();
  } catch (const YAML::Exception&) {
    Bad(n, key, fmt::format("cannot use {:?} as a whole number", n.Scalar()));
  }
}

void ReadBool(const YAML::Node& parent, const char* key, bool& out) {
  const YAML::Node n = parent[key];
  if (!Present(n)) return;
  if (!n.IsScalar()) Bad(n, key, "expected yes or no");
  try {
    out = n.as<bool>();
  } catch (const YAML::Exception&) {
    Bad(n, key, fmt::format("cannot use {:?} as yes or no", n.Scalar()));
  }
}

bool LooksNumeric(std::string_view s) {
  if (s.empty()) return false;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i])) && s[i] != '.') return false;
  }
  return true;
}

void ReadDuration(const YAML::Node& parent, const char* key, Duration& out) {
  const YAML::Node n = parent[key];
  if (!Present(n)) return;
  if (!n.IsScalar()) Bad(n, key, "expected a duration");
  // An unquoted number is a number to YAML, not a duration: "5" has no unit
  // and would silently mean nanoseconds.
  if (n.Tag() == "?" && LooksNumeric(n.Scalar())) {
    Bad(n, key, fmt::format("cannot use number {} as a duration (a unit is required)", n.Scalar()));
  }
  auto d = platform::ParseDuration(n.Scalar());
  if (!d) Bad(n, key, d.error().Message());
  out = *d;
}

void ReadTextList(const YAML::Node& parent, const char* key, std::vector<std::string>& out) {
  const YAML::Node n = parent[key];
  if (!Present(n)) return;
  if (!n.IsSequence()) Bad(n, key, "expected a list of texts");
  for (const auto& item : n) {
    if (item.IsNull()) {
      out.emplace_back();
      continue;
    }
    if (!item.IsScalar()) Bad(item, key, "expected text in the list");
    out.push_back(item.Scalar());
  }
}

void ReadTextMap(const YAML::Node& parent, const char* key, std::map<std::string, std::string>& out) {
  const YAML::Node n = parent[key];
  if (!Present(n)) return;
  if (!n.IsMap()) Bad(n, key, "expected a map of texts");
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) Bad(kv.first, key, "expected a text key");
    std::string value;
    if (!kv.second.IsNull()) {
      if (!kv.second.IsScalar()) Bad(kv.second, key, "expected a text value");
      value = kv.second.Scalar();
    }
    out[kv.first.Scalar()] = std::move(value);
  }
}

// A section that is present must be a map; absent or null is an empty one.
YAML::Node Section(const YAML::Node& parent, const char* key) {
  const YAML::Node n = parent[key];
  if (!Present(n)) return YAML::Node(YAML::NodeType::Map);
  if (!n.IsMap()) Bad(n, key, "expected a section");
  return n;
}

PluginConfig ReadPlugin(const YAML::Node& n) {
  PluginConfig p;
  if (!Present(n)) return p;
  if (!n.IsMap()) Bad(n, "plugins", "expected a section per plugin");
  ReadText(n, "name", p.Name);
  ReadText(n, "binary", p.Binary);
  ReadTextList(n, "args", p.Args);
  ReadTextMap(n, "env", p.Env);
  ReadBool(n, "enabled", p.Enabled);
  ReadDuration(n, "restart_delay", p.RestartDelay);
  ReadInt(n, "max_restarts", p.MaxRestarts);
  const YAML::Node hc = Section(n, "health_check");
  ReadBool(hc, "enabled", p.HealthCheck.Enabled);
  ReadText(hc, "command", p.HealthCheck.Command);
  ReadDuration(hc, "interval", p.HealthCheck.Interval);
  ReadDuration(hc, "timeout", p.HealthCheck.Timeout);
  ReadDuration(hc, "start_period", p.HealthCheck.StartPeriod);
  ReadInt(hc, "retries", p.HealthCheck.Retries);
  return p;
}

InitConfigYAML ReadDocument(const YAML::Node& root) {
  InitConfigYAML doc;
  if (!Present(root)) return doc;
  if (!root.IsMap()) Bad(root, "document", "expected a map at the top level");
  ReadText(root, "name", doc.Name);
  ReadText(root, "version", doc.Version);
  ReadText(root, "api_key", doc.APIKey);
  ReadText(root, "server_url", doc.ServerURL);
  ReadText(root, "hostname", doc.Hostname);
  ReadText(root, "unix_socket", doc.UnixSocket);

  const YAML::Node agent = Section(root, "agent");
  ReadText(agent, "api_key", doc.Agent.APIKey);
  ReadText(agent, "server_url", doc.Agent.ServerURL);
  ReadText(agent, "hostname", doc.Agent.Hostname);
  ReadInt(agent, "batch_size", doc.Agent.BatchSize);
  ReadDuration(agent, "flush_interval", doc.Agent.FlushInterval);
  ReadInt(agent, "retry_attempts", doc.Agent.RetryAttempts);
  ReadDuration(agent, "retry_delay", doc.Agent.RetryDelay);
  ReadDuration(agent, "shutdown_timeout", doc.Agent.ShutdownTimeout);
  ReadText(agent, "public_key_fingerprint", doc.Agent.PublicKeyFingerprint);
  ReadText(agent, "fingerprint_mode", doc.Agent.FingerprintMode);
  const YAML::Node proxy = Section(agent, "proxy");
  ReadText(proxy, "url", doc.Agent.Proxy.URL);
  ReadText(proxy, "username", doc.Agent.Proxy.Username);
  ReadText(proxy, "password", doc.Agent.Proxy.Password);

  const YAML::Node ls = Section(root, "local_server");
  ReadText(ls, "unix_path", doc.LocalServer.UnixPath);
  ReadInt(ls, "max_message_size", doc.LocalServer.MaxMessageSize);
  ReadDuration(ls, "read_timeout", doc.LocalServer.ReadTimeout);
  ReadDuration(ls, "write_timeout", doc.LocalServer.WriteTimeout);
  ReadInt(ls, "max_connections", doc.LocalServer.MaxConnections);
  ReadDuration(ls, "ping_interval", doc.LocalServer.PingInterval);
  ReadInt(ls, "buffer_size", doc.LocalServer.BufferSize);
  ReadInt(ls, "max_batch_size", doc.LocalServer.MaxBatchSize);
  ReadDuration(ls, "flush_interval", doc.LocalServer.FlushInterval);

  const YAML::Node in = Section(root, "init");
  ReadDuration(in, "shutdown_timeout", doc.Init.ShutdownTimeout);
  ReadBool(in, "zombie_reaping", doc.Init.ZombieReaping);

  const YAML::Node plugins = root["plugins"];
  if (Present(plugins)) {
    if (!plugins.IsSequence()) Bad(plugins, "plugins", "expected a list");
    for (const auto& p : plugins) doc.Plugins.push_back(ReadPlugin(p));
  }
  return doc;
}

std::string FirstNonEmpty(std::initializer_list<std::string_view> choices) {
  for (auto c : choices) {
    if (!c.empty()) return std::string(c);
  }
  return {};
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return {};
  return buf;
}

bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::string reason = std::strerror(errno);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return Fail(platform::Errorf("open {}: {}", path, reason));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail(platform::Errorf("read {}: i/o error", path));
  return ss.str();
}

}  // namespace

config::Config InitConfigYAML::toAgentConfig() const {
  config::Config c;
  c.APIKey = FirstNonEmpty({Agent.APIKey, APIKey, Env("VEMBRIO_API_KEY")});
  c.ServerURL = FirstNonEmpty({Agent.ServerURL, ServerURL, Env("VEMBRIO_SERVER_URL")});
  c.Hostname = FirstNonEmpty({Agent.Hostname, Hostname, Env("VEMBRIO_HOSTNAME")});
  if (c.Hostname.empty()) c.Hostname = HostName();
  c.PublicKeyFingerprint = Agent.PublicKeyFingerprint;
  c.FingerprintMode = Agent.FingerprintMode;
  c.Batch.FlushInterval = Agent.FlushInterval == Duration() ? Duration(std::chrono::seconds(5)) : Agent.FlushInterval;
  c.Retry.MaxRetries = Agent.RetryAttempts == 0 ? 5 : static_cast<int>(Agent.RetryAttempts);
  c.Retry.InitialDelay = Agent.RetryDelay == Duration() ? Duration(std::chrono::seconds(1)) : Agent.RetryDelay;
  c.ShutdownTimeout = Agent.ShutdownTimeout == Duration() ? DefaultShutdownTimeout : Agent.ShutdownTimeout;
  if (!Agent.Proxy.URL.empty()) {
    c.Proxy.Enabled = true;
    c.Proxy.URL = Agent.Proxy.URL;
    c.Proxy.Username = Agent.Proxy.Username;
    c.Proxy.Password = Agent.Proxy.Password;
  }
  return c;
}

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
  if (LocalServer.PingInterval > zero) s.PingInterval = LocalServer.PingInterval;
  if (LocalServer.BufferSize > 0) s.BufferSize = LocalServer.BufferSize;
  if (LocalServer.MaxBatchSize > 0) s.MaxBatchSize = LocalServer.MaxBatchSize;
  if (LocalServer.FlushInterval > zero) s.FlushInterval = LocalServer.FlushInterval;
  return s;
}

Result<InitConfig> InitConfigYAML::ToInitConfig() const {
  InitConfig out;
  out.Agent = toAgentConfig();
  out.Server = toServerConfig();
  out.Plugins = Plugins;
  for (auto& p : out.Plugins) {
    if (p.RestartDelay == Duration()) p.RestartDelay = DefaultRestartDelay;
    if (p.MaxRestarts == 0) p.MaxRestarts = DefaultMaxRestarts;
  }
  out.ShutdownTimeout = Init.ShutdownTimeout == Duration() ? DefaultShutdownTimeout : Init.ShutdownTimeout;
  // Reaping cannot be switched off: as process 1 nobody else would collect
  // the orphans, and they would pile up as zombies.
  out.ZombieReaping = true;
  return out;
}

Result<InitConfigYAML> ParseInitConfigYAML(std::string_view text) {
  try {
    return ReadDocument(YAML::Load(std::string(text)));
  } catch (const KindError& e) {
    return Fail(Error(fmt::format("failed to parse YAML config: {}", e.message), Error(e.message)));
  } catch (const YAML::Exception& e) {
    return Fail(Error(fmt::format("failed to parse YAML config: {}", e.what()), Error(e.what())));
  } catch (const std::exception& e) {
    return Fail(Error(fmt::format("failed to parse YAML config: {}", e.what()), Error(e.what())));
  }
}

namespace {

Result<InitConfig> LoadInitFile(std::string_view path, bool checkFolder) {
  const std::string cleaned = security::CleanPath(path);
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
  return doc->ToInitConfig();
}

}  // namespace

Result<InitConfig> LoadInitConfigFromFile(std::string_view path) { return LoadInitFile(path, true); }

std::vector<std::string> GetDefaultInitConfigPaths() {
  std::vector<std::string> paths = {
      "/etc/vembrio-agent/init.yaml",
      "/etc/vembrio-agent/agent-init.yaml",
      "/etc/vembrio-agent/agent.yaml",
  };
  if (std::string home = Env("HOME"); !home.empty()) {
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
    if (cfg) return cfg;
  }
  return Fail("no valid init config file found in default paths");
}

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
  if (!config_option.empty() && config_option != DefaultAgentConfigPath) {
    if (auto cfg = LoadInitConfigFromFile(config_option)) return cfg;
  }
  if (auto cfg = LoadInitConfigFromDefaultPaths()) return cfg;
  auto agent = config::LoadConfig(config_option);
  if (!agent) return Fail(platform::Wrap("failed to load any configuration", agent.error()));
  return InitConfigFromAgentConfig(*agent);
}

}  // namespace vembrio::init
