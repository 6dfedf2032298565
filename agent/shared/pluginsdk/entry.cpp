/*
 * Makes log entries with their defaults, derives changed copies, checks batches and writes JSON.
 * Every builder copies the whole entry and changes the copy, so calls can be chained and the
 * starting entry stays as it was. A batch is checked through its entries' own checks. Both JSON
 * overloads share one entry writer, so an entry looks the same alone or in a batch. The writers do
 * not call Validate; callers check first.
 */
#include "agent/shared/pluginsdk/entry.hpp"

#include <utility>

#include "agent/shared/platform/json.hpp"

namespace vembrio::pluginsdk {

using platform::Errorf;
using platform::Fail;

LogEntry NewLogEntry(std::string payload) {
  LogEntry e;
  e.Payload = std::move(payload);
  e.EntryType = TypeLog;
  e.LogLevel = LevelInfo;
  e.PayloadType = models::DefaultPayloadType;
  e.Timestamp = platform::Now();
  return e;
}

LogEntry LogEntry::WithType(int64_t entry_type) const {
  LogEntry c = *this;
  c.EntryType = entry_type;
  return c;
}

LogEntry LogEntry::WithSource(std::string source) const {
  LogEntry c = *this;
  c.Source = std::move(source);
  return c;
}

LogEntry LogEntry::WithLevel(int64_t level) const {
  LogEntry c = *this;
  c.LogLevel = level;
  return c;
}

LogEntry LogEntry::WithTimestamp(Time t) const {
  LogEntry c = *this;
  c.Timestamp = t;  // Time is a UTC instant already
  return c;
}

LogEntry LogEntry::WithPayloadType(std::string payload_type) const {
  LogEntry c = *this;
  c.PayloadType = std::move(payload_type);
  return c;
}

LogEntry LogEntry::WithMetadata(const std::string& key, std::string value) const {
  LogEntry c = *this;
  // With an empty value the key is not even created; otherwise operator[] replaces what the key
  // held.
  if (!value.empty()) c.Metadata[key] = std::move(value);
  return c;
}

LogEntry LogEntry::WithLabels(const std::map<std::string, std::string>& labels) const {
  LogEntry c = *this;
  for (const auto& [k, v] : labels) {
    if (!v.empty()) c.Metadata[k] = v;
  }
  return c;
}

Status LogBatch::Validate() const {
  if (Entries.empty()) return Fail("batch must contain at least one entry");
  // 100 entries pass; 101 fail here, before a single entry is checked.
  if (Entries.size() > MaxBatchEntries) {
    return Fail(Errorf("batch exceeds maximum size of {} entries", MaxBatchEntries));
  }
  for (size_t i = 0; i < Entries.size(); ++i) {
    if (auto st = Entries[i].Validate(); !st) {
      // The index counts from zero, so a bad fourth entry is reported as "entry 3: ...", and later
      // entries are not looked at.
      return Fail(platform::Wrapf(st.error(), "entry {}", i));
    }
  }
  return platform::Ok();
}

namespace {

void WriteEntry(platform::JsonWriter& w, const LogEntry& e) {
  // The flag is read per entry, so one batch may mix both time forms.
  models::WriteJson(w, e, e.LocalOffset ? models::TimeForm::kLocalOffset : models::TimeForm::kUtc);
}

}  // namespace

void AppendJson(std::string& out, const LogEntry& e) {
  platform::JsonWriter w(out);
  WriteEntry(w, e);
}

void AppendJson(std::string& out, const LogBatch& b) {
  platform::JsonWriter w(out);
  w.BeginObject();
  w.Key("entries");
  w.BeginArray();
  for (const auto& e : b.Entries) WriteEntry(w, e);
  w.EndArray();
  w.EndObject();
}

}  // namespace vembrio::pluginsdk
