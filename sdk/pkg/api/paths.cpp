/*
 * Holds the path table that request addresses are built from, and a cheap textual check that
 * rejects an unusable address before any request is made.
 */
#include "sdk/pkg/api/paths.hpp"

namespace vembrio::sdk::api {

const Paths DefaultPaths{
    .IngestPath = "/v1/ingest",
    .BatchPath = "/v1/batch",
    .VersionPath = "/info",
    .HealthPath = "/health",
    .HandshakeBasePath = "/v1/handshake",
    .HandshakeInitSuffix = "/init",
    .HandshakeCompleteSuffix = "/complete",
};

}  // namespace vembrio::sdk::api

namespace vembrio::sdk::api {

platform::Status ValidateURL(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return platform::Fail(platform::Errorf("unsupported URL {:?}", std::string(url)));
  }
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') {
    return platform::Fail(platform::Errorf("missing host in URL {:?}", std::string(url)));
  }
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      return platform::Fail(platform::Errorf("invalid control character or space in URL {:?}", std::string(url)));
    }
  }
  return platform::Ok();
}

}  // namespace vembrio::sdk::api
