// vembrio-filestream: options, configuration, agent client, then the
// streamer until SIGINT or SIGTERM.
#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/plugins/filestream/filestream.hpp"
#include "agent/shared/platform/log.hpp"

namespace fs = vembrio::filestream;
namespace sdk = vembrio::pluginsdk;

int main(int argc, char** argv) {
  // Before any thread exists, so every thread inherits the blocked signals.
  auto signals = sdk::Frame::CatchStopSignals();

  sdk::Frame frame(fs::Info());
  fs::Options opts;
  fs::DefineOptions(frame.Options(), opts);
  frame.ParseOrExit(argc, argv, [&] { return fs::HelpText(frame); });

  sdk::PluginConfig config = frame.LoadConfigOrExit();
  fs::ApplyBatchOptions(config, opts);
  fs::ApplyTailSettings(opts, config);
  fs::FileList files = fs::parseFileList(opts.files, config);
  std::vector<std::string> patterns = fs::parsePatternList(opts.patterns, config);
  if (files.files.empty() && patterns.empty()) {
    vembrio::platform::log::Fatal(
        "No files or patterns specified. Use -files or -patterns flags, or configure in YAML");
  }

  // A file can wait: the reconnecting client (-no-batch) waits for the agent
  // too, instead of dropping lines.
  sdk::AgentClient client = sdk::Frame::MakeAgentClient(config, config.Batch.Enabled, /*wait_for_agent=*/true);
  fs::SdkClient narrow(client.Get());

  std::string banner = frame.Banner(config);
  banner += fmt::format("Node ID: {}\nFiles to stream: [{}]\nPatterns to match: [{}]\nFollow mode: {}\nFrom beginning: {}\n",
                        config.Name, fmt::join(files.files, " "), fmt::join(patterns, " "), opts.follow,
                        opts.beginning);
  std::fputs(banner.c_str(), stdout);
  std::fflush(stdout);

  {
    fs::FileStreamer streamer(config, opts, std::move(files), std::move(patterns), client.batch.get(),
                              client.batch ? nullptr : &narrow);
    auto st = streamer.StartStreaming([&] { sdk::Frame::WaitForStopSignal(*signals); });
    if (!st) vembrio::platform::log::Fatalf("Failed to start streaming: {}", st.error());
  }
  (void)client.Get().Close();
  return 0;
}
