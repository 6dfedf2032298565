// The index reader behind vembrio-agent-elasticsearch: pages through the
// configured indices in index order with "search_after" and forwards each
// document to the agent as one log entry.
//
// At every poll the index pattern is resolved to its concrete indices, and
// each index is read on its own from its own position (the sort values of
// the last hit handled there), one page per index per poll. The sort is
// index order with a tie-breaker field after it ("_id" unless configured),
// so sort values are unique within an index: hits that share an index-order
// value at a page boundary are neither skipped nor read twice, and an index
// that grows slowly is read however fast the others grow.
//
// Positions live in memory only: every start reads again from the
// beginning. A hit counts as handled once the agent took it, or refused it
// (it would refuse it again); when the agent cannot be reached the poll stops
// and every position stays after the last hit handled, so the next poll
// sends the rest. A failed search leaves that index's position, and the same
// page is asked again. The position of an index that no longer matches is
// forgotten. Documents are forwarded as the exact JSON text the service
// returned.
//
// Thread-safety: a Reader is driven by one thread (the program's main task).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/duration.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/http.hpp"
#include "agent/shared/platform/options.hpp"
#include "agent/shared/pluginsdk/client.hpp"
#include "agent/shared/pluginsdk/entry.hpp"
#include "agent/shared/pluginsdk/frame.hpp"
#include "agent/shared/pluginsdk/plugin_config.hpp"

namespace vembrio::plugins::elasticsearch {

using platform::Duration;

inline constexpr std::string_view kTitle = "Vembrio Agent - Elasticsearch Plugin";
inline constexpr std::string_view kDefaultURL = "http://localhost:9200";
inline constexpr std::string_view kMatchAll = "{\"match_all\":{}}";
// Sorted on after index order, so that sort values are unique in an index.
inline constexpr std::string_view kDefaultTiebreaker = "_id";
inline constexpr Duration kRequestTimeout = std::chrono::seconds(30);
// A search reply is read whole. Entries carry at most 1 MiB each, so a page
// of useful documents stays well below this; a larger reply fails the search
// instead of exhausting memory.
inline constexpr int64_t kMaxReplyBytes = 128LL << 20;

pluginsdk::PluginInfo Info();

struct Options {
  std::string url{kDefaultURL};
  std::string index = "*";
  std::string query{kMatchAll};
  Duration poll_interval = std::chrono::seconds(30);
  int64_t batch_size = 100;
  std::string username;
  std::string password;
  std::string tiebreaker{kDefaultTiebreaker};
};
void DefineOptions(platform::OptionSet& set, Options& opts);
std::string HelpText(const pluginsdk::Frame& frame);

// Reads a variable; "" when unset.
using EnvFn = std::function<std::string(const char* name)>;
std::string ProcessEnv(const char* name);

using Settings = Options;
// The option values, replaced by every usable key of the plugin map, then
// ES_USERNAME / ES_PASSWORD where still empty. Refuses a poll interval or a
// batch size below one.
platform::Result<Settings> ResolveSettings(const Options& opts, const pluginsdk::PluginConfig& config,
                                           const EnvFn& env = ProcessEnv);

// The address with any password in it masked, for the banner.
std::string RedactURL(std::string_view url);

struct searchHit {
  std::string Index;
  std::string ID;
  std::string Source;     // the document, exactly as the reply held it
  boost::json::array Sort;
};

// {"query":<query>,"search_after":[..],"size":n,"sort":[{"_doc":{"order":"asc"}},
// {<tiebreaker>:{"order":"asc"}}]}; "search_after" only with a position.
// Fails when the query is not JSON.
platform::Result<std::string> BuildSearchBody(std::string_view query, const boost::json::array& position,
                                              int64_t size, std::string_view tiebreaker = kDefaultTiebreaker);
// An index name or pattern for a path: percent-encoded, except "*" and ","
// which stay pattern syntax.
std::string EscapeIndex(std::string_view index);
// "<url without trailing slashes>/<escaped index>/_search".
std::string SearchURL(std::string_view url, std::string_view index);
// The request that lists the open indices the pattern names.
std::string IndicesURL(std::string_view url, std::string_view pattern);
platform::Result<std::vector<searchHit>> ParseSearchResponse(std::string_view body);
// The index names of an index list reply ([{"index":"name"},...]), sorted.
platform::Result<std::vector<std::string>> ParseIndices(std::string_view body);

pluginsdk::LogEntry BuildEntry(const searchHit& hit, const pluginsdk::PluginConfig& config);

platform::HttpClientOptions ServiceClientOptions();

class Reader {
 public:
  using LineFn = std::function<void(std::string_view)>;

  // `log` receives process-log messages, `out` standard-output lines (with
  // their line feed); both default to the real ones.
  Reader(Settings settings, const pluginsdk::PluginConfig& config, pluginsdk::LogClient& agent,
         platform::HttpClient& http, LineFn log = nullptr, LineFn out = nullptr);

  // The concrete indices the pattern names now, sorted.
  platform::Result<std::vector<std::string>> Resolve();
  // One search of one index from its position.
  platform::Result<std::vector<searchHit>> Search(const std::string& index);
  // The pattern resolved, then one search per index and the sends of its hits.
  void Poll();
  // A poll at once, then one per tick until `ctx` ends; a poll in progress
  // is finished first.
  void Run(const platform::Context& ctx);

  const std::map<std::string, boost::json::array>& Positions() const { return positions_; }

 private:
  // One request; the reply body on status 200.
  platform::Result<std::string> call(std::string method, std::string url, std::string body);

  Settings settings_;
  const pluginsdk::PluginConfig& config_;
  pluginsdk::LogClient& agent_;
  platform::HttpClient& http_;
  LineFn log_;
  LineFn out_;
  std::map<std::string, boost::json::array> positions_;
};

}  // namespace vembrio::plugins::elasticsearch
