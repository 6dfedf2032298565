// Fluentd-style JSON lines: a decoded line written back as tag, time and
// record decodes to the same message (the record form is a fixed point; for a
// line with stray bytes, from the second writing on), the
// entries build for decoded and undecoded lines alike, and decoding holds no
// more than a fixed multiple of the line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "agent/plugins/fluentd/fluentd.hpp"
#include "agent/shared/pluginsdk/plugin_config.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fd = vembrio::plugins::fluentd;
  using vembrio::fuzz::Check;
  static const vembrio::pluginsdk::PluginConfig config = vembrio::pluginsdk::DefaultPluginConfig();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  vembrio::fuzz::AllocBudget budget(size, 48);
  for (const std::string_view line : vembrio::fuzz::Lines(input)) {
    auto m = fd::decodeFluentMessage(line);
    if (!m) {
      (void)fd::undecodedEntry(line, "127.0.0.1:5170", config);
      continue;
    }
    (void)fd::decodedEntry(*m, "127.0.0.1:5170", config);
    auto rewrite = [](const fd::fluentMessage& msg) {
      std::string out = "{\"tag\":" + boost::json::serialize(boost::json::string(msg.Tag));
      if (!msg.Time.empty()) out += ",\"time\":" + msg.Time;
      if (msg.Record) out += ",\"record\":" + *msg.Record;
      return out + "}";
    };
    fd::fluentMessage expected = *m;
    std::string rewritten = rewrite(expected);
    auto again = fd::decodeFluentMessage(rewritten);
    Check(again.has_value(), "a decoded line written back does not decode", rewritten);
    // Stray bytes in a record are written as the escape \ufffd, which reads
    // back as the character itself; from then on the form is fixed.
    if (!vembrio::fuzz::ValidUtf8(line)) {
      expected = *again;
      rewritten = rewrite(expected);
      again = fd::decodeFluentMessage(rewritten);
      Check(again.has_value(), "a decoded line written back does not decode", rewritten);
    }
    Check(again->Tag == expected.Tag && again->Time == expected.Time && again->Record == expected.Record,
          "a decoded line changed through write and decode",
          rewritten + "\n" + again->Tag + "\n" + again->Time + "\n" + again->Record.value_or("(none)"));
  }
  return 0;
}
