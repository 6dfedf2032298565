/*
 * A background thread wakes on SIGCHLD or after the poll interval and runs a reaping pass. The
 * pass peeks at exited children without consuming them, then collects by pid those the registry
 * does not call supervised. It runs inside the registry's WithLock, which ties the check to the
 * reaping. Start blocks on the context, but only destruction ends the thread.
 */
#include "agent/shared/init/zombie_reaper.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

namespace vembrio::init {

namespace {

// Exited children of this process, from /proc: the fallback when the first
// waitable child is a supervised one, which waitid would keep reporting and
// so hide the others behind it.
std::vector<pid_t> ZombieChildren() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Skips names that are not wholly a positive number, such as "self".
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    // The process may have gone since the directory was read.
    if (!std::getline(f, stat)) continue;
    // "pid (comm) S ppid ...": comm may hold spaces and parentheses.
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %ld", &state, &ppid) != 2) continue;
    if (state == 'Z' && ppid == self) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return out;
}

// Never blocks: a child still running or already collected gives false.
bool ReapOne(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r == pid;
}

}  // namespace

ZombieReaper::ZombieReaper(platform::Context ctx, Options options)
    : ctx_(std::move(ctx)),
      registry_(options.registry ? std::move(options.registry) : std::make_shared<ChildRegistry>()),
      sigchld_(std::move(options.sigchld)),
      logger_((options.logger ? options.logger : logger::GetGlobalLogger())->WithPrefix("REAPER")),
      poll_(options.poll) {}

ZombieReaper::~ZombieReaper() {
  if (watcher_.joinable()) {
    // The stop is requested before the wake, so the woken thread sees it; without the wake it
    // could sleep on for a whole poll interval.
    watcher_.request_stop();
    if (sigchld_) sigchld_->Wake();
    watcher_.join();
  }
}

void ZombieReaper::Start() {
  logger_->Debug("Starting zombie reaper...");
  watchForZombies();
  ctx_.Wait();
}

void ZombieReaper::watchForZombies() {
  if (watcher_.joinable()) return;
  if (!sigchld_) {
    // If no waiter can be made, the thread falls back to plain polling.
    if (auto w = platform::SignalWaiter::Make({SIGCHLD})) sigchld_ = std::move(*w);
  }
  watcher_ = std::jthread([this](std::stop_token st) {
    while (!st.stop_requested()) {
      if (sigchld_) {
        (void)sigchld_->Wait(poll_);
      } else {
        std::this_thread::sleep_for(poll_.Chrono());
      }
      if (st.stop_requested()) break;
      reapChildren();
    }
  });
}

int ZombieReaper::reapChildren() {
  int reaped = 0;
  registry_->WithLock([&](const std::function<bool(pid_t)>& supervised) {
    for (;;) {
      siginfo_t info{};
      // WNOWAIT leaves the child waitable, so a supervised one keeps its status for its monitor.
      int rc = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
      if (rc != 0 || info.si_pid == 0) return;  // no child, or none has exited
      const pid_t pid = info.si_pid;
      if (!supervised(pid)) {
        // Going on after a failed reap could meet the same child forever.
        if (!ReapOne(pid)) return;
        logger_->Debug("Reaped child process pid={}", pid);
        reaped++;
        continue;
      }
      // The first exited child belongs to a monitor; look past it.
      for (pid_t z : ZombieChildren()) {
        if (supervised(z)) continue;
        if (ReapOne(z)) {
          logger_->Debug("Reaped child process pid={}", z);
          reaped++;
        }
      }
      // Looping again would only report the same supervised child; later exits wait for the next
      // pass.
      return;
    }
  });
  return reaped;
}

std::unique_ptr<ZombieReaper> NewZombieReaper(platform::Context ctx, ZombieReaper::Options options) {
  return std::make_unique<ZombieReaper>(std::move(ctx), std::move(options));
}

}  // namespace vembrio::init
