/*
 * Sends log entries to the agent as JSON lines over a unix socket and turns each reply line into a
 * Status. The send methods build one request line and hand it to sendWithRetry, which connects if
 * needed, exchanges the line for a reply through sendData, and reconnects after a transport
 * failure. A refusal by the agent is not retried here: it returns as an error holding the agent's
 * code and text, which RefusalOf sorts for the caller. mu_ guards the connection and its reader
 * and is held for a whole exchange, while retired_ ends further sending.
 */
#include "agent/shared/pluginsdk/client.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/json.hpp>

#include "agent/shared/platform/json.hpp"

namespace vembrio::pluginsdk {

using platform::Error;
using platform::Errorf;
using platform::Fail;
using platform::Status;

// One shared instance, so callers can recognise a refusal with Is() however many times it has been
// wrapped.
const Error& ErrServerRejected() {
  static const Error e("server rejected");
  return e;
}

const Error& ErrClientRetired() {
  static const Error e("client retired");
  return e;
}

// Only a reply with status "error" is marked ErrServerRejected. A line that cannot be understood
// gives a plain error, which sendWithRetry takes as a broken stream and answers by reconnecting.
Status CheckReply(std::string_view line) {
  auto doc = platform::ParseJson(line);
  if (!doc) return Fail(platform::Wrap("failed to parse response", doc.error()));
  const auto* obj = doc->if_object();
  const boost::json::value* status = obj ? platform::FindField(*obj, "status") : nullptr;
  const boost::json::string* status_text = status ? status->if_string() : nullptr;
  if (status_text == nullptr) {
    return Fail(Errorf("failed to parse response: no status in {}", line));
  }
  if (*status_text == "ok") return platform::Ok();
  if (*status_text == "error") {
    // Both fields are optional. A missing code stays empty, and ClassifyRefusal then goes by the
    // text.
    AgentRefusal refusal;
    if (const auto* e = platform::FindField(*obj, "error"); e && e->is_string()) {
      refusal.text = std::string(e->get_string());
    }
    if (const auto* c = platform::FindField(*obj, "code"); c && c->is_string()) {
      refusal.code = std::string(c->get_string());
    }
    std::string message = "server rejected: " + refusal.text;
    // The detail keeps code and text apart for RefusalOf, and the cause makes
    // Is(ErrServerRejected()) hold.
    return Fail(Error::WithDetail(std::move(message), std::move(refusal), ErrServerRejected()));
  }
  return Fail(Errorf("failed to parse response: unexpected status \"{}\"", std::string_view(*status_text)));
}

namespace {

// Each code the agent may send: its name on the wire, and what a plugin
// tells its user while the agent keeps refusing with it.
struct CodeName {
  RefusalCode code;
  std::string_view name;
  std::string_view reason;
};
// Read in both directions, and for the user's reason too. kUnknown has no row, so its name is
// empty and UnavailableReason falls back to a general phrase. A new code needs a row here and a
// case in ClassifyRefusal.
constexpr CodeName kCodeNames[] = {
    {RefusalCode::kQueueFull, "queue_full", "the agent's queue is full"},
    {RefusalCode::kDiskLow, "disk_low", "the agent's queue is full: its disk is low on space"},
    {RefusalCode::kClosed, "closed", "the agent is stopping"},
    {RefusalCode::kTooLarge, "too_large", "the agent refused a request as too large"},
    {RefusalCode::kBadEntry, "bad_entry", "the agent refused an entry"},
    {RefusalCode::kNoKey, "no_key", "the agent has no key from the backend yet"},
};

// Reads the digits right after the marker and stops at the first other character: "invalid entry
// at index 1: logLevel" gives 1. A missing marker, no digit there, or a number too big for size_t
// gives nullopt.
std::optional<size_t> NumberAfter(std::string_view text, std::string_view marker) {
  const size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const char* first = text.data() + at + marker.size();
  size_t n = 0;
  if (auto [p, ec] = std::from_chars(first, text.data() + text.size(), n); ec == std::errc() && p != first) return n;
  return std::nullopt;
}

// "invalid entry at index N": the refused entry's place in a batch request.
std::optional<size_t> EntryIndex(std::string_view text) {
  constexpr std::string_view kAtIndex = "invalid entry at index ";
  if (!text.starts_with(kAtIndex)) return std::nullopt;
  return NumberAfter(text, kAtIndex);
}

// "batch size N exceeds maximum allowed size M": the agent takes fewer
// entries per request than this client sent.
std::optional<size_t> BatchLimit(std::string_view text) {
  if (!text.starts_with("batch size ")) return std::nullopt;
  auto limit = NumberAfter(text, "exceeds maximum allowed size ");
  // A limit of 0 counts as no limit, since no request could be made small enough to meet it.
  if (limit && *limit == 0) return std::nullopt;
  return limit;
}

bool Names(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// The rules for an agent that sends no code: the text it has always sent.
Refusal ClassifyText(std::string_view text) {
  Refusal r;
  if (text.starts_with("invalid entry at index ")) {
    r.kind = Refusal::Kind::kInvalidEntry;
    r.code = RefusalCode::kBadEntry;
    r.index = EntryIndex(text);
    return r;
  }
  if (auto limit = BatchLimit(text)) {
    r.kind = Refusal::Kind::kBatchTooLarge;
    r.code = RefusalCode::kTooLarge;
    r.limit = *limit;
    return r;
  }
  // A single request the agent cannot read or accept as an entry.
  static constexpr std::string_view kEntryFaults[] = {
      "failed to parse JSON message", "payload field is required", "payload exceeds maximum size",
      "entryType ",                   "source field is required",  "source exceeds maximum length",
      "logLevel ",                    "payloadType exceeds maximum length",
  };
  for (auto fault : kEntryFaults) {
    if (text.starts_with(fault)) {
      r.kind = Refusal::Kind::kInvalidEntry;
      r.code = RefusalCode::kBadEntry;
      return r;
    }
  }
  // Anything else passes with time; the reason is read where the agent's
  // words name it (they come wrapped: "batch partially failed: ...: queue is
  // full (size: N, limit: M)").
  if (Names(text, {"queue is full", "queue full"})) {
    r.code = RefusalCode::kQueueFull;
  } else if (Names(text, {"disk space low"})) {
    r.code = RefusalCode::kDiskLow;
  } else if (Names(text, {"queue is closed"})) {
    r.code = RefusalCode::kClosed;
  } else if (Names(text, {"encryption not available"})) {
    r.code = RefusalCode::kNoKey;
  }
  // Text that matches nothing keeps the default kind and code, so unknown wording does not condemn
  // an entry.
  return r;
}

}  // namespace

std::string_view RefusalCodeName(RefusalCode code) {
  for (const auto& c : kCodeNames) {
    if (c.code == code) return c.name;
  }
  return {};
}

RefusalCode ParseRefusalCode(std::string_view name) {
  for (const auto& c : kCodeNames) {
    if (c.name == name) return c.code;
  }
  return RefusalCode::kUnknown;
}

Refusal ClassifyRefusal(std::string_view code, std::string_view text) {
  Refusal r;
  r.code = ParseRefusalCode(code);
  switch (r.code) {
    case RefusalCode::kUnknown:
      // No code, or a newer agent's that this client does not know: its
      // text still reads as an older agent's did.
      return ClassifyText(text);
    case RefusalCode::kQueueFull:
    case RefusalCode::kDiskLow:
    case RefusalCode::kClosed:
    case RefusalCode::kNoKey:
      return r;
    case RefusalCode::kTooLarge:
      // "too_large" with "batch size 5 exceeds maximum allowed size 2" means limit 2, so the
      // entries can go again in smaller requests.
      if (auto limit = BatchLimit(text)) {
        r.kind = Refusal::Kind::kBatchTooLarge;
        r.limit = *limit;
        return r;
      }
      // Too large with no limit to go by: an entry of it is too large, and
      // sending the same again cannot help.
      r.kind = Refusal::Kind::kInvalidEntry;
      r.index = EntryIndex(text);
      return r;
    case RefusalCode::kBadEntry:
      r.kind = Refusal::Kind::kInvalidEntry;
      r.index = EntryIndex(text);
      return r;
  }
  return r;
}

Refusal ClassifyRefusal(std::string_view text) { return ClassifyRefusal({}, text); }

// The view refers to text held by err, so err must outlive it. Without the detail, the prefix is
// searched for anywhere in the message, because wrapping puts other words in front of it.
std::string_view RefusalText(const Error& err) {
  if (const auto* said = err.As<AgentRefusal>()) return said->text;
  std::string_view text = err.Message();
  constexpr std::string_view kPrefix = "server rejected: ";
  if (const size_t at = text.find(kPrefix); at != std::string_view::npos) text.remove_prefix(at + kPrefix.size());
  return text;
}

// nullopt means the agent gave no refusal at all: the dial, write or read failed, or the reply
// made no sense.
std::optional<Refusal> RefusalOf(const Error& err) {
  if (!err.Is(ErrServerRejected())) return std::nullopt;
  if (const auto* said = err.As<AgentRefusal>()) return ClassifyRefusal(said->code, said->text);
  return ClassifyRefusal(RefusalText(err));
}

std::string_view UnavailableReason(const Error& err) {
  const auto r = RefusalOf(err);
  if (!r) return "the agent is not reachable";
  for (const auto& c : kCodeNames) {
    if (c.code == r->code) return c.reason;
  }
  return "the agent refused the request";
}

// Gives, for example, "the agent's queue is full: server rejected: queue is full (size: 3, limit:
// 3)".
std::string DescribeUnavailable(const Error& err) {
  std::string out(UnavailableReason(err));
  out += ": ";
  out += err.Message();
  return out;
}

Config DefaultConfig() {
  Config c;
  c.Network = "unix";
  c.Address = std::string(DefaultSocketPath);
  c.Timeout = std::chrono::seconds(10);
  c.BatchSize = 10;
  c.FlushInterval = std::chrono::seconds(5);
  // Counts the tries after the first, so a send makes up to four.
  c.MaxRetries = 3;
  c.RetryDelay = std::chrono::seconds(1);
  return c;
}

// A given config is used as it stands; its unset fields are not filled from the defaults.
std::unique_ptr<Client> NewClient(std::optional<Config> config) {
  return std::make_unique<Client>(config ? std::move(*config) : DefaultConfig());
}

std::unique_ptr<Client> NewUnixClient(std::string socket_path) {
  Config c = DefaultConfig();
  c.Address = std::move(socket_path);
  return std::make_unique<Client>(std::move(c));
}

Client::Client(Config config) : config_(std::move(config)) {}

Client::~Client() { (void)Close(); }

// Says only that a connection is held. A peer that has gone away is noticed at the next send.
bool Client::IsConnected() const {
  std::shared_lock lk(mu_);
  return conn_ != nullptr;
}

namespace {

// Zero or a negative timeout means no deadline, not one that has already passed.
platform::Deadline BoundFrom(Duration timeout) {
  return timeout > Duration() ? platform::DeadlineAfter(timeout) : platform::kNoDeadline;
}

}  // namespace

// Dials without holding mu_, so a slow dial does not block other callers. The state may change
// meanwhile, which is why retirement and an existing connection are checked again under the lock.
Status Client::Connect(const platform::Context& ctx) {
  auto fail = [&](const Error& cause) {
    return Fail(platform::Wrapf(cause, "failed to connect to {}://{}", config_.Network, config_.Address));
  };
  if (retired_) return fail(ErrClientRetired());
  if (config_.Network != "unix") return fail(Errorf("unsupported network: {}", config_.Network));
  if (auto err = ctx.Err()) return fail(*err);

  // A dial with no bound at all could hang on a full backlog; a day is "none".
  Duration bound = config_.Timeout > Duration() ? config_.Timeout : Duration(std::chrono::hours(24));
  // The shorter bound wins: with a 10s timeout and 3s left in the context, the dial gets 3s.
  if (auto left = ctx.Remaining()) bound = std::min(bound, *left);
  auto conn = platform::DialUnix(config_.Address, bound);
  if (!conn) return fail(conn.error());

  std::unique_lock lk(mu_);
  if (retired_) {
    (void)conn->Close();
    return fail(ErrClientRetired());
  }
  if (conn_) {
    (void)conn->Close();  // another send connected meanwhile; keep that one
    return platform::Ok();
  }
  conn_ = std::make_unique<platform::Conn>(std::move(*conn));
  // The reader is built on *conn_, so it is created after the connection, and closeLocked drops it
  // first.
  reader_ = std::make_unique<platform::LineReader>(platform::LineReader::ForConn(*conn_, MaxReplyLine));
  return platform::Ok();
}

// The caller must hold mu_ exclusively. The connection is dropped even if closing it reports an
// error, so the next send dials afresh.
Status Client::closeLocked() {
  if (!conn_) return platform::Ok();
  reader_.reset();
  auto st = conn_->Close();
  conn_.reset();
  return st;
}

Status Client::Close() {
  std::unique_lock lk(mu_);
  return closeLocked();
}

Status Client::Retire() {
  // Set before the lock is tried. In the other order, an exchange could end in between without
  // seeing the flag and leave the connection open.
  retired_ = true;
  // An exchange in flight holds the lock; it closes the connection itself
  // when it sees the flag, so retiring never waits for the agent.
  std::unique_lock lk(mu_, std::try_to_lock);
  if (lk.owns_lock()) return closeLocked();
  return platform::Ok();
}

Status Client::SendLog(std::string_view) {
  return Fail("SendLog is not supported: build an entry with a source and use SendLogEntry");
}

Status Client::SendLogEntry(const LogEntry& entry) {
  // Works on a copy, so the caller's entry keeps its empty timestamp.
  LogEntry copy = entry;
  if (!copy.Timestamp) copy.Timestamp = platform::Now();
  if (auto st = copy.Validate(); !st) return Fail(platform::Wrap("invalid log entry", st.error()));
  std::string line;
  AppendJson(line, copy);
  line.push_back('\n');
  return sendWithRetry(line);
}

Status Client::SendLogBatch(std::vector<LogEntry>& entries) {
  const platform::Time now = platform::Now();
  for (auto& e : entries) {
    // Unlike SendLogEntry, this writes into the caller's entries. All those without a timestamp
    // get the same one.
    if (!e.Timestamp) e.Timestamp = now;
  }
  LogBatch batch{entries};
  if (auto st = batch.Validate(); !st) return Fail(platform::Wrap("invalid log batch", st.error()));
  std::string line;
  AppendJson(line, batch);
  line.push_back('\n');
  return sendWithRetry(line);
}

// The request is not validated here. It must contain no newline, since that would end the request
// early and put replies out of step.
Status Client::SendEncoded(std::string_view request) {
  std::string line;
  line.reserve(request.size() + 1);
  line.append(request);
  line.push_back('\n');
  return sendWithRetry(line);
}

Status Client::sendWithRetry(std::string_view line) {
  // MaxRetries 3 gives 4 attempts; a negative value still gives one.
  const int64_t attempts = std::max<int64_t>(1, config_.MaxRetries + 1);
  std::optional<Error> last;
  for (int64_t attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0 && config_.RetryDelay > Duration()) std::this_thread::sleep_for(config_.RetryDelay.Chrono());
    // Checked after the sleep, so a client retired during the wait does not send again.
    if (retired_) {
      last = ErrClientRetired();
      break;
    }
    bool connected = false;
    {
      // This lock must be released before Connect, which takes mu_ exclusively; holding it would
      // deadlock.
      std::shared_lock lk(mu_);
      connected = conn_ != nullptr;
    }
    if (!connected) {
      auto [ctx, cancel] = platform::Context::WithTimeout(platform::Context::Background(), config_.Timeout);
      auto st = config_.Timeout > Duration() ? Connect(ctx) : Connect(platform::Context::Background());
      cancel();
      if (!st) {
        last = st.error();
        // A failed dial uses up an attempt just as a failed send does.
        continue;
      }
    }
    auto st = sendData(line);
    // Closes the connection for a Retire that could not get the lock during the exchange. The
    // result of the exchange still stands.
    if (retired_) (void)Close();
    if (st) return platform::Ok();
    // The agent answered: the stream is in step, and whether the same
    // request can be taken later is for the caller to judge (RefusalOf).
    if (st.error().Is(ErrServerRejected())) return st;
    (void)Close();
    // The connection was dropped because a late reply on it could be taken for the answer to the
    // next request. The agent may already have taken this one, so the next try can deliver it
    // twice.
    last = st.error();
  }
  return Fail(platform::Wrapf(*last, "failed to send after {} attempts", attempts));
}

Status Client::sendData(std::string_view line) {
  // Held from the write to the reply, so a second caller cannot read this caller's answer.
  std::unique_lock lk(mu_);
  if (!conn_) return Fail("connection is nil");
  if (auto st = conn_->WriteAll(line, BoundFrom(config_.Timeout)); !st) {
    return Fail(platform::Wrap("failed to write data", st.error()));
  }
  // The read gets a fresh bound, so with a 10s timeout one exchange can last about 20s.
  return ReadReply(*reader_, BoundFrom(config_.Timeout));
}

Status ReadReply(platform::LineReader& reader, platform::Deadline deadline) {
  auto reply = reader.Next(deadline);
  if (!reply) return Fail(platform::Wrap("failed to read response", reply.error()));
  // A closed connection arrives as a kind of line, not as an error, and is turned into one here so
  // that sendWithRetry reconnects.
  if (reply->kind == platform::LineReader::Kind::kEof) {
    return Fail(platform::Wrap("failed to read response", Error("EOF")));
  }
  if (reply->kind == platform::LineReader::Kind::kTooLong) {
    return Fail(Errorf("failed to read response: reply line exceeds {} bytes", MaxReplyLine));
  }
  return CheckReply(reply->text);
}

}  // namespace vembrio::pluginsdk
