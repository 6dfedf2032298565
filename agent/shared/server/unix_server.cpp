#include "agent/shared/server/unix_server.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <utility>

#include "agent/shared/platform/time.hpp"
#include "agent/shared/server/line_reader.hpp"
#include "agent/shared/server/refusal.hpp"
#include "agent/shared/server/request.hpp"

namespace vembrio::server {

namespace {

using namespace std::chrono_literals;
using platform::Error;
using platform::Status;

constexpr Duration kDefaultIdleLimit = 30s;
constexpr Duration kDefaultWriteTimeout = 10s;
// A failing accept (no descriptors left, for one) would otherwise come back at
// once; the back-off doubles from the first to the last value while it lasts.
constexpr Duration kAcceptBackoffFirst = 5ms;
constexpr Duration kAcceptBackoffMax = 1s;
constexpr Duration kForceCleanupWait = 100ms;
// Requests of one connection read before the first of them is answered. The
// batching plugin client keeps sixteen in flight; reading them ahead lets
// their batches be sealed side by side, and the ones ready together be
// committed together, instead of one after the other.
constexpr size_t kReadAhead = 16;
// Threads that prepare one connection's requests read ahead.
constexpr size_t kPrepareWorkers = 4;
// Request bytes of one connection read ahead at most (one request always
// goes, whatever its size), so a client of large requests cannot make the
// agent hold sixteen of them at once.
constexpr size_t kReadAheadBytes = 4u << 20;

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Error ErrnoError(std::string_view what, int err) {
  return platform::Errorf("{}: {}", what, std::strerror(err));
}

// Removes a stale socket file at `path`. Anything else at the path is not ours
// to delete: it may be an operator's file, or a link pointing elsewhere.
Status RemoveStaleSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return platform::Ok();
    return platform::Fail(ErrnoError(fmt::format("stat {}", path), errno));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return platform::Fail(platform::Errorf("{} exists and is not a socket", path));
  }
  ::unlink(path.c_str());  // a failure shows up when binding
  return platform::Ok();
}

}  // namespace

UnixServer::UnixServer(std::shared_ptr<const ServerConfig> config,
                       std::shared_ptr<LogHandler> handler, logger::LoggerPtr logger,
                       ServerWaits waits)
    : config_(std::move(config)),
      handler_(std::move(handler)),
      logger_(logger ? std::move(logger) : logger::NewNoopLogger()),
      waits_(waits),
      refusals_(
          std::make_unique<logger::Episode>(logger_, "Intake", std::chrono::minutes(1), logger::QuietBeforeEnd)) {}

void UnixServer::SetRefusalLogClock(std::function<Clock::time_point()> now, Duration summaryEvery) {
  now_ = std::move(now);
  refusals_ = std::make_unique<logger::Episode>(logger_, "Intake", summaryEvery.Chrono(), logger::QuietBeforeEnd);
}

UnixServer::~UnixServer() {
  std::unique_lock lk(mu_);
  WakeAll();
  JoinAll();
}

std::unique_ptr<UnixServer> NewUnixServerWithLogger(std::shared_ptr<const ServerConfig> config,
                                                    std::shared_ptr<LogHandler> handler,
                                                    logger::LoggerPtr logger, ServerWaits waits) {
  return std::make_unique<UnixServer>(std::move(config), std::move(handler), std::move(logger),
                                      waits);
}

platform::Result<platform::Listener> UnixServer::Listen() {
  const std::string& path = config_->UnixPath;
  auto bind = [&]() -> platform::Result<platform::Listener> {
    if (auto ok = RemoveStaleSocket(path); !ok) return platform::Fail(ok.error());
    return platform::Listener::ListenUnix(path, 0600);
  };
  auto listener = bind();
  if (!listener && listener.error().Is(platform::ErrAddressInUse())) {
    logger_->Info("Socket file exists, attempting force cleanup: {}", path);
    std::this_thread::sleep_for(kForceCleanupWait.Chrono());
    listener = bind();
  }
  if (!listener) {
    logger_->Error("Failed to create Unix socket listener on {}: {}", path, listener.error());
    return platform::Fail(
        platform::Wrapf(listener.error(), "failed to create Unix socket listener on {}", path));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    socket_dev_ = st.st_dev;
    socket_ino_ = st.st_ino;
  }
  return listener;
}

Status UnixServer::Start(const platform::Context& ctx) {
  std::unique_lock lk(mu_);
  if (running_) return platform::Fail("Unix socket server is already running");

  auto listener = Listen();
  if (!listener) return platform::Fail(listener.error());

  listener_.emplace(std::move(*listener));
  shutdown_ = std::make_shared<platform::Signal>();
  start_ns_ = SteadyNanos();
  running_ = true;
  logger_->Info("Unix socket server started on {}", config_->UnixPath);

  group_.Add(1);
  accept_task_ = std::jthread([this, ctx, sig = shutdown_, l = &*listener_] {
    AcceptLoop(ctx, sig, l);
    group_.Done();
  });
  return platform::Ok();
}

void UnixServer::AcceptLoop(platform::Context ctx, std::shared_ptr<platform::Signal> shutdown,
                            platform::Listener* listener) {
  Duration backoff;
  for (;;) {
    if (ctx.Done() || shutdown->Fired()) return;
    ReapFinished();

    auto conn = listener->Accept(waits_.AcceptWait);
    if (!conn) {
      if (conn.error().Is(platform::ErrTimeout())) continue;
      if (shutdown->Fired()) return;
      logger_->Error("Failed to accept connection: {}", conn.error());
      counters_.errors.fetch_add(1, std::memory_order_relaxed);
      backoff = backoff == Duration() ? kAcceptBackoffFirst : std::min(backoff * 2, kAcceptBackoffMax);
      shutdown->WaitFor(backoff);
      continue;
    }
    backoff = Duration();

    logger_->Info("[Unix] Accepted new connection from {}", conn->RemoteAddr());
    int64_t open = 0;
    {
      std::shared_lock c(conns_mu_);
      open = static_cast<int64_t>(conns_.size());
    }
    if (open < config_->MaxConnections) {
      StartConnection(ctx, shutdown, std::move(*conn));
      continue;
    }
    logger_->Warn("Connection limit reached ({}/{}), rejecting Unix connection", open,
                  config_->MaxConnections);
    if (auto ok = conn->Close(); !ok) {
      logger_->Error("Failed to close rejected connection: {}", ok.error());
    }
    counters_.dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

void UnixServer::StartConnection(const platform::Context& ctx,
                                 const std::shared_ptr<platform::Signal>& shutdown,
                                 platform::Conn conn) {
  auto c = std::make_shared<Connection>();
  c->conn = std::move(conn);
  std::lock_guard t(tasks_mu_);
  c->id = ++next_task_id_;
  {
    std::unique_lock lk(conns_mu_);
    conns_.emplace(c->id, c);
  }
  group_.Add(1);
  tasks_.emplace(c->id, std::jthread([this, ctx, shutdown, c] {
                   ServeConnection(ctx, shutdown, c);
                   {
                     std::lock_guard t(tasks_mu_);
                     finished_.push_back(c->id);
                   }
                   group_.Done();
                 }));
}

// Requests of one connection that were read before their replies were
// written. Each is prepared (its batch sealed) by one of up to
// kPrepareWorkers threads, and whichever thread finds the oldest unanswered request
// prepared hands it on and writes its reply, then the next, and so on: hand-on
// and replies keep the order the requests were read in, one at a time.
class UnixServer::ReadAhead {
 public:
  ReadAhead(UnixServer& srv, Connection& c, std::shared_ptr<platform::Signal> shutdown)
      : srv_(srv), c_(c), shutdown_(std::move(shutdown)) {}
  ~ReadAhead() { Finish(); }

  // True when every request handed in has been answered.
  bool Idle() {
    std::lock_guard lk(mu_);
    return inflight_ == 0;
  }
  // Steady-clock nanoseconds of the last "ok" written from here (0: none).
  int64_t LastAccepted() const { return last_accepted_.load(std::memory_order_relaxed); }

  // Takes one request line read at `now`; returns once fewer than
  // kReadAhead requests and kReadAheadBytes are unanswered (or none is).
  // False once a reply could not be written: the connection is done. The
  // line is parsed by the worker that prepares it, so the entries are made
  // and dropped on one thread: freeing memory another thread allocated costs
  // both threads the allocator's locks.
  bool Push(std::string_view line, platform::Time now) {
    std::unique_lock lk(mu_);
    if (write_failed_) return false;
    auto job = std::make_shared<Job>(std::string(line), now);
    ++inflight_;
    bytes_ += job->bytes;
    order_.push_back(job);
    todo_.push_back(job);
    if (idle_ == 0 && workers_.size() < kPrepareWorkers) {
      workers_.emplace_back([this] { Work(); });
    } else {
      work_cv_.notify_one();
    }
    room_cv_.wait(lk, [&] {
      return (inflight_ < kReadAhead && bytes_ < kReadAheadBytes) || inflight_ == 0 || write_failed_;
    });
    return !write_failed_;
  }

  // Waits until every request is answered, then ends the workers.
  void Finish() {
    std::vector<std::jthread> workers;
    {
      std::unique_lock lk(mu_);
      room_cv_.wait(lk, [&] { return inflight_ == 0; });
      stopping_ = true;
      workers.swap(workers_);
    }
    work_cv_.notify_all();
    workers.clear();
  }

 private:
  using Prepared = platform::Result<std::unique_ptr<LogHandler::PreparedBatch>>;
  struct Job {
    Job(std::string l, platform::Time t) : line(std::move(l)), now(t), bytes(line.size()) {}
    std::string line;  // until parsed
    platform::Time now;
    platform::Result<Request> req = Request{};  // set by Prepare
    size_t bytes = 0;  // of the request line
    size_t entries = 1;  // of the request, once parsed
    std::optional<Prepared> step;
    bool prepared = false;
    // Parsed and prepared without a refusal, so it may be joined to others.
    bool Ready() const { return req && step && *step; }
  };
  // A single-entry request behind unanswered batches: handled at its turn.
  class SingleEntry final : public LogHandler::PreparedBatch {
   public:
    SingleEntry(LogHandler& h, models::LogEntry& entry, const std::string& peer) : h_(h), entry_(entry), peer_(peer) {}
    platform::Status Commit() override { return h_.HandleLog(entry_, peer_); }

   private:
    LogHandler& h_;
    models::LogEntry& entry_;
    const std::string& peer_;
  };

  void Work() {
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      work_cv_.wait(lk, [&] { return stopping_ || !todo_.empty(); });
      --idle_;
      if (todo_.empty()) return;
      auto job = std::move(todo_.front());
      todo_.pop_front();
      lk.unlock();
      Prepare(*job);
      lk.lock();
      job->prepared = true;
      if (!committing_) CommitReady(lk);
    }
  }

  void Prepare(Job& job) {
    job.req = srv_.Parse(c_, job.line, job.now);
    std::string().swap(job.line);
    if (!job.req) return;
    job.entries = job.req->Entries.size();
    const std::string& peer = c_.conn.RemoteAddr();
    if (job.req->IsBatch) {
      job.step = srv_.handler_->PrepareBatch(job.req->Entries, peer);
      return;
    }
    job.step = Prepared(std::make_unique<SingleEntry>(*srv_.handler_, job.req->Entries.front(), peer));
  }

  // Hands on and answers requests from the oldest while they are prepared.
  // Consecutive prepared batches the handler can join are handed on together
  // (one commit) and each gets the common result. Called with the lock held
  // and nobody else committing.
  void CommitReady(std::unique_lock<std::mutex>& lk) {
    committing_ = true;
    std::vector<std::shared_ptr<Job>> group;
    while (!order_.empty() && order_.front()->prepared) {
      group.clear();
      group.push_back(std::move(order_.front()));
      order_.pop_front();
      if (group.front()->Ready()) {
        auto& head = **group.front()->step;
        while (!order_.empty() && order_.front()->prepared && order_.front()->Ready() &&
               head->Absorb(***order_.front()->step)) {
          group.push_back(std::move(order_.front()));
          order_.pop_front();
        }
      }
      // Once stopping, the reply can no longer be written either.
      const bool skip = write_failed_ || shutdown_->Fired();
      lk.unlock();
      // A request whose reply cannot be written is not handed on: its client
      // never hears of it and sends it again.
      Outcome outcome = Outcome::kWriteFailed;
      if (!skip) {
        const Job& job = *group.front();
        const platform::Status result = !job.req     ? platform::Status(platform::Fail(job.req.error()))
                                        : !*job.step ? platform::Status(platform::Fail(job.step->error()))
                                                     : (**job.step)->Commit();
        for (size_t i = 0; i < group.size(); ++i) {
          outcome = srv_.Answer(c_, result, reply_, group[i]->entries);
          if (outcome == Outcome::kWriteFailed) break;
        }
        if (outcome == Outcome::kAccepted) last_accepted_.store(SteadyNanos(), std::memory_order_relaxed);
      }
      const size_t answered = group.size();
      size_t answeredBytes = 0;
      for (const auto& j : group) answeredBytes += j->bytes;
      group.clear();
      lk.lock();
      if (outcome == Outcome::kWriteFailed) write_failed_ = true;
      inflight_ -= answered;
      bytes_ -= answeredBytes;
      room_cv_.notify_all();
    }
    committing_ = false;
  }

  UnixServer& srv_;
  Connection& c_;
  const std::shared_ptr<platform::Signal> shutdown_;
  std::mutex mu_;
  std::condition_variable room_cv_;  // the reader: room for one more, or all answered
  std::condition_variable work_cv_;  // the workers: a request to prepare, or the end
  std::deque<std::shared_ptr<Job>> order_;  // unanswered and not being answered, oldest first
  std::deque<std::shared_ptr<Job>> todo_;   // not yet taken by a worker
  size_t inflight_ = 0;                     // unanswered, including the one being answered
  size_t bytes_ = 0;                        // their request lines' bytes
  size_t idle_ = 0;                         // workers waiting for a request
  bool committing_ = false;
  bool stopping_ = false;
  bool write_failed_ = false;
  std::string reply_;  // used by the committing thread only
  std::atomic<int64_t> last_accepted_{0};
  std::vector<std::jthread> workers_;
};

void UnixServer::ServeConnection(platform::Context ctx, std::shared_ptr<platform::Signal> shutdown,
                                 std::shared_ptr<Connection> c) {
  LimitedMessageScanner scanner(c->conn, static_cast<size_t>(std::max<int64_t>(0, config_->MaxMessageSize)));
  logger_->Info("Starting to read from connection");
  const Duration idle_limit = config_->ReadTimeout == Duration() ? kDefaultIdleLimit : config_->ReadTimeout;
  int64_t last_success = SteadyNanos();
  std::string reply;
  {
    ReadAhead ahead(*this, *c, shutdown);
    for (;;) {
      if (ctx.Done() || shutdown->Fired()) break;
      scanner.SetDeadline(platform::DeadlineAfter(waits_.ReadWait));
      if (scanner.Scan()) {
        // Stop wakes the read with an end of stream, which would pass a half
        // received line off as the client's last request.
        if (shutdown->Fired()) break;
        const std::string_view line = scanner.Bytes();
        counters_.bytes.fetch_add(static_cast<int64_t>(line.size()), std::memory_order_relaxed);
        counters_.received.fetch_add(1, std::memory_order_relaxed);
        logger_->Debug("Processing message of {} bytes", line.size());
        // Behind a request still unanswered, its reply must come first. A
        // request with more already read behind it is prepared beside them.
        if (!ahead.Idle() || scanner.Buffered()) {
          if (!ahead.Push(line, platform::Now())) break;
          continue;
        }
        // A request with nothing unanswered and nothing behind it (a client
        // waiting for this reply) is handled at once, on this thread,
        // without a hand-over.
        auto req = Parse(*c, line, platform::Now());
        const size_t entries = req ? req->Entries.size() : 1;  // the handler consumes them
        const Outcome outcome = Answer(*c, Handle(*c, req), reply, entries);
        if (outcome == Outcome::kWriteFailed) break;
        if (outcome == Outcome::kAccepted) last_success = SteadyNanos();
        continue;
      }
      const auto& err = scanner.Err();
      if (!err) break;  // the client closed its side
      if (!err->Is(platform::ErrTimeout())) {
        logger_->Error("Scanner error: {}", *err);
        counters_.errors.fetch_add(1, std::memory_order_relaxed);
        break;
      }
      // A connection waiting for its replies is not idle.
      if (ahead.Idle() && SteadyNanos() - std::max(last_success, ahead.LastAccepted()) >= idle_limit.Nanoseconds()) {
        logger_->Info("Connection idle timeout reached");
        break;
      }
    }
    // Leaving the block answers what was read ahead before the close below.
  }

  {
    std::unique_lock lk(conns_mu_);
    conns_.erase(c->id);
  }
  // Out of the set, nobody else touches the descriptor any more.
  if (auto ok = c->conn.Close(); !ok) logger_->Error("Failed to close connection: {}", ok.error());
}

platform::Result<Request> UnixServer::Parse(const Connection& c, std::string_view line, platform::Time now) const {
  auto req = ParseRequest(line, config_->MaxBatchSize, now);
  if (!req) {
    if (const auto* big = req.error().As<BatchTooLarge>()) {
      logger_->Warn("[Unix] Batch size {} exceeds maximum {} from {}", big->Count, big->Limit, c.conn.RemoteAddr());
    }
  }
  return req;
}

Status UnixServer::Handle(const Connection& c, platform::Result<Request>& req) {
  if (!req) return platform::Fail(req.error());
  const std::string& peer = c.conn.RemoteAddr();
  if (req->IsBatch) return handler_->HandleBatch(req->Entries, peer);
  return handler_->HandleLog(req->Entries.front(), peer);
}

void UnixServer::LogRefusal(const Error& err, RefusalCode code, size_t entries) {
  if (!IsAgentRefusal(code)) {
    logger_->Error("Failed to process message: {}", err);
    return;
  }
  // Whoever sends gets the same refusal until the agent can take entries
  // again: a line per request would bury the cause under thousands.
  if (refusals_->Refused(err.Message(), entries, handler_->Queued(), now_())) {
    logger_->Error("Failed to process message: {}", err);
  } else {
    logger_->Debug("Failed to process message: {}", err);
  }
}

UnixServer::Outcome UnixServer::Answer(Connection& c, const Status& result, std::string& reply, size_t entries) {
  const Duration write_timeout =
      config_->WriteTimeout > Duration() ? config_->WriteTimeout : kDefaultWriteTimeout;
  if (!result) {
    const RefusalCode code = RefusalCodeOf(result.error());
    LogRefusal(result.error(), code, entries);
    counters_.errors.fetch_add(1, std::memory_order_relaxed);
    counters_.dropped.fetch_add(1, std::memory_order_relaxed);
    reply.clear();
    AppendErrorReply(reply, result.error().Message(), RefusalCodeName(code));
    if (auto ok = c.conn.WriteAll(reply, write_timeout); !ok) {
      logger_->Debug("[Unix] Write error response failed: {}", ok.error());
      return Outcome::kWriteFailed;
    }
    return Outcome::kRefused;
  }
  counters_.processed.fetch_add(1, std::memory_order_relaxed);
  if (refusals_->Active()) refusals_->Taken(handler_->Queued(), now_());
  if (auto ok = c.conn.WriteAll(kOkReply, write_timeout); !ok) {
    logger_->Debug("[Unix] Write response failed (client disconnected): {}", ok.error());
    return Outcome::kWriteFailed;
  }
  return Outcome::kAccepted;
}

void UnixServer::ReapFinished() {
  std::vector<std::jthread> done;
  {
    std::lock_guard t(tasks_mu_);
    for (uint64_t id : finished_) {
      auto it = tasks_.find(id);
      if (it == tasks_.end()) continue;
      done.push_back(std::move(it->second));
      tasks_.erase(it);
    }
    finished_.clear();
  }
  // Each of these has already left its loop; joining only collects the thread.
  done.clear();
}

void UnixServer::WakeAll() {
  if (shutdown_) shutdown_->Fire();
  // The listener is not shut down here: a shut-down Unix listener keeps
  // polling readable while accept finds nothing, which would spin the accept
  // task. It wakes within one accept wait and sees the signal instead.
  std::unique_lock c(conns_mu_);
  for (auto& [id, conn] : conns_) conn->conn.Shutdown();
}

void UnixServer::JoinAll() {
  if (accept_task_.joinable()) accept_task_.join();
  // The accept task has ended, so no connection task is added any more.
  std::map<uint64_t, std::jthread> tasks;
  {
    std::lock_guard t(tasks_mu_);
    tasks.swap(tasks_);
    finished_.clear();
  }
  tasks.clear();
}

Status UnixServer::Stop(const platform::Context& ctx) {
  std::unique_lock lk(mu_);
  if (!running_) return platform::Ok();

  logger_->Info("Stopping Unix socket server");
  // Connections are shut down, not closed: their tasks still use the
  // descriptors and close them once they wake up.
  WakeAll();

  if (!group_.Wait(ctx)) {
    logger_->Warn("Unix socket server forced shutdown due to timeout");
    return platform::Fail(ctx.Err().value_or(platform::ErrDeadlineExceeded()));
  }
  JoinAll();
  if (auto ok = listener_->Close(); !ok) logger_->Error("Failed to close listener: {}", ok.error());
  listener_.reset();
  logger_->Info("Unix socket server stopped gracefully");

  const std::string& path = config_->UnixPath;
  struct stat st {};
  if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
      st.st_dev == socket_dev_ && st.st_ino == socket_ino_) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      logger_->Error("Failed to remove socket file {}: {}", path, std::strerror(errno));
    }
  }
  start_ns_ = 0;
  running_ = false;
  return platform::Ok();
}

ServerStats UnixServer::GetStats() const {
  ServerStats s;
  {
    std::shared_lock c(conns_mu_);
    s.UnixConnections = static_cast<int64_t>(conns_.size());
  }
  s.MessagesReceived = counters_.received.load(std::memory_order_relaxed);
  s.MessagesProcessed = counters_.processed.load(std::memory_order_relaxed);
  s.MessagesDropped = counters_.dropped.load(std::memory_order_relaxed);
  s.BytesReceived = counters_.bytes.load(std::memory_order_relaxed);
  s.ErrorCount = counters_.errors.load(std::memory_order_relaxed);
  if (const int64_t start = start_ns_.load(); start != 0) {
    s.Uptime = Duration::FromNanos(SteadyNanos() - start);
  }
  return s;
}

bool UnixServer::IsRunning() const { return running_; }

}  // namespace vembrio::server
