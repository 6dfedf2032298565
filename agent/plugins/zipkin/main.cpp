// vembrio-agent-zipkin: options, configuration, agent client, banner, then
// the span server until SIGINT or SIGTERM, and the counters at the end.
#include <cstdio>

#include "agent/plugins/zipkin/zipkin.hpp"
#include "agent/shared/pluginsdk/receiver.hpp"

namespace zk = vembrio::plugins::zipkin;
namespace sdk = vembrio::pluginsdk;

int main(int argc, char** argv) {
  // Before any thread exists, so every thread inherits the blocked signals.
  auto signals = sdk::Frame::CatchStopSignals();

  sdk::Frame frame(zk::Info());
  zk::Options opts;
  zk::DefineOptions(frame.Options(), opts);
  frame.ParseOrExit(argc, argv, [&] { return zk::HelpText(frame); });

  sdk::PluginConfig config = frame.LoadConfigOrExit();
  zk::ApplyPluginKeys(config, opts);

  auto sender = sdk::NewReceiverSender(config);

  std::fputs((frame.Banner(config) + zk::BannerLines(opts)).c_str(), stdout);
  std::fflush(stdout);

  zk::zipkinHandler handler(*sender, config);
  auto server = zk::NewServer(opts.listen, handler);
  sdk::Frame::ServeUntilStopSignal(*signals, *server, "\nShutting down Zipkin receiver...\n");
  std::fputs(handler.StatsLine().c_str(), stdout);
  std::fflush(stdout);
  sender->Close();
  return 0;
}
