// vembrio-agent-kafka: an HTTP webhook for Kafka records that an HTTP-based
// consumer or sink connector posts: a batch object {"records":[...]}, one
// record, or one record per line. Each record becomes one entry whose
// payload is the record's "value" exactly as it stood in the body. The
// receiver never talks to Kafka itself.
//
// Guarantees:
// - Bodies over 10 MiB are refused whole (413), never cut: a cut line-form
//   body would forward its first lines, lose the rest and still answer 200.
//   A gzip body (Content-Encoding) is inflated first within the same limit.
// - The records of one request go to the agent as one batch request (split
//   at 100 records). While the agent is away or full the answer is 503 with
//   Retry-After and the connector sends the request again; otherwise 200
//   with both numbers, so a sender can tell how many of its records reached
//   the agent (records without a value, or refused by the agent on their
//   own, are the difference). Every message found is counted once, as
//   forwarded or as an error.
//
// Thread-safety: requests run on the server's worker threads and share one
// kafkaHandler; the counters are guarded by their own lock, the sender and
// configuration are only read; the sender is safe for concurrent sends.
#pragma once

#include <cstdint>
#include <map>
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
#include "agent/shared/pluginsdk/frame.hpp"
#include "agent/shared/pluginsdk/plugin_config.hpp"
#include "agent/shared/pluginsdk/receiver.hpp"

namespace vembrio::plugins::kafka {

inline constexpr std::string_view kProgram = "vembrio-agent-kafka";
inline constexpr std::string_view kPluginName = "kafka";
inline constexpr std::string_view kTitle = "Vembrio Agent - Kafka Plugin";
inline constexpr size_t kMaxBodyBytes = 10485760;

pluginsdk::PluginInfo Info();

struct Options {
  std::string listen = ":8089";
};

void DefineOptions(platform::OptionSet& set, Options& opts);
// The plugin map's "listen", when it is text, wins over the option.
void ApplyPluginKeys(const pluginsdk::PluginConfig& config, Options& opts);
std::string HelpText(const pluginsdk::Frame& frame);
std::string BannerLines(const Options& opts);

struct kafkaMessage {
  std::string Topic;
  int64_t Partition = 0;
  int64_t Offset = 0;
  std::string Key;
  std::optional<std::string> Value;  // raw JSON text; absent when the key is missing
  int64_t Timestamp = 0;             // milliseconds since 1970
  std::map<std::string, std::string> Headers;
};

// The messages of a request body, by the first form that yields any: the
// batch object, one record with a value, then one record per line (lines
// that do not parse are skipped). Empty when no form yields a message.
std::vector<kafkaMessage> ParseMessages(std::string_view body);
// The entry type named by the "entry_type" header (exact text); 1 otherwise.
int64_t EntryTypeOf(const kafkaMessage& message);
// The record's timestamp when positive and representable, else `now`.
platform::Time MessageTime(const kafkaMessage& message, platform::Time now);

using StatsSnapshot = pluginsdk::ReceiverStatsSnapshot;

// The record routes on the receivers' shared request path.
class kafkaHandler {
 public:
  // `sender` is not owned and must outlive the handler and its server.
  kafkaHandler(pluginsdk::AgentSender& sender, pluginsdk::PluginConfig config);
  kafkaHandler(const kafkaHandler&) = delete;
  kafkaHandler& operator=(const kafkaHandler&) = delete;

  // The record's entry; an error for a record without a value.
  platform::Result<pluginsdk::LogEntry> buildEntry(const kafkaMessage& message) const;

  // "/" (which also catches every path no other route takes), "/messages"
  // and "/health"; not started.
  std::unique_ptr<platform::HttpServer> NewServer(std::string address) {
    return frame_.NewServer(std::move(address), true);
  }
  StatsSnapshot Stats() const { return frame_.Stats().Snapshot(); }
  // "Stats: received=.. forwarded=.. errors=..\n", printed at shutdown.
  std::string StatsLine() const;

 private:
  pluginsdk::HttpReceiver frame_;
};

// 30 s read and write, 60 s idle, 10 MiB bodies.
platform::HttpServerOptions ServerOptions(std::string address);
std::unique_ptr<platform::HttpServer> NewServer(std::string address, kafkaHandler& handler);

}  // namespace vembrio::plugins::kafka
