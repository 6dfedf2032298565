/*
 * Checks the Zipkin receiver at two levels. The ZipkinParse tests call ParseSpans, MarshalSpan and
 * SpanTime directly on tables of inputs and need no server. The ZipkinServerTest tests run a
 * zipkinHandler in the shared receiver fixture: Start brings it up with a configuration, Send
 * makes requests to it, and agent_ plays the agent, holding the entries that arrived and failing
 * on demand. Start has to come first in each of them, and the counters in /health add up over a
 * test's requests, so the expected numbers depend on the order of the sends.
 */
#include "agent/plugins/zipkin/zipkin.hpp"

#include <gtest/gtest.h>

#include "agent/shared/pluginsdk/testing/receiver_fixture.hpp"

namespace vembrio::plugins::zipkin {
namespace {

using pluginsdk::testing::LabelledConfig;
using pluginsdk::testing::WaitUntil;

// Null is taken as the body, as a span and as a field, while a value of the wrong kind is refused
// even when it could be converted: "5" is not a timestamp, and neither is 5e3, although it equals
// 5000. One bad span costs the good one beside it.
TEST(ZipkinParse, AcceptsOnlyArraysOfWellTypedSpans) {
  struct Case {
    std::string name, body;
    int spans;  // -1: refused
  } cases[] = {
      {"three spans", R"([{"traceId":"a"},{"traceId":"b"},{"traceId":"c"}])", 3},
      {"empty array", "[]", 0},
      {"null", "null", 0},
      {"null span reads as empty", "[null]", 1},
      {"unknown keys", R"([{"traceId":"a","extra":{"x":[1]},"timestamp":5}])", 1},
      {"null fields", R"([{"traceId":null,"timestamp":null,"localEndpoint":null,"tags":null,"debug":null}])", 1},
      {"object", R"({"traceId":"a"})", -1},
      {"timestamp as string", R"([{"timestamp":"5"}])", -1},
      {"timestamp with fraction", R"([{"timestamp":5.5}])", -1},
      {"timestamp with exponent", R"([{"timestamp":5e3}])", -1},
      {"name as number", R"([{"name":1}])", -1},
      {"debug as string", R"([{"debug":"true"}])", -1},
      {"endpoint as string", R"([{"localEndpoint":"svc"}])", -1},
      {"port as string", R"([{"remoteEndpoint":{"port":"80"}}])", -1},
      {"tag value as number", R"([{"tags":{"a":1}}])", -1},
      {"annotations as object", R"([{"annotations":{}}])", -1},
      {"one bad span fails all", R"([{"traceId":"a"},{"id":7}])", -1},
      {"malformed", R"([{"traceId":"a")", -1},
  };
  for (const auto& c : cases) {
    auto spans = ParseSpans(c.body);
    // A negative count marks a refusal, which leaves 0 free to mean an accepted body without
    // spans.
    if (c.spans < 0) {
      EXPECT_FALSE(spans) << c.name;
    } else {
      ASSERT_TRUE(spans) << c.name << ": " << spans.error().Message();
      EXPECT_EQ(static_cast<int>(spans->size()), c.spans) << c.name;
    }
  }
}

// Outputs are compared as whole texts, which fixes key order, omissions and escaping together. In
// the second case timestamp 0, debug false and the empty lists vanish, but the empty localEndpoint
// stays as {} because an endpoint was given. In the third the shuffled keys come back in record
// order, x and zone are gone, and the annotation without a time still writes timestamp 0.
TEST(ZipkinParse, SpanIsWrittenAgainWithKnownKeysOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"{}", R"({"traceId":"","id":"","name":""})"},
      {R"({"TRACEID":"t","Name":"n","timestamp":0,"debug":false,"localEndpoint":{},"annotations":[],"tags":{}})",
       R"({"traceId":"t","id":"","name":"n","localEndpoint":{}})"},
      {R"({"shared":true,"tags":{"z":"1","a":"<&>"},"annotations":[{"value":"v"}],"x":1,)"
       R"("remoteEndpoint":{"port":80,"ipv6":"::1","ipv4":"1.2.3.4","serviceName":"db","zone":"q"},)"
       R"("localEndpoint":{"serviceName":"api"},"duration":7,"timestamp":1700000000000000,"kind":"CLIENT",)"
       R"("name":"get","parentId":"p","id":"i","traceId":"t","debug":true})",
       R"({"traceId":"t","id":"i","parentId":"p","name":"get","kind":"CLIENT","timestamp":1700000000000000,)"
       R"("duration":7,"localEndpoint":{"serviceName":"api"},)"
       R"("remoteEndpoint":{"serviceName":"db","ipv4":"1.2.3.4","ipv6":"::1","port":80},)"
       R"("annotations":[{"timestamp":0,"value":"v"}],"tags":{"a":"\u003c\u0026\u003e","z":"1"},)"
       R"("debug":true,"shared":true})"},
  };
  for (const auto& c : cases) {
    // Each case is a bare span object; the brackets make it the array that ParseSpans demands.
    auto spans = ParseSpans("[" + c.in + "]");
    ASSERT_TRUE(spans) << c.in;
    ASSERT_EQ(spans->size(), 1u);
    EXPECT_EQ(MarshalSpan((*spans)[0]), c.out);
  }
}

TEST(ZipkinParse, SpanTimeFallsBackToReceiveTime) {
  const platform::Time now = platform::FromUnixNanos(42);
  // The first case is plain scaling: 1700000000123456 microseconds times 1000 gives the
  // nanoseconds. The year 3000 is built from seconds plus 1000 ns, since as nanoseconds it would
  // be about 3.25e19, above the int64_t limit of about 9.22e18; a conversion through 64-bit
  // nanoseconds would fail here. 253402300800000000 is the first instant of the year 10000.
  struct Case {
    int64_t micros;
    platform::Time want;
  } cases[] = {
      {1700000000123456, platform::FromUnixNanos(1700000000123456000)},
      {0, now},
      {-5, now},
      {32503680000000001, platform::Time::FromUnix(32503680000, 1000)},  // the year 3000 is kept
      {253402300800000000, now},  // past what RFC 3339 can write
      {INT64_MAX, now},
  };
  for (const auto& c : cases) {
    zipkinSpan s;
    s.Timestamp = c.micros;
    EXPECT_EQ(SpanTime(s, now), c.want) << c.micros;
  }
}

using ZipkinServerTest = pluginsdk::testing::ReceiverFixture<zipkinHandler>;

TEST_F(ZipkinServerTest, SpansBecomeTraceEntriesAndHealthCountsThem) {
  // The operation label collides with the key filled from the span's name, so the metadata below
  // shows which one wins.
  ASSERT_NO_FATAL_FAILURE(Start(LabelledConfig("zipkin-test", {{"env", "prod"}, {"operation", "label-wins"}})));
  // Taken before the request, as the lower bound for the receive time given to a span without a
  // timestamp.
  const platform::Time before = platform::Now();
  auto r = Send("POST", "/api/v2/spans",
                R"([{"traceId":"t1","id":"s1","parentId":"p1","name":"get","kind":"SERVER",)"
                R"("timestamp":1700000000000001,"localEndpoint":{"serviceName":"api"},"tags":{"b":"2","a":"1"}},)"
                R"({"traceId":"t2","id":"s2","timestamp":0},)"
                R"({"traceId":"t3","id":"s3","remoteEndpoint":{"serviceName":"db"}}])");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "");
  auto v1 = Send("POST", "/api/v1/spans", R"([{"traceId":"t4","id":"s4"}])");
  EXPECT_EQ(v1.status, 202);
  // Three spans from the v2 request and one from v1. The assertion also keeps the indexes into got
  // in range.
  ASSERT_TRUE(WaitUntil([&] { return agent_.Entries().size() == 4; }));
  auto got = agent_.Entries();
  for (const auto& e : got) {
    EXPECT_EQ(e.EntryType, 3);
    EXPECT_EQ(e.Source, "zipkin-test");
    EXPECT_EQ(e.PayloadType, "generic_json");
  }
  using Meta = std::map<std::string, std::string>;
  // The span is named get, yet operation holds the label; the payload below keeps the name as
  // sent.
  EXPECT_EQ(got[0].Metadata, (Meta{{"trace_id", "t1"}, {"span_id", "s1"}, {"parent_id", "p1"},
                                   {"service_name", "api"}, {"operation", "label-wins"}, {"span_kind", "SERVER"},
                                   {"env", "prod"}}));
  EXPECT_EQ(got[0].Payload,
            R"({"traceId":"t1","id":"s1","parentId":"p1","name":"get","kind":"SERVER","timestamp":1700000000000001,)"
            R"("localEndpoint":{"serviceName":"api"},"tags":{"a":"1","b":"2"}})");
  EXPECT_EQ(got[0].Timestamp, platform::FromUnixNanos(1700000000000001000));
  ASSERT_TRUE(got[1].Timestamp.has_value());
  EXPECT_GE(*got[1].Timestamp, before);  // no timestamp: the receive time
  // Only the local endpoint names the service.
  EXPECT_EQ(got[2].Metadata, (Meta{{"trace_id", "t3"}, {"span_id", "s3"}, {"operation", "label-wins"},
                                   {"env", "prod"}}));
  EXPECT_EQ(got[3].Metadata.at("trace_id"), "t4");

  // Counting is by span, not by request: 3 + 1 = 4.
  auto h = Send("GET", "/health", "");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.Header("Content-Type"), "application/json");
  EXPECT_EQ(h.body, R"({"status":"ok","received":4,"forwarded":4,"errors":0})");
  EXPECT_EQ(receiver_->Stats().StatsLine(), "Stats: received=4 forwarded=4 errors=0\n");
}

TEST_F(ZipkinServerTest, RefusedRequestsSendNothing) {
  ASSERT_NO_FATAL_FAILURE(Start(LabelledConfig("zipkin-test")));
  // An empty array and null are accepted with 202, yet they too must leave the agent without
  // entries. The blank body is one byte over the limit, the smallest size that has to be refused.
  // The /health row expects all counters at 0, so refused spans are not counted as errors.
  const Exchange cases[] = {
      {"GET", "/api/v2/spans", "", 405, "Method not allowed\n"},
      {"POST", "/api/v2/spans", R"({"traceId":"a"})", 400, "Invalid JSON: expected array of spans\n"},
      {"POST", "/api/v2/spans", R"([{"traceId":"a","timestamp":"1"}])", 400, "Invalid JSON: expected array of spans\n"},
      {"POST", "/api/v2/spans", "[]", 202, ""},
      {"POST", "/api/v2/spans", "null", 202, ""},
      {"POST", "/api/v3/spans", "[]", 404, "404 page not found\n"},
      {"POST", "/api/v2/spans", std::string(kMaxBodyBytes + 1, ' '), 413, ""},
      {"DELETE", "/health", "", 200, R"({"status":"ok","received":0,"forwarded":0,"errors":0})"},
  };
  ExpectAnswers(cases);
  EXPECT_TRUE(agent_.Entries().empty());
}

TEST_F(ZipkinServerTest, AgentAwayAnswers503AndTheResendArrivesOnce) {
  ASSERT_NO_FATAL_FAILURE(Start(LabelledConfig("zipkin-test")));
  const std::string body = R"([{"traceId":"a"},{"traceId":"b"}])";
  agent_.Stop();
  auto r = Send("POST", "/api/v2/spans", body);
  EXPECT_TRUE(pluginsdk::testing::Unavailable(r, "the agent is not reachable"));
  // Both spans of the failed batch count as errors, and none as forwarded.
  EXPECT_EQ(Send("GET", "/health", "").body, R"({"status":"ok","received":2,"forwarded":0,"errors":2})");
  ASSERT_TRUE(agent_.Start());
  agent_.Handler().RefuseWith("batch partially failed: 0/2 enqueued: queue is full (size: 10, limit: 10)");
  r = Send("POST", "/api/v2/spans", body);
  EXPECT_TRUE(pluginsdk::testing::Unavailable(r, "the agent's queue is full"));
  agent_.Handler().RefuseWith("");
  EXPECT_EQ(Send("POST", "/api/v2/spans", body).status, 202);
  // The same body was sent three times, but only the last send was taken: 2 entries, not 4 or 6.
  EXPECT_EQ(agent_.Entries().size(), 2u);

  const auto lines = OutageLines();
  // Two failed sends give one warning, worded after the first, and one closing line once a send
  // succeeds. Its 4 refused are the 2 spans of each failed send.
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(outages_.Lines());
  EXPECT_TRUE(lines[0].starts_with("[WARN] Agent refusing: Failed to forward 2 spans: the agent is not reachable: "))
      << lines[0];
  EXPECT_EQ(lines[1], "[INFO] Agent taking again after 0s: 4 refused in all");
}

}  // namespace
}  // namespace vembrio::plugins::zipkin
