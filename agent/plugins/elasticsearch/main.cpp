// vembrio-agent-elasticsearch: options, configuration, agent client, then a
// search at every interval until SIGINT or SIGTERM.
#include <fmt/format.h>

#include "agent/plugins/elasticsearch/elasticsearch.hpp"
#include "agent/shared/platform/log.hpp"

namespace es = vembrio::plugins::elasticsearch;
namespace sdk = vembrio::pluginsdk;
namespace platform = vembrio::platform;

// Hands RunPlugin the option and help callbacks plus a lambda that does the work with the parsed
// options and configuration. The agent client, HTTP client and reader are locals of that lambda,
// so they live until the collector loop returns.
int main(int argc, char** argv) {
  return sdk::RunPlugin(
      argc, argv, es::Info(), es::DefineOptions, es::HelpText,
      [](platform::SignalWaiter& signals, const sdk::Frame& frame, es::Options& opts, sdk::PluginConfig& config) {
        auto settings = es::ResolveSettings(opts, config);
        // The lines below dereference settings without another check, so they rely on Fatal not
        // returning.
        if (!settings) platform::log::Fatal(settings.error().Message());

        sdk::AgentClient client = sdk::Frame::MakeAgentClient(config, false);

        std::string banner = frame.Banner(config);
        banner += fmt::format("Elasticsearch URL: {}\nIndex pattern: {}\nPoll interval: {}\n",
                              es::RedactURL(settings->url),
                              settings->index, settings->poll_interval);
        sdk::PrintLine({}, banner);

        platform::HttpClient http(es::ServiceClientOptions());
        // Declared after client and http, so it is destroyed before both of the objects it was
        // given.
        es::Reader reader(*settings, config, client.Get(), http);

        sdk::Frame::RunCollectorUntilStopSignal(
            signals, [&](const platform::Context& ctx) { reader.Run(ctx); },
            "\nShutting down Elasticsearch reader...\n", client.Get());
        return 0;
      });
}
