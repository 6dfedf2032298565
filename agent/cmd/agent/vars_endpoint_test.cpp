/*
 * These tests run the variables endpoint on a real loopback socket and read it back with the HTTP
 * client. The first checks the published values, the growing uptime and the fixed path; the second
 * makes two servers compete for one address and reads the resulting warning from a captured log.
 */
#include "agent/cmd/agent/vars_endpoint.hpp"

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/shared/platform/json.hpp"

namespace vembrio::agentcmd {
namespace {

using namespace std::chrono_literals;

platform::HttpRequest GetRequest(std::string url) {
  platform::HttpRequest req;
  req.url = std::move(url);
  return req;
}

// Records failures without stopping the test and then returns an empty object, so the caller's own
// checks on the missing keys fail as well.
boost::json::object Get(platform::HttpClient& client, const std::string& url) {
  auto resp = client.Do(GetRequest(url));
  EXPECT_TRUE(resp) << resp.error().Message();
  if (!resp) return {};
  EXPECT_EQ(resp->status, 200);
  auto doc = platform::ParseJson(resp->body);
  EXPECT_TRUE(doc && doc->is_object()) << resp->body;
  return doc && doc->is_object() ? doc->as_object() : boost::json::object{};
}

TEST(VarsEndpoint, PublishesTheAgentVariables) {
  auto vars = std::make_shared<AgentVars>(std::vector<std::string>{"vembrio-agent", "-config", "x"}, "");
  vars->SetNode("node-7");
  // Port 0 lets the system choose a free port; the URL below takes the real one from Address().
  auto server = StartVarsEndpoint("127.0.0.1:0", "/metrics", vars, logger::NewNoopLogger());
  ASSERT_NE(server, nullptr);
  platform::HttpClient client;
  const std::string url = "http://" + server->Address() + VarsPath;

  auto first = Get(client, url);
  // A literal, so a change of version::Version has to be repeated here.
  EXPECT_EQ(first["agent_version"], "1.1.2");
  EXPECT_EQ(first["agent_node"], "node-7");
  // Fatal, because to_number below throws on a value that is not a number.
  ASSERT_TRUE(first["agent_uptime_seconds"].is_number());
  EXPECT_EQ(first["cmdline"], (boost::json::array{"vembrio-agent", "-config", "x"}));
  // Boost.JSON compares objects without regard to key order, so this does not check the ascending
  // order.
  EXPECT_EQ(first["jitter_info"], (boost::json::object{{"retry_jitter_type", "DecorrelatedJitter"},
                                                       {"retry_max_jitter", "50%"},
                                                       {"batch_jitter_type", "EqualJitter"},
                                                       {"batch_max_jitter", "25%"}}));
  EXPECT_TRUE(first["memstats"].is_object());

  // Uptime grows between requests; poll rather than sleep a fixed time.
  const double before = first["agent_uptime_seconds"].to_number<double>();
  double after = before;
  // Bounds the polling: an uptime that stands still fails the check below after about five seconds
  // instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (after <= before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    after = Get(client, url)["agent_uptime_seconds"].to_number<double>();
  }
  EXPECT_GT(after, before);

  // The configured path is only for the log line; the document stays put.
  auto other = client.Do(GetRequest("http://" + server->Address() + "/metrics"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
}

TEST(VarsEndpoint, AddressInUseIsReportedAndNotFatal) {
  auto vars = std::make_shared<AgentVars>(std::vector<std::string>{}, "n");
  auto first = StartVarsEndpoint("127.0.0.1:0", VarsPath, vars, logger::NewNoopLogger());
  ASSERT_NE(first, nullptr);
  // A second agent on the same metrics address must not share the port.

  struct Capture : logger::LineSink {
    std::string text;
    void WriteLine(std::string_view line) override { text += line; }
  };
  auto err = std::make_shared<Capture>();
  auto log = logger::NewLoggerWithSinks(logger::LogLevelInfo, std::make_shared<Capture>(), err);
  // first is still alive and holds the port the system chose, so this bind must fail.
  auto second = StartVarsEndpoint(first->Address(), VarsPath, vars, log);
  // The warning is expected in the second sink, the one for errors; the first sink's text is not
  // examined.
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(err->text.find("Metrics server failed: "), std::string::npos) << err->text;
}

}  // namespace
}  // namespace vembrio::agentcmd
