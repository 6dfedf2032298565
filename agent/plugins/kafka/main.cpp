// vembrio-agent-kafka: options, configuration, agent client, banner, then
// the webhook server until SIGINT or SIGTERM, and the counters at the end.
#include "agent/plugins/kafka/kafka.hpp"
#include "agent/shared/pluginsdk/receiver.hpp"

namespace kf = vembrio::plugins::kafka;
namespace sdk = vembrio::pluginsdk;

int main(int argc, char** argv) {
  // Before any thread exists, so every thread inherits the blocked signals.
  auto signals = sdk::Frame::CatchStopSignals();

  sdk::Frame frame(kf::Info());
  kf::Options opts;
  kf::DefineOptions(frame.Options(), opts);
  frame.ParseOrExit(argc, argv, [&] { return kf::HelpText(frame); });

  sdk::PluginConfig config = frame.LoadConfigOrExit();
  kf::ApplyPluginKeys(config, opts);
  return sdk::ServeHttpReceiver<kf::kafkaHandler>(*signals, frame, config, kf::BannerLines(opts), opts.listen,
                                            "\nShutting down Kafka receiver...\n");
}
