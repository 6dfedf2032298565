// vembrio-agent-prometheus: options, configuration, agent client, then a
// scrape pass at every interval until SIGINT or SIGTERM.
#include <cstdio>

#include <fmt/format.h>

#include "agent/plugins/prometheus/prometheus.hpp"
#include "agent/shared/platform/log.hpp"

namespace prom = vembrio::plugins::prometheus;
namespace sdk = vembrio::pluginsdk;
namespace platform = vembrio::platform;

int main(int argc, char** argv) {
  // Before any thread exists, so every thread inherits the blocked signals.
  auto signals = sdk::Frame::CatchStopSignals();

  sdk::Frame frame(prom::Info());
  prom::Options opts;
  prom::DefineOptions(frame.Options(), opts);
  frame.ParseOrExit(argc, argv, [&] { return prom::HelpText(frame); });

  sdk::PluginConfig config = frame.LoadConfigOrExit();
  auto settings = prom::ResolveSettings(opts, config);
  if (!settings) platform::log::Fatal(settings.error().Message());

  sdk::AgentClient client = sdk::Frame::MakeAgentClient(config, false);

  std::string banner = frame.Banner(config);
  banner += fmt::format("Scrape interval: {}\nScrape targets: {}\n", settings->ScrapeInterval, settings->Targets.size());
  for (const auto& t : settings->Targets) banner += fmt::format("  - {} (job={})\n", t.URL, t.Job);
  std::fputs(banner.c_str(), stdout);
  std::fflush(stdout);

  platform::HttpClient http(prom::ScrapeClientOptions(settings->ScrapeTimeout));
  prom::Scraper scraper(*settings, config, client.Get(), http);

  sdk::Frame::RunUntilStopSignal(*signals, [&](const platform::Context& ctx) { scraper.Run(ctx); });

  std::fputs("\nShutting down Prometheus scraper...\n", stdout);
  std::fflush(stdout);
  (void)client.Get().Close();
  return 0;
}
