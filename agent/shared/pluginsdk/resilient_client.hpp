// The reconnecting client most plugin programs use: one background task
// re-dials the agent with a doubling wait (100 ms, up to 5 s by default)
// whenever the connection is lost. An outage (no connection, or refusals
// that ask to try later) is logged as one episode however many senders meet
// it (OutageLog): a WARN with its reason when it begins, a count of the
// entries refused and still held at most once a minute, and an INFO with
// the totals when the agent has taken requests again for a few seconds
// without a refusal (or at Close, when the last request went through).
//
// Two promises, chosen by WaitForAgent:
// - Waiting (collectors, which can stop reading): a send returns only when
//   the agent took the request, refused it as invalid (sending it again
//   cannot help), or Close was called. While the agent is away, restarting,
//   has no key yet or has a full queue, the caller waits; nothing is dropped.
// - Failing fast (receivers, which must answer their own clients): a send
//   while disconnected fails at once with "not connected to agent"; the
//   caller answers accordingly.
//
// Guarantees:
// - At most one reconnection task per client, started by the first Connect
//   and joined by Close.
// - No re-dial while connected: a disconnect request that is stale by the
//   time the task looks at it is dropped.
// - A replaced connection is retired (it dials no more) and closed as soon
//   as a request in flight on it returns, so no connection is leaked.
// - A refusal by the agent is passed on without a re-dial: the connection is
//   healthy.
//
// Thread-safety: all methods may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "agent/shared/logger/logger.hpp"
#include "agent/shared/pluginsdk/client.hpp"
#include "agent/shared/pluginsdk/outage.hpp"

namespace vembrio::pluginsdk {

struct ResilientClientConfig {
  // Makes a new, unconnected client; called for every (re-)dial.
  std::function<std::unique_ptr<LogClient>()> CreateClient;
  Duration ReconnectDelay;     // zero: 100 ms
  Duration MaxReconnectDelay;  // zero: 5 s
  bool WaitForAgent = false;   // see above
  logger::LoggerPtr Log;       // null: the process logger, prefix "ResilientClient"
};

class ResilientClient : public LogClient {
 public:
  explicit ResilientClient(ResilientClientConfig config);
  ~ResilientClient() override;
  ResilientClient(const ResilientClient&) = delete;
  ResilientClient& operator=(const ResilientClient&) = delete;

  // Dials once (holding the client's lock while dialling) and starts the
  // reconnection task; on failure the task re-dials at once and the result
  // is "initial connection failed (will retry): <cause>".
  platform::Status Connect(const platform::Context& ctx) override;
  platform::Status SendLog(std::string_view message) override;
  platform::Status SendLogEntry(const LogEntry& entry) override;
  platform::Status SendLogBatch(std::vector<LogEntry>& entries) override;
  // Stops the task (a re-dial in progress ends first) and closes the current
  // client. Later calls return Ok and do nothing.
  platform::Status Close() override;

  bool IsConnected() const;
  // Waits until connected; false when the context ended first.
  bool WaitForConnection(const platform::Context& ctx) const;

 private:
  // `entries`: how many the request carries, for the outage's counts.
  template <class Fn>
  platform::Status send(Fn&& fn, size_t entries, std::string_view debug_line, std::string_view fail_text);
  template <class Fn>
  platform::Status sendOnce(Fn&& fn, std::string_view debug_line, std::string_view fail_text);
  // A request went through: logs the end of an outage when it is one.
  void noteTaken(bool caught_up);
  // A request of `entries` was not taken: part of an outage.
  void noteTrouble(const platform::Error& cause, size_t entries);
  // Entries waiting senders hold; none when sends fail fast.
  std::optional<uint64_t> held() const;
  // Waits until connected or closed; false when closed.
  bool awaitConnection();
  void markDisconnected(const LogClient* failed);
  void raiseDisconnect();
  void reconnectionLoop();
  platform::Status reconnect(const platform::Context& ctx);
  std::shared_ptr<LogClient> replaceClientLocked();

  const std::function<std::unique_ptr<LogClient>()> factory_;
  mutable std::shared_mutex mu_;  // current_ and connected_
  std::shared_ptr<LogClient> current_;
  bool connected_ = false;
  logger::LoggerPtr logger_;
  const Duration reconnect_delay_;
  const Duration max_reconnect_delay_;
  const bool wait_for_agent_;

  // The outage's lines, however many senders wait meanwhile.
  OutageLog outage_;
  std::atomic<int> waiting_{0};        // senders waiting out a refusal
  std::atomic<uint64_t> holding_{0};   // entries of the senders waiting for the agent

  mutable std::mutex sig_mu_;
  mutable std::condition_variable sig_cv_;
  bool disconnect_pending_ = false;  // one slot
  bool shutdown_ = false;
  bool task_started_ = false;
  bool closed_ = false;
  std::jthread task_;
};

// Delays 100 ms and 5 s; every (re-)dial makes NewUnixClient(socket_path)
// (one attempt per request when waiting: this client does the retrying).
std::unique_ptr<ResilientClient> NewResilientUnixClient(std::string socket_path, bool wait_for_agent = false);
// The failing-fast client; the name most receiver programs use.
std::unique_ptr<ResilientClient> NewPluginClient(std::string socket_path);
std::unique_ptr<ResilientClient> NewResilientClient(ResilientClientConfig config);

}  // namespace vembrio::pluginsdk
