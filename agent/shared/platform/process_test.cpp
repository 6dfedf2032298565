/*
 * Runs real shell scripts to check capture, deadlines, cancellation, group kills, program lookup
 * and signal waiting. Scripts report progress through a file or their output, and the tests wait
 * for that before they act instead of sleeping for a guessed time. Descendants are not this
 * process's children and cannot be waited on, so their end is observed by polling Ended.
 */
#include "agent/shared/platform/process.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/lines.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace vembrio::platform {
namespace {

using namespace std::chrono_literals;

std::string Sh() {
  auto p = LookPath("sh");
  return p ? *p : "/bin/sh";
}

using testsupport::TempDir;
using testsupport::WaitUntil;

// True when `pid` has ended (gone, or a zombie waiting for its new parent).
bool Ended(pid_t pid) {
  // Signal 0 delivers nothing and only checks that the pid exists. A zombie still passes, hence
  // the look at /proc below.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The program name sits in parentheses and may itself contain spaces or ')', so the search runs
  // from the back. In "42 (sleep) Z 1" the last ')' is at index 9 and the state letter at 11.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Covers both success and failure: stderr never reaches the result, and a failed run carries its
// ExitStatus as the error detail. The script that kills itself with signal 9 must give code 137.
TEST(Process, RunCaptureAndExitStatus) {
  struct Case {
    std::string script;
    std::string out;  // expected stdout on success
    bool ok;
    int code;
    bool signaled;
    std::string text;
  };
  const Case cases[] = {
      {"echo hello; echo oops >&2", "hello\n", true, 0, false, ""},
      {"printf 'a\\nb'; exit 0", "a\nb", true, 0, false, ""},
      {"echo x; exit 3", "", false, 3, false, "exit status 3"},
      {"kill -9 $$", "", false, 128 + 9, true, "signal: Killed"},
  };
  for (const auto& c : cases) {
    auto r = RunCapture(Sh(), {"-c", c.script}, 10s);
    ASSERT_EQ(r.has_value(), c.ok) << c.script;
    if (c.ok) {
      EXPECT_EQ(*r, c.out) << c.script;
      continue;
    }
    const auto* st = r.error().As<ExitStatus>();
    ASSERT_NE(st, nullptr) << c.script;
    EXPECT_EQ(st->code, c.code) << c.script;
    EXPECT_EQ(st->signaled, c.signaled) << c.script;
    EXPECT_EQ(r.error().Message(), c.text) << c.script;
  }
}

TEST(Process, RunCaptureTimeoutKillsChild) {
  // `exec` makes the sleep replace the shell, so the process that has to be killed is the direct
  // child itself.
  auto r = RunCapture(Sh(), {"-c", "echo started; exec sleep 30"}, 100ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout())) << r.error().Message();
}

// The pids a script wrote to `file`, one a line, once the file is complete.
std::vector<pid_t> PidsIn(const std::string& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) pids.push_back(std::stoi(line));
  }
  return pids;
}

TEST(Process, RunCaptureDeadlineHoldsWhateverTheOutputDoes) {
  TempDir dir;
  const std::string pids = dir.File("pids");
  struct Case {
    const char* name;
    std::string script;  // writes every pid it leaves running to $PIDS
  } cases[] = {
      {"output open, still running", "echo $$ > \"$PIDS\"; echo started; exec sleep 30"},
      {"output closed, still running", "exec >&-; echo $$ > \"$PIDS\"; exec sleep 30"},
      {"exited, a descendant holds the output", "sleep 30 & echo $! > \"$PIDS\"; exit 0"},
      {"output closed, descendant ignores SIGTERM",
       "exec >&-; (trap '' TERM; exec sleep 30) & echo $! > \"$PIDS\"; echo $$ >> \"$PIDS\"; wait"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed before each case, so pids left by an earlier script cannot stand in for ones this
    // script failed to write.
    std::filesystem::remove(pids);
    ::setenv("PIDS", pids.c_str(), 1);
    // The 300 ms must be long enough for the script to write its pids and far shorter than the 30
    // s sleep.
    auto r = RunCapture(Sh(), {"-c", c.script}, 300ms);
    ASSERT_FALSE(r) << "returned \"" << *r << "\" only after the program ended";
    EXPECT_TRUE(r.error().Is(ErrTimeout())) << r.error().Message();
    auto left = PidsIn(pids);
    ASSERT_FALSE(left.empty());
    // Polled, because RunCapture reaps only the group leader; a killed descendant may take a
    // moment to disappear or turn zombie.
    for (pid_t pid : left) EXPECT_TRUE(WaitUntil([&] { return Ended(pid); })) << "pid " << pid << " outlived the run";
  }
  ::unsetenv("PIDS");
}

TEST(Process, RunCaptureEndsWhenTheContextEnds) {
  TempDir dir;
  const std::string started = dir.File("started");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancels only once the script has created its file, so the run is ended midway and not refused
  // at the start.
  std::jthread canceller([&, cancel = cancel] {
    WaitUntil([&] { return std::filesystem::exists(started); });
    cancel();
  });
  // The script closes its output first, so no pipe event can end the wait. With a limit of 1h, a
  // prompt return has to come from the cancellation.
  auto r = RunCapture(ctx, Sh(), {"-c", fmt::format("exec >&-; touch '{}'; exec sleep 30", started)}, 1h);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled())) << r.error().Message();

  auto [done, cancel_done] = Context::WithCancel(Context::Background());
  cancel_done();
  auto never = RunCapture(done, Sh(), {"-c", "echo x"}, 10s);
  ASSERT_FALSE(never) << "an ended context starts nothing";
  EXPECT_TRUE(never.error().Is(ErrCanceled())) << never.error().Message();
}

TEST(Process, EnvDirAndStartError) {
  ProcessOptions o;
  o.path = Sh();
  o.args = {"-c", "echo \"$FOO\"; pwd"};
  // This list replaces the whole environment, so PATH is given again. The space in FOO shows that
  // a value arrives in one piece.
  o.env = std::vector<std::string>{"FOO=bar baz", "PATH=/usr/bin:/bin"};
  o.dir = "/";
  o.stdout_mode = Stdio::kPipe;
  auto child = ChildProcess::Start(o);
  ASSERT_TRUE(child) << child.error().Message();
  LineReader lines = LineReader::ForFd((*child)->StdoutFd(), 1024);
  auto a = lines.Next(DeadlineAfter(10s));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text, "bar baz");
  auto b = lines.Next(DeadlineAfter(10s));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->text, "/");
  auto st = (*child)->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success());
  // Waiting again gives the same status; signals after the reap do nothing.
  EXPECT_TRUE((*child)->Wait());
  EXPECT_TRUE((*child)->Kill(SIGTERM));

  ProcessOptions bad;
  bad.path = "/nonexistent/program";
  auto e = ChildProcess::Start(bad);
  ASSERT_FALSE(e);
  // rfind with position 0 tests for a prefix; the system's own error text after it is left open.
  EXPECT_EQ(e.error().Message().rfind("fork/exec /nonexistent/program: ", 0), 0u) << e.error().Message();
}

TEST(Process, KillGroupEndsGrandchildren) {
  ProcessOptions o;
  o.path = Sh();
  // The shell starts a grandchild in its group, reports its pid and waits.
  o.args = {"-c", "sleep 60 & echo $!; wait"};
  o.new_process_group = true;
  o.stdout_mode = Stdio::kPipe;
  auto child = ChildProcess::Start(o);
  ASSERT_TRUE(child) << child.error().Message();
  // A child that leads its own group has a group id equal to its pid.
  EXPECT_EQ(::getpgid((*child)->Pid()), (*child)->Pid());
  LineReader lines = LineReader::ForFd((*child)->StdoutFd(), 64);
  auto pid_line = lines.Next(DeadlineAfter(10s));
  ASSERT_TRUE(pid_line);
  pid_t grandchild = std::stoi(std::string(pid_line->text));
  // The shell is still in `wait` for its 60 s sleep, so TryWait must succeed with no status.
  auto running = (*child)->TryWait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());

  ASSERT_TRUE((*child)->KillGroup(SIGKILL));
  auto st = (*child)->Wait();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(st->signaled);
  EXPECT_EQ(st->code, 128 + SIGKILL);
  // Only the group signal can have ended the sleep this soon, as killing the shell alone would
  // leave it running.
  EXPECT_TRUE(WaitUntil([&] { return Ended(grandchild); }));
}

TEST(Process, LookPathAndEnviron) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh) << sh.error().Message();
  EXPECT_EQ(sh->front(), '/');
  auto none = LookPath("vembrio-no-such-program");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "exec: \"vembrio-no-such-program\": executable file not found in $PATH");
  auto env = Environ();
  EXPECT_TRUE(std::any_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("PATH="); }));
}

// Runs in its own process under ctest, so blocking signals here touches no
// other test.
TEST(Process, SignalWaiterAndChildMask) {
  // Both signals stay blocked in this thread for the rest of the test, which the child part below
  // depends on.
  auto w = SignalWaiter::Make({SIGUSR1, SIGTERM});
  ASSERT_TRUE(w) << w.error().Message();
  // The second round shows that the first read consumed its signal and that the waiter can be used
  // again.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    auto sig = (*w)->Wait(10s);
    ASSERT_TRUE(sig.has_value()) << "round " << i;
    EXPECT_EQ(*sig, SIGUSR1);
  }
  EXPECT_FALSE((*w)->Wait(10ms).has_value());

  // Wake ends a wait from another thread.
  std::jthread waker([&] { (*w)->Wake(); });
  // Holds whether Wake runs before or after this Wait begins, and the 10s limit is only there to
  // bound a failure.
  EXPECT_FALSE((*w)->Wait(10s).has_value());

  // SIGTERM is blocked here, yet the child must still die of it.
  ProcessOptions o;
  o.path = Sh();
  o.args = {"-c", "echo ready; exec sleep 60"};
  o.stdout_mode = Stdio::kPipe;
  auto child = ChildProcess::Start(o);
  ASSERT_TRUE(child);
  LineReader lines = LineReader::ForFd((*child)->StdoutFd(), 64);
  // Reading "ready" proves the script is running before the signal is sent.
  ASSERT_TRUE(lines.Next(DeadlineAfter(10s)));
  ASSERT_TRUE((*child)->Kill(SIGTERM));
  auto st = (*child)->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->signaled);
  EXPECT_EQ(st->signal, SIGTERM);
}

}  // namespace
}  // namespace vembrio::platform
