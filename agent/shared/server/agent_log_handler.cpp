#include "agent/shared/server/agent_log_handler.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "agent/shared/platform/time.hpp"

namespace vembrio::server {

std::vector<models::LogEnvelope> SpareEnvelopes::Take(size_t n) {
  std::vector<models::LogEnvelope> out;
  out.reserve(n);
  {
    std::lock_guard lk(mu_);
    const size_t k = std::min(n, spare_.size());
    for (size_t i = 0; i < k; ++i) {
      out.push_back(std::move(spare_.back()));
      spare_.pop_back();
    }
  }
  out.resize(n);
  return out;
}

void SpareEnvelopes::Give(std::vector<models::LogEnvelope>&& used) {
  std::lock_guard lk(mu_);
  for (auto& env : used) {
    if (spare_.size() >= kMaxKept) break;
    // Envelopes moved on (absorbed into another batch) have nothing to keep.
    if (env.Payload.capacity() == 0 || env.Payload.capacity() > kMaxPayloadKept) continue;
    spare_.push_back(std::move(env));
  }
}

AgentLogHandler::AgentLogHandler(std::shared_ptr<queue::Queue> queue,
                                 std::shared_ptr<const crypto::LogEncryptor> encryptor, std::string hostname,
                                 std::map<std::string, std::string> tags, logger::LoggerPtr logger)
    : queue_(std::move(queue)),
      encryptor_(std::move(encryptor)),
      logger_((logger ? logger : logger::GetGlobalLogger())->WithPrefix("HANDLER")),
      hostname_(std::move(hostname)),
      tags_(std::move(tags)) {
  for (const auto& [name, value] : tags_) tagKeys_.emplace_back("tag_" + name, value);
  sealPool_ = std::make_unique<crypto::SealPool>();
}

std::shared_ptr<AgentLogHandler> NewAgentLogHandler(std::shared_ptr<queue::Queue> queue,
                                                    std::shared_ptr<const crypto::LogEncryptor> encryptor,
                                                    std::string hostname,
                                                    std::map<std::string, std::string> tags,
                                                    logger::LoggerPtr logger) {
  return std::make_shared<AgentLogHandler>(std::move(queue), std::move(encryptor), std::move(hostname),
                                           std::move(tags), std::move(logger));
}

namespace {

// Once a minute is enough to keep the queue's words in the log beside the
// intake's episode lines.
constexpr AgentLogHandler::Clock::duration kLoudRefusalEvery = std::chrono::minutes(1);

// Whether the handler's line about a refusal from the queue is an ERROR
// (else DEBUG).
bool LoudRefusal(const platform::Error& err, AgentLogHandler::RefusalLines& lines) {
  return !IsAgentRefusal(RefusalCodeOf(err)) || lines.Loud();
}

}  // namespace

bool AgentLogHandler::RefusalLines::Loud() {
  const int64_t t = now().time_since_epoch().count();
  int64_t next = next_.load(std::memory_order_relaxed);
  if (t < next) return false;
  return next_.compare_exchange_strong(next, t + kLoudRefusalEvery.count(), std::memory_order_relaxed);
}

void AgentLogHandler::SetClock(std::function<Clock::time_point()> now) { refusalLines_->now = std::move(now); }

std::optional<uint64_t> AgentLogHandler::Queued() {
  return static_cast<uint64_t>(std::max<int64_t>(0, queue_->Size()));
}

void AgentLogHandler::SetEncryptor(std::shared_ptr<const crypto::LogEncryptor> encryptor) {
  encryptor_.store(std::move(encryptor));
}

bool AgentLogHandler::HasEncryptor() const { return encryptor_.load() != nullptr; }

models::LogPayload AgentLogHandler::convertToLogPayload(const models::LogEntry& entry,
                                                        std::string_view peer) const {
  return takePayload(models::LogEntry(entry), peer);
}

models::LogPayload AgentLogHandler::takePayload(models::LogEntry&& entry, std::string_view peer) const {
  models::LogPayload p;
  fillPayload(entry, p, peer);
  return p;
}

void AgentLogHandler::fillPayload(models::LogEntry& entry, models::LogPayload& p, std::string_view peer) const {
  // The request's entries are not looked at again once handled, so their
  // texts and metadata go into the payload instead of being copied.
  models::RecycleMetadata(p.Metadata);
  p.Version.assign("1.0");
  p.Payload.swap(entry.Payload);
  p.Source.swap(entry.Source);
  p.Hostname.assign(hostname_);
  p.LogLevel = entry.LogLevel;
  if (entry.PayloadType.empty()) {
    p.PayloadType.assign(models::DefaultPayloadType);
  } else {
    p.PayloadType.swap(entry.PayloadType);
  }
  // Tags go in after the entry's own metadata so that a configured tag wins
  // over an entry key of the same "tag_" name.
  p.Metadata.swap(entry.Metadata);
  for (const auto& [key, value] : tagKeys_) models::PutMetadata(p.Metadata, key, value);
  p.Timestamp = entry.GetTimestamp();
  p.EntryType = entry.EntryType;
  logger_->Debug("Converted entry from {} to payload (source={}, type={})", peer, p.Source, p.PayloadType);
}

platform::Status AgentLogHandler::HandleLog(models::LogEntry& entry, std::string_view peer) {
  // One load per request: a key swap mid-request must not mix two encryptors.
  const auto enc = encryptor_.load();
  if (!enc) return platform::Fail(ErrEncryptionNotAvailable());
  logger_->Debug("Received log entry from {}", peer);

  const models::LogPayload payload = takePayload(std::move(entry), peer);
  struct GiveBack {
    SpareEnvelopes& spares;
    std::vector<models::LogEnvelope> list;
    ~GiveBack() { spares.Give(std::move(list)); }
  } one{*spares_, spares_->Take(1)};
  models::LogEnvelope* envelope = &one.list[0];
  if (auto st = enc->EncryptLogPayloadInto(payload, *envelope); !st) {
    logger_->Error("[Handler] Failed to encrypt log payload: {}", st.error());
    return platform::Fail(platform::Wrap("failed to encrypt log payload", st.error()));
  }
  logger_->Debug("Sealed envelope (key_id={}, payload_bytes={}, plaintext_bytes={})", envelope->KeyID,
                 envelope->Payload.size(), payload.Payload.size());

  if (auto ok = queue::SafeEnqueue(*queue_, *envelope); !ok) {
    if (LoudRefusal(ok.error(), *refusalLines_)) {
      logger_->Error("[Handler] Failed to enqueue envelope: {}", ok.error());
    } else {
      logger_->Debug("[Handler] Failed to enqueue envelope: {}", ok.error());
    }
    return ok;
  }
  logger_->Debug("Queued envelope from {}", peer);
  return platform::Ok();
}

namespace {

// Sealed envelopes of one or more batch requests, queued by one EnqueueBatch:
// one commit wait, all or nothing. Queueing envelope by envelope cost a
// commit wait each, and a batch refused after some of it was queued would be
// queued twice when the client sends it again.
class SealedBatch final : public LogHandler::PreparedBatch {
 public:
  // Absorbing stops at this many envelopes: one transaction stays short.
  static constexpr size_t kMaxEnvelopes = 1000;

  SealedBatch(queue::Queue& q, logger::LoggerPtr log, std::shared_ptr<SpareEnvelopes> spares,
              std::shared_ptr<AgentLogHandler::RefusalLines> refusalLines, std::vector<models::LogEnvelope>&& sealed,
              std::string_view peer)
      : q_(q),
        log_(std::move(log)),
        spares_(std::move(spares)),
        refusalLines_(std::move(refusalLines)),
        sealed_(std::move(sealed)),
        peer_(peer) {}
  // Committed or dropped, the queue holds nothing of the envelopes now.
  ~SealedBatch() override { spares_->Give(std::move(sealed_)); }

  platform::Status Commit() override {
    const size_t total = sealed_.size();
    if (auto ok = q_.EnqueueBatch(sealed_); !ok) {
      if (LoudRefusal(ok.error(), *refusalLines_)) {
        log_->Error("[Handler] Failed to enqueue batch of {}: {}", total, ok.error());
      } else {
        log_->Debug("[Handler] Failed to enqueue batch of {}: {}", total, ok.error());
      }
      return platform::Fail(platform::Error(
          fmt::format("batch partially failed: {}/{} enqueued: {}", 0, total, ok.error().Message()), ok.error()));
    }
    log_->Debug("Queued {} envelopes from {}", total, peer_);
    return platform::Ok();
  }

  std::vector<models::LogEnvelope>& Envelopes() { return sealed_; }

  bool Absorb(LogHandler::PreparedBatch& next) override {
    auto* other = dynamic_cast<SealedBatch*>(&next);
    if (other == nullptr || &other->q_ != &q_ || sealed_.size() + other->sealed_.size() > kMaxEnvelopes) return false;
    sealed_.insert(sealed_.end(), std::make_move_iterator(other->sealed_.begin()),
                   std::make_move_iterator(other->sealed_.end()));
    other->sealed_.clear();
    return true;
  }

 private:
  queue::Queue& q_;
  logger::LoggerPtr log_;
  std::shared_ptr<SpareEnvelopes> spares_;
  std::shared_ptr<AgentLogHandler::RefusalLines> refusalLines_;
  std::vector<models::LogEnvelope> sealed_;
  std::string peer_;
};

}  // namespace

platform::Status AgentLogHandler::HandleBatch(std::vector<models::LogEntry>& entries, std::string_view peer) {
  auto prepared = PrepareBatch(entries, peer);
  if (!prepared) return platform::Fail(prepared.error());
  return (*prepared)->Commit();
}

platform::Result<std::unique_ptr<LogHandler::PreparedBatch>> AgentLogHandler::PrepareBatch(
    std::vector<models::LogEntry>& entries, std::string_view peer) {
  const auto enc = encryptor_.load();
  if (!enc) return platform::Fail(ErrEncryptionNotAvailable());
  logger_->Debug("Received batch of {} entries from {}", entries.size(), peer);

  // This thread's payload records, kept with their room; only the first
  // entries.size() are this batch's.
  thread_local std::vector<models::LogPayload> records;
  if (records.size() < entries.size()) records.resize(entries.size());
  const std::span<models::LogPayload> payloads(records.data(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) fillPayload(entries[i], payloads[i], peer);
  models::RecycleEntries(entries);
  // The records' metadata nodes serve the next request read on this thread;
  // the plaintext is not kept past the seal, and its room only up to a
  // bound, so a thread that once sealed a batch of large entries does not
  // hold on to all of it.
  constexpr size_t kMaxTextBytesKept = 1 << 20;
  struct Release {
    std::span<models::LogPayload> list;
    ~Release() {
      size_t kept = 0;
      for (auto& p : list) {
        models::RecycleMetadata(p.Metadata);
        for (std::string* text : {&p.Payload, &p.Source}) {
          kept += text->capacity();
          if (text->capacity() > SpareEnvelopes::kMaxPayloadKept || kept > kMaxTextBytesKept) {
            std::string().swap(*text);
          } else {
            text->clear();
          }
        }
      }
    }
  } release{payloads};

  auto sealed =
      std::make_unique<SealedBatch>(*queue_, logger_, spares_, refusalLines_, spares_->Take(payloads.size()), peer);
  if (auto st = enc->EncryptLogPayloadBatchInto(payloads, sealed->Envelopes(), sealPool_.get()); !st) {
    logger_->Error("[Handler] Failed to encrypt log payload batch: {}", st.error());
    return platform::Fail(platform::Wrap("failed to encrypt log payload batch", st.error()));
  }
  logger_->Debug("Sealed {} envelopes (key_id={})", sealed->Envelopes().size(), enc->KeyID());
  return sealed;
}

}  // namespace vembrio::server
