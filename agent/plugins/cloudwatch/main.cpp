// vembrio-agent-cloudwatch: options, configuration, agent client, then a
// polling pass at every interval until SIGINT or SIGTERM.
#include <cstdio>

#include <fmt/format.h>

#include "agent/plugins/cloudwatch/cloudwatch.hpp"
#include "agent/shared/platform/log.hpp"

namespace cw = vembrio::plugins::cloudwatch;
namespace sdk = vembrio::pluginsdk;
namespace platform = vembrio::platform;

int main(int argc, char** argv) {
  // Before any thread exists, so every thread inherits the blocked signals.
  auto signals = sdk::Frame::CatchStopSignals();

  sdk::Frame frame(cw::Info());
  cw::Options opts;
  cw::DefineOptions(frame.Options(), opts);
  frame.ParseOrExit(argc, argv, [&] { return cw::HelpText(frame); });

  sdk::PluginConfig config = frame.LoadConfigOrExit();
  auto settings = cw::ResolveSettings(opts, config);
  if (!settings) platform::log::Fatal(settings.error().Message());

  sdk::AgentClient client = sdk::Frame::MakeAgentClient(config, false);

  std::string banner = frame.Banner(config);
  banner += fmt::format("AWS region: {}\nPoll interval: {}\nLog groups: {}\n", settings->Region,
                        settings->PollInterval, settings->Groups.size());
  for (const auto& g : settings->Groups) banner += fmt::format("  - {}\n", g);
  std::fputs(banner.c_str(), stdout);
  std::fflush(stdout);

  platform::HttpClient http(cw::ServiceClientOptions());
  cw::Poller poller(*settings, cw::RegionalService(settings->Region), config, client.Get(), http);
  poller.StartPositions(platform::Now());

  sdk::Frame::RunUntilStopSignal(*signals, [&](const platform::Context& ctx) { poller.Run(ctx); });

  std::fputs("\nShutting down CloudWatch collector...\n", stdout);
  std::fflush(stdout);
  (void)client.Get().Close();
  return 0;
}
