/*
 * Keeps sends to the agent going across lost connections by replacing the client behind them. A
 * send that fails on the connection marks it down and wakes a background task, which builds and
 * dials a new client with growing delays; in waiting mode the send stays and tries again. Connect
 * must come first, since it starts that task, even when its own dial fails. mu_ guards the current
 * client and its connected flag, sig_mu_ guards the shutdown and re-dial flags, and no path here
 * holds both at once. Close stops the task before it closes the client.
 */
#include "agent/shared/pluginsdk/resilient_client.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

namespace vembrio::pluginsdk {

using platform::Error;
using platform::Fail;
using platform::Status;

namespace {
// Limits the context of one background dial. Close joins the task, so it may have to wait for a
// dial in progress.
constexpr Duration kRedialBound = std::chrono::seconds(10);
constexpr Duration kDefaultReconnectDelay = std::chrono::milliseconds(100);
constexpr Duration kDefaultMaxReconnectDelay = std::chrono::seconds(5);
// How often a waiting send looks at the connection again.
constexpr auto kWaitSlice = std::chrono::milliseconds(20);
}

// A delay of zero in the config means the default, not a retry without pause, and a null Log means
// the process logger.
ResilientClient::ResilientClient(ResilientClientConfig config)
    : factory_(std::move(config.CreateClient)),
      logger_(config.Log ? config.Log : logger::GetGlobalLogger()->WithPrefix("ResilientClient")),
      reconnect_delay_(config.ReconnectDelay == Duration() ? kDefaultReconnectDelay : config.ReconnectDelay),
      max_reconnect_delay_(config.MaxReconnectDelay == Duration() ? kDefaultMaxReconnectDelay
                                                                  : config.MaxReconnectDelay),
      wait_for_agent_(config.WaitForAgent),
      outage_(logger_) {}

// Close returns at once when it already ran, so an explicit Close before destruction does no harm.
ResilientClient::~ResilientClient() { (void)Close(); }

std::unique_ptr<ResilientClient> NewResilientClient(ResilientClientConfig config) {
  return std::make_unique<ResilientClient>(std::move(config));
}

std::unique_ptr<ResilientClient> NewResilientUnixClient(std::string socket_path, bool wait_for_agent) {
  ResilientClientConfig c;
  // The factory runs for each dial, so it keeps its own copy of the path and builds a fresh client
  // every time.
  c.CreateClient = [path = std::move(socket_path), wait_for_agent]() -> std::unique_ptr<LogClient> {
    Config cc = DefaultConfig();
    cc.Address = path;
    // A waiting client retries by itself, at once after a re-dial; the
    // socket client's own attempts, a second apart, would only slow that.
    if (wait_for_agent) cc.MaxRetries = 0;
    return NewClient(std::move(cc));
  };
  c.ReconnectDelay = kDefaultReconnectDelay;
  c.MaxReconnectDelay = kDefaultMaxReconnectDelay;
  c.WaitForAgent = wait_for_agent;
  return NewResilientClient(std::move(c));
}

std::unique_ptr<ResilientClient> NewPluginClient(std::string socket_path) {
  return NewResilientUnixClient(std::move(socket_path));
}

bool ResilientClient::IsConnected() const {
  std::shared_lock lk(mu_);
  return connected_;
}

bool ResilientClient::WaitForConnection(const platform::Context& ctx) const {
  // Polls every 10 ms. The connection is looked at before the context, so an existing connection
  // counts even if the context has already ended.
  while (!IsConnected()) {
    if (ctx.WaitFor(std::chrono::milliseconds(10))) return false;
  }
  return true;
}

// The caller must hold mu_ exclusively. The new client is not yet dialled, so connected_ must be
// set from the dial's result before the lock is released.
std::shared_ptr<LogClient> ResilientClient::replaceClientLocked() {
  // Senders may still hold the old client; retiring it keeps it from
  // dialling again and closes its connection once their request returns.
  if (current_) (void)current_->Retire();
  current_ = std::shared_ptr<LogClient>(factory_());
  return current_;
}

Status ResilientClient::Connect(const platform::Context& ctx) {
  {
    std::lock_guard g(sig_mu_);
    if (closed_) return Fail("client is closed");
  }
  Status result;
  {
    // Held through the dial: senders that need the client wait here until the outcome is known,
    // for as long as ctx lets the dial run.
    std::unique_lock lk(mu_);
    if (connected_) return platform::Ok();
    auto client = replaceClientLocked();
    if (auto st = client->Connect(ctx); !st) {
      connected_ = false;
      result = Fail(platform::Wrap("initial connection failed (will retry)", st.error()));
    } else {
      connected_ = true;
    }
  }
  std::lock_guard g(sig_mu_);
  // Set before the task starts, so its first wait ends at once and it takes over the retries. The
  // caller still gets the error of the first dial.
  if (!result) disconnect_pending_ = true;
  if (!task_started_) {
    task_started_ = true;
    task_ = std::jthread([this] { reconnectionLoop(); });
  }
  sig_cv_.notify_all();
  return result;
}

void ResilientClient::raiseDisconnect() {
  std::lock_guard g(sig_mu_);
  disconnect_pending_ = true;  // a second request while one is pending is dropped
  sig_cv_.notify_all();
}

void ResilientClient::markDisconnected(const LogClient* failed) {
  {
    // The lock ends with this block, before raiseDisconnect takes sig_mu_. A null `failed` skips
    // the comparison and marks the connection down whichever client is current.
    std::unique_lock lk(mu_);
    // A failure on a client that was already replaced says nothing about
    // the fresh connection.
    if (failed != nullptr && current_.get() != failed) return;
    connected_ = false;
  }
  raiseDisconnect();
}

bool ResilientClient::awaitConnection() {
  while (!IsConnected()) {
    std::unique_lock g(sig_mu_);
    if (shutdown_) return false;
    disconnect_pending_ = true;
    sig_cv_.notify_all();
    // The connected flag is under another lock, so a reconnect may notify between the check above
    // and this wait. The time limit makes up for such a missed wake-up by checking again after 20
    // ms.
    sig_cv_.wait_for(g, kWaitSlice);
    if (shutdown_) return false;
  }
  return true;
}

std::optional<uint64_t> ResilientClient::held() const {
  // Only waiting sends add to holding_, so without that mode there is no number to report, which
  // differs from holding zero.
  if (!wait_for_agent_) return std::nullopt;
  return holding_.load();
}

void ResilientClient::noteTaken(bool caught_up) { outage_.Taken(caught_up, held()); }

void ResilientClient::noteTrouble(const Error& cause, size_t entries) {
  outage_.Trouble(DescribeUnavailable(cause), entries, held());
}

template <class Fn>
Status ResilientClient::send(Fn&& fn, size_t entries, std::string_view debug_line, std::string_view fail_text) {
  // Without waiting, there is one attempt and its error goes back to the caller. With it, the loop
  // below ends only on success, on a refusal that is not transient, or on Close.
  if (!wait_for_agent_) {
    auto st = sendOnce(fn, debug_line, fail_text);
    if (st) {
      noteTaken(true);
      return st;
    }
    // A refusal of the entries themselves says nothing of the agent.
    if (auto r = RefusalOf(st.error()); !r || r->kind == Refusal::Kind::kTransient) noteTrouble(st.error(), entries);
    return st;
  }
  Duration wait = reconnect_delay_;
  bool waiting = false;  // counted in waiting_
  // The request's entries count as held until the send returns, whichever way.
  struct Hold {
    std::atomic<uint64_t>& holding;
    size_t entries;
    // The exchange leaves zero behind, so the destructor after an explicit Drop subtracts nothing:
    // for 5 entries the first call takes off 5, the second 0.
    void Drop() { holding.fetch_sub(std::exchange(entries, 0)); }
    ~Hold() { Drop(); }
  } hold{holding_, entries};
  holding_.fetch_add(entries);
  // Runs before noteTaken on success, so the counts reported there no longer include this request.
  auto stop_waiting = [&] {
    if (waiting) waiting_.fetch_sub(1);
    waiting = false;
    hold.Drop();
  };
  for (;;) {
    if (!awaitConnection()) {
      stop_waiting();
      return Fail(Error("client is closed: the request was not sent"));
    }
    auto st = sendOnce(fn, debug_line, fail_text);
    if (st) {
      stop_waiting();
      // Through; others may still wait out a refusal.
      noteTaken(waiting_.load() == 0);
      return st;
    }
    const auto refusal = RefusalOf(st.error());
    if (!refusal) {
      noteTrouble(st.error(), entries);
      continue;  // marked disconnected: wait for the re-dial
    }
    // Offering the same entries again would not help, so the caller gets the refusal at once and
    // it is not logged as trouble with the agent.
    if (refusal->kind != Refusal::Kind::kTransient) {
      stop_waiting();
      return st;
    }
    // A request is counted once, however many times it is refused; others that succeed read this
    // count to tell whether the agent has caught up.
    if (!waiting) {
      waiting = true;
      waiting_.fetch_add(1);
    }
    noteTrouble(st.error(), entries);
    std::unique_lock g(sig_mu_);
    // Only shutdown ends the pause early; notifications about connections wake the thread, but the
    // predicate sends it back to wait out the rest.
    if (sig_cv_.wait_for(g, wait.Chrono(), [&] { return shutdown_; })) {
      g.unlock();
      stop_waiting();
      return Fail(Error("client is closed: the request was not sent"));
    }
    // With the default delays the pauses run 100, 200, 400, 800, 1600 and 3200 ms, then stay at 5
    // s. A re-dial in between does not reset them within one send.
    wait = std::min(wait * 2, max_reconnect_delay_);
  }
}

template <class Fn>
Status ResilientClient::sendOnce(Fn&& fn, std::string_view debug_line, std::string_view fail_text) {
  // The shared pointer keeps the client alive if it is replaced meanwhile, and fn runs without
  // mu_, so a slow request does not hold up a re-dial.
  std::shared_ptr<LogClient> client;
  bool connected = false;
  {
    std::shared_lock lk(mu_);
    client = current_;
    connected = connected_;
  }
  if (!connected || !client) {
    markDisconnected(nullptr);
    return Fail("not connected to agent");
  }
  auto st = fn(*client);
  if (st) return st;
  // A rejection by the server is still a reply over a working connection, so only other failures
  // cause a re-dial.
  if (!st.error().Is(ErrServerRejected())) {
    markDisconnected(client.get());
    logger_->Debug("{}: {}", debug_line, st.error());
  }
  // The cause stays wrapped inside, since send looks for a refusal in this error to choose between
  // retrying and giving up.
  return Fail(platform::Wrap(fail_text, st.error()));
}

Status ResilientClient::SendLog(std::string_view message) {
  // Capturing by reference works because send finishes with the lambda before it returns; in
  // waiting mode it may call it several times.
  return send([&](LogClient& c) { return c.SendLog(message); }, 1, "Send failed, marking for reconnection",
              "send failed");
}

Status ResilientClient::SendLogEntry(const LogEntry& entry) {
  return send([&](LogClient& c) { return c.SendLogEntry(entry); }, 1, "Send failed, marking for reconnection",
              "send failed");
}

Status ResilientClient::SendLogBatch(std::vector<LogEntry>& entries) {
  return send([&](LogClient& c) { return c.SendLogBatch(entries); }, entries.size(),
              "Batch send failed, marking for reconnection", "batch send failed");
}

Status ResilientClient::reconnect(const platform::Context& ctx) {
  std::unique_lock lk(mu_);
  auto client = replaceClientLocked();
  if (auto st = client->Connect(ctx); !st) {
    connected_ = false;
    return st;
  }
  connected_ = true;
  return platform::Ok();
}

void ResilientClient::reconnectionLoop() {
  std::unique_lock g(sig_mu_);
  while (true) {
    Duration wait = reconnect_delay_;
    std::optional<std::chrono::steady_clock::time_point> down_since;
    sig_cv_.wait(g, [&] { return shutdown_ || disconnect_pending_; });
    if (shutdown_) return;
    // Cleared before dialling, so a request raised during the dial is kept for another round,
    // where the check below drops it if the connection is up.
    disconnect_pending_ = false;
    while (!shutdown_) {
      // sig_mu_ is released while dialling so that senders can raise requests and Close can set
      // its flags.
      g.unlock();
      if (IsConnected()) {  // stale request: never replace a live connection
        g.lock();
        break;
      }
      auto [ctx, cancel] = platform::Context::WithTimeout(platform::Context::Background(), kRedialBound);
      auto st = reconnect(ctx);
      cancel();
      if (st) {
        if (down_since) {
          // The outage ends when the agent takes a request again, which is
          // logged then; a refusal right after the dial is the same outage.
          logger_->Debug("Reconnected after {}", Duration(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::steady_clock::now() - *down_since)));
        } else {
          logger_->Info("Successfully reconnected");
        }
        g.lock();
        sig_cv_.notify_all();
        break;
      }
      // Measured from the end of the first failed dial, so a loss mended at the first attempt has
      // no start time and gets the Info line above.
      if (!down_since) down_since = std::chrono::steady_clock::now();
      // Every failed dial keeps the outage's summaries going even when no
      // sender meets it; the lines stay one per outage and a minute.
      noteTrouble(platform::Wrapf(st.error(), "reconnection failed (retrying every {} up to {})", wait,
                                  max_reconnect_delay_),
                  0);
      g.lock();
      if (sig_cv_.wait_for(g, wait.Chrono(), [&] { return shutdown_; })) return;
      wait = std::min(wait * 2, max_reconnect_delay_);
    }
    if (shutdown_) return;
  }
}

Status ResilientClient::Close() {
  {
    std::lock_guard g(sig_mu_);
    if (closed_) return platform::Ok();
    closed_ = true;
    shutdown_ = true;
    sig_cv_.notify_all();
  }
  // Joined without sig_mu_, which the task needs to see the shutdown. Only after that is the
  // outage log finished and the client closed, so the task can neither log more nor install a new
  // client.
  if (task_.joinable()) task_.join();
  outage_.Finish(held());
  std::unique_lock lk(mu_);
  connected_ = false;
  if (!current_) return platform::Ok();
  auto st = current_->Close();
  current_.reset();
  return st;
}

}  // namespace vembrio::pluginsdk
