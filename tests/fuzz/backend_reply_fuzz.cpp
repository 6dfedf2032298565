// The ingest backend's replies as the agent reads them: a status, header
// lines and a body (the first two bytes pick the status, 100-599; then
// "Name: value" lines up to an empty one; the rest is the body). The body is
// read as a batch reply, a one-entry reply and an error reply; the reply
// becomes the HTTP error the delivery classifier sees. Reading holds no more
// than a fixed multiple of the reply, the error keeps the reply's status,
// its text names it, and its Retry-After wish is never negative unless the
// header asked for that, and is taken only from a whole number of seconds.
//
// The rate-limit headers' reader has a target of its own (rate_limit_headers).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "agent/shared/models/models.hpp"
#include "agent/shared/platform/json.hpp"
#include "agent/shared/queue/http_error.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace models = vembrio::models;
  namespace queue = vembrio::queue;
  using vembrio::fuzz::Check;
  if (size < 2) return 0;
  vembrio::platform::HttpResponse resp;
  resp.status = 100 + (data[0] << 8 | data[1]) % 500;
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  resp.body = std::string(rest);

  {
    vembrio::fuzz::AllocBudget budget(size, 64);
    if (auto doc = vembrio::platform::ParseJson(resp.body)) {
      (void)models::BatchIngestResponseFromJson(*doc);
      (void)models::IngestResponseFromJson(*doc);
      if (auto err = models::ErrorResponseFromJson(*doc)) {
        (void)fmt::format("{} - {}", err->Error.Code, err->Error.Message);
      }
    }
  }

  const queue::HTTPError he = queue::NewHTTPErrorFromResponse(resp, "failed to parse error response");
  Check(he.StatusCode == resp.status, "the error lost the reply's status");
  Check(he.Error().starts_with(fmt::format("HTTP {}: ", resp.status)), "the error's text does not name the status",
        he.Error());
  const std::string_view wish = resp.Header("Retry-After");
  Check(he.RetryAfter == queue::ParseRetryAfterSeconds(wish), "the Retry-After wish was read two ways");
  if (he.RetryAfter.Nanoseconds() != 0) {
    Check(wish.find_first_not_of("+-0123456789") == std::string_view::npos, "a Retry-After taken from a non-number",
          wish);
    Check(he.RetryAfter.Nanoseconds() > 0 || wish.find('-') != std::string_view::npos, "a negative wish from nowhere", wish);
  }
  (void)he.AsError();
  return 0;
}
