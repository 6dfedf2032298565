// journalctl JSON output lines: a line that decodes gives its record's
// message, one that does not is kept whole; the entry built for a line
// carries that message; and decoding holds no more than a fixed multiple of
// the line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/plugins/journald/journald.hpp"
#include "agent/shared/pluginsdk/plugin_config.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace jd = vembrio::plugins::journald;
  using vembrio::fuzz::Check;
  static const jd::JournalReader reader(vembrio::pluginsdk::DefaultPluginConfig(), jd::Options{});
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  vembrio::fuzz::AllocBudget budget(size, 48);
  for (const std::string_view line : vembrio::fuzz::Lines(output)) {
    const jd::ProcessedLine p = jd::processJSONEntryStructured(line);
    if (p.record) {
      Check(p.message == p.record->Message, "a decoded line does not give its record's message");
      const int64_t level = jd::PriorityToLevel(p.record->Priority);
      Check(level >= 1 && level <= 8, "a priority maps outside the log levels");
    } else {
      Check(p.message == line, "an undecoded line is not kept whole");
    }
    if (auto e = reader.BuildEntry(line, nullptr)) Check(e->Payload == p.message, "the entry lost the message");
  }
  return 0;
}
