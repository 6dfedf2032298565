#include "agent/plugins/elasticsearch/elasticsearch.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "agent/shared/platform/json.hpp"
#include "agent/shared/platform/log.hpp"
#include "agent/shared/platform/sync.hpp"

namespace vembrio::plugins::elasticsearch {
namespace {

// --- raw spans of an already validated JSON text ---
// The parsed value cannot give back a document's own bytes (number forms,
// key order), so the reply is walked a second time for the spans.

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

size_t SkipString(std::string_view s, size_t i) {  // i at the opening quote
  ++i;
  while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
  return std::min(i + 1, s.size());
}

size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++i;
      if (depth == 0) break;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r') {
    ++i;
  }
  return i;
}

struct RawMember {
  std::string key;
  std::string_view value;
};

std::vector<RawMember> Members(std::string_view obj) {
  std::vector<RawMember> out;
  size_t i = SkipSpace(obj, 0);
  if (i >= obj.size() || obj[i] != '{') return out;
  i = SkipSpace(obj, i + 1);
  while (i < obj.size() && obj[i] == '"') {
    const size_t key_end = SkipString(obj, i);
    std::string_view key_raw = obj.substr(i, key_end - i);
    std::string key;
    if (key_raw.find('\\') == std::string_view::npos) {
      key = std::string(key_raw.substr(1, key_raw.size() - 2));
    } else if (auto v = platform::ParseJson(key_raw); v && v->is_string()) {
      key = std::string(v->get_string());
    }
    i = SkipSpace(obj, key_end);
    if (i >= obj.size() || obj[i] != ':') break;
    i = SkipSpace(obj, i + 1);
    const size_t value_end = SkipValue(obj, i);
    out.push_back({std::move(key), obj.substr(i, value_end - i)});
    i = SkipSpace(obj, value_end);
    if (i < obj.size() && obj[i] == ',') i = SkipSpace(obj, i + 1);
  }
  return out;
}

std::vector<std::string_view> Elements(std::string_view arr) {
  std::vector<std::string_view> out;
  size_t i = SkipSpace(arr, 0);
  if (i >= arr.size() || arr[i] != '[') return out;
  i = SkipSpace(arr, i + 1);
  while (i < arr.size() && arr[i] != ']') {
    const size_t end = SkipValue(arr, i);
    out.push_back(arr.substr(i, end - i));
    i = SkipSpace(arr, end);
    if (i < arr.size() && arr[i] == ',') i = SkipSpace(arr, i + 1);
  }
  return out;
}

// The member for `field` by the codec's rule: the last exact key, else the
// last key that matches without regard to case.
std::optional<std::string_view> Find(const std::vector<RawMember>& members, std::string_view field) {
  std::optional<std::string_view> folded;
  std::optional<std::string_view> exact;
  for (const auto& m : members) {
    if (m.key == field) exact = m.value;
    else if (platform::KeyMatches(m.key, field)) folded = m.value;
  }
  return exact ? exact : folded;
}

bool IsNull(std::string_view raw) { return raw == "null"; }

platform::Result<std::string> TextOf(std::optional<std::string_view> raw, std::string_view field) {
  if (!raw || IsNull(*raw)) return std::string();
  auto v = platform::ParseJson(*raw);
  if (!v) return platform::Fail(v.error());
  auto s = platform::GetString(*v);
  if (!s) return platform::Fail(platform::Wrapf(s.error(), "field {}", field));
  return s;
}

const boost::json::string* TextKey(const pluginsdk::PluginConfig& config, std::string_view key) {
  auto it = config.Plugin.find(key);
  if (it == config.Plugin.end() || !it->value().is_string()) return nullptr;
  return &it->value().get_string();
}

void WriteStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

pluginsdk::PluginInfo Info() { return {"vembrio-agent-elasticsearch", "elasticsearch", std::string(kTitle)}; }

std::string ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

void DefineOptions(platform::OptionSet& set, Options& opts) {
  set.String("url", &opts.url, "Elasticsearch URL");
  set.String("index", &opts.index, "Index pattern to read");
  set.String("query", &opts.query, "Search query (JSON)");
  set.Duration("poll-interval", &opts.poll_interval, "Poll interval for new documents");
  set.Int("batch-size", &opts.batch_size, "Documents per search");
  set.String("username", &opts.username, "Username for basic authentication (default: from ES_USERNAME env)");
  set.String("password", &opts.password, "Password for basic authentication (default: from ES_PASSWORD env)");
}

std::string HelpText(const pluginsdk::Frame& frame) {
  return frame.HelpHeader() +
         "\nDESCRIPTION:\n"
         "    Reads documents from Elasticsearch indices in index order and forwards\n"
         "    each document to the Vembrio agent as a log entry. Credentials may also\n"
         "    come from ES_USERNAME and ES_PASSWORD.\n"
         "\nEXAMPLES:\n"
         "    vembrio-agent-elasticsearch -url http://localhost:9200 -index 'logs-*'\n";
}

platform::Result<Settings> ResolveSettings(const Options& opts, const pluginsdk::PluginConfig& config,
                                           const EnvFn& env) {
  Settings s = opts;
  for (auto [key, target] : {std::pair<std::string_view, std::string*>{"url", &s.url},
                             {"index", &s.index},
                             {"query", &s.query},
                             {"username", &s.username},
                             {"password", &s.password}}) {
    if (const auto* t = TextKey(config, key)) *target = std::string(*t);
  }
  if (const auto* t = TextKey(config, "poll_interval")) {
    if (auto d = platform::ParseDuration(*t)) s.poll_interval = *d;
  }
  if (auto it = config.Plugin.find("batch_size"); it != config.Plugin.end() && it->value().is_int64()) {
    s.batch_size = it->value().get_int64();
  }
  if (s.username.empty()) s.username = env("ES_USERNAME");
  if (s.password.empty()) s.password = env("ES_PASSWORD");
  if (s.poll_interval <= Duration{}) {
    return platform::Fail(fmt::format("Poll interval must be positive, got {}", s.poll_interval));
  }
  if (s.batch_size < 1) return platform::Fail(fmt::format("Batch size must be positive, got {}", s.batch_size));
  return s;
}

std::string RedactURL(std::string_view url) {
  const auto scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t end = std::min(url.size(), url.find_first_of("/?#", start));
  const auto at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const auto colon = url.substr(start, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return fmt::format("{}xxxxx{}", url.substr(0, start + colon + 1), url.substr(start + at));
}

platform::Result<std::string> BuildSearchBody(std::string_view query, const boost::json::array& position,
                                              int64_t size) {
  auto q = platform::ParseJson(query);
  if (!q) return platform::Fail(platform::Wrap("failed to marshal request", q.error()));
  std::string out;
  platform::JsonWriter w(out);
  w.BeginObject();
  w.Key("query");
  // The operator's own key order is kept.
  w.Raw(boost::json::serialize(*q));
  if (!position.empty()) {
    w.Key("search_after");
    w.Value(position);
  }
  w.Key("size");
  w.Int(size);
  w.Key("sort");
  w.Raw(R"([{"_doc":{"order":"asc"}}])");
  w.EndObject();
  return out;
}

std::string SearchURL(std::string_view url, std::string_view index) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return fmt::format("{}/{}/_search", url, index);
}

platform::Result<std::vector<searchHit>> ParseSearchResponse(std::string_view body) {
  auto doc = platform::ParseJson(body);
  if (!doc) return platform::Fail(doc.error());
  if (!doc->is_object()) return platform::Fail("reply is not a JSON object");
  std::vector<searchHit> hits;
  auto outer = Find(Members(body), "hits");
  if (!outer || IsNull(*outer)) return hits;
  if (!outer->starts_with('{')) return platform::Fail("field hits: expected an object");
  auto inner = Find(Members(*outer), "hits");
  if (!inner || IsNull(*inner)) return hits;
  if (!inner->starts_with('[')) return platform::Fail("field hits.hits: expected an array");
  for (std::string_view raw : Elements(*inner)) {
    if (!raw.starts_with('{')) return platform::Fail("field hits.hits: expected objects");
    const auto members = Members(raw);
    searchHit h;
    auto index = TextOf(Find(members, "_index"), "_index");
    if (!index) return platform::Fail(index.error());
    auto id = TextOf(Find(members, "_id"), "_id");
    if (!id) return platform::Fail(id.error());
    h.Index = std::move(*index);
    h.ID = std::move(*id);
    if (auto src = Find(members, "_source")) h.Source = std::string(*src);
    if (auto sort = Find(members, "sort"); sort && !IsNull(*sort)) {
      auto v = platform::ParseJson(*sort);
      if (!v || !v->is_array()) return platform::Fail("field sort: expected an array");
      h.Sort = std::move(v->get_array());
    }
    hits.push_back(std::move(h));
  }
  return hits;
}

pluginsdk::LogEntry BuildEntry(const searchHit& hit, const pluginsdk::PluginConfig& config) {
  auto e = pluginsdk::NewLogEntry(hit.Source)
               .WithType(pluginsdk::TypeLog)
               .WithSource(config.Source)
               .WithPayloadType("generic_json")
               .WithMetadata("index", hit.Index)
               .WithMetadata("doc_id", hit.ID);
  for (const auto& [k, v] : config.Logging.Labels) {
    if (!v.empty()) e = e.WithMetadata(k, v);
  }
  return e;
}

platform::HttpClientOptions ServiceClientOptions() {
  platform::HttpClientOptions o;
  o.timeout = kRequestTimeout;
  return o;
}

Reader::Reader(Settings settings, const pluginsdk::PluginConfig& config, pluginsdk::LogClient& agent,
               platform::HttpClient& http, LineFn log, LineFn out)
    : settings_(std::move(settings)),
      config_(config),
      agent_(agent),
      http_(http),
      log_(log ? std::move(log) : LineFn([](std::string_view m) { platform::log::Print(m); })),
      out_(out ? std::move(out) : LineFn(WriteStdout)) {}

platform::Result<std::vector<searchHit>> Reader::Search() {
  auto body = BuildSearchBody(settings_.query, position_, settings_.batch_size);
  if (!body) return platform::Fail(body.error());
  platform::HttpRequest req;
  req.method = "POST";
  req.url = SearchURL(settings_.url, settings_.index);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(*body);
  req.max_response_bytes = kMaxReplyBytes;
  if (!settings_.username.empty() && !settings_.password.empty()) {
    req.basic_user = settings_.username;
    req.basic_password = settings_.password;
  }
  auto resp = http_.Do(req, platform::Context::Background());
  if (!resp) return platform::Fail(platform::Wrap("HTTP request failed", resp.error()));
  if (resp->truncated) {
    return platform::Fail(
        platform::Wrap("failed to read response", platform::Errorf("reply larger than {} bytes", kMaxReplyBytes)));
  }
  if (resp->status != 200) {
    return platform::Fail(fmt::format("Elasticsearch error (HTTP {}): {}", resp->status, resp->body));
  }
  auto hits = ParseSearchResponse(resp->body);
  if (!hits) return platform::Fail(platform::Wrap("failed to parse response", hits.error()));
  return hits;
}

void Reader::Poll() {
  auto hits = Search();
  if (!hits) {
    log_(fmt::format("Elasticsearch search failed: {}", hits.error()));
    return;
  }
  if (config_.Logging.Verbose) out_(fmt::format("Retrieved {} documents from Elasticsearch\n", hits->size()));
  for (auto& hit : *hits) {
    if (auto st = agent_.SendLogEntry(BuildEntry(hit, config_)); !st) {
      log_(fmt::format("Failed to send document: {}", st.error()));
    }
    if (!hit.Sort.empty()) position_ = std::move(hit.Sort);
  }
}

void Reader::Run(const platform::Context& ctx) {
  platform::Ticker ticker(settings_.poll_interval);
  Poll();
  while (ticker.Wait(ctx)) Poll();
}

}  // namespace vembrio::plugins::elasticsearch
