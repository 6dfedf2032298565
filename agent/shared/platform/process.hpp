// Child processes and signals.
//
// ChildProcess starts a program with posix_spawn (no code of ours runs
// between fork and exec). The child gets an empty signal mask and default
// signal actions, whatever this process blocked, so a stop signal reaches it;
// it inherits only descriptors 0, 1 and 2 (everything of ours is
// close-on-exec). Stdin is /dev/null.
//
// A ChildProcess may be waited on by one thread while others call Kill,
// KillGroup or TryWait: a signal is never sent after the child has been
// reaped, so it cannot hit an unrelated process that reused the pid. If
// something else in the process reaps every child (waitpid(-1)), Wait
// reports ErrChildLost.
//
// SignalWaiter turns signals into values read on a descriptor.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/duration.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/net.hpp"

namespace vembrio::platform {

// Wait found the child already reaped elsewhere.
const Error& ErrChildLost();  // "child process already reaped"

struct ExitStatus {
  int code = 0;          // exit code, or 128 + signal number when signalled
  bool signaled = false;
  int signal = 0;        // the terminating signal when signaled
  bool Success() const { return !signaled && code == 0; }
  // "exit status 1" / "signal: killed".
  std::string String() const;
};

enum class Stdio { kInherit, kNull, kPipe };

struct ProcessOptions {
  std::string path;                 // program file (see LookPath)
  std::vector<std::string> args;    // argv[1..]; argv[0] is `path`
  // Full environment as "K=V" entries; nullopt inherits this process's.
  std::optional<std::vector<std::string>> env;
  std::string dir;                  // working directory; "" = ours
  bool new_process_group = false;   // child leads a group of its own
  Stdio stdout_mode = Stdio::kInherit;
  Stdio stderr_mode = Stdio::kInherit;
};

class ChildProcess {
 public:
  // Errors read like "fork/exec /bin/x: no such file or directory".
  static Result<std::unique_ptr<ChildProcess>> Start(const ProcessOptions& options);

  // Kills (SIGKILL) and reaps the child if it is still running, so no zombie
  // or orphan outlives the object. Wait for it first to let it end itself.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // Read ends of the pipes (Stdio::kPipe), -1 otherwise. Read them with
  // ReadFd (net.hpp) or a LineReader; they reach EOF when the child and any
  // of its descendants holding them have exited.
  int StdoutFd() const { return stdout_.Get(); }
  int StderrFd() const { return stderr_.Get(); }
  // Takes ownership of a pipe end (the object stops closing it).
  Fd TakeStdout() { return std::move(stdout_); }
  Fd TakeStderr() { return std::move(stderr_); }

  // Blocks until the child ends and reaps it. Repeated calls return the
  // same status.
  Result<ExitStatus> Wait();
  // Non-blocking: the status once the child has ended, nullopt while it runs.
  Result<std::optional<ExitStatus>> TryWait();

  // Signals the child / its process group (the group only exists with
  // new_process_group). After the child was reaped they do nothing and
  // return Ok.
  Status Kill(int sig);
  Status KillGroup(int sig);

 private:
  ChildProcess() = default;
  Result<std::optional<ExitStatus>> Reap(bool block);

  pid_t pid_ = -1;
  bool new_group_ = false;
  Fd stdout_;
  Fd stderr_;
  struct State;
  std::unique_ptr<State> state_;
};

// Runs the program to completion with stdout captured (at most max_bytes
// kept) and stderr discarded, in a process group of its own.
//
// `timeout` is a hard deadline on the whole run: the program must have
// exited and its output reached its end by then. Otherwise the whole group
// is killed (SIGKILL) and reaped, and the error Is(ErrTimeout()) — whether
// the program still writes, closed its output and hangs, or exited while a
// descendant holds the output open. When `ctx` ends first, the group is
// killed the same way at once and the error Is() the context's error. A
// non-zero exit is an error whose detail (As<ExitStatus>) holds the status;
// its text is "exit status N".
Result<std::string> RunCapture(const Context& ctx, const std::string& path, const std::vector<std::string>& args,
                               Duration timeout, size_t max_bytes = 16u << 20);
// The same without a context.
Result<std::string> RunCapture(const std::string& path, const std::vector<std::string>& args,
                               Duration timeout, size_t max_bytes = 16u << 20);

// Finds an executable: a name with a '/' is checked as it is; otherwise each
// absolute directory of $PATH is searched in order (relative entries are
// skipped, so the working directory never supplies a program). Error:
// `exec: "name": executable file not found in $PATH`.
Result<std::string> LookPath(std::string_view name);

// This process's environment as "K=V" entries.
std::vector<std::string> Environ();

// Receives the given signals through a signalfd. The constructor blocks them
// with pthread_sigmask in the calling thread, so make the waiter in main()
// before any other thread starts: threads inherit the mask, and a thread
// that does not block them could take a signal with its default action.
// Wait may be called from one thread at a time; Wake from any thread.
// A signal is reported once per arrival; the kernel merges repeats of one
// standard signal that arrive before the previous one was read.
// The destructor closes the descriptors and leaves the mask as it is.
class SignalWaiter {
 public:
  static Result<std::unique_ptr<SignalWaiter>> Make(const std::vector<int>& signals);
  ~SignalWaiter();
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;

  // The next signal, or nullopt when the time-out passed or Wake was called.
  std::optional<int> Wait(Duration timeout);
  // Makes the current (or next) Wait return nullopt at once.
  void Wake();

 private:
  SignalWaiter() = default;
  Fd sigfd_;
  Fd wakefd_;
};

}  // namespace vembrio::platform
