// The intake server: a Unix stream socket where plugin programs send one JSON
// request per line and read back one status line per request.
//
// Guarantees:
// - Each request gets exactly one reply line, and replies come in the order of
//   the requests; "ok" is written only after the handler (for the agent: the
//   queue's commit) accepted the request. A client may send requests ahead of
//   their replies: up to sixteen are read ahead, their batches are prepared
//   side by side and handed on in request order, consecutive ones together
//   when the handler can join them. A too-long line, a read failure,
//   a failed reply write and the idle limit close the connection without a
//   reply; requests read ahead of a failed reply write are not handed on.
// - The socket file has mode 0600 from before the first client can connect;
//   the process umask is never touched. Start replaces only a stale socket at
//   the path; any other kind of file makes Start fail and is left alone. Stop
//   removes the socket file only when it is still the one this server bound.
// - Reply writes are bounded by WriteTimeout, so a client that never reads
//   cannot hold its connection task.
// - A refusal's reply carries its code (refusal.hpp). Refusals that say the
//   agent cannot take entries (queue full, disk low, closed, no key) are
//   logged as one episode per run, whoever sends: a WARN when they begin
//   (with the reason) together with the request's own ERROR line, a counted
//   summary at most once a minute (in entries, with the handler's queued
//   count), an INFO once entries are taken again with no refusal for 5 s;
//   the per-request line goes to DEBUG meanwhile. Refusals of a request
//   itself (bad entry, too large) are logged one by one at ERROR.
//
// Thread-safety: all methods may be called from any thread. Start and Stop
// are serialised by the server's lock (Stop holds it while it waits for the
// tasks). The handler is called concurrently for different connections.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/shared/logger/episode.hpp"
#include "agent/shared/logger/logger.hpp"
#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/duration.hpp"
#include "agent/shared/platform/net.hpp"
#include "agent/shared/platform/sync.hpp"
#include "agent/shared/server/log_handler.hpp"
#include "agent/shared/server/refusal.hpp"
#include "agent/shared/server/request.hpp"
#include "agent/shared/server/server_config.hpp"

namespace vembrio::server {

// How often the server's tasks wake to look at their context, the shutdown
// signal and the idle limit. The defaults are the protocol's; tests shorten
// them to keep idle and stop checks quick.
struct ServerWaits {
  Duration ReadWait = std::chrono::seconds(5);
  Duration AcceptWait = std::chrono::seconds(1);
};

class UnixServer {
 public:
  UnixServer(std::shared_ptr<const ServerConfig> config, std::shared_ptr<LogHandler> handler,
             logger::LoggerPtr logger, ServerWaits waits = {});
  // Ends and joins every task that is still running (a Stop that timed out
  // leaves them); removes nothing on disk.
  ~UnixServer();

  UnixServer(const UnixServer&) = delete;
  UnixServer& operator=(const UnixServer&) = delete;

  // Binds the socket and starts the accept task. `ctx` bounds the life of the
  // accept and connection tasks.
  platform::Status Start(const platform::Context& ctx);
  // Closes the listener and every connection and waits for the tasks within
  // `ctx`. When `ctx` ends first, the context's error is returned and the
  // server stays marked as running with its socket file in place.
  platform::Status Stop(const platform::Context& ctx);
  ServerStats GetStats() const;
  bool IsRunning() const;

  using Clock = std::chrono::steady_clock;
  // The refusal log's clock and longest gap between two summaries (1 min by
  // default); tests drive both. Call before Start.
  void SetRefusalLogClock(std::function<Clock::time_point()> now, Duration summaryEvery = std::chrono::minutes(1));

 private:
  struct Connection {
    uint64_t id = 0;
    platform::Conn conn;
  };
  struct Counters {
    std::atomic<int64_t> received{0};
    std::atomic<int64_t> processed{0};
    std::atomic<int64_t> dropped{0};
    std::atomic<int64_t> bytes{0};
    std::atomic<int64_t> errors{0};
  };

  platform::Result<platform::Listener> Listen();
  void AcceptLoop(platform::Context ctx, std::shared_ptr<platform::Signal> shutdown,
                  platform::Listener* listener);
  void ServeConnection(platform::Context ctx, std::shared_ptr<platform::Signal> shutdown,
                       std::shared_ptr<Connection> c);
  enum class Outcome { kAccepted, kRefused, kWriteFailed };
  class ReadAhead;
  // One request line read at `now` -> its entries or its refusal (logged
  // when too large).
  platform::Result<Request> Parse(const Connection& c, std::string_view line, platform::Time now) const;
  // Hands a parsed request to the handler; the result is the reply.
  platform::Status Handle(const Connection& c, platform::Result<Request>& req);
  // Writes the reply for the request of `entries` entries whose result is
  // `result`, counts it and logs a refusal.
  Outcome Answer(Connection& c, const platform::Status& result, std::string& reply, size_t entries);
  void LogRefusal(const platform::Error& err, RefusalCode code, size_t entries);
  void StartConnection(const platform::Context& ctx,
                       const std::shared_ptr<platform::Signal>& shutdown, platform::Conn conn);
  void WakeAll();
  // Joins connection tasks that have already finished (called by the accept task).
  void ReapFinished();
  void JoinAll();

  std::shared_ptr<const ServerConfig> config_;
  std::shared_ptr<LogHandler> handler_;
  logger::LoggerPtr logger_;
  ServerWaits waits_;

  // Guards running_, listener_ and shutdown_ (held for all of Start and Stop).
  mutable std::shared_mutex mu_;
  // Changed only under mu_; atomic so readers never wait behind a long Stop.
  std::atomic<bool> running_{false};
  std::optional<platform::Listener> listener_;
  std::shared_ptr<platform::Signal> shutdown_;
  // The bound socket file's identity, so Stop never removes a file that
  // another server has put at the path since.
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;

  platform::WaitGroup group_;
  std::jthread accept_task_;
  std::mutex tasks_mu_;
  std::map<uint64_t, std::jthread> tasks_;
  std::vector<uint64_t> finished_;
  uint64_t next_task_id_ = 0;

  // Open connections; its own lock, shared to count, exclusive to change.
  mutable std::shared_mutex conns_mu_;
  std::map<uint64_t, std::shared_ptr<Connection>> conns_;

  Counters counters_;
  std::atomic<int64_t> start_ns_{0};
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
  std::unique_ptr<logger::Episode> refusals_;
};

std::unique_ptr<UnixServer> NewUnixServerWithLogger(std::shared_ptr<const ServerConfig> config,
                                                    std::shared_ptr<LogHandler> handler,
                                                    logger::LoggerPtr logger,
                                                    ServerWaits waits = {});

}  // namespace vembrio::server
