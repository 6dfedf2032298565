/*
 * Tests the parsing functions directly with tables of cases, then drives a started receiver with
 * requests and looks at both its answers and the entries that reached the agent. The server tests
 * call Start before their first Send. The receiver's counters add up over a whole test, so
 * expected totals depend on which requests came before and in what order. Payloads are compared as
 * raw JSON text, which pins that spacing and escapes survive.
 */
#include "agent/plugins/kafka/kafka.hpp"

#include <gtest/gtest.h>

#include "agent/shared/pluginsdk/testing/receiver_fixture.hpp"

namespace vembrio::plugins::kafka {
namespace {

using pluginsdk::testing::LabelledConfig;
using pluginsdk::testing::WaitUntil;

// Covers what each form accepts and what falls through to the next. Two cases end in a message
// without a value because a rejected batch object is itself read as one line.
TEST(KafkaParse, FormsAreTriedInOrder) {
  struct Case {
    std::string name, body;
    std::vector<std::string> values;  // "-" for a message without value
  } cases[] = {
      {"batch", R"({"records":[{"topic":"t","value":1},{"topic":"t","value":{"a" : [1, 2]}}]})",
       {"1", R"({"a" : [1, 2]})"}},
      {"single", "{\n  \"topic\": \"t\",\n  \"value\": \"hello\\u0021\"\n}", {R"("hello\u0021")"}},
      {"single with null value", R"({"value":null})", {"null"}},
      {"lines, one broken", "{\"value\":1}\n{broken\n\n  {\"value\":\"x\"}  \r\n", {"1", R"("x")"}},
      {"line without value", R"({"topic":"t"})", {"-"}},
      {"empty records read as a line", R"({"records":[]})", {"-"}},
      {"a bad record spoils the batch", R"({"records":[{"value":1},{"partition":"0"}]})", {"-"}},
      {"line with wrong kind skipped", "{\"value\":1,\"partition\":\"0\"}\n{\"value\":2}", {"2"}},
      {"array", R"([{"value":1}])", {}},
      {"nothing parses", "not json\nat all", {}},
      {"blank", " \n\t ", {}},
  };
  for (const auto& c : cases) {
    auto got = ParseMessages(c.body);
    // Must stop the test on a mismatch, since the loop below indexes the expected values by the
    // number of messages found.
    ASSERT_EQ(got.size(), c.values.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      // A lone "-" is not valid JSON, so it cannot be confused with a value that was really
      // parsed.
      EXPECT_EQ(got[i].Value.value_or("-"), c.values[i]) << c.name;
    }
  }
  // "TOPIC" pins that keys match regardless of case. The offset is 2^53 + 1, which a double cannot
  // hold, so it survives only if read as an integer.
  auto full = ParseMessages(
      R"({"TOPIC":"orders","partition":3,"offset":9007199254740993,"key":"k","value":{},)"
      R"("timestamp":1700000000123,"headers":{"entry_type":"event","trace-id":"abc"}})");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0].Topic, "orders");
  EXPECT_EQ(full[0].Partition, 3);
  EXPECT_EQ(full[0].Offset, 9007199254740993);
  EXPECT_EQ(full[0].Key, "k");
  EXPECT_EQ(full[0].Timestamp, 1700000000123);
  EXPECT_EQ(full[0].Headers.at("trace-id"), "abc");
}

TEST(KafkaParse, EntryTypeAndTime) {
  // The wanted types are plain numbers and not the pluginsdk constants, so a change of the
  // constants' values fails here.
  struct TypeCase {
    std::optional<std::string> header;
    int64_t want;
  } types[] = {{"metric", 2}, {"trace", 3}, {"event", 4}, {"Event", 1}, {"audit", 1}, {"", 1}, {std::nullopt, 1}};
  for (const auto& c : types) {
    kafkaMessage m;
    // With no header given the map stays empty, which is a different case from a header that is
    // present but empty.
    if (c.header) m.Headers["entry_type"] = *c.header;
    EXPECT_EQ(EntryTypeOf(m), c.want) << c.header.value_or("<none>");
  }
  // Seven nanoseconds after 1970 matches none of the converted times. A timestamp of 0 taken
  // literally would give 0 and not 7, so the fallback cannot pass unnoticed.
  const platform::Time now = platform::FromUnixNanos(7);
  // The year 3000 case is built from seconds and nanoseconds because 32503680000001 ms is about
  // 3.25e19 ns, more than the 9.22e18 an int64_t holds. The two cases around 253402300800000 are
  // one millisecond apart and mark the last time kept and the first one replaced.
  struct TimeCase {
    int64_t millis;
    platform::Time want;
  } times[] = {{1700000000123, platform::FromUnixNanos(1700000000123000000)},
               {32503680000001, platform::Time::FromUnix(32503680000, 1'000'000)},  // the year 3000 is kept
               {253402300799999, *platform::ParseRFC3339("9999-12-31T23:59:59.999Z")},
               {253402300800000, now},  // past what RFC 3339 can write
               {0, now},
               {-1, now},
               {INT64_MAX, now}};
  for (const auto& c : times) {
    kafkaMessage m;
    m.Timestamp = c.millis;
    EXPECT_EQ(MessageTime(m, now), c.want) << c.millis;
  }
}

using KafkaServerTest = pluginsdk::testing::ReceiverFixture<kafkaHandler>;

TEST_F(KafkaServerTest, RecordsBecomeEntriesWithTheirMetadata) {
  // A failed ASSERT inside Start only returns from Start; this wrapper ends the test as well.
  ASSERT_NO_FATAL_FAILURE(Start(LabelledConfig("kafka-test", {{"env", "prod"}})));
  // Taken before the request, as a lower bound for the time given to the record whose timestamp is
  // 0.
  const platform::Time before = platform::Now();
  auto r = Send("POST", "/",
                R"({"records":[{"topic":"orders","partition":0,"offset":41,"key":"k1","value":"hello",)"
                R"("timestamp":1700000000123,"headers":{"entry_type":"event","trace-id":"abc","empty":""}},)"
                R"({"topic":"orders","partition":1,"offset":42,"value":{"n" : 1},"timestamp":0}]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"received":2,"forwarded":2})");
  // Both paths must reach the record route; the second is one that no route names.
  for (std::string path : {"/messages", "/any/other/path"}) {
    auto s = Send("POST", path, R"({"value":[1],"headers":{"entry_type":"metric"}})");
    EXPECT_EQ(s.body, R"({"received":1,"forwarded":1})") << path;
  }
  // Two records from the batch and one from each of the two paths make four.
  ASSERT_TRUE(WaitUntil([&] { return agent_.Entries().size() == 4; }));
  auto got = agent_.Entries();
  using Meta = std::map<std::string, std::string>;
  EXPECT_EQ(got[0].Payload, R"("hello")");
  EXPECT_EQ(got[0].EntryType, 4);
  EXPECT_EQ(got[0].Timestamp, platform::FromUnixNanos(1700000000123000000));
  // "entry_type" and the empty header leave no metadata, while the configured label appears beside
  // the record's own fields.
  EXPECT_EQ(got[0].Metadata, (Meta{{"topic", "orders"}, {"partition", "0"}, {"offset", "41"}, {"key", "k1"},
                                   {"header_trace-id", "abc"}, {"env", "prod"}}));
  EXPECT_EQ(got[1].Payload, R"({"n" : 1})");
  EXPECT_EQ(got[1].EntryType, 1);
  // Guards the dereference on the next line.
  ASSERT_TRUE(got[1].Timestamp.has_value());
  EXPECT_GE(*got[1].Timestamp, before);
  EXPECT_EQ(got[1].Metadata, (Meta{{"topic", "orders"}, {"partition", "1"}, {"offset", "42"}, {"env", "prod"}}));
  for (const auto& e : got) {
    EXPECT_EQ(e.Source, "kafka-test");
    EXPECT_EQ(e.PayloadType, "generic_json");
  }
  EXPECT_EQ(got[2].EntryType, 2);
  // Partition and offset appear as "0" even when the record omits them, whereas an absent topic
  // and key leave nothing.
  EXPECT_EQ(got[3].Metadata, (Meta{{"partition", "0"}, {"offset", "0"}, {"env", "prod"}}));
  EXPECT_EQ(Send("GET", "/health", "").body, R"({"status":"ok","received":4,"forwarded":4,"errors":0})");
}

TEST_F(KafkaServerTest, RefusalsAndRecordsWithoutValue) {
  ASSERT_NO_FATAL_FAILURE(Start(LabelledConfig("kafka-test")));
  // The requests run in order against one receiver. The last line therefore reports the single
  // message of the empty batch, as received and as an error, and shows that the refused requests
  // count as neither. The oversized body is one byte above the limit, 10485761 in all.
  const Exchange cases[] = {
      {"GET", "/messages", "", 405, "Method not allowed\n"},
      {"POST", "/", "", 400, "Empty body\n"},
      {"POST", "/", R"([{"value":1}])", 400, "No valid messages found\n"},
      {"POST", "/messages", std::string(kMaxBodyBytes + 1, '\n'), 413, ""},
      // An empty batch reads as one record without value: taken, not forwarded.
      {"POST", "/", R"({"records":[]})", 200, R"({"received":1,"forwarded":0})"},
      {"PUT", "/health", "", 200, R"({"status":"ok","received":1,"forwarded":0,"errors":1})"},
  };
  ExpectAnswers(cases);
  EXPECT_TRUE(agent_.Entries().empty());
}

// Sends the same two records three times: with the agent stopped, with it refusing for a full
// queue, and with it accepting. Only the last may leave entries behind.
TEST_F(KafkaServerTest, AgentAwayAnswers503AndTheResendArrivesOnce) {
  ASSERT_NO_FATAL_FAILURE(Start(LabelledConfig("kafka-test")));
  const std::string body = "{\"value\":1}\n{\"value\":2}";
  agent_.Stop();
  auto r = Send("POST", "/", body);
  EXPECT_TRUE(pluginsdk::testing::Unavailable(r, "the agent is not reachable"));
  ASSERT_TRUE(agent_.Start());
  agent_.Handler().RefuseWith("batch partially failed: 0/2 enqueued: queue is full (size: 10, limit: 10)");
  r = Send("POST", "/", body);
  EXPECT_TRUE(pluginsdk::testing::Unavailable(r, "the agent's queue is full"));
  agent_.Handler().RefuseWith("");
  r = Send("POST", "/", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"received":2,"forwarded":2})");
  EXPECT_EQ(agent_.Entries().size(), 2u);
  // Both records travel in one batch, and the refused attempt is not among the recorded ones.
  EXPECT_EQ(agent_.Handler().Batches().size(), 1u);
  // Three sends of 2 make 6 received; two failed sends of 2 make 4 errors; the last send forwards
  // 2.
  EXPECT_EQ(receiver_->Stats().StatsLine(), "Stats: received=6 forwarded=2 errors=4\n");

  // Two failures with different causes give one warning, not two. The closing line adds them up: 2
  // + 2 = 4.
  const auto lines = OutageLines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(outages_.Lines());
  // Only the start is compared, as the text after the last colon is left open.
  EXPECT_TRUE(lines[0].starts_with("[WARN] Agent refusing: Failed to forward 2 messages: the agent is not reachable: "))
      << lines[0];
  EXPECT_EQ(lines[1], "[INFO] Agent taking again after 0s: 4 refused in all");
}

}  // namespace
}  // namespace vembrio::plugins::kafka
