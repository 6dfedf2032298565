#include "agent/shared/filters/filters.hpp"

#include <cmath>

#include <re2/re2.h>

#include "agent/shared/platform/fnv.hpp"
#include "agent/shared/platform/json.hpp"
#include "agent/shared/platform/text.hpp"

namespace vembrio::filters {

namespace {

using platform::EqualFold;

// The text a regex filter tests: the named entry field, else the metadata
// value under the name exactly as written, else the empty text.
std::string_view RegexSubject(const FilterLogEntry& entry, const std::string& field) {
  if (field.empty() || EqualFold(field, "message") || EqualFold(field, "payload")) return entry.Payload;
  if (EqualFold(field, "source")) return entry.Source;
  if (EqualFold(field, "node")) return entry.Node;
  if (auto it = entry.Metadata.find(field); it != entry.Metadata.end()) return it->second;
  return {};
}

}  // namespace

void AppendJson(std::string& out, const Filter& f) {
  platform::JsonWriter w(out);
  w.BeginObject();
  w.Field("type", f.Type);
  if (f.MinLevel != 0) w.Field("min_level", f.MinLevel);
  if (f.MaxLevel != 0) w.Field("max_level", f.MaxLevel);
  if (!f.Field.empty()) w.Field("field", f.Field);
  if (!f.Pattern.empty()) w.Field("pattern", f.Pattern);
  if (!f.Action.empty()) w.Field("action", f.Action);
  if (f.Rate != 0) {
    w.Key("rate");
    w.Double(f.Rate);
  }
  w.EndObject();
}

platform::Result<FilterChain> NewFilterChain(std::vector<Filter> filters) {
  FilterChain chain;
  chain.filters_ = std::move(filters);
  for (size_t i = 0; i < chain.filters_.size(); ++i) {
    Filter& f = chain.filters_[i];
    f.Compiled.reset();
    if (f.Type == FilterTypeRegex && !f.Pattern.empty()) {
      RE2::Options opts;
      // The error is returned to the caller; RE2 must not print it as well.
      opts.set_log_errors(false);
      auto re = std::make_shared<const RE2>(f.Pattern, opts);
      if (!re->ok()) {
        return platform::Fail(platform::Error(
            fmt::format("invalid regex pattern in filter {}: {}", i, re->error()), platform::Error(re->error())));
      }
      f.Compiled = std::move(re);
    }
    if (f.Action.empty()) f.Action = FilterActionInclude;
  }
  return chain;
}

bool FilterChain::ShouldProcess(const FilterLogEntry& entry) const {
  for (const Filter& f : filters_) {
    bool pass = true;
    if (f.Type == FilterTypeLevel) {
      pass = checkLevelFilter(entry, f);
    } else if (f.Type == FilterTypeRegex) {
      pass = checkRegexFilter(entry, f);
    } else if (f.Type == FilterTypeSample) {
      pass = checkSampleFilter(entry, f);
    }
    if (!pass) return false;
  }
  return true;
}

bool FilterChain::checkLevelFilter(const FilterLogEntry& entry, const Filter& filter) const {
  // Smaller numbers are more severe: MinLevel bounds the least severe level
  // kept, MaxLevel the most severe.
  const bool outside = (filter.MinLevel > 0 && entry.LogLevel > filter.MinLevel) ||
                       (filter.MaxLevel > 0 && entry.LogLevel < filter.MaxLevel);
  return outside ? filter.Action == FilterActionExclude : filter.Action == FilterActionInclude;
}

bool FilterChain::checkRegexFilter(const FilterLogEntry& entry, const Filter& filter) const {
  if (!filter.Compiled) return true;
  const bool found = RE2::PartialMatch(RegexSubject(entry, filter.Field), *filter.Compiled);
  if (filter.Action == FilterActionInclude) return found;
  if (filter.Action == FilterActionExclude) return !found;
  return true;
}

bool FilterChain::checkSampleFilter(const FilterLogEntry& entry, const Filter& filter) const {
  // A NaN rate is neither of the bounds below and would make the threshold
  // conversion undefined; it keeps nothing, like any rate that is not positive.
  if (std::isnan(filter.Rate) || filter.Rate <= 0) return false;
  if (filter.Rate >= 1) return true;
  // rate < 1, so the product stays below 2^64 and converts exactly.
  const auto threshold = static_cast<uint64_t>(filter.Rate * 18446744073709551616.0);
  return hashEntry(entry) < threshold;
}

uint64_t FilterChain::hashEntry(const FilterLogEntry& entry) const {
  uint64_t h = platform::Fnv1a64Update(platform::kFnv64Offset, entry.Node);
  h = platform::Fnv1a64Update(h, ":");
  h = platform::Fnv1a64Update(h, entry.Source);
  h = platform::Fnv1a64Update(h, ":");
  return platform::Fnv1a64Update(h, entry.Payload);
}

}  // namespace vembrio::filters
