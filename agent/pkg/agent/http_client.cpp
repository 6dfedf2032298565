// The agent's one HTTP client and the proxy settings it is built with.
#include <cctype>
#include <memory>
#include <string>
#include <string_view>

#include "agent/pkg/agent/core.hpp"
#include "agent/shared/version/version.hpp"

namespace vembrio::agent {

namespace {

using namespace std::chrono_literals;

struct ProxyURL {
  std::string scheme;
  std::string user;
  std::string password;
  bool hasPassword = false;
  std::string rest;  // host[:port] and anything after it
};

// Parses "scheme://[user[:password]@]host[:port][/...]". Refuses what a
// proxy address can never be rather than guessing at it.
Result<ProxyURL> parseProxyURL(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == ' ') return platform::Fail("invalid control character or blank in URL");
  }
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return platform::Fail("missing protocol scheme");
  ProxyURL u;
  u.scheme = std::string(text.substr(0, sep));
  if (!std::isalpha(static_cast<unsigned char>(u.scheme.front()))) {
    return platform::Fail("first path segment in URL cannot contain colon");
  }
  for (unsigned char c : u.scheme) {
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return platform::Fail("invalid scheme");
  }
  std::string_view rest = text.substr(sep + 3);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    if (const size_t colon = info.find(':'); colon != std::string_view::npos) {
      u.user = std::string(info.substr(0, colon));
      u.password = std::string(info.substr(colon + 1));
      u.hasPassword = true;
    } else {
      u.user = std::string(info);
    }
    rest = rest.substr(at + 1);
    authority = authority.substr(at + 1);
  }
  if (authority.empty()) return platform::Fail("missing host");
  u.rest = std::string(rest);
  return u;
}

// The URL as it may be logged: a password never appears.
std::string redacted(const ProxyURL& u) {
  std::string out = u.scheme + "://";
  if (!u.user.empty() || u.hasPassword) {
    out += u.user;
    if (u.hasPassword) out += ":xxxxx";
    out += '@';
  }
  out += u.rest;
  return out;
}

}  // namespace

Result<std::shared_ptr<platform::HttpClient>> createHTTPClient(const config::Config& cfg,
                                                               const logger::LoggerPtr& log) {
  platform::HttpClientOptions o;
  o.timeout = cfg.GetHTTPTimeoutDuration() == platform::Duration{} ? platform::Duration(30s)
                                                                    : cfg.GetHTTPTimeoutDuration();
  o.connect_timeout = 10s;
  // All traffic goes to one backend host; ten kept connections cover the
  // worker, the probe and a retry in flight.
  o.max_idle_connections = 10;
  o.user_agent = std::string(version::UserAgent);

  if (cfg.IsProxyEnabled()) {
    auto parsed = parseProxyURL(cfg.Proxy.URL);
    if (!parsed) {
      log->Error("Invalid proxy URL: {}", parsed.error());
      return platform::Fail(platform::Wrap("invalid proxy URL", parsed.error()));
    }
    log->Info("Configuring HTTP proxy: {}", redacted(*parsed));
    o.proxy_url = cfg.Proxy.URL;
    if (parsed->hasPassword || !parsed->user.empty()) {
      o.proxy_username = parsed->user;
      o.proxy_password = parsed->password;
    }
    if (auto [user, password, has] = cfg.GetProxyCredentials(); has) {
      log->Debug("Adding proxy authentication for user: {}", user);
      o.proxy_username = user;
      o.proxy_password = password;
    }
  }
  return std::make_shared<platform::HttpClient>(std::move(o));
}

}  // namespace vembrio::agent
