// vembrio-agent-cloudwatch: options, configuration, agent client, then a
// polling pass at every interval until SIGINT or SIGTERM.
#include <fmt/format.h>

#include "agent/plugins/cloudwatch/cloudwatch.hpp"
#include "agent/shared/platform/log.hpp"

namespace cw = vembrio::plugins::cloudwatch;
namespace sdk = vembrio::pluginsdk;
namespace platform = vembrio::platform;

// RunPlugin gets the plugin's own parts as callbacks; the lambda runs with the parsed options and
// the configuration, and its return value is the result of a normal stop.
int main(int argc, char** argv) {
  return sdk::RunPlugin(
      argc, argv, cw::Info(), cw::DefineOptions, cw::HelpText,
      [](platform::SignalWaiter& signals, const sdk::Frame& frame, cw::Options& opts, sdk::PluginConfig& config) {
        auto settings = cw::ResolveSettings(opts, config);
        // The lines below dereference settings, so they depend on Fatal not returning.
        if (!settings) platform::log::Fatal(settings.error().Message());

        sdk::AgentClient client = sdk::Frame::MakeAgentClient(config, false);

        std::string banner = frame.Banner(config);
        banner += fmt::format("AWS region: {}\nPoll interval: {}\nLog groups: {}\n", settings->Region,
                              settings->PollInterval, settings->Groups.size());
        for (const auto& g : settings->Groups) banner += fmt::format("  - {}\n", g);
        sdk::PrintLine({}, banner);

        platform::HttpClient http(cw::ServiceClientOptions());
        // The poller keeps references to config, the agent client and http, so all three must
        // outlive it.
        cw::Poller poller(*settings, cw::RegionalService(settings->Region), config, client.Get(), http);
        // Positions are zero until this call, so it has to come before Run.
        poller.StartPositions(platform::Now());

        // Run returns once its context ends, after finishing any pass in progress.
        sdk::Frame::RunCollectorUntilStopSignal(
            signals, [&](const platform::Context& ctx) { poller.Run(ctx); },
            "\nShutting down CloudWatch collector...\n", client.Get());
        return 0;
      });
}
