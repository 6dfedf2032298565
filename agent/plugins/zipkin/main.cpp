// vembrio-agent-zipkin: options, configuration, agent client, banner, then
// the span server until SIGINT or SIGTERM, and the counters at the end.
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
  return sdk::ServeHttpReceiver<zk::zipkinHandler>(*signals, frame, config, zk::BannerLines(opts), opts.listen,
                                            "\nShutting down Zipkin receiver...\n");
}
