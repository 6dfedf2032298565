// StatsD datagrams: every line that parses prints back to an equivalent
// line (same name, value, type, rate and tags), the aggregate of the parsed
// samples writes out whenever its numbers are finite, and the parse holds no
// more than a fixed multiple of the datagram.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "agent/plugins/statsd/statsd.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using vembrio::fuzz::Check;
using vembrio::plugins::statsd::statsdMetric;

bool SameReal(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

std::string PrintLine(const statsdMetric& m) {
  std::string out = fmt::format("{}:{}|{}|@{}", m.Name, m.Value, m.MetricType, m.SampleRate);
  if (!m.Tags.empty()) {
    out += "|#";
    bool first = true;
    for (const auto& [k, v] : m.Tags) {
      if (!first) out += ',';
      first = false;
      out += k;
      if (!v.empty()) out += ":" + v;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace sd = vembrio::plugins::statsd;
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  vembrio::fuzz::AllocBudget budget(size, 64);
  sd::aggregator agg;
  for (const std::string_view line : vembrio::fuzz::Lines(datagram)) {
    auto m = sd::parseStatsdLine(line);
    if (!m) continue;
    agg.add(*m);
    const std::string printed = PrintLine(*m);
    auto again = sd::parseStatsdLine(printed);
    Check(again.has_value(), "a parsed line printed back does not parse");
    Check(again->Name == m->Name, "name changed through print and parse");
    Check(SameReal(again->Value, m->Value), "value changed through print and parse");
    Check(again->MetricType == m->MetricType, "type changed through print and parse");
    Check(SameReal(again->SampleRate, m->SampleRate), "rate changed through print and parse");
    Check(again->Tags == m->Tags, "tags changed through print and parse");
  }
  for (const auto& series : agg.flush()) {
    auto json = sd::marshalMetric(series);
    const bool finite = std::isfinite(series.Sum) && std::isfinite(series.Min) && std::isfinite(series.Max) &&
                        std::isfinite(series.Last);
    Check(json.has_value() == finite, "a series writes out exactly when its numbers are finite");
  }
  return 0;
}
