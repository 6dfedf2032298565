// Built-in backend addresses of the client kit. They are the defaults of
// DiscoveryConfig; tests and private deployments pass their own.
#pragma once

#include <cstdint>
#include <string_view>

namespace vembrio::sdk::discovery {

// The backend service's HTTPS base address: the discovery base and the only
// address registration uses.
inline constexpr std::string_view DefaultServiceURL = "https://api.vembrio.io";

// Asked after the client's own base, in this order.
inline constexpr std::string_view DefaultFallbackDiscoveryURLs[] = {
    "https://api.vembrio.io/api/discovery",
    "https://eu.api.vembrio.io/api/discovery",
    "https://us.api.vembrio.io/api/discovery",
};

// The regional static discovery document; "{region}" is replaced by the
// region code taken from the API key ("eu", "us", ...).
inline constexpr std::string_view DefaultStaticDiscoveryPattern = "https://{region}.discovery.vembrio.io";

inline constexpr std::string_view DiscoveryUserAgent = "vembrio-kit/3.0.0";

// Discovery replies are small; anything longer is cut here before parsing.
inline constexpr int64_t MaxDiscoveryResponseBytes = 65536;

}  // namespace vembrio::sdk::discovery
