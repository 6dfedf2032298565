/*
 * Runs DiscoveryClient against a local HTTP server and checks which addresses it asks, in what
 * order, and what EndpointInfo it builds from the replies. DiscoveryServer plays both the regional
 * document host and the discovery addresses, and ConfigFor points a client at it. Each test
 * scripts replies by path, calls DiscoverEndpoints, then compares the result with the paths and
 * headers the server recorded. The server's handler and the test body share the request list, so a
 * mutex guards it. The last tests cover the key prefix parser and the address building of
 * EndpointInfo.
 */
#include "sdk/pkg/discovery/discovery.hpp"

#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "agent/shared/platform/http.hpp"
#include "tests/backend/backend.hpp"

namespace vembrio::sdk::discovery {
namespace {

using namespace std::chrono_literals;

// One local server standing in for every discovery address: each path
// answers what the test scripted, and every request is recorded in order.
class DiscoveryServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };
  struct Seen {
    std::string path;
    std::string authorization;
    std::string user_agent;
    std::string accept;
  };

  // One handler on "/" serves all the scripted paths and looks the reply up itself. It captures
  // this, so the object has to stay where it was built.
  explicit DiscoveryServer(std::map<std::string, Reply> replies) : replies_(std::move(replies)) {
    server_.Get("/", [this](const platform::HttpServerRequest& req, platform::HttpServerResponse& resp) {
      {
        // The lock covers only the recording. replies_ is const and can be read below without it.
        std::lock_guard lock(mu_);
        seen_.push_back({req.path, std::string(req.Header("Authorization")), std::string(req.Header("User-Agent")),
                         std::string(req.Header("Accept"))});
      }
      auto it = replies_.find(req.path);
      // An unscripted path is still recorded before it gets its 404, so a test can tell "asked and
      // refused" from "not asked".
      if (it == replies_.end()) {
        resp.status = 404;
        resp.SetBody("not here", "text/plain");
        return;
      }
      resp.status = it->second.status;
      resp.SetBody(it->second.body, "application/json");
    });
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // start is recorded and the test carries on.
    EXPECT_TRUE(server_.Start().has_value());
  }

  // Port 0 in the options lets the system pick a free port, so the address is only useful once
  // Start has run in the constructor.
  std::string URL(std::string_view path) const { return "http://" + server_.Address() + std::string(path); }
  // Returns a copy made under the lock, so callers can walk it while the server may still be
  // recording.
  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const auto& s : Requests()) out.push_back(s.path);
    return out;
  }

 private:
  const std::map<std::string, Reply> replies_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  // Declared last and therefore destroyed first, while the map, mutex and list used by its handler
  // still exist.
  platform::HttpServer server_{platform::HttpServerOptions{.address = "127.0.0.1:0"}};
};

// BaseURL is a base to which the client adds "/api/discovery", while the fallbacks are complete
// addresses used as they stand. With this setup the full order is /static/{region} when the key
// has a region, then /base, /f1, /f2 and /f3.
DiscoveryConfig ConfigFor(const DiscoveryServer& srv, std::string api_key) {
  DiscoveryConfig c;
  c.APIKey = std::move(api_key);
  c.Timeout = 5s;
  c.BaseURL = srv.URL("/base");
  c.FallbackURLs = {srv.URL("/f1/api/discovery"), srv.URL("/f2/api/discovery"), srv.URL("/f3/api/discovery")};
  c.StaticURLPattern = srv.URL("/static/{region}");
  return c;
}

// Valid JSON with status 200, yet unusable: a flat reply must have ingestor_url, and backend_url
// does not stand in for it.
const std::string kFlatOnlyBackend = R"({"backend_url":"https://b.example","environment":"prod"})";
// The wrapped form uses other names than the flat one: base_url, region and capabilities inside
// "data".
const std::string kWrapped = R"({"status":"ok","data":{"base_url":"https://w.example","region":"eu","capabilities":["a"]}})";

// The base answers 500 and f1 answers 200 without ingestor_url; both count as failed attempts. f2
// gives a usable reply, which ends the search, so f3 must stay unasked although its reply is good.
TEST(DiscoverEndpoints, AsksInOrderAndFallsThrough) {
  DiscoveryServer srv({
      {"/base/api/discovery", {500, "down"}},
      {"/f1/api/discovery", {200, kFlatOnlyBackend}},
      {"/f2/api/discovery", {200, kWrapped}},
      {"/f3/api/discovery", {200, R"({"ingestor_url":"https://never.example"})"}},
  });
  DiscoveryClient client(ConfigFor(srv, "vbk_plain_key"));
  auto info = client.DiscoverEndpoints(platform::Context::Background(), "host-1");
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->BaseURL, "https://w.example");
  EXPECT_EQ(info->Region, "eu");
  EXPECT_EQ(info->Capabilities, std::vector<std::string>{"a"});
  // A wrapped reply adds no metadata, unlike the flat and static forms checked in the next test.
  EXPECT_TRUE(info->Metadata.empty());

  EXPECT_EQ(srv.Paths(), (std::vector<std::string>{"/base/api/discovery", "/f1/api/discovery", "/f2/api/discovery"}));
  for (const auto& s : srv.Requests()) {
    EXPECT_EQ(s.authorization, "Bearer vbk_plain_key");
    EXPECT_EQ(s.user_agent, "vembrio-kit/3.0.0");
    EXPECT_EQ(s.accept, "application/json");
  }
}

// A key such as "eu-abc" makes the client ask /static/eu before the base. A 404 there, or a
// document without ingestor_url, is not final: the client goes on to the normal addresses.
TEST(DiscoverEndpoints, RegionalStaticDocumentFirst) {
  const std::string good_static =
      R"({"version":"1","region":"eu","endpoints":{"backend_url":"https://be.eu","ingestor_url":"https://in.eu","dashboard_url":"https://d.eu"},"updated_at":"x"})";
  const std::string flat = R"({"ingestor_url":"https://flat.example","backend_url":"https://b","environment":"e","data_residency":"us","features":["x","y"]})";
  struct Case {
    std::string name;
    std::string key;
    std::map<std::string, DiscoveryServer::Reply> replies;
    std::vector<std::string> want_paths;
    std::string want_base;
  };
  const Case cases[] = {
      {"static document used",
       "eu-abc",
       {{"/static/eu", {200, good_static}}, {"/base/api/discovery", {200, flat}}},
       {"/static/eu"},
       "https://in.eu"},
      {"static 404 goes on",
       "eu-abc",
       {{"/base/api/discovery", {200, flat}}},
       {"/static/eu", "/base/api/discovery"},
       "https://flat.example"},
      {"static without ingestor goes on",
       "ap-abc",
       {{"/static/ap", {200, R"({"version":"1","endpoints":{"backend_url":"https://be"}})"}},
        {"/base/api/discovery", {200, flat}}},
       {"/static/ap", "/base/api/discovery"},
       "https://flat.example"},
      {"no region prefix skips the static document",
       "vbk_abc",
       {{"/static/eu", {200, good_static}}, {"/base/api/discovery", {200, flat}}},
       {"/base/api/discovery"},
       "https://flat.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiscoveryServer srv(c.replies);
    DiscoveryClient client(ConfigFor(srv, c.key));
    auto info = client.DiscoverEndpoints(platform::Context::Background());
    // ASSERT leaves the whole test, so a failure here also skips the remaining cases; SCOPED_TRACE
    // names the case that stopped it.
    ASSERT_TRUE(info.has_value()) << info.error().Message();
    EXPECT_EQ(info->BaseURL, c.want_base);
    auto seen = srv.Requests();
    ASSERT_EQ(srv.Paths(), c.want_paths);
    for (const auto& s : seen) {
      // Only the regional document goes without the key.
      EXPECT_EQ(s.authorization.empty(), s.path.starts_with("/static/")) << s.path;
    }
    if (c.want_base == "https://in.eu") {
      EXPECT_EQ(info->Metadata, (std::map<std::string, std::string>{{"discovery", "static"},
                                                                    {"backend_url", "https://be.eu"},
                                                                    {"dashboard_url", "https://d.eu"},
                                                                    {"discovery_url", srv.URL("/static/eu")}}));
    } else {
      // In the flat form the region comes from data_residency and the capabilities from features.
      // The metadata has no "discovery" entry here.
      EXPECT_EQ(info->Region, "us");
      EXPECT_EQ(info->Capabilities, (std::vector<std::string>{"x", "y"}));
      EXPECT_EQ(info->Metadata, (std::map<std::string, std::string>{{"backend_url", "https://b"},
                                                                    {"environment", "e"},
                                                                    {"discovery_url", srv.URL("/base/api/discovery")}}));
    }
  }
}

TEST(DiscoverEndpoints, ReplyShapes) {
  // Valid JSON as a whole, but the 70000 filler bytes push it past the 65536 read limit. The cut
  // falls inside the "environment" string, so what is left cannot be parsed.
  const std::string long_valid = R"({"ingestor_url":"https://x","environment":")" + std::string(70000, 'e') + R"("})";
  struct Case {
    std::string name;
    DiscoveryServer::Reply reply;
    std::string want_base;   // on success
    std::string want_error;  // the last attempt's error, on failure
  };
  // An empty want_error marks a success case. The parse errors quote the body as read, up to the
  // full 65536 bytes, and an empty base_url is treated like a missing one.
  const Case cases[] = {
      {"flat", {200, R"({"ingestor_url":"https://in","backend_url":"https://be"})"}, "https://in", ""},
      {"wrapped", {200, kWrapped}, "https://w.example", ""},
      {"flat with backend only", {200, kFlatOnlyBackend}, "", "discovery response missing ingestor_url"},
      {"wrapped data null", {200, R"({"status":"ok","data":null})"}, "",
       R"(failed to parse discovery response: {"status":"ok","data":null})"},
      {"wrapped without base_url", {200, R"({"status":"ok","data":{"base_url":"","region":"eu"}})"}, "",
       "discovery response missing base_url"},
      {"not JSON", {200, "<html>"}, "", "failed to parse discovery response: <html>"},
      {"body beyond the read limit", {200, long_valid}, "",
       "failed to parse discovery response: " + long_valid.substr(0, 65536)},
      {"error status", {503, "busy"}, "", "discovery request failed with status 503: busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiscoveryServer srv({{"/base/api/discovery", c.reply}});
    DiscoveryConfig cfg = ConfigFor(srv, "k");
    // The key "k" has no region prefix, so with the fallbacks gone the base is the only address
    // asked and its error is the "last error" in the message.
    cfg.FallbackURLs.clear();
    DiscoveryClient client(cfg);
    auto info = client.DiscoverEndpoints(platform::Context::Background());
    if (c.want_error.empty()) {
      ASSERT_TRUE(info.has_value()) << info.error().Message();
      EXPECT_EQ(info->BaseURL, c.want_base);
    } else {
      ASSERT_FALSE(info.has_value());
      EXPECT_EQ(info.error().Message(), "all discovery URLs failed, last error: " + c.want_error);
    }
  }
}

// Each reply has its own status or body, so the text shows which attempt was reported: only "502:
// fourth" appears. The request count proves that the three earlier addresses were tried too.
TEST(DiscoverEndpoints, EveryAddressFailingNamesTheLastFailureOnly) {
  DiscoveryServer srv({
      {"/base/api/discovery", {500, "first"}},
      {"/f1/api/discovery", {500, "second"}},
      {"/f2/api/discovery", {500, "third"}},
      {"/f3/api/discovery", {502, "fourth"}},
  });
  DiscoveryClient client(ConfigFor(srv, "k"));
  auto info = client.DiscoverEndpoints(platform::Context::Background());
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().Message(), "all discovery URLs failed, last error: discovery request failed with status 502: fourth");
  EXPECT_EQ(srv.Requests().size(), 4u);
}

TEST(DiscoverEndpoints, FindsTheTestBackend) {
  testbackend::TestBackend backend({});
  ASSERT_TRUE(backend.Start().has_value());
  DiscoveryConfig cfg;
  cfg.APIKey = "k";
  cfg.BaseURL = backend.BaseURL();
  // Clears the built-in fallback addresses, so a failing local backend cannot send the test out to
  // the public ones.
  cfg.FallbackURLs.clear();
  auto info = NewDiscoveryClient(cfg)->DiscoverEndpoints(platform::Context::Background());
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->BaseURL, backend.BaseURL());
  EXPECT_EQ(info->GetHandshakeURL(), backend.BaseURL() + "/v1/handshake");
}

TEST(ExtractRegionFromKey, Prefixes) {
  struct Case {
    std::string key, region, rest;
  };
  // A known lower-case code followed by "-" is split off, and the rest may be empty, as with
  // "ca-". Otherwise the region is empty and the key comes back whole: "EU-123" does not match
  // because case counts.
  const Case cases[] = {
      {"eu-123", "eu", "123"}, {"us-x", "us", "x"},       {"ca-", "ca", ""},          {"au-k", "au", "k"},
      {"ap-k", "ap", "k"},     {"vbk_abc", "", "vbk_abc"}, {"EU-123", "", "EU-123"}, {"", "", ""},
  };
  for (const Case& c : cases) {
    auto [region, rest] = ExtractRegionFromKey(c.key);
    EXPECT_EQ(region, c.region) << c.key;
    EXPECT_EQ(rest, c.rest) << c.key;
  }
}

TEST(EndpointInfo, AddressesAreConcatenated) {
  DiscoveryConfig cfg;
  cfg.APIKey = "k";
  DiscoveryClient client(cfg);
  EndpointInfo plain = client.SetCustomEndpoint("https://h");
  EXPECT_EQ(plain.GetIngestURL(), "https://h/v1/ingest");
  EXPECT_EQ(plain.GetHandshakeURL(), "https://h/v1/handshake");
  EXPECT_EQ(plain.GetHealthURL(), "https://h/health");
  // The path is appended without tidying the base, so a trailing slash yields a double slash.
  EXPECT_EQ(client.SetCustomEndpoint("https://h/").GetIngestURL(), "https://h//v1/ingest");
  // Fields that are empty are left out of the JSON; only base_url remains.
  EXPECT_EQ(ToJson(plain), R"({"base_url":"https://h"})");
  // SetCustomEndpoint returns a new record and leaves the client's own base at its default.
  EXPECT_EQ(client.BaseURL(), DefaultServiceURL);
}

}  // namespace
}  // namespace vembrio::sdk::discovery
