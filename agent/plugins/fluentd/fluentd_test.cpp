/*
 * Tests the receiver at two levels. The first tests call the decoder, the time parser and the
 * entry builders directly and compare whole results from tables. The later ones start a real
 * receiver on a loopback port through Running, talk to it over TCP and check what a fake agent
 * recorded. They depend on order: wait for the connection to close or for a count to be reached,
 * and only then read the agent's entries, because the receiver works on other threads.
 */
#include "agent/plugins/fluentd/fluentd.hpp"

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "agent/shared/pluginsdk/testing/fake_agent.hpp"
#include "agent/shared/pluginsdk/testing/config.hpp"

namespace vembrio::plugins::fluentd {
namespace {

using pluginsdk::testing::FakeAgent;
using pluginsdk::testing::WaitUntil;
using Meta = std::map<std::string, std::string>;

pluginsdk::PluginConfig Config(std::string_view yaml = "name: fluentd\n") { return pluginsdk::testing::ConfigFromYaml(yaml); }

// Checks which lines decode and what the three fields then hold. A refused line has no partial
// result, so its row gives only the line and false.
TEST(FluentdDecode, Cases) {
  struct Case {
    std::string_view line;
    bool decodes;
    std::string tag{}, time{};
    std::optional<std::string> record{};
  };
  // The rows pin down the rewriting of a record: keys are sorted at every depth, the last of two
  // equal keys wins (a is 2), 1.0 becomes 1, 1e21 becomes 1e+21, and <, & and > are escaped. A
  // byte that is not UTF-8 becomes U+FFFD. A record number beyond a 64-bit real, such as 1e400,
  // fails the whole line. An absent time decodes to an empty text, yet a written "" is refused.
  const Case cases[] = {
      {R"({"tag":"app","time":1234567890,"record":{"b":1,"a":{"d":2,"c":3}}})", true, "app", "1234567890",
       R"({"a":{"c":3,"d":2},"b":1})"},
      {R"({"TAG":"x","Time":"1700000000.5"})", true, "x", "1700000000.5", std::nullopt},
      {R"({"Tag":"folded","tag":"exact"})", true, "exact", "", std::nullopt},
      {R"({"time":1e3,"record":null,"tag":null})", true, "", "1e3", std::nullopt},
      {"null", true, "", "", std::nullopt},
      {R"({"record":{"a":1,"a":2,"n":1.0,"e":1e-7,"x":1e21,"f":0.1,"l":[true,null,"<&>"]}})", true, "", "",
       R"({"a":2,"e":1e-7,"f":0.1,"l":[true,null,"\u003c\u0026\u003e"],"n":1,"x":1e+21})"},
      {"{\"record\":{\"s\":\"\\u2028\xff\"}}", true, "", "", R"({"s":"\u2028\ufffd"})"},
      {R"({"tag":1})", false},
      {R"({"time":"soon"})", false},
      {R"({"time":"1e"})", false},
      {R"({"time":""})", false},
      {R"({"time":true})", false},
      {R"({"record":[1]})", false},
      {R"({"record":{"n":1e400}})", false},
      {R"([1,2])", false},
      {R"("text")", false},
      {"   ", false},
      {R"({"tag":"a"} {"tag":"b"})", false},
      {"plain text", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto m = decodeFluentMessage(c.line);
    // A mismatch here ends the whole test, so later rows do not run; the trace names the line that
    // was being decoded.
    ASSERT_EQ(static_cast<bool>(m), c.decodes) << (m ? "" : m.error().Message());
    // A row that is meant to fail ends here, since there is no message to look into.
    if (!m) continue;
    EXPECT_EQ(m->Tag, c.tag);
    EXPECT_EQ(m->Time, c.time);
    EXPECT_EQ(m->Record, c.record);
  }
}

TEST(FluentdTime, Cases) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    std::string_view text;
    std::optional<platform::Time> want;
  };
  // Builds the wanted time as an offset from the Unix epoch. The parameter is generic so that each
  // row can use the unit it needs.
  const auto at = [](auto d) { return std::optional<platform::Time>(platform::UnixEpoch() + d); };
  // The fraction is compared digit by digit: .1234567899 has ten digits and must give 123456789
  // ns, with the tenth cut and not rounded up. -0.25 shows that the sign survives a whole part of
  // zero. 253402300800 is the first second of year 10000 and -62135596801 the last one before year
  // 1, so both lie just outside the range.
  const Case cases[] = {
      {"", std::nullopt},
      {"1234567890", at(seconds(1234567890))},
      {"1700000000.5", at(seconds(1700000000) + milliseconds(500))},
      // The digits written, not the nearest double (.816999912).
      {"1797497482.817", at(seconds(1797497482) + milliseconds(817))},
      {"1797497482.000000001", at(seconds(1797497482) + std::chrono::nanoseconds(1))},
      {"1797497482.1234567899", at(seconds(1797497482) + std::chrono::nanoseconds(123456789))},
      {"0", at(seconds(0))},
      {"-1.5", at(-milliseconds(1500))},
      {"1e3", at(seconds(1000))},
      {"12.000000000999", at(seconds(12))},  // cut towards zero, not rounded
      {"1e400", std::nullopt},
      {"99999999999", at(seconds(99999999999))},  // year 5138
      {"99999999999.25", at(seconds(99999999999) + milliseconds(250))},
      {"-0.25", at(-milliseconds(250))},
      {"253402300800", std::nullopt},             // beyond the times an entry can carry
      {"-62135596801", std::nullopt},
      {"-1e19", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fluentTime(c.text), c.want);
  }
  EXPECT_EQ(platform::FormatRFC3339(*fluentTime("1234567890")), "2009-02-13T23:31:30Z");
  // Zero is the epoch, not "no time"; far-future times are kept as given.
  EXPECT_EQ(platform::FormatRFC3339(*fluentTime("0")), "1970-01-01T00:00:00Z");
  EXPECT_EQ(platform::FormatRFC3339(*fluentTime("99999999999")), "5138-11-16T09:46:39Z");
}

TEST(FluentdEntries, MetadataAndPayload) {
  // The labels contain a tag of their own and an empty value, to show how labels and message
  // metadata are merged.
  const auto cfg = Config("name: f\nsource: edge\nlogging: {labels: {tag: from-label, env: prod, blank: ''}}\n");
  fluentMessage m{"app.web", "1700000000", R"({"msg":"hi"})"};
  auto e = decodedEntry(m, "10.0.0.1:5000", cfg);
  EXPECT_EQ(e.Payload, R"({"msg":"hi"})");
  EXPECT_EQ(e.Source, "edge");
  EXPECT_EQ(e.EntryType, pluginsdk::TypeLog);
  EXPECT_EQ(e.LogLevel, pluginsdk::LevelInfo);
  EXPECT_EQ(e.PayloadType, "generic_json");
  EXPECT_EQ(e.Timestamp, platform::FromUnixSeconds(1700000000));
  // The configured label wins over the message's own tag "app.web", and the label with the empty
  // value is left out.
  EXPECT_EQ(e.Metadata, (Meta{{"tag", "from-label"}, {"remote_addr", "10.0.0.1:5000"}, {"env", "prod"}}));

  // Taken before the call so that a time filled in by the builder can be checked as a lower bound;
  // its exact value cannot be known.
  const platform::Time before = platform::Now();
  e = decodedEntry(fluentMessage{}, "[::1]:7", Config());
  // A message without a record still gives an entry, with the JSON text null as its payload, and
  // its empty tag adds no metadata key.
  EXPECT_EQ(e.Payload, "null");
  EXPECT_GE(*e.Timestamp, before);
  EXPECT_EQ(e.Metadata, (Meta{{"remote_addr", "[::1]:7"}}));

  e = undecodedEntry(" not json", "10.0.0.1:5000", cfg);
  // The leading space is kept: an undecoded line is passed on byte for byte.
  EXPECT_EQ(e.Payload, " not json");
  EXPECT_GE(*e.Timestamp, before);
  EXPECT_EQ(e.Metadata, (Meta{{"tag", "from-label"}, {"remote_addr", "10.0.0.1:5000"}, {"env", "prod"}}));
}

// A receiver on a loopback port with its accept loop on a thread of its own.
class Running {
 public:
  explicit Running(FakeAgent& agent, pluginsdk::PluginConfig cfg = Config(), ReceiverOptions opts = {})
      : sender_(pluginsdk::testing::NewSender(agent)), r_(*sender_, std::move(cfg), opts) {
    // Listening happens on the constructing thread, before Serve starts. Port() is therefore known
    // and a client can connect as soon as the constructor returns, even if the loop is not running
    // yet.
    listening_ = static_cast<bool>(r_.Listen("127.0.0.1:0"));
    // The task captures this, so the object must stay where it is while Serve runs.
    if (listening_) served_ = std::async(std::launch::async, [this] { r_.Serve(); });
  }
  ~Running() { Stop(); }

  bool Listening() const { return listening_; }
  Receiver& receiver() { return r_; }
  // A failed dial is recorded as a test failure and yields a default Conn, so the caller carries
  // on to its own checks.
  platform::Conn Dial() {
    auto c = platform::DialTCP("127.0.0.1:" + std::to_string(r_.Port()), std::chrono::seconds(5));
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    return c ? std::move(*c) : platform::Conn();
  }
  // True when Serve returned within the deadline.
  bool Stop() {
    r_.Shutdown();
    // With no valid future Serve was never started, which counts as stopped. Calling this again is
    // fine, as the destructor does after a test's own Stop: waiting does not use up the future.
    return !served_.valid() || served_.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  }

 private:
  // The order of these members matters. They are destroyed in reverse: served_ first, whose
  // destructor blocks until Serve has returned, then the receiver, and last the sender that the
  // receiver refers to.
  std::unique_ptr<pluginsdk::AgentSender> sender_;
  Receiver r_;
  bool listening_ = false;
  std::future<void> served_;
};

// Reads until the peer closes; true when it did within the deadline.
bool ReadsEof(platform::Conn& c) {
  char buf[256];
  // One deadline covers the whole loop, so a peer that keeps sending cannot extend the wait.
  const auto deadline = platform::DeadlineAfter(std::chrono::seconds(5));
  while (true) {
    auto n = c.ReadSome(buf, deadline);
    // Any error but a time-out counts as closed, because a peer that closes with unread input may
    // cause a connection reset instead of a clean end.
    if (!n) return !n.error().Is(platform::ErrTimeout());
    if (*n == 0) return true;
  }
}

TEST(FluentdReceiver, LinesToEntriesInOrder) {
  FakeAgent agent(pluginsdk::testing::ReceiverAgentOptions());
  ASSERT_TRUE(agent.Ready());
  Running run(agent, Config("name: f\nlogging: {labels: {site: a}}\n"));
  ASSERT_TRUE(run.Listening());
  auto conn = run.Dial();
  // Six lines that must give five entries: the empty one yields nothing, while the one with three
  // spaces is forwarded as it is.
  const std::string input =
      "{\"tag\":\"app\",\"time\":1234567890,\"record\":{\"b\":2,\"a\":1}}\r\n"
      "\n"
      "not json\n"
      "   \n"
      "{\"tag\":\"t\",\"time\":\"bad\",\"record\":{}}\n"
      "{\"tag\":\"last\"}";  // no line feed: a line once the input ends
  ASSERT_TRUE(conn.WriteAll(input, std::chrono::seconds(5)));
  // Closes only the sending half, which marks the end of input but leaves the connection open for
  // noticing the receiver's close.
  ASSERT_TRUE(conn.CloseWrite());
  ASSERT_TRUE(ReadsEof(conn));  // the receiver closes after the last line

  // Can be read without further waiting: the connection closes only after the agent has taken the
  // last lines.
  const auto entries = agent.Entries();
  ASSERT_EQ(entries.size(), 5u);
  struct Want {
    std::string payload;
    std::string tag;
  };
  // The line with the bad time is forwarded whole, so its tag stays inside the payload and no tag
  // metadata appears. The last line has a tag but no record, hence the payload null.
  const Want want[] = {{R"({"a":1,"b":2})", "app"},
                       {"not json", ""},
                       {"   ", ""},
                       {R"({"tag":"t","time":"bad","record":{}})", ""},
                       {"null", "last"}};
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& e = entries[i];
    EXPECT_EQ(e.Payload, want[i].payload);
    EXPECT_EQ(e.Source, "plugin");
    EXPECT_EQ(e.EntryType, pluginsdk::TypeLog);
    EXPECT_EQ(e.PayloadType, "generic_json");
    EXPECT_EQ(e.Metadata.count("tag") ? e.Metadata.at("tag") : "", want[i].tag);
    EXPECT_TRUE(e.Metadata.at("remote_addr").starts_with("127.0.0.1:"));
    EXPECT_EQ(e.Metadata.at("site"), "a");
  }
  EXPECT_EQ(entries[0].Timestamp, platform::FromUnixSeconds(1234567890));
  EXPECT_TRUE(run.Stop());
}

// While the agent cannot take lines the connection is held, not drained
// into nothing; every line arrives once, in order, when it can.
TEST(FluentdReceiver, AgentFullHoldsTheConnectionAndLosesNothing) {
  FakeAgent agent(pluginsdk::testing::ReceiverAgentOptions());
  ASSERT_TRUE(agent.Ready());
  Running run(agent);
  ASSERT_TRUE(run.Listening());
  // Set before any line is sent, so that the first request already meets a full queue.
  agent.Handler().RefuseWith("failed to enqueue batch: queue full");
  auto conn = run.Dial();
  std::string input;
  for (int i = 0; i < 250; ++i) input += fmt::format("{{\"tag\":\"t\",\"time\":1,\"record\":{{\"n\":{}}}}}\n", i);
  ASSERT_TRUE(conn.WriteAll(input, std::chrono::seconds(5)));
  // A second refusal shows that the lines were sent again after the first one, not given up.
  ASSERT_TRUE(WaitUntil([&] { return agent.Handler().Refused() >= 2; }));
  EXPECT_TRUE(agent.Entries().empty());
  agent.Handler().RefuseWith("");
  ASSERT_TRUE(conn.CloseWrite());
  ASSERT_TRUE(ReadsEof(conn));
  const auto entries = agent.Entries();
  ASSERT_EQ(entries.size(), 250u);
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].Payload, fmt::format(R"({{"n":{}}})", i));
  // At 100 lines per request, 250 lines need at least three requests. The exact number depends on
  // how the reads split the input, so only an upper bound is checked.
  EXPECT_LT(agent.Handler().Batches().size(), 250u) << "lines of one read share a request";
  EXPECT_TRUE(run.Stop());
}

TEST(FluentdReceiver, OverlongLineEndsTheConnection) {
  FakeAgent agent(pluginsdk::testing::ReceiverAgentOptions());
  ASSERT_TRUE(agent.Ready());
  Running run(agent);
  ASSERT_TRUE(run.Listening());

  // The longest line taken: with its line feed it fills the 1 MiB buffer.
  // Padding in a key the receiver ignores keeps the entry itself small.
  const std::string head = "{\"tag\":\"fits\",\"pad\":\"";
  // The head is 21 bytes and the closing quote and brace are 2, so the padding is 1048575 - 21 - 2
  // = 1048552 bytes.
  const std::string longest = head + std::string(kMaxLine - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(longest.size(), kMaxLine);
  auto fits = run.Dial();
  ASSERT_TRUE(fits.WriteAll(longest + "\n", std::chrono::seconds(5)));
  ASSERT_TRUE(fits.CloseWrite());
  ASSERT_TRUE(ReadsEof(fits));
  ASSERT_EQ(agent.Entries().size(), 1u);
  EXPECT_EQ(agent.Entries()[0].Metadata.at("tag"), "fits");

  // One byte more: the connection ends and what follows is never read.
  auto over = run.Dial();
  (void)over.WriteAll(std::string(kMaxLine + 1, 'y') + "\n{\"tag\":\"after\"}\n", std::chrono::seconds(5));
  // The result of the write above is ignored because the receiver may close while the client is
  // still sending.
  ASSERT_TRUE(ReadsEof(over));
  EXPECT_EQ(agent.Entries().size(), 1u);
  EXPECT_TRUE(run.Stop());
}

TEST(FluentdReceiver, ShutdownClosesIdleConnections) {
  FakeAgent agent(pluginsdk::testing::ReceiverAgentOptions());
  ASSERT_TRUE(agent.Ready());
  Running run(agent);
  ASSERT_TRUE(run.Listening());
  auto a = run.Dial();
  auto b = run.Dial();
  ASSERT_TRUE(a.WriteAll("{\"tag\":\"one\"}\n", std::chrono::seconds(5)));
  // Waits for both connections to be accepted and for the line to be delivered, so that Shutdown
  // meets two idle connections.
  ASSERT_TRUE(WaitUntil([&] { return run.receiver().OpenConnections() == 2 && agent.Entries().size() == 1; }));

  ASSERT_TRUE(run.Stop());
  EXPECT_EQ(run.receiver().OpenConnections(), 0u);
  EXPECT_TRUE(ReadsEof(a));
  EXPECT_TRUE(ReadsEof(b));
  // The listener is gone: a new client is refused or closed at once.
  auto late = platform::DialTCP("127.0.0.1:" + std::to_string(run.receiver().Port()), std::chrono::seconds(1));
  // A refused connection gives no value here and passes as well.
  if (late) {
    EXPECT_TRUE(ReadsEof(*late));
  }
}

TEST(FluentdOptions, PluginKeys) {
  struct Case {
    std::string yaml;
    int64_t max_connections;
    platform::Duration idle;
    bool valid;
  } cases[] = {
      {"name: f\n", kDefaultMaxConnections, kDefaultIdleTimeout, true},
      {"name: f\nplugin: {max_connections: 10, idle_timeout: 30s}\n", 10, std::chrono::seconds(30), true},
      {"name: f\nplugin: {max_connections: '10', idle_timeout: 30}\n", kDefaultMaxConnections, kDefaultIdleTimeout,
       true},
      {"name: f\nplugin: {max_connections: 0}\n", 0, kDefaultIdleTimeout, false},
      {"name: f\nplugin: {idle_timeout: 0s}\n", kDefaultMaxConnections, platform::Duration(), false},
  };
  // The quoted '10' is a text and the bare 30 a number, each the wrong kind for its key, so both
  // defaults stay. Zero values are of the right kind: they are stored as given and only
  // CheckOptions turns them down.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Options o;
    ApplyPluginKeys(Config(c.yaml), o);
    EXPECT_EQ(o.max_connections, c.max_connections);
    EXPECT_EQ(o.idle_timeout, c.idle);
    EXPECT_EQ(static_cast<bool>(CheckOptions(o)), c.valid);
  }
}

// Threads of this process, from the kernel's own count.
int Threads() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    // The count is the word that follows this label. Without a readable file or label the result
    // is -1.
    if (key == "Threads:") {
      int n = 0;
      in >> n;
      return n;
    }
  }
  return -1;
}

// Idle connections cost no thread, and a new one is still served at once.
TEST(FluentdReceiver, ManyIdleConnectionsHoldNoThreads) {
  FakeAgent agent(pluginsdk::testing::ReceiverAgentOptions());
  ASSERT_TRUE(agent.Ready());
  // Both ends of every connection live in this process, so the test needs more than 6,000 free
  // descriptors.
  constexpr size_t kIdle = 3000;
  // The limit of 3010 leaves room for the fresh connection; at exactly 3000 it would wait in the
  // backlog.
  Running run(agent, Config(), {.max_connections = kIdle + 10});
  ASSERT_TRUE(run.Listening());
  const int threads_before = Threads();
  std::vector<platform::Conn> idle;
  idle.reserve(kIdle);
  for (size_t i = 0; i < kIdle; ++i) {
    idle.push_back(run.Dial());
    ASSERT_TRUE(idle.back().IsOpen()) << i;
  }
  // The kernel completes a connection before the receiver accepts it, so a successful dial alone
  // does not show that it is being served.
  ASSERT_TRUE(WaitUntil([&] { return run.receiver().OpenConnections() == kIdle; }))
      << run.receiver().OpenConnections();
  EXPECT_LE(Threads(), threads_before + 2) << "a thread per connection";
  auto fresh = run.Dial();
  ASSERT_TRUE(fresh.WriteAll("{\"tag\":\"fresh\"}\n", std::chrono::seconds(5)));
  ASSERT_TRUE(WaitUntil([&] { return agent.Entries().size() == 1; }));
  EXPECT_EQ(agent.Entries()[0].Metadata.at("tag"), "fresh");
  EXPECT_TRUE(run.Stop());
  EXPECT_EQ(run.receiver().OpenConnections(), 0u);
}

// Past the limit a client waits in the backlog and is served once another
// connection ends; a silent connection is closed after the idle time-out.
TEST(FluentdReceiver, ConnectionLimitAndIdleTimeout) {
  FakeAgent agent(pluginsdk::testing::ReceiverAgentOptions());
  ASSERT_TRUE(agent.Ready());
  // The long idle time-out keeps a and b from being closed as silent, which would free a place too
  // early.
  Running run(agent, Config(), {.max_connections = 2, .idle_timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(run.Listening());
  auto a = run.Dial();
  auto b = run.Dial();
  ASSERT_TRUE(WaitUntil([&] { return run.receiver().OpenConnections() == 2; }));
  auto waiting = run.Dial();  // connected by the kernel, not yet accepted
  ASSERT_TRUE(waiting.WriteAll("{\"tag\":\"waited\"}\n", std::chrono::seconds(5)));
  ASSERT_TRUE(a.WriteAll("{\"tag\":\"a\"}\n", std::chrono::seconds(5)));
  ASSERT_TRUE(WaitUntil([&] { return agent.Entries().size() == 1; }));
  // The entry of a has arrived although the waiting client wrote first, and the count is still at
  // the limit.
  EXPECT_EQ(run.receiver().OpenConnections(), 2u);
  // Frees one of the two places, which lets the waiting client in; the line it sent earlier is
  // then read.
  ASSERT_TRUE(a.Close());
  ASSERT_TRUE(WaitUntil([&] { return agent.Entries().size() == 2; }));
  EXPECT_EQ(agent.Entries()[1].Metadata.at("tag"), "waited");
  EXPECT_TRUE(run.Stop());

  Running quick(agent, Config(), {.idle_timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(quick.Listening());
  auto silent = quick.Dial();
  // The time-out of 200 ms is far below the five seconds that ReadsEof allows.
  EXPECT_TRUE(ReadsEof(silent)) << "the idle connection was not closed";
  // The client may see the close before the receiver has lowered its count, hence the wait.
  EXPECT_TRUE(WaitUntil([&] { return quick.receiver().OpenConnections() == 0; }));
  EXPECT_TRUE(quick.Stop());
}

}  // namespace
}  // namespace vembrio::plugins::fluentd
