/*
 * Polls Elasticsearch and passes the documents it finds to the agent as log entries, keeping a
 * resume position per index in memory. Reader::Run starts a poll at once and then on each tick. A
 * poll resolves the index pattern to names and runs one search per index, continuing after the
 * sort values of the last hit dealt with. The free functions around Reader merge settings, build
 * URLs and request bodies and parse replies without touching the network. Positions move hit by
 * hit, so a lost agent connection resumes at the first unsent document.
 */
#include "agent/plugins/elasticsearch/elasticsearch.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "agent/shared/platform/json.hpp"
#include "agent/shared/platform/log.hpp"
#include "agent/shared/platform/raw_json.hpp"
#include "agent/shared/platform/sync.hpp"
#include "agent/shared/platform/url.hpp"

namespace vembrio::plugins::elasticsearch {
namespace {

// A missing or null field gives "", while any other value that is not a string fails with the
// field's name. The raw text still has its quotes and escapes, hence the parse.
platform::Result<std::string> TextOf(const platform::RawValue* raw, std::string_view field) {
  if (raw == nullptr || raw->kind == platform::RawKind::kNull) return std::string();
  auto v = platform::ParseJson(raw->text);
  if (!v) return platform::Fail(v.error());
  auto s = platform::GetString(*v);
  if (!s) return platform::Fail(platform::Wrapf(s.error(), "field {}", field));
  return s;
}

// Null when the key is missing or not a string, so a value of another type leaves the setting as
// it was. The pointer leads into `config` and lives no longer than that.
const boost::json::string* TextKey(const pluginsdk::PluginConfig& config, std::string_view key) {
  auto it = config.Plugin.find(key);
  if (it == config.Plugin.end() || !it->value().is_string()) return nullptr;
  return &it->value().get_string();
}

}  // namespace

pluginsdk::PluginInfo Info() { return {"vembrio-agent-elasticsearch", "elasticsearch", std::string(kTitle)}; }

// Unset and empty look the same to the caller, since getenv's null becomes "".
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
  set.String("tiebreaker", &opts.tiebreaker, "Field sorted on after index order; unique per document in an index");
}

std::string HelpText(const pluginsdk::Frame& frame) {
  return frame.HelpHeader() +
         "\nDESCRIPTION:\n"
         "    Reads documents from Elasticsearch indices in index order and forwards\n"
         "    each document to the Vembrio agent as a log entry. Credentials may also\n"
         "    come from ES_USERNAME and ES_PASSWORD.\n"
         "    Each index the pattern names keeps its own position. Index order is\n"
         "    broken by the -tiebreaker field (plugin key \"tiebreaker\", default _id);\n"
         "    where the service refuses to sort on _id, name a field that is unique\n"
         "    per document within an index.\n"
         "\nEXAMPLES:\n"
         "    vembrio-agent-elasticsearch -url http://localhost:9200 -index 'logs-*'\n";
}

// Later sources win: plugin keys replace the options, and the environment fills a username or
// password that is still empty. With option "a" and key "b" the username is "b", and ES_USERNAME
// is not asked.
platform::Result<Settings> ResolveSettings(const Options& opts, const pluginsdk::PluginConfig& config,
                                           const EnvFn& env) {
  Settings s = opts;
  for (auto [key, target] : {std::pair<std::string_view, std::string*>{"url", &s.url},
                             {"index", &s.index},
                             {"query", &s.query},
                             {"username", &s.username},
                             {"password", &s.password},
                             {"tiebreaker", &s.tiebreaker}}) {
    // An empty text counts as set: an empty username key opens the way for the environment, and an
    // empty tiebreaker key leads to the failure at the end.
    if (const auto* t = TextKey(config, key)) *target = std::string(*t);
  }
  if (const auto* t = TextKey(config, "poll_interval")) {
    // A text that does not parse as a duration leaves the option's value in place.
    if (auto d = platform::ParseDuration(*t)) s.poll_interval = *d;
  }
  // Takes integers alone: 500 is used, while 500.0 parses as a double and leaves the option's
  // value.
  if (auto it = config.Plugin.find("batch_size"); it != config.Plugin.end() && it->value().is_int64()) {
    s.batch_size = it->value().get_int64();
  }
  if (s.username.empty()) s.username = env("ES_USERNAME");
  if (s.password.empty()) s.password = env("ES_PASSWORD");
  // Checked after the merge, so a bad value fails whether it came from an option or a key.
  if (s.poll_interval <= Duration{}) {
    return platform::Fail(fmt::format("Poll interval must be positive, got {}", s.poll_interval));
  }
  if (s.batch_size < 1) return platform::Fail(fmt::format("Batch size must be positive, got {}", s.batch_size));
  if (s.tiebreaker.empty()) return platform::Fail("Tiebreaker field must not be empty");
  return s;
}

// Hides the password in a URL: "user:pw@host/x" becomes "user:xxxxx@host/x". A URL without user
// information, or with a user name alone, comes back unchanged.
std::string RedactURL(std::string_view url) {
  const auto scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // The authority ends at the first '/', '?' or '#', so an '@' further on is not taken for the end
  // of a password. With none of them the search gives npos, which min turns into the full length.
  const size_t end = std::min(url.size(), url.find_first_of("/?#", start));
  // The last '@' is the divider, so a password that contains one is hidden whole.
  const auto at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const auto colon = url.substr(start, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return fmt::format("{}xxxxx{}", url.substr(0, start + colon + 1), url.substr(start + at));
}

// Parsing `query` first turns malformed JSON into a failure here instead of a request the service
// would refuse.
platform::Result<std::string> BuildSearchBody(std::string_view query, const boost::json::array& position,
                                              int64_t size, std::string_view tiebreaker) {
  auto q = platform::ParseJson(query);
  if (!q) return platform::Fail(platform::Wrap("failed to marshal request", q.error()));
  std::string out;
  platform::JsonWriter w(out);
  w.BeginObject();
  w.Key("query");
  // The operator's own key order is kept.
  w.Raw(boost::json::serialize(*q));
  // The key is left out for an empty position, which makes the search begin at the first document.
  if (!position.empty()) {
    w.Key("search_after");
    w.Value(position);
  }
  w.Key("size");
  w.Int(size);
  // search_after needs one value per sort key in the same order, so `position` has to come from
  // hits sorted by this very list. The tiebreaker gives documents with equal _doc values a fixed
  // order.
  w.Key("sort");
  w.BeginArray();
  w.Raw(R"({"_doc":{"order":"asc"}})");
  w.BeginObject();
  w.Key(tiebreaker);
  w.Raw(R"({"order":"asc"})");
  w.EndObject();
  w.EndArray();
  w.EndObject();
  return out;
}

// Percent-encodes an index pattern but leaves '*' and ',' as they are, because they are wildcard
// and separator: "logs-*,a b" becomes "logs-*,a%20b".
std::string EscapeIndex(std::string_view index) {
  std::string out;
  out.reserve(index.size());
  while (!index.empty()) {
    const auto cut = index.find_first_of("*,");
    platform::AppendPercentEncoded(out, index.substr(0, cut));
    if (cut == std::string_view::npos) break;
    out += index[cut];
    index.remove_prefix(cut + 1);
  }
  return out;
}

namespace {
// Trailing slashes are dropped so that the joined URL has no empty path segment.
std::string_view Base(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}
}  // namespace

std::string SearchURL(std::string_view url, std::string_view index) {
  return fmt::format("{}/{}/_search", Base(url), EscapeIndex(index));
}

std::string IndicesURL(std::string_view url, std::string_view pattern) {
  // Open indices only, as a search of the pattern itself would read them.
  return fmt::format("{}/_cat/indices/{}?format=json&h=index&expand_wildcards=open", Base(url), EscapeIndex(pattern));
}

platform::Result<std::vector<std::string>> ParseIndices(std::string_view body) {
  auto doc = platform::ParseJson(body);
  if (!doc) return platform::Fail(doc.error());
  if (!doc->is_array()) return platform::Fail("index list is not a JSON array");
  std::vector<std::string> names;
  for (const auto& item : doc->get_array()) {
    const auto* o = item.if_object();
    const auto* name = o != nullptr ? platform::FindField(*o, "index") : nullptr;
    // One bad item fails the whole list. A shortened list would make Poll forget the positions of
    // the indices left out and read them again from the start.
    if (name == nullptr || !name->is_string()) return platform::Fail("index list: expected objects with an index name");
    names.emplace_back(name->get_string());
  }
  // Poll looks names up with a binary search, so the list has to be sorted; removing duplicates
  // keeps an index from being searched twice in one poll.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

platform::Result<std::vector<searchHit>> ParseSearchResponse(std::string_view body) {
  // The parsed value cannot give back a document's own bytes (number forms,
  // key order), so the reply is read as spans of its text.
  using platform::FindMember;
  using platform::RawKind;
  auto doc = platform::ParseRaw(body);
  if (!doc) return platform::Fail(doc.error());
  if (doc->kind != RawKind::kObject) return platform::Fail("reply is not a JSON object");
  std::vector<searchHit> hits;
  const auto top = platform::Members(*doc);
  const platform::RawValue* outer = FindMember(top, "hits");
  // A missing or null "hits", here or one level down, means no documents and not a failure; other
  // wrong types fail the reply as a whole.
  if (outer == nullptr || outer->kind == RawKind::kNull) return hits;
  if (outer->kind != RawKind::kObject) return platform::Fail("field hits: expected an object");
  const auto outer_members = platform::Members(*outer);
  const platform::RawValue* inner = FindMember(outer_members, "hits");
  if (inner == nullptr || inner->kind == RawKind::kNull) return hits;
  if (inner->kind != RawKind::kArray) return platform::Fail("field hits.hits: expected an array");
  for (const platform::RawValue& raw : platform::Items(*inner)) {
    if (raw.kind != RawKind::kObject) return platform::Fail("field hits.hits: expected objects");
    const auto members = platform::Members(raw);
    searchHit h;
    auto index = TextOf(FindMember(members, "_index"), "_index");
    if (!index) return platform::Fail(index.error());
    auto id = TextOf(FindMember(members, "_id"), "_id");
    if (!id) return platform::Fail(id.error());
    h.Index = std::move(*index);
    h.ID = std::move(*id);
    // Copied out because the text is a span of the reply, which is gone once Search returns.
    if (const auto* src = FindMember(members, "_source")) h.Source = std::string(src->text);
    // A hit without sort values keeps an empty Sort, which Poll takes as a sign to leave the
    // position alone.
    if (const auto* sort = FindMember(members, "sort"); sort != nullptr && sort->kind != RawKind::kNull) {
      auto v = platform::ParseJson(sort->text);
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
  e = e.WithLabels(config.Logging.Labels);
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
      log_(pluginsdk::LogSinkOr(std::move(log))),
      out_(pluginsdk::PrintSinkOr(std::move(out))) {}

// Returns the body of a 200 reply; a transport failure, an oversized reply and any other status
// become errors.
platform::Result<std::string> Reader::call(std::string method, std::string url, std::string body) {
  platform::HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  // Looked at before the body is moved into the request on the next line.
  if (!body.empty()) req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(body);
  req.max_response_bytes = kMaxReplyBytes;
  // Credentials go out as a pair: with just one of the two set, the request carries neither.
  if (!settings_.username.empty() && !settings_.password.empty()) {
    req.basic_user = settings_.username;
    req.basic_password = settings_.password;
  }
  // The background context means a stop signal does not interrupt a request under way; Run notices
  // the stop once the poll is over.
  auto resp = http_.Do(req, platform::Context::Background());
  if (!resp) return platform::Fail(platform::Wrap("HTTP request failed", resp.error()));
  // A cut reply would be broken JSON, so it fails with its real cause. This comes before the
  // status check, so an oversized error page is reported by its size.
  if (resp->truncated) {
    return platform::Fail(
        platform::Wrap("failed to read response", platform::Errorf("reply larger than {} bytes", kMaxReplyBytes)));
  }
  if (resp->status != 200) {
    return platform::Fail(fmt::format("Elasticsearch error (HTTP {}): {}", resp->status, resp->body));
  }
  return std::move(resp->body);
}

platform::Result<std::vector<std::string>> Reader::Resolve() {
  auto body = call("GET", IndicesURL(settings_.url, settings_.index), "");
  if (!body) return platform::Fail(platform::Wrap("failed to resolve indices", body.error()));
  auto names = ParseIndices(*body);
  if (!names) return platform::Fail(platform::Wrap("failed to resolve indices", names.error()));
  return names;
}

// Reads the index's position without moving it; Poll does that after sending. An index not seen
// before starts from the empty array, which is static so that both branches of the choice are
// references and nothing is copied.
platform::Result<std::vector<searchHit>> Reader::Search(const std::string& index) {
  static const boost::json::array kStart;
  auto it = positions_.find(index);
  auto body = BuildSearchBody(settings_.query, it == positions_.end() ? kStart : it->second, settings_.batch_size,
                              settings_.tiebreaker);
  if (!body) return platform::Fail(body.error());
  auto reply = call("POST", SearchURL(settings_.url, index), std::move(*body));
  if (!reply) return platform::Fail(reply.error());
  auto hits = ParseSearchResponse(*reply);
  if (!hits) return platform::Fail(platform::Wrap("failed to parse response", hits.error()));
  return hits;
}

// Takes one page per index, so a backlog drains over several polls: 250 waiting documents with a
// batch size of 100 take three.
void Reader::Poll() {
  auto indices = Resolve();
  // Returning before the clean-up below keeps the positions when the index list could not be read.
  if (!indices) {
    log_(fmt::format("Elasticsearch search failed: {}", indices.error()));
    return;
  }
  // Forget indices that no longer match, so positions stay as many as the
  // indices that exist.
  std::erase_if(positions_, [&](const auto& kv) { return !std::binary_search(indices->begin(), indices->end(), kv.first); });
  size_t retrieved = 0;
  bool agent_away = false;
  for (const auto& index : *indices) {
    auto hits = Search(index);
    if (!hits) {
      log_(fmt::format("Elasticsearch search failed: {}", hits.error()));
      // A failed search skips this index alone; its position is unchanged, so the next poll
      // repeats the same search.
      continue;
    }
    // Counts documents received, not sent, so those read again after a lost agent connection count
    // again.
    retrieved += hits->size();
    for (auto& hit : *hits) {
      if (auto st = agent_.SendLogEntry(BuildEntry(hit, config_)); !st) {
        log_(fmt::format("Failed to send document: {}", st.error()));
        // The agent cannot be reached: the position stays before this hit
        // and the next poll sends it. A refusal would only repeat.
        if (!st.error().Is(pluginsdk::ErrServerRejected())) {
          agent_away = true;
          break;
        }
      }
      // Also reached after a refusal, which passes over the refused document. If the third of five
      // hits cannot be delivered, the position is that of the second, and the next search begins
      // with the third.
      if (!hit.Sort.empty()) positions_[index] = std::move(hit.Sort);
    }
    // The remaining indices would meet the same unreachable agent, so they wait for the next poll.
    if (agent_away) break;
  }
  if (config_.Logging.Verbose) out_(fmt::format("Retrieved {} documents from Elasticsearch\n", retrieved));
}

// Polls run one after another on the calling thread and so never overlap. The context is looked at
// between polls, and the first poll happens even if it has already ended.
void Reader::Run(const platform::Context& ctx) {
  platform::Ticker ticker(settings_.poll_interval);
  Poll();
  while (ticker.Wait(ctx)) Poll();
}

}  // namespace vembrio::plugins::elasticsearch
