/*
 * Checks log entries and turns log records, sealed envelopes and service replies into JSON and
 * back. Writers append to the caller's string; general readers take a parsed Boost.JSON value,
 * pick out known members in one pass and return either the object or an error that names the
 * field. Batches also have a quick path, ReadPlainLogBatch, which fills entries straight from
 * parser events and gives up on any unusual shape. That path draws entries, metadata nodes and
 * lists from a per-thread store, which the Recycle functions refill on whichever thread calls
 * them.
 */
#include "agent/shared/models/models.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

namespace vembrio::models {

namespace json = boost::json;
using platform::Errorf;
using platform::Fail;
using platform::JsonWriter;

// ---- LogEntry -----------------------------------------------------------------

Status LogEntry::Validate(ZeroIs zero) const {
  // Checks run in a fixed order and the first failure is returned. `zero` changes the wording, not
  // the verdict: with kMissing an EntryType of 0 is reported as a missing field, otherwise it
  // falls through to the range check and gives "must be between 1 and 5, got 0".
  const bool zero_missing = zero == ZeroIs::kMissing;
  if (Payload.empty()) return Fail("payload field is required and cannot be empty");
  // Sizes here and below are in bytes, and a value of exactly the maximum passes.
  if (Payload.size() > MaxPayloadSize) {
    return Fail(Errorf("payload exceeds maximum size of {} bytes", MaxPayloadSize));
  }
  if (EntryType == 0 && zero_missing) return Fail("entryType field is required and cannot be zero");
  if (EntryType < 1 || EntryType > 5) {
    return Fail(Errorf("entryType must be between {} and {}, got {}", 1, 5, EntryType));
  }
  if (Source.empty()) return Fail("source field is required and cannot be empty");
  if (Source.size() > MaxSourceLength) {
    return Fail(Errorf("source exceeds maximum length of {} characters", MaxSourceLength));
  }
  if (LogLevel == 0 && zero_missing) return Fail("logLevel field is required and cannot be zero");
  if (LogLevel < 1 || LogLevel > 8) {
    return Fail(Errorf("logLevel must be between {} and {}, got {}", 1, 8, LogLevel));
  }
  // An empty PayloadType passes, because GetPayloadType supplies the default for it.
  if (PayloadType.size() > MaxPayloadTypeLength) {
    return Fail(Errorf("payloadType exceeds maximum length of {} characters", MaxPayloadTypeLength));
  }
  return platform::Ok();
}

std::string LogEntry::GetPayloadType() const {
  // The default is applied to the returned copy and the field stays empty, so the writers still
  // leave the member out.
  return PayloadType.empty() ? std::string(DefaultPayloadType) : PayloadType;
}

// Without a stored time, every call reads the clock again, so two calls can differ. Keep the
// result when one instant has to serve several uses.
Time LogEntry::GetTimestamp() const { return Timestamp ? *Timestamp : platform::Now(); }

// ---- Writers ------------------------------------------------------------------

void WriteJson(JsonWriter& w, const LogEntry& v, TimeForm time) {
  // The first four members are written even when empty or zero. Timestamp, payloadType and
  // metadata are left out when they hold nothing.
  w.BeginObject();
  w.Field("payload", v.Payload);
  w.Field("entryType", v.EntryType);
  w.Field("source", v.Source);
  w.Field("logLevel", v.LogLevel);
  if (v.Timestamp) {
    // The local form goes out as ready text through Field; the other form is left to the writer's
    // own Time.
    if (time == TimeForm::kLocalOffset) {
      w.Field("timestamp", platform::FormatRFC3339NanoLocal(*v.Timestamp));
    } else {
      w.Key("timestamp");
      w.Time(*v.Timestamp);
    }
  }
  if (!v.PayloadType.empty()) w.Field("payloadType", v.PayloadType);
  if (!v.Metadata.empty()) {
    w.Key("metadata");
    w.StringMap(v.Metadata);
  }
  w.EndObject();
}

void AppendJson(std::string& out, const LogEntry& v) {
  JsonWriter w(out);
  WriteJson(w, v);
}

// A batch without entries still writes its list, as {"entries":[]}.
void AppendJson(std::string& out, const LogBatch& v) {
  JsonWriter w(out);
  w.BeginObject();
  w.Key("entries");
  w.BeginArray();
  for (const auto& e : v.Entries) WriteJson(w, e);
  w.EndArray();
  w.EndObject();
}

// The record sealed for every entry: its member names are written as they
// are, without the writer's escaping and separator bookkeeping, to the same
// bytes a JsonWriter makes.
void AppendJson(std::string& out, const LogPayload& v) {
  using platform::AppendInt;
  using platform::AppendJsonString;
  // Commas are placed by hand. Version is the one optional member ahead of payload, so it carries
  // its comma behind it; members after payload carry theirs in front. With no version, payload "p"
  // and source "s", the text begins {"payload":"p","source":"s". A new member placed before
  // payload must follow version's pattern.
  out.push_back('{');
  if (!v.Version.empty()) {
    out.append("\"version\":");
    AppendJsonString(out, v.Version);
    out.push_back(',');
  }
  out.append("\"payload\":");
  AppendJsonString(out, v.Payload);
  out.append(",\"source\":");
  AppendJsonString(out, v.Source);
  if (!v.Hostname.empty()) {
    out.append(",\"hostname\":");
    AppendJsonString(out, v.Hostname);
  }
  out.append(",\"logLevel\":");
  AppendInt(out, v.LogLevel);
  if (!v.PayloadType.empty()) {
    out.append(",\"payloadType\":");
    AppendJsonString(out, v.PayloadType);
  }
  if (!v.Metadata.empty()) {
    // std::map orders std::string keys by unsigned byte comparison already.
    out.append(",\"metadata\":{");
    // The comma goes before each pair but the first, so the last pair leaves none hanging before
    // the brace.
    bool first = true;
    for (const auto& [key, value] : v.Metadata) {
      if (!first) out.push_back(',');
      first = false;
      AppendJsonString(out, key);
      out.push_back(':');
      AppendJsonString(out, value);
    }
    out.push_back('}');
  }
  // The quotes around the time are part of these literals, so the call between them has to add the
  // bare time text.
  out.append(",\"timestamp\":\"");
  platform::AppendRFC3339Nano(out, v.Timestamp);
  out.append("\",\"entryType\":");
  AppendInt(out, v.EntryType);
  out.push_back('}');
}

void AppendJson(std::string& out, const LogEnvelope& v) {
  JsonWriter w(out);
  w.BeginObject();
  w.Key("timestamp");
  w.Time(v.Timestamp);
  // A zero type is left out instead of written as 0. LogEnvelopeFromJson accepts the missing
  // member and leaves the field at its initial value.
  if (v.EntryType != 0) w.Field("entry_type", v.EntryType);
  if (v.PayloadType != 0) w.Field("payload_type", v.PayloadType);
  w.Key("payload");
  // Payload and nonce are raw bytes, which JSON text cannot carry directly, hence Base64;
  // ReadBytes undoes it.
  w.Base64(v.Payload);
  w.Key("nonce");
  w.Base64(v.Nonce);
  w.Field("key_id", v.KeyID);
  w.EndObject();
}

namespace {

// Writes members into an object the caller has already opened and must close, so that each reply
// can add its own `data` after them.
void WriteResponseHead(JsonWriter& w, const std::string& status, const std::string& message,
                       const std::string& request_id, Time timestamp) {
  w.Field("status", status);
  w.Field("message", message);
  w.Field("request_id", request_id);
  w.Key("timestamp");
  w.Time(timestamp);
}

}  // namespace

void AppendJson(std::string& out, const IngestResponse& v) {
  JsonWriter w(out);
  w.BeginObject();
  WriteResponseHead(w, v.Status, v.Message, v.RequestID, v.Timestamp);
  // A reply without a result has no `data` member at all.
  if (v.Data) {
    const auto& d = *v.Data;
    w.Key("data");
    w.BeginObject();
    w.Field("success", d.Success);
    // An unset id is left out, while a set but empty one would be written, so the two stay
    // distinct for a reader.
    if (d.EntryID) w.Field("entry_id", *d.EntryID);
    w.Key("timestamp");
    w.Time(d.Timestamp);
    w.Field("entry_type", d.EntryType);
    w.Field("payload_type", d.PayloadType);
    w.EndObject();
  }
  w.EndObject();
}

void AppendJson(std::string& out, const BatchIngestResponse& v) {
  JsonWriter w(out);
  w.BeginObject();
  WriteResponseHead(w, v.Status, v.Message, v.RequestID, v.Timestamp);
  // Unlike the single-record reply, an absent batch result is written as null.
  w.Key("data");
  if (!v.Data) {
    w.Null();
  } else {
    const auto& d = *v.Data;
    w.BeginObject();
    w.Field("success", d.Success);
    w.Field("total", d.Total);
    w.Field("succeeded", d.Succeeded);
    w.Field("failed", d.Failed);
    // The list appears only when something failed; the reader takes its absence as no failures.
    if (!d.Failures.empty()) {
      w.Key("failures");
      w.BeginArray();
      for (const auto& f : d.Failures) {
        w.BeginObject();
        w.Field("index", f.Index);
        w.Field("error", f.Error);
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndObject();
}

void AppendJson(std::string& out, const ErrorResponse& v) {
  JsonWriter w(out);
  w.BeginObject();
  w.Field("status", v.Status);
  w.Field("request_id", v.RequestID);
  w.Key("error");
  // The inner object is written even when code and message are empty. Details and RetryAfter
  // depend on being set, not on their value, so a retry_after of 0 is still sent.
  w.BeginObject();
  w.Field("code", v.Error.Code);
  w.Field("message", v.Error.Message);
  if (v.Error.Details) w.Field("details", *v.Error.Details);
  if (v.Error.RetryAfter) w.Field("retry_after", *v.Error.RetryAfter);
  w.EndObject();
  w.EndObject();
}

// ---- Readers ------------------------------------------------------------------

namespace {

// Slot i points at the member named by the i-th key, or is null when the object lacks it. The
// pointers lead into the parsed value and are good only while that value lives.
template <size_t N>
using Members = std::array<const json::value*, N>;

template <size_t N>
Result<Members<N>> Match(const json::value& v, const std::array<std::string_view, N>& names) {
  // get_object below requires an object, so other kinds are turned away first.
  if (!v.is_object()) {
    return Fail("expected a JSON object");
  }
  // Value-initialised, so a slot that finds no member stays null.
  Members<N> found{};
  platform::FindFields(v.get_object(), names, found);
  return found;
}

// Puts the field's name in front of the cause. Nested readers pass the inner key, so a bad `total`
// inside `data` is reported as field "total".
platform::Error FieldError(std::string_view key, const platform::Error& cause) {
  return platform::Wrap(fmt::format("field \"{}\"", key), cause);
}

// Field readers. A null member leaves the field as it was, as a missing
// member does; only LogEntry's reader is stricter (it refuses null texts and
// numbers, see ReadEntry).
Status ReadString(const json::value* m, std::string_view key, std::string& out) {
  if (m == nullptr || m->is_null()) return platform::Ok();
  // GetString is called here just for the error it makes about the wrong type; a real string is
  // copied directly below.
  if (!m->is_string()) return Fail(FieldError(key, platform::GetString(*m).error()));
  const auto& s = m->get_string();
  out.assign(s.data(), s.size());
  return platform::Ok();
}

Status ReadOptString(const json::value* m, std::string_view key, std::optional<std::string>& out) {
  if (m == nullptr || m->is_null()) return platform::Ok();
  // The optional is filled before the read because ReadString needs a string to write to. Missing
  // and null return earlier, so they do not set it.
  out.emplace();
  return ReadString(m, key, *out);
}

// `out` is assigned only after the conversion succeeded, so an error leaves the caller's value
// alone. The bool, time, bytes and map readers below do the same.
Status ReadInt(const json::value* m, std::string_view key, int64_t& out) {
  if (m == nullptr || m->is_null()) return platform::Ok();
  auto r = platform::GetStrictInt(*m);
  if (!r) return Fail(FieldError(key, r.error()));
  out = *r;
  return platform::Ok();
}

Status ReadBool(const json::value* m, std::string_view key, bool& out) {
  if (m == nullptr || m->is_null()) return platform::Ok();
  auto r = platform::GetBool(*m);
  if (!r) return Fail(FieldError(key, r.error()));
  out = *r;
  return platform::Ok();
}

Status ReadTime(const json::value* m, std::string_view key, Time& out) {
  if (m == nullptr || m->is_null()) return platform::Ok();
  auto r = platform::GetTime(*m);
  if (!r) return Fail(FieldError(key, r.error()));
  out = *r;
  return platform::Ok();
}

Status ReadBytes(const json::value* m, std::string_view key, std::vector<uint8_t>& out) {
  if (m == nullptr || m->is_null()) return platform::Ok();
  // The type is checked first because get_string requires a string. Text that is not valid Base64
  // is then reported under the same field.
  if (!m->is_string()) return Fail(FieldError(key, platform::GetString(*m).error()));
  auto r = platform::Base64Decode(m->get_string());
  if (!r) return Fail(FieldError(key, r.error()));
  out = std::move(*r);
  return platform::Ok();
}

Status ReadStringMap(const json::value* m, std::string_view key, std::map<std::string, std::string>& out) {
  if (m == nullptr || m->is_null()) return platform::Ok();
  auto r = platform::GetStringMap(*m);
  if (!r) return Fail(FieldError(key, r.error()));
  // Replaces the whole map instead of merging into it.
  out = std::move(*r);
  return platform::Ok();
}

// Evaluates `expr` once and leaves the enclosing function with its error if it failed. It fits
// functions returning Status as well as Result, since Fail converts to both. The do/while makes it
// one statement, so it needs a semicolon and can follow an if.
#define VEMBRIO_TRY(expr)                               \
  do {                                                  \
    if (auto s_ = (expr); !s_) return Fail(s_.error()); \
  } while (0)

// The order is a contract: ReadEntry uses these positions as m[0] to m[6], and PlainBatchReader
// has named constants for the same positions. Reordering the keys means changing both.
constexpr std::array<std::string_view, 7> kEntryKeys = {
    "payload", "entryType", "source", "logLevel", "timestamp", "payloadType", "metadata"};

// Entries arrive on every intake request: one walk over the members, strict
// types, and texts copied straight from the parsed value.
Status ReadEntry(const json::value& v, LogEntry& e) {
  // Missing members leave their fields as they were, so required ones are caught later by
  // Validate, not here. On an error `e` may be partly filled, and both callers drop it.
  auto found = Match(v, kEntryKeys);
  if (!found) return Fail(found.error());
  const auto& m = *found;
  // Unlike ReadString, this lets null reach the type check, so a null text is an error and not an
  // absent value.
  auto text = [](const json::value* mv, std::string_view key, std::string& out) -> Status {
    if (mv == nullptr) return platform::Ok();
    if (!mv->is_string()) return Fail(FieldError(key, platform::GetString(*mv).error()));
    const auto& s = mv->get_string();
    out.assign(s.data(), s.size());
    return platform::Ok();
  };
  auto number = [](const json::value* mv, std::string_view key, int64_t& out) -> Status {
    if (mv == nullptr) return platform::Ok();
    auto r = platform::GetStrictInt(*mv);
    if (!r) return Fail(FieldError(key, r.error()));
    out = *r;
    return platform::Ok();
  };
  VEMBRIO_TRY(text(m[0], kEntryKeys[0], e.Payload));
  VEMBRIO_TRY(number(m[1], kEntryKeys[1], e.EntryType));
  VEMBRIO_TRY(text(m[2], kEntryKeys[2], e.Source));
  VEMBRIO_TRY(number(m[3], kEntryKeys[3], e.LogLevel));
  if (m[4] != nullptr && !m[4]->is_null()) {
    // Read into a local first, so that a bad time does not leave the optional set.
    Time t;
    VEMBRIO_TRY(ReadTime(m[4], kEntryKeys[4], t));
    e.Timestamp = t;
  }
  VEMBRIO_TRY(text(m[5], kEntryKeys[5], e.PayloadType));
  if (m[6] != nullptr && !m[6]->is_null()) {
    // The type is checked before get_object; GetStringMap serves only to word the error.
    if (!m[6]->is_object()) {
      return Fail(FieldError(kEntryKeys[6], platform::GetStringMap(*m[6]).error()));
    }
    for (const auto& kv : m[6]->get_object()) {
      if (!kv.value().is_string()) {
        return Fail(FieldError(kEntryKeys[6], Errorf("value of key \"{}\": expected a string",
                                                     std::string_view(kv.key()))));
      }
      const auto& s = kv.value().get_string();
      e.Metadata.insert_or_assign(std::string(kv.key()), std::string(s.data(), s.size()));
    }
  }
  return platform::Ok();
}

}  // namespace

Result<LogEntry> LogEntryFromJson(const json::value& v) {
  LogEntry e;
  VEMBRIO_TRY(ReadEntry(v, e));
  return e;
}

Result<LogBatch> LogBatchFromJson(const json::value& v) {
  // A missing or null list gives an empty batch without an error.
  static constexpr std::array<std::string_view, 1> kKeys = {"entries"};
  auto found = Match(v, kKeys);
  if (!found) return Fail(found.error());
  LogBatch b;
  const json::value* entries = (*found)[0];
  if (entries == nullptr || entries->is_null()) return b;
  if (!entries->is_array()) {
    return Fail(FieldError("entries", Errorf("expected an array, got {}",
                                             entries->is_object() ? "object" : "another value")));
  }
  const auto& arr = entries->get_array();
  // All entries are made up front, so each is filled in place and none is moved while the list
  // grows.
  b.Entries.resize(arr.size());
  for (size_t i = 0; i < arr.size(); ++i) {
    // One bad entry refuses the whole batch. The position is added to the error, so a fault in the
    // second entry is reported under entries[1].
    if (auto s = ReadEntry(arr[i], b.Entries[i]); !s) {
      return Fail(platform::Wrap(fmt::format("entries[{}]", i), s.error()));
    }
  }
  return b;
}

// ---- Kept room for the intake's entries ---------------------------------------

namespace {

using MetadataNode = std::map<std::string, std::string>::node_type;

// One thread's kept entries, metadata nodes and lists, bounded by the bytes
// of room they hold. Per thread because the intake reads a request and seals
// it on one thread: no lock, and memory goes back to the allocator's arena
// of the thread that made it.
struct Spares {
  // Per thread, entries and nodes together may hold 1 MiB, and a single kept text 16 KiB. Lists
  // are not part of the byte count and are bounded by their number instead.
  static constexpr size_t kMaxBytes = 1 << 20;
  static constexpr size_t kMaxText = 16 * 1024;
  static constexpr size_t kMaxLists = 4;
  static constexpr size_t kNodeOverhead = 64;

  std::vector<LogEntry> entries;
  std::vector<MetadataNode> nodes;
  std::vector<std::vector<LogEntry>> lists;
  // Must equal the sum of Room over `entries` and `nodes`. It is unsigned, so taking off more than
  // was added would wrap around and block all further keeping.
  size_t bytes = 0;
  // The last time text read on this thread, and its reading.
  std::string timeText;
  // Belongs to timeText; the two change together, so that equal text can reuse this value.
  Time time;

  // Counts capacity, not size, because cleared strings have size 0 but still hold their buffers.
  static size_t Room(const LogEntry& e) {
    return sizeof(LogEntry) + e.Payload.capacity() + e.Source.capacity() + e.PayloadType.capacity();
  }
  // For example, a key and a value of capacity 15 each count as 64 + 15 + 15 = 94 bytes.
  static size_t Room(const MetadataNode& n) { return kNodeOverhead + n.key().capacity() + n.mapped().capacity(); }
  // Empties `s`, dropping its room when it is too large to keep.
  static void Clear(std::string& s) {
    // clear() keeps the buffer, while swapping with a temporary releases it. One very long payload
    // would otherwise tie up much of the thread's budget.
    if (s.capacity() > kMaxText) {
      std::string().swap(s);
    } else {
      s.clear();
    }
  }

  void Keep(MetadataNode&& n) {
    // Measured before the move, after which `n` no longer holds a node to measure. A node that is
    // refused stays with the caller's handle and is freed with it.
    const size_t room = Room(n);
    if (n.key().capacity() > kMaxText || n.mapped().capacity() > kMaxText || bytes + room > kMaxBytes) return;
    bytes += room;
    nodes.push_back(std::move(n));
  }
  MetadataNode TakeNode() {
    // A node handle can only be had by extracting from a map, so when none is kept one is made in
    // a temporary map and taken out.
    if (nodes.empty()) {
      std::map<std::string, std::string> one;
      one.try_emplace(std::string());
      return one.extract(one.begin());
    }
    // A reused node still carries its old key and value. Callers must assign both before it enters
    // a map.
    MetadataNode n = std::move(nodes.back());
    nodes.pop_back();
    bytes -= Room(n);
    return n;
  }
  // The entry's Metadata must be empty beforehand: it is neither cleared nor counted here, so old
  // pairs would turn up in the next entry that reuses the room. RecycleEntries strips it first.
  void Keep(LogEntry& e) {
    Clear(e.Payload);
    Clear(e.Source);
    Clear(e.PayloadType);
    e.EntryType = 0;
    e.LogLevel = 0;
    e.Timestamp.reset();
    const size_t room = Room(e);
    // When the budget is spent the entry is not taken, and the caller destroys it.
    if (bytes + room > kMaxBytes) return;
    bytes += room;
    entries.push_back(std::move(e));
  }
  // Appends a default entry, with kept room when there is some.
  void AddEntry(std::vector<LogEntry>& list) {
    if (entries.empty()) {
      list.emplace_back();
      return;
    }
    // The room is subtracted while the entry is still in place, since a moved-from string need not
    // report the same capacity.
    bytes -= Room(entries.back());
    list.push_back(std::move(entries.back()));
    entries.pop_back();
  }
  // The list comes back empty but with its old capacity, because RecycleEntries clears a list
  // before storing it.
  std::vector<LogEntry> TakeList() {
    if (lists.empty()) return {};
    std::vector<LogEntry> l = std::move(lists.back());
    lists.pop_back();
    return l;
  }
};

// Built on a thread's first call and destroyed when that thread ends. The store has no lock, so
// the reference must not be handed to another thread.
Spares& ThreadSpares() {
  thread_local Spares spares;
  return spares;
}

// insert_or_assign of the node's key and value; a node not taken goes back
// to the thread's store.
void PutNode(std::map<std::string, std::string>& m, MetadataNode&& n, Spares& spares) {
  // Writers send keys in ascending order, so each one goes in at the end
  // without a walk down the tree; a key out of order goes the long way.
  if (m.empty() || std::prev(m.end())->first < n.key()) {
    // The end hint makes this insert constant time on average. It is right only because the test
    // above showed the key to be greater than the last one.
    m.insert(m.end(), std::move(n));
    return;
  }
  // Finds the first key not less than the new one. With keys a and c in the map, b lands on c and
  // is inserted just before it.
  auto at = m.lower_bound(n.key());
  if (at != m.end() && at->first == n.key()) {
    // A repeated key takes the new value, so the last one wins. Swapping sends the old value's
    // buffer back to the store along with the spare node.
    at->second.swap(n.mapped());
    spares.Keep(std::move(n));
    return;
  }
  m.insert(at, std::move(n));
}

}  // namespace

// extract hands over the node without freeing it. The map ends up empty even when the store is
// full, because a node that is not kept is freed with its temporary handle.
void RecycleMetadata(std::map<std::string, std::string>& m) {
  auto& spares = ThreadSpares();
  while (!m.empty()) spares.Keep(m.extract(m.begin()));
}

void RecycleEntries(std::vector<LogEntry>& used) {
  auto& spares = ThreadSpares();
  // Metadata goes first, as Keep expects an entry without any.
  for (auto& e : used) {
    RecycleMetadata(e.Metadata);
    spares.Keep(e);
  }
  // Destroys the moved-from entries and those the store refused, so the list kept below is empty.
  used.clear();
  // A list without capacity is not worth one of the four places. When taken, `used` is left with
  // no room; otherwise it keeps its own for the caller.
  if (used.capacity() != 0 && spares.lists.size() < Spares::kMaxLists) spares.lists.push_back(std::exchange(used, {}));
}

// Sets one pair, replacing the value if the key is present, and reuses a kept node when there is
// one.
void PutMetadata(std::map<std::string, std::string>& m, std::string_view key, std::string_view value) {
  auto& spares = ThreadSpares();
  MetadataNode n = spares.TakeNode();
  n.key().assign(key);
  n.mapped().assign(value);
  PutNode(m, std::move(n), spares);
}

namespace {

// The events of a plain batch, in the order they may come; anything out of
// that order stops the reading.
class PlainBatchReader final : public platform::JsonEvents {
 public:
  // `reserve`: room to make for entries once the list begins.
  PlainBatchReader(LogBatch& out, size_t reserve, Spares& spares) : out_(out), reserve_(reserve), spares_(spares) {}
  // An empty list also counts as not finished, so {"entries":[]} is left to the general reader.
  bool Finished() const { return at_ == At::kEnd && !out_.Entries.empty(); }

  bool BeginObject() override {
    switch (at_) {
      case At::kStart:
        at_ = At::kTop;
        return true;
      case At::kList:
        // The new entry goes to the back of the list, and later events for this entry reach it
        // through back().
        spares_.AddEntry(out_.Entries);
        // Reset for each entry, since repeats are counted within one entry.
        seen_ = 0;
        at_ = At::kEntry;
        return true;
      case At::kEntryValue:
        // Metadata is the one field whose value may be an object.
        if (field_ != kMetadata) return false;
        at_ = At::kMetadata;
        return true;
      default:
        return false;
    }
  }
  bool EndObject() override {
    switch (at_) {
      case At::kTop:
        // An object that closes without a list is not a plain batch, although LogBatchFromJson
        // accepts it as an empty one.
        if (!has_list_) return false;
        at_ = At::kEnd;
        return true;
      case At::kEntry:
        at_ = At::kList;
        return true;
      case At::kMetadata:
        at_ = At::kEntry;
        return true;
      default:
        return false;
    }
  }
  bool BeginArray() override {
    if (at_ != At::kTopValue) return false;
    // A reused list that already has this much capacity is left as it is.
    out_.Entries.reserve(reserve_);
    at_ = At::kList;
    return true;
  }
  bool EndArray() override {
    if (at_ != At::kList) return false;
    at_ = At::kTop;
    return true;
  }
  bool Key(std::string_view key) override {
    if (at_ == At::kTop) {
      // Any other top-level member, or a second list, ends the quick path.
      if (key != "entries" || has_list_) return false;
      has_list_ = true;
      at_ = At::kTopValue;
      return true;
    }
    if (at_ == At::kMetadata) {
      // The key waits in the node that will later enter the map, so it is copied once.
      meta_ = spares_.TakeNode();
      meta_.key().assign(key);
      at_ = At::kMetadataValue;
      return true;
    }
    if (at_ != At::kEntry) return false;
    for (size_t i = 0; i < kEntryKeys.size(); ++i) {
      if (key != kEntryKeys[i]) continue;
      // Tests bit i, as the shift binds before the &. The first "source" (i = 2) sets bit value 4;
      // a second one in the same entry finds it and stops the reading.
      if (seen_ >> i & 1) return false;
      seen_ |= 1u << i;
      field_ = i;
      at_ = At::kEntryValue;
      return true;
    }
    return false;
  }
  bool String(std::string_view s) override {
    if (at_ == At::kMetadataValue) {
      meta_.mapped().assign(s);
      // Pairs go in as they arrive. PutNode deals with keys that are out of order or repeated, so
      // neither ends the quick path.
      PutNode(out_.Entries.back().Metadata, std::move(meta_), spares_);
      at_ = At::kMetadata;
      return true;
    }
    if (at_ != At::kEntryValue) return false;
    LogEntry& e = out_.Entries.back();
    // Set before the field is known to take text. That does no harm, because a mismatch returns
    // false and ends the reading.
    at_ = At::kEntry;
    switch (field_) {
      case kPayload:
        e.Payload.assign(s);
        return true;
      case kSource:
        e.Source.assign(s);
        return true;
      case kPayloadType:
        e.PayloadType.assign(s);
        return true;
      case kTimestamp: {
        // The entries of a batch often carry one time text; it is read once.
        if (s != spares_.timeText) {
          // Text and time are replaced only after a good parse, so a failed one leaves the earlier
          // pair in step.
          auto t = platform::ParseRFC3339(s);
          if (!t) return false;
          spares_.timeText.assign(s);
          spares_.time = *t;
        }
        e.Timestamp = spares_.time;
        return true;
      }
      default:
        return false;
    }
  }
  // Takes any integer for the two number fields; their ranges are left to Validate.
  bool Int(int64_t i) override {
    if (at_ != At::kEntryValue) return false;
    at_ = At::kEntry;
    if (field_ == kEntryType) {
      out_.Entries.back().EntryType = i;
      return true;
    }
    if (field_ == kLogLevel) {
      out_.Entries.back().LogLevel = i;
      return true;
    }
    return false;
  }
  bool Null() override {
    // A null time or metadata reads as absent; other nulls are refused by
    // the general reader.
    if (at_ != At::kEntryValue || (field_ != kTimestamp && field_ != kMetadata)) return false;
    // The field's bit in seen_ stays set, so a second timestamp or metadata after a null is still
    // a repeat.
    at_ = At::kEntry;
    return true;
  }
  bool OtherValue() override { return false; }

 private:
  // Indexes into kEntryKeys.
  static constexpr size_t kPayload = 0, kEntryType = 1, kSource = 2, kLogLevel = 3, kTimestamp = 4,
                          kPayloadType = 5, kMetadata = 6;
  // Names what may come next. {"entries":[{"payload":"p"}]} passes through kStart, kTop,
  // kTopValue, kList, kEntry, kEntryValue, kEntry, kList, kTop and kEnd.
  enum class At { kStart, kTop, kTopValue, kList, kEntry, kEntryValue, kMetadata, kMetadataValue, kEnd };

  // The batch and the store are borrowed, so both must outlive the reader.
  LogBatch& out_;
  const size_t reserve_;
  Spares& spares_;
  At at_ = At::kStart;
  bool has_list_ = false;
  uint32_t seen_ = 0;  // bit i: kEntryKeys[i] came in this entry
  size_t field_ = 0;
  MetadataNode meta_;  // the metadata key read, waiting for its value
};

}  // namespace

std::optional<LogBatch> ReadPlainLogBatch(std::string_view text) {
  // An empty result means "not a plain batch", not "invalid", and carries no error.
  // LogBatchFromJson on the parsed text gives the real verdict and the message.
  auto& spares = ThreadSpares();
  std::optional<LogBatch> b(std::in_place);
  b->Entries = spares.TakeList();
  // Room for entries of a few hundred bytes each, as plugins send them,
  // instead of a dozen moves of every entry while the list doubles.
  constexpr size_t kTypicalEntryBytes = 256, kMostReserved = 1024;
  // A text of 10,000 bytes reserves 10000 / 256 + 1 = 40 entries, and 1 MiB would give 4097 but is
  // held to 1024. It is an estimate, so a longer list still grows.
  PlainBatchReader reader(*b, std::min(text.size() / kTypicalEntryBytes + 1, kMostReserved), spares);
  if (!platform::ParseJsonEvents(text, reader) || !reader.Finished()) {
    // Entries read before the stop return to the store along with their list, so a failed attempt
    // does not lose the kept room.
    RecycleEntries(b->Entries);
    return std::nullopt;
  }
  return b;
}

// Lenient, unlike ReadEntry: null counts as missing for each member and leaves the field's initial
// value. Each m[i] belongs to kKeys[i], so the two must change together.
Result<LogPayload> LogPayloadFromJson(const json::value& v) {
  static constexpr std::array<std::string_view, 9> kKeys = {
      "version", "payload", "source", "hostname", "logLevel",
      "payloadType", "metadata", "timestamp", "entryType"};
  auto found = Match(v, kKeys);
  if (!found) return Fail(found.error());
  const auto& m = *found;
  LogPayload p;
  VEMBRIO_TRY(ReadString(m[0], kKeys[0], p.Version));
  VEMBRIO_TRY(ReadString(m[1], kKeys[1], p.Payload));
  VEMBRIO_TRY(ReadString(m[2], kKeys[2], p.Source));
  VEMBRIO_TRY(ReadString(m[3], kKeys[3], p.Hostname));
  VEMBRIO_TRY(ReadInt(m[4], kKeys[4], p.LogLevel));
  VEMBRIO_TRY(ReadString(m[5], kKeys[5], p.PayloadType));
  VEMBRIO_TRY(ReadStringMap(m[6], kKeys[6], p.Metadata));
  VEMBRIO_TRY(ReadTime(m[7], kKeys[7], p.Timestamp));
  VEMBRIO_TRY(ReadInt(m[8], kKeys[8], p.EntryType));
  return p;
}

// The member names use underscores here and must stay equal to those the envelope's AppendJson
// writes.
Result<LogEnvelope> LogEnvelopeFromJson(const json::value& v) {
  static constexpr std::array<std::string_view, 6> kKeys = {
      "timestamp", "entry_type", "payload_type", "payload", "nonce", "key_id"};
  auto found = Match(v, kKeys);
  if (!found) return Fail(found.error());
  const auto& m = *found;
  LogEnvelope e;
  VEMBRIO_TRY(ReadTime(m[0], kKeys[0], e.Timestamp));
  VEMBRIO_TRY(ReadInt(m[1], kKeys[1], e.EntryType));
  VEMBRIO_TRY(ReadInt(m[2], kKeys[2], e.PayloadType));
  VEMBRIO_TRY(ReadBytes(m[3], kKeys[3], e.Payload));
  VEMBRIO_TRY(ReadBytes(m[4], kKeys[4], e.Nonce));
  VEMBRIO_TRY(ReadString(m[5], kKeys[5], e.KeyID));
  return e;
}

namespace {

// `data` stays last: ReadResponseHead reads the first four, and both callers take the fifth by
// index 4.
constexpr std::array<std::string_view, 5> kResponseKeys = {"status", "message", "request_id", "timestamp",
                                                           "data"};

// Fills the fields both replies share and returns the found members, because what `data` holds
// differs between them. The pointers still lead into `v`.
template <class R>
Result<Members<5>> ReadResponseHead(const json::value& v, R& r) {
  auto found = Match(v, kResponseKeys);
  if (!found) return Fail(found.error());
  const auto& m = *found;
  VEMBRIO_TRY(ReadString(m[0], kResponseKeys[0], r.Status));
  VEMBRIO_TRY(ReadString(m[1], kResponseKeys[1], r.Message));
  VEMBRIO_TRY(ReadString(m[2], kResponseKeys[2], r.RequestID));
  VEMBRIO_TRY(ReadTime(m[3], kResponseKeys[3], r.Timestamp));
  return found;
}

}  // namespace

Result<IngestResponse> IngestResponseFromJson(const json::value& v) {
  IngestResponse r;
  auto head = ReadResponseHead(v, r);
  if (!head) return Fail(head.error());
  const json::value* data = (*head)[4];
  // The reply is complete without `data`, and Data stays unset.
  if (data == nullptr || data->is_null()) return r;
  static constexpr std::array<std::string_view, 5> kKeys = {"success", "entry_id", "timestamp", "entry_type",
                                                            "payload_type"};
  auto found = Match(*data, kKeys);
  if (!found) return Fail(FieldError("data", found.error()));
  const auto& m = *found;
  // Filled as a local and moved in at the end, so Data is set only once all its members were read.
  IngestResponseData d;
  VEMBRIO_TRY(ReadBool(m[0], kKeys[0], d.Success));
  VEMBRIO_TRY(ReadOptString(m[1], kKeys[1], d.EntryID));
  VEMBRIO_TRY(ReadTime(m[2], kKeys[2], d.Timestamp));
  VEMBRIO_TRY(ReadInt(m[3], kKeys[3], d.EntryType));
  VEMBRIO_TRY(ReadInt(m[4], kKeys[4], d.PayloadType));
  r.Data = std::move(d);
  return r;
}

Result<BatchIngestResponse> BatchIngestResponseFromJson(const json::value& v) {
  BatchIngestResponse r;
  auto head = ReadResponseHead(v, r);
  if (!head) return Fail(head.error());
  const json::value* data = (*head)[4];
  // Null is what the batch writer sends for a reply without a result, so it reads back as unset
  // Data.
  if (data == nullptr || data->is_null()) return r;
  static constexpr std::array<std::string_view, 5> kKeys = {"success", "total", "succeeded", "failed",
                                                            "failures"};
  auto found = Match(*data, kKeys);
  if (!found) return Fail(FieldError("data", found.error()));
  const auto& m = *found;
  BatchIngestResponseData d;
  VEMBRIO_TRY(ReadBool(m[0], kKeys[0], d.Success));
  VEMBRIO_TRY(ReadInt(m[1], kKeys[1], d.Total));
  VEMBRIO_TRY(ReadInt(m[2], kKeys[2], d.Succeeded));
  VEMBRIO_TRY(ReadInt(m[3], kKeys[3], d.Failed));
  if (m[4] != nullptr && !m[4]->is_null()) {
    if (!m[4]->is_array()) return Fail(FieldError(kKeys[4], platform::Error("expected an array")));
    static constexpr std::array<std::string_view, 2> kFailureKeys = {"index", "error"};
    // An item that is not an object, or has a wrong type inside, refuses the whole reply instead
    // of being skipped.
    for (const auto& item : m[4]->get_array()) {
      auto f = Match(item, kFailureKeys);
      if (!f) return Fail(FieldError(kKeys[4], f.error()));
      BatchFailure failure;
      VEMBRIO_TRY(ReadInt((*f)[0], kFailureKeys[0], failure.Index));
      VEMBRIO_TRY(ReadString((*f)[1], kFailureKeys[1], failure.Error));
      d.Failures.push_back(std::move(failure));
    }
  }
  r.Data = std::move(d);
  return r;
}

Result<ErrorResponse> ErrorResponseFromJson(const json::value& v) {
  static constexpr std::array<std::string_view, 3> kKeys = {"status", "request_id", "error"};
  auto found = Match(v, kKeys);
  if (!found) return Fail(found.error());
  const auto& m = *found;
  ErrorResponse r;
  VEMBRIO_TRY(ReadString(m[0], kKeys[0], r.Status));
  VEMBRIO_TRY(ReadString(m[1], kKeys[1], r.RequestID));
  // Without an error object the reply is still accepted, with Error at its initial values.
  if (m[2] != nullptr && !m[2]->is_null()) {
    static constexpr std::array<std::string_view, 4> kDetailKeys = {"code", "message", "details",
                                                                    "retry_after"};
    auto d = Match(*m[2], kDetailKeys);
    if (!d) return Fail(FieldError(kKeys[2], d.error()));
    VEMBRIO_TRY(ReadString((*d)[0], kDetailKeys[0], r.Error.Code));
    VEMBRIO_TRY(ReadString((*d)[1], kDetailKeys[1], r.Error.Message));
    VEMBRIO_TRY(ReadOptString((*d)[2], kDetailKeys[2], r.Error.Details));
    if (const auto* ra = (*d)[3]; ra != nullptr && !ra->is_null()) {
      // ReadInt writes to a plain integer, so the optional is set from this local afterwards. A
      // retry_after of 0 is stored as 0, while null or no member leaves it unset.
      int64_t n = 0;
      VEMBRIO_TRY(ReadInt(ra, kDetailKeys[3], n));
      r.Error.RetryAfter = n;
    }
  }
  return r;
}

}  // namespace vembrio::models
