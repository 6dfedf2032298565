// Entry filter chain: decides, entry by entry, whether a plugin forwards a
// log entry to the agent.
//
// A FilterChain is an ordered list of filters of three kinds: "level" keeps or
// drops entries by log level, "regex" by the text of one field, "sample" keeps
// a fixed share chosen by a hash of node, source and payload, so the same
// entry text always gets the same decision. An entry passes only when every
// filter passes it; a filter of any other type is passed over.
//
// Patterns are compiled once, by NewFilterChain, with RE2: matching time is
// linear in the text, so a pattern from a configuration file cannot stall
// the reader on hostile log text.
//
// A chain is read-only once built; ShouldProcess and the check operations may
// be called from any number of threads at once. Copies share the compiled
// expressions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/time.hpp"

namespace re2 {
class RE2;
}

namespace vembrio::filters {

// A filter's kind: FilterTypeLevel, FilterTypeRegex or FilterTypeSample;
// other texts are accepted and have no effect.
using FilterType = std::string;
// What a filter does with the entries it selects.
using FilterAction = std::string;

inline constexpr std::string_view FilterTypeLevel = "level";
inline constexpr std::string_view FilterTypeRegex = "regex";
inline constexpr std::string_view FilterTypeSample = "sample";
inline constexpr std::string_view FilterActionInclude = "include";
inline constexpr std::string_view FilterActionExclude = "exclude";

struct Filter {
  FilterType Type{};     // "type"
  int64_t MinLevel = 0;  // "min_level"; 0: not set
  int64_t MaxLevel = 0;  // "max_level"; 0: not set
  std::string Field{};   // "field": which entry field a regex filter reads
  std::string Pattern{}; // "pattern": RE2 syntax, searched unanchored
  FilterAction Action{}; // "action"; NewFilterChain makes an empty one "include"
  double Rate = 0;       // "rate": the share a sample filter keeps
  // Made by NewFilterChain from Pattern (regex filters only); never written out.
  std::shared_ptr<const re2::RE2> Compiled{};
};

// {"type":..,"min_level":..,...}: the configuration form, every key but
// "type" left out when empty.
void AppendJson(std::string& out, const Filter& f);

// What a filter sees of an entry: the plugin-side entry's fields plus Node,
// which a regex filter reads under the field name "node" and which enters
// the sample hash.
struct FilterLogEntry {
  std::string Payload;
  int64_t EntryType = 0;
  std::string Source;
  int64_t LogLevel = 0;  // 1 emergency .. 8 debug
  std::optional<platform::Time> Timestamp;
  std::string PayloadType;
  std::map<std::string, std::string> Metadata;  // empty when the entry has none
  std::string Node;
};

class FilterChain {
 public:
  FilterChain() = default;  // empty: passes everything

  // True when the entry is to be forwarded.
  bool ShouldProcess(const FilterLogEntry& entry) const;

  // Whether one filter passes the entry; ShouldProcess picks by type.
  bool checkLevelFilter(const FilterLogEntry& entry, const Filter& filter) const;
  bool checkRegexFilter(const FilterLogEntry& entry, const Filter& filter) const;
  bool checkSampleFilter(const FilterLogEntry& entry, const Filter& filter) const;
  // 64-bit FNV-1a over Node ":" Source ":" Payload.
  uint64_t hashEntry(const FilterLogEntry& entry) const;

  const std::vector<Filter>& Filters() const { return filters_; }

 private:
  friend platform::Result<FilterChain> NewFilterChain(std::vector<Filter> filters);
  std::vector<Filter> filters_;
};

// Compiles the regex patterns and fills empty actions with "include"; a
// pattern that does not compile gives "invalid regex pattern in filter N: ..."
// (N counted from 0) and no chain. Types, levels and rates are not tested.
platform::Result<FilterChain> NewFilterChain(std::vector<Filter> filters);

}  // namespace vembrio::filters
