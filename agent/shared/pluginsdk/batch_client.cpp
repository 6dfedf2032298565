#include "agent/shared/pluginsdk/batch_client.hpp"

#include <algorithm>
#include <utility>

#include "agent/shared/platform/lines.hpp"
#include "agent/shared/platform/net.hpp"

namespace vembrio::pluginsdk {

using platform::Error;
using platform::Errorf;
using platform::Fail;
using platform::Status;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kBatchOpen = "{\"entries\":[";
constexpr std::string_view kBatchClose = "]}";
constexpr auto kFirstRetry = std::chrono::milliseconds(100);
constexpr auto kLongestRetry = std::chrono::seconds(5);
constexpr auto kDefaultCloseTimeout = std::chrono::seconds(5);
// Waits that also watch a context look at it this often (a context with
// only a deadline wakes nobody by itself).
constexpr auto kContextSlice = std::chrono::milliseconds(50);

Clock::time_point Earlier(Clock::time_point a, Clock::time_point b) { return a < b ? a : b; }

// Text room a retired slot keeps for the next entry: enough for a usual log
// line with its metadata; a rare long line's room is given back at once.
constexpr size_t kKeptRoom = 4096;

}  // namespace

const Error& ErrBufferFull() {
  static const Error e("buffer full");
  return e;
}

const Error& ErrEntryTooLarge() {
  static const Error e("entry too large");
  return e;
}

const Error& ErrClientClosed() {
  static const Error e("client is closed");
  return e;
}

BatchConfig DefaultBatchConfig() {
  BatchConfig c;
  c.MaxBatchSize = 10;
  c.FlushInterval = std::chrono::seconds(5);
  c.AutoFlush = true;
  c.MaxBatchBytes = DefaultMaxBatchBytes;
  c.MaxBufferedEntries = DefaultMaxBufferedEntries;
  c.MaxInFlight = DefaultMaxInFlight;
  c.CloseTimeout = kDefaultCloseTimeout;
  return c;
}

std::unique_ptr<BatchClient> NewBatchClient(std::unique_ptr<Client> client, std::optional<BatchConfig> config) {
  return std::make_unique<BatchClient>(std::move(client), std::move(config));
}

std::unique_ptr<BatchClient> NewBatchUnixClient(std::string socket_path, std::optional<BatchConfig> config) {
  return NewBatchClient(NewUnixClient(std::move(socket_path)), std::move(config));
}

// The sender's connection and the requests written on it whose replies are
// still to come, oldest first. Only the sender thread touches it.
struct BatchClient::Wire {
  std::unique_ptr<platform::Conn> conn;
  std::unique_ptr<platform::LineReader> reader;
  std::deque<Batch> inflight;

  void Adopt(platform::Conn c) {
    conn = std::make_unique<platform::Conn>(std::move(c));
    reader = std::make_unique<platform::LineReader>(platform::LineReader::ForConn(*conn, MaxReplyLine));
  }
  void Drop() {
    reader.reset();
    if (conn) (void)conn->Close();
    conn.reset();
  }
};

BatchClient::Record& BatchClient::Ring::push_back() {
  if (count_ == slots_.size()) {
    std::vector<std::unique_ptr<Record>> grown(std::max<size_t>(64, slots_.size() * 2));
    for (size_t i = 0; i < count_; ++i) grown[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    for (size_t i = count_; i < grown.size(); ++i) grown[i] = std::make_unique<Record>();
    slots_.swap(grown);
    head_ = 0;
  }
  Record& r = (*this)[count_];
  ++count_;
  r.json.clear();
  return r;
}

void BatchClient::Ring::pop_front() {
  Record& r = front();
  if (r.json.capacity() > kKeptRoom) std::string().swap(r.json);
  r.done = nullptr;
  r.state = State::kUnsent;
  head_ = (head_ + 1) & (slots_.size() - 1);
  --count_;
}

BatchClient::BatchClient(std::unique_ptr<Client> client, std::optional<BatchConfig> config)
    : client_(std::move(client)),
      config_(config ? *config : DefaultBatchConfig()),
      logger_(config_.Log ? config_.Log : logger::GetGlobalLogger()->WithPrefix("BatchClient")),
      outage_(logger_) {
  // More than the agent takes in one request would be refused every time;
  // zero or less means each entry is a batch of its own.
  config_.MaxBatchSize = std::clamp<int64_t>(config_.MaxBatchSize, 1, static_cast<int64_t>(MaxBatchEntries));
  if (config_.OnePerRequest) config_.MaxBatchSize = 1;
  if (config_.MaxBatchBytes <= 0) config_.MaxBatchBytes = DefaultMaxBatchBytes;
  if (config_.MaxBufferedEntries <= 0) config_.MaxBufferedEntries = DefaultMaxBufferedEntries;
  // A buffer smaller than a batch could never fill one.
  config_.MaxBufferedEntries = std::max(config_.MaxBufferedEntries, config_.MaxBatchSize);
  if (config_.MaxInFlight <= 0) config_.MaxInFlight = DefaultMaxInFlight;
  if (config_.CloseTimeout <= Duration()) config_.CloseTimeout = kDefaultCloseTimeout;
  batch_limit_ = static_cast<size_t>(config_.MaxBatchSize);
  refill_ = static_cast<size_t>(std::clamp<int64_t>(config_.MaxBufferedEntries / 4, 1, config_.MaxBatchSize * 4));
  sender_ = std::jthread([this](std::stop_token st) { senderLoop(st); });
}

BatchClient::~BatchClient() { (void)Close(); }

size_t BatchClient::Buffered() const {
  std::lock_guard g(mu_);
  return live_;
}

Status BatchClient::Connect(const platform::Context& ctx) {
  const Config& c = client_->Settings();
  if (c.Network != "unix") {
    return Fail(Errorf("failed to connect to {}://{}: unsupported network", c.Network, c.Address));
  }
  Duration bound = c.Timeout > Duration() ? c.Timeout : Duration(std::chrono::hours(24));
  if (auto left = ctx.Remaining()) bound = std::min(bound, *left);
  auto conn = platform::DialUnix(c.Address, bound);
  if (!conn) return Fail(platform::Wrapf(conn.error(), "failed to connect to {}://{}", c.Network, c.Address));
  std::lock_guard g(mu_);
  if (closing_ || closed_) {
    (void)conn->Close();
    return Fail(ErrClientClosed());
  }
  if (handed_) (void)handed_->Close();
  handed_ = std::move(*conn);
  work_.notify_all();
  return platform::Ok();
}

Status BatchClient::SendLog(std::string_view) {
  return Fail("SendLog is not supported: build an entry with a source and use SendLogEntry");
}

Status BatchClient::Add(const platform::Context& ctx, LogEntry entry, DeliveredFn on_delivered) {
  return add(&ctx, std::move(entry), std::move(on_delivered));
}

Status BatchClient::TryAdd(LogEntry entry, DeliveredFn on_delivered) {
  return add(nullptr, std::move(entry), std::move(on_delivered));
}

Status BatchClient::SendLogEntry(const LogEntry& entry) {
  const platform::Context forever = platform::Context::Background();
  return add(&forever, entry, {});
}

Status BatchClient::SendLogBatch(std::vector<LogEntry>& entries) {
  const platform::Time now = platform::Now();
  for (auto& e : entries) {
    if (!e.Timestamp) e.Timestamp = now;
  }
  Status result;
  for (const auto& e : entries) {
    if (auto st = SendLogEntry(e); !st && result) result = st;
  }
  return result;
}

Status BatchClient::AddEncoded(const platform::Context& ctx, std::string& entry_json, DeliveredFn on_delivered) {
  return enqueue(&ctx, entry_json, std::move(on_delivered), "an encoded entry", nullptr);
}

Status BatchClient::add(const platform::Context* ctx, LogEntry entry, DeliveredFn on_delivered) {
  // Stamped now rather than at the send: the time the entry was made.
  if (!entry.Timestamp) entry.Timestamp = platform::Now();
  if (auto st = entry.Validate(); !st) return Fail(platform::Wrap("invalid log entry", st.error()));
  std::string json;
  AppendJson(json, entry);
  return enqueue(ctx, json, std::move(on_delivered), entry.Source, &entry);
}

Status BatchClient::checkSize(const std::string& json, std::string_view source) {
  const size_t request = kBatchOpen.size() + json.size() + kBatchClose.size();
  if (request <= static_cast<size_t>(config_.MaxBatchBytes)) return platform::Ok();
  logger_->Error("Refused an entry from {} of {} bytes: the agent takes requests of at most {} bytes", source,
                 request, config_.MaxBatchBytes);
  return Fail(Error(fmt::format("entry too large: {} bytes encoded, the agent takes requests of at most {} bytes",
                                request, config_.MaxBatchBytes),
                    ErrEntryTooLarge()));
}

Status BatchClient::enqueue(const platform::Context* ctx, std::string& json, DeliveredFn on_delivered,
                            std::string_view source, const LogEntry* entry) {
  if (auto st = checkSize(json, source); !st) return st;
  std::unique_lock lk(mu_);
  std::optional<Clock::time_point> now;
  return enqueueLocked(lk, ctx, json, std::move(on_delivered), entry, now);
}

Status BatchClient::AddEncodedMany(const platform::Context& ctx, std::span<std::string> entries,
                                   DeliveredFn on_last_delivered) {
  for (const auto& json : entries) {
    if (auto st = checkSize(json, "an encoded entry"); !st) return st;
  }
  std::unique_lock lk(mu_);
  std::optional<Clock::time_point> now;
  for (size_t i = 0; i < entries.size(); ++i) {
    DeliveredFn done = i + 1 == entries.size() ? std::move(on_last_delivered) : DeliveredFn();
    if (auto st = enqueueLocked(lk, &ctx, entries[i], std::move(done), nullptr, now); !st) return st;
  }
  return platform::Ok();
}

Status BatchClient::enqueueLocked(std::unique_lock<std::mutex>& lk, const platform::Context* ctx, std::string& json,
                                  DeliveredFn on_delivered, const LogEntry* entry,
                                  std::optional<Clock::time_point>& now) {
  const size_t cap = static_cast<size_t>(config_.MaxBufferedEntries);
  // Only an entry not yet written can be given up (the sender reads the
  // texts in flight without the lock). While the front is in flight a
  // connection is up: its reply, or the client's time-out, comes soon.
  while (config_.DropOldest && !closing_ && buf_.size() >= cap) {
    if (buf_.front().state == State::kUnsent) {
      dropFrontLocked();
      continue;
    }
    if (ctx == nullptr || ctx->Done()) {
      return Fail(Error(fmt::format("buffer full: {} entries wait for the agent", live_), ErrBufferFull()));
    }
    room_.wait_until(lk, Clock::now() + kContextSlice);
    now.reset();
  }
  // A caller that found the buffer full goes on only once there is room for
  // several batches: a tailer held back by a busy agent then wakes once per
  // refill rather than once per reply.
  for (size_t want = 1; !closing_ && buf_.size() + want > cap; want = refill_) {
    if (ctx == nullptr || ctx->Done()) {
      if (buf_.size() < cap) break;  // room for this one at least
      return Fail(Error(fmt::format("buffer full: {} entries wait for the agent", live_), ErrBufferFull()));
    }
    auto until = Clock::now() + kContextSlice;
    if (auto dl = ctx->Deadline()) until = Earlier(until, *dl);
    room_.wait_until(lk, until);
    now.reset();
  }
  if (closing_) {
    // The sender is handing over its last entries or is gone: this one goes
    // out alone, in the caller's thread, as after Close.
    lk.unlock();
    auto st = entry != nullptr ? client_->SendLogEntry(*entry) : client_->SendEncoded(json);
    json.clear();
    if (st && on_delivered) on_delivered();
    lk.lock();
    return st;
  }
  // One reading of the clock serves the entries added together (it only
  // starts the flush timer).
  if (!now) now = Clock::now();
  Record& rec = buf_.push_back();
  rec.json.swap(json);
  rec.done = std::move(on_delivered);
  rec.added = *now;
  ++unsent_;
  ++live_;
  // The sender only needs waking when a batch is complete, or to start the
  // flush timer for the first entry.
  if (unsent_ == 1 || unsent_ == batch_limit_) work_.notify_all();
  return platform::Ok();
}

uint64_t BatchClient::firstUnsentLocked() {
  const uint64_t end = base_seq_ + buf_.size();
  if (cursor_ < base_seq_) cursor_ = base_seq_;
  while (cursor_ < end && recordLocked(cursor_).state != State::kUnsent) ++cursor_;
  return cursor_;
}

bool BatchClient::readyLocked(Clock::time_point now) {
  if (unsent_ == 0 || now < next_try_) return false;
  if (unsent_ >= batch_limit_ || closing_) return true;
  const uint64_t first = firstUnsentLocked();
  if (first < flush_upto_) return true;
  if (config_.AutoFlush && config_.FlushInterval > Duration()) {
    return recordLocked(first).added + config_.FlushInterval.Chrono() <= now;
  }
  return false;
}

Clock::time_point BatchClient::wakeAtLocked() {
  if (unsent_ == 0) return Clock::time_point::max();
  Clock::time_point due = Clock::time_point::max();
  const uint64_t first = firstUnsentLocked();
  if (unsent_ >= batch_limit_ || closing_ || first < flush_upto_) {
    due = Clock::time_point::min();
  } else if (config_.AutoFlush && config_.FlushInterval > Duration()) {
    due = recordLocked(first).added + config_.FlushInterval.Chrono();
  }
  return std::max(due, next_try_);
}

std::optional<BatchClient::Batch> BatchClient::takeBatchLocked() {
  // While a batch that the agent could not read is taken apart, entries go
  // one per request until the culprit is found.
  const size_t limit = firstUnsentLocked() < single_until_ ? 1 : batch_limit_;
  const size_t max_bytes = static_cast<size_t>(config_.MaxBatchBytes);
  Batch b;
  b.epoch = epoch_;
  size_t bytes = kBatchOpen.size() + kBatchClose.size();
  const uint64_t end = base_seq_ + buf_.size();
  uint64_t seq = cursor_;
  for (; seq < end && b.seqs.size() < limit; ++seq) {
    Record& r = recordLocked(seq);
    if (r.state != State::kUnsent) continue;
    const size_t grown = bytes + r.json.size() + (b.seqs.empty() ? 0 : 1);
    if (!b.seqs.empty() && grown > max_bytes) break;
    bytes = grown;
    r.state = State::kInFlight;
    b.seqs.push_back(seq);
    --unsent_;
  }
  if (b.seqs.empty()) return std::nullopt;
  return b;
}

void BatchClient::requeueLocked(const Batch& b) {
  for (uint64_t seq : b.seqs) {
    if (seq < base_seq_) continue;
    Record& r = recordLocked(seq);
    if (r.state != State::kInFlight) continue;
    r.state = State::kUnsent;
    ++unsent_;
    cursor_ = std::min(cursor_, seq);
  }
}

void BatchClient::markDoneLocked(uint64_t seq, bool delivered) {
  Record& r = recordLocked(seq);
  if (r.state == State::kDone) return;
  if (r.state == State::kUnsent) --unsent_;
  r.state = State::kDone;
  if (!delivered) r.done = nullptr;
  --live_;
}

void BatchClient::retireFront(std::unique_lock<std::mutex>& lk) {
  std::vector<DeliveredFn>& calls = calls_;
  calls.clear();
  while (!buf_.empty() && buf_.front().state == State::kDone) {
    if (buf_.front().done) calls.push_back(std::move(buf_.front().done));
    buf_.pop_front();
    ++base_seq_;
  }
  if (cursor_ < base_seq_) cursor_ = base_seq_;
  const uint64_t upto = base_seq_;
  if (buf_.size() + refill_ <= static_cast<size_t>(config_.MaxBufferedEntries)) room_.notify_all();
  if (!calls.empty()) {
    lk.unlock();
    for (auto& fn : calls) fn();
    calls.clear();
    lk.lock();
  }
  // Flush returns only once the callbacks of what it waited for have run.
  called_upto_ = std::max(called_upto_, upto);
  settled_.notify_all();
}

void BatchClient::noteTroubleLocked(const Error& cause, bool transport, size_t entries) {
  ++epoch_;
  if (transport && !quiet_retry_spent_ && !outage_.Away()) {
    // Most often the agent closed a connection that sat idle: dial again at
    // once, and call it an outage only if that fails too.
    quiet_retry_spent_ = true;
    next_try_ = {};
    return;
  }
  ++failures_;
  const int shift = std::min(failures_ - 1, 16);
  const auto delay = std::min<Clock::duration>(kFirstRetry * (int64_t{1} << shift), kLongestRetry);
  next_try_ = Clock::now() + delay;
  outage_.Trouble(DescribeUnavailable(cause), entries, live_);
}

void BatchClient::noteHealthyLocked(const Batch& b) {
  // A reply to a request written before the trouble began says nothing of
  // the agent now.
  if (b.epoch != epoch_) return;
  failures_ = 0;
  quiet_retry_spent_ = false;
  next_try_ = {};
  outage_.Taken(live_ == 0, live_);
  if (dropped_ > 0 && !outage_.Away()) reportDroppedLocked();
}

void BatchClient::dropFrontLocked() {
  // Flush counts a dropped entry as settled; it may say so at once only
  // when no callback of an earlier entry is still running.
  const bool called = called_upto_ == base_seq_;
  --unsent_;
  --live_;
  buf_.pop_front();
  ++base_seq_;
  if (called) called_upto_ = base_seq_;
  ++dropped_;
  settled_.notify_all();
}

void BatchClient::reportDroppedLocked() {
  logger_->Warn("Dropped the {} oldest entries the agent did not take: at most {} are kept while it is away",
                dropped_, config_.MaxBufferedEntries);
  dropped_ = 0;
}

void BatchClient::senderLoop(std::stop_token st) {
  Wire w;
  std::string request;
  std::vector<const std::string*> parts;
  const Config& settings = client_->Settings();
  const Duration bound = settings.Timeout > Duration() ? settings.Timeout : Duration(std::chrono::hours(24));

  std::unique_lock lk(mu_);
  // Read under the lock: Close moves stop_by_.
  auto deadline = [&] { return Earlier(Clock::now() + bound.Chrono(), stop_by_); };
  // Every request in flight goes back to the buffer and the connection is
  // dropped: what the agent made of them is unknown, so they are sent again.
  auto lose_wire = [&](const Error& cause) {
    size_t lost = 0;
    for (const auto& b : w.inflight) {
      requeueLocked(b);
      lost += b.seqs.size();
    }
    w.inflight.clear();
    wire_ = nullptr;
    lk.unlock();
    w.Drop();
    lk.lock();
    noteTroubleLocked(cause, true, lost);
  };

  while (!st.stop_requested()) {
    const auto now = Clock::now();
    if (w.inflight.size() < static_cast<size_t>(config_.MaxInFlight) && readyLocked(now)) {
      if (!w.conn) {
        if (handed_) {
          w.Adopt(std::move(*handed_));
          handed_.reset();
        } else {
          lk.unlock();
          auto c = settings.Network == "unix"
                       ? platform::DialUnix(settings.Address, bound)
                       : platform::Result<platform::Conn>(Fail(Errorf("unsupported network: {}", settings.Network)));
          lk.lock();
          if (!c) {
            noteTroubleLocked(
                platform::Wrapf(c.error(), "failed to connect to {}://{}", settings.Network, settings.Address), true,
                std::min(unsent_, batch_limit_));  // the batch that could not go
            continue;
          }
          w.Adopt(std::move(*c));
        }
        wire_ = w.conn.get();
      }
      auto batch = takeBatchLocked();
      if (!batch) continue;
      parts.clear();
      for (uint64_t seq : batch->seqs) parts.push_back(&recordLocked(seq).json);
      w.inflight.push_back(std::move(*batch));
      const auto write_by = deadline();
      // Records stay where they are until the sender itself retires them,
      // so the texts can be read without the lock.
      lk.unlock();
      if (config_.OnePerRequest) {
        request.assign(*parts.front());
      } else {
        request.assign(kBatchOpen);
        for (size_t i = 0; i < parts.size(); ++i) {
          if (i > 0) request.push_back(',');
          request.append(*parts[i]);
        }
        request.append(kBatchClose);
      }
      request.push_back('\n');
      auto ws = w.conn->WriteAll(request, write_by);
      lk.lock();
      if (!ws) lose_wire(platform::Wrap("failed to write data", ws.error()));
      continue;
    }

    if (!w.inflight.empty()) {
      const auto read_by = deadline();
      lk.unlock();
      auto reply = ReadReply(*w.reader, read_by);
      lk.lock();
      if (reply) {
        Batch b = std::move(w.inflight.front());
        w.inflight.pop_front();
        for (uint64_t seq : b.seqs) markDoneLocked(seq, true);
        noteHealthyLocked(b);
        retireFront(lk);
        continue;
      }
      if (!reply.error().Is(ErrServerRejected())) {
        lose_wire(reply.error());
        continue;
      }
      Batch b = std::move(w.inflight.front());
      w.inflight.pop_front();
      handleRefusal(b, reply.error());
      retireFront(lk);
      continue;
    }

    const auto wake = wakeAtLocked();
    // Wake when something is due, or when an entry brings the due time forward.
    auto ready = [&] { return readyLocked(Clock::now()) || wakeAtLocked() < wake; };
    if (wake == Clock::time_point::max()) {
      work_.wait(lk, st, ready);
    } else {
      work_.wait_until(lk, st, wake, ready);
    }
  }

  for (const auto& b : w.inflight) requeueLocked(b);
  w.inflight.clear();
  wire_ = nullptr;
  if (handed_) {
    (void)handed_->Close();
    handed_.reset();
  }
  lk.unlock();
  w.Drop();
}

void BatchClient::handleRefusal(const Batch& b, const Error& err) {
  const std::string_view text = RefusalText(err);
  const Refusal r = RefusalOf(err).value_or(Refusal{});
  switch (r.kind) {
    case Refusal::Kind::kInvalidEntry:
      if (b.seqs.size() == 1 || (r.index && *r.index < b.seqs.size())) {
        const uint64_t bad = b.seqs.size() == 1 ? b.seqs.front() : b.seqs[*r.index];
        logger_->Error("Dropped an entry the agent refused: {}", text);
        markDoneLocked(bad, false);
        requeueLocked(b);
        return;
      }
      // The agent could not say which entry: take the batch apart.
      single_until_ = std::max(single_until_, b.seqs.back() + 1);
      requeueLocked(b);
      return;
    case Refusal::Kind::kBatchTooLarge:
      if (r.limit < batch_limit_) {
        batch_limit_ = r.limit;
        logger_->Warn("The agent takes at most {} entries per request; sending batches of {}", r.limit, r.limit);
      }
      requeueLocked(b);
      return;
    case Refusal::Kind::kTransient:
      requeueLocked(b);
      noteTroubleLocked(err, false, b.seqs.size());
      return;
  }
}

Status BatchClient::Flush(const platform::Context& ctx) {
  std::unique_lock lk(mu_);
  const uint64_t target = base_seq_ + buf_.size();
  flush_upto_ = std::max(flush_upto_, target);
  work_.notify_all();
  while (called_upto_ < target) {
    if (ctx.Done() || closed_) {
      const uint64_t left = target - called_upto_;
      return Fail(Errorf("{} entries not yet taken by the agent", left));
    }
    auto until = Clock::now() + kContextSlice;
    if (auto dl = ctx.Deadline()) until = Earlier(until, *dl);
    settled_.wait_until(lk, until);
  }
  return platform::Ok();
}

Status BatchClient::Flush() {
  auto [ctx, cancel] = platform::Context::WithTimeout(platform::Context::Background(), config_.CloseTimeout);
  auto st = Flush(ctx);
  cancel();
  return st;
}

Status BatchClient::Close() {
  {
    std::unique_lock lk(mu_);
    if (closing_) return platform::Ok();
    closing_ = true;
    const auto until = Clock::now() + config_.CloseTimeout.Chrono();
    stop_by_ = until;
    flush_upto_ = base_seq_ + buf_.size();
    work_.notify_all();
    room_.notify_all();
    settled_.wait_until(lk, until, [&] { return live_ == 0; });
    // A reply that will not come in time must not hold the stop up.
    if (wire_ != nullptr) wire_->Shutdown();
  }
  sender_.request_stop();
  if (sender_.joinable()) sender_.join();
  {
    std::lock_guard g(mu_);
    closed_ = true;
    outage_.Finish(live_);
    if (dropped_ > 0) reportDroppedLocked();
    if (live_ > 0) logger_->Error("Closed with {} entries the agent did not take", live_);
    settled_.notify_all();
  }
  return client_->Close();
}

}  // namespace vembrio::pluginsdk
