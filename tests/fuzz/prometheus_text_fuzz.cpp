// Prometheus text exposition pages: at most one sample per line, every
// sample with a finite value and a representable time writes out as a JSON
// record under its own name (when that is valid UTF-8), and parsing holds no more than a fixed multiple
// of the page.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/plugins/prometheus/prometheus.hpp"
#include "agent/shared/platform/json.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace prom = vembrio::plugins::prometheus;
  using vembrio::fuzz::Check;
  static const prom::scrapeTarget target{"http://127.0.0.1:9100/metrics", "node", "15s"};
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  vembrio::fuzz::AllocBudget budget(size, 64);
  const prom::ParseResult r = prom::parsePrometheusText(page, target);
  size_t lines = 0;
  for (char c : page) lines += c == '\n';
  Check(r.Metrics.size() <= lines + 1, "more samples than lines");
  for (const auto& m : r.Metrics) {
    auto json = prom::MarshalMetric(m);
    if (!std::isfinite(m.Value) || !m.TimestampValid) continue;
    Check(json.has_value(), "a finite sample does not write out");
    auto doc = vembrio::platform::ParseJson(*json);
    Check(doc.has_value() && doc->is_object(), "a written sample is not a JSON object");
    const auto* name = doc->as_object().if_contains("name");
    // Stray bytes in a name are written as U+FFFD, as in every JSON text.
    if (!vembrio::fuzz::ValidUtf8(m.Name)) continue;
    Check(name != nullptr && name->is_string() && name->get_string() == m.Name, "a written sample lost its name",
          m.Name + "\n" + *json);
  }
  return 0;
}
