// vembrio-filestream run as operators run it, against a recording agent (the
// real intake server), with a writer at about 20,000 lines/s: every line
// written is counted across each kind of rotation (real logrotate too), also
// while the agent pushes back, a restart by SIGTERM or SIGKILL, and the agent
// going away and coming back.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/shared/pluginsdk/testing/fake_agent.hpp"
#include "tests/e2e/e2e_util.hpp"
#include "tests/e2e/log_writer.hpp"

namespace vembrio::e2e {
namespace {

using pluginsdk::testing::FakeAgent;
namespace fs = std::filesystem;

// A folder with the plugin's configuration, its log file and its state.
class Rig {
 public:
  Rig() {
    agent_ = std::make_unique<FakeAgent>(
        pluginsdk::testing::FakeAgentOptions{.connect_client = false, .max_message_size = 1048576});
    EXPECT_TRUE(agent_->Ready());
    log_ = dir_.File("app.log");
    std::ofstream(log_).flush();
    std::ofstream(dir_.File("testing/filestream.yaml"))
        << "name: durability\nagent:\n  socket_path: " << agent_->SocketPath()
        << "\nbatch:\n  max_size: 100\n  flush_interval: 100ms\nplugin:\n  files:\n    - " << log_
        << "\n  state_file: " << dir_.File("state/positions") << "\n";
  }
  // While on, the agent refuses every request as one with a full queue does.
  void PushBack(bool on) { agent_->Handler().RefuseWith(on ? "queue is full" : ""); }
  // The agent goes away and comes back at the same socket; what it took
  // stays recorded.
  void StopAgent() { agent_->Stop(); }
  void StartAgent() { ASSERT_TRUE(agent_->Start()); }
  void StartPlugin() {
    plugin_ = std::make_unique<Process>(VEMBRIO_FILESTREAM_BIN,
                                        std::vector<std::string>{"-config", "testing/filestream.yaml", "-beginning", "-verbose"},
                                        dir_.Path());
    // Rotating before the plugin has opened the file would test nothing.
    EXPECT_TRUE(WaitUntil([&] { return plugin_->Printed("Started watching file"); }, std::chrono::seconds(20)))
        << plugin_->Output();
  }
  Process& Plugin() { return *plugin_; }
  void DropPlugin() { plugin_.reset(); }
  std::vector<std::string> Payloads() const {
    std::vector<std::string> out;
    for (auto& e : agent_->Entries()) out.push_back(e.Payload);
    return out;
  }
  // Waits until the agent holds at least `n` lines and nothing more comes.
  void Settle(size_t n) {
    WaitUntil([&] { return Payloads().size() >= n; }, std::chrono::seconds(20));
    size_t last = 0;
    WaitUntil(
        [&] {
          const size_t now = Payloads().size();
          const bool still = now == last;
          last = now;
          if (!still) std::this_thread::sleep_for(std::chrono::milliseconds(300));
          return still;
        },
        std::chrono::seconds(10));
  }
  const std::string& Log() const { return log_; }
  std::string File(const std::string& name) const { return dir_.File(name); }
  std::string Dir() const { return dir_.Path(); }

 private:
  WorkDir dir_;
  std::string log_;
  std::unique_ptr<FakeAgent> agent_;
  std::unique_ptr<Process> plugin_;
};

bool HaveLogrotate() { return ::access("/usr/sbin/logrotate", X_OK) == 0; }

// Runs the real logrotate once on the log with `directives`.
bool RunLogrotate(const Rig& rig, const std::string& directives) {
  const std::string conf = rig.File("logrotate.conf");
  std::ofstream(conf) << rig.Log() << " {\n  rotate 20\n  nocompress\n  missingok\n" << directives << "}\n";
  ::chmod(conf.c_str(), 0644);
  platform::ProcessOptions o;
  o.path = "/usr/sbin/logrotate";
  o.args = {"-f", "-s", rig.File("logrotate.state"), conf};
  o.stdout_mode = platform::Stdio::kNull;
  o.stderr_mode = platform::Stdio::kNull;
  auto c = platform::ChildProcess::Start(o);
  if (!c) return false;
  auto st = (*c)->Wait();
  return st && st->code == 0;
}

TEST(FileStreamDurability, EveryRotationModeAtTwentyThousandLinesPerSecond) {
  enum class Mode { kCreate, kCopyTruncate, kRenameByHand, kDeleteAndRecreate, kTruncateAndRegrow, kLogrotateCreate,
                    kLogrotateCopyTruncate, kLogrotateDateext, kLogrotateCompress, kLogrotateDelaycompress };
  struct Case {
    const char* name;
    Mode mode;
    // The agent refuses everything until the writer is done: the plugin's
    // buffer fills and every rotation but the first happens while reading
    // is held back.
    bool push_back = false;
  };
  const Case cases[] = {
      {"create", Mode::kCreate},
      {"copytruncate", Mode::kCopyTruncate},
      {"rename by hand", Mode::kRenameByHand},
      {"delete and recreate", Mode::kDeleteAndRecreate},
      {"truncate and regrow", Mode::kTruncateAndRegrow},
      {"logrotate create", Mode::kLogrotateCreate},
      {"logrotate copytruncate", Mode::kLogrotateCopyTruncate},
      {"pushed back: create", Mode::kCreate, true},
      {"pushed back: rename by hand", Mode::kRenameByHand, true},
      {"pushed back: delete and recreate", Mode::kDeleteAndRecreate, true},
      {"pushed back: logrotate create", Mode::kLogrotateCreate, true},
      {"pushed back: logrotate dateext", Mode::kLogrotateDateext, true},
      {"pushed back: logrotate compress", Mode::kLogrotateCompress, true},
      {"pushed back: logrotate delaycompress", Mode::kLogrotateDelaycompress, true},
      {"pushed back: logrotate copytruncate", Mode::kLogrotateCopyTruncate, true},
  };
  constexpr int kRotations = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool logrotate = c.mode == Mode::kLogrotateCreate || c.mode == Mode::kLogrotateCopyTruncate ||
                           c.mode == Mode::kLogrotateDateext || c.mode == Mode::kLogrotateCompress ||
                           c.mode == Mode::kLogrotateDelaycompress;
    if (logrotate && !HaveLogrotate()) {
      std::printf("[  SKIPPED ] %s: logrotate is not installed (scripts/install-deps installs it)\n", c.name);
      continue;
    }
    // Pushed back, more than the plugin's buffer of 10,000 entries.
    const int kTotal = c.push_back ? 24000 : 12000;
    Rig rig;
    rig.StartPlugin();
    if (c.push_back) rig.PushBack(true);
    const std::string flag = rig.File("reopen");
    const std::string reopen = "  create\n  postrotate\n    touch " + flag + "\n  endscript\n";
    Writer w(rig.Log(), "r", kTotal, 20, flag);
    int window = 0;  // lines written while a copy-and-truncate ran
    for (int k = 1; k <= kRotations; ++k) {
        ASSERT_TRUE(WaitUntil([&] { return w.Written() >= k * kTotal / (kRotations + 1); }));
      const std::string old = rig.Log() + "." + std::to_string(k);
      const int before = w.Written();
      switch (c.mode) {
        case Mode::kCreate:
          fs::rename(rig.Log(), old);
          std::ofstream(rig.Log()).flush();
          std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the writer learns of it later
          w.Reopen();
          break;
        case Mode::kRenameByHand:
          fs::rename(rig.Log(), old);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          w.Reopen();
          break;
        case Mode::kDeleteAndRecreate:
          fs::remove(rig.Log());
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          w.Reopen();
          break;
        case Mode::kCopyTruncate:
          fs::copy_file(rig.Log(), old);
          ASSERT_EQ(::truncate(rig.Log().c_str(), 0), 0);
          window += w.Written() - before;
          break;
        case Mode::kTruncateAndRegrow: {
          // Truncated once everything so far was read, then grown past the
          // old size at once: only the head tells.
          w.Pause(true);
          const int paused_at = w.Written();
          ASSERT_TRUE(WaitUntil([&] { return rig.Payloads().size() >= static_cast<size_t>(paused_at); }));
          ASSERT_EQ(::truncate(rig.Log().c_str(), 0), 0);
          w.Pause(false);
          break;
        }
        case Mode::kLogrotateCreate:
          ASSERT_TRUE(RunLogrotate(rig, "  create\n  postrotate\n    touch " + flag + "\n  endscript\n"));
          break;
        case Mode::kLogrotateCopyTruncate:
          ASSERT_TRUE(RunLogrotate(rig, "  copytruncate\n"));
          window += w.Written() - before;
          break;
        case Mode::kLogrotateDateext:
          // Rotations come faster than the date changes: each gets its own name.
          ASSERT_TRUE(RunLogrotate(rig, "  dateext\n  dateformat -%Y%m%d-" + std::to_string(k) + "\n" + reopen));
          break;
        case Mode::kLogrotateCompress:
          ASSERT_TRUE(RunLogrotate(rig, "  compress\n" + reopen));
          break;
        case Mode::kLogrotateDelaycompress:
          ASSERT_TRUE(RunLogrotate(rig, "  compress\n  delaycompress\n" + reopen));
          break;
      }
    }
    ASSERT_TRUE(WaitUntil([&] { return w.Done(); }, std::chrono::seconds(20)));
    if (c.push_back) rig.PushBack(false);
    rig.Settle(kTotal - window);
    const Count n = Tally(rig.Payloads(), "r", kTotal);
    std::printf("[   INFO   ] %s: %d lines, lost %d, duplicated %d, cut %d (copy-to-truncate window %d)\n", c.name,
                kTotal, n.lost, n.duplicated, n.foreign, window);
    EXPECT_EQ(n.foreign, 0) << "no line arrives cut";
    EXPECT_EQ(n.duplicated, 0);
    if (c.mode == Mode::kCopyTruncate || c.mode == Mode::kLogrotateCopyTruncate) {
      EXPECT_LE(n.lost, window) << "only lines of the copy-to-truncate window may be lost";
    } else {
      EXPECT_EQ(n.lost, 0) << rig.Plugin().Output();
    }
  }
}

TEST(FileStreamDurability, RestartBySignalLosesNothing) {
  struct Case {
    int signal;
    bool duplicates_allowed;
  };
  const Case cases[] = {{SIGTERM, false}, {SIGKILL, true}};
  constexpr int kTotal = 8000;
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.signal));
    Rig rig;
    rig.StartPlugin();
    Writer w(rig.Log(), "s", kTotal, 5);  // 5,000 lines/s
    ASSERT_TRUE(WaitUntil([&] { return w.Written() >= kTotal / 3; }));
    rig.Plugin().Signal(c.signal);
    auto st = rig.Plugin().WaitExit(std::chrono::seconds(15));
    ASSERT_TRUE(st);
    if (c.signal == SIGTERM) {
      EXPECT_EQ(st->code, 0) << rig.Plugin().Output();
    }
    rig.DropPlugin();
    ASSERT_TRUE(WaitUntil([&] { return w.Written() >= 2 * kTotal / 3; }));  // grows while stopped
    rig.StartPlugin();  // -beginning again: must not apply to a file with a position
    ASSERT_TRUE(WaitUntil([&] { return w.Done(); }, std::chrono::seconds(20)));
    rig.Settle(kTotal);
    const Count n = Tally(rig.Payloads(), "s", kTotal);
    std::printf("[   INFO   ] %s: %d lines, lost %d, duplicated %d\n", strsignal(c.signal), kTotal, n.lost,
                n.duplicated);
    EXPECT_EQ(n.lost, 0);
    EXPECT_EQ(n.foreign, 0);
    if (!c.duplicates_allowed) {
      EXPECT_EQ(n.duplicated, 0);
    }
  }
}

TEST(FileStreamDurability, AgentAwayThenBackLosesNothing) {
  constexpr int kTotal = 10000;
  Rig rig;
  rig.StartPlugin();
  Writer w(rig.Log(), "a", kTotal, 5);
  ASSERT_TRUE(WaitUntil([&] { return w.Written() >= kTotal / 4; }));
  rig.StopAgent();
  ASSERT_TRUE(WaitUntil([&] { return w.Written() >= kTotal * 3 / 4; }));  // away for about a second
  rig.StartAgent();
  ASSERT_TRUE(WaitUntil([&] { return w.Done(); }, std::chrono::seconds(20)));
  rig.Settle(kTotal);
  const Count n = Tally(rig.Payloads(), "a", kTotal);
  std::printf("[   INFO   ] agent away: %d lines, lost %d, duplicated %d\n", kTotal, n.lost, n.duplicated);
  EXPECT_EQ(n.lost, 0) << rig.Plugin().Output();
  EXPECT_EQ(n.foreign, 0);
  EXPECT_TRUE(rig.Plugin().Printed("Agent refusing: ")) << "the outage is logged";
}

// The agent away while the path is rotated twice by rename, and the plugin
// stopped before it comes back: what was not taken, of every generation, is
// read again at the next start.
TEST(FileStreamDurability, AgentAwayAcrossTwoRotationsThenRestartLosesNothing) {
  constexpr int kTotal = 3000;
  Rig rig;
  rig.StartPlugin();
  Writer w(rig.Log(), "g", kTotal, 1);  // 1,000 lines/s
  ASSERT_TRUE(WaitUntil([&] { return w.Written() >= 500; }));
  rig.StopAgent();
  ASSERT_TRUE(WaitUntil([&] { return w.Written() >= 1000; }));
  fs::rename(rig.Log(), rig.Log() + ".1");
  w.Reopen();
  ASSERT_TRUE(WaitUntil([&] { return w.Written() >= 2000; }));
  fs::rename(rig.Log() + ".1", rig.Log() + ".2");
  fs::rename(rig.Log(), rig.Log() + ".1");
  w.Reopen();
  ASSERT_TRUE(WaitUntil([&] { return w.Done(); }, std::chrono::seconds(20)));
  rig.Plugin().Signal(SIGTERM);
  auto st = rig.Plugin().WaitExit(std::chrono::seconds(20));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0) << rig.Plugin().Output();
  EXPECT_TRUE(rig.Plugin().Printed("read again at the next start")) << rig.Plugin().Output();
  rig.DropPlugin();
  rig.StartAgent();
  rig.StartPlugin();
  rig.Settle(kTotal);
  const Count n = Tally(rig.Payloads(), "g", kTotal);
  std::printf("[   INFO   ] agent away across two rotations: %d lines, lost %d, duplicated %d\n", kTotal, n.lost,
              n.duplicated);
  EXPECT_EQ(n.lost, 0) << rig.Plugin().Output();
  EXPECT_EQ(n.foreign, 0);
}

}  // namespace
}  // namespace vembrio::e2e
