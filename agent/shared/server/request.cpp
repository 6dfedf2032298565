#include "agent/shared/server/request.hpp"

#include <memory>
#include <utility>

#include "agent/shared/platform/json.hpp"
#include "agent/shared/server/refusal.hpp"

namespace vembrio::server {

namespace {

// The refusal keeps the reader's or the validation's text; its chain holds
// the kind, which is all anyone acts on.
platform::Error BadEntry(std::string text) { return platform::Error(std::move(text), ErrBadEntry()); }

void FillDefaults(models::LogEntry& entry, platform::Time now) {
  if (!entry.Timestamp) entry.Timestamp = now;
  if (entry.PayloadType.empty()) entry.PayloadType = models::DefaultPayloadType;
}

// A batch as read: within the size limit, every entry valid, defaults filled.
platform::Result<Request> BatchRequest(std::vector<models::LogEntry>&& entries, int64_t max_batch_size,
                                       platform::Time now) {
  const size_t count = entries.size();
  if (max_batch_size < 0 || count > static_cast<uint64_t>(max_batch_size)) {
    return platform::Fail(platform::Error::WithDetail(
        fmt::format("batch size {} exceeds maximum allowed size {}", count, max_batch_size),
        BatchTooLarge{count, max_batch_size}, ErrTooLarge()));
  }
  for (size_t i = 0; i < count; ++i) {
    auto& entry = entries[i];
    if (auto ok = entry.Validate(); !ok) {
      return platform::Fail(BadEntry(fmt::format("invalid entry at index {}: {}", i, ok.error().Message())));
    }
    FillDefaults(entry, now);
  }
  Request req;
  req.IsBatch = true;
  req.Entries = std::move(entries);
  return req;
}

}  // namespace

platform::Result<Request> ParseRequest(std::string_view line, int64_t max_batch_size,
                                       platform::Time now) {
  // Plugins' batches are read straight into entries; what reads otherwise
  // takes the general way below, which also words any error.
  if (auto plain = models::ReadPlainLogBatch(line)) return BatchRequest(std::move(plain->Entries), max_batch_size, now);

  // The document lives only for this call: its nodes come from an arena
  // that starts in a per-thread block and is dropped whole, instead of one
  // allocation and one free per member.
  constexpr size_t kArenaBytes = 64 * 1024;
  thread_local std::unique_ptr<unsigned char[]> arena_block(new unsigned char[kArenaBytes]);
  boost::json::monotonic_resource arena(arena_block.get(), kArenaBytes);
  auto doc = platform::ParseJson(line, boost::json::storage_ptr(&arena));
  if (!doc) return platform::Fail(BadEntry("failed to parse JSON message: " + doc.error().Message()));

  // A document that does not read as a batch with entries is taken as one
  // entry; only that second reading's failure is reported.
  if (auto batch = models::LogBatchFromJson(*doc); batch && !batch->Entries.empty()) {
    return BatchRequest(std::move(batch->Entries), max_batch_size, now);
  }

  auto entry = models::LogEntryFromJson(*doc);
  if (!entry) return platform::Fail(BadEntry("failed to parse JSON message: " + entry.error().Message()));
  if (auto ok = entry->Validate(); !ok) return platform::Fail(BadEntry(ok.error().Message()));
  FillDefaults(*entry, now);
  Request req;
  req.Entries.push_back(std::move(*entry));
  return req;
}

void AppendErrorReply(std::string& out, std::string_view text, std::string_view code) {
  out.append("{");
  // Keys in sorted order, as every record the agent writes.
  if (!code.empty()) {
    out.append("\"code\":");
    platform::AppendJsonString(out, code);
    out.append(",");
  }
  out.append("\"error\":");
  platform::AppendJsonString(out, text.substr(0, kMaxReplyErrorBytes));
  out.append(",\"status\":\"error\"}\n");
}

}  // namespace vembrio::server
