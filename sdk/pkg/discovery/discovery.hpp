// Endpoint discovery: where the ingest service of this API key lives.
//
// DiscoverEndpoints first tries the regional static document when the API
// key carries a region prefix (no authorisation sent), then asks
// "<base>/api/discovery" and each fallback address with the bearer key,
// and returns the first usable answer. A reply that names no ingest base
// address counts as a failed attempt, so a found endpoint always has a
// non-empty BaseURL.
//
// A DiscoveryClient holds only values fixed at construction; its methods
// may be called from several threads. It keeps no state between calls, so a
// failed discovery can simply be repeated.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/duration.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/http.hpp"
#include "sdk/pkg/discovery/settings.hpp"

namespace vembrio::sdk::discovery {

using platform::Result;

struct RateLimitInfo {
  int64_t RequestsPerMinute = 0;  // "requests_per_minute"
  int64_t BurstLimit = 0;         // "burst_limit"
  int64_t WindowSize = 0;         // "window_size"
};

struct EndpointInfo {
  std::string BaseURL;                          // "base_url"
  std::string Region;                           // "region", omitted when empty
  std::vector<std::string> Capabilities;        // "capabilities", omitted when empty
  std::optional<RateLimitInfo> RateLimit;       // "rate_limit", never filled by discovery
  std::map<std::string, std::string> Metadata;  // "metadata": where the answer came from

  // Plain concatenation: a BaseURL ending in "/" gives a double slash.
  std::string GetIngestURL() const;
  std::string GetHandshakeURL() const;
  std::string GetHealthURL() const;
};

// Compact JSON with the keys above.
std::string ToJson(const EndpointInfo& info);

struct DiscoveryConfig {
  std::string APIKey;
  // Used only when HTTPClient is null, for the client made here.
  platform::Duration Timeout;
  // Shared with the caller's other backend requests; null = make one.
  std::shared_ptr<platform::HttpClient> HTTPClient;

  // Built-in addresses; override for tests or private deployments.
  std::string BaseURL = std::string(DefaultServiceURL);
  std::vector<std::string> FallbackURLs{std::begin(DefaultFallbackDiscoveryURLs),
                                        std::end(DefaultFallbackDiscoveryURLs)};
  std::string StaticURLPattern = std::string(DefaultStaticDiscoveryPattern);
};

// Region prefixes of API keys, in the order they are tried.
inline constexpr std::string_view ValidRegionPrefixes[] = {"eu-", "us-", "ca-", "au-", "ap-"};

// (region, key without the prefix); region "" and the key unchanged when no
// prefix matches.
std::pair<std::string, std::string> ExtractRegionFromKey(std::string_view key);

// The regional static document address for `region`.
std::string StaticDiscoveryURL(std::string_view pattern, std::string_view region);

// The reply decoders of the two discovery kinds, for a 200 reply's body from
// `url`. A found endpoint always has a non-empty BaseURL.
Result<EndpointInfo> DecodeStaticDiscoveryReply(std::string_view body, std::string_view url);
Result<EndpointInfo> DecodeDiscoveryReply(std::string_view body, std::string_view url);

class DiscoveryClient {
 public:
  explicit DiscoveryClient(DiscoveryConfig config);

  // `identifier` is accepted for callers that have one and is not used.
  // `ctx` bounds every request. On failure of every address the error is
  // "all discovery URLs failed, last error: <last attempt's error>".
  Result<EndpointInfo> DiscoverEndpoints(const platform::Context& ctx, std::string_view identifier = {}) const;

  // An endpoint with only this base address (a configured server URL).
  EndpointInfo SetCustomEndpoint(std::string_view baseURL) const;

  const std::string& BaseURL() const { return baseURL_; }

 private:
  Result<EndpointInfo> tryStatic(const platform::Context& ctx, std::string_view region) const;
  Result<EndpointInfo> tryDiscoveryURL(const platform::Context& ctx, const std::string& url) const;
  platform::HttpRequest newRequest(const std::string& url) const;

  std::shared_ptr<platform::HttpClient> httpClient_;
  std::string apiKey_;
  std::string baseURL_;
  std::vector<std::string> fallbackURLs_;
  std::string staticPattern_;
  // Applied per request when the shared client has no time-out of its own,
  // so other users of that client keep theirs.
  std::optional<platform::Duration> timeout_;
};

std::unique_ptr<DiscoveryClient> NewDiscoveryClient(DiscoveryConfig config);

}  // namespace vembrio::sdk::discovery
