/*
 * Checks the receiver in layers: parsing a line, aggregating samples, writing a series as JSON,
 * reading options, and then whole receivers that send to a FakeAgent. The parser and aggregator
 * tests use neither sockets nor threads; the receiver tests either call handleDatagram directly or
 * send UDP over loopback to the reader thread. UDP gives the sender no sign of arrival, so the
 * socket tests wait on SamplesRead before they call Stop and look at the agent's entries. Flushed
 * series come out in the order of the aggregator's map key (name, type, tags), and the checks by
 * index rest on that order.
 */
#include "agent/plugins/statsd/statsd.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <cmath>

#include <gtest/gtest.h>

#include "agent/shared/pluginsdk/testing/fake_agent.hpp"
#include "agent/shared/pluginsdk/testing/npm_peer.hpp"
#include "agent/shared/platform/json.hpp"
#include "agent/shared/pluginsdk/testing/config.hpp"
#include "tests/support/result_case.hpp"

namespace vembrio::plugins::statsd {
namespace {

using pluginsdk::testing::FakeAgent;
using pluginsdk::testing::WaitUntil;

using Tags = std::map<std::string, std::string>;

// The default text holds only a name, for tests that do not look at source, labels or plugin keys.
pluginsdk::PluginConfig Config(std::string_view yaml = "name: statsd\n") { return pluginsdk::testing::ConfigFromYaml(yaml); }

// A case names its line and the fields that differ from a plain result; the defaults stand for a
// rate of 1, no tags, no adjustment and no set member. Error cases give only the line and the
// exact message.
TEST(StatsdParseLine, Cases) {
  struct Case {
    std::string_view line;
    std::string error{};  // empty: parses
    std::string name{};
    double value = 0;
    std::string type{};
    double rate = 1;
    Tags tags{};
    bool delta = false;
    std::string member{};
  };
  const Case cases[] = {
      {"a:1|c", "", "a", 1, "c"},
      {" req.count : +2.5 | ms ", "", "req.count", 2.5, "ms"},
      {":-3|g", "", "", -3, "g", 1, {}, true},
      {"g:+3|g", "", "g", 3, "g", 1, {}, true},
      {"g:3|g", "", "g", 3, "g"},
      {"c:+3|c", "", "c", 3, "c"},  // only gauges adjust
      // The forms a StatsD client library writes.
      {"users:alice|s|#env:prod", "", "users", 0, "s", 1, {{"env", "prod"}}, false, "alice"},
      {"ids: 17 |s", "", "ids", 17, "s", 1, {}, false, "17"},
      {"lat:5.5|d|@0.5|#a:b", "", "lat", 5.5, "d", 0.5, {{"a", "b"}}},
      {"a:1|c|@0.25", "", "a", 1, "c", 0.25},
      {"a:1|c|@x", "", "a", 1, "c", 1},  // a rate that does not parse is ignored
      {"a:1|c|#env:prod, region : eu ,flag", "", "a", 1, "c", 1, {{"env", "prod"}, {"flag", ""}, {"region", "eu"}}},
      {"a:1|c|#k:1,k:2|@0.5|junk", "", "a", 1, "c", 0.5, {{"k", "2"}}},
      {"a:1|c|#url:http://x", "", "a", 1, "c", 1, {{"url", "http://x"}}},
      {"a|b:1|zz", "", "a|b", 1, "zz"},
      {"a", "invalid statsd format: missing colon"},
      {"a:1", "invalid statsd format: missing type separator"},
      {"a:b|c", "invalid value: cannot parse \"b\" as a number"},
      {"a:|c", "invalid value: cannot parse \"\" as a number"},
      {"a:1e999|c", "invalid value: \"1e999\" is out of range"},
      {"a:+-1|c", "invalid value: cannot parse \"+-1\" as a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto m = parseStatsdLine(c.line);
    // The checks below dereference m, so they must be reached only when the line parsed.
    if (!testsupport::ValueOrFailure(m, c.error)) continue;
    EXPECT_EQ(m->Name, c.name);
    // Exact comparison works because the expected fractions (2.5, 5.5, 0.25, 0.5) have exact
    // binary forms.
    EXPECT_EQ(m->Value, c.value);
    EXPECT_EQ(m->MetricType, c.type);
    EXPECT_EQ(m->SampleRate, c.rate);
    EXPECT_EQ(m->Tags, c.tags);
    EXPECT_EQ(m->Delta, c.delta);
    EXPECT_EQ(m->Member, c.member);
  }
}

// Pins down what Count, Sum, Min, Max and Last mean for each type, since the same five numbers are
// filled in differently for counters, gauges, timers and sets.
TEST(StatsdAggregator, SeriesRules) {
  struct Want {
    std::string name, type;
    Tags tags;
    int64_t count;
    double sum, min, max, last;
  };
  struct Case {
    std::string_view what;
    std::vector<std::string_view> lines;
    std::vector<Want> want;  // in series order: name, type, tags
  };
  // A counter divides each value by its rate: 1 + 1 + 2/0.5 = 6 in Sum and Last, while Count stays
  // at the 3 lines read. Timers, "h" and "d" put the mean in Last, (10+20)/2 = 15, and a rate does
  // not scale them. Gauges keep Sum at 0 and track the resulting value, so 10, +3, -1 gives min
  // 10, max 13, last 12; an adjustment with no earlier value starts from 0. Sets report the number
  // of distinct members in both Count and Last.
  const Case cases[] = {
      {"counter with rate", {"a:1|c", "a:1|c", "a:2|c|@0.5"}, {{"a", "c", {}, 3, 6, 1, 1, 6}}},
      {"rate above one is not applied", {"a:1|c|@2"}, {{"a", "c", {}, 1, 1, 1, 1, 1}}},
      {"gauge", {"g:5|g", "g:3|g", "g:7|g"}, {{"g", "g", {}, 3, 0, 3, 7, 7}}},
      {"gauge ignores rate", {"a:1|g|@0.5"}, {{"a", "g", {}, 1, 0, 1, 1, 1}}},
      {"timer mean", {"t:10|ms", "t:20|ms"}, {{"t", "ms", {}, 2, 30, 10, 20, 15}}},
      {"histogram mean", {"t:10|h", "t:20|h"}, {{"t", "h", {}, 2, 30, 10, 20, 15}}},
      {"distribution like histogram", {"t:10|d", "t:20|d|@0.1"}, {{"t", "d", {}, 2, 30, 10, 20, 15}}},
      {"gauge adjusted by signed values", {"g:10|g", "g:+3|g", "g:-1|g"}, {{"g", "g", {}, 3, 0, 10, 13, 12}}},
      {"gauge set again after adjusting", {"g:+4|g", "g:2|g"}, {{"g", "g", {}, 2, 0, 2, 4, 2}}},
      {"set counts distinct members", {"u:42|s", "u:42|s", "u:42|s"}, {{"u", "s", {}, 1, 0, 0, 0, 1}}},
      {"numeric set", {"u:1|s", "u:2|s", "u:1|s"}, {{"u", "s", {}, 2, 0, 0, 0, 2}}},
      {"text set", {"u:a|s", "u:b|s", "u:a|s", "u:c|s", "u:a|s"}, {{"u", "s", {}, 3, 0, 0, 0, 3}}},
      {"unknown type", {"x:1|zz"}, {{"x", "zz", {}, 0, 0, 1, 1, 0}}},
      {"tag order", {"a:1|c|#env:prod,region:eu", "a:1|c|#region:eu,env:prod"},
       {{"a", "c", {{"env", "prod"}, {"region", "eu"}}, 2, 2, 1, 1, 2}}},
      {"types split series", {"a:1|c", "a:1|g"}, {{"a", "c", {}, 1, 1, 1, 1, 1}, {"a", "g", {}, 1, 0, 1, 1, 1}}},
      // Joined as text these two would both read "a|c|t=v|u=w".
      {"no key collision",
       {"a|c|t=v:1|u=w", "a:1|c|#t:v,u:w"},
       {{"a", "c", {{"t", "v"}, {"u", "w"}}, 1, 1, 1, 1, 1}, {"a|c|t=v", "u=w", {}, 0, 0, 1, 1, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs its own aggregator, because gauge values outlive a flush and would become
    // the base of a later case's signed value.
    aggregator agg;
    for (auto line : c.lines) {
      auto m = parseStatsdLine(line);
      ASSERT_TRUE(m) << line;
      agg.add(*m);
    }
    // Taken before the flush because the series are stamped with the flush time, not with the time
    // their samples came in.
    const platform::Time before = platform::Now();
    auto got = agg.flush();
    // Must stop the test on a mismatch: the loop below indexes c.want by the position in got.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const auto& g = got[i];
      const auto& w = c.want[i];
      EXPECT_EQ(g.Name, w.name);
      EXPECT_EQ(g.MetricType, w.type);
      EXPECT_EQ(g.Tags, w.tags);
      EXPECT_EQ(g.Count, w.count);
      EXPECT_EQ(g.Sum, w.sum);
      EXPECT_EQ(g.Min, w.min);
      EXPECT_EQ(g.Max, w.max);
      EXPECT_EQ(g.Last, w.last);
      EXPECT_GE(g.Timestamp, before);
    }
    // Only the series table is emptied; the remembered gauge values stay but must not show up as
    // series of their own.
    EXPECT_TRUE(agg.flush().empty()) << "a flush must start an empty table";
  }
}

// A gauge's value carries over to the next flush for "+N"/"-N"; series put
// back after a failed send merge with what arrived meanwhile.
TEST(StatsdAggregator, GaugesCarryOverAndUnsentSeriesMerge) {
  aggregator agg;
  // Splits the text at newlines and adds each line. When no newline is left, find returns npos,
  // min turns that into the text's length, and start then moves one past it, which ends the loop.
  // A failed ASSERT_TRUE leaves only this lambda, not the test.
  auto add = [&](std::string_view lines) {
    for (size_t start = 0; start <= lines.size();) {
      const size_t end = std::min(lines.find('\n', start), lines.size());
      auto m = parseStatsdLine(lines.substr(start, end - start));
      ASSERT_TRUE(m);
      agg.add(*m);
      start = end + 1;
    }
  };
  add("g:10|g");
  ASSERT_EQ(agg.flush().size(), 1u);
  // The table is empty at this point, so the 10 that "+5" builds on can only come from the gauge
  // value remembered across the flush: 10 + 5 = 15.
  add("g:+5|g");
  auto got = agg.flush();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Last, 15);

  add("c:1|c\nc:2|c\nu:a|s\nu:b|s\nt:10|ms\ng:1|g");
  // Holds c with count 2 and sum 3, g at 1, t with the sample 10, and u with members a and b, as
  // if the send had failed.
  auto unsent = agg.flush();
  add("c:4|c\nu:b|s\nu:c|s\nt:30|ms\ng:+1|g");
  // Restoring after the new samples were added is the case that matters: the older series must
  // join the newer ones without replacing them. For c that is count 2+1 = 3 and sum 3+4 = 7.
  agg.restore(std::move(unsent));
  got = agg.flush();
  ASSERT_EQ(got.size(), 4u);  // c, g, t, u in key order
  EXPECT_EQ(got[0].Count, 3);
  EXPECT_EQ(got[0].Sum, 7);
  EXPECT_EQ(got[0].Last, 7);
  // "+1" was applied to the remembered 1 before the restore, giving 2. Restoring the old series
  // must not set the gauge back to 1, though its count still grows to 2.
  EXPECT_EQ(got[1].Last, 2) << "the newer gauge value wins";
  EXPECT_EQ(got[1].Count, 2);
  EXPECT_EQ(got[2].Count, 2);
  // The mean is worked out again from the merged samples, (10+30)/2 = 20, rather than taken from
  // either side.
  EXPECT_EQ(got[2].Last, 20);
  // The member sets are united, so b, seen on both sides, counts once; adding the two counts would
  // give 4.
  EXPECT_EQ(got[3].Count, 3) << "a, b, c";
}

// Fixes the exact text of the payload: the field order, the escaping of '<' and '>', and the
// absence of "tags" when there are none.
TEST(StatsdMarshalMetric, Form) {
  // The values go in by position, so a new or moved field in aggregatedMetric shifts them. The
  // time is 1700000000.5 seconds, whose fraction is written as ".5" without trailing zeros.
  aggregatedMetric m{"lat<1>", "ms", 2, 30, 10, 20, 15, {}, platform::FromUnixNanos(1700000000500000000), {}};
  auto json = marshalMetric(m);
  ASSERT_TRUE(json) << json.error().Message();
  EXPECT_EQ(*json,
            "{\"name\":\"lat\\u003c1\\u003e\",\"metric_type\":\"ms\",\"count\":2,\"sum\":30,\"min\":10,\"max\":20,"
            "\"last\":15,\"timestamp\":\"2023-11-14T22:13:20.5Z\"}");

  // With tags present, the object sits between "last" and "timestamp"; the large sum checks that
  // exponent form is used.
  m.Tags = {{"env", "prod"}};
  m.Sum = 1e21;
  m.Last = 0.5;
  json = marshalMetric(m);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find("\"sum\":1e+21,"), std::string::npos) << *json;
  EXPECT_NE(json->find("\"last\":0.5,\"tags\":{\"env\":\"prod\"},\"timestamp\""), std::string::npos) << *json;

  // JSON has no form for NaN or the infinities, so the whole series must fail instead of being
  // written with a broken number.
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    m.Sum = bad;
    EXPECT_FALSE(marshalMetric(m));
  }
}

TEST(StatsdOptions, PluginKeys) {
  struct Case {
    std::string_view yaml;
    std::string listen;
    platform::Duration interval;
    bool valid;
    int64_t receive_buffer = kDefaultReceiveBuffer;
  };
  // Separates ignored keys from rejected ones. A number for listen or flush_interval, the text
  // "soon" and the text "1MiB" leave the defaults in place and stay valid. "0s", "-1s" and a
  // buffer of 0 are well formed, so they replace the default and are then turned down by
  // CheckOptions.
  const Case cases[] = {
      {"name: s\n", ":8125", std::chrono::seconds(10), true},
      {"name: s\nplugin: {listen: '127.0.0.1:9125', flush_interval: 2s}\n", "127.0.0.1:9125", std::chrono::seconds(2),
       true},
      {"name: s\nplugin: {listen: 9125, flush_interval: 5}\n", ":8125", std::chrono::seconds(10), true},
      {"name: s\nplugin: {flush_interval: soon}\n", ":8125", std::chrono::seconds(10), true},
      {"name: s\nplugin: {flush_interval: 0s}\n", ":8125", platform::Duration(), false},
      {"name: s\nplugin: {flush_interval: -1s}\n", ":8125", -platform::Duration(std::chrono::seconds(1)), false},
      {"name: s\nplugin: {receive_buffer: 1048576}\n", ":8125", std::chrono::seconds(10), true, 1048576},
      {"name: s\nplugin: {receive_buffer: 1MiB}\n", ":8125", std::chrono::seconds(10), true},
      {"name: s\nplugin: {receive_buffer: 0}\n", ":8125", std::chrono::seconds(10), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Options opts;
    ApplyPluginKeys(Config(c.yaml), opts);
    EXPECT_EQ(opts.listen, c.listen);
    EXPECT_EQ(opts.flush_interval, c.interval);
    EXPECT_EQ(opts.receive_buffer, c.receive_buffer);
    // Validity is checked on the merged result, after the plugin keys have had their say.
    EXPECT_EQ(static_cast<bool>(CheckOptions(opts)), c.valid);
  }
}

// Datagrams on loopback to a started receiver, the last flush at Stop, and
// the entries as the agent receives them.
TEST(StatsdReceiver, DatagramsToEntries) {
  FakeAgent agent(pluginsdk::testing::ReceiverAgentOptions());
  ASSERT_TRUE(agent.Ready());
  auto sender = pluginsdk::testing::NewSender(agent);
  // The source and the label dc must reach the entries, while the label with an empty value must
  // not appear in their metadata.
  Receiver r(*sender, Config("name: s\nsource: statsd-host\nlogging: {labels: {dc: west, empty: ''}}\n"));
  // Port 0 lets the system pick a free port, so parallel test runs do not collide; r.Port() gives
  // the number to send to.
  ASSERT_TRUE(r.Listen("127.0.0.1:0"));
  r.StartReader();

  auto udp = platform::UdpSocket::Open();
  ASSERT_TRUE(udp);
  const std::string to = "127.0.0.1:" + std::to_string(r.Port());
  // Covers what a datagram may hold besides clean lines: leading spaces, a CRLF ending, an empty
  // line and a line that does not parse. The bad line must not cost the others, so three samples
  // come from here.
  ASSERT_TRUE(udp->SendTo("  hits:1|c|#env:prod\r\nhits:2|c|#env:prod\n\nbad line\nmem:7|g\n", to));
  ASSERT_TRUE(udp->SendTo(":1|c", to));  // a nameless counter
  // Three samples from the first datagram plus the nameless counter make 4; the bad line is not
  // counted. Without this wait, Stop could close the socket before the reader has taken the
  // datagrams.
  ASSERT_TRUE(WaitUntil([&] { return r.SamplesRead() == 4; }));
  // Run is not used here, so these entries can only come from the flush inside Stop.
  r.Stop();
  r.Stop();  // a second stop sends nothing more

  auto entries = agent.Entries();
  ASSERT_EQ(entries.size(), 3u);
  // Keyed by type and name so the checks below do not depend on the order of the entries.
  std::map<std::string, models::LogEntry> by_type_name;
  for (const auto& e : entries) {
    EXPECT_EQ(e.EntryType, pluginsdk::TypeMetric);
    EXPECT_EQ(e.LogLevel, pluginsdk::LevelInfo);
    EXPECT_EQ(e.Source, "statsd-host");
    EXPECT_EQ(e.PayloadType, "generic_json");
    ASSERT_TRUE(e.Timestamp.has_value());
    auto doc = platform::ParseJson(e.Payload);
    ASSERT_TRUE(doc) << e.Payload;
    const auto& obj = doc->as_object();
    // The entry and its payload must carry the same flush time.
    EXPECT_EQ(platform::ParseRFC3339(std::string(obj.at("timestamp").as_string())).value(), *e.Timestamp);
    by_type_name[std::string(obj.at("metric_type").as_string()) + "/" + std::string(obj.at("name").as_string())] = e;
  }
  ASSERT_EQ(by_type_name.count("c/hits"), 1u);
  EXPECT_EQ(by_type_name["c/hits"].Metadata,
            (Tags{{"metric_type", "c"}, {"metric_name", "hits"}, {"env", "prod"}, {"dc", "west"}}));
  EXPECT_NE(by_type_name["c/hits"].Payload.find("\"count\":2,\"sum\":3,\"min\":1,\"max\":1,\"last\":3,"),
            std::string::npos);
  EXPECT_EQ(by_type_name["g/mem"].Metadata, (Tags{{"metric_type", "g"}, {"metric_name", "mem"}, {"dc", "west"}}));
  // The nameless counter has no metric_name key at all, rather than one with an empty value.
  EXPECT_EQ(by_type_name["c/"].Metadata, (Tags{{"metric_type", "c"}, {"dc", "west"}}));
}

// The socket asks the kernel for the configured buffer; what the kernel
// grants (capped by net.core.rmem_max unless privileged) is at least the
// small request, and a large one is granted or warned about, never fatal.
TEST(StatsdReceiver, ReceiveBufferIsAskedFor) {
  auto small = platform::UdpSocket::Bind("127.0.0.1:0");
  ASSERT_TRUE(small);
  auto got = small->SetReceiveBuffer(64 << 10);
  ASSERT_TRUE(got) << got.error().Message();
  // Asks for 64 << 10 = 65536 bytes, and the grant may be larger than the request.
  EXPECT_GE(*got, size_t{64 << 10});
  FakeAgent agent(pluginsdk::testing::ReceiverAgentOptions());
  ASSERT_TRUE(agent.Ready());
  auto sender = pluginsdk::testing::NewSender(agent);
  Receiver r(*sender, Config());
  EXPECT_TRUE(r.Listen("127.0.0.1:0", kDefaultReceiveBuffer));
}

// The ticker flushes on its own; the stop ends Run without waiting for a tick.
TEST(StatsdReceiver, RunFlushesAtTicksUntilStop) {
  FakeAgent agent(pluginsdk::testing::ReceiverAgentOptions());
  ASSERT_TRUE(agent.Ready());
  auto sender = pluginsdk::testing::NewSender(agent);
  Receiver r(*sender, Config());
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  // Returns true once stop is set and false when the time runs out, which is the answer Run needs
  // to tell a stop from a tick. The predicate is tested before sleeping, so a stop set between two
  // waits is not lost.
  auto wait_stop = [&](platform::Duration d) {
    std::unique_lock l(mu);
    return cv.wait_for(l, d.Chrono(), [&] { return stop; });
  };

  // Added before the thread starts, so the first tick already has something to send.
  r.handleDatagram("a:1|c");
  std::jthread run([&] { r.Run(std::chrono::milliseconds(10), wait_stop); });
  ASSERT_TRUE(WaitUntil([&] { return agent.Entries().size() == 1; }));
  r.handleDatagram("b:1|c");
  ASSERT_TRUE(WaitUntil([&] { return agent.Entries().size() == 2; }));
  {
    // The flag changes under the mutex; otherwise the change and its notification could fall
    // between the waiter's check and its sleep, and Run would learn of it only after the tick.
    std::lock_guard g(mu);
    stop = true;
  }
  cv.notify_all();
  // The receiver is meant to be driven by one thread, so Run must have ended before this thread
  // calls flushAndSend.
  run.join();
  // Intervals without lines send nothing.
  r.flushAndSend();
  EXPECT_EQ(agent.Entries().size(), 2u);
}

// A series that cannot be written is dropped alone; the rest still go out.
TEST(StatsdReceiver, UnwritableSeriesIsDropped) {
  FakeAgent agent(pluginsdk::testing::ReceiverAgentOptions());
  ASSERT_TRUE(agent.Ready());
  auto sender = pluginsdk::testing::NewSender(agent);
  Receiver r(*sender, Config());
  // Three series, of which two hold values that are not finite and so have no JSON form; only "a"
  // can become an entry.
  r.handleDatagram("a:1|c\nb:NaN|g\nc:inf|ms");
  r.flushAndSend();
  auto entries = agent.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Metadata.at("metric_name"), "a");
}

// The hot-shots client as applications use it (installed from npm when the
// registry can be reached).
TEST(StatsdReceiver, HotShotsClientMeanings) {
  if (!pluginsdk::testing::InstallNpmPeers("hot-shots@10")) GTEST_SKIP() << "hot-shots not available from npm";
  FakeAgent agent(pluginsdk::testing::ReceiverAgentOptions());
  ASSERT_TRUE(agent.Ready());
  auto sender = pluginsdk::testing::NewSender(agent);
  Receiver r(*sender, Config());
  ASSERT_TRUE(r.Listen("127.0.0.1:0"));
  r.StartReader();

  // The script passes through fmt::format, so doubled braces become single ones in the JavaScript
  // and the lone pair takes the port. A client error ends node with status 1, which the check on
  // ran catches.
  const int ran = pluginsdk::testing::RunNode(fmt::format(R"(
const StatsD = require('hot-shots');
const c = new StatsD({{host: '127.0.0.1', port: {}, errorHandler: (e) => {{ console.error(e); process.exit(1); }}}});
c.gauge('g', 10); c.gaugeDelta('g', 3); c.gaugeDelta('g', -1);
for (const m of ['a', 'b', 'a', 'c', 'a']) c.set('users', m);
c.distribution('lat', 10); c.distribution('lat', 20);
c.increment('hits', 2, ['env:prod']);
c.close(() => process.exit(0));
)",
                                                          r.Port()));
  ASSERT_EQ(ran, 0);
  // 3 gauge calls, 5 set members, 2 distribution values and 1 counter make 11 samples.
  ASSERT_TRUE(WaitUntil([&] { return r.SamplesRead() == 11; })) << r.SamplesRead();
  r.Stop();

  std::map<std::string, std::string> by_name;
  for (const auto& e : agent.Entries()) by_name[e.Metadata.at("metric_name")] = e.Payload;
  ASSERT_EQ(by_name.size(), 4u);
  EXPECT_NE(by_name["g"].find(R"("count":3,"sum":0,"min":10,"max":13,"last":12,)"), std::string::npos)
      << by_name["g"];
  EXPECT_NE(by_name["users"].find(R"("count":3,)"), std::string::npos) << by_name["users"];
  EXPECT_NE(by_name["lat"].find(R"("metric_type":"d","count":2,"sum":30,"min":10,"max":20,"last":15,)"),
            std::string::npos)
      << by_name["lat"];
  // One increment by 2 is one sample with value 2, hence count 1 and sum 2.
  EXPECT_NE(by_name["hits"].find(R"("count":1,"sum":2,)"), std::string::npos) << by_name["hits"];
  EXPECT_NE(by_name["hits"].find(R"("tags":{"env":"prod"})"), std::string::npos) << by_name["hits"];
}

// A flush the agent cannot take stays for the next one: counters keep their
// whole count, nothing arrives twice.
TEST(StatsdReceiver, FailedFlushMergesIntoTheNext) {
  FakeAgent agent(pluginsdk::testing::ReceiverAgentOptions());
  ASSERT_TRUE(agent.Ready());
  auto sender = pluginsdk::testing::NewSender(agent);
  Receiver r(*sender, Config());
  // The agent is taken away before the first flush, so that send fails and the series go back into
  // the aggregator.
  agent.Stop();
  r.handleDatagram("a:1|c\na:1|c\nu:x|s");
  r.flushAndSend();
  r.handleDatagram("a:1|c\nu:y|s");
  ASSERT_TRUE(agent.Start());
  // Sends the merged table: a has 2+1 = 3 samples, and u has the members x and y.
  r.flushAndSend();
  auto entries = agent.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(entries[0].Payload.find(R"("name":"a","metric_type":"c","count":3,"sum":3,)"), std::string::npos)
      << entries[0].Payload;
  EXPECT_NE(entries[1].Payload.find(R"("name":"u","metric_type":"s","count":2,)"), std::string::npos)
      << entries[1].Payload;
  EXPECT_EQ(agent.Handler().Batches().size(), 1u) << "one flush, one agent request";
  // After a send that worked nothing may be left behind, so this flush must add no entries.
  r.flushAndSend();
  EXPECT_EQ(agent.Entries().size(), 2u);
}

}  // namespace
}  // namespace vembrio::plugins::statsd
