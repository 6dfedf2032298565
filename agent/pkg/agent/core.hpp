// Core: the agent's central object. It builds the delivery pipeline from one
// configuration record in a fixed order (endpoint discovery, key exchange,
// durable queue, batch worker with its multipart sender, retry policy, intake
// server with its sealing handler), runs the background tasks (delivery loop,
// handshake retry while offline, health probe in resilient mode), lends its
// sealing handler to init mode's intake server, takes envelopes sealed
// elsewhere, reloads the configuration file on request and stops everything
// within a deadline.
//
// Guarantees:
// - The agent runs without its backend: a failed discovery or key exchange
//   leaves the core running offline; the handler refuses entries until a key
//   exists, and the retry task switches the core online (new encryptor to
//   the handler, worker rebuilt with the backend's limits) when the backend
//   answers.
// - A backend that refuses the agreed key (401/403 on ingest, parts refused
//   for an unknown key) makes the core agree a new one at once, with the
//   retry task's back-off; until it succeeds no key is valid and entries are
//   refused as before the first exchange. Queued envelopes stay queued.
// - A key exchange whose backend key does not match a configured
//   `public_key_fingerprint` fails unless `fingerprint_mode` explicitly asks
//   for a warning only (any value other than "" and "strict").
// - Stop closes the queue before it returns, also when its deadline passes,
//   so nothing a producer was told is stored sits only in memory.
//
// Thread-safety: every method may be called from any thread. Start and the
// apply step of ReloadConfig hold the core's write lock (Start across its
// network I/O); IsRunning, SendLog and SendLogBatch take the shared lock only
// to read the running flag. All background tasks are owned by the core,
// counted in one wait group and joined by Stop or the destructor.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/shared/config/config.hpp"
#include "agent/shared/crypto/encryptor.hpp"
#include "agent/shared/logger/logger.hpp"
#include "agent/shared/models/models.hpp"
#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/http.hpp"
#include "agent/shared/platform/sync.hpp"
#include "agent/shared/platform/time.hpp"
#include "agent/shared/queue/queue.hpp"
#include "agent/shared/queue/retry.hpp"
#include "agent/shared/server/agent_log_handler.hpp"
#include "agent/shared/server/log_server_manager.hpp"
#include "agent/shared/worker/batch_worker.hpp"
#include "sdk/pkg/discovery/discovery.hpp"
#include "sdk/pkg/handshake/handshake.hpp"

namespace vembrio::agent {

using platform::Result;
using platform::Status;

// Batch, payload and request limits used while no backend has given its own.
inline constexpr int64_t OfflineMaxBatchSize = 1000;
inline constexpr int64_t OfflineMaxPayloadSize = 1048576;
inline constexpr int64_t OfflineMaxRequestSize = 10485760;
// The handshake retry ceiling when `max_delay` of `retry` is 0.
inline constexpr platform::Duration DefaultRetryCeiling = std::chrono::seconds(300);

// Settings that are not part of the configuration file. The defaults are the
// production ones; tests point discovery at a local stand-in and shorten the
// intake server's polling.
struct CoreOptions {
  // Where the core's components log; none: the process-wide logger.
  logger::LoggerPtr Logger;
  // Discovery addresses; empty keeps the kit's built-in ones.
  std::string DiscoveryBaseURL;
  std::optional<std::vector<std::string>> DiscoveryFallbackURLs;
  std::string DiscoveryStaticPattern;
  server::ServerWaits ServerWaits;
  // How ReloadConfig reads the file; config::LoadConfig when unset.
  // Registration mode lays its secrets file and identity over the file, as at
  // start, so that a reload applies the same whole record.
  std::function<Result<config::Config>(std::string_view path)> ConfigLoader;
};

// What the core reports about its pipeline, for status output and tests.
struct CoreStatus {
  bool Running = false;
  bool HandshakeComplete = false;
  std::string BaseURL;  // "" while no backend address is known
  std::string KeyID;
  std::string ServerKeyFingerprint;
  int64_t MaxBatchSize = 0;
  int64_t MaxPayloadSize = 0;
  int64_t MaxRequestSize = 0;
  std::string IngestURL;        // the current batch worker's sender
  int WorkerBatchSize = 0;      // the current batch worker's batch size
  platform::Duration WorkerFlushInterval;
  std::string SocketPath;       // the current intake server's socket
  bool LocalServerRunning = false;
};

// The handshake retry task's next wait: the current one times `factor` (a
// factor below 1 counts as 2, so waits never shrink), at most `ceiling`;
// computed in double precision over nanoseconds and cut toward zero.
platform::Duration NextHandshakeRetryWait(platform::Duration current, double factor, platform::Duration ceiling);
// `max_delay` of `retry`, or DefaultRetryCeiling when it is 0 or less.
platform::Duration HandshakeRetryCeiling(platform::Duration maxDelay);

// The HTTP client shared by discovery, handshake, delivery and health probes,
// built from the record: whole-request limit `http_timeout` (30 s when 0),
// 10 s connect limit, and the configured proxy (with its credentials) or
// else the environment's. Error: "invalid proxy URL: %w".
Result<std::shared_ptr<platform::HttpClient>> createHTTPClient(const config::Config& cfg,
                                                               const logger::LoggerPtr& log);

class Core {
 public:
  Core(config::Config cfg, std::shared_ptr<platform::HttpClient> client, CoreOptions options);
  // Ends every task that is still running and joins it.
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Builds and starts the pipeline; `ctx` is the parent of every background
  // task. Fails only when the queue cannot be opened ("failed to initialize
  // queue: %w") or the core already runs ("agent core is already running").
  Status Start(const platform::Context& ctx);
  // Ends the tasks and waits for them within `ctx`. When the deadline passes
  // first, returns the context's error and the core stays marked running,
  // but the queue is closed all the same.
  Status Stop(const platform::Context& ctx);
  bool IsRunning() const;

  // Put envelopes sealed elsewhere into the queue as they come (no checks,
  // no sealing); init mode's entries do not come this way but through
  // LogHandler. The context is not consulted. SendLogBatch stops at the first refusal, leaving the
  // envelopes before it queued: "failed to enqueue entry: %w".
  Status SendLog(const platform::Context& ctx, const models::LogEnvelope& envelope);
  Status SendLogBatch(const platform::Context& ctx, const std::vector<models::LogEnvelope>& envelopes);

  // Reads and checks the file at `path`, restarts the batch worker and the
  // intake server when their settings changed, and makes the new record the
  // core's. `ctx` bounds only the stopping of the parts that restart.
  Status ReloadConfig(const platform::Context& ctx, std::string_view path);

  platform::Time GetLastHealthCheckTime() const;

  // A copy of the current record (its host name as NewCore settled it).
  config::Config GetConfig() const;
  CoreStatus GetStatus() const;

  // The sealing handler behind the core's intake server, or null while the
  // core is not running. It exists from Start on also when no socket is
  // configured, so that init mode's own intake server seals and queues on
  // the same road. A reload that restarts the intake server, or that changes
  // the host name or tags while the core serves no socket of its own,
  // replaces it.
  std::shared_ptr<server::AgentLogHandler> LogHandler() const;

 private:
  // What one key exchange needs, copied under the lock so the exchange's
  // network part can run without it.
  struct Snapshot {
    std::optional<sdk::discovery::EndpointInfo> endpoints;
    std::string apiKey;
    std::string fingerprint;
    std::string fingerprintMode;
    std::shared_ptr<platform::HttpClient> client;
  };
  // The outcome of one key exchange, stored by applyKeyExchange.
  struct KeyExchange {
    std::optional<platform::Error> error;
    bool offlineLimits = false;
    std::optional<sdk::handshake::HandshakeResult> result;
  };
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  // Discovery and the key exchange; the exchange's network part runs without
  // the lock, applyKeyExchange stores its outcome (caller holds the lock).
  void discoverEndpoints(const platform::Context& ctx);
  Snapshot snapshotLocked() const;
  KeyExchange exchangeKeys(const platform::Context& ctx, const Snapshot& snap) const;
  void applyKeyExchange(const KeyExchange& kx);
  void setOfflineLimits();

  // Builders; the caller holds the write lock.
  Result<std::shared_ptr<worker::BatchWorker>> initializeBatchWorker(const config::Config& cfg);
  // Makes a new sealing handler for `cfg`'s host name and tags.
  void initializeLogHandler(const config::Config& cfg);
  // The intake server around the current sealing handler.
  Result<std::shared_ptr<server::LogServerManager>> initializeLocalServer(const config::Config& cfg);
  void runBatchWorker(const std::shared_ptr<worker::BatchWorker>& w);
  void startLocalServer(const char* failureText);

  Status applyConfigChanges(const platform::Context& ctx, const config::Config& oldCfg,
                            const config::Config& newCfg);

  // Repeats the key exchange until it succeeds; the first attempt comes
  // after `initial_delay` of `retry`, or at once when `immediate`.
  void handshakeRetryTask(platform::Context ctx, bool immediate = false);
  // The backend refused `keyID`: when it is still the current key, no key
  // is valid any more (entries are refused) until a new exchange succeeds.
  // Called from the delivery loop, so it only starts a task.
  void requestKeyExchange(const std::string& keyID);
  void keyRefusedTask(const std::string& keyID);
  void healthProbeTask(platform::Context ctx);
  void performHealthCheck(const platform::Context& ctx);

  // Starts `fn` on a task owned by the core and counted in wg_.
  void spawn(std::function<void()> fn);
  void joinFinishedTasks(bool all);

  CoreOptions options_;
  logger::LoggerPtr base_;
  logger::LoggerPtr log_;

  mutable std::shared_mutex mu_;
  config::Config config_;
  std::shared_ptr<platform::HttpClient> httpClient_;
  std::string keyID_;
  std::string serverPublicKeyPEM_;
  std::string serverKeyFingerprint_;
  std::optional<sdk::discovery::EndpointInfo> endpoints_;
  std::shared_ptr<const crypto::LogEncryptor> encryptor_;
  // Every key agreed while the agent runs, for sealing queued envelopes of
  // an earlier key again after a key change.
  std::shared_ptr<crypto::KeyRing> keys_ = std::make_shared<crypto::KeyRing>();
  std::atomic<bool> rekeying_{false};
  std::vector<uint8_t> aesKey_;
  int64_t rateLimitLimit_ = 0;
  int64_t rateLimitRemaining_ = 0;
  int64_t rateLimitReset_ = 0;
  std::shared_ptr<queue::Queue> queue_;
  std::shared_ptr<worker::BatchWorker> batchWorker_;
  int64_t maxBatchSize_ = 0;
  int64_t maxPayloadSize_ = 0;
  int64_t maxRequestSize_ = 0;
  std::unique_ptr<queue::Retryer> retryer_;
  std::shared_ptr<server::LogServerManager> localServer_;
  std::shared_ptr<server::AgentLogHandler> logHandler_;
  bool running_ = false;
  bool handshakeComplete_ = false;
  platform::Time startTime_{};
  platform::Time lastHealthCheckTime_{};
  platform::Signal shutdown_;
  platform::WaitGroup wg_;
  std::optional<platform::Context> workerCtx_;
  platform::CancelFunc workerCancel_;
  // The intake server runs under a context of its own (a child of the worker
  // context) so that a restart can end its tasks before stopping it.
  platform::CancelFunc serverCancel_;

  std::mutex tasksMu_;
  std::list<Task> tasks_;
};

// Checks the API key, settles the host name (configured, else the system's,
// else "unknown") and builds the HTTP client. Without a record the defaults
// are used, which fails for want of an API key. Errors: "API key is
// required", "failed to create HTTP client: %w".
Result<std::unique_ptr<Core>> NewCore(std::optional<config::Config> cfg, CoreOptions options = {});

}  // namespace vembrio::agent
