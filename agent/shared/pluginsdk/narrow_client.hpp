// NarrowClient: hands a plugin program's own small sending interface (one
// with Close, Connect and SendLogEntry, as the file, journal, container and
// pod programs declare) onto any client of this library.
//
// The wrapped client is not owned and must outlive the adapter. The adapter
// adds no state and no locking: it is as safe for concurrent use as the
// client it wraps.
#pragma once

#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/pluginsdk/client.hpp"
#include "agent/shared/pluginsdk/entry.hpp"

namespace vembrio::pluginsdk {

// The small sending view the file and journal programs hand their tasks, so
// tests can stand in for the agent with a few lines.
class NarrowLogClient {
 public:
  virtual ~NarrowLogClient() = default;
  virtual platform::Status Close() = 0;
  virtual platform::Status Connect(const platform::Context& ctx) = 0;
  virtual platform::Status SendLogEntry(const LogEntry& entry) = 0;
};

template <class Narrow = NarrowLogClient>
class NarrowClient final : public Narrow {
 public:
  explicit NarrowClient(LogClient& c) : c_(c) {}
  platform::Status Close() override { return c_.Close(); }
  platform::Status Connect(const platform::Context& ctx) override { return c_.Connect(ctx); }
  platform::Status SendLogEntry(const LogEntry& e) override { return c_.SendLogEntry(e); }

 private:
  LogClient& c_;
};

}  // namespace vembrio::pluginsdk
