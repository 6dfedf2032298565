// vembrio-agent-prometheus: options, configuration, agent client, then a
// scrape pass at every interval until SIGINT or SIGTERM.
#include <fmt/format.h>

#include "agent/plugins/prometheus/prometheus.hpp"
#include "agent/shared/platform/log.hpp"

namespace prom = vembrio::plugins::prometheus;
namespace sdk = vembrio::pluginsdk;
namespace platform = vembrio::platform;

// Options reach ResolveSettings already merged with nothing: it takes opts and config apart and
// returns one Settings, which sizes the agent client's buffer, sets the HTTP time-out and drives
// the scraper.
int main(int argc, char** argv) {
  return sdk::RunPlugin(
      argc, argv, prom::Info(), prom::DefineOptions, prom::HelpText,
      [](platform::SignalWaiter& signals, const sdk::Frame& frame, prom::Options& opts, sdk::PluginConfig& config) {
        auto settings = prom::ResolveSettings(opts, config);
        // Fatal must end the program, since everything below dereferences settings without
        // checking it again.
        if (!settings) platform::log::Fatal(settings.error().Message());

        auto client = sdk::NewBatchUnixClient(config.Agent.SocketPath, prom::AgentBatchConfig(*settings, config));
        sdk::Frame::ConnectOrWarn(*client);

        std::string banner = frame.Banner(config);
        banner += fmt::format("Scrape interval: {}\nScrape targets: {}\n", settings->ScrapeInterval,
                              settings->Targets.size());
        for (const auto& t : settings->Targets) banner += fmt::format("  - {} (job={})\n", t.URL, t.Job);
        sdk::PrintLine({}, banner);

        platform::HttpClient http(prom::ScrapeClientOptions(settings->ScrapeTimeout));
        // The scraper copies the settings but keeps references to config, the client and http.
        // They are declared before it, so they are destroyed after it.
        prom::Scraper scraper(*settings, config, *client, http);

        sdk::Frame::RunCollectorUntilStopSignal(
            signals, [&](const platform::Context& ctx) { scraper.Run(ctx); },
            "\nShutting down Prometheus scraper...\n", *client);
        return 0;
      });
}
