// Elasticsearch search replies: each hit's document is a byte-exact slice of
// the reply, the sort values of a hit go unchanged into the next request's
// search_after (for a reply of valid UTF-8), and parsing holds no more than a fixed multiple of the reply.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/plugins/elasticsearch/elasticsearch.hpp"
#include "agent/shared/platform/json.hpp"
#include "agent/shared/pluginsdk/plugin_config.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

// A number may come back in another of the JSON value kinds (1e2 is written
// as 100); its value must not change.
bool SameValues(const boost::json::array& a, const boost::json::array& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].is_number() && b[i].is_number()) {
      if (a[i].to_number<double>() != b[i].to_number<double>()) return false;
    } else if (a[i] != b[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace es = vembrio::plugins::elasticsearch;
  using vembrio::fuzz::Check;
  static const vembrio::pluginsdk::PluginConfig config = vembrio::pluginsdk::DefaultPluginConfig();
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  vembrio::fuzz::AllocBudget budget(size, 48);
  auto hits = es::ParseSearchResponse(body);
  if (!hits) return 0;
  for (const auto& hit : *hits) {
    Check(body.find(hit.Source) != std::string_view::npos, "a document is not a slice of the reply");
    (void)es::BuildEntry(hit, config);
    // Stray bytes in a text are written as U+FFFD, as in every JSON text.
    if (hit.Sort.empty() || !vembrio::fuzz::ValidUtf8(body)) continue;
    auto next = es::BuildSearchBody(R"({"match_all":{}})", hit.Sort, 100);
    Check(next.has_value(), "a position from a reply does not make a request");
    auto request = vembrio::platform::ParseJson(*next);
    Check(request.has_value() && request->is_object(), "the next request is not a JSON object");
    const auto* after = request->as_object().if_contains("search_after");
    Check(after != nullptr && after->is_array() && SameValues(after->get_array(), hit.Sort),
          "the position changed on its way into the next request", *next);
  }
  return 0;
}
