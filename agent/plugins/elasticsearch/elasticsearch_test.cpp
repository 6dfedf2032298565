/*
 * Checks the reader bottom-up: settings, request bodies, addresses and reply parsing against
 * tables of cases first, then whole polls over local HTTP. In the poll tests a Reader talks to
 * FakeSearch, which answers from a queue of scripted replies or else computes lists and pages from
 * documents added to it. What the reader forwards ends up in a fake or scripted agent, and the
 * tests compare those documents with the recorded requests, log lines and positions. The tests
 * call Poll directly to avoid timing; only the last one starts Run on a thread of its own.
 */
#include "agent/plugins/elasticsearch/elasticsearch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "agent/shared/platform/json.hpp"
#include "agent/shared/pluginsdk/testing/fake_agent.hpp"
#include "agent/shared/pluginsdk/testing/scripted_client.hpp"
#include "agent/shared/pluginsdk/testing/config.hpp"
#include "tests/support/result_case.hpp"

namespace vembrio::plugins::elasticsearch {
namespace {

using namespace std::chrono_literals;
using Meta = std::map<std::string, std::string>;

// Stands in for the process environment, so credentials set on the machine running the tests
// cannot change a result. An unknown name gives "", as EnvFn requires. The map is moved into the
// returned function, which may therefore outlive the caller's copy.
EnvFn FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* n) {
    auto it = vars.find(n);
    return it == vars.end() ? std::string() : it->second;
  };
}

using pluginsdk::testing::ConfigFromYaml;

// Returns default options with a few fields changed, as one expression that fits inside a case
// table. The parameter is a plain function pointer, so the lambda passed in cannot capture
// anything.
Options With(void (*edit)(Options&)) {
  Options o;
  edit(o);
  return o;
}

// The cases fix the order of precedence: plugin key, then option, then environment, and the last
// for credentials only. A key whose value has the wrong type, such as batch_size '7' as a string,
// leaves the option value standing and is not an error.
TEST(ResolveSettings, KeysWinThenTheEnvironmentFillsCredentials) {
  struct Case {
    const char* name;
    Options opts;
    std::string yaml;
    std::map<std::string, std::string> env;
    Options want;
    std::string error;
  } cases[] = {
      {"defaults", {}, "name: x\n", {}, {}, ""},
      {"keys win over given options",
       {"http://opt:9200", "opt-*", "{}", 10s, 5, "optuser", "optpass"},
       "name: x\nplugin: {url: 'https://k:9243/', index: 'k-*', query: '{\"term\":{}}', poll_interval: 1m,"
       " batch_size: 50, username: ku, password: kp}\n",
       {{"ES_USERNAME", "envu"}, {"ES_PASSWORD", "envp"}},
       {"https://k:9243/", "k-*", "{\"term\":{}}", 1min, 50, "ku", "kp"}, ""},
      {"keys of another kind are ignored", {}, "name: x\nplugin: {url: 9, batch_size: '7', poll_interval: soon}\n", {},
       {}, ""},
      {"environment fills only what is empty", With([](Options& o) { o.username = "optuser"; }), "name: x\n",
       {{"ES_USERNAME", "envu"}, {"ES_PASSWORD", "envp"}},
       With([](Options& o) { o.username = "optuser"; o.password = "envp"; }), ""},
      {"zero interval", {}, "name: x\nplugin: {poll_interval: 0s}\n", {}, {}, "Poll interval must be positive, got 0s"},
      {"zero batch", With([](Options& o) { o.batch_size = 0; }), "name: x\n", {}, {}, "Batch size must be positive, got 0"},
      {"tiebreaker key", {}, "name: x\nplugin: {tiebreaker: event.id}\n", {},
       With([](Options& o) { o.tiebreaker = "event.id"; }), ""},
      {"empty tiebreaker", With([](Options& o) { o.tiebreaker = ""; }), "name: x\n", {}, {},
       "Tiebreaker field must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ResolveSettings(c.opts, ConfigFromYaml(c.yaml), FakeEnv(c.env));
    // The comparison below reads through s, so a case without settings to compare has to leave the
    // loop here.
    if (!testsupport::ValueOrFailure(s, c.error)) continue;
    // Compares all eight fields of Options at once. A field added to Options goes unchecked until
    // it is listed in both ties.
    EXPECT_EQ(std::tie(s->url, s->index, s->query, s->poll_interval, s->batch_size, s->username, s->password,
                       s->tiebreaker),
              std::tie(c.want.url, c.want.index, c.want.query, c.want.poll_interval, c.want.batch_size,
                       c.want.username, c.want.password, c.want.tiebreaker));
  }
}

// The whole body is compared as text, so the order of the outer keys counts: query, search_after,
// size, sort. The query is parsed and written again, which drops its spaces but keeps "z" ahead of
// "a". A quote in the tie-breaker name must come out escaped.
TEST(BuildSearchBody, SortedKeysRawQueryPositionOnlyWhenSetAndATiebreaker) {
  // The end of the body, closing brace included, for the cases that use "_id"; the case with
  // another tie-breaker spells out its own.
  const std::string sort = R"("sort":[{"_doc":{"order":"asc"}},{"_id":{"order":"asc"}}]})";
  struct Case {
    std::string query;
    std::string position;  // JSON array text
    std::string tiebreaker;
    std::string want;  // or "!" + error prefix
  } cases[] = {
      {R"({"match_all":{}})", "[]", "_id", R"({"query":{"match_all":{}},"size":100,)" + sort},
      {R"({"match_all":{}})", R"([5,"d1"])", "_id",
       R"({"query":{"match_all":{}},"search_after":[5,"d1"],"size":100,)" + sort},
      {R"( { "z": 1, "a": [true] } )", R"([17,"id-2"])", "_id",
       R"({"query":{"z":1,"a":[true]},"search_after":[17,"id-2"],"size":100,)" + sort},
      {R"({"match_all":{}})", "[]", "event.id\"",
       R"({"query":{"match_all":{}},"size":100,"sort":[{"_doc":{"order":"asc"}},{"event.id\"":{"order":"asc"}}]})"},
      {"not json", "[]", "_id", "!failed to marshal request: "},
  };
  for (const auto& c : cases) {
    auto pos = platform::ParseJson(c.position);
    ASSERT_TRUE(pos);
    auto body = BuildSearchBody(c.query, pos->get_array(), 100, c.tiebreaker);
    // A leading "!" marks an expected failure. Only the start of the message is compared, so the
    // detail after it may vary.
    if (c.want.starts_with('!')) {
      ASSERT_FALSE(body);
      EXPECT_TRUE(body.error().Message().starts_with(c.want.substr(1))) << body.error().Message();
    } else {
      ASSERT_TRUE(body);
      EXPECT_EQ(*body, c.want);
    }
  }
}

// Trailing slashes are dropped whatever their number, and a path prefix in the address is kept. A
// slash inside the index becomes %2F, so "../_all" remains a single path segment and cannot lead
// to another endpoint.
TEST(SearchURL, OneSlashBeforeTheEscapedIndex) {
  struct Case {
    std::string url, index, want;
  } cases[] = {
      {"http://localhost:9200", "*", "http://localhost:9200/*/_search"},
      {"http://localhost:9200///", "logs-*", "http://localhost:9200/logs-*/_search"},
      {"https://es.example/prefix/", "a,b", "https://es.example/prefix/a,b/_search"},
      {"http://h:9200", "idx#1", "http://h:9200/idx%231/_search"},
      {"http://h:9200", "my index,logs?", "http://h:9200/my%20index,logs%3F/_search"},
      {"http://h:9200", "../_all", "http://h:9200/..%2F_all/_search"},
      {"http://h:9200", "<logs-{now/d}>", "http://h:9200/%3Clogs-%7Bnow%2Fd%7D%3E/_search"},
  };
  for (const auto& c : cases) EXPECT_EQ(SearchURL(c.url, c.index), c.want);
  // The list request follows the same slash and escaping rules, and asks for open indices only,
  // with just the name column, in JSON.
  EXPECT_EQ(IndicesURL("http://h:9200/", "my index,logs-*"),
            "http://h:9200/_cat/indices/my%20index,logs-*?format=json&h=index&expand_wildcards=open");
}

// Duplicates are removed because a pattern with overlapping parts can name an index twice, and the
// reader would then search it twice in one poll. An entry without an "index" name fails the whole
// list and is not skipped.
TEST(ParseIndices, SortedUniqueNamesOrAnError) {
  auto names = ParseIndices(R"([{"index":"b"},{"index":"a","health":"green"},{"index":"b"}])");
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
  for (std::string_view bad : {"{}", R"([{"name":"a"}])", "[1]", "nope"}) EXPECT_FALSE(ParseIndices(bad)) << bad;
}

// The mask has a fixed width, so it does not give away the password's length: "s3cret" has six
// characters and becomes five. An "@" after the host belongs to the path and must not be taken for
// the end of credentials.
TEST(RedactURL, MasksOnlyThePassword) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://localhost:9200", "http://localhost:9200"},
      {"https://user:s3cret@es:9243/x", "https://user:xxxxx@es:9243/x"},
      {"https://user@es:9243", "https://user@es:9243"},
      {"http://es:9200/p@th", "http://es:9200/p@th"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want);
}

TEST(ParseSearchResponse, KeepsTheDocumentBytesAndReadsSortValues) {
  const std::string body = R"({"took":1,"hits":{"total":{"value":3},"hits":[
    {"_index":"logs-1","_id":"a","_source":{"b": 1.0, "a":"x\"}"},"sort":[5]},
    {"_INDEX":"logs-1","_id":"b","_source":[1,2]},
    {"_index":"","_id":"c","_source":"text","sort":[7,"k"]}]}})";
  auto hits = ParseSearchResponse(body);
  ASSERT_TRUE(hits) << hits.error().Message();
  ASSERT_EQ(hits->size(), 3u);
  // The space after the colon and the "1.0" would be lost if the document were parsed and written
  // again. The string holding an escaped quote and a brace checks that the end of the document is
  // not found too early.
  EXPECT_EQ((*hits)[0].Source, R"({"b": 1.0, "a":"x\"}"})");
  EXPECT_EQ(platform::SerializeJson((*hits)[0].Sort), "[5]");
  EXPECT_EQ((*hits)[1].Index, "logs-1") << "keys match without regard to case";
  EXPECT_TRUE((*hits)[1].Sort.empty());
  EXPECT_EQ((*hits)[2].Source, R"("text")");
  EXPECT_EQ(platform::SerializeJson((*hits)[2].Sort), R"([7,"k"])");

  struct Bad {
    std::string body;
  } bad[] = {{"{"}, {"[]"}, {R"({"hits":[]})"}, {R"({"hits":{"hits":{}}})"}, {R"({"hits":{"hits":[{"_id":5}]}})"},
             {R"({"hits":{"hits":[{"_id":"x","sort":3}]}})"}};
  // In order: cut-off JSON, a root that is no object, "hits" as an array, the inner "hits" as an
  // object, a numeric "_id", and a "sort" that is no array.
  for (const auto& b : bad) EXPECT_FALSE(ParseSearchResponse(b.body)) << b.body;
  // A reply without the inner "hits" list counts as an empty page, not as an error.
  auto none = ParseSearchResponse(R"({"hits":{"total":{"value":0}}})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A request path with %XX escapes decoded, whether or not the server
// decoded it already (names in these tests hold no "%").
std::string Decoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two characters after the "%", hence the bound. For "%23" the two digits give
    // "#", and skipping two here plus the loop's own step moves past all three characters.
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether `name` matches `pattern`, where "*" is any run of characters.
bool Glob(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern.front() == '*') {
    // The bound includes name.size(), so "*" can also take the whole rest of the name: "logs-*"
    // matches "logs-" because the star then stands for nothing.
    for (size_t i = 0; i <= name.size(); ++i) {
      if (Glob(pattern.substr(1), name.substr(i))) return true;
    }
    return false;
  }
  // The emptiness test has to come first, as front() on an empty view is undefined.
  return !name.empty() && pattern.front() == name.front() && Glob(pattern.substr(1), name.substr(1));
}

// An Elasticsearch stand-in. It records each request; it answers from a
// script while one is queued, else like the service: "_cat/indices" lists
// the open indices a pattern names (a missing name without "*" is 404), and
// a search of one index pages its documents in index order. Each index has
// two shards, and index order is the place of a document within its shard,
// so two documents share each index-order value; a sort on "_id" after it
// breaks the tie.
class FakeSearch {
 public:
  // One recorded request. The path is kept decoded, so expectations are written with plain index
  // names.
  struct Seen {
    std::string method, path, body, auth, content_type;
  };
  FakeSearch() {
    // A single handler takes both the GET list and the POST search. It holds the mutex throughout,
    // because the test thread adds documents and reads the records while the server may be
    // answering.
    server_.Handle("", "/", [this](const platform::HttpServerRequest& r, platform::HttpServerResponse& w) {
      std::lock_guard g(mu_);
      seen_.push_back({r.method, Decoded(r.path), r.body, std::string(r.Header("Authorization")),
                       std::string(r.Header("Content-Type"))});
      // Queued replies go out first, in order, whatever was asked; Answer is used only once the
      // queue is empty. Answer runs with the mutex already held and must not lock it again.
      auto reply = replies_.empty() ? Answer(r) : replies_.front();
      if (!replies_.empty()) replies_.erase(replies_.begin());
      w.status = reply.first;
      w.SetBody(reply.second, "application/json");
    });
    EXPECT_TRUE(server_.Start());
  }
  // The server is declared first and so would be destroyed last, after the mutex and the data its
  // handler uses. Shutting it down here comes before any member is gone.
  ~FakeSearch() { server_.Shutdown(); }
  // Ends in a slash on purpose: the recorded paths match only if the reader strips it before
  // adding its own.
  std::string URL() const { return fmt::format("http://127.0.0.1:{}/", server_.Port()); }
  void Push(int status, std::string body) {
    std::lock_guard g(mu_);
    replies_.emplace_back(status, std::move(body));
  }
  // Adds `n` documents to `index`, with ids "<index>/<number>".
  void Add(const std::string& index, int n) {
    std::lock_guard g(mu_);
    auto& docs = indices_[index];
    // Numbering goes on from the documents already there: 15 more after 20 get 020 to 034. The
    // zero padding makes text order equal to number order up to 999.
    for (int i = 0; i < n; ++i) docs.push_back(fmt::format("{}/{:03}", index, docs.size()));
  }
  std::vector<Seen> Requests() {
    std::lock_guard g(mu_);
    return seen_;
  }

 private:
  using Reply = std::pair<int, std::string>;

  Reply Answer(const platform::HttpServerRequest& r) {
    const std::string decoded = Decoded(r.path);
    std::string_view path = decoded;
    if (r.method == "GET" && path.starts_with("/_cat/indices/")) {
      std::vector<std::string> names;
      // 14 is the length of "/_cat/indices/".
      std::string_view pattern = path.substr(14);
      while (true) {
        const auto comma = pattern.find(',');
        // For the last part comma is npos, so substr takes all that remains, and the loop ends
        // further down.
        const std::string part(pattern.substr(0, comma));
        if (part.find('*') == std::string::npos && !indices_.contains(part)) {
          return {404, fmt::format(R"({{"error":{{"type":"index_not_found_exception","index":"{}"}}}})", part)};
        }
        for (const auto& [name, docs] : indices_) {
          // An index matched by two parts is listed twice here; sorting and removing duplicates is
          // left to the reader.
          if (Glob(part, name)) names.push_back(name);
        }
        if (comma == std::string_view::npos) break;
        pattern.remove_prefix(comma + 1);
      }
      std::string out = "[";
      for (const auto& n : names) out += fmt::format(R"({}{{"index":{}}})", out.size() > 1 ? "," : "", platform::SerializeJson(boost::json::value(n)));
      return {200, out + "]"};
    }
    if (r.method != "POST" || !path.ends_with("/_search")) return {400, R"({"error":"unexpected request"})"};
    // Nine characters go: the leading slash and the eight of "/_search". From "/logs-1/_search",
    // 15 long, the six of "logs-1" remain. The lookup is by exact name, so a search sent with a
    // pattern gets a 404.
    const std::string index(path.substr(1, path.size() - 9));
    auto it = indices_.find(index);
    if (it == indices_.end()) return {404, R"({"error":{"type":"index_not_found_exception"}})"};
    auto req = platform::ParseJson(r.body);
    if (!req || !req->is_object()) return {400, R"({"error":"parse"})"};
    const auto& o = req->get_object();
    const auto size = static_cast<size_t>(o.at("size").to_number<int64_t>());
    std::vector<std::string> fields;
    // Each sort entry is an object with a single key, the field name. The names stay in request
    // order, and the sort values below are built in that order.
    for (const auto& s : o.at("sort").get_array()) fields.emplace_back(s.get_object().begin()->key());
    // Sort values of the document at `k`: its place in its shard, its id.
    auto values = [&](size_t k) {
      boost::json::array v;
      for (const auto& f : fields) {
        // Documents 0 and 1 both get 0, documents 2 and 3 both get 1, and so on, as if they
        // alternated between the two shards.
        if (f == "_doc") v.emplace_back(static_cast<int64_t>(k / 2));
        if (f == "_id") v.emplace_back(it->second[k]);
      }
      return v;
    };
    // Strict comparison by the first value that differs, so equal arrays are not less than each
    // other. Numbers from the parsed request and those built above are both int64, which lets one
    // branch serve both.
    auto less = [](const boost::json::array& a, const boost::json::array& b) {
      for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        if (a[i] == b[i]) continue;
        if (a[i].is_int64()) return a[i].get_int64() < b[i].get_int64();
        return a[i].get_string() < b[i].get_string();
      }
      return false;
    };
    std::vector<size_t> order(it->second.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return less(values(a), values(b)); });
    const boost::json::array after = o.contains("search_after") ? o.at("search_after").get_array() : boost::json::array{};
    std::string hits;
    size_t n = 0;
    for (size_t k : order) {
      if (n == size) break;
      // Only documents strictly after the position qualify. If a page of 7 ends at document 6,
      // with values [3,".../006"], the next starts at document 7, [3,".../007"]: the id alone
      // separates them. Without a tie-breaker in the sort, document 7 would be skipped.
      if (!after.empty() && !less(after, values(k))) continue;
      hits += fmt::format(R"({}{{"_index":{},"_id":"{}","_source":{{"doc":"{}"}},"sort":{}}})", n ? "," : "",
                          platform::SerializeJson(boost::json::value(index)), it->second[k], it->second[k],
                          platform::SerializeJson(values(k)));
      ++n;
    }
    return {200, fmt::format(R"({{"hits":{{"hits":[{}]}}}})", hits)};
  }

  platform::HttpServer server_;
  // Guards the queue, the records and the documents, which the test thread and the server's
  // handler share.
  std::mutex mu_;
  std::vector<Reply> replies_;
  std::vector<Seen> seen_;
  // Document ids by index name, in the order added; a document's place in the vector determines
  // its index-order value.
  std::map<std::string, std::vector<std::string>> indices_;
};

// The third hit has no sort values, so it is forwarded but cannot move the position past [5,"d2"].
// The "1.50" shows whether the payload kept its original text.
constexpr std::string_view kPage = R"({"hits":{"hits":[
  {"_index":"logs-1","_id":"d1","_source":{"msg":"one","n":1.50},"sort":[3,"d1"]},
  {"_index":"logs-1","_id":"d2","_source":{"msg":"two"},"sort":[5,"d2"]},
  {"_index":"logs-1","_id":"d3","_source":{"msg":"three"}}]}})";

TEST(Reader, PagesWithSearchAfterAndForwardsDocuments) {
  pluginsdk::testing::FakeAgent intake({.connect_client = false});
  ASSERT_TRUE(intake.Ready());

  FakeSearch fake;
  const std::string listed = R"([{"index":"logs-1"}])";
  // Four polls use up seven replies: a list and a full page, a list and a 401, a list and an empty
  // page, then a failed list, after which no search follows.
  fake.Push(200, listed);
  fake.Push(200, std::string(kPage));
  fake.Push(200, listed);
  fake.Push(401, R"({"error":"unauthorized"})");
  fake.Push(200, listed);
  fake.Push(200, R"({"hits":{"hits":[]}})");
  fake.Push(500, "down");

  auto config = ConfigFromYaml("name: x\nsource: es\nlogging:\n  verbose: true\n  labels: {doc_id: forced, env: ''}\n");
  Options opts;
  opts.url = fake.URL();
  opts.index = "logs-*";
  opts.batch_size = 3;
  opts.username = "elastic";
  opts.password = "pw";
  auto settings = ResolveSettings(opts, config, FakeEnv({}));
  ASSERT_TRUE(settings);
  auto agent = pluginsdk::NewUnixClient(intake.SocketPath());
  platform::HttpClient http(ServiceClientOptions());
  std::vector<std::string> logged, printed;
  Reader reader(*settings, config, *agent, http, [&](std::string_view m) { logged.emplace_back(m); },
                [&](std::string_view m) { printed.emplace_back(m); });

  for (int i = 0; i < 4; ++i) reader.Poll();

  auto got = intake.Entries();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Payload, R"({"msg":"one","n":1.50})");
  EXPECT_EQ(got[0].Source, "es");
  EXPECT_EQ(got[0].EntryType, 1);
  EXPECT_EQ(got[0].LogLevel, 7);
  EXPECT_EQ(got[0].PayloadType, "generic_json");
  // The configured doc_id label wins over the hit's own "d1", and the env label is left out
  // because its value is empty.
  EXPECT_EQ(got[0].Metadata, (Meta{{"index", "logs-1"}, {"doc_id", "forced"}}));

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 7u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/_cat/indices/logs-*");
  EXPECT_EQ(reqs[1].path, "/logs-1/_search");
  EXPECT_EQ(reqs[1].content_type, "application/json");
  // Credentials go with the list requests as well as the searches.
  for (const auto& r : reqs) EXPECT_EQ(r.auth, "Basic " + platform::Base64Encode(std::string_view("elastic:pw")));
  const std::string sort = R"("sort":[{"_doc":{"order":"asc"}},{"_id":{"order":"asc"}}]})";
  // Requests with an odd number are the searches; the even ones are the lists that open each poll.
  EXPECT_EQ(reqs[1].body, R"({"query":{"match_all":{}},"size":3,)" + sort);
  const std::string after = R"({"query":{"match_all":{}},"search_after":[5,"d2"],"size":3,)" + sort;
  EXPECT_EQ(reqs[3].body, after) << "the last hit without sort values leaves the position at [5,\"d2\"]";
  EXPECT_EQ(reqs[5].body, after) << "a failed search asks for the same page again";

  EXPECT_EQ(logged, (std::vector<std::string>{
                        R"(Elasticsearch search failed: Elasticsearch error (HTTP 401): {"error":"unauthorized"})",
                        "Elasticsearch search failed: failed to resolve indices: Elasticsearch error (HTTP 500): down"}));
  EXPECT_EQ(printed, (std::vector<std::string>{"Retrieved 3 documents from Elasticsearch\n",
                                               "Retrieved 0 documents from Elasticsearch\n",
                                               "Retrieved 0 documents from Elasticsearch\n"}));
  (void)agent->Close();
}


// Goes through ResolveSettings with an empty environment, so ES_USERNAME and ES_PASSWORD of the
// test machine cannot add credentials.
Settings ReaderSettings(const FakeSearch& fake, std::string index, int64_t batch) {
  Options opts;
  opts.url = fake.URL();
  opts.index = std::move(index);
  opts.batch_size = batch;
  auto s = ResolveSettings(opts, pluginsdk::DefaultPluginConfig(), FakeEnv({}));
  EXPECT_TRUE(s);
  return *s;
}

// Polls until a poll sends nothing new (at most `limit` polls).
void Drain(Reader& reader, const pluginsdk::testing::ScriptedClient& agent, int limit = 30) {
  for (int i = 0; i < limit; ++i) {
    const size_t before = agent.taken.size();
    reader.Poll();
    // A poll that sends nothing is taken as the end. A page made up entirely of refused documents
    // would look the same, so tests that refuse some must leave others on the page.
    if (agent.taken.size() == before) return;
  }
}

TEST(Reader, EveryDocumentOnceAcrossIndicesGrowingAtDifferentRatesAndSharedSortValues) {
  FakeSearch fake;
  fake.Add("logs-a", 20);
  fake.Add("logs-b", 3);
  fake.Add("other", 4);  // not in the pattern
  auto config = pluginsdk::DefaultPluginConfig();
  pluginsdk::testing::ScriptedClient agent("doc_id");
  platform::HttpClient http(ServiceClientOptions());
  // Pages of 7 end between the two documents of an index-order value.
  Reader reader(ReaderSettings(fake, "logs-*", 7), config, agent, http, [](std::string_view) {},
                [](std::string_view) {});
  std::vector<std::string> want;
  auto expect = [&](const std::string& index, int from, int to) {
    for (int i = from; i < to; ++i) want.push_back(fmt::format("{}/{:03}", index, i));
  };
  expect("logs-a", 0, 20);
  expect("logs-b", 0, 3);
  // Reads logs-a/000 to 006 and all three of logs-b. The position in logs-b is then
  // [1,"logs-b/002"], and the document added next, logs-b/003, has the index-order value 1 too, so
  // only the tie-breaker lets it be found.
  reader.Poll();
  fake.Add("logs-a", 15);  // the busy index grows fast, the quiet one slowly
  fake.Add("logs-b", 1);
  fake.Add("logs-c", 2);   // a new index joins the pattern
  expect("logs-a", 20, 35);
  expect("logs-b", 3, 4);
  expect("logs-c", 0, 2);
  Drain(reader, agent);
  auto got = agent.taken;
  // Pages of several indices arrive interleaved, so both lists are sorted before comparing. They
  // are vectors and not sets, so a document sent twice still fails the test.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // One position for each matching index; "other" was never searched and has none.
  EXPECT_EQ(reader.Positions().size(), 3u);
}

TEST(Reader, IndexNamesAreEscapedInThePath) {
  FakeSearch fake;
  fake.Add("idx#1", 2);
  // If the list request were cut at the "#", it would name this index, and idx/000 would show up
  // among the documents.
  fake.Add("idx", 1);
  fake.Add("my index", 2);
  auto config = pluginsdk::DefaultPluginConfig();
  pluginsdk::testing::ScriptedClient agent("doc_id");
  std::vector<std::string> logged;
  platform::HttpClient http(ServiceClientOptions());
  Reader reader(ReaderSettings(fake, "idx#1,my index", 10), config, agent, http,
                [&](std::string_view m) { logged.emplace_back(m); }, [](std::string_view) {});
  reader.Poll();
  // front() is evaluated only when the check fails, that is, when there is a first message to
  // show.
  EXPECT_TRUE(logged.empty()) << logged.front();
  std::sort(agent.taken.begin(), agent.taken.end());
  EXPECT_EQ(agent.taken, (std::vector<std::string>{"idx#1/000", "idx#1/001", "my index/000", "my index/001"}));
  // Paths as decoded: they arrive whole only when they were sent escaped (a
  // bare "#" would end the path at "/idx").
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/_cat/indices/idx#1,my index");
  EXPECT_EQ(reqs[1].path, "/idx#1/_search");
  EXPECT_EQ(reqs[2].path, "/my index/_search");
}

TEST(Reader, PositionsStayWhileTheAgentIsAwayAndHalfCredentialsSendNoAuth) {
  FakeSearch fake;
  fake.Add("logs-a", 6);
  fake.Add("logs-b", 6);
  auto config = pluginsdk::DefaultPluginConfig();
  Options opts;
  opts.url = fake.URL();
  opts.index = "logs-*";
  // With no password in the options, the config or the environment, the reader must send no
  // Authorization header at all.
  opts.username = "only-user";
  auto settings = ResolveSettings(opts, config, FakeEnv({}));
  ASSERT_TRUE(settings);
  pluginsdk::testing::ScriptedClient agent("doc_id");
  // The agent takes 000, refuses 001, takes 002 and is away at 003. The refusal counts as handled,
  // so the position rests at 002, and the next poll starts with 003.
  agent.room = 2;
  agent.refuse = {"logs-a/001"};
  std::vector<std::string> logged;
  platform::HttpClient http(ServiceClientOptions());
  Reader reader(*settings, config, agent, http, [&](std::string_view m) { logged.emplace_back(m); },
                [](std::string_view) {});
  reader.Poll();
  EXPECT_EQ(agent.taken, (std::vector<std::string>{"logs-a/000", "logs-a/002"}));
  EXPECT_EQ(logged, (std::vector<std::string>{"Failed to send document: send failed: server rejected: too big",
                                              "Failed to send document: not connected to agent"}));
  // One list and the search of logs-a; logs-b is not even asked for.
  EXPECT_EQ(fake.Requests().size(), 2u) << "the poll stops when the agent is away";
  for (const auto& r : fake.Requests()) EXPECT_TRUE(r.auth.empty());

  agent.room = SIZE_MAX;  // the agent is back
  Drain(reader, agent);
  std::vector<std::string> want;
  for (int i = 0; i < 6; ++i) {
    if (i != 1) want.push_back(fmt::format("logs-a/{:03}", i));
  }
  for (int i = 0; i < 6; ++i) want.push_back(fmt::format("logs-b/{:03}", i));
  std::sort(agent.taken.begin(), agent.taken.end());
  EXPECT_EQ(agent.taken, want) << "nothing lost, nothing twice, the refused one dropped";
}

TEST(Reader, RunEndsWhenTheContextEnds) {
  FakeSearch fake;
  auto config = pluginsdk::DefaultPluginConfig();
  Options opts;
  opts.url = fake.URL();
  opts.poll_interval = 10ms;
  // Nothing listens on this socket, and nothing needs to: the service has no indices, so no
  // document is ever sent.
  auto agent = pluginsdk::NewUnixClient("/nonexistent/agent.sock");
  platform::HttpClient http(ServiceClientOptions());
  Reader reader(opts, config, *agent, http, [](std::string_view) {}, [](std::string_view) {});
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  // The context is copied into the thread, while the reader is used by reference and must outlive
  // it.
  std::jthread runner([&, ctx = ctx] { reader.Run(ctx); });
  // With no indices a poll makes just the list request, so three requests mean three polls: the
  // one made at once and two from ticks.
  ASSERT_TRUE(pluginsdk::testing::WaitUntil([&] { return fake.Requests().size() >= 3; }));
  cancel();
  // The join returns only if Run does, so getting past it is the actual check.
  runner.join();
}

}  // namespace
}  // namespace vembrio::plugins::elasticsearch
