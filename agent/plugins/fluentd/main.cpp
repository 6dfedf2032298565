// vembrio-agent-fluentd: options, configuration, agent client, banner, then
// the TCP receiver until SIGINT or SIGTERM.
#include <cstdio>
#include <thread>

#include "agent/plugins/fluentd/fluentd.hpp"
#include "agent/shared/pluginsdk/receiver.hpp"
#include "agent/shared/platform/log.hpp"

namespace fluentd = vembrio::plugins::fluentd;
namespace sdk = vembrio::pluginsdk;
namespace plog = vembrio::platform::log;

int main(int argc, char** argv) {
  return sdk::RunPlugin(
      argc, argv, fluentd::Info(), fluentd::DefineOptions, fluentd::HelpText,
      [](vembrio::platform::SignalWaiter& signals, const sdk::Frame& frame, fluentd::Options& opts,
         sdk::PluginConfig& config) {
        // Must come before the check, so that the check sees the final values, whichever source
        // they came from.
        fluentd::ApplyPluginKeys(config, opts);
        // Also guards the cast to size_t below, where a negative limit would turn into a huge one.
        if (auto st = fluentd::CheckOptions(opts); !st) plog::Fatal(st.error().Message());

        auto sender = sdk::NewReceiverSender(config);

        std::fputs((frame.Banner(config) + fluentd::BannerLines(opts)).c_str(), stdout);
        std::fflush(stdout);

        {
          // The inner block destroys the receiver before the sender it uses is closed.
          fluentd::Receiver receiver(*sender, config,
                                     {.max_connections = static_cast<size_t>(opts.max_connections),
                                      .idle_timeout = opts.idle_timeout});
          if (auto st = receiver.Listen(opts.listen); !st) {
            plog::Fatalf("Failed to listen on TCP {}: {}", opts.listen, st.error());
          }
          // Starts after Listen has succeeded and before Serve, which blocks this thread. Declared
          // after the receiver, the thread is joined first when the block ends, so its reference
          // stays valid.
          std::jthread signal_task([&] {
            sdk::Frame::WaitForStopSignal(signals);
            std::fputs("\nShutting down Fluentd receiver...\n", stdout);
            std::fflush(stdout);
            receiver.Shutdown();
          });
          // Returns once the signal task has shut the receiver down and every
          // connection has ended.
          receiver.Serve();
        }
        // By now no connection can hand over more lines.
        sender->Close();
        return 0;
      });
}
