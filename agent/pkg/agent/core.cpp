/*
 * Runs the agent's core: it finds the backend, agrees a key with it, opens the persistent queue
 * and starts the batch worker, the optional local socket server and the background tasks. Entries
 * reach the queue through the log handler or SendLog, and the worker delivers them from there, so
 * a missing backend delays delivery but does not stop intake. mu_ guards the shared state, and
 * tasks take it too, so waiting for tasks must happen without it. Start builds parts in dependency
 * order; Stop ends the worker first and closes the queue after its users.
 */
#include "agent/pkg/agent/core.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>

#include "agent/shared/backend/multipart_sender.hpp"
#include "agent/shared/platform/net.hpp"
#include "agent/shared/version/version.hpp"
#include "sdk/pkg/api/paths.hpp"

namespace vembrio::agent {

using platform::Context;
using platform::Error;

namespace {

// How long a stop past its deadline still waits for cancelled tasks to end.
constexpr platform::Duration kStopGrace = std::chrono::milliseconds(500);

// Falls back to "unknown" when the call fails or the name is empty, so the caller does not get an
// empty host name.
std::string systemHostname(const logger::LoggerPtr& log) {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof(buf)) != 0) {
    log->Warn("Failed to get hostname: {}, using 'unknown'", std::strerror(errno));
    return "unknown";
  }
  // POSIX leaves it open whether a truncated name is terminated, so the last byte is set here.
  buf[HOST_NAME_MAX] = '\0';
  if (buf[0] == '\0') {
    log->Warn("Failed to get hostname: {}, using 'unknown'", "empty host name");
    return "unknown";
  }
  return buf;
}

// Missing endpoints and endpoints without a base both come out as an empty string.
std::string baseURLOf(const std::optional<sdk::discovery::EndpointInfo>& e) { return e ? e->BaseURL : ""; }

}  // namespace

// Checks and completes the configuration but starts nothing: no queue, thread or socket exists
// until Start. Without a configuration the defaults are used, and they too must pass the API key
// check.
Result<std::unique_ptr<Core>> NewCore(std::optional<config::Config> cfg, CoreOptions options) {
  logger::LoggerPtr base = options.Logger ? options.Logger : logger::GetGlobalLogger();
  logger::LoggerPtr log = base->WithPrefix("CORE");
  config::Config c = cfg ? std::move(*cfg) : config::DefaultConfig();
  if (c.APIKey.empty()) {
    log->Error("API key is required but not provided");
    return platform::Fail("API key is required");
  }
  if (c.Hostname.empty()) c.Hostname = systemHostname(log);

  // Must come before the construction below, which moves c away.
  auto client = createHTTPClient(c, log);
  if (!client) {
    log->Error("Failed to create HTTP client: {}", client.error());
    return platform::Fail(platform::Wrap("failed to create HTTP client", client.error()));
  }
  auto core = std::make_unique<Core>(std::move(c), std::move(*client), std::move(options));
  log->Info("Agent core created successfully");
  return core;
}

// The options parameter has been moved from by the time base_ is set, so base_ reads the member;
// options_ must therefore stay declared before base_, and base_ before log_.
Core::Core(config::Config cfg, std::shared_ptr<platform::HttpClient> client, CoreOptions options)
    : options_(std::move(options)),
      base_(options_.Logger ? options_.Logger : logger::GetGlobalLogger()),
      log_(base_->WithPrefix("CORE")),
      config_(std::move(cfg)),
      httpClient_(std::move(client)) {}

// Cuts off whatever still runs, joins the tasks and only then releases the components they use.
// After a completed Stop running_ is false, so the hand-over is skipped.
Core::~Core() {
  std::shared_ptr<worker::BatchWorker> w;
  {
    std::shared_lock lk(mu_);
    if (running_) w = batchWorker_;
  }
  // Not stopped (or the stop ran out of time): nothing is drained and what is
  // in flight is cut off at once; it stays in the queue for the next start.
  if (w) {
    // A context cancelled in advance gives HandOver no time to drain.
    auto [expired, cancel] = Context::WithCancel(Context::Background());
    cancel();
    w->HandOver(expired);
  }
  {
    std::unique_lock lk(mu_);
    if (workerCancel_) workerCancel_();
    shutdown_.Fire();
  }
  // Called without mu_, because tasks such as the handshake retry lock it and could not end
  // otherwise.
  joinFinishedTasks(true);
  std::unique_lock lk(mu_);
  // Components that use the queue go first; the queue writes out what it
  // still holds when it closes.
  localServer_.reset();
  logHandler_.reset();
  batchWorker_.reset();
  if (queue_) (void)queue_->Close();
}

// --- tasks ---

void Core::spawn(std::function<void()> fn) {
  // Counted before the thread exists, so a Wait in Stop cannot miss a task that is about to start.
  wg_.Add(1);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(tasksMu_);
  tasks_.push_back(Task{done, std::jthread([this, fn = std::move(fn), done] {
                          fn();
                          // Set after fn has returned, so a join on a flagged task waits only for
                          // the thread's last few steps.
                          done->store(true);
                          wg_.Done();
                        })});
  // Reloads and a late handshake add tasks; finished ones are joined here so
  // the list does not grow with the agent's uptime.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // A task may call spawn itself, as the handshake retry does when it starts a new worker. Its
    // own flag is still false then, and the id check also bars a thread from joining itself.
    if (it->done->load() && it->thread.get_id() != std::this_thread::get_id()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

// Moves the chosen tasks to a private list and joins them without tasksMu_, because a task still
// running may need that lock in spawn. With all set it waits for unfinished tasks too, so it must
// not be called from a task or with mu_ held.
void Core::joinFinishedTasks(bool all) {
  std::list<Task> finished;
  {
    std::lock_guard lk(tasksMu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (all || it->done->load()) {
        // Taken before the splice, after which the iterator walks the other list.
        auto next = std::next(it);
        finished.splice(finished.end(), tasks_, it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  for (auto& t : finished) {
    if (t.thread.joinable()) t.thread.join();
  }
}

// --- start ---

Status Core::Start(const Context& ctx) {
  // Held for the whole start, network calls included. Tasks spawned below that need mu_ wait until
  // Start returns and so see the finished setup.
  std::unique_lock lk(mu_);
  if (running_) {
    log_->Warn("Agent core is already running");
    return platform::Fail("agent core is already running");
  }

  // Comes first because the snapshot for the key exchange copies endpoints_.
  discoverEndpoints(ctx);

  // Runs before the builders below: the limits it sets shape the batch worker, and the encryptor
  // goes into the log handler.
  const KeyExchange kx = exchangeKeys(ctx, snapshotLocked());
  applyKeyExchange(kx);
  // A failed exchange is not fatal. The start goes on without a new key, and handshakeRetryTask,
  // spawned below, keeps trying.
  if (kx.error) {
    log_->Warn("Failed to initialize handshake: {}", *kx.error);
    log_->Info("Agent will continue in offline mode and retry handshake in background");
    handshakeComplete_ = false;
  } else {
    handshakeComplete_ = true;
  }

  // Queue.
  {
    auto qlog = base_->WithPrefix("QUEUE");
    qlog->Info("Creating persistent SQLite queue for durability");
    // The queue must exist before the worker and the log handler, which are both built on it;
    // failing to open it ends the start.
    auto q = queue::NewQueue(queue::CreateQueueConfig(config_));
    if (!q) {
      qlog->Error("Failed to create queue: {}", q.error());
      log_->Error("Failed to initialize queue: {}", q.error());
      return platform::Fail(platform::Wrap("failed to initialize queue", q.error()));
    }
    queue_ = std::shared_ptr<queue::Queue>(std::move(*q));
  }

  auto w = initializeBatchWorker(config_);
  if (!w) {
    log_->Error("Failed to initialize batch worker: {}", w.error());
    return platform::Fail(platform::Wrap("failed to initialize batch worker", w.error()));
  }
  batchWorker_ = std::move(*w);

  queue::RetryPolicy policy;
  policy.MaxRetries = config_.Retry.MaxRetries;
  policy.InitialDelay = config_.Retry.InitialDelay;
  policy.MaxDelay = config_.Retry.MaxDelay;
  policy.BackoffFactor = config_.Retry.BackoffFactor;
  policy.ResilientMode = config_.Retry.ResilientMode;
  policy.JitterType = queue::JitterType::EqualJitter;
  policy.MaxJitter = 0.5;
  retryer_ = queue::NewRetryerWithPolicy(policy);

  // Before the server, because initializeLocalServer passes on the handler that is current at that
  // moment.
  initializeLogHandler(config_);
  if (config_.LocalServer.Unix.Path.empty()) {
    // Init mode from an init file: entries arrive on the init system's own
    // server, and a server without a socket could only fail to bind.
    base_->WithPrefix("LOCALSERVER")->Info("No socket path configured: the core's intake server is not started");
  } else {
    if (auto st = platform::MakeSocketFolder(config_.LocalServer.Unix.Path); !st) {
      log_->Error("Failed to initialize local server: {}", st.error());
      return platform::Fail(platform::Wrap("failed to initialize local server", st.error()));
    }
    auto server = initializeLocalServer(config_);
    if (!server) {
      log_->Error("Failed to initialize local server: {}", server.error());
      return platform::Fail(platform::Wrap("failed to initialize local server", server.error()));
    }
    localServer_ = std::move(*server);
  }

  // Derived from the caller's context, so cancelling the one given to Start also ends the
  // background tasks.
  auto [wctx, wcancel] = Context::WithCancel(ctx);
  // Must be set before runBatchWorker and startLocalServer, which return without doing anything
  // when there is no worker context.
  workerCtx_ = wctx;
  workerCancel_ = wcancel;
  runBatchWorker(batchWorker_);
  if (!handshakeComplete_) spawn([this, wctx] { handshakeRetryTask(wctx); });
  if (config_.Retry.ResilientMode) spawn([this, wctx] { healthProbeTask(wctx); });
  // Bound before Start returns, so the socket accepts as soon as the core
  // reports itself running.
  if (localServer_) startLocalServer("Failed to start local server: {}");

  startTime_ = platform::Now();
  // Set last: SendLog and LogHandler turn callers away until it is true.
  running_ = true;
  log_->Info("Agent core started successfully");
  return platform::Ok();
}

// Sets endpoints_ on each path: a configured server URL wins and skips discovery, otherwise
// discovery is asked, and if that fails an empty entry is stored.
void Core::discoverEndpoints(const Context& ctx) {
  auto log = base_->WithPrefix("DISCOVERY");
  sdk::discovery::DiscoveryConfig dc;
  dc.APIKey = config_.APIKey;
  dc.HTTPClient = httpClient_;
  // The discovery client's own defaults stay in force where no override is given.
  if (!options_.DiscoveryBaseURL.empty()) dc.BaseURL = options_.DiscoveryBaseURL;
  if (options_.DiscoveryFallbackURLs) dc.FallbackURLs = *options_.DiscoveryFallbackURLs;
  if (!options_.DiscoveryStaticPattern.empty()) dc.StaticURLPattern = options_.DiscoveryStaticPattern;
  sdk::discovery::DiscoveryClient client(std::move(dc));

  if (!config_.ServerURL.empty()) {
    log->Info("Using custom endpoint URL: {}", config_.ServerURL);
    // Used exactly as written: a trailing slash gives a double slash later.
    sdk::discovery::EndpointInfo e;
    e.BaseURL = config_.ServerURL;
    endpoints_ = e;
    log->Info("Endpoints configured - IngestURL: {}, HandshakeURL: {}", e.GetIngestURL(), e.GetHandshakeURL());
    return;
  }
  log->Info("No custom server URL configured - using auto-discovery");
  auto found = client.DiscoverEndpoints(ctx);
  if (found) {
    log->Info("Auto-discovery successful - endpoint: {}", found->BaseURL);
    endpoints_ = std::move(*found);
    return;
  }
  log->Error("Endpoint auto-discovery failed: {}", found.error());
  log->Info("If you're running locally or offline, set 'server_url' in agent.yaml to your backend endpoint");
  log->Warn("Agent will continue running but cannot send logs without a backend endpoint");
  // Present but with an empty base, which exchangeKeys takes as offline mode; a missing value
  // would count as not initialized and leave the offline limits unset.
  endpoints_ = sdk::discovery::EndpointInfo{};
  log->Info("Agent running in offline mode - logs will be queued until backend is available");
}

// --- key exchange ---

Core::Snapshot Core::snapshotLocked() const {
  // The caller holds mu_. The copy lets handshakeRetryTask run the slow exchange after releasing
  // the lock, unaffected by a reload in between.
  return Snapshot{endpoints_, config_.APIKey, config_.PublicKeyFingerprint, config_.FingerprintMode, httpClient_};
}

// Works only on the snapshot and changes no state of the core; applyKeyExchange stores the outcome
// later under the lock. On success only result is set. On failure error is set, and offlineLimits
// as well when there is no backend or it cannot be reached.
Core::KeyExchange Core::exchangeKeys(const Context& ctx, const Snapshot& snap) const {
  auto log = base_->WithPrefix("HANDSHAKE");
  KeyExchange kx;
  if (!snap.endpoints) {
    log->Error("Endpoints not initialized");
    kx.error = Error("endpoints not initialized");
    return kx;
  }
  const std::string& base = snap.endpoints->BaseURL;
  if (base.empty()) {
    log->Info("No backend configured - running in offline mode");
    kx.offlineLimits = true;
    kx.error = Error("no backend configured");
    return kx;
  }
  auto result = sdk::handshake::PerformHandshakeWithURL(snap.endpoints->GetHandshakeURL(), snap.apiKey,
                                                        *snap.client, ctx);
  if (!result) {
    // Only an unreachable backend brings in the offline limits; after any other handshake failure
    // the current limits stay.
    if (result.error().Is(sdk::handshake::ErrIngestorUnavailable())) {
      // The reason tells a certificate fault from a backend that is down.
      const auto* te = result.error().As<platform::HttpTransportError>();
      log->Warn("Backend unavailable: {}: {}", base, te ? te->text : result.error().Message());
      kx.offlineLimits = true;
      kx.error = platform::Errorf("backend unavailable: {}", base);
    } else {
      log->Error("Handshake failed: {}", result.error());
      kx.error = platform::Wrap("handshake failed", result.error());
    }
    return kx;
  }

  // Without a configured fingerprint the server's key is accepted unchecked. A refused mismatch
  // returns before result is filled, so nothing from that reply is stored.
  if (!snap.fingerprint.empty()) {
    if (snap.fingerprint == result->ServerKeyFingerprint) {
      log->Debug("Server key fingerprint verified: {}", result->ServerKeyFingerprint);
    } else {
      const std::string text = fmt::format("Server key fingerprint mismatch: expected {}, got {}", snap.fingerprint,
                                           result->ServerKeyFingerprint);
      // A configured fingerprint is a statement of which backend to trust:
      // only an explicit non-strict mode lets a different key through.
      if (snap.fingerprintMode.empty() || snap.fingerprintMode == "strict") {
        log->Error("{}", text);
        kx.error = platform::Errorf("fingerprint verification failed: {}", text);
        return kx;
      }
      log->Warn("{}", text);
    }
  }
  kx.result = std::move(*result);
  return kx;
}

// The caller holds mu_. Workers copy the limits when they are built, so a change reaches only the
// next one.
void Core::setOfflineLimits() {
  maxBatchSize_ = OfflineMaxBatchSize;
  maxPayloadSize_ = OfflineMaxPayloadSize;
  maxRequestSize_ = OfflineMaxRequestSize;
}

// The caller holds mu_ exclusively. After a failed exchange at most the limits change, and the
// previous key fields stay as they were.
void Core::applyKeyExchange(const KeyExchange& kx) {
  if (kx.offlineLimits) setOfflineLimits();
  if (!kx.result) return;
  const auto& r = *kx.result;
  auto log = base_->WithPrefix("HANDSHAKE");
  keyID_ = r.KeyUUID;
  aesKey_ = r.AESKey;
  serverPublicKeyPEM_ = r.ServerPublicKeyPEM;
  serverKeyFingerprint_ = r.ServerKeyFingerprint;
  // A reply without limits keeps the current ones, which may be the offline values from an earlier
  // failed attempt.
  if (r.Limits) {
    maxBatchSize_ = r.Limits->MaxBatchSize;
    maxPayloadSize_ = r.Limits->MaxPayloadSize;
    maxRequestSize_ = r.Limits->MaxRequestSize;
  }
  // The key store is updated here but the log handler is not: Start builds its handler afterwards,
  // and handshakeRetryTask hands over the new encryptor itself.
  encryptor_ = crypto::NewLogEncryptor(aesKey_, keyID_);
  keys_->SetCurrent(encryptor_);
  log->Info("Handshake successful (multipart/mixed), key ID: {}", keyID_);
  log->Debug("Server public key fingerprint: {}", serverKeyFingerprint_);
  log->Info("Server limits: batch={}, payload={}, request={}", maxBatchSize_, maxPayloadSize_, maxRequestSize_);
}

// --- builders ---

Result<std::shared_ptr<worker::BatchWorker>> Core::initializeBatchWorker(const config::Config& cfg) {
  // Builds a worker from cfg and the current limits without running it; runBatchWorker does that.
  // The caller holds mu_, and queue_ must already be open. A reload passes the new configuration
  // here before it becomes config_.
  backend::MultipartSenderConfig sc;
  // With no backend the URL is just the ingest path; the worker is still built, and the retry
  // replaces it once a key is agreed.
  sc.IngestURL = baseURLOf(endpoints_) + std::string(sdk::api::DefaultPaths.IngestPath);
  sc.APIKey = cfg.APIKey;
  sc.HTTPClient = httpClient_;
  sc.UserAgent = std::string(version::UserAgent);
  sc.MaxRetries = cfg.Retry.MaxRetries;
  sc.RetryDelay = cfg.Retry.InitialDelay;
  sc.MaxBatchSize = static_cast<int>(maxBatchSize_);
  sc.MaxPayloadSize = maxPayloadSize_;
  sc.MaxRequestSize = maxRequestSize_;
  sc.Logger = base_;
  std::shared_ptr<backend::MultipartSender> sender = backend::NewMultipartSender(std::move(sc));

  int batchSize = static_cast<int>(maxBatchSize_);
  // A size of 0, or one such as 3000000000 that does not fit an int, becomes 1000; 500 is used as
  // it is.
  if (maxBatchSize_ <= 0 || maxBatchSize_ > INT_MAX) {
    base_->WithPrefix("BATCH")->Warn("Server didn't provide max batch size, using default: {}", 1000);
    batchSize = 1000;
  }
  worker::BatchWorkerConfig wc;
  wc.BatchSize = batchSize;
  wc.FlushInterval = cfg.Batch.FlushInterval;
  wc.MaxBatchWait = cfg.Batch.MaxBatchWait;
  wc.MaxBatchRetries = cfg.Batch.MaxBatchRetries;
  wc.InitialDelay = cfg.Retry.InitialDelay;
  wc.MaxDelay = cfg.Retry.MaxDelay;
  wc.Logger = base_;
  wc.Keys = keys_;
  // Only spawns a task, so the worker's thread does not carry out the key exchange itself. The raw
  // this holds because the destructor joins the tasks before the core's members go.
  wc.OnKeyRefused = [this](const std::string& keyID) { requestKeyExchange(keyID); };
  auto w = worker::NewBatchWorker(wc, *queue_, std::move(sender));
  if (!w) return platform::Fail(w.error());
  return std::shared_ptr<worker::BatchWorker>(std::move(*w));
}

// The encryptor may be null while offline. This replaces only the core's pointer; a server already
// built keeps the handler it was given.
void Core::initializeLogHandler(const config::Config& cfg) {
  logHandler_ = server::NewAgentLogHandler(queue_, encryptor_, cfg.Hostname, cfg.Tags, base_);
}

// Builds the server around the current logHandler_ without starting it, so after a change of host
// name or tags initializeLogHandler has to run first.
Result<std::shared_ptr<server::LogServerManager>> Core::initializeLocalServer(const config::Config& cfg) {
  auto log = base_->WithPrefix("LOCALSERVER");
  log->Info("Unix socket enabled at: {}", cfg.LocalServer.Unix.Path);
  server::ServerConfig sc;
  sc.UnixPath = cfg.LocalServer.Unix.Path;
  sc.MaxMessageSize = cfg.GetMaxMessageSizeBytes();
  sc.ReadTimeout = cfg.LocalServer.ReadTimeout;
  sc.WriteTimeout = cfg.LocalServer.WriteTimeout;
  sc.MaxConnections = cfg.LocalServer.MaxConnections;
  sc.BufferSize = cfg.LocalServer.BufferSize;
  sc.MaxBatchSize = cfg.LocalServer.MaxBatchSize;
  sc.FlushInterval = cfg.LocalServer.FlushInterval;
  return std::shared_ptr<server::LogServerManager>(
      server::NewLogServerManagerWithLogger(sc, logHandler_, log, options_.ServerWaits));
}

// A null worker or a missing worker context means no task is started and nothing is reported.
void Core::runBatchWorker(const std::shared_ptr<worker::BatchWorker>& w) {
  if (!w || !workerCtx_) return;
  // The task keeps the worker and the queue alive until its Run has
  // returned: a replaced worker may still be draining after the swap.
  spawn([w, q = queue_, ctx = *workerCtx_] { w->Run(ctx); });
}

void Core::startLocalServer(const char* failureText) {
  if (!workerCtx_ || !localServer_) return;
  // The server gets its own child context, so a reload can cancel it through serverCancel_ while
  // the batch worker runs on.
  auto [sctx, scancel] = Context::WithCancel(*workerCtx_);
  serverCancel_ = scancel;
  // A failure is only logged: the core keeps running, and GetStatus tells whether the server is
  // up.
  if (auto ok = localServer_->Start(sctx); !ok) {
    // The text arrives as a parameter, so fmt cannot check it at compile time; it needs exactly
    // one placeholder for the error.
    log_->Error(fmt::runtime(failureText), ok.error());
  }
}

// --- stop ---

Status Core::Stop(const Context& ctx) {
  // Copied under the lock and stopped outside it, since running tasks may need mu_ to finish.
  std::shared_ptr<worker::BatchWorker> w;
  {
    std::unique_lock lk(mu_);
    // Makes a repeated Stop, or one before Start, succeed without effect.
    if (!running_) {
      log_->Debug("Agent core is not running, skipping stop");
      return platform::Ok();
    }
    // Fired before the waits below, so the retry and health loops leave at their next check
    // instead of starting another round.
    shutdown_.Fire();
    w = batchWorker_;
  }
  // The worker stops first and on the caller's deadline: a delivery in flight
  // may finish and is acknowledged before the queue closes; at the deadline
  // it is cut off and its batch stays in the queue.
  if (w) w->Stop(ctx);
  {
    std::unique_lock lk(mu_);
    if (workerCancel_) workerCancel_();
  }

  // Past the deadline the tasks still get a moment to end: cancelled, they
  // only hand back what they hold.
  bool finished = wg_.Wait(ctx);
  if (!finished) {
    // Built on the background context because the caller's may already have expired, which would
    // leave no grace at all.
    auto [grace, cancelGrace] = Context::WithTimeout(Context::Background(), kStopGrace);
    finished = wg_.Wait(grace);
    cancelGrace();
  }
  // Taken even when the tasks did end but the deadline has passed. running_ stays true on this
  // path, so the destructor still cuts off the worker and releases the rest.
  if (!finished || ctx.Done()) {
    log_->Warn("Forced shutdown due to context timeout");
    // Whatever the tasks are still doing, what producers were told is stored
    // must be on disk before the process goes.
    std::shared_ptr<queue::Queue> q;
    {
      std::shared_lock lk(mu_);
      q = queue_;
    }
    if (q) {
      if (auto ok = q->Close(); !ok) log_->Error("Failed to close queue: {}", ok.error());
    }
    auto err = ctx.Err();
    // Falls back to a deadline error when the context reports none, so a forced stop does not look
    // like success.
    return platform::Fail(err ? *err : platform::ErrDeadlineExceeded());
  }

  std::shared_ptr<server::LogServerManager> srv;
  std::shared_ptr<queue::Queue> q;
  {
    std::shared_lock lk(mu_);
    srv = localServer_;
    q = queue_;
  }
  // Before the queue closes, because the server's handler stores entries in it.
  if (srv && srv->IsRunning()) (void)srv->Stop(ctx);
  if (q) (void)q->Close();
  // The wait group has already reached zero, so this only collects threads that are finishing.
  joinFinishedTasks(true);

  // Taken again only after the joins. Without a worker context, later calls to runBatchWorker and
  // startLocalServer do nothing.
  std::unique_lock lk(mu_);
  workerCtx_.reset();
  workerCancel_ = nullptr;
  serverCancel_ = nullptr;
  running_ = false;
  log_->Info("Agent core stopped successfully");
  return platform::Ok();
}

// Null unless the core is running, so callers must check it. A reload may replace the handler, and
// a pointer kept from before still refers to the old one.
std::shared_ptr<server::AgentLogHandler> Core::LogHandler() const {
  std::shared_lock lk(mu_);
  return running_ ? logHandler_ : nullptr;
}

bool Core::IsRunning() const {
  std::shared_lock lk(mu_);
  return running_;
}

// --- init mode's producers ---

Status Core::SendLog(const Context&, const models::LogEnvelope& envelope) {
  // Shares ownership of the queue, so the write happens outside mu_ and the object outlives the
  // call even if the core lets go of it.
  std::shared_ptr<queue::Queue> q;
  {
    std::shared_lock lk(mu_);
    if (!running_) {
      lk.unlock();
      log_->Warn("Attempted to send log while agent core is not running");
      return platform::Fail("agent core is not running");
    }
    q = queue_;
  }
  const platform::Time now = platform::Now();
  Status ok;
  // An envelope without a creation time is stamped with the current time on a copy, as the
  // caller's is const; a time already set is kept.
  if (platform::IsZero(envelope.CreatedAt)) {
    models::LogEnvelope env = envelope;
    env.CreatedAt = now;
    ok = q->Enqueue(env);
  } else {
    ok = q->Enqueue(envelope);
  }
  if (!ok) {
    log_->Error("Failed to enqueue log entry: {}", ok.error());
    return ok;
  }
  log_->Debug("Log entry enqueued at {}", platform::FormatRFC3339Nano(now));
  return platform::Ok();
}

Status Core::SendLogBatch(const Context& ctx, const std::vector<models::LogEnvelope>& envelopes) {
  {
    std::shared_lock lk(mu_);
    if (!running_) {
      lk.unlock();
      log_->Warn("Attempted to send log batch while agent core is not running");
      return platform::Fail("agent core is not running");
    }
  }
  log_->Debug("Enqueueing batch of {} log entries", envelopes.size());
  // Not all or nothing: if the third of five entries fails, the first two stay queued and the last
  // two are not tried, so sending the whole batch again duplicates the first two.
  for (const auto& env : envelopes) {
    if (auto ok = SendLog(ctx, env); !ok) {
      return platform::Fail(platform::Wrap("failed to enqueue entry", ok.error()));
    }
  }
  return platform::Ok();
}

// --- accessors ---

platform::Time Core::GetLastHealthCheckTime() const {
  std::shared_lock lk(mu_);
  return lastHealthCheckTime_;
}

config::Config Core::GetConfig() const {
  // Returns a copy, which does not follow later reloads.
  std::shared_lock lk(mu_);
  return config_;
}

CoreStatus Core::GetStatus() const {
  // One shared lock covers the whole snapshot, so the core's own fields belong to the same moment.
  std::shared_lock lk(mu_);
  CoreStatus s;
  s.Running = running_;
  s.HandshakeComplete = handshakeComplete_;
  s.BaseURL = baseURLOf(endpoints_);
  s.KeyID = keyID_;
  s.ServerKeyFingerprint = serverKeyFingerprint_;
  s.MaxBatchSize = maxBatchSize_;
  s.MaxPayloadSize = maxPayloadSize_;
  s.MaxRequestSize = maxRequestSize_;
  // Reported apart from the limits above because they can differ: with MaxBatchSize 0 the worker
  // is built for 1000, and new limits reach only a new worker.
  if (batchWorker_) {
    s.WorkerBatchSize = batchWorker_->Config().BatchSize;
    s.WorkerFlushInterval = batchWorker_->Config().FlushInterval;
  }
  // Joined the same way as in initializeBatchWorker, so it shows the address the sender is given.
  s.IngestURL = baseURLOf(endpoints_) + std::string(sdk::api::DefaultPaths.IngestPath);
  if (localServer_) {
    s.SocketPath = localServer_->Config().UnixPath;
    s.LocalServerRunning = localServer_->IsRunning();
  }
  return s;
}

}  // namespace vembrio::agent
