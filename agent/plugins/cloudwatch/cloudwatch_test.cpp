/*
 * Exercises the poller from the JSON it sends up to whole passes, with a local HTTP server in
 * place of the service. Request text, settings and entries are checked with tables; FetchPage and
 * Poller tests aim a real HTTP client at FakeLogs, so signing, headers and decoding all run. A
 * test queues raw replies with Push or stores events with Put, then compares the requests seen,
 * the entries the agent took and the group positions. Tests call PollPass directly, save the last
 * one, which runs the loop on its own thread.
 */
#include "agent/plugins/cloudwatch/cloudwatch.hpp"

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

namespace vembrio::plugins::cloudwatch {
namespace {

using namespace std::chrono_literals;
using pluginsdk::PluginConfig;

// The returned function owns the map, so it may outlive the caller's argument. A name that is not
// in the map reads as empty text, which is also what ProcessEnv gives for an unset variable.
EnvFn FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* n) {
    auto it = vars.find(n);
    return it == vars.end() ? std::string() : it->second;
  };
}
// There is no AWS_SESSION_TOKEN here, so requests signed with these go out without the token
// header.
const EnvFn kCreds = FakeEnv({{"AWS_ACCESS_KEY_ID", "AKTEST"}, {"AWS_SECRET_ACCESS_KEY", "SKTEST"}});

using pluginsdk::testing::ConfigFromYaml;

TEST(MarshalInput, WritesKeysInOrderAndLeavesOutZeroes) {
  struct Case {
    filterLogEventsInput in;
    std::string want;
  } cases[] = {
      {{"/app/web", 1006, 100, ""}, R"({"logGroupName":"/app/web","startTime":1006,"limit":100})"},
      {{"", 0, 0, ""}, R"({"logGroupName":""})"},
      {{"g<&>", 5, 0, "tok"}, R"({"logGroupName":"g\u003c\u0026\u003e","startTime":5,"nextToken":"tok"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(MarshalInput(c.in), c.want);
}

// The group row traced: the config list [a, '', 7, [x]] gives "a" and "", since only text items
// count. The option " b , ,a,, b" is split at commas, trimmed and stripped of blank pieces, giving
// b, a, b. Joined in that order, the result is a, "", b, a, b. A key of the wrong type, such as
// region: 5 or log_groups: some-text, is treated as absent, which is how the two "required" errors
// are reached.
TEST(ResolveSettings, RegionIntervalAndGroupsFollowTheirSources) {
  struct Case {
    const char* name;
    Options opts;
    std::map<std::string, std::string> env;
    std::string yaml;
    std::string region;  // "" = expect the error below
    // Rows that expect an error leave this and the groups as {}, because neither is compared for
    // them.
    Duration interval;
    std::vector<std::string> groups;
    std::string error;
    // Last and defaulted, so that rows which do not mention the look-back window still check that
    // it comes out as two minutes.
    Duration lookback = kDefaultLookback;
  } cases[] = {
      {"option wins", {"a", "opt-1", 30s}, {{"AWS_REGION", "env-1"}}, "name: x\nplugin: {region: cfg-1}\n",
       "opt-1", 30s, {"a"}, ""},
      {"AWS_REGION next", {"a", "", 30s}, {{"AWS_REGION", "env-1"}, {"AWS_DEFAULT_REGION", "def-1"}}, "name: x\n",
       "env-1", 30s, {"a"}, ""},
      {"AWS_DEFAULT_REGION next", {"a", "", 30s}, {{"AWS_DEFAULT_REGION", "def-1"}}, "name: x\nplugin: {region: cfg-1}\n",
       "def-1", 30s, {"a"}, ""},
      {"config key last", {"a", "", 30s}, {}, "name: x\nplugin: {region: cfg-1}\n", "cfg-1", 30s, {"a"}, ""},
      {"no region", {"a", "", 30s}, {}, "name: x\nplugin: {region: 5}\n", "", {}, {},
       "AWS region is required. Set -region flag, AWS_REGION, or AWS_DEFAULT_REGION env var."},
      {"interval key wins when it parses", {"a", "r", 30s}, {}, "name: x\nplugin: {poll_interval: 2m}\n", "r", 2min,
       {"a"}, ""},
      {"interval key that does not parse is ignored", {"a", "r", 45s}, {}, "name: x\nplugin: {poll_interval: soon}\n",
       "r", 45s, {"a"}, ""},
      {"config groups first, repeats kept, empty text kept, non-text skipped", {" b , ,a,, b", "r", 30s}, {},
       "name: x\nplugin:\n  log_groups: [a, '', 7, [x]]\n", "r", 30s, {"a", "", "b", "a", "b"}, ""},
      {"no groups", {" , ", "r", 30s}, {}, "name: x\nplugin: {log_groups: some-text}\n", "", {}, {},
       "No log groups configured. Use -log-groups flag or config file."},
      {"zero interval refused", {"a", "r", 0s}, {}, "name: x\n", "", {}, {}, "Poll interval must be positive, got 0s"},
      {"lookback option", {"a", "r", 30s, 10s}, {}, "name: x\n", "r", 30s, {"a"}, "", 10s},
      {"lookback key wins", {"a", "r", 30s, 10s}, {}, "name: x\nplugin: {lookback: 5m}\n", "r", 30s, {"a"}, "", 5min},
      {"negative lookback refused", {"a", "r", 30s, -1s}, {}, "name: x\n", "", {}, {},
       "Lookback must not be negative, got -1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ResolveSettings(c.opts, ConfigFromYaml(c.yaml), FakeEnv(c.env));
    // The checks below dereference the result, so a row that yields no value has to leave the loop
    // body here.
    if (!testsupport::ValueOrFailure(s, c.error)) continue;
    EXPECT_EQ(s->Region, c.region);
    EXPECT_EQ(s->PollInterval, c.interval);
    EXPECT_EQ(s->Groups, c.groups);
    EXPECT_EQ(s->Lookback, c.lookback);
  }
}

// The label event_id: mine replaces the event's own id e1, so configured labels win over the
// built-in keys. An empty label, stream name or id adds no key at all: the second row has no
// log_stream, and its event_id comes from the label alone.
TEST(BuildEntry, CarriesTheEventAndSkipsEmptyValues) {
  auto config = ConfigFromYaml("name: x\nsource: cw-src\nlogging:\n  labels: {env: prod, empty: '', event_id: mine}\n");
  struct Case {
    logEvent ev;
    std::map<std::string, std::string> meta;
  } cases[] = {
      {{"e1", "stream-1", "hello", 1500, 9}, {{"log_group", "/g"}, {"log_stream", "stream-1"}, {"event_id", "mine"}, {"env", "prod"}}},
      {{"", "", "x", 1500, 0}, {{"log_group", "/g"}, {"event_id", "mine"}, {"env", "prod"}}},
  };
  for (const auto& c : cases) {
    auto e = BuildEntry(c.ev, "/g", config);
    EXPECT_EQ(e.Payload, c.ev.Message);
    EXPECT_EQ(e.Source, "cw-src");
    EXPECT_EQ(e.EntryType, pluginsdk::TypeLog);
    EXPECT_EQ(e.LogLevel, pluginsdk::LevelInfo);
    EXPECT_EQ(e.PayloadType, "generic_json");
    ASSERT_TRUE(e.Timestamp);
    // Event times are in milliseconds: 1500 is one and a half seconds after the epoch, and the
    // fraction must survive the conversion.
    EXPECT_EQ(platform::FormatRFC3339Nano(*e.Timestamp), "1970-01-01T00:00:01.5Z");
    EXPECT_EQ(e.Metadata, c.meta);
  }
}

// A CloudWatch Logs stand-in. It records each request; it answers from a
// script while one is queued, else like the service: the group's events at
// or after "startTime", ordered by time, "limit" at a time, with a
// "nextToken" while more remain.
class FakeLogs {
 public:
  struct Seen {
    std::string body, target, content_type, host, date, auth, token;
  };
  using Reply = std::pair<int, std::string>;

  FakeLogs() {
    server_.Post("/", [this](const platform::HttpServerRequest& r, platform::HttpServerResponse& w) {
      // The server handles requests outside the test's own thread, so this lock covers the log,
      // the script and the stored events together. It stays held while Answer runs.
      std::lock_guard g(mu_);
      // Recorded before a reply is chosen, so requests that are answered with an error are counted
      // too.
      seen_.push_back({r.body, std::string(r.Header("X-Amz-Target")), std::string(r.Header("Content-Type")),
                       std::string(r.Header("Host")), std::string(r.Header("X-Amz-Date")),
                       std::string(r.Header("Authorization")), std::string(r.Header("X-Amz-Security-Token"))});
      // The front reply is copied out before it is erased. Scripted replies are used up in the
      // order they were pushed, whichever group asks, so a test must queue them in the order the
      // poller visits its groups.
      Reply reply = replies_.empty() ? Answer(r.body) : replies_.front();
      if (!replies_.empty()) replies_.erase(replies_.begin());
      w.status = reply.first;
      w.SetBody(reply.second, "application/x-amz-json-1.1");
    });
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(server_.Start());
  }
  // The handler uses members declared after server_, which are destroyed before it. Stopping the
  // server first keeps a late request from touching them.
  ~FakeLogs() { server_.Shutdown(); }

  Service Svc() const {
    // The port belongs in the host text: this string is signed and must equal the Host header that
    // the client sends.
    const std::string host = fmt::format("127.0.0.1:{}", server_.Port());
    return {fmt::format("http://{}/", host), host, "eu-west-1"};
  }
  void Push(int status, std::string body) {
    std::lock_guard g(mu_);
    replies_.emplace_back(status, std::move(body));
  }
  // Stores an event of `group` (ingested now, whatever its time).
  void Put(const std::string& group, const std::string& id, int64_t ts) {
    std::lock_guard g(mu_);
    auto& evs = events_[group];
    evs.push_back({id, "stream-1", "message " + id, ts});
    // A stable sort keeps events of one millisecond in the order they were put, so page contents
    // are predictable. A late event lands among the older ones.
    std::stable_sort(evs.begin(), evs.end(), [](const logEvent& a, const logEvent& b) { return a.Timestamp < b.Timestamp; });
  }
  // Returns a copy made under the lock, so a test can look at the requests while a poller is still
  // running.
  std::vector<Seen> Requests() {
    std::lock_guard g(mu_);
    return seen_;
  }

 private:
  // Called with mu_ already held, so it must not lock it again; std::mutex is not recursive.
  Reply Answer(const std::string& body) {
    auto doc = platform::ParseJson(body);
    if (!doc || !doc->is_object()) return {400, R"({"__type":"SerializationException"})"};
    const auto& o = doc->get_object();
    const std::string group(o.at("logGroupName").get_string());
    const int64_t start = o.contains("startTime") ? o.at("startTime").to_number<int64_t>() : 0;
    const size_t limit = o.contains("limit") ? o.at("limit").to_number<size_t>() : 10000;
    // A token is "t" and the index of the next event, so "t100" resumes at 100. The index counts
    // within the events that match this request's startTime, so the caller must repeat the same
    // startTime when it follows a token.
    size_t offset = o.contains("nextToken") ? std::stoul(std::string(o.at("nextToken").get_string()).substr(1)) : 0;
    std::vector<const logEvent*> match;
    // An unknown group gets an empty list from operator[], so it is answered with no events
    // instead of an error.
    for (const auto& ev : events_[group]) {
      if (ev.Timestamp >= start) match.push_back(&ev);
    }
    std::string out;
    platform::JsonWriter w(out);
    w.BeginObject();
    w.Key("events");
    w.BeginArray();
    // With 150 matches and a limit of 100, the first page covers 0 to 99 and returns "t100"; the
    // second ends at min(150, 200) = 150 and returns no token, which ends the paging.
    const size_t end = std::min(match.size(), offset + limit);
    for (size_t i = offset; i < end; ++i) {
      w.BeginObject();
      w.Field("eventId", match[i]->EventID);
      w.Field("logStreamName", match[i]->LogStreamName);
      w.Field("message", match[i]->Message);
      w.Field("timestamp", match[i]->Timestamp);
      w.EndObject();
    }
    w.EndArray();
    if (end < match.size()) w.Field("nextToken", fmt::format("t{}", end));
    w.EndObject();
    return {200, out};
  }

  platform::HttpServer server_;
  std::mutex mu_;
  std::vector<Reply> replies_;
  std::vector<Seen> seen_;
  std::map<std::string, std::vector<logEvent>> events_;
};

// Keeps the program's client options and shortens only the timeout, so a stuck request fails a
// test after 5 s instead of 30 s.
platform::HttpClient TestClient() {
  platform::HttpClientOptions o = ServiceClientOptions();
  o.timeout = 5s;
  return platform::HttpClient(o);
}

// The three queued replies cover one outcome each: a decoded page, an HTTP error whose status and
// body both reach the message, and a 200 whose body is not JSON.
TEST(FetchPage, SignsTheRequestAndDecodesOrFails) {
  FakeLogs fake;
  auto http = TestClient();
  fake.Push(200, R"({"events":[{"eventId":"1","logStreamName":"s","message":"a","timestamp":1000,"ingestionTime":1},
                               {"eventId":"2","logStreamName":"s","message":"b","timestamp":1005}],"nextToken":"more"})");
  fake.Push(400, R"({"__type":"InvalidParameterException","message":"bad"})");
  fake.Push(200, "not json");

  auto first = FetchPage(http, fake.Svc(), {"/app/web", 901, 100, ""}, kCreds);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(first->Events.size(), 2u);
  EXPECT_EQ(first->Events[1].Message, "b");
  EXPECT_EQ(first->Events[1].Timestamp, 1005);
  EXPECT_EQ(first->NextToken, "more");

  auto bad = FetchPage(http, fake.Svc(), {"/app/web", 901, 100, "more"}, kCreds);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(AWS API error (HTTP 400): {"__type":"InvalidParameterException","message":"bad"})");

  auto garbled = FetchPage(http, fake.Svc(), {"/app/web", 901, 100, ""}, kCreds);
  ASSERT_FALSE(garbled);
  // Only the prefix is compared, as the rest of the message comes from the JSON parser.
  EXPECT_TRUE(garbled.error().Message().starts_with("failed to parse response: ")) << garbled.error().Message();

  auto reqs = fake.Requests();
  // Both failures happen after the exchange, so all three requests were recorded.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, R"({"logGroupName":"/app/web","startTime":901,"limit":100})");
  EXPECT_EQ(reqs[1].body, R"({"logGroupName":"/app/web","startTime":901,"limit":100,"nextToken":"more"})");
  const auto& r = reqs[0];
  EXPECT_EQ(r.target, "Logs_20140328.FilterLogEvents");
  EXPECT_EQ(r.content_type, "application/x-amz-json-1.1");
  EXPECT_EQ(r.host, fake.Svc().Host) << "the signed host is the one sent";
  // The form YYYYMMDDTHHMMSSZ has 8 + 1 + 6 + 1 = 16 characters.
  EXPECT_EQ(r.date.size(), 16u);
  EXPECT_TRUE(r.token.empty());
  // The signature depends on the current time, so the check stops before its value. The scope date
  // is taken from the request's own X-Amz-Date, which keeps the test right even if midnight passes
  // while it runs.
  EXPECT_TRUE(r.auth.starts_with(fmt::format("AWS4-HMAC-SHA256 Credential=AKTEST/{}/eu-west-1/logs/aws4_request, "
                                             "SignedHeaders=content-type;host;x-amz-date;x-amz-target, Signature=",
                                             r.date.substr(0, 8))))
      << r.auth;
}

// Only the key id is set. Signing comes before sending, so the fake must have seen nothing.
TEST(FetchPage, MissingCredentialsFailBeforeAnythingIsSent) {
  FakeLogs fake;
  auto http = TestClient();
  auto r = FetchPage(http, fake.Svc(), {"/g", 11, 100, ""}, FakeEnv({{"AWS_ACCESS_KEY_ID", "AK"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to sign request: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are required");
  EXPECT_TRUE(fake.Requests().empty());
}


// Every id of `ids` exactly once in `taken`, and nothing else.
void ExpectOnceEach(const std::vector<std::string>& taken, std::vector<std::string> ids) {
  auto got = taken;
  std::sort(got.begin(), got.end());
  std::sort(ids.begin(), ids.end());
  // Compares sorted lists rather than sets, so an id that was taken twice fails the test.
  EXPECT_EQ(got, ids);
}

// The interval of one hour plays no part, since users of this helper call PollPass themselves.
Settings OneGroup(Duration lookback = kDefaultLookback) {
  Settings s{"eu-west-1", 1h, {"/app"}};
  s.Lookback = lookback;
  return s;
}

// Where a group's position stands after StartPositions(StartTime()): StartTime is 300,000 ms
// later, and the fresh start looks back the same five minutes.
constexpr int64_t kStartMs = 1'700'000'000'000;
platform::Time StartTime() { return platform::FromUnixNanos((kStartMs + 300'000) * 1'000'000); }

// The poller keeps references to the config, the agent and the HTTP client, so they are declared
// before it and outlive it.
TEST(Poller, FollowsEveryPageAndSendsEventsSharingAMillisecondOrArrivingLateOnce) {
  FakeLogs fake;
  auto http = TestClient();
  auto config = pluginsdk::DefaultPluginConfig();
  pluginsdk::testing::ScriptedClient agent("event_id");
  Poller poller(OneGroup(), fake.Svc(), config, agent, http, kCreds, [](std::string_view) {}, [](std::string_view) {});
  poller.StartPositions(StartTime());

  // 150 events, twenty to a millisecond: pages of 100 split a millisecond.
  std::vector<std::string> ids;
  for (int i = 0; i < 150; ++i) {
    ids.push_back(fmt::format("e{:03}", i));
    fake.Put("/app", ids.back(), kStartMs + 1'000'000 + i / 20);
  }
  fake.Put("/app", "before-start", kStartMs);
  poller.PollPass();
  ExpectOnceEach(agent.taken, ids);
  // Integer division puts the last event 149 / 20 = 7 ms after the first millisecond used.
  const int64_t newest = kStartMs + 1'000'000 + 149 / 20;
  EXPECT_EQ(poller.Groups()[0].LastEventTime, newest);
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u) << "the second page through nextToken";
  // The start itself is excluded, so the request asks from one millisecond after it and
  // "before-start", stamped exactly at the start, never comes back.
  EXPECT_EQ(reqs[0].body, fmt::format(R"({{"logGroupName":"/app","startTime":{},"limit":100}})", kStartMs + 1));
  EXPECT_EQ(reqs[1].body,
            fmt::format(R"({{"logGroupName":"/app","startTime":{},"limit":100,"nextToken":"t100"}})", kStartMs + 1));

  // Late arrivals: at the newest millisecond, inside the window, and one
  // stamped before the window, which is no longer looked for; then a new one.
  fake.Put("/app", "late-same-ms", newest);
  fake.Put("/app", "late-in-window", newest - 90'000);
  // The window is 120,000 ms, so an event 130,000 ms behind the newest is outside it, while the
  // one at 90,000 ms is inside.
  fake.Put("/app", "late-too-late", newest - 130'000);
  fake.Put("/app", "new", newest + 5);
  // The first pass sends the newcomers; the second must send nothing again, and its request shows
  // that the window moved with "new".
  for (int pass = 0; pass < 2; ++pass) poller.PollPass();
  ids.insert(ids.end(), {"late-same-ms", "late-in-window", "new"});
  ExpectOnceEach(agent.taken, ids);
  reqs = fake.Requests();
  // Two pages in each of three passes: 150 events match in the first and 153 in each of the next
  // two. Index 4 is therefore the first page of the third pass.
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[4].body,
            fmt::format(R"({{"logGroupName":"/app","startTime":{},"limit":100}})", newest + 5 - 120'000))
      << "each pass asks again from the window before the newest event";
  // Only what the window still covers is remembered.
  EXPECT_EQ(poller.Groups()[0].Handled.size(), 153u);
  // This moves the start of the window to newest + 80,000, past every earlier event, so one id is
  // left.
  fake.Put("/app", "much-later", newest + 200'000);
  poller.PollPass();
  EXPECT_EQ(poller.Groups()[0].Handled.size(), 1u) << "ids older than the window are forgotten";
  EXPECT_EQ(agent.taken.back(), "much-later");
}

// Contrasts the two ways a send can fail. A refused event counts as handled and the pass goes on;
// an unreachable agent ends the pass, and the events not taken must come again.
TEST(Poller, KeepsItsPositionWhileTheAgentIsAwayAndDropsOnlyRefusals) {
  FakeLogs fake;
  auto http = TestClient();
  auto config = pluginsdk::DefaultPluginConfig();
  pluginsdk::testing::ScriptedClient agent("event_id");
  std::vector<std::string> logged;
  Poller poller(OneGroup(0s), fake.Svc(), config, agent, http, kCreds,
                [&](std::string_view m) { logged.emplace_back(m); }, [](std::string_view) {});
  poller.StartPositions(StartTime());
  std::vector<std::string> ids;
  for (int i = 0; i < 120; ++i) {
    ids.push_back(fmt::format("e{:03}", i));
    fake.Put("/app", ids.back(), kStartMs + 1000 + i);
  }
  // Events go out in time order: e000 to e009 are taken, e010 is refused, e011 to e030 bring the
  // count to 30, and e031 finds no room and stops the pass. That gives one log line for the
  // refusal and one for the stop.
  agent.room = 30;
  agent.refuse = {"e010"};
  poller.PollPass();
  EXPECT_EQ(agent.taken.size(), 30u);
  EXPECT_EQ(poller.Groups()[0].LastEventTime, kStartMs) << "a pass cut short keeps the position";
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0], "Failed to send event: send failed: server rejected: too big");
  EXPECT_EQ(logged[1], "Failed to send event: not connected to agent");

  agent.room = SIZE_MAX;  // the agent is back
  // T has not moved, so this pass fetches all 120 events again. The 31 already handled, e010 among
  // them, are known by id, which leaves 89 to send.
  poller.PollPass();
  std::erase(ids, "e010");
  ExpectOnceEach(agent.taken, ids);
  // The last event, e119, is stamped 1000 + 119 ms after the start.
  EXPECT_EQ(poller.Groups()[0].LastEventTime, kStartMs + 1119);
  EXPECT_EQ(poller.Groups()[0].Handled.size(), 1u) << "a window of zero remembers the newest millisecond only";

  // A reply that fails keeps the position too.
  fake.Push(500, "busy");
  poller.PollPass();
  EXPECT_EQ(logged.back(), "Failed to poll /app: AWS API error (HTTP 500): busy");
  EXPECT_EQ(poller.Groups()[0].LastEventTime, kStartMs + 1119);
}

// Sends over a real socket to a fake agent, so the entries are checked as they arrive there. The
// same group name is listed twice around a group that fails, which shows that one failure does not
// stop the groups after it.
TEST(Poller, PassSendsEveryEventToTheAgentAndLogsFailedGroups) {
  pluginsdk::testing::FakeAgent intake({.connect_client = false});
  ASSERT_TRUE(intake.Ready());

  FakeLogs fake;
  fake.Push(200, R"({"events":[{"eventId":"e1","logStreamName":"web-1","message":"{\"msg\":\"hi\"}","timestamp":1700000000123},
                               {"eventId":"e2","logStreamName":"","message":"second","timestamp":1700000000456}]})");
  fake.Push(400, "denied");
  fake.Push(200, R"({"events":[]})");

  auto config = ConfigFromYaml("name: x\nsource: aws\nlogging:\n  verbose: true\n  labels: {team: core, blank: ''}\n");
  Settings settings{"eu-west-1", 1h, {"/app/web", "/denied", "/app/web"}};
  auto agent = pluginsdk::NewUnixClient(intake.SocketPath());
  auto http = TestClient();
  std::vector<std::string> logged, printed;
  Poller poller(settings, fake.Svc(), config, *agent, http, kCreds,
                [&](std::string_view m) { logged.emplace_back(m); }, [&](std::string_view m) { printed.emplace_back(m); });
  const auto start = platform::FromUnixNanos(1'700'000'000'000'000'000);
  poller.StartPositions(start);
  poller.PollPass();

  ASSERT_EQ(intake.Entries().size(), 2u);
  auto got = intake.Entries();
  EXPECT_EQ(got[0].Payload, R"({"msg":"hi"})");
  EXPECT_EQ(got[0].Source, "aws");
  EXPECT_EQ(got[0].EntryType, 1);
  // Written as plain numbers, unlike the table test for BuildEntry, to pin the values the agent
  // receives.
  EXPECT_EQ(got[0].LogLevel, 7);
  EXPECT_EQ(got[0].PayloadType, "generic_json");
  EXPECT_EQ(platform::FormatRFC3339Nano(*got[0].Timestamp), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(got[0].Metadata, (std::map<std::string, std::string>{
                                 {"log_group", "/app/web"}, {"log_stream", "web-1"}, {"event_id", "e1"}, {"team", "core"}}));
  EXPECT_EQ(got[1].Metadata.count("log_stream"), 0u);

  const int64_t start_ms = 1'700'000'000'000 - 300'000;
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, fmt::format(R"({{"logGroupName":"/app/web","startTime":{},"limit":100}})", start_ms + 1));
  // The first group had already moved to ...456 in this pass; the third still asks from the
  // original start.
  EXPECT_EQ(reqs[2].body, fmt::format(R"({{"logGroupName":"/app/web","startTime":{},"limit":100}})", start_ms + 1))
      << "a repeated group keeps its own position";
  EXPECT_EQ(poller.Groups()[0].LastEventTime, 1'700'000'000'456);
  // The failed group stays at its start, so its next pass would ask for the same range.
  EXPECT_EQ(poller.Groups()[1].LastEventTime, start_ms);
  EXPECT_EQ(logged, std::vector<std::string>{"Failed to poll /denied: AWS API error (HTTP 400): denied"});
  // A group whose request failed prints no line, so three groups give two lines.
  EXPECT_EQ(printed, (std::vector<std::string>{"Polled 2 events from /app/web\n", "Polled 0 events from /app/web\n"}));

  (void)agent->Close();
}

// No event is stored, so each pass gets an empty page and nothing has to be sent to the socket
// path, where no agent listens.
TEST(Poller, RunEndsWhenTheContextEnds) {
  FakeLogs fake;
  auto http = TestClient();
  auto config = pluginsdk::DefaultPluginConfig();
  auto agent = pluginsdk::NewUnixClient("/nonexistent/agent.sock");
  Poller poller({"eu-west-1", 10ms, {"/g"}}, fake.Svc(), config, *agent, http, kCreds, [](std::string_view) {},
                [](std::string_view) {});
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  // The context is copied into the closure by an init capture, since ctx is a structured binding.
  std::jthread runner([&, ctx = ctx] { poller.Run(ctx); });
  // Three requests mean the immediate pass and at least two ticks, so the loop was truly repeating
  // before it is cancelled.
  ASSERT_TRUE(pluginsdk::testing::WaitUntil([&] { return fake.Requests().size() >= 3; }));
  cancel();
  runner.join();  // returns: the loop saw the context end
}

}  // namespace
}  // namespace vembrio::plugins::cloudwatch
