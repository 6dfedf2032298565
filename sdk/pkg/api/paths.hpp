// The backend's request paths. Every backend address the kit and the agent
// use is a base address followed by one of these; keeping them in one table
// means a path moves in one place only.
//
// Plain constants: safe to read from any thread.
#pragma once

#include <string_view>

#include "agent/shared/platform/error.hpp"

namespace vembrio::sdk::api {

struct Paths {
  std::string_view IngestPath;
  std::string_view BatchPath;
  std::string_view VersionPath;
  std::string_view HealthPath;
  std::string_view HandshakeBasePath;
  std::string_view HandshakeInitSuffix;
  std::string_view HandshakeCompleteSuffix;
};

extern const Paths DefaultPaths;

// Registration lives at the root of the service address, outside the
// ingest base, so it is not part of Paths.
inline constexpr std::string_view RegisterPath = "/api/v1/agent/register";
inline constexpr std::string_view HelloPath = "/api/v1/agent/hello";
inline constexpr std::string_view DiscoveryPath = "/api/discovery";

// Only absolute http(s) addresses with a host and no blanks or control
// characters are worth sending a request to.
platform::Status ValidateURL(std::string_view url);

}  // namespace vembrio::sdk::api
