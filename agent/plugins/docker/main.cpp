// vembrio-docker: options, configuration, agent client, then the container
// log collector until SIGINT or SIGTERM.
#include <cstdio>

#include "agent/plugins/docker/docker.hpp"
#include "agent/shared/platform/log.hpp"

namespace docker = vembrio::plugins::docker;
namespace sdk = vembrio::pluginsdk;
namespace platform = vembrio::platform;

int main(int argc, char** argv) {
  return sdk::RunPlugin(
      argc, argv, docker::Info(), docker::DefineOptions, docker::HelpText,
      [](platform::SignalWaiter& signals, const sdk::Frame& frame, docker::Options& opts, sdk::PluginConfig& config) {
        docker::ApplyPluginKeys(config, opts);
        if (auto st = docker::CheckOptions(opts); !st) platform::log::Fatalf("Invalid configuration: {}", st.error());

        // The batching client: followers wait for it (and stop reading) while the
        // agent cannot take their lines, instead of dropping them.
        sdk::AgentClient client = sdk::Frame::MakeAgentClient(config, true);
        vembrio::logfollow::BatchSink sink(*client.batch);

        std::string banner = frame.Banner(config) + docker::BannerLines(opts);
        std::fputs(banner.c_str(), stdout);
        std::fflush(stdout);

        {
          docker::CollectorSettings settings;
          settings.docker_socket = opts.docker_socket;
          settings.poll_interval = opts.poll_interval;
          docker::DockerCollector collector(config, sink, std::move(settings));
          sdk::Frame::RunUntilStopSignal(signals, [&](const platform::Context& ctx) { (void)collector.Run(ctx); });
        }
        (void)client.Get().Close();
        return 0;
      });
}
