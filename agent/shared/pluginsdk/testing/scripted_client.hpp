// A LogClient for collector tests that stands for the agent as a collector
// sees it: it takes entries until it becomes unreachable, and refuses chosen
// entries as the agent refuses an invalid one. Each entry is known by one of
// its metadata values (the collector's item id). One thread only.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/shared/platform/error.hpp"
#include "agent/shared/pluginsdk/client.hpp"

namespace vembrio::pluginsdk::testing {

class ScriptedClient : public LogClient {
 public:
  // `id_key`: the metadata key whose value names an entry.
  explicit ScriptedClient(std::string id_key) : id_key_(std::move(id_key)) {}

  platform::Status Close() override { return platform::Ok(); }
  platform::Status Connect(const platform::Context&) override { return platform::Ok(); }
  platform::Status SendLog(std::string_view) override { return platform::Fail("unsupported"); }
  platform::Status SendLogBatch(std::vector<LogEntry>&) override { return platform::Fail("unsupported"); }
  platform::Status SendLogEntry(const LogEntry& e) override {
    auto it = e.Metadata.find(id_key_);
    const std::string id = it == e.Metadata.end() ? std::string() : it->second;
    if (room == 0) return platform::Fail("not connected to agent");
    if (refuse.contains(id)) {
      return platform::Fail(platform::Wrap("send failed", platform::Error("server rejected: too big", ErrServerRejected())));
    }
    --room;
    taken.push_back(id);
    return platform::Ok();
  }

  size_t room = SIZE_MAX;        // entries taken before it becomes unreachable
  std::set<std::string> refuse;  // ids refused as invalid
  std::vector<std::string> taken;

 private:
  std::string id_key_;
};

}  // namespace vembrio::pluginsdk::testing
