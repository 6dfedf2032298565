/*
 * Finds the ingest address for an API key by fetching JSON documents and decoding them into an
 * EndpointInfo. DiscoverEndpoints drives the flow: a key with a region prefix first goes through
 * tryStatic, then tryDiscoveryURL asks the base address and the fallbacks in order until one
 * answers usefully. Both validate the address, send a request from newRequest, demand status 200
 * and pass the body to their own decoder. Failures travel as Result values, so one bad reply just
 * moves the search on.
 */
#include "sdk/pkg/discovery/discovery.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "agent/shared/platform/json.hpp"
#include "sdk/pkg/api/paths.hpp"

namespace vembrio::sdk::discovery {
namespace {

namespace json = boost::json;
using platform::Error;
using platform::Fail;
using platform::Status;

// Reply decoding follows the usual record rules: keys match without regard
// to case, unknown keys are ignored, null leaves a field empty, and a value
// of the wrong type makes the whole record unreadable.
Status ReadString(const json::object& obj, std::string_view key, std::string& out) {
  const json::value* v = platform::FindField(obj, key);
  // A missing or null field succeeds without touching out, so the caller's initial value stays, an
  // empty string in this code.
  if (v == nullptr || v->is_null()) return platform::Ok();
  if (!v->is_string()) return Fail(platform::Errorf("field {}: expected a string", key));
  out = std::string(v->get_string());
  return platform::Ok();
}

Status ReadStringList(const json::object& obj, std::string_view key, std::vector<std::string>& out) {
  const json::value* v = platform::FindField(obj, key);
  if (v == nullptr || v->is_null()) return platform::Ok();
  if (!v->is_array()) return Fail(platform::Errorf("field {}: expected a list of strings", key));
  out.clear();
  for (const json::value& item : v->get_array()) {
    // A bad item can leave out partly filled; the callers then return the error and drop the whole
    // record.
    if (!item.is_string()) return Fail(platform::Errorf("field {}: expected a list of strings", key));
    out.emplace_back(item.get_string());
  }
  return platform::Ok();
}

// A document that is JSON null decodes to an empty record, as a missing
// object would; anything but an object or null is unreadable.
Result<const json::object*> AsRecord(const json::value& v) {
  // Static because the caller gets a pointer to it. For a real object the pointer leads into v
  // instead, so the parsed document must outlive its use.
  static const json::object kEmpty;
  if (v.is_null()) return &kEmpty;
  if (!v.is_object()) return Fail("expected a JSON object");
  return &v.get_object();
}

// The reply shape with its fields at the top level. DecodeDiscoveryReply takes IngestorURL as the
// base address and keeps BackendURL only as metadata.
struct FlatReply {
  std::string DataResidency, BackendURL, IngestorURL, Environment;
  std::vector<std::string> Features;
};

Result<FlatReply> DecodeFlat(const json::value& doc) {
  auto obj = AsRecord(doc);
  if (!obj) return Fail(obj.error());
  FlatReply r;
  // All reads run, left to right, while the list is built; the loop then reports the first error
  // in that order. Absent fields are no error, so a document of a different shape decodes to an
  // empty record.
  for (auto st : {ReadString(**obj, "data_residency", r.DataResidency), ReadString(**obj, "backend_url", r.BackendURL),
                  ReadString(**obj, "ingestor_url", r.IngestorURL), ReadString(**obj, "environment", r.Environment),
                  ReadStringList(**obj, "features", r.Features)}) {
    if (!st) return Fail(st.error());
  }
  return r;
}

// The reply shape that nests its fields in a "data" object.
struct WrappedData {
  std::string BaseURL, Region;
  std::vector<std::string> Capabilities;
};

// nullopt data: the reply had no "data" object (absent or null).
Result<std::optional<WrappedData>> DecodeWrapped(const json::value& doc) {
  auto obj = AsRecord(doc);
  if (!obj) return Fail(obj.error());
  // These two values are discarded after reading. Only their types matter: a "status" that is a
  // number, for example, makes the record unreadable.
  std::string status, message;
  for (auto st : {ReadString(**obj, "status", status), ReadString(**obj, "message", message)}) {
    if (!st) return Fail(st.error());
  }
  const json::value* data = platform::FindField(**obj, "data");
  // An empty optional is a success that says "not this shape", which the caller tells apart from a
  // decoding error.
  if (data == nullptr || data->is_null()) return std::optional<WrappedData>();
  if (!data->is_object()) return Fail("field data: expected an object");
  WrappedData d;
  const json::object& dobj = data->get_object();
  for (auto st : {ReadString(dobj, "base_url", d.BaseURL), ReadString(dobj, "region", d.Region),
                  ReadStringList(dobj, "capabilities", d.Capabilities)}) {
    if (!st) return Fail(st.error());
  }
  return std::optional<WrappedData>(std::move(d));
}

}  // namespace

std::string EndpointInfo::GetIngestURL() const { return BaseURL + std::string(api::DefaultPaths.IngestPath); }
std::string EndpointInfo::GetHandshakeURL() const {
  // Only the common base path is added; the init and complete suffixes of the path table are not
  // part of this address.
  return BaseURL + std::string(api::DefaultPaths.HandshakeBasePath);
}
std::string EndpointInfo::GetHealthURL() const { return BaseURL + std::string(api::DefaultPaths.HealthPath); }

std::string ToJson(const EndpointInfo& info) {
  std::string out;
  platform::JsonWriter w(out);
  w.BeginObject();
  // Written even when empty, unlike the fields below, which are left out when they hold nothing.
  w.Field("base_url", info.BaseURL);
  if (!info.Region.empty()) w.Field("region", info.Region);
  if (!info.Capabilities.empty()) {
    w.Key("capabilities");
    w.BeginArray();
    for (const auto& c : info.Capabilities) w.String(c);
    w.EndArray();
  }
  // Presence decides here, not the values: a set RateLimit writes all three numbers even if they
  // are 0.
  if (info.RateLimit) {
    w.Key("rate_limit");
    w.BeginObject();
    w.Field("requests_per_minute", info.RateLimit->RequestsPerMinute);
    w.Field("burst_limit", info.RateLimit->BurstLimit);
    w.Field("window_size", info.RateLimit->WindowSize);
    w.EndObject();
  }
  if (!info.Metadata.empty()) {
    w.Key("metadata");
    w.StringMap(info.Metadata);
  }
  w.EndObject();
  return out;
}

std::pair<std::string, std::string> ExtractRegionFromKey(std::string_view key) {
  for (std::string_view prefix : ValidRegionPrefixes) {
    if (key.starts_with(prefix)) {
      // The region drops the prefix's hyphen and the key drops the whole prefix, so "eu-abc" gives
      // ("eu", "abc"). The match is case-sensitive, so "EU-abc" comes back whole with an empty
      // region.
      return {std::string(prefix.substr(0, prefix.size() - 1)), std::string(key.substr(prefix.size()))};
    }
  }
  return {"", std::string(key)};
}

std::string StaticDiscoveryURL(std::string_view pattern, std::string_view region) {
  std::string out(pattern);
  constexpr std::string_view kToken = "{region}";
  // The search resumes after the inserted text, so a region that itself contained the token would
  // not be expanded again and the loop ends. With "a{region}b{region}" and "eu", the first match
  // at 1 is replaced and the search continues from 3.
  for (size_t pos = out.find(kToken); pos != std::string::npos; pos = out.find(kToken, pos + region.size())) {
    out.replace(pos, kToken.size(), region);
  }
  return out;
}

DiscoveryClient::DiscoveryClient(DiscoveryConfig config)
    : httpClient_(std::move(config.HTTPClient)),
      apiKey_(std::move(config.APIKey)),
      baseURL_(std::move(config.BaseURL)),
      fallbackURLs_(std::move(config.FallbackURLs)),
      staticPattern_(std::move(config.StaticURLPattern)) {
  // Tests the member, not config.HTTPClient, which the initialiser list has already moved from. A
  // client passed in keeps its own options and config.Timeout is ignored.
  if (!httpClient_) {
    platform::HttpClientOptions opts;
    opts.timeout = config.Timeout;
    httpClient_ = std::make_shared<platform::HttpClient>(opts);
  }
  // Runs after the client is settled, so it covers one passed in and one made above. A zero client
  // time-out gives each discovery request 10 seconds; otherwise timeout_ stays unset.
  if (httpClient_->Options().timeout.Nanoseconds() == 0) timeout_ = std::chrono::seconds(10);
}

std::unique_ptr<DiscoveryClient> NewDiscoveryClient(DiscoveryConfig config) {
  return std::make_unique<DiscoveryClient>(std::move(config));
}

// Makes no request and does not check the address; the other fields stay empty.
EndpointInfo DiscoveryClient::SetCustomEndpoint(std::string_view baseURL) const {
  EndpointInfo info;
  info.BaseURL = std::string(baseURL);
  return info;
}

// Carries no credentials, because the regional static request is sent exactly as built here. The
// bearer header is added in tryDiscoveryURL alone. The size cap applies to both kinds of request.
platform::HttpRequest DiscoveryClient::newRequest(const std::string& url) const {
  platform::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"Accept", "application/json"}, {"User-Agent", std::string(DiscoveryUserAgent)}};
  req.max_response_bytes = MaxDiscoveryResponseBytes;
  req.timeout = timeout_;
  return req;
}

Result<EndpointInfo> DiscoveryClient::DiscoverEndpoints(const platform::Context& ctx, std::string_view) const {
  // Only the region is used. Later requests send apiKey_ in full, prefix included, not the
  // stripped rest.
  auto [region, rest] = ExtractRegionFromKey(apiKey_);
  if (!region.empty()) {
    // A missing or broken regional document only means the generic
    // addresses are asked; its error is not worth more than that.
    if (auto found = tryStatic(ctx, region)) return found;
  }
  std::vector<std::string> urls;
  urls.reserve(1 + fallbackURLs_.size());
  // The configured service comes first and gets the discovery path appended; the fallbacks are
  // complete addresses and are used as they are.
  urls.push_back(baseURL_ + std::string(api::DiscoveryPath));
  urls.insert(urls.end(), fallbackURLs_.begin(), fallbackURLs_.end());

  std::optional<Error> last;
  for (const std::string& url : urls) {
    auto found = tryDiscoveryURL(ctx, url);
    if (found) return found;
    last = found.error();
  }
  // urls holds at least the base address, so one attempt has been made and last is set whenever
  // the loop ends without returning. Errors of earlier attempts are overwritten.
  return Fail(platform::Wrap("all discovery URLs failed, last error", *last));
}

// Expects the addresses inside an "endpoints" object, and the ingestor address there becomes
// BaseURL. Missing optional strings end up as empty metadata values.
Result<EndpointInfo> DecodeStaticDiscoveryReply(std::string_view body, std::string_view url) {
  auto doc = platform::ParseJson(body);
  if (!doc) return Fail(platform::Wrap("failed to parse static discovery response", doc.error()));
  auto obj = AsRecord(*doc);
  if (!obj) return Fail(platform::Wrap("failed to parse static discovery response", obj.error()));

  std::string version, doc_region, updated_at, backend, ingestor, dashboard;
  // Reads are collected and judged together below, so the first bad field in this order is the one
  // reported. version and updated_at are checked for type and then dropped.
  std::vector<Status> checks = {ReadString(**obj, "version", version), ReadString(**obj, "region", doc_region),
                                ReadString(**obj, "updated_at", updated_at)};
  const json::value* endpoints = platform::FindField(**obj, "endpoints");
  if (endpoints != nullptr && !endpoints->is_null()) {
    if (!endpoints->is_object()) {
      checks.push_back(Fail("field endpoints: expected an object"));
    } else {
      const json::object& e = endpoints->get_object();
      checks.push_back(ReadString(e, "backend_url", backend));
      checks.push_back(ReadString(e, "ingestor_url", ingestor));
      checks.push_back(ReadString(e, "dashboard_url", dashboard));
    }
  }
  for (const auto& st : checks) {
    if (!st) return Fail(platform::Wrap("failed to parse static discovery response", st.error()));
  }
  // Also catches an absent or null "endpoints", since ingestor then keeps its initial empty value.
  if (ingestor.empty()) return Fail("static discovery response missing ingestor_url");

  EndpointInfo info;
  info.BaseURL = std::move(ingestor);
  info.Region = std::move(doc_region);
  info.Metadata = {{"discovery", "static"},
                   {"backend_url", std::move(backend)},
                   {"dashboard_url", std::move(dashboard)},
                   {"discovery_url", std::string(url)}};
  return info;
}

Result<EndpointInfo> DecodeDiscoveryReply(std::string_view body, std::string_view url) {
  auto doc = platform::ParseJson(body);
  if (doc) {
    // A flat decoding error is not reported, because the same document may still be a valid
    // wrapped reply.
    if (auto flat = DecodeFlat(*doc)) {
      if (!flat->IngestorURL.empty()) {
        EndpointInfo info;
        info.BaseURL = std::move(flat->IngestorURL);
        info.Region = std::move(flat->DataResidency);
        info.Capabilities = std::move(flat->Features);
        info.Metadata = {{"backend_url", std::move(flat->BackendURL)},
                         {"environment", std::move(flat->Environment)},
                         {"discovery_url", std::string(url)}};
        return info;
      }
      // A backend address without an ingestor address marks the reply as flat but incomplete. It
      // fails here with a precise reason, and the wrapped shape is not tried.
      if (!flat->BackendURL.empty()) return Fail("discovery response missing ingestor_url");
    }
    if (auto wrapped = DecodeWrapped(*doc); wrapped && wrapped->has_value()) {
      WrappedData& d = **wrapped;
      // A found endpoint without an address would leave the agent with no
      // backend for good; let the next address have its turn instead.
      if (d.BaseURL.empty()) return Fail("discovery response missing base_url");
      EndpointInfo info;
      info.BaseURL = std::move(d.BaseURL);
      info.Region = std::move(d.Region);
      info.Capabilities = std::move(d.Capabilities);
      return info;
    }
  }
  // Reached for invalid JSON and for documents that match neither shape. The body goes into the
  // error text unchanged.
  return Fail(platform::Errorf("failed to parse discovery response: {}", body));
}

Result<EndpointInfo> DiscoveryClient::tryStatic(const platform::Context& ctx, std::string_view region) const {
  std::string url = StaticDiscoveryURL(staticPattern_, region);
  // The check follows substitution, so it sees the final address, region included.
  if (auto st = api::ValidateURL(url); !st) return Fail(platform::Wrap("failed to create static discovery request", st.error()));
  auto resp = httpClient_->Do(newRequest(url), ctx);
  if (!resp) return Fail(platform::Wrap("static discovery request failed", resp.error()));
  // Only 200 counts; other success codes such as 204 are failures too. DiscoverEndpoints drops
  // this error and moves on to the generic addresses.
  if (resp->status != 200) {
    return Fail(platform::Errorf("static discovery returned status {}: {}", resp->status, resp->body));
  }
  return DecodeStaticDiscoveryReply(resp->body, url);
}

Result<EndpointInfo> DiscoveryClient::tryDiscoveryURL(const platform::Context& ctx, const std::string& url) const {
  if (auto st = api::ValidateURL(url); !st) return Fail(platform::Wrap("failed to create discovery request", st.error()));
  platform::HttpRequest req = newRequest(url);
  // Added to this request's own copy of the headers, so the key goes to the generic and fallback
  // addresses but not to the static document's host.
  req.headers.insert(req.headers.begin(), {"Authorization", "Bearer " + apiKey_});
  auto resp = httpClient_->Do(req, ctx);
  if (!resp) return Fail(platform::Wrap("failed to send discovery request", resp.error()));
  if (resp->status != 200) {
    return Fail(platform::Errorf("discovery request failed with status {}: {}", resp->status, resp->body));
  }
  // url is passed along so that a flat reply can record in its metadata which address answered.
  return DecodeDiscoveryReply(resp->body, url);
}

}  // namespace vembrio::sdk::discovery
