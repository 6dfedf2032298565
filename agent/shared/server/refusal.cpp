#include "agent/shared/server/refusal.hpp"

#include "agent/shared/queue/queue.hpp"

namespace vembrio::server {

const platform::Error& ErrEncryptionNotAvailable() {
  static const platform::Error err("encryption not available: handshake not completed");
  return err;
}

const platform::Error& ErrBadEntry() {
  static const platform::Error err("bad entry");
  return err;
}

const platform::Error& ErrTooLarge() {
  static const platform::Error err("request too large");
  return err;
}

RefusalCode RefusalCodeOf(const platform::Error& err) {
  if (err.Is(ErrEncryptionNotAvailable())) return RefusalCode::kNoKey;
  if (err.Is(queue::ErrQueueFull())) return RefusalCode::kQueueFull;
  if (err.Is(queue::ErrLowDiskSpace())) return RefusalCode::kDiskLow;
  if (err.Is(queue::ErrQueueClosed())) return RefusalCode::kClosed;
  if (err.Is(ErrTooLarge())) return RefusalCode::kTooLarge;
  if (err.Is(ErrBadEntry())) return RefusalCode::kBadEntry;
  return RefusalCode::kNone;
}

std::string_view RefusalCodeName(RefusalCode code) {
  switch (code) {
    case RefusalCode::kQueueFull: return "queue_full";
    case RefusalCode::kDiskLow: return "disk_low";
    case RefusalCode::kClosed: return "closed";
    case RefusalCode::kTooLarge: return "too_large";
    case RefusalCode::kBadEntry: return "bad_entry";
    case RefusalCode::kNoKey: return "no_key";
    case RefusalCode::kNone: break;
  }
  return {};
}

bool IsAgentRefusal(RefusalCode code) {
  return code == RefusalCode::kQueueFull || code == RefusalCode::kDiskLow || code == RefusalCode::kClosed ||
         code == RefusalCode::kNoKey;
}

}  // namespace vembrio::server
