// What the collectors keep of a reply the engine or API server refused: the
// start of its body, for the log line or error that reports the refusal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vembrio::logfollow {

// The most of a refusal's body kept.
inline constexpr size_t kMaxErrorBody = 64 * 1024;

// A whole refused body cut to kMaxErrorBody.
inline std::string ErrorBody(std::string body) {
  if (body.size() > kMaxErrorBody) body.resize(kMaxErrorBody);
  return body;
}

// A streamed reply's status and, when it is not 200, the start of its body.
struct StreamReply {
  int status = 0;
  std::string refusal;

  // Keeps the start of a refusal; false when `chunk` is the stream's data.
  bool Refused(std::string_view chunk) {
    if (status == 200) return false;
    if (refusal.size() < kMaxErrorBody) refusal.append(chunk.substr(0, kMaxErrorBody - refusal.size()));
    return true;
  }
};

}  // namespace vembrio::logfollow
