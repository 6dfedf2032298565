// vembrio-kubernetes: follows the logs of every container of every running
// pod in the chosen namespaces of a cluster and sends each log line to the
// agent as one entry.
//
// Every poll interval the collector lists the running pods, starts one
// follower task per pod container that has none, and stops the followers of
// pod containers no longer listed. A namespace whose listing fails keeps its
// followers for that pass (a passing API hiccup must not cut streams). A
// follower whose stream ended on its own (the container restarted, the
// server refused the request) is started again at the next pass that still
// lists its container.
//
// No line lost or repeated across follower restarts: a follower asks with
// time stamps from the stamp of the last line it handed on (the server cuts
// that to whole seconds); in the replay that starts the new stream it drops
// the lines before that stamp and as many at it as were handed on
// (logfollow::Position). Past the replay every line is handed on. A pod first seen in a later pass is read from its
// start (status.startTime); pods already running at the first listing of
// their namespace are read from this collector's start, so a restarted
// program does not send again what its previous run sent.
//
// A refused token (401) is read again from the service account file and the
// request tried once more (TokenSource).
//
// Delivery: lines are handed to the sink in order. While the agent cannot
// take them the sink waits and the follower stops reading (the engine keeps
// the lines); a follower stopped while it waits resumes at its last handed
// line the next time.
//
// Thread-safety: Run, refreshPods and stopAll are called from one thread;
// follower tasks run on their own threads, never touch the follower map and
// share the sink and the connection's HTTP client, both safe for
// concurrent use. Every follower task is joined by stopAll (and by the
// destructor).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "agent/plugins/kubernetes/connection.hpp"
#include "agent/shared/logfollow/position.hpp"
#include "agent/shared/logfollow/sink.hpp"
#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/duration.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/lines.hpp"
#include "agent/shared/platform/options.hpp"
#include "agent/shared/pluginsdk/entry.hpp"
#include "agent/shared/pluginsdk/frame.hpp"
#include "agent/shared/pluginsdk/plugin_config.hpp"

namespace vembrio::plugins::kubernetes {

inline constexpr std::string_view kProgram = "vembrio-kubernetes";
inline constexpr std::string_view kPluginName = "kubernetes";
inline constexpr std::string_view kTitle = "Vembrio Agent - Kubernetes Plugin";
// The longest log line read, line end not counted: the agent's request
// limit less one (a line that long can never be sent anyway; the agent
// client refuses what does not fit once encoded). A longer one ends its
// follower.
size_t MaxLogLine(const pluginsdk::PluginConfig& config);
// MaxLogLine with the agent's default limit.
inline constexpr size_t kMaxLogLine = pluginsdk::DefaultMaxBatchBytes - 1;

pluginsdk::PluginInfo Info();

struct Options {
  std::string kubeconfig;
  std::string namespaces;
  platform::Duration poll_interval = std::chrono::seconds(30);
};

void DefineOptions(platform::OptionSet& set, Options& opts);
// The option's comma-separated names; else the "namespaces" key's texts;
// else one "" (all namespaces).
std::vector<std::string> parseNamespaces(std::string_view option, const pluginsdk::PluginConfig& config);
// "poll_interval" (duration text) wins over the option when it parses.
void ApplyPollInterval(const pluginsdk::PluginConfig& config, platform::Duration& interval);
// The ticker needs a positive interval.
platform::Status CheckPollInterval(platform::Duration interval);
std::string HelpText(const pluginsdk::Frame& frame);
// The program's own banner lines after the frame's.
std::string BannerLines(const std::string& api_server, const std::vector<std::string>& namespaces,
                        platform::Duration interval);

// The pod records read from the API server (only these fields).
struct PodContainer {
  std::string Name;
};
struct Pod {
  std::string Name;       // metadata.name
  std::string Namespace;  // metadata.namespace
  std::string NodeName;   // spec.nodeName
  std::vector<PodContainer> Containers;  // spec.containers
  std::string Phase;      // status.phase
  std::optional<platform::Time> StartTime;  // status.startTime
};
platform::Result<std::vector<Pod>> DecodePodList(std::string_view json);

// Names are percent-encoded where they are inserted, so a name can never
// reach another path or add query parameters.
std::string PodsURL(std::string_view api_server, std::string_view ns);
// `since` is sent in whole seconds (what the server keeps of it), cut down.
std::string LogURL(std::string_view api_server, std::string_view ns, std::string_view pod,
                   std::string_view container, platform::Time since);

struct PodKey {
  std::string namespace_;
  std::string pod;
  std::string container;
  auto operator<=>(const PodKey&) const = default;
};

pluginsdk::LogEntry BuildEntry(const pluginsdk::PluginConfig& config, const PodKey& key, std::string_view node,
                               std::string_view line);

struct CollectorSettings {
  std::vector<std::string> namespaces{""};
  platform::Duration poll_interval = std::chrono::seconds(30);
  // Standard output (verbose and shutdown lines); default: stdout.
  std::function<void(std::string_view)> print;
  // The process log; default: platform::log::Print.
  std::function<void(std::string_view)> log;
};

class KubernetesCollector {
 public:
  KubernetesCollector(pluginsdk::PluginConfig config, logfollow::EntrySink& sink, K8sConnection conn,
                      CollectorSettings settings);
  // Stops and joins every follower.
  ~KubernetesCollector();
  KubernetesCollector(const KubernetesCollector&) = delete;
  KubernetesCollector& operator=(const KubernetesCollector&) = delete;

  // The discovery loop: one pass at once, then one per poll interval until
  // `stop` ends; then every follower is stopped and joined. Always Ok.
  platform::Status Run(const platform::Context& stop);
  // Reconciles the followers with one listing of every namespace; follower
  // contexts derive from `parent`. Always Ok (failures are logged).
  platform::Status refreshPods(const platform::Context& parent);
  platform::Result<std::vector<Pod>> listPods(const std::string& ns);
  // Cancels every follower, joins them, empties the map.
  void stopAll();

  // Keys that have a follower, in order; for tests and diagnostics.
  std::vector<PodKey> Tracked() const;

 private:
  struct Follower {
    platform::CancelFunc cancel;
    std::shared_ptr<std::atomic<bool>> ended;
    std::jthread task;
  };

  void followPodLogs(const platform::Context& ctx, const PodKey& key, const std::string& node,
                     logfollow::Position& position);
  // Sets the Authorization header; returns the token it carries.
  std::string authorize(platform::HttpRequest& req) const;
  void print(std::string_view line) const;
  void log(std::string_view line) const;

  const pluginsdk::PluginConfig config_;
  logfollow::EntrySink& sink_;
  const K8sConnection conn_;
  const CollectorSettings settings_;

  // Pods already running at a namespace's first listing are read from no
  // earlier than this.
  const platform::Time horizon_;

  mutable std::mutex mu_;  // held for a whole pass, listing included
  std::map<PodKey, Follower> tracked_;
  logfollow::PositionBook<PodKey> positions_;
  std::set<std::string, std::less<>> listed_once_;  // namespaces listed successfully at least once
};

}  // namespace vembrio::plugins::kubernetes
