// The core's own background tasks (handshake retry, health probe) and the
// reload of the configuration file.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "agent/pkg/agent/core.hpp"
#include "agent/shared/platform/net.hpp"
#include "agent/shared/version/version.hpp"
#include "sdk/pkg/api/paths.hpp"

namespace vembrio::agent {

using platform::Context;
using platform::Duration;

namespace {
using namespace std::chrono_literals;
}  // namespace

Duration NextHandshakeRetryWait(Duration current, double factor, Duration ceiling) {
  if (!(factor >= 1)) factor = 2;
  const double next = std::trunc(static_cast<double>(current.Nanoseconds()) * factor);
  if (next >= static_cast<double>(ceiling.Nanoseconds())) return ceiling;
  return Duration::FromNanos(static_cast<int64_t>(next));
}

Duration HandshakeRetryCeiling(Duration maxDelay) {
  return maxDelay > Duration{} ? maxDelay : DefaultRetryCeiling;
}

// --- handshake retry ---

void Core::requestKeyExchange(const std::string& keyID) {
  if (rekeying_.exchange(true)) return;  // one exchange at a time
  spawn([this, keyID] {
    keyRefusedTask(keyID);
    rekeying_.store(false);
  });
}

void Core::keyRefusedTask(const std::string& keyID) {
  std::optional<Context> ctx;
  {
    std::unique_lock lk(mu_);
    if (shutdown_.Fired() || !workerCtx_ || !keys_->Retire(keyID)) return;
    ctx = *workerCtx_;
    base_->WithPrefix("HANDSHAKE")
        ->Warn("Backend refused key {}: agreeing a new key; entries are refused until it succeeds", keyID);
    encryptor_ = nullptr;
    handshakeComplete_ = false;
    if (logHandler_) logHandler_->SetEncryptor(nullptr);
  }
  handshakeRetryTask(*ctx, true);
}

void Core::handshakeRetryTask(Context ctx, bool immediate) {
  auto log = base_->WithPrefix("HANDSHAKE-RETRY");
  log->Info("Starting handshake retry worker with unlimited retries");
  Duration wait;
  Duration ceiling;
  {
    std::shared_lock lk(mu_);
    wait = config_.Retry.InitialDelay;
    ceiling = config_.Retry.MaxDelay;
  }
  ceiling = HandshakeRetryCeiling(ceiling);
  // Attempts must never follow each other without a pause, whatever the
  // file says: a wait that is not positive starts at the default first delay.
  if (wait <= Duration{}) wait = Duration(100ms);
  const Duration first = wait;
  if (immediate) wait = Duration{};

  int attempt = 0;
  for (;;) {
    if (ctx.WaitFor(wait) || shutdown_.Fired()) {
      log->Info("Handshake retry worker stopped");
      return;
    }
    ++attempt;
    log->Info("Attempting handshake (attempt {} after {} delay)", attempt, wait);

    Snapshot snap;
    {
      std::shared_lock lk(mu_);
      snap = snapshotLocked();
    }
    const KeyExchange kx = exchangeKeys(ctx, snap);
    if (kx.error) {
      double factor;
      {
        std::unique_lock lk(mu_);
        applyKeyExchange(kx);
        factor = config_.Retry.BackoffFactor;
      }
      log->Warn("Handshake attempt {} failed: {}", attempt, *kx.error);
      wait = wait <= Duration{} ? first : NextHandshakeRetryWait(wait, factor, ceiling);
      log->Info("Will retry handshake in {}", wait);
      continue;
    }

    log->Info("Handshake successful after {} attempts", attempt);
    {
      std::unique_lock lk(mu_);
      applyKeyExchange(kx);
      handshakeComplete_ = true;
      if (logHandler_) {
        logHandler_->SetEncryptor(encryptor_);
        log->Info("Updated log handler with new encryptor");
      }
      if (batchWorker_) batchWorker_->HandOver(ctx);
      auto w = initializeBatchWorker(config_);
      if (!w) {
        log->Error("Failed to reinitialize batch worker: {}", w.error());
        batchWorker_.reset();
      } else {
        batchWorker_ = std::move(*w);
        runBatchWorker(batchWorker_);
        log->Info("Batch worker restarted with backend connection");
      }
    }
    log->Info("Agent is now online and connected to backend");
    return;
  }
}

// --- health probe ---

void Core::healthProbeTask(Context ctx) {
  Duration period;
  {
    std::shared_lock lk(mu_);
    period = config_.HealthCheck.Interval;
  }
  if (period <= Duration{}) {
    // A ticker cannot run on a period that is not positive; the file's
    // default stands in rather than a probe storm.
    base_->WithPrefix("HEALTH")->Warn("Invalid health check interval {}, using {}", period, Duration(30s));
    period = 30s;
  }
  platform::Ticker ticker(period);
  while (ticker.Wait(ctx) && !shutdown_.Fired()) performHealthCheck(ctx);
}

void Core::performHealthCheck(const Context& ctx) {
  auto log = base_->WithPrefix("HEALTH");
  std::string base;
  bool haveEndpoint = false;
  Duration timeout;
  std::shared_ptr<platform::HttpClient> client;
  {
    std::unique_lock lk(mu_);
    lastHealthCheckTime_ = platform::Now();
    haveEndpoint = endpoints_.has_value();
    if (endpoints_) base = endpoints_->BaseURL;
    timeout = config_.HealthCheck.Timeout;
    client = httpClient_;
  }
  if (!haveEndpoint || base.empty()) {
    log->Debug("Health check skipped - no health URL configured");
    return;
  }
  const std::string url = base + std::string(sdk::api::DefaultPaths.HealthPath);
  if (!sdk::api::ValidateURL(url)) return;

  if (timeout <= Duration{}) timeout = 10s;
  auto [pctx, cancel] = Context::WithTimeout(ctx, timeout);
  platform::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers.emplace_back("User-Agent", std::string(version::UserAgent));
  req.max_response_bytes = 0;
  auto resp = client->Do(req, pctx);
  cancel();
  if (!resp) {
    log->Warn("Health check failed: {}", resp.error());
  } else if (resp->status == 200) {
    log->Debug("Health check successful");
  } else {
    log->Warn("Health check returned status: {}", resp->status);
  }
}

// --- reload ---

namespace {

// The agent file's reader puts its defaults in place of zeros, so a zero
// message limit or queue size comes only from an init document, where the
// start runs with them: no socket of the core's own, and a queue without a
// limit. Those are refused only where they would break something.
platform::Status validateReloaded(const config::Config& c) {
  if (c.APIKey.empty()) return platform::Fail("API key is required");
  const bool servesSocket = !c.LocalServer.Unix.Path.empty();
  if (c.GetMaxMessageSizeBytes() < 0 || (servesSocket && c.GetMaxMessageSizeBytes() == 0)) {
    return platform::Fail(platform::Errorf("invalid max message size: {}", c.GetMaxMessageSizeBytes()));
  }
  if (c.Batch.FlushInterval <= Duration{}) {
    return platform::Fail(platform::Errorf("invalid flush interval: {}", c.Batch.FlushInterval.Nanoseconds()));
  }
  if (!c.Queue.Type.empty() && c.Queue.Type != "sqlite") {
    return platform::Fail(platform::Errorf("invalid queue type: {} (only 'sqlite' is supported)", c.Queue.Type));
  }
  if (c.Queue.Size < 0) return platform::Fail(platform::Errorf("invalid queue size: {}", c.Queue.Size));
  return platform::Ok();
}

bool rateLimitChanged(const std::optional<config::RateLimitConfig>& a,
                      const std::optional<config::RateLimitConfig>& b) {
  if (a.has_value() != b.has_value()) return true;
  if (!a) return false;
  return a->Enabled != b->Enabled || a->MaxLogsPerSecond != b->MaxLogsPerSecond || a->Burst != b->Burst;
}

}  // namespace

platform::Status Core::ReloadConfig(const Context& ctx, std::string_view path) {
  auto log = base_->WithPrefix("CONFIG-RELOAD");
  log->Info("Reloading configuration from: {}", path);
  auto loaded = options_.ConfigLoader ? options_.ConfigLoader(path) : config::LoadConfig(path);
  if (!loaded) {
    log->Error("Failed to load new configuration: {}", loaded.error());
    return platform::Fail(platform::Wrap("failed to load configuration", loaded.error()));
  }
  if (auto ok = validateReloaded(*loaded); !ok) {
    log->Error("Configuration validation failed: {}", ok.error());
    return platform::Fail(platform::Wrap("configuration validation failed", ok.error()));
  }

  std::unique_lock lk(mu_);
  const config::Config old = config_;
  if (auto ok = applyConfigChanges(ctx, old, *loaded); !ok) {
    log->Error("Failed to apply configuration changes: {}", ok.error());
    return platform::Fail(platform::Wrap("failed to apply configuration changes", ok.error()));
  }
  config_ = std::move(*loaded);
  log->Info("Configuration reloaded successfully");
  return platform::Ok();
}

platform::Status Core::applyConfigChanges(const Context& ctx, const config::Config& oldCfg,
                                          const config::Config& newCfg) {
  auto log = base_->WithPrefix("CONFIG-RELOAD");
  const bool restartWorker = oldCfg.Batch.FlushInterval != newCfg.Batch.FlushInterval ||
                             oldCfg.Retry.MaxRetries != newCfg.Retry.MaxRetries;
  if (restartWorker) log->Info("Batch configuration changed, will restart batch worker");
  if (rateLimitChanged(oldCfg.RateLimit, newCfg.RateLimit)) log->Info("Rate limiting configuration changed");
  const bool restartServer = localServer_ && (oldCfg.LocalServer.Unix.Path != newCfg.LocalServer.Unix.Path ||
                                              oldCfg.LocalServer.MaxConnections != newCfg.LocalServer.MaxConnections ||
                                              oldCfg.LocalServer.BufferSize != newCfg.LocalServer.BufferSize);
  if (restartServer) log->Info("Local server configuration changed, will restart");
  // The log handler puts host name and tags into every payload and is built
  // with the server, so a change to them alone rebuilds the server too: the
  // next entries carry the new values.
  const bool restartForTags =
      localServer_ && !restartServer && (oldCfg.Tags != newCfg.Tags || oldCfg.Hostname != newCfg.Hostname);
  if (restartForTags) log->Info("Tags or hostname changed, will restart local server");

  if (restartWorker && batchWorker_) {
    log->Info("Restarting batch worker with new configuration");
    batchWorker_->HandOver(ctx);
    auto w = initializeBatchWorker(newCfg);
    if (!w) {
      log->Error("Failed to reinitialize batch worker: {}", w.error());
      batchWorker_.reset();
      return platform::Fail(platform::Wrap("failed to reinitialize batch worker", w.error()));
    }
    batchWorker_ = std::move(*w);
    runBatchWorker(batchWorker_);
  }

  if (restartServer || restartForTags) {
    log->Info("Restarting local server with new configuration");
    // The server's statistics task ends only with its start context, so that
    // context goes first; the stop itself is bounded by the caller's.
    if (serverCancel_) serverCancel_();
    if (auto ok = localServer_->Stop(ctx); !ok) log->Warn("Failed to stop old local server: {}", ok.error());
    if (auto ok = platform::MakeSocketFolder(newCfg.LocalServer.Unix.Path); !ok) log->Error("{}", ok.error());
    initializeLogHandler(newCfg);
    auto srv = initializeLocalServer(newCfg);
    if (!srv) {
      log->Error("Failed to reinitialize local server: {}", srv.error());
      localServer_.reset();
      return platform::Fail(platform::Wrap("failed to reinitialize local server", srv.error()));
    }
    localServer_ = std::move(*srv);
    startLocalServer("Failed to restart local server: {}");
  }

  // Without a socket of its own the core's handler serves only init mode's
  // intake server, which has always sealed with the current record's host
  // name and tags; a handler behind a running server keeps them until that
  // server restarts.
  if (!localServer_ && logHandler_ &&
      (oldCfg.Hostname != newCfg.Hostname || oldCfg.Tags != newCfg.Tags)) {
    initializeLogHandler(newCfg);
  }

  if (oldCfg.APIKey != newCfg.APIKey) log->Warn("API key changed - requires full agent restart to take effect");
  if (oldCfg.Queue.Type != newCfg.Queue.Type) {
    log->Warn("Queue type changed from {} to {} - requires full agent restart", oldCfg.Queue.Type,
              newCfg.Queue.Type);
  }
  if (oldCfg.ServerURL != newCfg.ServerURL) log->Warn("Server URL changed - requires full agent restart");
  log->Info("Configuration changes applied successfully");
  return platform::Ok();
}

}  // namespace vembrio::agent
