// vembrio-agent-journald: options, configuration, agent client, banner, the
// signal task, then the journal reader in the main thread.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "agent/plugins/journald/journald.hpp"
#include "agent/shared/platform/log.hpp"

namespace jd = vembrio::plugins::journald;
namespace sdk = vembrio::pluginsdk;
namespace plog = vembrio::platform::log;

namespace {

std::string_view SignalDescription(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

}  // namespace

int main(int argc, char** argv) {
  return sdk::RunPlugin(
      argc, argv, jd::Info(), jd::DefineOptions, jd::showHelpText,
      [](vembrio::platform::SignalWaiter& signals, const sdk::Frame& frame, jd::Options& opts,
         sdk::PluginConfig& config) {
        jd::ApplyBatchOptions(config, opts);
        const bool batching = config.Batch.Enabled;
        // Either client waits while the agent cannot take a record: the cursor
        // then never moves past a record that was not sent.
        sdk::AgentClient client = sdk::Frame::MakeAgentClient(config, batching, /*wait_for_agent=*/true);

        std::string banner = frame.Banner(config) + jd::BannerTail(config, opts);
        std::fputs(banner.c_str(), stdout);
        std::fflush(stdout);

        jd::JournalReader reader(config, opts);

        // The stop signal ends the program at once: the journal child is ended,
        // what the batching client holds is sent, the cursor of the last record
        // the agent took is saved, and nothing else is waited for.
        // _Exit skips static destructors that the main thread may still be using.
        std::jthread signal_task([&](std::stop_token st) {
          while (!st.stop_requested()) {
            auto sig = signals.Wait(std::chrono::hours(1));
            if (!sig) continue;
            plog::Printf("Received signal {}, shutting down...", SignalDescription(*sig));
            reader.Stop();
            if (client.batch) (void)client.batch->Flush();
            (void)reader.SaveCursor();
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(0);
          }
        });

        jd::SdkClient narrow(client.Get());
        auto st = client.batch ? jd::runJournalctlBatch(*client.batch, reader)
                               : jd::runJournalctlSimple(narrow, reader);
        if (!st) plog::Fatalf("Failed to run journalctl: {}", st.error());

        signal_task.request_stop();
        signals.Wake();
        signal_task.join();
        (void)client.Get().Close();
        (void)reader.SaveCursor();
        return 0;
      });
}
