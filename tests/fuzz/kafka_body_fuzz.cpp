// Kafka webhook bodies (batch object, one record, or one record per line):
// every message's value is the record's value exactly as it stood in the
// body, and decoding holds no more than a fixed multiple of the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/plugins/kafka/kafka.hpp"
#include "agent/shared/platform/raw_json.hpp"
#include "agent/shared/platform/time.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace kafka = vembrio::plugins::kafka;
  using vembrio::fuzz::Check;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  vembrio::fuzz::AllocBudget budget(size, 32);
  const auto messages = kafka::ParseMessages(body);
  const auto now = vembrio::platform::Now();
  for (const auto& m : messages) {
    if (m.Value) {
      Check(body.find(*m.Value) != std::string_view::npos, "a value is not a slice of the body");
      auto again = vembrio::platform::ParseRaw(*m.Value);
      Check(again.has_value() && again->text.size() == m.Value->size(), "a value is not one whole JSON value");
    }
    (void)kafka::EntryTypeOf(m);
    (void)kafka::MessageTime(m, now);
  }
  return 0;
}
