// The intake protocol's request and reply lines, without any socket.
//
// ParseRequest turns one request line (line end already removed) into the
// entries a handler gets, or into the refusal whose text is the reply's
// "error". The JSON is parsed once; the batch-or-entry choice is made on the
// parsed document. The functions here are pure and safe to call from any
// thread; the fuzz target drives them directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/shared/models/models.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/time.hpp"

namespace vembrio::server {

struct Request {
  // True for a batch object with at least one entry; otherwise Entries holds
  // exactly the one entry of a single-entry request.
  bool IsBatch = false;
  // Every entry has passed Validate and has a time and a payload type.
  std::vector<models::LogEntry> Entries;
};

// Attached to the refusal of a batch with more than the allowed entries, so the
// caller can log who sent it.
struct BatchTooLarge {
  size_t Count = 0;
  int64_t Limit = 0;
};

// One request line -> the accepted entries, or the refusal (ErrTooLarge or
// ErrBadEntry in its chain; refusal.hpp). A missing
// "timestamp" becomes `now`; an empty "payloadType" becomes "generic".
platform::Result<Request> ParseRequest(std::string_view line, int64_t max_batch_size,
                                       platform::Time now);

// The longest refusal text a reply carries, in bytes (a cut may split a
// multi-byte character; the JSON writer then writes U+FFFD).
inline constexpr size_t kMaxReplyErrorBytes = 200;

// The success line: the 15 bytes {"status":"ok"} and a line feed.
inline constexpr std::string_view kOkReply = "{\"status\":\"ok\"}\n";

// Appends {"error":"<text cut to 200 bytes>","status":"error"} and a line
// feed; with a refusal code (RefusalCodeName), {"code":"<code>","error":...,
// "status":"error"}, so clients act on the code and show the text.
void AppendErrorReply(std::string& out, std::string_view text, std::string_view code = {});

}  // namespace vembrio::server
