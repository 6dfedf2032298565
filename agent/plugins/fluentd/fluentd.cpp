#include "agent/plugins/fluentd/fluentd.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <charconv>
#include <limits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agent/shared/platform/raw_json.hpp"
#include "agent/shared/platform/json.hpp"
#include "agent/shared/platform/lines.hpp"
#include "agent/shared/platform/log.hpp"

namespace vembrio::plugins::fluentd {

using platform::Fail;
using platform::RawKind;
using platform::RawValue;
using platform::Result;

namespace {

// An entry's time must be writable in RFC 3339: the years 0001 to 9999.
constexpr int64_t kMinSeconds = platform::UnixSeconds(platform::Time{});
constexpr int64_t kMaxSeconds = platform::UnixSeconds(platform::MaxTime());

std::string_view KindName(RawKind k) {
  switch (k) {
    case RawKind::kNull: return "null";
    case RawKind::kBool: return "a boolean";
    case RawKind::kNumber: return "a number";
    case RawKind::kString: return "a text";
    case RawKind::kArray: return "an array";
    case RawKind::kObject: return "an object";
  }
  return "a value";
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The JSON number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || !IsDigit(s[i])) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  return i == s.size();
}

// A correctly rounded double of a whole text; nullopt when the text is not
// entirely a number. Overflow gives an infinity, underflow zero.
std::optional<double> ParseDouble(std::string_view text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  const std::string copy(text);  // strtod needs a terminated text
  char* end = nullptr;
  const double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return v;
}

// Writes a record value as this system's JSON: keys sorted at every depth
// (the last of duplicate keys wins), numbers carried as 64-bit reals.
platform::Status WriteValue(platform::JsonWriter& w, const RawValue& v) {
  switch (v.kind) {
    case RawKind::kNull:
      w.Null();
      return platform::Ok();
    case RawKind::kBool:
      w.Bool(v.text == "true");
      return platform::Ok();
    case RawKind::kNumber: {
      auto d = ParseDouble(v.text);
      if (!d || !std::isfinite(*d)) return Fail(platform::Errorf("number {} is out of range", v.text));
      w.Double(*d);
      return platform::Ok();
    }
    case RawKind::kString: {
      auto s = platform::ReadString(v);
      if (!s) return Fail(s.error());
      w.String(*s);
      return platform::Ok();
    }
    case RawKind::kArray:
      w.BeginArray();
      for (const RawValue& item : platform::Items(v)) {
        if (auto st = WriteValue(w, item); !st) return st;
      }
      w.EndArray();
      return platform::Ok();
    case RawKind::kObject: {
      std::map<std::string, RawValue> sorted;
      for (auto& m : platform::Members(v)) sorted.insert_or_assign(std::move(m.key), m.value);
      w.BeginObject();
      for (const auto& [k, item] : sorted) {
        w.Key(k);
        if (auto st = WriteValue(w, item); !st) return st;
      }
      w.EndObject();
      return platform::Ok();
    }
  }
  return platform::Ok();
}

void WriteOut(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

pluginsdk::LogEntry BaseEntry(const pluginsdk::PluginConfig& config, platform::Time t) {
  return pluginsdk::NewLogEntry("")
      .WithType(pluginsdk::TypeLog)
      .WithSource(config.Source)
      .WithPayloadType("generic_json")
      .WithTimestamp(t);
}

}  // namespace

pluginsdk::PluginInfo Info() { return {std::string(kProgram), std::string(kPluginName), std::string(kTitle)}; }

void DefineOptions(platform::OptionSet& set, Options& opts) {
  set.String("listen", &opts.listen, "TCP address to listen on");
}

void ApplyPluginKeys(const pluginsdk::PluginConfig& config, Options& opts) {
  if (const auto* v = config.Plugin.if_contains("listen"); v != nullptr && v->is_string()) {
    opts.listen = std::string(v->get_string());
  }
}

std::string HelpText(const pluginsdk::Frame& frame) {
  return frame.HelpHeader() +
         "\nDESCRIPTION:\n"
         "    Accepts log records over TCP as newline-delimited JSON, one object per\n"
         "    line with \"tag\", \"time\" (seconds since the Unix epoch) and \"record\",\n"
         "    and forwards each line to the agent as one log entry. A line that is\n"
         "    not such an object is forwarded as it came.\n"
         "\nEXAMPLE INPUT LINE:\n"
         "    {\"tag\":\"app.web\",\"time\":1700000000,\"record\":{\"message\":\"hello\"}}\n";
}

std::string BannerLines(const Options& opts) { return fmt::format("TCP listen: {}\n", opts.listen); }

Result<fluentMessage> decodeFluentMessage(std::string_view line) {
  auto doc = platform::ParseRaw(line);
  if (!doc) return Fail(doc.error());
  fluentMessage m;
  if (doc->kind == RawKind::kNull) return m;
  if (doc->kind != RawKind::kObject) return Fail(platform::Errorf("expected an object, got {}", KindName(doc->kind)));
  const auto members = platform::Members(*doc);

  if (const RawValue* v = platform::FindMember(members, "tag"); v != nullptr) {
    if (v->kind != RawKind::kNull && v->kind != RawKind::kString) {
      return Fail(platform::Errorf("tag: expected a text, got {}", KindName(v->kind)));
    }
    auto s = platform::ReadString(*v);
    if (!s) return Fail(platform::Wrap("tag", s.error()));
    m.Tag = std::move(*s);
  }

  if (const RawValue* v = platform::FindMember(members, "time"); v != nullptr) {
    if (v->kind == RawKind::kNumber) {
      m.Time = std::string(v->text);
    } else if (v->kind == RawKind::kString) {
      auto s = platform::ReadString(*v);
      if (!s) return Fail(platform::Wrap("time", s.error()));
      if (!IsJsonNumber(*s)) return Fail(platform::Errorf("time: invalid number literal {}", v->text));
      m.Time = std::move(*s);
    } else if (v->kind != RawKind::kNull) {
      return Fail(platform::Errorf("time: expected a number, got {}", KindName(v->kind)));
    }
  }

  if (const RawValue* v = platform::FindMember(members, "record"); v != nullptr) {
    if (v->kind == RawKind::kObject) {
      std::string out;
      platform::JsonWriter w(out);
      if (auto st = WriteValue(w, *v); !st) return Fail(platform::Wrap("record", st.error()));
      m.Record = std::move(out);
    } else if (v->kind != RawKind::kNull) {
      return Fail(platform::Errorf("record: expected an object, got {}", KindName(v->kind)));
    }
  }
  return m;
}

std::optional<platform::Time> fluentTime(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t whole = 0;
  const char* end = text.data() + text.size();
  if (auto [ptr, ec] = std::from_chars(text.data(), end, whole); ec == std::errc() && ptr == end) {
    if (whole > kMaxSeconds || whole < kMinSeconds) return std::nullopt;
    return platform::FromUnixSeconds(whole);
  }
  // Seconds with a plain decimal fraction keep the digits written (up to the
  // nanosecond); a double would turn .817 into .816999912.
  if (auto dot = text.find('.'); dot != std::string_view::npos && dot + 1 < text.size()) {
    const std::string_view int_part = text.substr(0, dot);
    const std::string_view frac = text.substr(dot + 1);
    const bool negative = int_part.starts_with('-');
    const std::string_view digits = negative ? int_part.substr(1) : int_part;
    auto all_digits = [](std::string_view d) {
      return !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (all_digits(digits) && all_digits(frac)) {
      int64_t secs = 0;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
      if (ec != std::errc() || (negative ? -secs < kMinSeconds : secs > kMaxSeconds)) return std::nullopt;
      int64_t nanos = 0;
      for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < frac.size() ? frac[i] - '0' : 0);
      const platform::Time t = negative ? platform::Time::FromUnix(-secs, -nanos) : platform::Time::FromUnix(secs, nanos);
      if (t < platform::Time{} || t > platform::MaxTime()) return std::nullopt;
      return t;
    }
  }
  auto f = ParseDouble(text);
  if (!f || !std::isfinite(*f)) return std::nullopt;
  const double secs = std::trunc(*f);
  // Checked before the conversion: a real beyond the 64-bit range has no
  // defined whole-number value, and beyond this bound no entry time either.
  if (secs > static_cast<double>(kMaxSeconds) || secs < static_cast<double>(kMinSeconds) - 1) return std::nullopt;
  const platform::Time t =
      platform::Time::FromUnix(static_cast<int64_t>(secs), static_cast<int64_t>((*f - secs) * 1e9));
  if (t < platform::Time{}) return std::nullopt;
  return t;
}

pluginsdk::LogEntry decodedEntry(const fluentMessage& m, std::string_view remote_addr,
                                 const pluginsdk::PluginConfig& config) {
  // Built without the payload: every builder step copies the record.
  pluginsdk::LogEntry e = BaseEntry(config, fluentTime(m.Time).value_or(platform::Now()))
                              .WithMetadata("tag", m.Tag)
                              .WithMetadata("remote_addr", std::string(remote_addr));
  for (const auto& [k, v] : config.Logging.Labels) e = e.WithMetadata(k, v);
  e.Payload = m.Record.value_or("null");
  return e;
}

pluginsdk::LogEntry undecodedEntry(std::string_view line, std::string_view remote_addr,
                                   const pluginsdk::PluginConfig& config) {
  pluginsdk::LogEntry e = BaseEntry(config, platform::Now()).WithMetadata("remote_addr", std::string(remote_addr));
  for (const auto& [k, v] : config.Logging.Labels) e = e.WithMetadata(k, v);
  e.Payload = std::string(line);
  return e;
}

namespace {

// Sends one read's entries; while the agent cannot take them the connection
// is not read any further (TCP then holds the sender back), and only what
// was not taken goes again. False when the shutdown came first.
bool SendHeld(std::vector<pluginsdk::LogEntry>& entries, pluginsdk::AgentSender& sender,
              const std::atomic<bool>& shutdown) {
  auto wait = std::chrono::milliseconds(50);
  bool told = false;
  while (!entries.empty()) {
    auto report = sender.Send(entries);
    for (const auto& [index, reason] : report.refused) platform::log::Printf("Failed to send entry: {}", reason);
    if (!report.unavailable) return true;
    if (!told) {
      platform::log::Printf("Failed to send entry: {}; holding the connection until the agent takes it",
                            *report.unavailable);
      told = true;
    }
    std::vector<pluginsdk::LogEntry> rest;
    for (size_t i : report.UnsentItems(entries.size())) rest.push_back(std::move(entries[i]));
    entries = std::move(rest);
    for (auto slept = std::chrono::milliseconds(0); slept < wait; slept += std::chrono::milliseconds(10)) {
      if (shutdown) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    wait = std::min<std::chrono::milliseconds>(wait * 2, std::chrono::seconds(1));
  }
  return true;
}

}  // namespace

void handleFluentdConnection(platform::Conn& conn, pluginsdk::AgentSender& sender,
                             const pluginsdk::PluginConfig& config, const std::atomic<bool>& shutdown) {
  const std::string addr = conn.RemoteAddr();
  const bool verbose = config.Logging.Verbose;
  if (verbose) WriteOut(fmt::format("New connection from {}\n", addr));

  auto reader = platform::LineReader::ForConn(conn, kMaxLine);
  uint64_t count = 0;
  std::vector<pluginsdk::LogEntry> entries;
  bool open = true;
  while (open) {
    // The lines of one read (those already buffered after the first) go to
    // the agent as one request.
    entries.clear();
    do {
      auto next = reader.Next(platform::kNoDeadline);
      if (!next) {
        if (!shutdown) platform::log::Printf("Scanner error from {}: {}", addr, next.error());
        open = false;
        break;
      }
      if (next->kind == platform::LineReader::Kind::kEof) {
        open = false;
        break;
      }
      if (next->kind == platform::LineReader::Kind::kTooLong) {
        if (!shutdown) {
          platform::log::Printf("Scanner error from {}: line longer than {} bytes with its line feed", addr,
                                kMaxLine + 1);
        }
        open = false;
        break;
      }
      if (shutdown) return;
      const std::string_view line = next->text;
      if (line.empty()) continue;

      auto m = decodeFluentMessage(line);
      ++count;
      if (!m) {
        if (verbose) platform::log::Printf("Failed to parse JSON from {}: {}", addr, m.error());
        entries.push_back(undecodedEntry(line, addr, config));
      } else {
        entries.push_back(decodedEntry(*m, addr, config));
        if (verbose && count % 100 == 0) WriteOut(fmt::format("Processed {} messages from {}\n", count, addr));
      }
    } while (entries.size() < kLinesPerRequest && reader.Buffered().find('\n') != std::string_view::npos);
    if (!SendHeld(entries, sender, shutdown)) return;
  }
  if (verbose) WriteOut(fmt::format("Connection closed from {} ({} messages processed)\n", addr, count));
}

Receiver::Receiver(pluginsdk::AgentSender& sender, pluginsdk::PluginConfig config)
    : sender_(sender), config_(std::move(config)) {}

Receiver::~Receiver() {
  Shutdown();
  std::unique_lock l(mu_);
  all_done_.wait(l, [this] { return open_.empty(); });
  l.unlock();
  reapFinished();
}

platform::Status Receiver::Listen(std::string_view address) {
  auto l = platform::Listener::ListenTCP(address);
  if (!l) return Fail(l.error());
  listener_ = std::move(*l);
  port_ = listener_.Port();
  return platform::Ok();
}

void Receiver::Serve() {
  while (!shutdown_) {
    auto conn = listener_.Accept(platform::kNoDeadline);
    reapFinished();
    if (!conn) {
      if (shutdown_) break;
      platform::log::Printf("Accept error: {}", conn.error());
      // Running out of descriptors fails every accept at once; a short
      // pause keeps that from becoming a busy loop that floods the log.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    startTask(std::move(*conn));
  }
  {
    std::unique_lock l(mu_);
    all_done_.wait(l, [this] { return open_.empty(); });
    // Under the lock: a Shutdown still on its way must not meet a
    // descriptor that is being closed.
    (void)listener_.Close();
  }
  reapFinished();
}

void Receiver::Shutdown() {
  shutdown_ = true;
  std::lock_guard g(mu_);
  listener_.Shutdown();
  for (auto& [id, task] : open_) task->conn.Shutdown();
}

size_t Receiver::OpenConnections() const {
  std::lock_guard g(mu_);
  return open_.size();
}

void Receiver::startTask(platform::Conn conn) {
  std::lock_guard g(mu_);
  const uint64_t id = next_id_++;
  auto task = std::make_unique<connTask>();
  task->conn = std::move(conn);
  connTask* t = task.get();
  open_.emplace(id, std::move(task));
  // A connection accepted while the shutdown runs may have missed its sweep.
  if (shutdown_) t->conn.Shutdown();
  // Started under the lock: the task's own removal needs it, so it cannot
  // finish before it is in the set.
  t->thread = std::jthread([this, t, id] {
    handleFluentdConnection(t->conn, sender_, config_, shutdown_);
    finishTask(id);
  });
}

void Receiver::finishTask(uint64_t id) {
  std::lock_guard g(mu_);
  auto it = open_.find(id);
  if (it == open_.end()) return;
  // Closed under the lock so that Shutdown never meets a closing descriptor.
  (void)it->second->conn.Close();
  done_.push_back(std::move(it->second));
  open_.erase(it);
  all_done_.notify_all();
}

void Receiver::reapFinished() {
  std::vector<std::unique_ptr<connTask>> finished;
  {
    std::lock_guard g(mu_);
    finished.swap(done_);
  }
  // Each task has left its body; joining only waits for its last return.
  for (auto& t : finished) t->thread.join();
}

}  // namespace vembrio::plugins::fluentd
