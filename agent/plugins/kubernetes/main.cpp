// vembrio-kubernetes: options, configuration, agent client, the connection
// to the API server, then the pod log collector until SIGINT or SIGTERM.
#include <cstdio>

#include "agent/plugins/kubernetes/kubernetes.hpp"
#include "agent/shared/platform/log.hpp"

namespace k8s = vembrio::plugins::kubernetes;
namespace sdk = vembrio::pluginsdk;
namespace platform = vembrio::platform;

int main(int argc, char** argv) {
  return sdk::RunPlugin(
      argc, argv, k8s::Info(), k8s::DefineOptions, k8s::HelpText,
      [](platform::SignalWaiter& signals, const sdk::Frame& frame, k8s::Options& opts, sdk::PluginConfig& config) {
        std::vector<std::string> namespaces = k8s::parseNamespaces(opts.namespaces, config);
        k8s::ApplyPollInterval(config, opts.poll_interval);
        if (auto st = k8s::CheckPollInterval(opts.poll_interval); !st) {
          platform::log::Fatalf("Invalid configuration: {}", st.error());
        }
        const k8s::Getenv env = k8s::ProcessEnv();
        const std::string kubeconfig = k8s::resolveKubeconfig(opts.kubeconfig, config, env);

        // The batching client: followers wait for it (and stop reading) while the
        // agent cannot take their lines, instead of dropping them.
        sdk::AgentClient client = sdk::Frame::MakeAgentClient(config, true);
        vembrio::logfollow::BatchSink sink(*client.batch);

        auto conn = k8s::setupK8sConnection(kubeconfig, k8s::ServiceAccountPaths{}, env);
        if (!conn) platform::log::Fatalf("Failed to setup Kubernetes connection: {}", conn.error());

        std::string banner = frame.Banner(config) + k8s::BannerLines(conn->apiServer, namespaces, opts.poll_interval);
        std::fputs(banner.c_str(), stdout);
        std::fflush(stdout);

        {
          k8s::CollectorSettings settings;
          settings.namespaces = std::move(namespaces);
          settings.poll_interval = opts.poll_interval;
          k8s::KubernetesCollector collector(config, sink, std::move(*conn), std::move(settings));
          sdk::Frame::RunUntilStopSignal(signals, [&](const platform::Context& ctx) { (void)collector.Run(ctx); });
        }
        (void)client.Get().Close();
        return 0;
      });
}
