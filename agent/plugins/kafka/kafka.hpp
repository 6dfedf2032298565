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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/shared/platform/time.hpp"
#include "agent/shared/pluginsdk/receiver.hpp"

namespace vembrio::plugins::kafka {

// The largest request body taken; larger ones are refused, not cut.
inline constexpr size_t kMaxBodyBytes = 10485760;
extern const pluginsdk::ReceiverProgram kProgram;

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

// The record routes ("/", which also catches every path no other route
// takes, and "/messages") on the receivers' shared request path, with
// "/health" and the counters.
class kafkaHandler : public pluginsdk::HttpReceiver {
 public:
  // `sender` is not owned and must outlive the handler and its server.
  kafkaHandler(pluginsdk::AgentSender& sender, pluginsdk::PluginConfig config);

  // The record's entry; an error for a record without a value.
  platform::Result<pluginsdk::LogEntry> buildEntry(const kafkaMessage& message) const;
};

}  // namespace vembrio::plugins::kafka
