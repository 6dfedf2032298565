#include "agent/plugins/fluentd/fluentd.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <limits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "agent/shared/platform/raw_json.hpp"
#include "agent/shared/platform/json.hpp"
#include "agent/shared/platform/log.hpp"
#include "agent/shared/platform/net.hpp"
#include "agent/shared/pluginsdk/receiver.hpp"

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
  set.Int("max-connections", &opts.max_connections,
          "Connections served at once; more wait in the listen backlog");
  set.Duration("idle-timeout", &opts.idle_timeout, "A connection that sends nothing for this long is closed");
}

void ApplyPluginKeys(const pluginsdk::PluginConfig& config, Options& opts) {
  pluginsdk::ApplyListenKey(config, opts.listen);
  if (const auto* v = config.Plugin.if_contains("max_connections"); v != nullptr && v->is_int64()) {
    opts.max_connections = v->get_int64();
  }
  if (const auto* v = config.Plugin.if_contains("idle_timeout"); v != nullptr && v->is_string()) {
    if (auto d = platform::ParseDuration(v->get_string()); d) opts.idle_timeout = *d;
  }
}

platform::Status CheckOptions(const Options& opts) {
  if (opts.max_connections <= 0) {
    return Fail(platform::Errorf("invalid max connections {}: it must be positive", opts.max_connections));
  }
  if (opts.idle_timeout <= platform::Duration()) {
    return Fail(platform::Errorf("invalid idle timeout {}: it must be positive", opts.idle_timeout));
  }
  return platform::Ok();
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
  e = e.WithLabels(config.Logging.Labels);
  e.Payload = m.Record.value_or("null");
  return e;
}

pluginsdk::LogEntry undecodedEntry(std::string_view line, std::string_view remote_addr,
                                   const pluginsdk::PluginConfig& config) {
  pluginsdk::LogEntry e = BaseEntry(config, platform::Now()).WithMetadata("remote_addr", std::string(remote_addr));
  e = e.WithLabels(config.Logging.Labels);
  e.Payload = std::string(line);
  return e;
}

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// What one loop turn reads at most; shared by every connection, since only
// the loop thread reads, so an idle connection needs no buffer of its own.
constexpr size_t kReadChunk = 64u << 10;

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

struct Receiver::Impl {
  class Connection;

  Impl(pluginsdk::AgentSender& s, pluginsdk::PluginConfig c, ReceiverOptions o)
      : sender(s), config(std::move(c)), opts(o), senders(static_cast<size_t>(std::max(1, o.send_threads))) {}

  pluginsdk::AgentSender& sender;
  const pluginsdk::PluginConfig config;
  const ReceiverOptions opts;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer accept_retry{ioc};
  asio::steady_timer sweep{ioc};
  asio::thread_pool senders;
  std::atomic<bool> shutdown{false};
  std::atomic<size_t> open{0};
  int port = 0;
  // Loop thread only.
  bool accepting = false;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> conns;
  std::vector<char> scratch = std::vector<char>(kReadChunk);

  void Accept();
  void Sweep();
  void StopAll();
  void Ended(Connection* c);
};

// One client connection; every member but `count` is touched on the loop
// thread only, and `count` by the one send in flight, handed over by posts.
class Receiver::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl& r, tcp::socket sock)
      : r_(r), sock_(std::move(sock)), addr_(platform::PeerAddress(sock_.native_handle())), last_(Clock::now()) {}

  void Start() {
    if (r_.config.Logging.Verbose) WriteOut(fmt::format("New connection from {}\n", addr_));
    WaitRead();
  }

  // Closes the socket; the pending wait then ends the connection. A send in
  // flight ends it when it returns.
  void Close() {
    boost::system::error_code ec;
    sock_.close(ec);
  }

  bool IdleSince(Clock::time_point t) const { return !sending_ && last_ < t; }

 private:
  void WaitRead() {
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
      self->OnReadable(ec);
    });
  }

  void OnReadable(boost::system::error_code ec) {
    if (ec || r_.shutdown) return Finish();
    const size_t n = sock_.read_some(asio::buffer(r_.scratch), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return WaitRead();
    const bool eof = ec == asio::error::eof;
    if (ec && !eof) {
      platform::log::Printf("Scanner error from {}: {}", addr_, ec.message());
      return Finish();
    }
    last_ = Clock::now();
    pending_.append(r_.scratch.data(), n);
    Process(eof);
  }

  // Hands the next lines (up to kLinesPerRequest; at the end of input the
  // text after the last line feed too) to a sender thread, and reads on
  // once they are taken. A line over kMaxLine ends the connection after
  // the lines before it.
  void Process(bool eof) {
    std::vector<std::string> lines;
    bool too_long = false;
    size_t pos = 0;
    while (lines.size() < kLinesPerRequest) {
      const size_t nl = pending_.find('\n', pos);
      if (nl == std::string::npos) {
        if (pending_.size() - pos > kMaxLine) {
          too_long = true;
        } else if (eof && pos < pending_.size()) {
          lines.push_back(pending_.substr(pos));
          pos = pending_.size();
        }
        break;
      }
      if (nl - pos > kMaxLine) {
        too_long = true;
        break;
      }
      std::string_view line(pending_.data() + pos, nl - pos);
      if (line.ends_with('\r')) line.remove_suffix(1);
      pos = nl + 1;
      if (!line.empty()) lines.emplace_back(line);
    }
    if (too_long) {
      if (!r_.shutdown) {
        platform::log::Printf("Scanner error from {}: line longer than {} bytes with its line feed", addr_,
                              kMaxLine + 1);
      }
      pos = pending_.size();
    }
    pending_.erase(0, pos);
    // An idle connection keeps no buffer.
    if (pending_.empty()) std::string().swap(pending_);
    const bool more = !too_long && (pending_.find('\n') != std::string::npos || (eof && !pending_.empty()));
    const bool done = too_long || (eof && !more);
    if (lines.empty()) {
      if (done) return Finish();
      return WaitRead();
    }
    sending_ = true;
    asio::post(r_.senders, [self = shared_from_this(), lines = std::move(lines), done, more, eof,
                            work = asio::make_work_guard(r_.ioc)]() mutable {
      const bool went = self->Deliver(lines);
      asio::post(self->r_.ioc, [self, went, done, more, eof] {
        self->sending_ = false;
        self->last_ = Clock::now();
        if (!went || done || self->r_.shutdown || !self->sock_.is_open()) return self->Finish();
        if (more) return self->Process(eof);
        self->WaitRead();
      });
    });
  }

  // Sender thread: decodes the lines and sends them; false when the
  // shutdown came first.
  bool Deliver(const std::vector<std::string>& lines) {
    const bool verbose = r_.config.Logging.Verbose;
    std::vector<pluginsdk::LogEntry> entries;
    entries.reserve(lines.size());
    for (const auto& line : lines) {
      if (r_.shutdown) return false;
      auto m = decodeFluentMessage(line);
      ++count_;
      if (!m) {
        if (verbose) platform::log::Printf("Failed to parse JSON from {}: {}", addr_, m.error());
        entries.push_back(undecodedEntry(line, addr_, r_.config));
      } else {
        entries.push_back(decodedEntry(*m, addr_, r_.config));
        if (verbose && count_ % 100 == 0) WriteOut(fmt::format("Processed {} messages from {}\n", count_, addr_));
      }
    }
    return SendHeld(entries, r_.sender, r_.shutdown);
  }

  void Finish() {
    if (finished_) return;
    finished_ = true;
    Close();
    if (r_.config.Logging.Verbose) {
      WriteOut(fmt::format("Connection closed from {} ({} messages processed)\n", addr_, count_));
    }
    r_.Ended(this);
  }

  Impl& r_;
  tcp::socket sock_;
  const std::string addr_;
  std::string pending_;  // read, not yet handed to a sender
  Clock::time_point last_;
  uint64_t count_ = 0;
  bool sending_ = false;
  bool finished_ = false;
};

void Receiver::Impl::Accept() {
  // Past the limit the listen backlog holds new clients until one ends.
  if (shutdown || accepting || conns.size() >= opts.max_connections) return;
  accepting = true;
  acceptor.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
    accepting = false;
    if (shutdown || ec == asio::error::operation_aborted) return;
    if (ec) {
      platform::log::Printf("Accept error: {}", ec.message());
      // Running out of descriptors fails every accept at once; a short
      // pause keeps that from becoming a busy loop that floods the log.
      accept_retry.expires_after(std::chrono::milliseconds(50));
      accept_retry.async_wait([this](boost::system::error_code wec) {
        if (!wec) Accept();
      });
      return;
    }
    boost::system::error_code opt_ec;
    sock.non_blocking(true, opt_ec);
    auto c = std::make_shared<Connection>(*this, std::move(sock));
    conns.emplace(c.get(), c);
    open = conns.size();
    c->Start();
    Accept();
  });
}

void Receiver::Impl::Sweep() {
  // A tenth of the time-out, so a connection lives at most 10% past it,
  // and at least every second so a long time-out still sweeps.
  const auto period = std::clamp<Clock::duration>(opts.idle_timeout.Chrono() / 10, std::chrono::milliseconds(10),
                                                  std::chrono::seconds(1));
  sweep.expires_after(period);
  sweep.async_wait([this](boost::system::error_code ec) {
    if (ec || shutdown) return;
    const auto before = Clock::now() - opts.idle_timeout.Chrono();
    std::vector<std::shared_ptr<Connection>> idle;
    for (auto& [p, c] : conns) {
      if (c->IdleSince(before)) idle.push_back(c);
    }
    for (auto& c : idle) c->Close();
    Sweep();
  });
}

void Receiver::Impl::StopAll() {
  boost::system::error_code ec;
  acceptor.close(ec);
  accept_retry.cancel();
  sweep.cancel();
  std::vector<std::shared_ptr<Connection>> all;
  for (auto& [p, c] : conns) all.push_back(c);
  for (auto& c : all) c->Close();
}

void Receiver::Impl::Ended(Connection* c) {
  conns.erase(c);
  open = conns.size();
  Accept();
}

Receiver::Receiver(pluginsdk::AgentSender& sender, pluginsdk::PluginConfig config, ReceiverOptions options)
    : impl_(std::make_unique<Impl>(sender, std::move(config), options)) {}

Receiver::~Receiver() {
  Shutdown();
  impl_->senders.join();
}

platform::Status Receiver::Listen(std::string_view address) {
  auto l = platform::Listener::ListenTCP(address);
  if (!l) return Fail(l.error());
  // The platform binds as every program here does (address forms, reuse);
  // the loop takes over a copy of the descriptor.
  platform::Fd fd(::dup(l->Fd()));
  if (!fd) return Fail(platform::Errorf("listen tcp {}: dup: {}", address, std::strerror(errno)));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len);
  boost::system::error_code ec;
  impl_->acceptor.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.Get(), ec);
  if (ec) return Fail(platform::Errorf("listen tcp {}: {}", address, ec.message()));
  (void)fd.Release();
  impl_->port = l->Port();
  return platform::Ok();
}

int Receiver::Port() const { return impl_->port; }

void Receiver::Serve() {
  auto& im = *impl_;
  if (!im.acceptor.is_open()) return;
  asio::post(im.ioc, [&im] {
    im.Accept();
    im.Sweep();
  });
  // Returns once the shutdown has closed the acceptor and every
  // connection, and no send is in flight.
  im.ioc.run();
  im.senders.join();
}

void Receiver::Shutdown() {
  auto& im = *impl_;
  if (im.shutdown.exchange(true)) return;
  asio::post(im.ioc, [&im] { im.StopAll(); });
}

size_t Receiver::OpenConnections() const { return impl_->open; }

}  // namespace vembrio::plugins::fluentd
