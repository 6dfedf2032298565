/*
 * Starts plugin programs, watches them and brings them down again. startPlugin stores a new record
 * in plugins_ and hands it to a monitor task, which copies the output, collects the exit and
 * either marks the record stopped or calls startPlugin again with a raised count. A stop and the
 * monitor meet in the record: the monitor puts the exit result into exitCh before it asks for the
 * record's lock, while stopPlugin holds that lock and waits for the result. The record's lock may
 * be held while mu_ is taken, so the reverse order must not occur. Cancelling ctx_ is final: it
 * ends the event loop, cuts restart delays short and makes later starts fail.
 */
#include "agent/shared/init/plugin_manager.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "agent/shared/platform/net.hpp"
#include "agent/shared/platform/sync.hpp"
#include "agent/shared/security/security.hpp"

namespace vembrio::init {

using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

namespace {

// A full queue makes sendEvent wait, so this bounds memory without dropping events while the
// manager runs.
constexpr size_t kEventQueueSize = 100;
constexpr size_t kOutputBlockSize = 32768;

// The four listed names must match in full, while the prefix matches with whatever follows it.
bool IsSecretVariable(std::string_view name) {
  static constexpr std::string_view kSecrets[] = {"VEMBRIO_API_KEY", "VEMBRIO_PROXY_USERNAME",
                                                  "VEMBRIO_PROXY_PASSWORD", "VEMBRIO_SHARED_SECRET"};
  for (auto s : kSecrets) {
    if (name == s) return true;
  }
  return name.starts_with("VEMBRIO_SECRET_");
}

// Cuts at the first '=', so "A=b=c" gives "A"; an entry without one is its own name. The result
// points into `entry` and must not outlive it.
std::string_view VariableName(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// The cast to unsigned char is needed because tolower is undefined for negative char values.
std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Copies one output stream of a child into its writer until the stream ends
// or the monitor gives up on it.
void CopyOutput(int fd, LogWriter& writer, std::stop_token stop) {
  std::vector<char> buf(kOutputBlockSize);
  while (!stop.stop_requested()) {
    // The short deadline is what lets a stop request be noticed on a silent stream: the loop tests
    // the token again at least about every 200 ms.
    auto n = platform::ReadFd(fd, buf, platform::DeadlineAfter(std::chrono::milliseconds(200)));
    if (!n) {
      if (n.error().Is(platform::ErrTimeout())) continue;
      return;
    }
    // Zero bytes means that every holder of the pipe's write end has closed it, descendants of the
    // child included.
    if (*n == 0) return;
    (void)writer.Write(std::span<const char>(buf.data(), *n));
  }
}

}  // namespace

void ExitSlot::TryPut(Status result) {
  {
    std::lock_guard lock(mu_);
    // The first result wins; a later one must not replace what a stop may be about to take.
    if (value_) return;
    value_ = std::move(result);
  }
  cv_.notify_all();
}

std::optional<Status> ExitSlot::Take(platform::Duration timeout) {
  std::unique_lock lock(mu_);
  // The predicate also covers a result that was put before this call, which is then returned
  // without waiting.
  if (!cv_.wait_for(lock, timeout.Chrono(), [&] { return value_.has_value(); })) return std::nullopt;
  auto v = std::move(value_);
  // A moved-from optional still has a value, so without the reset the slot would stay full and
  // hand out an empty shell next time.
  value_.reset();
  return v;
}

// A block is whatever one read returned, not a line: "a\nb\n" becomes one entry with the text
// "a\nb". The returned size includes the removed line feed, so the caller sees the whole block as
// consumed.
Result<size_t> LogWriter::Write(std::span<const char> block) {
  std::string_view text(block.data(), block.size());
  if (text.ends_with('\n')) text.remove_suffix(1);
  logger::LogLevel level = (level_ == logger::LogLevelInfo || level_ == logger::LogLevelError)
                               ? level_
                               : logger::LogLevelDebug;
  if (logger_ && logger_->Enabled(level)) logger_->Write(level, text);
  return block.size();
}

// Only absolute paths are checked on disk. A bare name passes here and is looked up by
// startPlugin, so its absence shows up there.
Status validateBinaryPath(std::string_view path) {
  if (path.empty()) return Fail("binary path cannot be empty");
  const std::string cleaned = security::CleanPath(path);
  // This is a plain text search, so a file name such as "a..b" is refused as well.
  if (cleaned.find("..") != std::string::npos) return Fail("binary path cannot contain '..'");
  if (cleaned.starts_with('/')) {
    struct stat st {};
    // stat follows symbolic links, so a link is judged by its target.
    if (::stat(cleaned.c_str(), &st) != 0) {
      Error cause(fmt::format("stat {}: {}", cleaned, LowerFirst(std::strerror(errno))));
      return Fail(platform::Wrap("binary not found", cause));
    }
    if (S_ISDIR(st.st_mode)) return Fail("binary path is a directory");
    // One execute bit of the three is enough: 0644 & 0111 is 0 and is refused, 0744 & 0111 is 0100
    // and passes.
    if ((st.st_mode & 0111) == 0) return Fail("binary is not executable");
    return Ok();
  }
  // Tests the path as given, not the cleaned one, so "./tool" is refused even if cleaning would
  // reduce it to "tool".
  if (path.find('/') != std::string_view::npos || path.find('\\') != std::string_view::npos) {
    return Fail("relative binary paths are not allowed");
  }
  return Ok();
}

// Inherited entries that the plugin overrides are left out rather than followed by a second one,
// so a program that takes the first match still sees the plugin's value. With "A=1" and "B=2"
// inherited and A set to 3, the result is "B=2", "A=3".
std::vector<std::string> PluginEnvironment(const std::vector<std::string>& inherited,
                                           const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  out.reserve(inherited.size() + env.size());
  for (const auto& e : inherited) {
    std::string_view name = VariableName(e);
    // Plugins never need the agent's credentials; a plugin that does gets
    // them through its own configured variables.
    if (IsSecretVariable(name)) continue;
    if (env.contains(std::string(name))) continue;
    out.push_back(e);
  }
  for (const auto& [k, v] : env) out.push_back(fmt::format("{}={}", k, v));
  return out;
}

PluginManager::PluginManager(std::vector<PluginConfig> configs, Options options)
    : configs_(std::move(configs)),
      registry_(options.registry ? std::move(options.registry) : std::make_shared<ChildRegistry>()),
      output_grace_(options.output_grace),
      kill_grace_(options.kill_grace) {
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  logger::LoggerPtr base = options.logger ? options.logger : logger::GetGlobalLogger();
  logger_ = base->WithPrefix("PLUGIN-MGR");
  // Waiters on events_cv_ test ctx_.Done() too, so a cancel has to wake them. Taking events_mu_
  // first keeps the wake-up from falling between a waiter's test and its sleep, where it would be
  // lost.
  events_cb_ = ctx_.OnDone([this] {
    std::lock_guard lock(events_mu_);
    events_cv_.notify_all();
  });
}

PluginManager::~PluginManager() {
  cancel_();
  {
    // Whatever still runs is killed with its group, so the monitors below
    // can collect their children and end.
    std::shared_lock lock(mu_);
    for (auto& [name, p] : plugins_) {
      if (p->Cmd) (void)p->Cmd->KillGroup(SIGKILL);
    }
  }
  // A monitor being joined may still add a task through startPlugin, so batches are taken until
  // one is empty. The joins run outside tasks_mu_, since such a task needs that lock in spawnTask.
  for (;;) {
    std::vector<std::jthread> tasks;
    {
      std::lock_guard lock(tasks_mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) break;
    tasks.clear();  // joins
  }
  ctx_.RemoveOnDone(events_cb_);
}

// The threads get no stop token: they end through ctx_ or through the exit of their child.
// Finished ones stay in tasks_ until the destructor joins them.
void PluginManager::spawnTask(std::function<void()> fn) {
  std::lock_guard lock(tasks_mu_);
  tasks_.emplace_back([fn = std::move(fn)] { fn(); });
}

// The caller shares ownership, so the record stays valid after a restart, but the map then holds a
// newer one.
std::shared_ptr<PluginProcess> PluginManager::Get(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = plugins_.find(name);
  return it == plugins_.end() ? nullptr : it->second;
}

Status PluginManager::Start() {
  logger_->Info("Starting plugin manager with {} configured plugins", configs_.size());
  spawnTask([this] { processEventLoop(); });
  for (const auto& cfg : configs_) {
    if (!cfg.Enabled) {
      logger_->Debug("Plugin {} is disabled, skipping", cfg.Name);
      continue;
    }
    // A failure here is not retried, because restarts come only from the monitor of a process that
    // did start.
    if (auto st = startPlugin(cfg, 0); !st) {
      logger_->Error("Failed to start plugin {}: {}", cfg.Name, st.error());
    }
  }
  return Ok();
}

// `restarts` is the count carried over from the previous run, 0 for a first start. The monitor
// calls this while it holds the old record's lock, so nothing in here may take that lock.
Status PluginManager::startPlugin(const PluginConfig& cfg, int64_t restarts) {
  logger_->Info("Starting plugin: {}", cfg.Name);
  std::shared_ptr<PluginProcess> p;
  {
    // One exclusive section from the look-up to the store: a Stop that
    // cancels the context under this lock then either sees this record in
    // its list or makes this start fail, so no process escapes the stop.
    std::unique_lock lock(mu_);
    if (auto it = plugins_.find(cfg.Name);
        it != plugins_.end() && it->second->Status.load() == ProcessStatus::StatusRunning) {
      return Fail(platform::Errorf("plugin {} is already running", cfg.Name));
    }
    if (auto st = validateBinaryPath(cfg.Binary); !st) {
      return Fail(platform::Wrapf(st.error(), "invalid binary path for plugin {}", cfg.Name));
    }

    // Each run gets a fresh record, so an exit result or status of the previous run cannot be
    // mistaken for this one's. Its context hangs below ctx_ and ends with it.
    p = std::make_shared<PluginProcess>();
    p->Config = cfg;
    p->Restarts = restarts;
    auto [pctx, pcancel] = platform::Context::WithCancel(ctx_);
    p->ctx = pctx;
    p->cancel = pcancel;
    p->StartTime = platform::Now();

    // Used only before the record is stored, so after a failure plugins_ still holds the previous
    // record, if there was one.
    auto fail = [&](const Error& cause) -> Status {
      p->cancel();
      return Fail(platform::Wrapf(cause, "failed to start plugin {}", cfg.Name));
    };
    if (auto err = ctx_.Err()) return fail(*err);

    platform::ProcessOptions opts;
    if (cfg.Binary.find('/') == std::string::npos) {
      auto found = platform::LookPath(cfg.Binary);
      if (!found) return fail(found.error());
      opts.path = *found;
    } else {
      // The path that was checked is the path that runs.
      opts.path = security::CleanPath(cfg.Binary);
    }
    opts.args = cfg.Args;
    opts.env = PluginEnvironment(platform::Environ(), cfg.Env);
    // KillGroup relies on this: the signal reaches what the plugin started, but not the agent.
    opts.new_process_group = true;
    opts.stdout_mode = platform::Stdio::kPipe;
    opts.stderr_mode = platform::Stdio::kPipe;
    auto child = registry_->Spawn(opts);
    if (!child) return fail(child.error());

    p->Cmd = std::move(*child);
    p->PID = p->Cmd->Pid();
    // No other thread knows the record yet, so its lock is not needed. The status is set before
    // the record is stored, or a stop could find it as not running and skip it.
    p->Status.store(ProcessStatus::StatusRunning);
    plugins_[cfg.Name] = p;
  }
  logger_->Info("Plugin {} started with PID {}", cfg.Name, p->PID);
  spawnTask([this, p] { monitorPlugin(p); });
  sendEvent(ProcessEvent{cfg.Name, "started", p->PID, std::nullopt, platform::Now()});
  return Ok();
}

// Holds its own reference, since a restart replaces the record in plugins_ while this task still
// uses it.
void PluginManager::monitorPlugin(std::shared_ptr<PluginProcess> p) {
  const std::string& name = p->Config.Name;
  auto plog = logger_->WithPrefix("PLUGIN-" + name);
  LogWriter out(plog, logger::LogLevelInfo);
  LogWriter err(plog, logger::LogLevelError);
  platform::WaitGroup copying;
  // One count for each stream. The group is there because a thread join cannot time out, and the
  // wait below must.
  copying.Add(2);
  std::jthread outTask([&](std::stop_token st) {
    CopyOutput(p->Cmd->StdoutFd(), out, st);
    copying.Done();
  });
  std::jthread errTask([&](std::stop_token st) {
    CopyOutput(p->Cmd->StderrFd(), err, st);
    copying.Done();
  });

  // The copy tasks already run at this point; without them a child that fills a pipe would block
  // and never exit.
  auto exit = p->Cmd->Wait();
  // Comes after the wait, so the PID stays registered until this task has collected the child.
  registry_->Forget(p->PID);
  // A descendant that kept the pipes open must not hold the monitor (and so
  // the restart) hostage: after a grace period the rest of its output is let go.
  if (!copying.WaitFor(output_grace_)) {
    outTask.request_stop();
    errTask.request_stop();
  }
  outTask.join();
  errTask.join();

  Status result = Ok();
  if (!exit) {
    result = Fail(exit.error());
  } else if (!exit->Success()) {
    result = Fail(exit->String());
  }
  // Before the lock: a stop waiting under that lock must receive it.
  p->exitCh.TryPut(result);

  std::unique_lock lock(p->mu);
  // A cancelled context without StatusStopping means that the child ended by itself before
  // stopPlugin reached it. That counts as stopped too, and stopPlugin then finds nothing to do.
  if (p->Status.load() == ProcessStatus::StatusStopping || p->ctx.Done()) {
    p->Status.store(ProcessStatus::StatusStopped);
    logger_->Debug("Plugin {} stopped as expected", name);
    return;
  }
  p->Status.store(ProcessStatus::StatusFailed);
  // An exit with status 0 that nobody asked for is a failure as well, but it leaves no error in
  // the record.
  p->LastError = result ? std::nullopt : std::optional<Error>(result.error());
  p->Restarts++;
  logger_->Warn("Plugin {} exited unexpectedly: {}", name, result ? std::string("exit status 0") : result.error().Message());
  sendEvent(ProcessEvent{name, "failed", p->PID, p->LastError, platform::Now()});

  const int64_t max = p->Config.MaxRestarts;
  // The count was raised just above. With a limit of 3 the first exit gives 1 and the second 2,
  // both restarted; the third gives 3 and ends it. A limit of 0 or less means no restart.
  if (max > 0 && p->Restarts < max) {
    logger_->Info("Restarting plugin {} (attempt {}/{})", name, p->Restarts, max);
    restartsTotal_++;
    // The wait ends early when the manager stops; the start then fails on
    // the cancelled context and no new process appears.
    if (p->Config.RestartDelay > platform::Duration()) (void)ctx_.WaitFor(p->Config.RestartDelay);
    // If this start fails, no monitor exists for the plugin any more, so it stays down.
    if (auto st = startPlugin(p->Config, p->Restarts); !st) {
      logger_->Error("Failed to restart plugin {}: {}", name, st.error());
    }
  } else {
    logger_->Error("Plugin {} has reached maximum restart limit ({}), giving up", name, max);
  }
}

// Keeps the record's lock through the whole wait, so the monitor can judge the exit only after
// this has returned. The wait can last `timeout` plus kill_grace_.
Status PluginManager::stopPlugin(const std::shared_ptr<PluginProcess>& p, platform::Duration timeout) {
  std::unique_lock lock(p->mu);
  const std::string& name = p->Config.Name;
  if (p->Status.load() != ProcessStatus::StatusRunning) return Ok();
  logger_->Info("Stopping plugin {} (PID {})", name, p->PID);
  // The monitor reads this once it gets the lock, and it is what keeps it from restarting the
  // plugin.
  p->Status.store(ProcessStatus::StatusStopping);
  p->cancel();
  if (auto st = p->Cmd->KillGroup(SIGTERM); !st) {
    logger_->Warn("Failed to send SIGTERM to plugin {}: {}", name, st.error());
  }
  if (auto r = p->exitCh.Take(timeout)) {
    // An error result still means that the process is gone, so no SIGKILL follows.
    if (!*r) {
      logger_->Debug("Plugin {} exited with error: {}", name, r->error());
    } else {
      logger_->Info("Plugin {} stopped gracefully", name);
    }
    return *r;
  }
  logger_->Warn("Plugin {} did not stop gracefully, sending SIGKILL", name);
  // The whole group, so nothing the plugin started survives it.
  if (auto st = p->Cmd->KillGroup(SIGKILL); !st) {
    logger_->Error("Failed to send SIGKILL to plugin {}: {}", name, st.error());
  }
  if (auto r = p->exitCh.Take(kill_grace_)) return *r;
  logger_->Error("Plugin {} failed to stop even after SIGKILL", name);
  return Fail(platform::Errorf("failed to stop plugin {}", name));
}

Status PluginManager::Stop(platform::Duration timeout) {
  logger_->Info("Stopping plugin manager...");
  {
    std::unique_lock lock(mu_);
    cancel_();
  }
  stopped_ = true;
  // The records are copied so that mu_ is free before stopPlugin takes a record's lock. A monitor
  // in a restart holds its record's lock and waits for mu_; holding both here in the other order
  // could deadlock.
  std::vector<std::shared_ptr<PluginProcess>> list;
  {
    std::shared_lock lock(mu_);
    for (auto& [name, p] : plugins_) list.push_back(p);
  }
  // Shared with the tasks, because they may still run when this call has timed out and returned.
  auto wg = std::make_shared<platform::WaitGroup>();
  wg->Add(static_cast<int64_t>(list.size()));
  for (auto& p : list) {
    // One task for each plugin lets the time-outs run side by side: three slow plugins with 2 s
    // each take about 2 s, not 6.
    spawnTask([this, p, timeout, wg] {
      (void)stopPlugin(p, timeout);
      wg->Done();
    });
  }
  if (wg->WaitFor(timeout)) {
    logger_->Info("All plugins stopped successfully");
    return Ok();
  }
  logger_->Warn("Plugin shutdown timeout reached, forcing termination");
  return forceKillAll();
}

// Takes no record lock, since a stopPlugin that is still waiting holds it. The atomic status and a
// Cmd that does not change once stored make that possible.
Status PluginManager::forceKillAll() {
  std::shared_lock lock(mu_);
  int failed = 0;
  for (auto& [name, p] : plugins_) {
    // A plugin in the middle of its stop is still alive until its monitor
    // has collected it; KillGroup does nothing once that has happened.
    auto s = p->Status.load();
    if (s != ProcessStatus::StatusRunning && s != ProcessStatus::StatusStopping) continue;
    if (auto st = p->Cmd->KillGroup(SIGKILL); !st) {
      logger_->Error("Failed to force kill plugin {}: {}", name, st.error());
      failed++;
    }
  }
  if (failed > 0) return Fail(platform::Errorf("failed to kill {} plugins", failed));
  return Ok();
}

void PluginManager::sendEvent(ProcessEvent ev) {
  std::unique_lock lock(events_mu_);
  // Senders and the event loop share one condition variable, so both sides use notify_all;
  // notify_one could wake the wrong kind of waiter.
  events_cv_.wait(lock, [&] { return events_.size() < kEventQueueSize || ctx_.Done(); });
  if (events_.size() >= kEventQueueSize) return;  // the event task has ended
  events_.push_back(std::move(ev));
  events_cv_.notify_all();
}

void PluginManager::processEventLoop() {
  for (;;) {
    ProcessEvent ev;
    {
      std::unique_lock lock(events_mu_);
      events_cv_.wait(lock, [&] { return !events_.empty() || ctx_.Done(); });
      // Cancellation goes before queued events, so what is still in the queue at a stop is neither
      // logged nor counted.
      if (ctx_.Done()) return;
      ev = std::move(events_.front());
      events_.pop_front();
      events_cv_.notify_all();
    }
    // Runs without events_mu_, so slow logging does not hold up senders while the queue has room.
    handleProcessEvent(ev);
  }
}

void PluginManager::handleProcessEvent(const ProcessEvent& ev) {
  if (ev.Event == "started") {
    logger_->Debug("Plugin {} started successfully", ev.PluginName);
  } else if (ev.Event == "failed") {
    // Counts exits with status 0 too; those carry no error and so write no line here.
    failuresTotal_++;
    if (ev.Error) logger_->Error("Plugin {} failed: {}", ev.PluginName, *ev.Error);
  }
}

std::unique_ptr<PluginManager> NewPluginManager(std::vector<PluginConfig> configs, PluginManager::Options options) {
  return std::make_unique<PluginManager>(std::move(configs), std::move(options));
}

}  // namespace vembrio::init
