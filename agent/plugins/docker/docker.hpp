// vembrio-docker: follows the logs of every running container of the local
// container engine (its HTTP API over its Unix socket) and sends each log
// line to the agent as one entry.
//
// API version: the engine is asked for its own (GET /version) before the
// first listing and again whenever it could not be reached; requests use the
// lower of the engine's version and kApiVersion, never one below the
// engine's minimum.
//
// The collector follows the engine's event stream and starts a follower the
// moment a container starts (or dies before one was started), so a
// container that lives less than a poll is read too. Every poll interval it
// also lists the containers, stopped ones included: it starts one follower
// for each running container that has none and for each stopped one that
// was created since the collector's horizon (or is known to it) and was not
// read to its end, and stops the followers of containers the engine no
// longer has. A follower first inspects its
// container: one started with a terminal (TTY) sends a raw stream, read line
// by line; any other sends the engine's multiplexed frames. A follower whose
// stream ended on its own (the container restarted, the engine went away) is
// started again at the next poll that still lists its container.
//
// No line lost or repeated across follower restarts: a follower asks with
// time stamps and resumes from the stamp of the last line it handed on; in
// the replay that starts the new stream it drops the lines before that stamp
// and as many at it as were handed on (logfollow::Position). A line the
// engine split into pieces is put together again first (line_joiner.hpp). A container first
// seen is read from its start, but never from before this collector
// started, so a restarted program does not send again what its previous run
// sent. (The engine's StartedAt is not used as the start: it is recorded
// after the process may already have written its first lines.) A container
// that stops and starts again keeps its position.
//
// Delivery: lines are handed to the sink in order. While the agent cannot
// take them the sink waits and the follower stops reading (the engine keeps
// the lines); a follower stopped while it waits resumes at its last handed
// line the next time.
//
// Thread-safety: Run, refreshContainers and stopAll are called from one
// thread; follower tasks run on their own threads, never touch the follower
// map and share the sink, which is safe for concurrent use.
// Every follower task is joined by stopAll (and by the destructor).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/plugins/docker/stream_decoder.hpp"
#include "agent/shared/logfollow/position.hpp"
#include "agent/shared/logfollow/sink.hpp"
#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/duration.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/http.hpp"
#include "agent/shared/platform/options.hpp"
#include "agent/shared/pluginsdk/entry.hpp"
#include "agent/shared/pluginsdk/frame.hpp"
#include "agent/shared/pluginsdk/plugin_config.hpp"

namespace vembrio::plugins::docker {

inline constexpr std::string_view kProgram = "vembrio-docker";
inline constexpr std::string_view kPluginName = "docker";
inline constexpr std::string_view kTitle = "Vembrio Agent - Docker Plugin";
inline constexpr std::string_view kDefaultDockerSocket = "/var/run/docker.sock";
// Requests go over the Unix socket; the host only fills the Host header.
inline constexpr std::string_view kDefaultBaseURL = "http://localhost";
// Listing requests, reply body included.
inline constexpr std::chrono::seconds kListTimeout{10};
// The newest engine API version this program speaks.
inline constexpr std::string_view kApiVersion = "1.43";

pluginsdk::PluginInfo Info();

struct Options {
  std::string docker_socket = std::string(kDefaultDockerSocket);
  platform::Duration poll_interval = std::chrono::seconds(30);
};

void DefineOptions(platform::OptionSet& set, Options& opts);
// The "plugin" map's keys: "docker_socket" (text) only while the option holds
// its default and the text is not empty; "poll_interval" (duration text)
// whenever it parses. Keys of another kind are ignored.
void ApplyPluginKeys(const pluginsdk::PluginConfig& config, Options& opts);
// The ticker needs a positive interval.
platform::Status CheckOptions(const Options& opts);
std::string HelpText(const pluginsdk::Frame& frame);
// The program's own banner lines after the frame's.
std::string BannerLines(const Options& opts);

// One element of the engine's container list.
struct Container {
  std::string ID;                  // "Id"
  std::vector<std::string> Names;  // "Names"
  std::string Image;               // "Image"
  std::string State;               // "State": "running", "exited", ...
  int64_t Created = 0;             // "Created": Unix seconds
};

// One container event of the engine's event stream.
struct ContainerEvent {
  std::string Action;  // "start", "die", ...
  std::string ID;
  std::string Name;   // Actor.Attributes.name
  std::string Image;  // Actor.Attributes.image
  int64_t TimeNano = 0;
};
platform::Result<ContainerEvent> DecodeEvent(std::string_view line);

platform::Result<std::vector<Container>> DecodeContainerList(std::string_view body);

// The first 12 characters, or the whole ID when shorter.
std::string_view ShortID(std::string_view id);
// The first name without one leading "/", "" without names.
std::string ContainerName(const Container& c);

// The version to speak, from the engine's GET /version reply: the lower of
// its "ApiVersion" and kApiVersion, raised to its "MinAPIVersion" when that
// is higher.
platform::Result<std::string> ChooseApiVersion(std::string_view version_reply);

// What a follower needs to know from the container's inspection.
struct ContainerDetails {
  bool Tty = false;  // "Config"."Tty": the stream is raw, not framed
};
platform::Result<ContainerDetails> DecodeInspect(std::string_view body);

std::string VersionURL(std::string_view base_url);
// Every container, stopped ones included.
std::string ListURL(std::string_view base_url, std::string_view version);
// Container start and die events from `since` on (whole seconds), as a stream.
std::string EventsURL(std::string_view base_url, std::string_view version, platform::Time since);
// The ID is percent-encoded as one path segment, so an ID from the engine can
// never reach another path or add query parameters.
std::string InspectURL(std::string_view base_url, std::string_view version, std::string_view id);
// `since` goes with its nanoseconds ("1700000000.000000001"); the engine
// includes lines stamped exactly then.
std::string FollowURL(std::string_view base_url, std::string_view version, std::string_view id,
                      platform::Time since);

// What one follower knows about its container.
struct FollowTarget {
  std::string id;
  std::string name;
  std::string image;
};

// The entry for one frame payload (already trimmed, not empty).
pluginsdk::LogEntry BuildEntry(const pluginsdk::PluginConfig& config, const FollowTarget& target,
                               StreamKind stream, std::string_view payload);

struct CollectorSettings {
  std::string docker_socket = std::string(kDefaultDockerSocket);
  platform::Duration poll_interval = std::chrono::seconds(30);
  std::string base_url = std::string(kDefaultBaseURL);
  // Standard output (banner-like and verbose lines); default: stdout.
  std::function<void(std::string_view)> print;
  // The process log; default: platform::log::Print.
  std::function<void(std::string_view)> log;
};

class DockerCollector {
 public:
  DockerCollector(pluginsdk::PluginConfig config, logfollow::EntrySink& sink, CollectorSettings settings);
  // Stops and joins every follower.
  ~DockerCollector();
  DockerCollector(const DockerCollector&) = delete;
  DockerCollector& operator=(const DockerCollector&) = delete;

  // The discovery loop: the event watcher and one listing at once, then one
  // listing per poll interval until `stop` ends; then the watcher and every
  // follower are stopped and joined. Always Ok.
  platform::Status Run(const platform::Context& stop);

  // Reconciles the followers with one listing; follower contexts derive from
  // `parent`. A failed listing changes nothing.
  platform::Status refreshContainers(const platform::Context& parent);
  platform::Result<std::vector<Container>> listContainers();
  // Asks the engine for its version when none is settled yet.
  platform::Status negotiateVersion();
  // Cancels every follower, joins them, empties the map.
  void stopAll();

  // Follows the engine's container events until `ctx` ends, starting a
  // follower for each container that starts or dies without one; the
  // stream is opened again (from the last event seen) when it breaks.
  void watchEvents(const platform::Context& ctx);

  // IDs that have a follower, in order; for tests and diagnostics.
  std::vector<std::string> Tracked() const;

 private:
  // What a follower task tells the collector when it ends.
  struct FollowerState {
    std::atomic<bool> ended{false};
    std::atomic<bool> complete{false};  // its stream ended cleanly: read to the end
  };
  struct Follower {
    platform::CancelFunc cancel;
    std::shared_ptr<FollowerState> state;
    bool stopped_container = false;  // started for a container that was not running
    std::chrono::steady_clock::time_point started;
    std::jthread task;
  };

  // Under mu_: a follower for the container unless one is running or it was
  // read to its end; an ended follower is moved to `finished` for joining.
  // `recent`: the container is known to have run since the horizon.
  void ensureFollowerLocked(const platform::Context& parent, const Container& c, bool running,
                            std::vector<std::jthread>& finished, bool recent);
  void startFollower(const platform::Context& parent, const Container& c, bool running);
  // Reads one container's stream; true when it ended cleanly.
  bool followContainerLogs(const platform::Context& ctx, const FollowTarget& target, const std::string& version,
                           logfollow::Position& position);
  // One event stream from `since` (moved on with each event); returns when
  // it ends or breaks. `opened`: the engine answered with the stream.
  platform::Status readEvents(const platform::Context& ctx, platform::Time& since, bool& opened);
  // Hands one line on; false when the follower is to stop.
  bool deliver(const platform::Context& ctx, const FollowTarget& target, StreamKind stream, std::string_view text,
               logfollow::Position& position, logfollow::Replay& replay);
  void print(std::string_view line) const;
  void log(std::string_view line) const;

  const pluginsdk::PluginConfig config_;
  logfollow::EntrySink& sink_;
  const CollectorSettings settings_;
  platform::HttpClient http_;  // listing only; followers have their own

  // Containers first seen are read from no earlier than this.
  const platform::Time horizon_;

  mutable std::mutex mu_;  // tracked_, read_out_, positions_, version_, parent_
  std::map<std::string, Follower> tracked_;
  // Stopped containers read to their end; a container that runs again
  // leaves it.
  std::set<std::string, std::less<>> read_out_;
  std::optional<platform::Context> parent_;  // of followers started by events
  logfollow::PositionBook<std::string> positions_;
  std::string version_;  // empty until negotiated
};

}  // namespace vembrio::plugins::docker
