// The records that travel between plugins, the agent and the backend, with
// their JSON forms and validation.
//
// JSON is written with the platform codec rules (compact, fields in the order
// below, map keys sorted, RFC 3339 times in UTC, Base64 bytes) and read
// case-insensitively, ignoring unknown keys. Records are plain values: copy
// freely; nothing here is shared between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/json.hpp"
#include "agent/shared/platform/time.hpp"

namespace vembrio::models {

using platform::Result;
using platform::Status;
using platform::Time;

inline constexpr size_t MaxPayloadSize = 1048576;
inline constexpr size_t MaxSourceLength = 256;
inline constexpr size_t MaxPayloadTypeLength = 128;

// How Validate words a zero entry type or log level: the agent reads it as
// a field the sender left out; the plugin side, which sets both itself,
// reports it as out of range like any other wrong value.
enum class ZeroIs { kMissing, kOutOfRange };

// Two names here carry two meanings each, fixed by the wire formats; each
// declaration below says which one it has:
// - "payload type": on an entry and its sealed payload, a text naming the
//   kind of content ("generic", "json"); on an envelope and in the backend's
//   reply to one, a number naming the cipher scheme that sealed it
//   (constants::PayloadTypeGzipEncrypted, PayloadTypeZstdEncrypted).
// - "batch": LogBatch is one plugin request (the entries of one request
//   line); the Batch* replies answer one delivery to the backend (the
//   envelopes of one ingest request). Neither is the queue's group commit.

// The content kind of an entry that names none.
inline constexpr std::string_view DefaultPayloadType = "generic";

// One submitted entry. This is the one home of its fields, limits and
// checks: the plugin side's entry (pluginsdk::LogEntry) extends it.
struct LogEntry {
  std::string Payload;
  int64_t EntryType = 0;
  std::string Source;
  int64_t LogLevel = 0;
  std::optional<Time> Timestamp;
  std::string PayloadType;  // content kind, named by the producer (not a cipher scheme)
  std::map<std::string, std::string> Metadata;

  // The ordered checks; the first failure's message is the error.
  Status Validate(ZeroIs zero = ZeroIs::kMissing) const;
  // PayloadType, or DefaultPayloadType when empty.
  std::string GetPayloadType() const;
  // Timestamp, or the current time when absent.
  Time GetTimestamp() const;

  bool operator==(const LogEntry&) const = default;
};

// One plugin request: the entries a plugin sends in one request line.
struct LogBatch {
  std::vector<LogEntry> Entries;

  bool operator==(const LogBatch&) const = default;
};

struct LogPayload {
  std::string Version;
  std::string Payload;
  std::string Source;
  std::string Hostname;
  int64_t LogLevel = 0;
  std::string PayloadType;  // content kind, the entry's, sealed with the rest
  std::map<std::string, std::string> Metadata;
  Time Timestamp;
  int64_t EntryType = 0;

  bool operator==(const LogPayload&) const = default;
};

struct LogEnvelope {
  Time Timestamp;
  int64_t EntryType = 0;
  int64_t PayloadType = 0;  // cipher scheme that sealed Payload (1 gzip, 2 zstd), not the content kind
  std::vector<uint8_t> Payload;  // ciphertext || 16-byte GCM tag
  std::vector<uint8_t> Nonce;    // 12 bytes
  std::string KeyID;
  int64_t Retries = 0;  // never written to JSON
  Time CreatedAt;       // never written to JSON
  int64_t QueueID = 0;  // row id while taken from the queue; 0 otherwise; never written

  bool operator==(const LogEnvelope&) const = default;
};

struct IngestResponseData {
  bool Success = false;
  std::optional<std::string> EntryID;
  Time Timestamp;
  int64_t EntryType = 0;
  int64_t PayloadType = 0;  // cipher scheme of the envelope taken, as on LogEnvelope

  bool operator==(const IngestResponseData&) const = default;
};

struct IngestResponse {
  std::string Status;
  std::string Message;
  std::string RequestID;
  Time Timestamp;
  std::optional<IngestResponseData> Data;

  bool operator==(const IngestResponse&) const = default;
};

// One envelope of a delivery that the backend refused; Index is its place
// in the envelopes of that ingest request.
struct BatchFailure {
  int64_t Index = 0;
  std::string Error;

  bool operator==(const BatchFailure&) const = default;
};

struct BatchIngestResponseData {
  bool Success = false;
  int64_t Total = 0;
  int64_t Succeeded = 0;
  int64_t Failed = 0;
  std::vector<BatchFailure> Failures;

  bool operator==(const BatchIngestResponseData&) const = default;
};

// The backend's reply to one delivery (one ingest request of envelopes).
struct BatchIngestResponse {
  std::string Status;
  std::string Message;
  std::string RequestID;
  Time Timestamp;
  std::optional<BatchIngestResponseData> Data;

  bool operator==(const BatchIngestResponse&) const = default;
};

struct ErrorDetail {
  std::string Code;
  std::string Message;
  std::optional<std::string> Details;
  std::optional<int64_t> RetryAfter;

  bool operator==(const ErrorDetail&) const = default;
};

struct ErrorResponse {
  std::string Status;
  std::string RequestID;
  ErrorDetail Error;

  bool operator==(const ErrorResponse&) const = default;
};

// How an entry's time is written: in UTC ("Z"), or with the host's local
// offset ("+05:30"), the same instant.
enum class TimeForm { kUtc, kLocalOffset };

// JSON writers append to `out` (reused buffers avoid allocation on hot paths).
void AppendJson(std::string& out, const LogEntry& v);
// The entry as one JSON object at the writer's place (a list item, a value).
void WriteJson(platform::JsonWriter& w, const LogEntry& v, TimeForm time = TimeForm::kUtc);
void AppendJson(std::string& out, const LogBatch& v);
void AppendJson(std::string& out, const LogPayload& v);
void AppendJson(std::string& out, const LogEnvelope& v);
void AppendJson(std::string& out, const IngestResponse& v);
void AppendJson(std::string& out, const BatchIngestResponse& v);
void AppendJson(std::string& out, const ErrorResponse& v);
template <class T>
std::string ToJson(const T& v) {
  std::string out;
  AppendJson(out, v);
  return out;
}

// JSON readers. LogEntry is strict about types (whole numbers without fraction
// or exponent, strings for texts and metadata values, null timestamp = absent).
Result<LogEntry> LogEntryFromJson(const boost::json::value& v);
Result<LogBatch> LogBatchFromJson(const boost::json::value& v);
// The batch in `text` when it is written as plugins write one: an object
// with only "entries", a non-empty list of entries whose members are spelled
// exactly, each once, and of their own types. Read in one pass without a
// document. Anything else gives nullopt, to be parsed and read the general
// way (which then gives the same batch or the right error).
// The entries are read into what this thread's RecycleEntries kept.
std::optional<LogBatch> ReadPlainLogBatch(std::string_view text);

// Room for the intake's entries, kept per thread. A consumer hands back the
// entries it is done with, and the next batch read on the same thread
// (ReadPlainLogBatch) is read into their texts and metadata nodes, so in
// steady flow reading a batch allocates nothing per entry. What is read is
// the same either way: kept entries come back as default ones, only with
// room. Each thread keeps at most about a megabyte, and no text or node
// larger than 16 KiB.
//
// Takes every entry of `used` (left empty) and the list itself.
void RecycleEntries(std::vector<LogEntry>& used);
// Takes the nodes of `m` (left empty).
void RecycleMetadata(std::map<std::string, std::string>& m);
// m.insert_or_assign(key, value), a new key going into a kept node when the
// thread has one.
void PutMetadata(std::map<std::string, std::string>& m, std::string_view key, std::string_view value);
Result<LogPayload> LogPayloadFromJson(const boost::json::value& v);
Result<LogEnvelope> LogEnvelopeFromJson(const boost::json::value& v);
Result<IngestResponse> IngestResponseFromJson(const boost::json::value& v);
Result<BatchIngestResponse> BatchIngestResponseFromJson(const boost::json::value& v);
Result<ErrorResponse> ErrorResponseFromJson(const boost::json::value& v);

}  // namespace vembrio::models
