// The entry a container or pod log line becomes, so that both collectors
// tag their lines the same way.
#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>

#include "agent/shared/pluginsdk/entry.hpp"
#include "agent/shared/pluginsdk/plugin_config.hpp"

namespace vembrio::logfollow {

// One line as an entry of `source` ("docker", "kubernetes") with payload
// type "container". Its metadata: "source_type" "plugin", "source_name"
// `source`, then `fields` in order, then the configuration's labels, which
// win over a field of the same name. Empty values are left out.
pluginsdk::LogEntry ContainerEntry(const pluginsdk::PluginConfig& config, std::string_view source,
                                   std::initializer_list<std::pair<const char*, std::string_view>> fields,
                                   std::string_view line);

}  // namespace vembrio::logfollow
