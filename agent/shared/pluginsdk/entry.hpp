// The plugin-side log entry and batch: what a plugin program sends to the
// agent, built from NewLogEntry and the With* operations, checked by Validate
// before anything is written to the socket.
//
// The record is the agent's own (models::LogEntry) and so is its JSON form,
// byte for byte: keys in the order of the fields, "timestamp" left out when
// absent, "payloadType" when empty, "metadata" when it has no keys; times in
// RFC 3339, UTC.
//
// A record is a plain value. Unlike a reference-holding record, a copy owns
// its metadata: a batch that holds a copy can be read by a flushing thread
// while the plugin keeps building on the original, without a data race.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/shared/models/models.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/time.hpp"

namespace vembrio::pluginsdk {

using platform::Status;
using platform::Time;

inline constexpr int64_t TypeLog = 1;
inline constexpr int64_t TypeMetric = 2;
inline constexpr int64_t TypeTrace = 3;
inline constexpr int64_t TypeEvent = 4;
inline constexpr int64_t TypeAudit = 5;

inline constexpr int64_t LevelEmergency = 1;
inline constexpr int64_t LevelAlert = 2;
inline constexpr int64_t LevelCritical = 3;
inline constexpr int64_t LevelError = 4;
inline constexpr int64_t LevelWarning = 5;
inline constexpr int64_t LevelNotice = 6;
inline constexpr int64_t LevelInfo = 7;
inline constexpr int64_t LevelDebug = 8;

using models::MaxPayloadSize;
using models::MaxPayloadTypeLength;
using models::MaxSourceLength;
// The most entries one batch request may carry.
inline constexpr size_t MaxBatchEntries = 100;

// The agent's entry record (fields, limits and checks live there) with the
// plugin side's builders and one setting that is not a JSON key.
struct LogEntry : models::LogEntry {
  // The timestamp is written with the host's local offset ("+05:30")
  // instead of "Z", the same instant. Only the host metrics plugin's own
  // local batch asks for it.
  bool LocalOffset = false;

  // Builders: each returns a copy with one change and checks nothing.
  LogEntry WithType(int64_t entry_type) const;
  LogEntry WithSource(std::string source) const;
  LogEntry WithLevel(int64_t level) const;
  LogEntry WithTimestamp(Time t) const;
  LogEntry WithPayloadType(std::string payload_type) const;
  // An empty value changes nothing (an existing key keeps its value).
  LogEntry WithMetadata(const std::string& key, std::string value) const;
  // Each label as WithMetadata sets it: the configured "labels" on an entry.
  LogEntry WithLabels(const std::map<std::string, std::string>& labels) const;

  // The agent's ordered checks, a zero entry type or log level reported as
  // out of range; the first failure's message is the error.
  Status Validate() const { return models::LogEntry::Validate(models::ZeroIs::kOutOfRange); }

  bool operator==(const LogEntry&) const = default;
};

struct LogBatch {
  std::vector<LogEntry> Entries;

  Status Validate() const;
};

// Payload as given, type log, level info, payload type "generic", the current
// time, no source (a record that no builder gives a source fails Validate).
LogEntry NewLogEntry(std::string payload);

// JSON writers; they append to `out` so callers can reuse one buffer.
void AppendJson(std::string& out, const LogEntry& e);
void AppendJson(std::string& out, const LogBatch& b);

}  // namespace vembrio::pluginsdk
