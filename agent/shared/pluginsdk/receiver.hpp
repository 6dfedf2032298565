// Pieces shared by the receiver plugins (OTLP, Zipkin, Kafka webhook, and
// StatsD and Fluentd-style for the sender): their counters with the health
// reply and the shutdown line, their server settings, their agent sender,
// the answer a client gets while the agent cannot take its items, and for
// the HTTP receivers the request path, the listen option and the program's
// main, so that each of them writes only its decoder and its constants.
//
// ReceiverStats is safe for concurrent use (one lock around three counters).
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/shared/platform/http.hpp"
#include "agent/shared/platform/options.hpp"
#include "agent/shared/platform/time.hpp"
#include "agent/shared/pluginsdk/agent_sender.hpp"
#include "agent/shared/logger/logger.hpp"
#include "agent/shared/pluginsdk/frame.hpp"
#include "agent/shared/pluginsdk/outage.hpp"
#include "agent/shared/pluginsdk/plugin_config.hpp"

namespace vembrio::pluginsdk {

struct ReceiverStatsSnapshot {
  int64_t received = 0;
  int64_t forwarded = 0;
  int64_t errors = 0;
};

class ReceiverStats {
 public:
  // One item received; counted as forwarded or as an error.
  void record(bool forwarded);
  // The items of one send: delivered ones as forwarded, the rest as errors.
  void record(const SendReport& report, size_t items);
  ReceiverStatsSnapshot Snapshot() const;

  // {"status":"ok","received":N,"forwarded":N,"errors":N}
  std::string HealthBody() const;
  // "Stats: received=N forwarded=N errors=N\n", printed at shutdown.
  std::string StatsLine() const;

 private:
  mutable std::mutex mu_;
  int64_t totalReceived_ = 0;
  int64_t totalForwarded_ = 0;
  int64_t totalErrors_ = 0;
};

// Seconds a client is asked to wait before sending again while the agent
// cannot take its items.
inline constexpr int kRetryAfterSeconds = 2;

// 503 with Retry-After: OTLP, Zipkin and Kafka clients send such a request
// again, so nothing is lost and nothing is doubled. The body says why, so a
// client's operator can tell a busy agent from one that is down:
// "Agent unavailable: <UnavailableReason of cause>", e.g. "Agent
// unavailable: the agent's queue is full" or "Agent unavailable: the agent
// is not reachable".
void AnswerAgentUnavailable(platform::HttpServerResponse& resp, const platform::Error& cause);

// An error answer: `message` and a line feed as plain text; `reason` (the
// message when empty) goes to the server's refusal log.
void AnswerRefusal(platform::HttpServerResponse& resp, int status, std::string_view message, std::string reason = {});

// The request body with its Content-Encoding undone: none or "identity" as
// it came, "gzip" inflated, bounded by `max_body_bytes` measured after
// inflating (a small body must not unpack into gigabytes). `storage` holds
// an inflated body; the view points into it or into the request. When it
// cannot, it answers (415 for another encoding, 413 past the bound, 400 for
// broken gzip data) and returns nullopt.
std::optional<std::string_view> ContentBody(const platform::HttpServerRequest& req, size_t max_body_bytes,
                                            std::string& storage, platform::HttpServerResponse& resp);

// An item's own time, `count` units of 1/`units_per_second` s since 1970,
// when it is positive and RFC 3339 can write it (up to the year 9999);
// else `now`, the time it was received.
platform::Time ItemTimeOr(int64_t count, int64_t units_per_second, platform::Time now);

// The plugin map's "agent_retry_timeout" (a duration text): how long a
// request the agent took in part keeps offering it the rest before the
// client is told to send again (AgentSenderOptions::retry_partial_for).
inline constexpr char kAgentRetryTimeoutKey[] = "agent_retry_timeout";

// The receivers' sender on the configuration's agent socket, with the
// frame's warning lines when the agent cannot be reached yet.
std::unique_ptr<AgentSender> NewReceiverSender(const PluginConfig& config);

// 30 s read and write, 60 s idle, bodies up to `max_body_bytes`, refusals
// logged, the rest of a refused body drained so the client reads the answer.
platform::HttpServerOptions ReceiverServerOptions(std::string address, size_t max_body_bytes);

// The request path every HTTP receiver shares, and the base of each
// receiver's handler. A receiver fills in, per route, its decoder (body to
// entries) and its answer on success; the frame does the rest the same way
// for all: any method but POST gets 405 "Method not allowed", the content
// encoding is undone within the body limit (ContentBody), the entries go to
// the agent in one Send, every item is counted as forwarded or as an error,
// items refused on their own are logged with the route's line, and while
// the agent cannot take them the client gets 503 with Retry-After and the
// reason (AnswerAgentUnavailable), so it sends again. Such a run of 503s is
// logged as one outage (OutageLog): its first line gives the reason in the
// route's unsent line, a summary at most once a minute counts the items
// turned away, and a line with the totals ends it once requests have gone
// through for 10 s. A receiver that reports its counters answers them on
// "/health" (any method) and prints them when it stops.
//
// Thread-safety: routes are added before the server starts (in the derived
// handler's constructor); requests then run on the server's threads at once
// (the counters have their own lock, the sender is safe for concurrent
// sends, the configuration is only read).
class HttpReceiver {
 public:
  struct Decoded {
    std::vector<LogEntry> entries;
    // Items in the request; those the decoder left without an entry count
    // as errors.
    size_t received = 0;
  };
  struct Route {
    std::vector<std::string> paths;
    // The entries of a body; nullopt when the decoder has answered (a
    // refusal, with AnswerRefusal).
    std::function<std::optional<Decoded>(std::string_view body, platform::HttpServerResponse& resp)> decode;
    // The answer once the agent took what it could.
    std::function<void(const Decoded& decoded, const SendReport& report, platform::HttpServerResponse& resp)> answer;
    // Log lines: an item refused on its own ({} the reason); items not sent
    // ({} their count, {} the cause), the reason an outage begins with.
    std::string refused_line;
    std::string unsent_line;
    // Standard output in verbose mode ({} received, {} forwarded).
    std::string verbose_line;
  };

  // `sender` is not owned and must outlive the receiver and its server.
  HttpReceiver(AgentSender& sender, PluginConfig config, size_t max_body_bytes, bool reports_counters);
  HttpReceiver(const HttpReceiver&) = delete;
  HttpReceiver& operator=(const HttpReceiver&) = delete;

  void Add(Route route);
  // Where the outage lines go (by default the process logger, prefix
  // "Receiver"), and how long requests must go through before an outage
  // ends. Before the server starts.
  void LogOutagesTo(logger::LoggerPtr log, Duration settle = std::chrono::seconds(10));
  // A server on `address` (":9411", "127.0.0.1:0") with every route, and
  // "/health" when the receiver reports its counters; not started.
  std::unique_ptr<platform::HttpServer> NewServer(std::string address);
  // Serves one request on `route` (what the server's handler calls).
  void Serve(const Route& route, const platform::HttpServerRequest& req, platform::HttpServerResponse& resp);

  const std::deque<Route>& Routes() const { return routes_; }
  const PluginConfig& Config() const { return config_; }
  const ReceiverStats& Stats() const { return stats_; }
  bool ReportsCounters() const { return reports_counters_; }
  size_t MaxBodyBytes() const { return max_body_bytes_; }

 private:
  AgentSender& sender_;
  const PluginConfig config_;
  const size_t max_body_bytes_;
  const bool reports_counters_;
  std::deque<Route> routes_;  // stable places: the server's handlers refer to them
  ReceiverStats stats_;
  std::unique_ptr<OutageLog> outage_;
};

// The constants that tell one HTTP receiver program from another.
struct ReceiverProgram {
  std::string_view program;      // "vembrio-agent-zipkin"
  std::string_view plugin_name;  // "zipkin": the default configuration search
  std::string_view title;        // "Vembrio Agent - Zipkin Plugin"
  std::string_view help;         // the help text's sections after the option list
  std::string_view stopping;     // the shutdown line, "\nShutting down Zipkin receiver...\n"
  std::string_view listen;       // the listen option's default, ":9411" (RunListenReceiver)

  PluginInfo Info() const;
  // The frame's help header (version line, usage, options), then `help`.
  std::string HelpText(const Frame& frame) const;
};

// The listen address of an HTTP receiver: the option "listen", and the
// plugin map's "listen", which wins over the option when it is text (a key
// of another kind is ignored).
void DefineListenOption(platform::OptionSet& set, std::string& listen,
                        std::string usage = "HTTP listen address");
void ApplyListenKey(const PluginConfig& config, std::string& listen);
// "HTTP listen: <address>\n", the banner line after the frame's two.
std::string ListenBannerLine(std::string_view listen);

// The end of an HTTP receiver program's main, after its own options and
// plugin keys: the sender, the banner, the receiver's server until SIGINT or
// SIGTERM (the program's shutdown line then goes to standard output), the
// counters' line when the receiver reports counters, the sender closed; the
// exit status. Receiver: an HttpReceiver made from (AgentSender&, PluginConfig).
template <class Receiver>
int ServeHttpReceiver(platform::SignalWaiter& signals, const Frame& frame, const ReceiverProgram& program,
                      const PluginConfig& config, std::string_view banner_lines, std::string address) {
  auto sender = NewReceiverSender(config);
  std::fputs((frame.Banner(config) + std::string(banner_lines)).c_str(), stdout);
  std::fflush(stdout);
  {
    Receiver receiver(*sender, config);
    auto server = receiver.NewServer(std::move(address));
    Frame::ServeUntilStopSignal(signals, *server, program.stopping);
    if (receiver.ReportsCounters()) {
      std::fputs(receiver.Stats().StatsLine().c_str(), stdout);
      std::fflush(stdout);
    }
  }
  sender->Close();
  return 0;
}

// The whole main of an HTTP receiver whose one own option is its listen
// address: the frame's options, configuration and plugin keys, then
// ServeHttpReceiver with the "HTTP listen" banner line.
template <class Receiver>
int RunListenReceiver(int argc, char** argv, const ReceiverProgram& program) {
  // Before any thread exists, so every thread inherits the blocked signals.
  auto signals = Frame::CatchStopSignals();
  Frame frame(program.Info());
  std::string listen(program.listen);
  DefineListenOption(frame.Options(), listen);
  frame.ParseOrExit(argc, argv, [&] { return program.HelpText(frame); });
  const PluginConfig config = frame.LoadConfigOrExit();
  ApplyListenKey(config, listen);
  return ServeHttpReceiver<Receiver>(*signals, frame, program, config, ListenBannerLine(listen), listen);
}

}  // namespace vembrio::pluginsdk
