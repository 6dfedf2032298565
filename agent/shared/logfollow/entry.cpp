/*
 * Turns one container log line into an entry whose metadata is filled in rising order of
 * precedence.
 */
#include "agent/shared/logfollow/entry.hpp"

#include <string>

namespace vembrio::logfollow {

pluginsdk::LogEntry ContainerEntry(const pluginsdk::PluginConfig& config, std::string_view source,
                                   std::initializer_list<std::pair<const char*, std::string_view>> fields,
                                   std::string_view line) {
  pluginsdk::LogEntry e = pluginsdk::NewLogEntry(std::string(line));
  e.Source = std::string(source);
  e.PayloadType = "container";
  auto set = [&](const char* key, std::string_view value) {
    // An empty value is skipped, so it cannot wipe one set earlier.
    if (!value.empty()) e.Metadata.insert_or_assign(key, std::string(value));
  };
  set("source_type", "plugin");
  set("source_name", source);
  for (const auto& [key, value] : fields) set(key, value);
  for (const auto& [k, v] : config.Logging.Labels) {
    // A field env=a and a label env=b give b; an empty label leaves a.
    if (!v.empty()) e.Metadata.insert_or_assign(k, v);
  }
  return e;
}

}  // namespace vembrio::logfollow
