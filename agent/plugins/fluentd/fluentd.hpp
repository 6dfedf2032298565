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
// - Shutdown wakes every blocked accept and read; Serve returns only after
//   every connection task has ended, and no thread outlives the receiver.
//
// Thread-safety: Listen and Serve are called from one thread; Shutdown may
// be called from any thread, once or more. All connection tasks share the
// sender, which is safe for concurrent sends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/net.hpp"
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

pluginsdk::PluginInfo Info();

struct Options {
  std::string listen = ":24224";
};

void DefineOptions(platform::OptionSet& set, Options& opts);
// The plugin map's "listen", when it is text, wins over the option.
void ApplyPluginKeys(const pluginsdk::PluginConfig& config, Options& opts);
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

// Serves one connection until its input ends, fails, or `shutdown` is seen.
void handleFluentdConnection(platform::Conn& conn, pluginsdk::AgentSender& sender,
                             const pluginsdk::PluginConfig& config, const std::atomic<bool>& shutdown);

class Receiver {
 public:
  // `sender` is not owned and must outlive the receiver.
  Receiver(pluginsdk::AgentSender& sender, pluginsdk::PluginConfig config);
  // Shuts down and waits for every connection task.
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // ":24224" listens on every local address; port 0 picks one.
  platform::Status Listen(std::string_view address);
  int Port() const { return port_; }

  // Accepts until Shutdown, then waits for every connection task to end
  // and closes the listener.
  void Serve();
  // Sets the shutdown mark, wakes the accept and every open connection.
  void Shutdown();

  // Connections currently served.
  size_t OpenConnections() const;

 private:
  struct connTask {
    platform::Conn conn;
    std::jthread thread;
  };

  void startTask(platform::Conn conn);
  void finishTask(uint64_t id);
  void reapFinished();

  pluginsdk::AgentSender& sender_;
  const pluginsdk::PluginConfig config_;
  platform::Listener listener_;
  int port_ = 0;
  std::atomic<bool> shutdown_{false};

  mutable std::mutex mu_;  // open_, done_, next_id_; Shutdown/Close of connections
  std::condition_variable all_done_;
  std::map<uint64_t, std::unique_ptr<connTask>> open_;
  std::vector<std::unique_ptr<connTask>> done_;  // ended, waiting to be joined
  uint64_t next_id_ = 0;
};

}  // namespace vembrio::plugins::fluentd
