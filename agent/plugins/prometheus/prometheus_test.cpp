/*
 * Exercises the Prometheus plugin from the inside out: label and line parsing, JSON output,
 * whole-body parsing, settings, and then complete scrape passes. The parsing and settings tests
 * walk tables of inputs with the expected result or error text. The two Scraper tests run HTTP
 * servers on loopback and a fake agent behind a socket, then look at what the agent received and
 * what was logged. The batch client's settings are checked on their own before the last test
 * relies on them for delivery across an outage.
 */
#include "agent/plugins/prometheus/prometheus.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "agent/plugins/prometheus/testing/counting_target.hpp"
#include "agent/shared/platform/json.hpp"
#include "agent/shared/pluginsdk/testing/fake_agent.hpp"
#include "agent/shared/pluginsdk/testing/config.hpp"
#include "tests/support/result_case.hpp"

namespace vembrio::plugins::prometheus {
namespace {

using namespace std::chrono_literals;
using Labels = std::map<std::string, std::string>;

// The fields are URL, job and the target's own interval, which is empty here. The line tests
// expect the first two back as Instance and Job.
const scrapeTarget kTarget{"http://h:9100/metrics", "node", ""};
// Lies 123 ms past a whole second, so a fallback to the scrape time that lost the fraction would
// fail the comparison.
const platform::Time kScrape = platform::FromUnixNanos(1'700'000'000'123'000'000);

using pluginsdk::testing::ConfigFromYaml;

// No input is refused. Pieces without '=' are dropped, an unclosed quote runs to the end of the
// text, and the last of two equal names wins. Names are trimmed but unquoted values keep their
// spaces. A backslash before n gives a newline; before another character it just disappears, so
// a\tb is read as atb.
TEST(ParseLabels, QuotedUnquotedEscapesAndRepeats) {
  struct Case {
    // The text between the braces, without the braces themselves.
    std::string in;
    Labels want;
  } cases[] = {
      {R"(a="x",b="y")", {{"a", "x"}, {"b", "y"}}},
      {R"(path="/a}b,c",q="say \"hi\"")", {{"path", "/a}b,c"}, {"q", "say \"hi\""}}},
      {R"(m="l1\nl2",t="a\tb",bs="c:\\d")", {{"m", "l1\nl2"}, {"t", "atb"}, {"bs", "c:\\d"}}},
      {"a=plain, b= spaced ,c=last", {{"a", "plain"}, {"b", " spaced "}, {"c", "last"}}},
      {R"( k ="v" , , )", {{"k", "v"}}},
      {R"(a= "x",b=1)", {{"a", " \"x\""}, {"b", "1"}}},  // a quote not right after '=' is plain text
      {R"(a="1",a="2")", {{"a", "2"}}},
      {R"(a="open, b="x")", {{"a", "open, b="}}},  // the next quote closes it; then x")" has no '='
      {R"(a="never closed)", {{"a", "never closed"}}},
      {"noequals", {}},
      {"", {}},
  };
  // Whole maps are compared, so an extra label fails a case just as a missing one does.
  for (const auto& c : cases) EXPECT_EQ(parseLabels(c.in), c.want) << c.in;
}

// Times in the text are milliseconds: +12 becomes 12,000,000 ns. A third word that is no number
// falls back to the scrape time instead of refusing the line, and words after it are ignored. A
// closing brace inside a quoted value does not end the label set.
TEST(ParseMetricLine, Samples) {
  struct Case {
    std::string line;
    // Empty is a valid expectation: a line that starts with its label braces is accepted without a
    // name.
    std::string name;
    double value;
    Labels labels;
    // Equals kScrape wherever the line brings no usable time of its own.
    platform::Time time;
  } cases[] = {
      {R"(http_requests_total{method="post",code="200"} 1027 1395066363000)", "http_requests_total", 1027,
       {{"method", "post"}, {"code", "200"}}, platform::FromUnixNanos(1'395'066'363'000'000'000)},
      {"up 1", "up", 1, {}, kScrape},
      {"up{} 1", "up", 1, {}, kScrape},
      {"up\t0.5", "up", 0.5, {}, kScrape},
      {"x 1e3 notatime extra", "x", 1000, {}, kScrape},
      {"x -2.5E-1 +12", "x", -0.25, {}, platform::FromUnixNanos(12'000'000)},
      {"x +Inf", "x", INFINITY, {}, kScrape},
      {"x -Inf", "x", -INFINITY, {}, kScrape},
      {R"(req{path="/a}b",q="x,\"y\""} 3)", "req", 3, {{"path", "/a}b"}, {"q", "x,\"y\""}}, kScrape},
      {"{a=\"b\"} 4", "", 4, {{"a", "b"}}, kScrape},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto m = parseMetricLine(c.line, kTarget, kScrape);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->Name, c.name);
    // Exact comparison works because the finite values in the table, such as 0.5 and -0.25, have
    // exact binary forms, and an infinity equals itself.
    EXPECT_EQ(m->Value, c.value);
    EXPECT_EQ(m->Labels, c.labels);
    EXPECT_EQ(m->Timestamp, c.time);
    EXPECT_EQ(m->Job, "node");
    EXPECT_EQ(m->Instance, kTarget.URL);
  }
  // Kept out of the table because NaN is not equal to itself, so the value check there would fail
  // even on a correct result.
  auto nan = parseMetricLine("x NaN", kTarget, kScrape);
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->Value));
}

// Messages are compared whole. A name with nothing after it is an invalid line, while a name
// followed by a space or by labels is missing its value. A number too large for a double is
// refused, although a spelled-out +Inf is accepted.
TEST(ParseMetricLine, Refusals) {
  struct Case {
    std::string line, error;
  } cases[] = {
      {"onlyname", "invalid metric line"},
      {"x{a=\"b\" 1", "unclosed label brace"},
      {"x ", "missing value"},
      {"x{a=\"1\"}", "missing value"},
      {"x abc", "invalid value: parsing \"abc\": invalid syntax"},
      {"x 1e999", "invalid value: parsing \"1e999\": value out of range"},
      {"x ++1", "invalid value: parsing \"++1\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto m = parseMetricLine(c.line, kTarget, kScrape);
    ASSERT_FALSE(m) << c.line;
    EXPECT_EQ(m.error().Message(), c.error);
  }
}

TEST(MarshalMetric, WritesTheRecordOrRefusesWhatJsonCannotHold) {
  // 1,500,000,000 ns is 1.5 s after the epoch, hence 00:00:01.5Z in the expected records. The
  // cases copy this metric and change only what they test.
  promMetric base{"up", 1.5, {}, platform::FromUnixNanos(1'500'000'000), "job", "http://i/m"};
  struct Case {
    promMetric m;
    std::string want;  // JSON, or "!" + error
  } cases[] = {
      {base, R"({"name":"up","value":1.5,"timestamp":"1970-01-01T00:00:01.5Z","job":"job","instance":"http://i/m"})"},
      {[&] { auto m = base; m.Labels = {{"z", "1"}, {"a", "<2>"}}; m.Value = 1e21; return m; }(),
       R"({"name":"up","value":1e+21,"labels":{"a":"\u003c2\u003e","z":"1"},"timestamp":"1970-01-01T00:00:01.5Z","job":"job","instance":"http://i/m"})"},
      {[&] { auto m = base; m.Value = NAN; return m; }(), "!unsupported value: NaN"},
      {[&] { auto m = base; m.Value = -INFINITY; return m; }(), "!unsupported value: -Inf"},
      {[&] { auto m = base; m.TimestampValid = false; return m; }(), "!timestamp out of range"},
  };
  for (const auto& c : cases) {
    auto j = MarshalMetric(c.m);
    // A JSON record starts with '{', so the mark cannot be confused with an expected success.
    if (c.want.starts_with('!')) {
      ASSERT_FALSE(j);
      EXPECT_EQ(j.error().Message(), c.want.substr(1));
    } else {
      ASSERT_TRUE(j);
      EXPECT_EQ(*j, c.want);
    }
  }
  // That many milliseconds is about 9.2e21 ns, some thousand times more than a signed 64-bit count
  // can hold. The line itself still parses; the cleared flag is what makes MarshalMetric refuse
  // the sample later.
  auto far = parseMetricLine("x 1 9223372036854775", kTarget, kScrape);
  ASSERT_TRUE(far);
  EXPECT_FALSE(far->TimestampValid) << "a time beyond the nanosecond range is not wrapped around";
}

// Comments, blank lines and lines that do not parse disappear without an error, and a last line
// needs no newline. An overlong line is different: it sets Err and ends the parse, so the sample
// before it is kept and "b 2" after it is not read.
TEST(ParsePrometheusText, SkipsCommentsAndBadLinesAndFailsOnOverlongLines) {
  // The fixed parts take 9 bytes, 5 before the filler and 4 after, so the line is exactly as long
  // as the limit allows.
  const std::string ok_long = "x{l=\"" + std::string(kMaxLineBytes - 9, 'a') + "\"} 1";
  ASSERT_EQ(ok_long.size(), kMaxLineBytes);
  struct Case {
    std::string body;
    std::vector<std::string> names;
    bool failed;
  } cases[] = {
      {"# HELP a x\n# TYPE a counter\n\n  a 1  \r\nbroken\nb{ 2\nc 3\nd", {"a", "c"}, false},
      {"a 1\nlast 2", {"a", "last"}, false},
      {ok_long + "\na 1\n", {"x", "a"}, false},
      {"a 1\n" + std::string(kMaxLineBytes + 1, 'y') + " 1\nb 2\n", {"a"}, true},
  };
  for (const auto& c : cases) {
    auto r = parsePrometheusText(c.body, kTarget);
    std::vector<std::string> names;
    for (const auto& m : r.Metrics) names.push_back(m.Name);
    EXPECT_EQ(names, c.names);
    // Err tests true on success, hence the negation. The names are compared in both outcomes
    // because a failed parse still returns the samples it had read.
    EXPECT_EQ(!r.Err, c.failed);
    if (!r.Err) {
      EXPECT_TRUE(r.Err.error().Message().starts_with("scanner error: ")) << r.Err.error().Message();
    }
  }
}

// Configured targets come before those of the option, and the same URL in both is kept twice. Only
// option targets get the job "default"; a configured one without a text job has an empty job. Keys
// of the wrong kind or that do not parse leave the option's value in place, whereas a value that
// parses but is out of range, such as 0s, is refused.
TEST(ResolveSettings, KeysTargetsAndRefusals) {
  struct Case {
    const char* name;
    Options opts;
    std::string yaml;
    // Left empty in the refusal cases, which never reach the comparisons.
    Duration interval, timeout;
    std::vector<scrapeTarget> targets;
    // Empty when the settings are expected to resolve.
    std::string error;
  } cases[] = {
      {"option targets get job default", {" http://a/m , ,http://b/m", 15s, 10s}, "name: x\n", 15s, 10s,
       {{"http://a/m", "default", ""}, {"http://b/m", "default", ""}}, ""},
      {"config targets first, own job, bad ones skipped", {"http://a/m", 15s, 10s},
       "name: x\nplugin:\n  scrape_interval: 1m\n  scrape_timeout: 2s\n  targets:\n"
       "    - {url: 'http://c/m', interval: 5s}\n    - {url: '', job: j}\n    - text\n"
       "    - {url: 'http://d/m', job: 7}\n    - {url: 'http://a/m', job: web}\n",
       1min, 2s,
       {{"http://c/m", "", "5s"}, {"http://d/m", "", ""}, {"http://a/m", "web", ""}, {"http://a/m", "default", ""}}, ""},
      {"unparsable keys ignored", {"http://a/m", 20s, 3s}, "name: x\nplugin: {scrape_interval: 15, scrape_timeout: fast}\n",
       20s, 3s, {{"http://a/m", "default", ""}}, ""},
      {"no targets", {"", 15s, 10s}, "name: x\nplugin: {targets: [nope]}\n", {}, {}, {},
       "No scrape targets configured. Use -targets flag or config file."},
      {"zero interval", {"http://a/m", 15s, 10s}, "name: x\nplugin: {scrape_interval: 0s}\n", {}, {}, {},
       "Scrape interval must be positive, got 0s"},
      {"zero timeout", {"http://a/m", 15s, 0s}, "name: x\n", {}, {}, {}, "Scrape timeout must be positive, got 0s"},
      {"zero buffer", {"http://a/m", 15s, 10s, 0}, "name: x\n", {}, {}, {}, "Max buffered entries must be positive, got 0"},
      {"negative buffer key", {"http://a/m", 15s, 10s}, "name: x\nplugin: {max_buffered_entries: -1}\n", {}, {}, {},
       "Max buffered entries must be positive, got -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ResolveSettings(c.opts, ConfigFromYaml(c.yaml));
    // The checks below read through s, so they run only for cases that have a value.
    if (!testsupport::ValueOrFailure(s, c.error)) continue;
    EXPECT_EQ(s->ScrapeInterval, c.interval);
    EXPECT_EQ(s->ScrapeTimeout, c.timeout);
    EXPECT_EQ(s->Targets, c.targets);
  }
}

// The configuration key wins over the option, but only as a number: the quoted '40' is text, so
// the option's 500 stays.
TEST(ResolveSettings, BufferBound) {
  struct Case {
    const char* name;
    int64_t option;
    std::string yaml;
    int64_t want;
  } cases[] = {
      {"default", kDefaultMaxBufferedEntries, "name: x\n", 10000},
      {"option", 500, "name: x\n", 500},
      {"key wins", 500, "name: x\nplugin: {max_buffered_entries: 40}\n", 40},
      {"key of another kind ignored", 500, "name: x\nplugin: {max_buffered_entries: '40'}\n", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = ConfigFromYaml(c.yaml);
    auto s = ResolveSettings({"http://a/m", 15s, 10s, c.option}, cfg);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->MaxBufferedEntries, c.want);
    // The bound has to reach the batch client unchanged, along with one entry per request and
    // dropping the oldest. The outage test at the end depends on all three.
    const auto b = AgentBatchConfig(*s, cfg);
    EXPECT_EQ(b.MaxBufferedEntries, c.want);
    EXPECT_TRUE(b.OnePerRequest && b.DropOldest);
  }
}

// One pass over a missing page, a page with an overlong line and a good page. The failing targets
// come first, so the entries from the last one show that the pass went on. The "a 1" read from
// /long before its overlong line is not delivered: a scan error costs the target all its samples.
TEST(Scraper, PassSendsEverySampleAndIsolatesFailingTargets) {
  pluginsdk::testing::FakeAgent intake({.connect_client = false});
  ASSERT_TRUE(intake.Ready());

  platform::HttpServer target;
  target.Get("/metrics", [](const platform::HttpServerRequest&, platform::HttpServerResponse& w) {
    // One sample with its own time, one line that does not parse, one sample without a time, and
    // one that parses but cannot be written as JSON.
    w.SetBody("# TYPE reqs counter\nreqs{code=\"200\",path=\"/x\"} 7 1700000000000\nbad line here\nup 1\ntemp NaN\n",
              "text/plain");
  });
  target.Get("/gone", [](const platform::HttpServerRequest&, platform::HttpServerResponse& w) { w.status = 404; });
  target.Get("/long", [](const platform::HttpServerRequest&, platform::HttpServerResponse& w) {
    w.SetBody("a 1\n" + std::string(70000, 'z') + " 1\n", "text/plain");
  });
  ASSERT_TRUE(target.Start());
  // The port is read after Start, so the URLs name the running server.
  const std::string base = fmt::format("http://127.0.0.1:{}", target.Port());

  auto config = ConfigFromYaml("name: x\nsource: scraper\nlogging:\n  verbose: true\n  labels: {dc: eu, job: forced, e: ''}\n");
  // The one-hour interval plays no part here, as the test calls ScrapePass itself.
  Settings settings{1h, 5s, {{base + "/gone", "g", ""}, {base + "/long", "l", ""}, {base + "/metrics", "", ""}}};
  auto agent = pluginsdk::NewUnixClient(intake.SocketPath());
  platform::HttpClient http(ScrapeClientOptions(settings.ScrapeTimeout));
  std::vector<std::string> logged, printed;
  Scraper scraper(settings, config, *agent, http, [&](std::string_view m) { logged.emplace_back(m); },
                  [&](std::string_view m) { printed.emplace_back(m); });
  // Taken before the pass, so it is a lower bound for the scrape time given to samples that have
  // none.
  const auto before = platform::Now();
  scraper.ScrapePass();

  auto got = intake.Entries();
  // Stops the test on a wrong count, because the checks below index both entries.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Payload,
            fmt::format(R"({{"name":"reqs","value":7,"labels":{{"code":"200","path":"/x"}},"timestamp":"2023-11-14T22:13:20Z","job":"","instance":"{}/metrics"}})",
                        base));
  EXPECT_EQ(got[0].Source, "scraper");
  EXPECT_EQ(got[0].EntryType, 2);
  EXPECT_EQ(got[0].LogLevel, 7);
  EXPECT_EQ(got[0].PayloadType, "generic_json");
  EXPECT_EQ(*got[0].Timestamp, platform::FromUnixNanos(1'700'000'000'000'000'000));
  // The configured label e is empty and is left out. The sample's own labels, code and path, stay
  // in the payload and do not appear here.
  EXPECT_EQ(got[0].Metadata, (Labels{{"instance", base + "/metrics"}, {"metric_name", "reqs"}, {"dc", "eu"}, {"job", "forced"}}))
      << "no job of the target's own; a label named job replaces nothing else";
  // Position 1 is right after the opening brace, so name and value must be the first fields.
  EXPECT_EQ(got[1].Payload.find(R"("name":"up","value":1,)"), 1u);
  EXPECT_GE(*got[1].Timestamp, before) << "a sample without its own time carries the scrape time";

  // The messages follow the order of the targets. The line that does not parse is skipped without
  // a message of its own.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0], fmt::format("Scrape failed for {}/gone: unexpected status code: 404", base));
  EXPECT_TRUE(logged[1].starts_with(fmt::format("Scrape failed for {}/long: scanner error: ", base))) << logged[1];
  EXPECT_EQ(logged[2], "Failed to marshal metric: unsupported value: NaN");
  // The 3 counts parsed samples, including the NaN one that was never sent. The failed targets
  // print nothing.
  EXPECT_EQ(printed, std::vector<std::string>{fmt::format("Scraped 3 metrics from {}/metrics\n", base)});

  (void)agent->Close();
  target.Shutdown();
}

using testing::CountingTarget;

// "<scrape>/<line>" of a delivered sample.
std::string SampleId(const models::LogEntry& e) {
  // The value is the scrape number and the label i is the line, so value 4 with i "2" gives "4/2",
  // the form CountingTarget::Samples produces.
  auto doc = platform::ParseJson(e.Payload);
  const auto& o = doc->as_object();
  return fmt::format("{}/{}", static_cast<int>(o.at("value").to_number<double>()),
                     std::string(o.at("labels").as_object().at("i").as_string()));
}

// The agent goes away for a few scrapes and comes back: every sample
// scraped meanwhile arrives, in order, each as a request of its own; past
// the bound the oldest go, counted in one WARN.
TEST(Scraper, AgentAwayCostsNoSampleWithinTheBound) {
  // With 4 samples per scrape, 5 scrapes without the agent leave 20 samples waiting: well under a
  // bound of 100, but 10 too many for a bound of 10.
  constexpr int kPerScrape = 4;
  struct Case {
    const char* name;
    int64_t bound;
    int away;                         // scrapes while the agent is away
    std::vector<std::string> want;  // with one scrape before and one after
    // Zero means that no warning may appear at all.
    int dropped;
  };
  // Scrape 1 is delivered first, scrapes 2 to 6 happen while the agent is away, and scrape 7
  // follows its return.
  const Case cases[] = {
      {"within the bound", 100, 5, CountingTarget::Samples(1, 7, kPerScrape), 0},
      {"past the bound", 10, 5, [] {
         // The 10 oldest of the 20 waiting samples go: all 8 of scrapes 2 and 3, then 4/0 and 4/1.
         // What is left begins at 4/2.
         auto w = CountingTarget::Samples(1, 1, kPerScrape);
         for (auto& s : std::vector<std::string>{"4/2", "4/3"}) w.push_back(s);
         for (auto& s : CountingTarget::Samples(5, 7, kPerScrape)) w.push_back(s);
         return w;
       }(), 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pluginsdk::testing::FakeAgent intake({.connect_client = false});
    ASSERT_TRUE(intake.Ready());
    CountingTarget target(kPerScrape);
    auto config = ConfigFromYaml("name: x\n");
    config.Agent.SocketPath = intake.SocketPath();
    auto settings = ResolveSettings({target.URL(), 1h, 5s, c.bound}, config);
    ASSERT_TRUE(settings);
    auto agent = pluginsdk::NewBatchUnixClient(intake.SocketPath(), AgentBatchConfig(*settings, config));
    platform::HttpClient http(ScrapeClientOptions(settings->ScrapeTimeout));
    std::vector<std::string> logged;
    Scraper scraper(*settings, config, *agent, http, [&](std::string_view m) { logged.emplace_back(m); },
                    [](std::string_view) {});

    scraper.ScrapePass();
    // Delivers scrape 1 while the agent is up, so it takes no room in the buffer during the
    // outage.
    ASSERT_TRUE(agent->Flush());
    ::testing::internal::CaptureStderr();
    // The capture of stderr starts before the agent stops, so a warning from any point of the
    // outage is seen.
    intake.Stop();
    for (int i = 0; i < c.away; ++i) scraper.ScrapePass();
    // Still only the first scrape's samples, which shows that the later ones are waiting in the
    // client.
    EXPECT_EQ(intake.Entries().size(), static_cast<size_t>(kPerScrape));
    ASSERT_TRUE(intake.Start());
    // The backlog has to drain before the next scrape. With a bound of 10 and a full buffer, 4 new
    // samples would push out 4 more old ones.
    ASSERT_TRUE(agent->Flush()) << agent->Buffered() << " not taken";
    scraper.ScrapePass();
    ASSERT_TRUE(agent->Flush()) << agent->Buffered() << " not taken";
    // Closed before the captured text is read, so that whatever the client writes while closing is
    // included.
    ASSERT_TRUE(agent->Close());
    const std::string err = ::testing::internal::GetCapturedStderr();

    std::vector<std::string> got;
    for (const auto& e : intake.Entries()) got.push_back(SampleId(e));
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(intake.Handler().Batches().empty()) << "each sample goes alone";
    // An absent agent is not a scrape failure, so the scraper's own log stays empty; the drop is
    // reported on stderr instead.
    EXPECT_TRUE(logged.empty()) << logged.front();
    const auto warned = err.find(" oldest entries the agent did not take");
    if (c.dropped == 0) {
      EXPECT_EQ(warned, std::string::npos) << err;
    } else {
      EXPECT_NE(err.find(fmt::format("[WARN] [BatchClient] Dropped the {} oldest entries", c.dropped)),
                std::string::npos)
          << err;
      // The search starts just past the first match, so it finds a second warning if there is one.
      EXPECT_EQ(err.find(" oldest entries", warned + 1), std::string::npos) << "one line: " << err;
    }
  }
}

}  // namespace
}  // namespace vembrio::plugins::prometheus
