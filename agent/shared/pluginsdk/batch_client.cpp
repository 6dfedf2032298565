#include "agent/shared/pluginsdk/batch_client.hpp"

#include <algorithm>
#include <utility>

namespace vembrio::pluginsdk {

using platform::Fail;
using platform::Status;
using Clock = std::chrono::steady_clock;

namespace {
constexpr std::string_view kBatchOpen = "{\"entries\":[";
constexpr std::string_view kBatchClose = "]}";
}  // namespace

BatchConfig DefaultBatchConfig() {
  BatchConfig c;
  c.MaxBatchSize = 10;
  c.FlushInterval = std::chrono::seconds(5);
  c.AutoFlush = true;
  c.MaxBatchBytes = DefaultMaxBatchBytes;
  return c;
}

std::unique_ptr<BatchClient> NewBatchClient(std::unique_ptr<Client> client, std::optional<BatchConfig> config) {
  return std::make_unique<BatchClient>(std::move(client), std::move(config));
}

std::unique_ptr<BatchClient> NewBatchUnixClient(std::string socket_path, std::optional<BatchConfig> config) {
  return NewBatchClient(NewUnixClient(std::move(socket_path)), std::move(config));
}

BatchClient::BatchClient(std::unique_ptr<Client> client, std::optional<BatchConfig> config)
    : client_(std::move(client)),
      config_(config ? *config : DefaultBatchConfig()),
      logger_(logger::GetGlobalLogger()->WithPrefix("BatchClient")) {
  // More than the agent takes would make every full batch fail; zero or
  // less means each entry is a batch of its own.
  config_.MaxBatchSize = std::clamp<int64_t>(config_.MaxBatchSize, 1, static_cast<int64_t>(MaxBatchEntries));
  if (config_.MaxBatchBytes <= 0) config_.MaxBatchBytes = DefaultMaxBatchBytes;
  pending_.assign(kBatchOpen);
  if (timerMayRun()) {
    std::lock_guard g(mu_);
    armLocked();
    timer_ = std::jthread([this](std::stop_token st) { timerLoop(st); });
  }
}

BatchClient::~BatchClient() { (void)Close(); }

bool BatchClient::timerMayRun() const {
  return config_.AutoFlush && config_.FlushInterval > Duration() && !stopped_;
}

void BatchClient::armLocked() {
  deadline_ = timerMayRun() ? Clock::now() + config_.FlushInterval.Chrono() : Clock::time_point::max();
  cv_.notify_all();
}

void BatchClient::timerLoop(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (!st.stop_requested() && !stopped_) {
    const auto deadline = deadline_;
    cv_.wait_until(lk, st, deadline, [&] { return stopped_ || deadline_ != deadline; });
    if (st.stop_requested() || stopped_) return;
    if (deadline_ != deadline || Clock::now() < deadline_) continue;  // re-armed meanwhile
    if (count_ > 0) {
      (void)flushLocked();  // logged there; re-arms
    } else {
      armLocked();
    }
  }
}

Status BatchClient::Connect(const platform::Context& ctx) { return client_->Connect(ctx); }

Status BatchClient::SendLog(std::string_view) {
  return Fail("SendLog is not supported: build an entry with a source and use SendLogEntry");
}

Status BatchClient::SendLogEntry(const LogEntry& entry) {
  std::unique_lock lk(mu_);
  if (stopped_) {
    lk.unlock();
    return client_->SendLogEntry(entry);
  }
  return addLocked(entry);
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

Status BatchClient::addLocked(const LogEntry& entry) {
  const LogEntry* e = &entry;
  LogEntry stamped;
  if (!entry.Timestamp) {
    // Stamped now rather than at the flush: the time the line was seen.
    stamped = entry;
    stamped.Timestamp = platform::Now();
    e = &stamped;
  }
  if (auto st = e->Validate(); !st) return Fail(platform::Wrap("invalid log entry", st.error()));
  scratch_.clear();
  AppendJson(scratch_, *e);

  Status result;
  const size_t grown = pending_.size() + 1 + scratch_.size() + kBatchClose.size();
  if (count_ > 0 && grown > static_cast<size_t>(config_.MaxBatchBytes)) result = flushLocked();
  if (count_ > 0) pending_.push_back(',');
  pending_.append(scratch_);
  ++count_;
  if (count_ >= static_cast<size_t>(config_.MaxBatchSize)) {
    auto st = flushLocked();
    if (result) result = st;
  }
  return result;
}

Status BatchClient::flushLocked() {
  if (count_ == 0) return platform::Ok();
  pending_.append(kBatchClose);
  const size_t n = count_;
  auto st = client_->SendEncoded(pending_);
  pending_.assign(kBatchOpen);
  count_ = 0;
  armLocked();
  if (!st) logger_->Error("Dropped a batch of {} entries: {}", n, st.error());
  return st;
}

Status BatchClient::Flush() {
  std::lock_guard g(mu_);
  return flushLocked();
}

Status BatchClient::Close() {
  {
    std::lock_guard g(mu_);
    if (stopped_) return platform::Ok();
    stopped_ = true;
    deadline_ = Clock::time_point::max();
    cv_.notify_all();
    (void)flushLocked();  // a failure is logged there
  }
  if (timer_.joinable()) {
    timer_.request_stop();
    timer_.join();
  }
  return client_->Close();
}

}  // namespace vembrio::pluginsdk
