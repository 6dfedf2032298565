/*
 * Turns the body of one HTTP POST into agent log entries and answers with how many records were
 * found and how many were forwarded. The route's decode callback gives the body to ParseMessages,
 * which settles on one of three JSON shapes, and buildEntry then maps each message to an entry.
 * The shared receiver sends the entries, and its report comes back to the answer callback. A value
 * stays raw JSON text all the way, so a payload keeps its spacing and escapes. A message that
 * cannot become an entry is logged and dropped while its neighbours go on.
 */
#include "agent/plugins/kafka/kafka.hpp"

#include <cstdio>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "agent/shared/platform/raw_json.hpp"
#include "agent/shared/platform/log.hpp"
#include "agent/shared/pluginsdk/entry.hpp"

namespace vembrio::plugins::kafka {

using platform::Fail;
using platform::FindMember;
using platform::HttpServerRequest;
using platform::HttpServerResponse;
using platform::RawKind;
using platform::RawMember;
using platform::RawValue;
using platform::ReadField;
using platform::Result;
using platform::Status;

namespace {

constexpr std::string_view kSpaces = " \t\r\n\v\f";

// The result is a view into the caller's text, not a copy. Once a first non-blank is found, a last
// one must exist too, so the length cannot wrap: " a " gives b = 1, last = 1 and length 1.
std::string_view Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(kSpaces);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpaces) - b + 1);
}

// JSON null gives a message with every field at its default and no value; it still counts as a
// message. A field of the wrong kind fails the whole record, not just that field.
Result<kafkaMessage> DecodeMessage(const RawValue& v) {
  kafkaMessage msg;
  if (v.kind == RawKind::kNull) return msg;
  if (v.kind != RawKind::kObject) return Fail("expected a record object");
  const auto m = platform::Members(v);
  if (auto st = ReadField(m, "topic", msg.Topic, platform::ReadString); !st) return Fail(st.error());
  if (auto st = ReadField(m, "partition", msg.Partition, platform::ReadInt); !st) return Fail(st.error());
  if (auto st = ReadField(m, "offset", msg.Offset, platform::ReadInt); !st) return Fail(st.error());
  if (auto st = ReadField(m, "key", msg.Key, platform::ReadString); !st) return Fail(st.error());
  // Takes the text as it stands instead of decoding it: "hello" keeps its quotes, and a JSON null
  // becomes the present value null.
  if (const RawValue* value = FindMember(m, "value")) msg.Value = std::string(value->text);
  if (auto st = ReadField(m, "timestamp", msg.Timestamp, platform::ReadInt); !st) return Fail(st.error());
  if (auto st = ReadField(m, "headers", msg.Headers, platform::ReadStringMap); !st) return Fail(st.error());
  return msg;
}

// The batch form: every record must parse, else the body is not a batch.
std::vector<kafkaMessage> BatchForm(const RawValue& doc) {
  if (doc.kind != RawKind::kObject) return {};
  const auto m = platform::Members(doc);
  auto records = platform::ReadList(FindMember(m, "records"), "records");
  // Without any record the result is empty, which the caller takes as "not a batch", so
  // {"records":[]} goes on to the other forms.
  if (!records) return {};
  std::vector<kafkaMessage> out;
  for (const auto& r : *records) {
    auto msg = DecodeMessage(r);
    // Drops the records already decoded as well, so a batch is taken whole or not at all.
    if (!msg) return {};
    out.push_back(std::move(*msg));
  }
  return out;
}

std::vector<kafkaMessage> LineForm(std::string_view body) {
  std::vector<kafkaMessage> out;
  std::string_view rest = Trim(body);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = Trim(rest.substr(0, nl));
    // Moves past the newline before any `continue` below, so each round shortens `rest` and the
    // loop must end.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    auto doc = platform::ParseRaw(line);
    if (!doc) continue;
    // A message without a value is kept here and so counted as received; buildEntry turns it down
    // later.
    if (auto msg = DecodeMessage(*doc)) out.push_back(std::move(*msg));
  }
  return out;
}

}  // namespace

// The default address and the -listen example in the help text both say 8089; change them
// together.
const pluginsdk::ReceiverProgram kProgram{
    .program = "vembrio-agent-kafka",
    .plugin_name = "kafka",
    .title = "Vembrio Agent - Kafka Plugin",
    .help = "\nDESCRIPTION:\n"
            "    An HTTP webhook for Kafka records posted by an HTTP-based consumer or\n"
            "    sink connector on / or /messages: a batch object {\"records\":[...]},\n"
            "    one record, or one record per line. Each record's value is forwarded\n"
            "    to the agent as one entry. /health reports the counters.\n"
            "\nEXAMPLES:\n"
            "    vembrio-agent-kafka -listen :8089\n"
            "    vembrio-agent-kafka -config /etc/vembrio-agent/plugins/kafka.yaml -verbose\n",
    .stopping = "\nShutting down Kafka receiver...\n",
    .listen = ":8089",
};

std::vector<kafkaMessage> ParseMessages(std::string_view body) {
  if (auto doc = platform::ParseRaw(body)) {
    if (auto batch = BatchForm(*doc); !batch.empty()) return batch;
    // A record without a value is not accepted here but left to LineForm, where {"topic":"t"} on
    // one line still yields a message.
    if (auto single = DecodeMessage(*doc); single && single->Value) return {std::move(*single)};
  }
  // Reached when the body is not one JSON document, as with several records on separate lines, and
  // also when it is one but fits neither form above.
  return LineForm(body);
}

// A missing header and an unknown name end alike, as TypeLog, so a misspelt type does not cost the
// record.
int64_t EntryTypeOf(const kafkaMessage& message) {
  auto it = message.Headers.find("entry_type");
  if (it == message.Headers.end()) return pluginsdk::TypeLog;
  if (it->second == "metric") return pluginsdk::TypeMetric;
  if (it->second == "trace") return pluginsdk::TypeTrace;
  if (it->second == "event") return pluginsdk::TypeEvent;
  return pluginsdk::TypeLog;
}

// 1000 is the number of timestamp units in a second: 1700000000123 is 1700000000 s and 123 ms.
platform::Time MessageTime(const kafkaMessage& message, platform::Time now) {
  return pluginsdk::ItemTimeOr(message.Timestamp, 1000, now);  // milliseconds
}

kafkaHandler::kafkaHandler(pluginsdk::AgentSender& sender, pluginsdk::PluginConfig config)
    : HttpReceiver(sender, std::move(config), kMaxBodyBytes, /*reports_counters=*/true) {
  // The decode callback captures `this`, so the handler must stay at its address while requests
  // run.
  Add({
      .paths = {"/", "/messages"},
      .decode = [this](std::string_view body,
                       HttpServerResponse& resp) -> std::optional<pluginsdk::HttpReceiver::Decoded> {
        if (body.empty()) {
          pluginsdk::AnswerRefusal(resp, 400, "Empty body");
          return std::nullopt;
        }
        const auto messages = ParseMessages(body);
        if (messages.empty()) {
          pluginsdk::AnswerRefusal(resp, 400, "No valid messages found");
          return std::nullopt;
        }
        pluginsdk::HttpReceiver::Decoded d;
        // Set before unusable messages are dropped, so it may exceed the number of entries: a lone
        // record without a value gives 1 received and 0 forwarded.
        d.received = messages.size();
        d.entries.reserve(messages.size());
        for (const auto& m : messages) {
          auto e = buildEntry(m);
          if (!e) {
            platform::log::Printf("Failed to forward message: {}", e.error());
            continue;
          }
          d.entries.push_back(std::move(*e));
        }
        return d;
      },
      .answer =
          [](const pluginsdk::HttpReceiver::Decoded& d, const pluginsdk::SendReport& report, HttpServerResponse& resp) {
            resp.status = 200;
            // Doubled braces are fmt's escape for literal ones; 2 and 1 print as
            // {"received":2,"forwarded":1}.
            resp.SetBody(fmt::format(R"({{"received":{},"forwarded":{}}})", d.received, report.delivered),
                         "application/json");
          },
      .refused_line = "Failed to forward message: {}",
      .unsent_line = "Failed to forward {} messages: {}",
      .verbose_line = "Received {} messages, forwarded {}\n",
  });
}

platform::Result<pluginsdk::LogEntry> kafkaHandler::buildEntry(const kafkaMessage& message) const {
  // Only an absent value fails. The texts null and "" are values and are forwarded.
  if (!message.Value) return Fail("empty message value");
  // Metadata first and the payload last: every builder step copies the record.
  pluginsdk::LogEntry e = pluginsdk::NewLogEntry("")
                              .WithType(EntryTypeOf(message))
                              .WithSource(Config().Source)
                              .WithTimestamp(MessageTime(message, platform::Now()))
                              .WithPayloadType("generic_json")
                              .WithMetadata("topic", message.Topic)
                              .WithMetadata("partition", std::to_string(message.Partition))
                              .WithMetadata("offset", std::to_string(message.Offset))
                              .WithMetadata("key", message.Key);
  for (const auto& [name, value] : message.Headers) {
    // "entry_type" is already expressed as the entry's type. The prefix keeps a header named
    // "topic" from colliding with the record's own topic.
    if (name != "entry_type") e = e.WithMetadata("header_" + name, value);
  }
  e = e.WithLabels(Config().Logging.Labels);
  e.Payload = *message.Value;
  return e;
}

}  // namespace vembrio::plugins::kafka
