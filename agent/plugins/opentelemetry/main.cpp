// vembrio-agent-opentelemetry: options, configuration, agent client, banner,
// then the OTLP/HTTP server until SIGINT or SIGTERM.
#include "agent/plugins/opentelemetry/opentelemetry.hpp"
#include "agent/shared/pluginsdk/receiver.hpp"

namespace otel = vembrio::plugins::opentelemetry;
namespace sdk = vembrio::pluginsdk;

int main(int argc, char** argv) {
  // Before any thread exists, so every thread inherits the blocked signals.
  auto signals = sdk::Frame::CatchStopSignals();

  sdk::Frame frame(otel::kProgram.Info());
  otel::Options opts;
  otel::DefineOptions(frame.Options(), opts);
  frame.ParseOrExit(argc, argv, [&] { return otel::kProgram.HelpText(frame); });

  sdk::PluginConfig config = frame.LoadConfigOrExit();
  otel::ApplyPluginKeys(config, opts);
  return sdk::ServeHttpReceiver<otel::otlpReceiver>(*signals, frame, otel::kProgram, config, otel::BannerLines(opts),
                                                    opts.Address());
}
