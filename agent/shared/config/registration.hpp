// Registration of the agent with the backend service.
//
// EnsureRegistered gives the agent an identity the backend knows: without a
// stored identity (or with an empty UUID) it registers and stores the UUID it
// is given; with one it greets the backend ("hello") and refreshes the file;
// when the backend answers the hello with 404 it registers anew. Both requests
// go to fixed paths at the root of the service address, carry the API key in
// the JSON body only, and read at most MaxRegistrationResponseBytes of reply.
//
// A registration whose reply carries an empty UUID fails, and a hello reply
// with an empty UUID keeps the stored one, so the agent never runs, or stores
// an identity, without a UUID.
//
// A RegistrationManager may be used from one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/shared/config/identity.hpp"
#include "agent/shared/logger/logger.hpp"
#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/http.hpp"

namespace vembrio::config {

// Registration replies are small records; a longer body is refused.
inline constexpr int64_t MaxRegistrationResponseBytes = 1 << 20;
inline constexpr std::chrono::seconds RegistrationTimeout{30};

// The detail of the error a hello answered 404 returns ("agent UUID not
// found"); find it with err.As<NotFoundError>().
struct NotFoundError {
  std::string Message;
};

struct RegistrationRequest {
  std::string APIKey;       // "api_key"
  std::string Hostname;     // "hostname"
  std::string Environment;  // "environment"
  std::string Region;       // "region"
  std::optional<std::map<std::string, std::string>> Tags;  // "tags" (null when absent)
  std::string Version;      // "version"
  std::string OS;           // "os"
  std::string Arch;         // "arch"
};

struct HelloRequest {
  std::string AgentUUID;  // "agent_uuid", followed by the registration keys
  RegistrationRequest Registration;
};

// Also the hello reply. Only the UUID is used.
struct RegistrationResponse {
  std::string AgentUUID;   // "agent_uuid"
  int64_t PollInterval = 0;  // "poll_interval"
};
using HelloResponse = RegistrationResponse;

std::string MarshalRegistrationRequest(const RegistrationRequest& req);
std::string MarshalHelloRequest(const HelloRequest& req);
platform::Result<RegistrationResponse> ParseRegistrationResponse(std::string_view body);

// `serverURL` with its path replaced by `path` (query and fragment dropped).
// Errors: "failed to build endpoint URL: %w", around "invalid server URL: %w"
// when the address does not parse.
platform::Result<std::string> BuildEndpointURL(std::string_view serverURL, std::string_view path);

class RegistrationManager {
 public:
  // An empty `identityFile` means DefaultIdentityFile. `httpOptions` is for
  // tests; the default is a 30-second time-out with the proxy taken from the
  // environment and verified TLS.
  RegistrationManager(std::string apiKey, std::string serverURL, std::string identityFile,
                      platform::HttpClientOptions httpOptions = DefaultHttpOptions());

  // The context bounds both requests. Errors: "registration failed: %w",
  // "failed to save identity: %w", "hello request failed: %w".
  platform::Result<AgentIdentity> EnsureRegistered(const platform::Context& ctx);

  const IdentityManager& Identities() const { return identityManager_; }

  static platform::HttpClientOptions DefaultHttpOptions();

 private:
  platform::Result<AgentIdentity> registerAgent(const platform::Context& ctx);
  platform::Result<AgentIdentity> hello(const platform::Context& ctx, AgentIdentity identity);
  // POSTs `body` to `path` under the service address; the reply body of a
  // 200 answer, or the status otherwise.
  struct Reply {
    int status = 0;
    std::string body;
  };
  platform::Result<Reply> post(const platform::Context& ctx, std::string_view path, std::string body);

  std::string apiKey_;
  std::string serverURL_;
  std::unique_ptr<platform::HttpClient> httpClient_;
  IdentityManager identityManager_;
  logger::LoggerPtr log_;
};

}  // namespace vembrio::config
