// vembrio-agent-metrics: options, configuration, agent client, then the
// collection loop until SIGINT or SIGTERM.
#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include "agent/plugins/metrics/metrics.hpp"
#include "agent/shared/platform/log.hpp"

namespace mx = vembrio::plugins::metrics;
namespace sdk = vembrio::pluginsdk;
namespace platform = vembrio::platform;

// Both collection paths share this setup and differ in who batches: the agent client itself, or
// the loop with its local list.
int main(int argc, char** argv) {
  return sdk::RunPlugin(
      argc, argv, mx::Info(), mx::DefineOptions, mx::showHelpText,
      [](platform::SignalWaiter& signals, const sdk::Frame& frame, mx::Options& opts, sdk::PluginConfig& config) {
        opts.verbose = frame.VerboseFlag();

        mx::RunEnv env;
        env.Out = sdk::PrintSinkOr({});
        env.Log = sdk::LogSinkOr({});

        // Runs before anything reads Batch.Enabled, the interval or the buffer limit, since it may
        // change each of them; the sinks are set earlier because it prints through env.
        mx::ApplyStartup(config, opts, env);

        // The stop signal ends this context; the loop waits on it between cycles
        // and every GPU tool run watches it, so a stop never waits for a probe.
        auto run = [&](const std::function<platform::Status()>& loop) {
          sdk::Frame::RunUntilStopSignal(signals, [&](const platform::Context& ctx) {
            // The context is captured by value because env lives outside this callback, so a
            // reference could dangle.
            env.WaitStop = [ctx](platform::Duration d) { return ctx.WaitFor(d); };
            // Has to be set before loop() runs, as the collector receives env.Collector when the
            // loop starts.
            env.Collector.Stop = ctx;
            // The loop returns an error only when the aggregation pipeline cannot be created;
            // failed sends are logged and collection goes on.
            if (auto st = loop(); !st) platform::log::Fatalf("Metrics collection failed: {}", st.error());
          });
        };

        // The -no-batch option has already cleared this flag in ApplyStartup, so it leads to the
        // second path.
        if (config.Batch.Enabled) {
          auto client = mx::NewAgentClient(config, opts);
          sdk::Frame::ConnectOrWarn(*client);
          run([&] { return mx::runMetricsCollectionBatch(*client, config, opts, env); });
          (void)client->Close();
          return 0;
        }

        auto client = mx::NewAgentClient(config, opts);
        // A failed first connection is only a warning here, so the plugin can start before the
        // agent does.
        if (auto st = client->Connect(platform::Context::Background()); !st) {
          platform::log::Printf("Warning: Initial connection to agent failed: {}", st.error());
          platform::log::Print("Will continue retrying in the background...");
        } else if (config.Logging.Verbose) {
          env.Out(fmt::format("Connected to agent socket: {}\n", config.Agent.SocketPath));
        }
        env.Out(fmt::format("Starting {}\nAgent socket: {}\nNode ID: {}\nCollection interval: {}\n"
                            "Metrics enabled: CPU={} Memory={} Disk={} Network={} System={} GPU={}\n",
                            mx::Title, config.Agent.SocketPath, config.Name, opts.interval, opts.cpu, opts.memory,
                            opts.disk, opts.network, opts.system, opts.gpu));
        run([&] { return mx::runMetricsCollection(*client, config, opts, env); });
        (void)client->Close();
        return 0;
      });
}
