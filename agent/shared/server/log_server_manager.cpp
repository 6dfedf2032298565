#include "agent/shared/server/log_server_manager.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/shared/platform/sync.hpp"

namespace vembrio::server {

namespace {

using namespace std::chrono_literals;

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A list of errors prints in square brackets, its elements separated by blanks.
std::string JoinErrors(const std::vector<platform::Error>& errs) {
  std::string out = "[";
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) out += ' ';
    out += errs[i].Message();
  }
  out += ']';
  return out;
}

}  // namespace

LogServerManager::LogServerManager(std::optional<ServerConfig> config,
                                   std::shared_ptr<LogHandler> handler, logger::LoggerPtr logger,
                                   ServerWaits waits)
    : config_(std::make_shared<const ServerConfig>(config ? std::move(*config) : DefaultServerConfig())),
      handler_(std::move(handler)),
      logger_((logger ? logger : logger::NewNoopLogger())->WithPrefix("server")),
      server_(NewUnixServerWithLogger(config_, handler_, logger_->WithPrefix("unix"), waits)) {}

LogServerManager::~LogServerManager() {
  std::unique_lock lk(mu_);
  if (stop_stats_) stop_stats_();
  if (stats_task_.joinable()) stats_task_.join();
}

std::unique_ptr<LogServerManager> NewLogServerManagerWithLogger(
    std::optional<ServerConfig> config, std::shared_ptr<LogHandler> handler,
    logger::LoggerPtr logger, ServerWaits waits) {
  return std::make_unique<LogServerManager>(std::move(config), std::move(handler),
                                            std::move(logger), waits);
}

std::unique_ptr<LogServerManager> NewLogServerManager(std::optional<ServerConfig> config,
                                                      std::shared_ptr<LogHandler> handler) {
  return NewLogServerManagerWithLogger(std::move(config), std::move(handler), nullptr);
}

platform::Status LogServerManager::Start(const platform::Context& ctx) {
  std::unique_lock lk(mu_);
  if (running_) return platform::Fail("log server manager is already running");

  start_ns_ = SteadyNanos();
  if (auto ok = server_->Start(ctx); !ok) {
    std::vector<platform::Error> errs{platform::Wrap("failed to start Unix socket server", ok.error())};
    (void)server_->Stop(ctx);
    return platform::Fail(platform::Error("failed to start some servers: " + JoinErrors(errs), errs.front()));
  }

  running_ = true;
  // The task also ends when Stop asks, so a Stop never hangs on a caller that
  // forgot to end the start context first.
  auto [stats_ctx, cancel] = platform::Context::WithCancel(ctx);
  stop_stats_ = cancel;
  stats_task_ = std::jthread([this, c = stats_ctx] { GatherStats(c); });
  return platform::Ok();
}

void LogServerManager::GatherStats(const platform::Context& ctx) {
  platform::Ticker ticker(1s);
  while (ticker.Wait(ctx)) {
    const ServerStats s = server_->GetStats();
    received_.store(s.MessagesReceived);
    processed_.store(s.MessagesProcessed);
    dropped_.store(s.MessagesDropped);
    bytes_.store(s.BytesReceived);
    errors_.store(s.ErrorCount);
    connections_.store(s.UnixConnections, std::memory_order_relaxed);
  }
}

platform::Status LogServerManager::Stop(const platform::Context& ctx) {
  std::unique_lock lk(mu_);
  if (!running_) return platform::Ok();
  running_ = false;
  if (stop_stats_) stop_stats_();
  if (stats_task_.joinable()) stats_task_.join();
  stop_stats_ = nullptr;

  if (auto ok = server_->Stop(ctx); !ok) {
    std::vector<platform::Error> errs{platform::Wrap("failed to stop Unix socket server", ok.error())};
    return platform::Fail(platform::Error("errors stopping servers: " + JoinErrors(errs), errs.front()));
  }
  return platform::Ok();
}

bool LogServerManager::IsRunning() const {
  std::shared_lock lk(mu_);
  return running_;
}

ServerStats LogServerManager::GetStats() const {
  ServerStats s;
  s.UnixConnections = connections_.load(std::memory_order_relaxed);
  s.MessagesReceived = received_.load();
  s.MessagesProcessed = processed_.load();
  s.MessagesDropped = dropped_.load();
  s.BytesReceived = bytes_.load();
  s.ErrorCount = errors_.load();
  if (const int64_t start = start_ns_.load(); start != 0) {
    s.Uptime = Duration::FromNanos(SteadyNanos() - start);
  }
  return s;
}

}  // namespace vembrio::server
