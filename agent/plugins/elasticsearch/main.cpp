// vembrio-agent-elasticsearch: options, configuration, agent client, then a
// search at every interval until SIGINT or SIGTERM.
#include <cstdio>

#include <fmt/format.h>

#include "agent/plugins/elasticsearch/elasticsearch.hpp"
#include "agent/shared/platform/log.hpp"

namespace es = vembrio::plugins::elasticsearch;
namespace sdk = vembrio::pluginsdk;
namespace platform = vembrio::platform;

int main(int argc, char** argv) {
  // Before any thread exists, so every thread inherits the blocked signals.
  auto signals = sdk::Frame::CatchStopSignals();

  sdk::Frame frame(es::Info());
  es::Options opts;
  es::DefineOptions(frame.Options(), opts);
  frame.ParseOrExit(argc, argv, [&] { return es::HelpText(frame); });

  sdk::PluginConfig config = frame.LoadConfigOrExit();
  auto settings = es::ResolveSettings(opts, config);
  if (!settings) platform::log::Fatal(settings.error().Message());

  sdk::AgentClient client = sdk::Frame::MakeAgentClient(config, false);

  std::string banner = frame.Banner(config);
  banner += fmt::format("Elasticsearch URL: {}\nIndex pattern: {}\nPoll interval: {}\n", es::RedactURL(settings->url),
                        settings->index, settings->poll_interval);
  std::fputs(banner.c_str(), stdout);
  std::fflush(stdout);

  platform::HttpClient http(es::ServiceClientOptions());
  es::Reader reader(*settings, config, client.Get(), http);

  sdk::Frame::RunUntilStopSignal(*signals, [&](const platform::Context& ctx) { reader.Run(ctx); });

  std::fputs("\nShutting down Elasticsearch reader...\n", stdout);
  std::fflush(stdout);
  (void)client.Get().Close();
  return 0;
}
