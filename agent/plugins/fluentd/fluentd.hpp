// vembrio-agent-fluentd: a TCP receiver of newline-delimited JSON records,
// one object per line with "tag", "time" and "record". Each line becomes one
// log entry: the record is the payload, the time the entry's time, the tag
// and the sender's address metadata. A line that is not such an object is
// forwarded as it came, so nothing a sender writes is silently lost.
//
// Guarantees:
// - Lines of one connection reach the agent in their order. The lines of
//   one read go to the agent as one request; the next read waits until the
//   agent has taken them. While the agent is away or full the connection is
//   not read (TCP flow control then holds the sender back) and the lines are
//   sent again, never dropped; only a line the agent refuses on its own
//   (too large for one request) is logged and left out.
// - A fractional "time" keeps the digits written (to the nanosecond).
// - A line longer than kMaxLine bytes ends its connection; memory per
//   connection stays near that bound whatever a sender writes.
// - Connections cost no thread: one event loop reads them all, and a few
//   sender threads decode their lines and wait on the agent. An idle
//   connection holds its socket and a few hundred bytes, no read buffer.
//   At most `max_connections` are served at once; past that, new ones wait
//   in the listen backlog until one ends. One silent for `idle_timeout` is
//   closed.
// - Shutdown wakes every wait; Serve returns only after every connection
//   has ended, and no thread outlives the receiver.
//
// Thread-safety: Listen and Serve are called from one thread; Shutdown may
// be called from any thread, once or more. All connections share the
// sender, which is safe for concurrent sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/duration.hpp"
#include "agent/shared/platform/options.hpp"
#include "agent/shared/platform/time.hpp"
#include "agent/shared/pluginsdk/agent_sender.hpp"
#include "agent/shared/pluginsdk/entry.hpp"
#include "agent/shared/pluginsdk/frame.hpp"
#include "agent/shared/pluginsdk/plugin_config.hpp"

namespace vembrio::plugins::fluentd {

inline constexpr std::string_view kProgram = "vembrio-agent-fluentd";
inline constexpr std::string_view kPluginName = "fluentd";
inline constexpr std::string_view kTitle = "Vembrio Agent - Fluentd Plugin";
// A line and its line feed must fit in 1 MiB.
inline constexpr size_t kMaxLine = 1048576 - 1;
// Lines already read that are gathered into one agent request at most.
inline constexpr size_t kLinesPerRequest = 100;
// Connections served at once by default: well inside the usual 1,024
// descriptor limit's neighbourhood and far beyond what log shippers open.
inline constexpr int64_t kDefaultMaxConnections = 1024;
inline constexpr platform::Duration kDefaultIdleTimeout = std::chrono::minutes(5);

pluginsdk::PluginInfo Info();

struct Options {
  std::string listen = ":24224";
  int64_t max_connections = kDefaultMaxConnections;
  platform::Duration idle_timeout = kDefaultIdleTimeout;
};

void DefineOptions(platform::OptionSet& set, Options& opts);
// The plugin map's "listen" (text), "max_connections" (whole number) and
// "idle_timeout" (text with a unit) win over the options; a key of another
// kind, or a duration that does not parse, is ignored.
void ApplyPluginKeys(const pluginsdk::PluginConfig& config, Options& opts);
// Both limits must be positive: the error names the value.
platform::Status CheckOptions(const Options& opts);
std::string HelpText(const pluginsdk::Frame& frame);
// The program's banner line after the frame's two.
std::string BannerLines(const Options& opts);

// One decoded line.
struct fluentMessage {
  std::string Tag;
  // The number as written (a JSON number, or the content of a JSON text
  // that holds one); empty when absent or null.
  std::string Time;
  // The record written as this system's JSON (keys sorted at every depth,
  // numbers as 64-bit reals); nullopt when absent or null.
  std::optional<std::string> Record;
};

// Decodes one line: exactly one JSON value, an object or null; "tag" text,
// "time" a number or a text holding one, "record" an object (null allowed
// for each). Keys match without regard to case, an exact match preferred.
platform::Result<fluentMessage> decodeFluentMessage(std::string_view line);

// The time a "time" text stands for: whole seconds, or seconds with a
// fraction (cut to nanoseconds towards zero). nullopt when the text is
// empty, not a number, or outside the times an entry can carry.
std::optional<platform::Time> fluentTime(std::string_view text);

// The entries, without sending them.
pluginsdk::LogEntry decodedEntry(const fluentMessage& m, std::string_view remote_addr,
                                 const pluginsdk::PluginConfig& config);
pluginsdk::LogEntry undecodedEntry(std::string_view line, std::string_view remote_addr,
                                   const pluginsdk::PluginConfig& config);

struct ReceiverOptions {
  size_t max_connections = static_cast<size_t>(kDefaultMaxConnections);
  platform::Duration idle_timeout = kDefaultIdleTimeout;
  // Threads that decode lines and wait on the agent: a slow agent holds
  // these, never the loop that reads every connection.
  int send_threads = 4;
};

class Receiver {
 public:
  // `sender` is not owned and must outlive the receiver.
  Receiver(pluginsdk::AgentSender& sender, pluginsdk::PluginConfig config, ReceiverOptions options = {});
  // Shuts down; Serve must have returned.
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // ":24224" listens on every local address; port 0 picks one.
  platform::Status Listen(std::string_view address);
  int Port() const;

  // Runs the event loop on the calling thread until Shutdown, then waits
  // for every connection to end and closes the listener.
  void Serve();
  // Sets the shutdown mark, stops accepting and closes every connection.
  void Shutdown();

  // Connections currently served.
  size_t OpenConnections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vembrio::plugins::fluentd
