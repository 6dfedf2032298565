// Zipkin v2 span lists: a span that parses writes out as JSON that parses
// back to a span that writes out the same (for a body with stray bytes, from
// the second writing on), and decoding holds no more than a
// fixed multiple of the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/plugins/zipkin/zipkin.hpp"
#include "agent/shared/platform/time.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace zipkin = vembrio::plugins::zipkin;
  using vembrio::fuzz::Check;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  vembrio::fuzz::AllocBudget budget(size, 32);
  auto spans = zipkin::ParseSpans(body);
  if (!spans) return 0;
  const auto now = vembrio::platform::Now();
  for (const auto& span : *spans) {
    const std::string written = zipkin::MarshalSpan(span);
    auto again = zipkin::ParseSpans("[" + written + "]");
    Check(again.has_value() && again->size() == 1, "a written span does not parse back", written);
    // Stray bytes are written as the escape \ufffd, which reads back as the
    // character itself; from then on the form is fixed.
    std::string expected = written;
    if (!vembrio::fuzz::ValidUtf8(body)) {
      expected = zipkin::MarshalSpan(again->front());
      again = zipkin::ParseSpans("[" + expected + "]");
      Check(again.has_value() && again->size() == 1, "a written span does not parse back", expected);
    }
    Check(zipkin::MarshalSpan(again->front()) == expected, "a span changed through write and parse",
          expected + "\n" + zipkin::MarshalSpan(again->front()));
    (void)zipkin::SpanTime(span, now);
  }
  return 0;
}
