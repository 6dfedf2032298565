/*
 * Tests the collector in two layers. Table-driven cases feed JSON text, times and options to the
 * free functions and compare whole results. The fixture then runs a real DockerCollector between a
 * stub engine on a Unix socket and a recording agent: a test sets the container list, events or
 * engine version, calls refreshContainers or Run, and waits until entries or requests show up.
 * Serve plays the engine and picks a scripted log stream by container ID, so the ID a test lists
 * decides what its follower reads. Followers run on their own threads, so state shared with Serve
 * is guarded by mu_, and tests stop the followers before they check that nothing was logged.
 */
#include "agent/plugins/docker/docker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/plugins/docker/engine_stub.hpp"
#include "agent/shared/models/models.hpp"
#include "agent/shared/logfollow/testing/collector_bench.hpp"
#include "agent/shared/pluginsdk/testing/fake_agent.hpp"
#include "agent/shared/pluginsdk/testing/config.hpp"

namespace vembrio::plugins::docker {
namespace {

using namespace std::chrono_literals;
using testing::EngineStub;
using pluginsdk::testing::WaitUntil;

// Builds one multiplexed frame: the stream number in byte 0, three zero bytes, then the payload
// length as four bytes, highest first. A payload of 1048577 bytes (0x100001) gives the length
// bytes 00 10 00 01. The tests use 1 for stdout and 2 for stderr.
std::string Frame(unsigned char stream, std::string_view payload) {
  std::string f(8, '\0');
  f[0] = static_cast<char>(stream);
  const size_t n = payload.size();
  f[4] = static_cast<char>((n >> 24) & 0xFF);
  f[5] = static_cast<char>((n >> 16) & 0xFF);
  f[6] = static_cast<char>((n >> 8) & 0xFF);
  f[7] = static_cast<char>(n & 0xFF);
  return f.append(payload);
}

pluginsdk::PluginConfig Config(std::string_view yaml) { return pluginsdk::testing::ConfigFromYaml(yaml); }

// Checks who wins when both an option and a plugin key are given. The two keys differ: the socket
// key applies while the option still holds its default, whereas a poll interval key that parses
// replaces even an option that was set.
TEST(DockerOptions, PluginKeys) {
  struct Case {
    const char* name;
    const char* yaml;
    Options given;
    std::string socket;
    platform::Duration interval;
  };
  const Options defaults;
  Options custom;
  // Both values differ from the defaults, so a row that starts from custom shows whether a key
  // replaced a value that was set: a socket key must leave /run/other.sock, an interval of 1m must
  // turn 10s into 60s.
  custom.docker_socket = "/run/other.sock";
  custom.poll_interval = 10s;
  const Case cases[] = {
      {"no keys", "name: x\n", defaults, "/var/run/docker.sock", 30s},
      {"socket key while the option is at its default", "plugin: {docker_socket: /run/d.sock}\n", defaults,
       "/run/d.sock", 30s},
      {"the option wins over the socket key", "plugin: {docker_socket: /run/d.sock}\n", custom, "/run/other.sock",
       10s},
      {"an empty socket key is ignored", "plugin: {docker_socket: ''}\n", defaults, "/var/run/docker.sock", 30s},
      {"a socket key of another kind is ignored", "plugin: {docker_socket: 7}\n", defaults, "/var/run/docker.sock",
       30s},
      {"the interval key wins over the option", "plugin: {poll_interval: 1m}\n", custom, "/run/other.sock", 60s},
      {"an interval that does not parse is ignored", "plugin: {poll_interval: soon}\n", custom, "/run/other.sock",
       10s},
      {"a bare number is no duration", "plugin: {poll_interval: 5}\n", custom, "/run/other.sock", 10s},
  };
  for (const auto& c : cases) {
    // Each row works on its own copy, because ApplyPluginKeys changes the options in place and the
    // rows share defaults and custom.
    Options o = c.given;
    ApplyPluginKeys(Config(c.yaml), o);
    EXPECT_EQ(o.docker_socket, c.socket) << c.name;
    EXPECT_EQ(o.poll_interval, platform::Duration(c.interval)) << c.name;
  }
  Options zero;
  zero.poll_interval = platform::Duration();
  EXPECT_FALSE(CheckOptions(zero));
  EXPECT_TRUE(CheckOptions(defaults));
}

TEST(DockerOptions, HelpAndBanner) {
  pluginsdk::Frame frame(Info());
  Options o;
  DefineOptions(frame.Options(), o);
  // The interval is given before -help, so this also shows that options ahead of the help flag are
  // stored: the banner below reports 45s and not the default 30s.
  auto out = frame.Parse({"-poll-interval", "45s", "-help"}, [&] { return HelpText(frame); });
  ASSERT_TRUE(out.exit_status);
  EXPECT_EQ(*out.exit_status, 0);
  EXPECT_TRUE(out.out.starts_with("Vembrio Agent - Docker Plugin v1.0.0\n")) << out.out;
  EXPECT_NE(out.out.find("Docker daemon socket path"), std::string::npos);
  EXPECT_NE(out.out.find("CONFIGURATION:"), std::string::npos);
  EXPECT_EQ(BannerLines(o), "Docker socket: /var/run/docker.sock\nPoll interval: 45s\n");
}

TEST(DockerList, DecodeNamesAndIds) {
  // The two raw strings join into one JSON array. Its elements cover an unknown key, which is
  // ignored, and Names given as null, which counts as no names. The first name wins and loses its
  // slash, so "/web" becomes "web" and "/alias" is not used.
  auto list = DecodeContainerList(
      R"([{"Id":"0123456789abcdef","Names":["/web","/alias"],"Image":"nginx:1","State":"running","Extra":1},)"
      R"({"id":"abc","Names":null}])");
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "0123456789abcdef");
  EXPECT_EQ(ContainerName((*list)[0]), "web");
  EXPECT_EQ((*list)[0].Image, "nginx:1");
  EXPECT_EQ(ContainerName((*list)[1]), "");
  EXPECT_EQ(ShortID((*list)[0].ID), "0123456789ab");
  EXPECT_EQ(ShortID("abc"), "abc");
  // One value of the wrong kind fails the whole list, not just its element. The caller then keeps
  // its followers as they are, instead of taking a container it could not decode for one that is
  // gone.
  for (const char* bad : {"{}", "[1]", R"([{"Id":5}])", R"([{"Names":"web"}])", "[{", R"([{"Created":"x"}])"}) {
    EXPECT_FALSE(DecodeContainerList(bad)) << bad;
  }
  auto stopped = DecodeContainerList(R"([{"Id":"s","State":"exited","Created":1700000000}])");
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ((*stopped)[0].State, "exited");
  EXPECT_EQ((*stopped)[0].Created, 1700000000);
}

TEST(DockerEvents, DecodeStartAndDie) {
  struct Case {
    const char* line;
    bool ok;
    ContainerEvent want;
  };
  // The first row has the ID both at the top level and under Actor. The second has no Actor, so
  // the ID must come from the top level, and absent fields stay empty or 0. The time
  // 1700000000123456789 is above 2^53, so it comes out exact only if it is never held as a double.
  const Case cases[] = {
      {R"({"status":"start","id":"abc","from":"busybox","Type":"container","Action":"start",)"
       R"("Actor":{"ID":"abc","Attributes":{"image":"busybox","name":"short"}},"scope":"local",)"
       R"("time":1700000000,"timeNano":1700000000123456789})",
       true,
       {"start", "abc", "short", "busybox", 1700000000123456789}},
      {R"({"Action":"die","id":"def"})", true, {"die", "def", "", "", 0}},
      {R"({"Action":"start","Actor":{"ID":7}})", false, {}},
      {"[1]", false, {}},
      {"not json", false, {}},
  };
  for (const auto& c : cases) {
    auto ev = DecodeEvent(c.line);
    ASSERT_EQ(ev.has_value(), c.ok) << c.line;
    // Rows that expect an error end here, as there is no event to compare.
    if (!ev) continue;
    EXPECT_EQ(ev->Action, c.want.Action);
    EXPECT_EQ(ev->ID, c.want.ID);
    EXPECT_EQ(ev->Name, c.want.Name);
    EXPECT_EQ(ev->Image, c.want.Image);
    EXPECT_EQ(ev->TimeNano, c.want.TimeNano);
  }
}

TEST(DockerList, Urls) {
  EXPECT_EQ(VersionURL("http://localhost"), "http://localhost/version");
  EXPECT_EQ(ListURL("http://localhost", "1.41"), "http://localhost/v1.41/containers/json?all=1")
      << "stopped containers too: one may have lived less than a poll";
  // The time is 1700000000.9 s and the request says 1700000000: the fraction is cut off, not
  // rounded. Rounding up to 1700000001 would skip events from the last tenth of that second. The
  // filters are percent-encoded JSON that limits the stream to container start and die events.
  EXPECT_EQ(EventsURL("http://localhost", "1.43", platform::FromUnixNanos(1700000000900000000)),
            "http://localhost/v1.43/events?since=1700000000&filters="
            "%7B%22type%22%3A%5B%22container%22%5D%2C%22event%22%3A%5B%22start%22%2C%22die%22%5D%7D");
  EXPECT_EQ(InspectURL("http://h", "1.43", "abc123"), "http://h/v1.43/containers/abc123/json");
  // The nanoseconds are padded to nine digits. Without the zeros, one nanosecond would be written
  // as ".1", a tenth of a second, and the engine would leave out lines stamped in between.
  EXPECT_EQ(FollowURL("http://localhost", "1.43", "abc123", platform::FromUnixNanos(1700000000000000001)),
            "http://localhost/v1.43/containers/abc123/logs?follow=true&stdout=true&stderr=true"
            "&since=1700000000.000000001&timestamps=true");
  EXPECT_EQ(FollowURL("http://h", "1.43", "../x?y=1#", platform::FromUnixNanos(5000000000)),
            "http://h/v1.43/containers/..%2Fx%3Fy%3D1%23/logs?follow=true&stdout=true&stderr=true"
            "&since=5.000000000&timestamps=true")
      << "an ID from the engine never reaches another path";
  EXPECT_EQ(InspectURL("http://h", "1.43", "a/b"), "http://h/v1.43/containers/a%2Fb/json");
}

TEST(DockerVersion, LowerOfOursAndTheEnginesNeverBelowItsMinimum) {
  struct Case {
    const char* reply;
    const char* want;  // nullptr: an error
  };
  // Versions compare number by number, not as text. As text "1.9" would sort above "1.43" and
  // "1.100" below it, and both rows would give the other answer. An engine whose minimum is 1.44
  // gets 1.44 although kApiVersion is lower. A reply without a minimum is accepted; one without
  // ApiVersion, or with it as a JSON number, is an error.
  const Case cases[] = {
      {R"({"ApiVersion":"1.41","MinAPIVersion":"1.12","Version":"20.10.24"})", "1.41"},
      {R"({"ApiVersion":"1.43","MinAPIVersion":"1.12"})", "1.43"},
      {R"({"ApiVersion":"1.50","MinAPIVersion":"1.24"})", "1.43"},
      {R"({"ApiVersion":"1.50","MinAPIVersion":"1.44"})", "1.44"},
      {R"({"ApiVersion":"1.9","MinAPIVersion":"1.9"})", "1.9"},
      {R"({"ApiVersion":"1.100"})", "1.43"},
      {R"({"MinAPIVersion":"1.12"})", nullptr},
      {R"({"ApiVersion":"one"})", nullptr},
      {R"({"ApiVersion":1.41})", nullptr},
      {"[]", nullptr},
  };
  for (const auto& c : cases) {
    auto v = ChooseApiVersion(c.reply);
    if (c.want == nullptr) {
      EXPECT_FALSE(v) << c.reply;
      continue;
    }
    ASSERT_TRUE(v) << c.reply << ": " << v.error().Message();
    EXPECT_EQ(*v, c.want) << c.reply;
  }

  // Tty decides whether the stream is read raw or as frames, so a value that is not a boolean has
  // to be an error: a wrong guess would read frame headers as text or text as frame headers.
  auto tty = DecodeInspect(R"({"Id":"x","Config":{"Tty":true,"Image":"i"},"State":{"Running":true}})");
  ASSERT_TRUE(tty);
  EXPECT_TRUE(tty->Tty);
  auto plain = DecodeInspect(R"({"Id":"x","Config":{"Tty":false}})");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->Tty);
  EXPECT_FALSE(DecodeInspect(R"({"Config":{"Tty":"yes"}})"));
}

TEST(DockerEntry, Vocabulary) {
  struct Case {
    const char* name;
    const char* yaml;
    FollowTarget target;
    StreamKind stream;
    std::map<std::string, std::string> want;
  };
  // The first row shows that container_id carries the full ID, not the 12 characters used in
  // printed lines. In the second, the label named stream replaces the value the entry would have
  // had, so a label wins over a built-in key.
  const Case cases[] = {
      {"all keys",
       "name: x\n",
       {"0123456789abcdef0", "web", "nginx"},
       StreamKind::kStderr,
       {{"source_type", "plugin"}, {"source_name", "docker"}, {"container_id", "0123456789abcdef0"},
        {"container_name", "web"}, {"image", "nginx"}, {"stream", "stderr"}}},
      {"empty values are left out; labels replace and empty labels are skipped",
       "logging: {labels: {stream: relabelled, env: prod, gone: ''}}\n",
       {"abc", "", ""},
       StreamKind::kStdout,
       {{"source_type", "plugin"}, {"source_name", "docker"}, {"container_id", "abc"}, {"stream", "relabelled"},
        {"env", "prod"}}},
  };
  for (const auto& c : cases) {
    auto e = BuildEntry(Config(c.yaml), c.target, c.stream, "text");
    // The whole map is compared, so an additional key fails the test as well as an absent or
    // different one.
    EXPECT_EQ(e.Metadata, c.want) << c.name;
    EXPECT_EQ(e.Source, "docker");
    EXPECT_EQ(e.PayloadType, "container");
    EXPECT_EQ(e.EntryType, pluginsdk::TypeLog);
    EXPECT_EQ(e.LogLevel, pluginsdk::LevelInfo);
    EXPECT_TRUE(e.Validate());
  }
}

// ------------------------------------------------------------ end to end

constexpr const char* kWebID = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A fake agent (the real intake server with a recording handler), the
// reconnecting client to it, and an engine stand-in whose container list the
// test changes between polls.
class DockerCollectorTest : public ::testing::Test {
 protected:
  // The bench has to start first, because the engine's socket is created in the agent's directory.
  // The handler captures this and runs on the engine's side while the test goes on, so what it
  // shares with the test is read under mu_.
  void SetUp() override {
    ASSERT_TRUE(bench_.Start());
    dir_ = bench_.agent.Dir();

    engine_ = std::make_unique<EngineStub>(dir_ + "/engine.sock", [this](const auto& r, auto& conn, const auto& stop) {
      Serve(r, conn, stop);
    });
    ASSERT_TRUE(engine_->Start());
  }

  // The order matters. Destroying the collector joins its followers while the engine still serves
  // them, so none of them sees a broken stream. The engine is stopped here and not left to the
  // destructors, because mu_, list_ and events_ are declared after engine_ and so are destroyed
  // before it, while a running handler could still use them.
  void TearDown() override {
    collector_.reset();
    engine_->Stop();
  }

  // The new list is seen by the next listing request; followers that already run are not affected
  // until then.
  void SetList(std::string json) {
    std::lock_guard g(mu_);
    list_ = std::move(json);
  }

  // Replaces the collector of an earlier call, so a reference returned before is no longer valid.
  // A null sink means the bench's own. The short default poll matters to tests that call Run;
  // those that call refreshContainers decide themselves when a poll happens.
  DockerCollector& Collector(const char* yaml = "logging: {verbose: true, labels: {env: test}}\n",
                             logfollow::EntrySink* sink = nullptr, platform::Duration poll = 20ms) {
    CollectorSettings s;
    s.docker_socket = dir_ + "/engine.sock";
    s.poll_interval = poll;
    bench_.Capture(s);
    collector_ = std::make_unique<DockerCollector>(Config(yaml), sink ? *sink : *bench_.sink, std::move(s));
    return *collector_;
  }

  std::vector<std::string> Logged() { return bench_.output.Logged(); }
  std::string Printed() { return bench_.output.Printed(); }
  // Counts the log requests the engine has received for one container, whether or not their
  // streams have ended. The match runs from "/containers/" to "/logs?", so inspections are not
  // counted, nor is an ID that merely begins with the same letters.
  int Follows(std::string_view id) {
    int n = 0;
    for (const auto& t : engine_->Targets()) {
      if (t.find("/containers/" + std::string(id) + "/logs?") != std::string::npos) ++n;
    }
    return n;
  }
  // The follow requests' targets for one container, in order.
  std::vector<std::string> FollowTargets(std::string_view id) {
    std::vector<std::string> out;
    for (const auto& t : engine_->Targets()) {
      if (t.find("/containers/" + std::string(id) + "/logs?") != std::string::npos) out.push_back(t);
    }
    return out;
  }
  // Line stamps after the collector's start (lines before it are not wanted).
  std::string Stamp(int i) const { return platform::FormatRFC3339Nano(stamp_base_ + std::chrono::milliseconds(i)); }
  // Changes both what /version reports and which path prefix Serve accepts, so a collector that
  // goes on using the version it settled on before is refused.
  void SetEngineVersion(std::string v) {
    std::lock_guard g(mu_);
    engine_version_ = std::move(v);
  }
  // What the event stream sends before it waits.
  void SetEvents(std::string lines) {
    std::lock_guard g(mu_);
    events_ = std::move(lines);
  }

  // Answers one request. After the version check the target is rewritten to /v1.43/, so the
  // branches below need one spelling whatever version the test has set. Returning ends the reply,
  // which a follower sees as the end of its stream; a branch that must keep the stream alive calls
  // HoldOpen.
  void Serve(const EngineStub::Request& req, platform::Conn& conn, const std::atomic<bool>& stop) {
    // The result is dropped on purpose: a follower may be cancelled in the middle of a stream, and
    // a failed write is then expected. The time limit keeps the handler from waiting forever on a
    // reader that has stopped.
    auto send = [&](std::string_view s) { (void)conn.WriteAll(s, 2s); };
    std::string version;
    {
      // The version is copied once, so the check and the reply to one request agree even if the
      // test changes it meanwhile.
      std::lock_guard g(mu_);
      version = engine_version_;
    }
    // This request carries no version prefix, as the client does not know the version yet. It must
    // be answered before the prefix check, which would refuse it with 400.
    if (req.target == "/version") {
      send(EngineStub::Head(200) + R"({"Version":"20.10.24","ApiVersion":")" + version +
           R"(","MinAPIVersion":"1.12"})");
      return;
    }
    // The engine refuses a version newer than its own, as the real one does.
    const std::string prefix = "/v" + version + "/";
    if (!req.target.starts_with(prefix)) {
      send(EngineStub::Head(400) + R"({"message":"client version is too new. Maximum supported API version is )" +
           version + "\"}");
      return;
    }
    EngineStub::Request r = req;
    // With the engine at 1.41, "/v1.41/containers/held/json" loses its prefix "/v1.41/" and
    // becomes "/v1.43/containers/held/json".
    r.target = "/v1.43/" + req.target.substr(prefix.size());
    // The listing's target also begins with /containers/, but it ends in "?all=1", so it does not
    // match here and reaches its own branch below.
    if (r.target.starts_with("/v1.43/containers/") && r.target.ends_with("/json")) {
      // An ID that begins with "tty" is reported as having a terminal. Its log branch must then
      // send raw text and not frames.
      const bool tty = r.target.find("/tty") != std::string::npos;
      send(EngineStub::Head(r.target.find("/vanished/") == std::string::npos ? 200 : 404) +
           (tty ? R"({"Config":{"Tty":true}})" : R"({"Config":{"Tty":false}})"));
      return;
    }
    if (r.target.starts_with("/v1.43/containers/json?")) {
      std::string list;
      {
        std::lock_guard g(mu_);
        list = list_;
      }
      send(EngineStub::Head(200) + list);
      return;
    }
    if (r.target.starts_with(std::string("/v1.43/containers/") + kWebID + "/logs?")) {
      send(EngineStub::Head(200, "application/vnd.docker.multiplexed-stream"));
      // Of the six frames sent here, three become entries. This one loses its surrounding blanks
      // and its line feed.
      send(Frame(1, "  " + Stamp(0) + " hello\n"));
      // An empty frame and one of white space alone are valid in the stream but give no entry; the
      // frames after them must still be read at the right offset.
      send(Frame(0, ""));
      send(Frame(1, " \n\t "));
      send(Frame(2, Stamp(1) + " oops"));
      // One byte over 1 MiB (1048576 + 1). The follower has to skip the payload and still find the
      // next header, which the entry "after the big one" proves. That last line has no time stamp
      // and is delivered all the same.
      send(std::string(Frame(1, std::string(1048577, 'z'))));
      send(Frame(1, "after the big one"));
      return;  // the stream ends at a frame boundary
    }
    if (r.target.starts_with("/v1.43/events?")) {
      std::string events;
      {
        std::lock_guard g(mu_);
        events = events_;
      }
      send(EngineStub::Head(200) + events);
      // The event stream stays open after its lines. If it ended, the watcher would open it again
      // and receive the same events once more.
      EngineStub::HoldOpen(conn, stop);
      return;
    }
    if (r.target.starts_with("/v1.43/containers/short") && r.target.find("/logs?") != std::string::npos) {
      // A container that has ended: its whole output, then the end.
      send(EngineStub::Head(200));
      // All three lines carry the same stamp, so a follower that told lines apart by stamp alone
      // would lose two of them. They go out in one write, which lets several frames arrive in a
      // single read.
      send(Frame(1, Stamp(0) + " first\n") + Frame(1, Stamp(0) + " second\n") + Frame(2, Stamp(0) + " third\n"));
      return;
    }
    // The inspection of this container succeeds, so the 404 meets the follower at its log request.
    if (r.target.starts_with("/v1.43/containers/gone/logs?")) {
      send(EngineStub::Head(404) + "{\"message\":\"No such container: gone\"}");
      return;
    }
    if (r.target.starts_with("/v1.43/containers/held/logs?")) {
      send(EngineStub::Head(200));
      // The line has no time stamp, so a resumed follower has nothing to recognise it by: each new
      // follow request yields it again. The test with the returning engine counts on this for its
      // second entry.
      send(Frame(1, "held line"));
      EngineStub::HoldOpen(conn, stop);
      return;
    }
    if (r.target.starts_with("/v1.43/containers/tty1/logs?")) {
      send(EngineStub::Head(200, "application/vnd.docker.raw-stream"));
      // Raw text split at an awkward place: "second" arrives in two writes and must be joined. The
      // empty line after it gives no entry, and the last line is delivered when the stream ends
      // although no line feed closes it.
      send(Stamp(0) + " first\r\n" + Stamp(1) + " sec");
      send("ond\r\n\r\n" + Stamp(2) + " last without a line feed");
      return;
    }
    if (r.target.starts_with("/v1.43/containers/resume/logs?")) {
      // The engine includes the line stamped exactly at `since`.
      const size_t n = FollowTargets("resume").size();
      send(EngineStub::Head(200));
      if (n == 1) send(Frame(1, Stamp(0) + " a") + Frame(1, Stamp(1) + " b"));
      if (n == 2) send(Frame(1, Stamp(1) + " b") + Frame(1, Stamp(2) + " c"));
      if (n >= 3) EngineStub::HoldOpen(conn, stop);
      return;
    }
    if (r.target.starts_with("/v1.43/containers/many/logs?")) {
      // Every line at each request, whatever `since` asks: the follower
      // drops what it handed on already.
      send(EngineStub::Head(200));
      for (int i = 0; i < 50; ++i) send(Frame(1, Stamp(i) + " line " + std::to_string(i)));
      EngineStub::HoldOpen(conn, stop);
      return;
    }
    if (r.target.starts_with("/v1.43/containers/cut/logs?")) {
      send(EngineStub::Head(200));
      // The second frame would be 8 + 7 = 15 bytes; the first 11 are its header and "par". The
      // stream thus ends inside a payload, which is reported as an error, unlike an end between
      // two frames.
      send(Frame(1, "whole").append(Frame(1, "partial").substr(0, 11)));
      return;
    }
    send(EngineStub::Head(500) + "unexpected");
  }

  logfollow::testing::CollectorBench bench_;  // first in, last out: the others use it
  std::string dir_;
  std::unique_ptr<EngineStub> engine_;
  std::unique_ptr<DockerCollector> collector_;
  std::mutex mu_;
  std::string list_ = "[]";
  std::string engine_version_ = "1.43";
  std::string events_;
  // An hour ahead, so every stamp is later than the collector's start however slowly a test runs,
  // and no scripted line is dropped as older than that. Stamp(i) adds i milliseconds, which keeps
  // the lines in order.
  const platform::Time stamp_base_ = platform::Now() + std::chrono::hours(1) + std::chrono::nanoseconds(123);
};

TEST_F(DockerCollectorTest, FramesBecomeEntries) {
  SetList(std::string(R"([{"Id":")") + kWebID + R"(","Names":["/web"],"Image":"nginx:1","State":"running"}])");
  // Taken before the collector is built, so it is a lower bound for the start time that the follow
  // request must carry.
  const auto before = platform::UnixSeconds(platform::Now());
  auto& c = Collector();
  ASSERT_TRUE(c.refreshContainers(platform::Context::Background()));
  ASSERT_TRUE(WaitUntil([&] { return bench_.agent.Entries().size() >= 3; }));

  auto got = bench_.agent.Entries();
  ASSERT_EQ(got.size(), 3u);
  const std::string want_payloads[] = {Stamp(0) + " hello", Stamp(1) + " oops", "after the big one"};
  const std::string want_streams[] = {"stdout", "stderr", "stdout"};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Payload, want_payloads[i]);
    EXPECT_EQ(got[i].Source, "docker");
    EXPECT_EQ(got[i].PayloadType, "container");
    EXPECT_EQ(got[i].EntryType, 1);
    EXPECT_EQ(got[i].LogLevel, 7);
    EXPECT_EQ(got[i].Metadata, (std::map<std::string, std::string>{{"source_type", "plugin"},
                                                                    {"source_name", "docker"},
                                                                    {"container_id", kWebID},
                                                                    {"container_name", "web"},
                                                                    {"image", "nginx:1"},
                                                                    {"stream", want_streams[i]},
                                                                    {"env", "test"}}));
  }
  const auto targets = engine_->Targets();
  // With one container and one poll the sequence is fixed. No event stream is among the requests,
  // because refreshContainers is called directly and not through Run.
  ASSERT_EQ(targets.size(), 4u);
  EXPECT_EQ(targets[0], "/version");
  EXPECT_EQ(targets[1], "/v1.43/containers/json?all=1");
  EXPECT_EQ(targets[2], std::string("/v1.43/containers/") + kWebID + "/json") << "inspected before it is followed";
  const std::string prefix = std::string("/v1.43/containers/") + kWebID +
                             "/logs?follow=true&stdout=true&stderr=true&since=";
  ASSERT_TRUE(targets[3].starts_with(prefix)) << targets[3];
  // The conversion stops at the decimal point and so yields whole seconds, the unit of the two
  // bounds it is compared with.
  const auto since = std::stoll(targets[3].substr(prefix.size()));
  EXPECT_LE(since, platform::UnixSeconds(platform::Now()));
  EXPECT_GE(since, before) << "the collector's start";
  EXPECT_TRUE(targets[3].ends_with("&timestamps=true"));
  EXPECT_NE(Printed().find("Starting log follower for container 0123456789ab (web)\n"), std::string::npos);
  // Joins the follower before the log is read, so a message it wrote at its very end would be
  // seen.
  c.stopAll();
  EXPECT_TRUE(Logged().empty()) << "a stream that ends at a frame boundary is not logged: " << Logged().front();
}

TEST_F(DockerCollectorTest, SpeaksTheEnginesVersionAndAsksAgainWhenItComesBack) {
  SetEngineVersion("1.41");
  SetList(R"([{"Id":"held","Names":["/h"]}])");
  auto& c = Collector();
  ASSERT_TRUE(c.refreshContainers(platform::Context::Background()));
  ASSERT_TRUE(WaitUntil([&] { return bench_.agent.Entries().size() == 1; }));
  const auto targets = engine_->Targets();
  ASSERT_EQ(targets.size(), 4u);
  EXPECT_EQ(targets[0], "/version");
  EXPECT_TRUE(targets[1].starts_with("/v1.41/containers/json?")) << targets[1];
  EXPECT_EQ(targets[2], "/v1.41/containers/held/json");
  EXPECT_TRUE(targets[3].starts_with("/v1.41/containers/held/logs?")) << targets[3];

  // The engine goes away and comes back as an older one.
  engine_->Stop();
  // This failed listing is what makes the collector give up the version 1.41 it had settled on, so
  // that it asks again at the next one.
  EXPECT_FALSE(c.refreshContainers(platform::Context::Background()));
  SetEngineVersion("1.40");
  // The new stub listens on the same path but begins with an empty record of requests, so again[0]
  // is the first thing the returned engine was asked.
  engine_ = std::make_unique<EngineStub>(dir_ + "/engine.sock", [this](const auto& r, auto& conn, const auto& stop) {
    Serve(r, conn, stop);
  });
  ASSERT_TRUE(engine_->Start());
  ASSERT_TRUE(c.refreshContainers(platform::Context::Background()));
  ASSERT_TRUE(WaitUntil([&] { return bench_.agent.Entries().size() == 2; })) << "the follower is started again";
  const auto again = engine_->Targets();
  ASSERT_GE(again.size(), 2u);
  EXPECT_EQ(again[0], "/version");
  EXPECT_TRUE(again[1].starts_with("/v1.40/containers/json?")) << again[1];
  for (const auto& t : again) EXPECT_FALSE(t.starts_with("/v1.41/")) << t;
}

TEST_F(DockerCollectorTest, TtyContainerIsReadRawLineByLine) {
  SetList(R"([{"Id":"tty1","Names":["/t"]}])");
  auto& c = Collector();
  ASSERT_TRUE(c.refreshContainers(platform::Context::Background()));
  ASSERT_TRUE(WaitUntil([&] { return bench_.agent.Entries().size() >= 3; }));
  c.stopAll();
  const auto got = bench_.agent.Entries();
  ASSERT_EQ(got.size(), 3u);
  const std::string want[] = {Stamp(0) + " first", Stamp(1) + " second", Stamp(2) + " last without a line feed"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].Payload, want[i]);
    // A raw stream does not say where a line came from, so all its lines are labelled stdout.
    EXPECT_EQ(got[i].Metadata.at("stream"), "stdout");
    EXPECT_EQ(got[i].Metadata.at("container_name"), "t");
  }
  EXPECT_TRUE(Logged().empty()) << Logged().front();
}

TEST_F(DockerCollectorTest, RestartedFollowerResumesAfterTheLastLineItHandedOn) {
  SetList(R"([{"Id":"resume"}])");
  auto& c = Collector();
  // The first stream ends after two lines; a later poll follows again.
  ASSERT_TRUE(WaitUntil([&] {
    (void)c.refreshContainers(platform::Context::Background());
    // The loop polls until the third request, since a follower is started again when a poll finds
    // that the previous one has ended. The requests resume in turn from the collector's start,
    // from Stamp(1) after "a" and "b", and from Stamp(2) after "c"; the repeated "b" is dropped.
    return Follows("resume") >= 3;
  }));
  ASSERT_TRUE(WaitUntil([&] { return bench_.agent.Entries().size() >= 3; }));
  std::vector<std::string> payloads;
  for (const auto& e : bench_.agent.Entries()) payloads.push_back(e.Payload);
  EXPECT_EQ(payloads, (std::vector<std::string>{Stamp(0) + " a", Stamp(1) + " b", Stamp(2) + " c"}))
      << "nothing lost, nothing twice";
  const auto follows = FollowTargets("resume");
  const int64_t ns1 = platform::UnixNanos(stamp_base_ + 1ms);
  // The stamp is split into seconds and nine digits of nanoseconds: 1700003600001000123 becomes
  // "1700003600.001000123".
  EXPECT_NE(follows[1].find(fmt::format("&since={}.{:09d}&", ns1 / 1000000000, ns1 % 1000000000)), std::string::npos)
      << follows[1];
  const int64_t ns2 = platform::UnixNanos(stamp_base_ + 2ms);
  EXPECT_NE(follows[2].find(fmt::format("&since={}.{:09d}&", ns2 / 1000000000, ns2 % 1000000000)), std::string::npos)
      << follows[2];
}

TEST_F(DockerCollectorTest, FollowerWaitsForTheAgentInsteadOfDropping) {
  // The agent is not there yet, and the client has room for two entries.
  pluginsdk::BatchConfig small = pluginsdk::DefaultBatchConfig();
  small.FlushInterval = 5ms;
  small.MaxBufferedEntries = 2;
  // Nothing listens at this path yet, so entries pile up in the client until its two places are
  // taken and the sink makes the follower wait.
  const std::string later = dir_ + "/later.sock";
  auto client = pluginsdk::NewBatchUnixClient(later, small);
  logfollow::BatchSink sink(*client);
  SetList(R"([{"Id":"many"}])");
  auto& c = Collector("name: x\n", &sink);

  // A follower waiting for room still stops when told to.
  ASSERT_TRUE(c.refreshContainers(platform::Context::Background()));
  // Progress is measured by requests here, because no entry can reach the agent yet.
  ASSERT_TRUE(WaitUntil([&] { return Follows("many") == 1; }));
  c.stopAll();
  // The next one resumes after what the first handed on, and waits too.
  ASSERT_TRUE(c.refreshContainers(platform::Context::Background()));
  ASSERT_TRUE(WaitUntil([&] { return Follows("many") == 2; }));

  // The link makes the client's path lead to the agent's socket, so its next attempt to connect
  // succeeds.
  ASSERT_EQ(::symlink(bench_.agent.SocketPath().c_str(), later.c_str()), 0);  // the agent comes
  ASSERT_TRUE(WaitUntil([&] { return bench_.agent.Entries().size() >= 50; }, 10s)) << bench_.agent.Entries().size();
  // The collector lives until TearDown, longer than the local sink and client it was given, so its
  // followers must be joined before this function returns.
  c.stopAll();
  (void)client->Close();
  const auto got = bench_.agent.Entries();
  // The engine sent all 50 lines to both followers. Exactly 50 entries in order mean that the
  // second one skipped what the first had handed on and lost none of the rest.
  ASSERT_EQ(got.size(), 50u) << "each line once";
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i].Payload, Stamp(i) + " line " + std::to_string(i));
  EXPECT_TRUE(Logged().empty()) << Logged().front();
}

TEST_F(DockerCollectorTest, FailuresEndOnlyTheirFollower) {
  SetList(R"([{"Id":"gone","Names":[]},{"Id":"cut","Names":["/c"]}])");
  auto& c = Collector();
  ASSERT_TRUE(c.refreshContainers(platform::Context::Background()));
  ASSERT_TRUE(WaitUntil([&] { return Logged().size() >= 2; }));
  ASSERT_TRUE(WaitUntil([&] { return bench_.agent.Entries().size() >= 1; }));
  c.stopAll();
  auto logged = Logged();
  // The two followers run on separate threads and may log in either order; sorting makes the
  // comparison independent of that.
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "Error reading log payload for cut: unexpected EOF",
                        "Failed to follow logs for gone: docker API returned status 404: "
                        "{\"message\":\"No such container: gone\"}",
                    }));
  auto got = bench_.agent.Entries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Payload, "whole");
  EXPECT_EQ(got[0].Metadata.at("container_name"), "c");
}

TEST_F(DockerCollectorTest, FollowersTrackTheList) {
  SetList(R"([{"Id":"held","Names":["/h"]}])");
  auto& c = Collector();
  ASSERT_TRUE(c.refreshContainers(platform::Context::Background()));
  ASSERT_TRUE(WaitUntil([&] { return bench_.agent.Entries().size() == 1 && engine_->Open() == 1; }));
  EXPECT_EQ(c.Tracked(), std::vector<std::string>{"held"});

  // Still listed and still streaming: nothing changes.
  ASSERT_TRUE(c.refreshContainers(platform::Context::Background()));
  // The poll has returned, so a second follower would have been recorded as tracked by now; the
  // one request shows that the running follower was kept.
  EXPECT_EQ(Follows("held"), 1);

  // Gone from the list: the follower is cancelled (and joined) at this poll.
  SetList("[]");
  ASSERT_TRUE(c.refreshContainers(platform::Context::Background()));
  EXPECT_TRUE(c.Tracked().empty());
  EXPECT_TRUE(WaitUntil([&] { return engine_->Open() == 0; })) << "the stream's connection is closed";
  EXPECT_NE(Printed().find("Container held stopped, removing log follower\n"), std::string::npos);
  EXPECT_TRUE(Logged().empty()) << "a cancelled follower logs nothing";

  // A listing failure changes nothing.
  SetList(R"([{"Id":"held"}])");
  ASSERT_TRUE(c.refreshContainers(platform::Context::Background()));
  SetList("not json");
  // The engine answers 200 with a body that is not JSON, so the failure arises in decoding. It
  // must not be taken for an empty list, which would stop the follower.
  auto st = c.refreshContainers(platform::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to list containers: failed to decode container list: "))
      << st.error().Message();
  EXPECT_EQ(c.Tracked(), std::vector<std::string>{"held"});
}

TEST_F(DockerCollectorTest, EndedFollowerIsStartedAgainWhileListed) {
  SetList(R"([{"Id":"gone"}])");
  auto& c = Collector();
  // The first follower is refused; a later poll that still lists the
  // container asks again instead of leaving it unwatched.
  ASSERT_TRUE(WaitUntil([&] {
    (void)c.refreshContainers(platform::Context::Background());
    return Follows("gone") >= 2;
  }));
}

// A container that lives less than a poll: its start event starts the
// follower at once, and every line is read, once, though no listing ever
// shows it. A die event for a container nothing follows reads it too.
TEST_F(DockerCollectorTest, ShortLivedContainersAreFollowedFromTheirEvents) {
  SetEvents(R"({"Action":"start","Actor":{"ID":"short1","Attributes":{"name":"s1","image":"busybox"}},)"
            R"("timeNano":1})"
            "\n"
            R"({"Action":"die","Actor":{"ID":"short1","Attributes":{"name":"s1","image":"busybox"}}})"
            "\n"
            R"({"Action":"die","Actor":{"ID":"short2","Attributes":{"name":"s2","image":"busybox"}}})"
            "\n"
            R"({"Action":"kill","Actor":{"ID":"short3"}})"
            "\n");
  // Both ended before any poll; listed only as exited, and created (as far
  // as the listing says) before the collector's start.
  SetList(R"([{"Id":"short1","State":"exited","Created":1},{"Id":"short2","State":"exited","Created":1}])");
  // With a poll of 30s, longer than the test waits, the one listing made at the start and the
  // events are all the collector has to go by.
  auto& c = Collector("name: x\n", nullptr, 30s);
  auto [stop, cancel] = platform::Context::WithCancel(platform::Context::Background());
  std::jthread runner([&c, stop] { (void)c.Run(stop); });
  ASSERT_TRUE(WaitUntil([&] { return bench_.agent.Entries().size() >= 6; })) << bench_.agent.Entries().size();
  cancel();
  runner.join();
  std::map<std::string, int> got;
  // Lines are counted by container and text, since the two followers deliver side by side and
  // their entries may interleave. A repeated line would show as 2.
  for (const auto& e : bench_.agent.Entries()) ++got[e.Metadata.at("container_name") + ": " + e.Payload];
  EXPECT_EQ(got, (std::map<std::string, int>{{"s1: " + Stamp(0) + " first", 1},
                                             {"s1: " + Stamp(0) + " second", 1},
                                             {"s1: " + Stamp(0) + " third", 1},
                                             {"s2: " + Stamp(0) + " first", 1},
                                             {"s2: " + Stamp(0) + " second", 1},
                                             {"s2: " + Stamp(0) + " third", 1}}));
  // The die event finds short1 either still followed or already read to its end, and in both cases
  // no further follower is started.
  EXPECT_EQ(Follows("short1"), 1) << "followed once though two events name it";
  EXPECT_EQ(Follows("short3"), 0);
  EXPECT_TRUE(Logged().empty()) << Logged().front();
}

// The listing takes stopped containers too: one created since the
// collector's start is read to its end once; an older one is history.
TEST_F(DockerCollectorTest, StoppedContainersSinceTheStartAreReadOnce) {
  auto& c = Collector("name: x\n");
  // Created has whole seconds, so the current second could lie before the collector's start: if
  // that was at 1700000000.7, the value 1700000000 is earlier. Adding one gives 1700000001, which
  // is later for certain.
  const int64_t later = platform::UnixSeconds(platform::Now()) + 1;
  SetList(fmt::format(R"([{{"Id":"short9","Names":["/s9"],"State":"exited","Created":{}}},)"
                      R"({{"Id":"short8","Names":["/s8"],"State":"exited","Created":1}}])",
                      later));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(c.refreshContainers(platform::Context::Background()));
    ASSERT_TRUE(WaitUntil([&] { return c.Tracked().empty() || bench_.agent.Entries().size() >= 3; }));
  }
  ASSERT_TRUE(WaitUntil([&] { return bench_.agent.Entries().size() >= 3; }));
  // The three polls come after the container was read, so they would ask for its log again if it
  // were not remembered as finished.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.refreshContainers(platform::Context::Background()));
  EXPECT_EQ(Follows("short9"), 1) << "read to its end: not again";
  EXPECT_EQ(Follows("short8"), 0) << "stopped before the collector started";
  EXPECT_EQ(bench_.agent.Entries().size(), 3u);
  // It runs again: there is more to read.
  SetList(fmt::format(R"([{{"Id":"short9","Names":["/s9"],"State":"running","Created":{}}}])", later));
  // The running state alone makes the container eligible again; Created is unchanged. The request
  // is what counts here, as the engine repeats the same three lines and they hold nothing new.
  ASSERT_TRUE(c.refreshContainers(platform::Context::Background()));
  EXPECT_TRUE(WaitUntil([&] { return Follows("short9") == 2; }));
}

TEST_F(DockerCollectorTest, RunPollsUntilStopped) {
  auto& c = Collector();
  auto [stop, cancel] = platform::Context::WithCancel(platform::Context::Background());
  std::jthread runner([&c, stop] { EXPECT_TRUE(c.Run(stop)); });
  // Set after the loop was started, so the first listing may still have been empty and the
  // container is then picked up by a later poll.
  SetList(R"([{"Id":"held"}])");
  ASSERT_TRUE(WaitUntil([&] { return bench_.agent.Entries().size() == 1; })) << "a later poll finds the container";
  cancel();
  runner.join();
  // Run stops and joins its followers before it returns, so the map is empty as soon as the runner
  // is joined.
  EXPECT_TRUE(c.Tracked().empty());
  EXPECT_TRUE(Printed().ends_with("\nShutting down Docker collector...\n"));
  EXPECT_TRUE(WaitUntil([&] { return engine_->Open() == 0; }));

  // An engine that cannot be reached only gives warnings.
  engine_->Stop();
  // A cancelled context stays cancelled, so the second run needs its own. The same collector can
  // be run again once the first run has returned.
  auto [stop2, cancel2] = platform::Context::WithCancel(platform::Context::Background());
  std::jthread again([&c, stop2] { (void)c.Run(stop2); });
  ASSERT_TRUE(WaitUntil([&] { return Logged().size() >= 2; }));
  cancel2();
  again.join();
  auto logged = Logged();
  // The first listing and the later ones are worded differently, and Run goes on after both: the
  // second message can appear only if the first failure did not end the loop.
  EXPECT_TRUE(logged[0].starts_with("Warning: Initial container discovery failed: failed to list containers: "
                                    "docker API request failed: "))
      << logged[0];
  EXPECT_TRUE(logged[1].starts_with("Failed to refresh container list: ")) << logged[1];
}

}  // namespace
}  // namespace vembrio::plugins::docker
