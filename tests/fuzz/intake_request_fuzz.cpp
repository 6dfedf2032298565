// Fuzz target for the intake request path: bytes -> lines -> JSON -> entries
// -> reply line. Checks the promises the server makes to its clients: every
// accepted entry is valid and complete, a batch never exceeds the limit, and
// every refusal is one well-formed JSON reply line with the request's code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/shared/platform/json.hpp"
#include "agent/shared/platform/time.hpp"
#include "agent/shared/server/refusal.hpp"
#include "agent/shared/server/request.hpp"

namespace {

constexpr int64_t kMaxBatch = 100;

void Check(bool ok) {
  if (!ok) std::abort();
}

void OneLine(std::string_view line, std::string& reply) {
  auto req = vembrio::server::ParseRequest(line, kMaxBatch, vembrio::platform::Now());
  if (req) {
    Check(!req->Entries.empty());
    Check(req->IsBatch ? req->Entries.size() <= static_cast<size_t>(kMaxBatch) : req->Entries.size() == 1);
    for (const auto& e : req->Entries) {
      Check(e.Validate().has_value());
      Check(e.Timestamp.has_value());
      Check(!e.PayloadType.empty());
    }
    return;
  }
  reply.clear();
  // A request is refused for itself only: too large or not a valid entry.
  const auto code = vembrio::server::RefusalCodeOf(req.error());
  Check(code == vembrio::server::RefusalCode::kTooLarge || code == vembrio::server::RefusalCode::kBadEntry);
  vembrio::server::AppendErrorReply(reply, req.error().Message(), vembrio::server::RefusalCodeName(code));
  Check(!reply.empty() && reply.back() == '\n');
  Check(reply.find('\n') == reply.size() - 1);
  auto doc = vembrio::platform::ParseJson(std::string_view(reply).substr(0, reply.size() - 1));
  Check(doc.has_value() && doc->is_object() && doc->as_object().size() == 3);
  const auto& obj = doc->as_object();
  Check(obj.begin()->key() == "code" && obj.begin()->value().is_string());
  Check(obj.begin()->value().get_string() == vembrio::server::RefusalCodeName(code));
  const auto* error = obj.if_contains("error");
  Check(error != nullptr && error->is_string());
  const auto* status = obj.if_contains("status");
  Check(status != nullptr && status->is_string() && status->get_string() == "error");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string reply;
  // Frame the way the server does: LF ends a line, a CR before it belongs to
  // the line end, and a last line without LF still counts.
  while (!input.empty()) {
    size_t lf = input.find('\n');
    std::string_view line = input.substr(0, lf);
    input = lf == std::string_view::npos ? std::string_view() : input.substr(lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    OneLine(line, reply);
  }
  return 0;
}
