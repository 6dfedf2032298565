/*
 * Spawns child processes, reaps them, captures program output, searches $PATH and turns signals
 * into return values. Start fills in the pid, the pipe ends and the State, whose mutex-guarded
 * reaped flag then decides whether the pid may still be signalled. Wait and TryWait both go
 * through Reap, the one place that collects an exit status, while Kill, KillGroup and the
 * destructor take the same mutex before they signal. RunCapture builds on these: it polls output,
 * exit and context together, and on a failure kills the group before it reaps the leader.
 * SignalWaiter stands apart, pairing a signalfd with an eventfd for Wake.
 */
#include "agent/shared/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

extern char** environ;

namespace vembrio::platform {

const Error& ErrChildLost() {
  static const Error e("child process already reaped");
  return e;
}

namespace {

// The error number is a parameter because posix_spawn and pthread_sigmask return it instead of
// setting errno.
Error Errno(std::string_view op, int err) { return Errorf("{}: {}", op, std::strerror(err)); }

ExitStatus FromWaitStatus(int status) {
  ExitStatus s;
  if (WIFSIGNALED(status)) {
    s.signaled = true;
    s.signal = WTERMSIG(status);
    // The shell convention: a child ended by SIGKILL (9) gets code 137, while a plain `exit 3`
    // keeps code 3.
    s.code = 128 + s.signal;
  } else {
    s.code = WEXITSTATUS(status);
  }
  return s;
}

// posix_spawn's C structures, released on every way out.
struct SpawnAttr {
  posix_spawnattr_t a;
  SpawnAttr() { posix_spawnattr_init(&a); }
  ~SpawnAttr() { posix_spawnattr_destroy(&a); }
};
struct SpawnActions {
  posix_spawn_file_actions_t a;
  SpawnActions() { posix_spawn_file_actions_init(&a); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&a); }
};

// The result points into the strings of `v`, so `v` must outlive it and stay unchanged. The
// closing nullptr is how exec finds the end of argv and envp.
std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string ExitStatus::String() const {
  if (signaled) {
    const char* name = ::strsignal(signal);
    return fmt::format("signal: {}", name != nullptr ? name : std::to_string(signal));
  }
  return fmt::format("exit status {}", code);
}

// `mu` guards both fields. `status` means something only once `reaped` is true, and `reaped` never
// goes back to false.
struct ChildProcess::State {
  std::mutex mu;
  bool reaped = false;
  ExitStatus status;
};

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const ProcessOptions& options) {
  auto op = fmt::format("fork/exec {}", options.path);
  if (options.path.empty()) return Fail(Errorf("{}: empty program path", op));

  SpawnAttr attr;
  SpawnActions actions;
  // The child must not inherit a mask set up for a SignalWaiter, nor
  // ignored signals: it would then never see the stop signals it is sent.
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr.a, &empty);
  posix_spawnattr_setsigdefault(&attr.a, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means "use the child's own pid" as the group id, which is what lets KillGroup
    // address the group as -pid_.
    posix_spawnattr_setpgroup(&attr.a, 0);
  }
  // The mask, default actions and group set above take effect only for the flags passed here.
  posix_spawnattr_setflags(&attr.a, flags);

  posix_spawn_file_actions_addopen(&actions.a, 0, "/dev/null", O_RDONLY, 0);
  Fd out_r, out_w, err_r, err_w;
  // Prepares one output stream. kInherit adds no action, so the child keeps this process's
  // descriptor.
  auto setup = [&](Stdio mode, int target, Fd& r, Fd& w) -> Status {
    if (mode == Stdio::kNull) {
      posix_spawn_file_actions_addopen(&actions.a, target, "/dev/null", O_WRONLY, 0);
    } else if (mode == Stdio::kPipe) {
      int p[2];
      // Close-on-exec keeps both pipe ends out of the new program; the dup2 copy at `target` does
      // not carry the flag and survives the exec. A leaked write end would hold back EOF on the
      // read end.
      if (::pipe2(p, O_CLOEXEC) != 0) return Fail(Errno("pipe", errno));
      r.Reset(p[0]);
      w.Reset(p[1]);
      posix_spawn_file_actions_adddup2(&actions.a, w.Get(), target);
    }
    return Ok();
  };
  if (auto st = setup(options.stdout_mode, 1, out_r, out_w); !st) return Fail(Wrap(op, st.error()));
  if (auto st = setup(options.stderr_mode, 2, err_r, err_w); !st) return Fail(Wrap(op, st.error()));
  // The directory change runs in the child before the exec, so a relative program path is resolved
  // from `dir`.
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions.a, options.dir.c_str());

  // Kept in a local of its own because argv points into these strings until posix_spawn returns.
  std::vector<std::string> argv_s;
  argv_s.reserve(options.args.size() + 1);
  argv_s.push_back(options.path);
  argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
  auto argv = CStrings(argv_s);
  std::vector<char*> envp;
  if (options.env) envp = CStrings(*options.env);

  pid_t pid = -1;
  // posix_spawn (not posix_spawnp): the path is taken as given, never
  // looked up in $PATH or the working directory behind the caller's back.
  int rc = ::posix_spawn(&pid, options.path.c_str(), &actions.a, &attr.a, argv.data(),
                         options.env ? envp.data() : environ);
  if (rc != 0) return Fail(Errno(op, rc));

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->new_group_ = options.new_process_group;
  child->stdout_ = std::move(out_r);
  child->stderr_ = std::move(err_r);
  child->state_ = std::make_unique<State>();
  return child;  // the write ends close here, so EOF comes when the child is done
}

ChildProcess::~ChildProcess() {
  if (!state_) return;
  bool reaped;
  {
    std::lock_guard lock(state_->mu);
    reaped = state_->reaped;
    if (!reaped) ::kill(pid_, SIGKILL);
  }
  // Called after the lock is released: Reap locks the same non-recursive mutex and would deadlock
  // otherwise.
  if (!reaped) (void)Wait();
}

Result<std::optional<ExitStatus>> ChildProcess::Reap(bool block) {
  // Wait for the exit without reaping (WNOWAIT), then reap under the lock, so
  // Kill never signals a pid that has already been given back to the system.
  if (block) {
    {
      // Once reaped, the pid may belong to another process, so a repeated Wait answers from the
      // stored status without asking the kernel.
      std::lock_guard lock(state_->mu);
      if (state_->reaped) return std::optional<ExitStatus>(state_->status);
    }
    // This wait holds no lock, so other threads can still call Kill or TryWait while the child
    // runs.
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    // ECHILD is let through so that waitpid below meets it too and the lost child is recorded
    // under the lock.
    if (rc != 0 && errno != ECHILD) return Fail(Errno("wait", errno));
  }
  std::lock_guard lock(state_->mu);
  // Checked again because another thread's TryWait may have reaped the child since the first look.
  if (state_->reaped) return std::optional<ExitStatus>(state_->status);
  int status = 0;
  pid_t r;
  do {
    // WNOHANG because the lock is held. On the blocking path the child is normally a zombie by
    // now, so its status is there at once.
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    if (errno == ECHILD) {
      // Someone else reaped it; the pid must not be signalled any more.
      state_->reaped = true;
      state_->status = ExitStatus{};
      return Fail(Error(fmt::format("wait: {}", ErrChildLost().Message()), ErrChildLost()));
    }
    return Fail(Errno("wait", errno));
  }
  // Still running: an empty optional, which TryWait passes on and Wait answers by going round
  // again.
  if (r == 0) return std::optional<ExitStatus>();
  state_->reaped = true;
  state_->status = FromWaitStatus(status);
  return std::optional<ExitStatus>(state_->status);
}

Result<ExitStatus> ChildProcess::Wait() {
  for (;;) {
    auto r = Reap(true);
    if (!r) return Fail(r.error());
    if (*r) return **r;
  }
}

Result<std::optional<ExitStatus>> ChildProcess::TryWait() { return Reap(false); }

Status ChildProcess::Kill(int sig) {
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return Ok();
  // ESRCH counts as success, since a process that is gone needs no signal.
  if (::kill(pid_, sig) != 0 && errno != ESRCH) return Fail(Errno("kill", errno));
  return Ok();
}

Status ChildProcess::KillGroup(int sig) {
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return Ok();
  // Without its own group the child sits in one led by another process, and -pid_ would not name
  // it.
  if (!new_group_) return Fail(Errorf("kill group of {}: child has no process group of its own", pid_));
  // Until the leader is reaped its pid cannot name another group.
  if (::kill(-pid_, sig) != 0 && errno != ESRCH) return Fail(Errno("kill group", errno));
  return Ok();
}

namespace {

// Whether the child has exited, without reaping it: while the leader is an
// unreaped zombie its pid still names its process group, so the group can be
// killed safely even after the leader is gone.
bool ExitedUnreaped(pid_t pid) {
  // Zeroed first, since a WNOHANG call that finds no exit still succeeds; si_pid then stays 0 and
  // the comparison yields false.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  // ECHILD: reaped elsewhere; nothing is left to wait for.
  return rc != 0 ? errno == ECHILD : info.si_pid == pid;
}

// Milliseconds for poll() until `deadline`, rounded up, at least 0.
int PollMillis(Deadline deadline) {
  // Rounding up matters near the end: 0.3 ms left becomes 1, where 0 would make poll return at
  // once and the caller spin until the deadline. The cap of 1'000'000'000 keeps the value inside
  // an int; callers loop, so an early return only means another round.
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  return static_cast<int>(
      std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1'000'000'000));
}

}  // namespace

Result<std::string> RunCapture(const Context& ctx, const std::string& path, const std::vector<std::string>& args,
                               Duration timeout, size_t max_bytes) {
  if (auto err = ctx.Err()) return Fail(Wrap(path, *err));
  ProcessOptions opts;
  opts.path = path;
  opts.args = args;
  opts.stdout_mode = Stdio::kPipe;
  opts.stderr_mode = Stdio::kNull;
  // A group of its own, so the deadline also ends whatever the program started.
  opts.new_process_group = true;
  auto started = ChildProcess::Start(opts);
  if (!started) return Fail(started.error());
  ChildProcess& child = **started;
  const Deadline deadline = DeadlineAfter(timeout);

  // The exit is seen through a pidfd where the kernel offers one, else by
  // looking again every few milliseconds.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.Pid(), 0)));
  constexpr int kExitCheckMillis = 20;
  // A context ending wakes the poll through this descriptor.
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    // Saved before the clean-up, whose own system calls may overwrite errno.
    const int err = errno;
    (void)child.KillGroup(SIGKILL);
    (void)child.Wait();
    return Fail(Wrap(path, Errno("eventfd", err)));
  }
  const int wake_fd = wake.Get();
  const uint64_t hook = ctx.OnDone([wake_fd] {
    uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  });
  // Declared after `wake`, so it is destroyed first: the hook is removed before the descriptor it
  // writes to is closed.
  struct Unhook {
    const Context& ctx;
    uint64_t id;
    ~Unhook() { ctx.RemoveOnDone(id); }
  } unhook{ctx, hook};

  // The order is essential. Once Wait has reaped the leader, KillGroup does nothing and
  // descendants would live on.
  auto stop = [&](Error why) -> Result<std::string> {
    (void)child.KillGroup(SIGKILL);
    (void)child.Wait();
    return Fail(std::move(why));
  };

  std::string out;
  char buf[8192];
  bool output_open = true;
  bool exited = false;
  // Both conditions must be met: a program can close its output and keep running, or exit while a
  // descendant still holds the pipe.
  while (output_open || !exited) {
    // The wake descriptor is never drained, because a finished context is caught here in the next
    // round and ends the run.
    if (auto err = ctx.Err()) return stop(Wrap(path, *err));
    if (std::chrono::steady_clock::now() >= deadline) {
      return stop(Error(fmt::format("{}: {} after {}", path, ErrTimeout().Message(), timeout), ErrTimeout()));
    }
    pollfd fds[3];
    nfds_t n = 0;
    // Slots shift as sources drop out, so their indexes are noted and -1 means not polled. With
    // the output closed and a pidfd open, the pidfd takes slot 0 and the wake descriptor slot 1.
    const int out_slot = output_open ? static_cast<int>(n) : -1;
    if (output_open) fds[n++] = {child.StdoutFd(), POLLIN, 0};
    const int exit_slot = !exited && pidfd ? static_cast<int>(n) : -1;
    if (exit_slot >= 0) fds[n++] = {pidfd.Get(), POLLIN, 0};
    fds[n++] = {wake_fd, POLLIN, 0};
    int ms = PollMillis(deadline);
    if (!exited && !pidfd) ms = std::min(ms, kExitCheckMillis);
    if (auto left = ctx.Remaining()) ms = std::min(ms, PollMillis(DeadlineAfter(std::max(*left, Duration{}))));
    const int rc = ::poll(fds, n, ms);
    if (rc < 0 && errno != EINTR) return stop(Wrap(path, Errno("poll", errno)));
    // On a time-out or an interrupted poll, revents holds nothing to act on. Without a pidfd this
    // is the regular moment to look for the exit.
    if (rc <= 0) {
      if (!exited && !pidfd) exited = ExitedUnreaped(child.Pid());
      continue;
    }
    if (out_slot >= 0 && fds[out_slot].revents != 0) {
      const ssize_t got = ::read(child.StdoutFd(), buf, sizeof buf);
      if (got < 0 && errno != EINTR && errno != EAGAIN) return stop(Wrap(path, Errno("read", errno)));
      if (got == 0) output_open = false;
      // Past the cap the output is drained and dropped so the child never
      // blocks on a full pipe.
      if (got > 0 && out.size() < max_bytes) {
        out.append(buf, std::min(static_cast<size_t>(got), max_bytes - out.size()));
      }
    }
    // Without a pidfd the exit is checked after each wake-up too, since steady output might
    // otherwise keep poll from ever timing out.
    if (!exited && (exit_slot >= 0 ? fds[exit_slot].revents != 0 : true)) exited = ExitedUnreaped(child.Pid());
  }
  auto st = child.Wait();
  if (!st) return Fail(st.error());
  if (!st->Success()) return Fail(Error::WithDetail(st->String(), *st));
  return out;
}

Result<std::string> RunCapture(const std::string& path, const std::vector<std::string>& args, Duration timeout,
                               size_t max_bytes) {
  return RunCapture(Context::Background(), path, args, timeout, max_bytes);
}

Result<std::string> LookPath(std::string_view name) {
  // The regular-file test is needed because directories also pass X_OK, where the bit means search
  // permission. stat follows symbolic links, so a link to a program qualifies.
  auto executable = [](const std::string& p) {
    struct stat sb{};
    return ::stat(p.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (executable(p)) return p;
    return Fail(Errorf("exec: \"{}\": not an executable file", name));
  }
  if (!name.empty()) {
    const char* env = ::getenv("PATH");
    std::string_view path = env != nullptr ? env : "";
    // For "/usr/bin:bin:/bin" and name "sh" this tries /usr/bin/sh, skips the relative "bin", then
    // tries /bin/sh. The last entry has no colon, so substr takes the rest and the loop ends after
    // it.
    while (true) {
      auto colon = path.find(':');
      std::string_view dir = path.substr(0, colon);
      if (!dir.empty() && dir.front() == '/') {
        std::string candidate = fmt::format("{}/{}", dir, name);
        if (executable(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      path.remove_prefix(colon + 1);
    }
  }
  return Fail(Errorf("exec: \"{}\": executable file not found in $PATH", name));
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// --- signals ---

Result<std::unique_ptr<SignalWaiter>> SignalWaiter::Make(const std::vector<int>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) {
    if (sigaddset(&set, s) != 0) return Fail(Errorf("signal waiter: invalid signal {}", s));
  }
  // Blocked before the signalfd exists: an unblocked signal would be delivered the ordinary way
  // instead of waiting to be read.
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) return Fail(Errno("pthread_sigmask", rc));
  std::unique_ptr<SignalWaiter> w(new SignalWaiter());
  w->sigfd_.Reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!w->sigfd_) return Fail(Errno("signalfd", errno));
  w->wakefd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!w->wakefd_) return Fail(Errno("eventfd", errno));
  return w;
}

SignalWaiter::~SignalWaiter() = default;

std::optional<int> SignalWaiter::Wait(Duration timeout) {
  Deadline deadline = DeadlineAfter(timeout);
  for (;;) {
    signalfd_siginfo info{};
    // Both descriptors are non-blocking and are read before the clock is checked, so a signal
    // already pending is returned even with a zero time-out, and it wins over a Wake.
    ssize_t n = ::read(sigfd_.Get(), &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    uint64_t v = 0;
    // Reading resets the eventfd counter to 0, so several Wake calls made before this point end
    // just one Wait.
    if (::read(wakefd_.Get(), &v, sizeof v) == static_cast<ssize_t>(sizeof v)) return std::nullopt;
    pollfd fds[2] = {{sigfd_.Get(), POLLIN, 0}, {wakefd_.Get(), POLLIN, 0}};
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    // -1 lets poll sleep without limit when there is no deadline.
    int ms = -1;
    if (deadline != kNoDeadline) {
      ms = static_cast<int>(std::min<int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count(), 1'000'000'000));
    }
    int rc = ::poll(fds, 2, ms);
    if (rc < 0 && errno != EINTR) return std::nullopt;
  }
}

// The count stays in the eventfd until it is read, so a Wake that comes before Wait is not lost.
void SignalWaiter::Wake() {
  uint64_t one = 1;
  (void)!::write(wakefd_.Get(), &one, sizeof one);
}

}  // namespace vembrio::platform
