// vembrio-agent-statsd: options, configuration, agent client, banner, then
// the UDP reader and the flush ticker until SIGINT or SIGTERM.
#include <cstdio>

#include "agent/plugins/statsd/statsd.hpp"
#include "agent/shared/pluginsdk/receiver.hpp"
#include "agent/shared/platform/log.hpp"

namespace statsd = vembrio::plugins::statsd;
namespace sdk = vembrio::pluginsdk;
namespace plog = vembrio::platform::log;

int main(int argc, char** argv) {
  return sdk::RunPlugin(
      argc, argv, statsd::Info(), statsd::DefineOptions, statsd::HelpText,
      [](vembrio::platform::SignalWaiter& signals, const sdk::Frame& frame, statsd::Options& opts,
         sdk::PluginConfig& config) {
        // The keys are applied before the check, so a bad value from the configuration is refused
        // just like one from the command line.
        statsd::ApplyPluginKeys(config, opts);
        if (auto st = statsd::CheckOptions(opts); !st) plog::Fatal(st.error().Message());

        auto sender = sdk::NewReceiverSender(config);

        std::fputs((frame.Banner(config) + statsd::BannerLines(opts)).c_str(), stdout);
        std::fflush(stdout);

        statsd::Receiver receiver(*sender, config);
        // The socket has to be bound before the reader starts, since the reader receives from it
        // straight away.
        if (auto st = receiver.Listen(opts.listen, opts.receive_buffer); !st) {
          plog::Fatalf("Failed to listen on UDP {}: {}", opts.listen, st.error());
        }
        receiver.StartReader();
        // A signal ends the wait early and makes Run return; a wait that times out leads to the
        // next flush.
        receiver.Run(opts.flush_interval, [&](vembrio::platform::Duration d) { return signals.Wait(d).has_value(); });

        std::fputs("\nShutting down StatsD receiver...\n", stdout);
        std::fflush(stdout);
        // Stop sends the last aggregated series through the sender, so the sender may be closed
        // only after it.
        receiver.Stop();
        sender->Close();
        return 0;
      });
}
