/*
 * Drives the init system from outside: a fake core records the calls it gets, a captured log shows
 * what was reported, and the plugin is a real child process. The first test sends signals to its
 * own process and follows one entry from the plugin over the socket to the core, then two reloads
 * and the ordered stop. The others cover a core that fails to stop, start failures and the choice
 * of init mode. Start blocks while the system runs, so tests that get past it give it a thread of
 * its own.
 */
#include "agent/shared/init/init_system.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/shared/init/fake_core_test_util.hpp"
#include "agent/shared/init/test_util.hpp"

namespace vembrio::init {
namespace {

using namespace std::chrono_literals;
using testing::Capture;
using testing::FakeCore;
using testing::TempDir;
using testing::WaitUntil;

// The plugin start checks this value with validateBinaryPath, so the macro has to give an absolute
// path to an executable or a bare name.
const std::string kChild = INIT_TEST_CHILD;

// Each caller passes a temporary folder of its own, so the sockets of different tests do not meet.
// Plugins get a third of the shutdown time-out, here 2 of the 6 seconds.
InitConfig Config(const TempDir& dir, std::vector<PluginConfig> plugins = {}) {
  InitConfig cfg;
  cfg.Server = server::DefaultServerConfig();
  cfg.Server.UnixPath = dir.File("init.sock");
  cfg.Plugins = std::move(plugins);
  cfg.ShutdownTimeout = 6s;
  return cfg;
}

InitSystem::Options Opts(const Capture& cap, InitSignals signals = {}) {
  InitSystem::Options o;
  o.signals = std::move(signals);
  o.logger = cap.logger;
  o.plugins.output_grace = 500ms;
  o.reaper_poll = 100ms;
  return o;
}

int Count(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<int>(std::count(v.begin(), v.end(), s));
}

TEST(InitSystem, ForwardsPluginEntriesReloadsOnSignalsAndStopsInOrder) {
  // Before any thread exists, so every later thread keeps these blocked.
  auto sigs = MakeInitSignals();
  ASSERT_TRUE(sigs) << sigs.error().Message();
  TempDir dir;
  PluginConfig sender;
  sender.Name = "sender";
  sender.Binary = kChild;
  // The socket is the one Config gives the intake server, so "hello" has to pass the server and
  // the forwarding handler before the core sees it.
  sender.Args = {"send", dir.File("init.sock"), "hello", "pidfile", dir.File("ready"), "wait"};
  sender.Enabled = true;
  sender.MaxRestarts = 3;
  sender.RestartDelay = 10ms;
  Capture cap;
  auto sys = NewInitSystem(Config(dir, {sender}), Opts(cap, std::move(*sigs)));
  auto core = std::make_shared<FakeCore>();
  bool pluginsStoppedFirst = false;
  bool serverStoppedFirst = false;
  // The order has to be sampled while the core stops: once Start has returned, everything is down
  // and the order can no longer be seen.
  core->beforeStop = [&] {
    pluginsStoppedFirst = sys->Plugins().Get("sender")->Status.load() == ProcessStatus::StatusStopped;
    serverStoppedFirst = !sys->Server().IsRunning();
  };
  sys->SetAgentCore(core);
  sys->SetConfigPath("/etc/vembrio-agent/agent.yaml");

  std::optional<platform::Status> started;
  // The main thread reads `started` only after run.join(), so the plain optional needs no lock.
  std::jthread run([&] { started = sys->Start(); });

  ASSERT_GT(testing::ReadPid(dir.File("ready")), 0);
  // The child's output is copied by another task: it may land after the pid file.
  EXPECT_TRUE(cap.sink->WaitFor("[PLUGIN-MGR:PLUGIN-sender] reply {\"status\":\"ok\"}"));
  EXPECT_EQ(core->handler->Payloads(), std::vector<std::string>{"hello"});

  const std::string reload = "reload:/etc/vembrio-agent/agent.yaml";
  ::kill(::getpid(), SIGHUP);
  // The effect of one signal is awaited before the next is sent, which fixes the order of the
  // events compared at the end. SIGHUP and SIGUSR2 record the same text, hence the counts 1 and
  // then 2.
  EXPECT_TRUE(WaitUntil([&] { return Count(core->Events(), reload) == 1; }));
  EXPECT_TRUE(cap.sink->WaitFor("Note: Plugin configuration changes require plugin restart"));
  ::kill(::getpid(), SIGUSR1);
  EXPECT_TRUE(cap.sink->WaitFor("Received SIGUSR1 - triggering log rotation"));
  ::kill(::getpid(), SIGUSR2);
  EXPECT_TRUE(WaitUntil([&] { return Count(core->Events(), reload) == 2; }));

  ::kill(::getpid(), SIGTERM);
  run.join();
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(*started);
  EXPECT_EQ(sys->ExitCode(), 0);
  EXPECT_TRUE(pluginsStoppedFirst);
  EXPECT_TRUE(serverStoppedFirst);
  // The exact list also shows that SIGUSR1 caused no core event and that the core was stopped
  // once.
  EXPECT_EQ(core->Events(), (std::vector<std::string>{"start", reload, reload, "stop"}));
  for (const char* line : {"Received signal: hangup", "Received signal: terminated", "Initiating graceful shutdown...",
                           "Plugin sender stopped gracefully", "All components stopped successfully",
                           "Init system stopped successfully"}) {
    EXPECT_TRUE(cap.sink->Has(line)) << line;
  }
  // An exit during the stop must not take the monitor's failure path, which would log this text.
  EXPECT_FALSE(cap.sink->Has("exited unexpectedly"));
}

TEST(InitSystem, CollectsStopFailures) {
  TempDir dir;
  Capture cap;
  auto cfg = Config(dir);
  cfg.Server.UnixPath = dir.File("run/vembrio-agent/init.sock");  // a fresh /run: the folder is made
  auto sys = NewInitSystem(cfg, Opts(cap));
  auto core = std::make_shared<FakeCore>();
  core->stopResult = platform::Fail("boom");
  sys->SetAgentCore(core);
  std::optional<platform::Status> started;
  std::jthread run([&] { started = sys->Start(); });
  // Stop is called from this thread, so the start has to be complete first.
  ASSERT_TRUE(cap.sink->WaitFor("Init system started successfully"));
  EXPECT_TRUE(sys->Server().IsRunning());
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("run/vembrio-agent")));
  auto st = sys->Stop();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "encountered 1 shutdown errors");
  EXPECT_TRUE(cap.sink->Has("Shutdown error: agent core shutdown error: boom"));
  // ExitCode has its meaning only after Start has returned.
  run.join();
  EXPECT_EQ(sys->ExitCode(), 1);
}

TEST(InitSystem, StartFailuresAreReturned) {
  struct Case {
    const char* name;
    bool coreFails;
    bool badSocket;
    std::string want;
  };
  const Case cases[] = {
      {"core", true, false, "failed to start agent core: no backend"},
      {"server", false, true, "failed to start server manager: failed to create socket folder "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    Capture cap;
    auto cfg = Config(dir);
    if (tc.badSocket) {
      // A folder that cannot be made: a file holds its name.
      dir.Write("taken", "x");
      cfg.Server.UnixPath = dir.File("taken/init.sock");
    }
    auto sys = NewInitSystem(cfg, Opts(cap));
    // With fail_ false it behaves like FakeCore, so the bad socket row gets past the core and
    // fails at the server.
    class FailingCore : public FakeCore {
     public:
      explicit FailingCore(bool fail) : fail_(fail) {}
      platform::Status Start(const platform::Context& c) override {
        return fail_ ? platform::Fail("no backend") : FakeCore::Start(c);
      }
      bool fail_;
    };
    sys->SetAgentCore(std::make_shared<FailingCore>(tc.coreFails));
    auto st = sys->Start();
    ASSERT_FALSE(st);
    // Only the start is compared, because the server message goes on with the folder and the
    // cause.
    EXPECT_TRUE(st.error().Message().starts_with(tc.want)) << st.error().Message();
  }
}

TEST(ShouldActAsInit, ModeChoice) {
  struct Case {
    const char* env;
    std::vector<std::string> args;
    bool want;
  };
  // The rows that want false hold only while the test itself is not process 1, which alone would
  // select init mode. The last row shows that the program name is searched too.
  const Case cases[] = {
      {nullptr, {"vembrio-agent"}, false},
      {"true", {"vembrio-agent"}, true},
      {"TRUE", {"vembrio-agent"}, false},
      {"1", {"vembrio-agent"}, false},
      {nullptr, {"vembrio-agent", "--init"}, true},
      {nullptr, {"vembrio-agent", "-config", "x", "-init"}, true},
      {nullptr, {"vembrio-agent", "-init=true"}, false},
      {nullptr, {"--init"}, true},
  };
  for (const auto& tc : cases) {
    testing::ScopedEnv env("VEMBRIO_INIT_MODE", tc.env);
    EXPECT_EQ(ShouldActAsInit(tc.args), tc.want) << (tc.env ? tc.env : "-") << " " << tc.args.back();
  }
}

}  // namespace
}  // namespace vembrio::init
