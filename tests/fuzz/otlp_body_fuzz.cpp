// OTLP/HTTP JSON bodies (the first byte picks logs, metrics or traces): every
// item forwarded is a byte-exact slice of the body, in body order, and is one
// whole JSON value; decoding holds no more than a fixed multiple of the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/plugins/opentelemetry/opentelemetry.hpp"
#include "agent/shared/platform/raw_json.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace otel = vembrio::plugins::opentelemetry;
  using vembrio::fuzz::Check;
  if (size == 0) return 0;
  const otel::Signal* signals[] = {&otel::LogsSignal(), &otel::MetricsSignal(), &otel::TracesSignal()};
  const otel::Signal& signal = *signals[data[0] % 3];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  vembrio::fuzz::AllocBudget budget(body.size(), 32);
  auto items = otel::DecodeRequest(signal, body);
  if (!items) return 0;
  const char* last_end = body.data();
  for (const auto& item : *items) {
    Check(item.raw.data() >= last_end && item.raw.data() + item.raw.size() <= body.data() + body.size(),
          "an item is not a slice of the body after the previous item");
    last_end = item.raw.data() + item.raw.size();
    auto again = vembrio::platform::ParseRaw(item.raw);
    Check(again.has_value() && again->text.size() == item.raw.size(), "an item is not one whole JSON value");
  }
  return 0;
}
