/*
 * Gets the agent an identity that the backend accepts, by registering or by greeting with the
 * stored one. The entry point loads the identity file and picks one of two paths; each builds a
 * JSON body from the identity, sends it through one shared POST helper, parses the reply with one
 * shared parser and saves the outcome. The POST helper reports transport trouble as an error but
 * hands HTTP statuses back, since the two paths judge them differently. The hello path can turn
 * into a registration, but not the other way round, so a call sends at most two requests.
 */
#include "agent/shared/config/registration.hpp"

#include <curl/curl.h>

#include <fmt/format.h>

#include "agent/shared/platform/json.hpp"
#include "agent/shared/version/version.hpp"
#include "sdk/pkg/api/paths.hpp"

namespace vembrio::config {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

// Lets a unique_ptr own the URL handle, so that it is released on each early return.
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Writes the keys both requests share into an object the caller has already opened and will close.
// Sharing it keeps the key order of the two bodies the same. Absent tags become null, while an
// empty map becomes {}.
void WriteRegistrationFields(platform::JsonWriter& w, const RegistrationRequest& r) {
  w.Field("api_key", r.APIKey);
  w.Field("hostname", r.Hostname);
  w.Field("environment", r.Environment);
  w.Field("region", r.Region);
  w.Key("tags");
  if (r.Tags) {
    w.StringMap(*r.Tags);
  } else {
    w.Null();
  }
  w.Field("version", r.Version);
  w.Field("os", r.OS);
  w.Field("arch", r.Arch);
}

// The fields are filled by position and are nearly all strings, so a changed order in
// RegistrationRequest would still compile here and send values under the wrong keys.
RegistrationRequest RequestFor(const std::string& apiKey, const AgentIdentity& id) {
  return RegistrationRequest{apiKey, id.Hostname, id.Environment, id.Region, id.Tags, id.Version, id.OS, id.Arch};
}

}  // namespace

std::string MarshalRegistrationRequest(const RegistrationRequest& req) {
  std::string out;
  platform::JsonWriter w(out);
  w.BeginObject();
  WriteRegistrationFields(w, req);
  w.EndObject();
  return out;
}

std::string MarshalHelloRequest(const HelloRequest& req) {
  std::string out;
  platform::JsonWriter w(out);
  w.BeginObject();
  w.Field("agent_uuid", req.AgentUUID);
  WriteRegistrationFields(w, req.Registration);
  w.EndObject();
  return out;
}

// A missing or null key keeps its default, while a value of the wrong kind is an error naming the
// key: {"agent_uuid":7} fails, {"poll_interval":60} gives an empty UUID. Whether an empty UUID is
// acceptable is left to the callers, which decide differently.
Result<RegistrationResponse> ParseRegistrationResponse(std::string_view body) {
  auto doc = platform::ParseJson(body);
  if (!doc) return Fail(doc.error());
  const auto* obj = doc->if_object();
  if (obj == nullptr) return Fail("expected a JSON object");
  RegistrationResponse out;
  if (const auto* v = platform::FindField(*obj, "agent_uuid"); v != nullptr && !v->is_null()) {
    auto s = platform::GetString(*v);
    if (!s) return Fail(platform::Wrap("agent_uuid", s.error()));
    out.AgentUUID = std::move(*s);
  }
  if (const auto* v = platform::FindField(*obj, "poll_interval"); v != nullptr && !v->is_null()) {
    auto n = platform::GetStrictInt(*v);
    if (!n) return Fail(platform::Wrap("poll_interval", n.error()));
    out.PollInterval = *n;
  }
  // Only the kind of "config" is checked; its content is not kept.
  if (const auto* v = platform::FindField(*obj, "config"); v != nullptr && !v->is_null() && !v->is_object()) {
    return Fail("config: expected an object");
  }
  return out;
}

Result<std::string> BuildEndpointURL(std::string_view serverURL, std::string_view path) {
  std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  // curl_url returns null when it cannot allocate the handle.
  if (!url) return Fail(platform::Wrap("failed to build endpoint URL", Error("out of memory")));
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, std::string(serverURL).c_str(), 0); rc != CURLUE_OK) {
    return Fail(platform::Wrap("failed to build endpoint URL",
                               platform::Wrap("invalid server URL", Error(curl_url_strerror(rc)))));
  }
  // The registration paths are absolute: whatever path, query or fragment
  // the service address carries is replaced.
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_PATH, std::string(path).c_str(), 0);
  if (rc == CURLUE_OK) rc = curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0);
  if (rc == CURLUE_OK) rc = curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  if (rc != CURLUE_OK) return Fail(platform::Wrap("failed to build endpoint URL", Error(curl_url_strerror(rc))));
  char* text = nullptr;
  if (rc = curl_url_get(url.get(), CURLUPART_URL, &text, 0); rc != CURLUE_OK) {
    return Fail(platform::Wrap("failed to build endpoint URL", Error(curl_url_strerror(rc))));
  }
  // The text was allocated by libcurl and must be released with curl_free, so it is copied first.
  std::string out(text);
  curl_free(text);
  return out;
}

platform::HttpClientOptions RegistrationManager::DefaultHttpOptions() {
  platform::HttpClientOptions o;
  o.timeout = RegistrationTimeout;
  return o;
}

RegistrationManager::RegistrationManager(std::string apiKey, std::string serverURL, std::string identityFile,
                                         platform::HttpClientOptions httpOptions)
    : apiKey_(std::move(apiKey)),
      serverURL_(std::move(serverURL)),
      httpClient_(std::make_unique<platform::HttpClient>(std::move(httpOptions))),
      identityManager_(std::move(identityFile)),
      log_(logger::GetGlobalLogger()->WithPrefix("REGISTRATION")) {}

// An error means that no usable reply arrived. Any HTTP status counts as a reply, so the hello can
// tell 404 from the rest; the body is filled for 200 only, and an overlong error page is therefore
// reported by its status, not its size.
Result<RegistrationManager::Reply> RegistrationManager::post(const platform::Context& ctx, std::string_view path,
                                                             std::string body) {
  auto url = BuildEndpointURL(serverURL_, path);
  if (!url) return Fail(url.error());
  platform::HttpRequest req;
  req.method = "POST";
  req.url = std::move(*url);
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", std::string(version::UserAgent)}};
  req.body = std::move(body);
  // One byte over the cap tells a body at the cap from a longer one.
  req.max_response_bytes = MaxRegistrationResponseBytes + 1;
  auto resp = httpClient_->Do(req, ctx);
  if (!resp) return Fail(platform::Wrap("HTTP request failed", resp.error()));
  Reply reply{resp->status, {}};
  if (resp->status == 200) {
    // With the cap at 1048576 bytes the client may read 1048577: a body of exactly 1048576 passes,
    // one byte more is refused.
    if (resp->truncated || static_cast<int64_t>(resp->body.size()) > MaxRegistrationResponseBytes) {
      return Fail(platform::Wrap("failed to parse response",
                                 platform::Errorf("reply body exceeds {} bytes", MaxRegistrationResponseBytes)));
    }
    reply.body = std::move(resp->body);
  }
  return reply;
}

Result<AgentIdentity> RegistrationManager::EnsureRegistered(const platform::Context& ctx) {
  log_->Debug("Ensuring agent registration");
  auto stored = identityManager_.LoadIdentity();
  // Any failure to load leads to a registration, whether the file is missing or does not parse,
  // just as an empty UUID does.
  if (!stored || stored->UUID.empty()) {
    log_->Info("No existing identity found, registering new agent");
    return registerAgent(ctx);
  }
  log_->Debug("Found existing identity: {}", stored->UUID);
  return hello(ctx, std::move(*stored));
}

// Starts from a fresh identity, so tags of an earlier one are not carried over. The UUID is set
// and the file written only after the reply has passed all checks; a refused reply leaves an
// existing file as it was. A failed save fails the call, because the next start would not find the
// new UUID.
Result<AgentIdentity> RegistrationManager::registerAgent(const platform::Context& ctx) {
  log_->Info("Registering new agent");
  AgentIdentity identity = identityManager_.CreateIdentity();
  identity.Version = std::string(version::Version);

  // The lambda gives its several failures one exit, where the common prefix is added once.
  auto exchange = [&]() -> Result<RegistrationResponse> {
    auto reply = post(ctx, sdk::api::RegisterPath, MarshalRegistrationRequest(RequestFor(apiKey_, identity)));
    if (!reply) return Fail(reply.error());
    if (reply->status != 200) return Fail(platform::Errorf("registration failed with status {}", reply->status));
    auto parsed = ParseRegistrationResponse(reply->body);
    if (!parsed) return Fail(platform::Wrap("failed to parse response", parsed.error()));
    // Storing an empty UUID would make every later start register anew.
    if (parsed->AgentUUID.empty()) return Fail("backend returned an empty agent UUID");
    return parsed;
  };
  auto resp = exchange();
  if (!resp) return Fail(platform::Wrap("registration failed", resp.error()));

  identity.UUID = resp->AgentUUID;
  identity.RegisteredAt = platform::Now();
  identity.LastUpdated = identity.RegisteredAt;
  if (auto st = identityManager_.SaveIdentity(identity); !st) {
    return Fail(platform::Wrap("failed to save identity", st.error()));
  }
  log_->Info("Agent registered successfully with UUID: {}", identity.UUID);
  return identity;
}

// Works on its own copy of the identity. It is refreshed before the request is built, so the
// backend sees the current host data and program version, while the stored tags and registration
// time are kept.
Result<AgentIdentity> RegistrationManager::hello(const platform::Context& ctx, AgentIdentity identity) {
  log_->Debug("Sending hello for existing agent: {}", identity.UUID);
  identityManager_.UpdateIdentity(identity);
  identity.Version = std::string(version::Version);

  auto exchange = [&]() -> Result<HelloResponse> {
    auto reply = post(ctx, sdk::api::HelloPath,
                      MarshalHelloRequest(HelloRequest{identity.UUID, RequestFor(apiKey_, identity)}));
    if (!reply) return Fail(reply.error());
    if (reply->status == 404) {
      // The typed detail lets the code below recognize a 404 without comparing message text.
      return Fail(Error::WithDetail("agent UUID not found", NotFoundError{"agent UUID not found"}));
    }
    if (reply->status != 200) return Fail(platform::Errorf("hello failed with status {}", reply->status));
    auto parsed = ParseRegistrationResponse(reply->body);
    if (!parsed) return Fail(platform::Wrap("failed to parse response", parsed.error()));
    return parsed;
  };
  auto resp = exchange();
  if (!resp) {
    if (resp.error().As<NotFoundError>() != nullptr) {
      log_->Warn("Agent UUID rejected by backend, re-registering");
      // Registration does not send a hello in turn, so a backend that keeps answering 404 cannot
      // cause a loop.
      return registerAgent(ctx);
    }
    return Fail(platform::Wrap("hello request failed", resp.error()));
  }

  if (resp->AgentUUID.empty()) {
    // An acknowledged hello without a UUID changes nothing; taking it would
    // leave the agent without an identity until its next registration.
    log_->Warn("Backend returned an empty agent UUID, keeping {}", identity.UUID);
  } else if (resp->AgentUUID != identity.UUID) {
    log_->Warn("Backend changed agent UUID from {} to {}", identity.UUID, resp->AgentUUID);
    identity.UUID = resp->AgentUUID;
  }
  // A failed save is only logged here: the backend has accepted the agent, and the identity in
  // memory is complete for this run.
  if (auto st = identityManager_.SaveIdentity(identity); !st) {
    log_->Error("Failed to save updated identity: {}", st.error());
  }
  log_->Debug("Hello successful for agent: {}", identity.UUID);
  return identity;
}

}  // namespace vembrio::config
