// Init mode end to end: the real vembrio-agent runs as process 1 of a new
// PID namespace (with a private /var/lib, where its queue lives) and
// supervises real plugin programs, next to a real vembrio-test-backend.
// Needs root for the namespaces; skipped otherwise.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/shared/platform/http.hpp"
#include "agent/shared/platform/json.hpp"
#include "agent/shared/platform/lines.hpp"
#include "agent/shared/platform/net.hpp"
#include "agent/shared/platform/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vembrio::platform::ChildProcess;
using vembrio::platform::ProcessOptions;
using vembrio::platform::Stdio;
using vembrio::testsupport::ReadFile;
using vembrio::testsupport::WaitUntil;

const std::string kAgent = VEMBRIO_AGENT_BIN;
const std::string kBackend = VEMBRIO_BACKEND_BIN;
const std::string kChild = INIT_TEST_CHILD_BIN;

// A child process whose standard output and error are collected as they come.
class Proc {
 public:
  Proc(std::string path, std::vector<std::string> args, std::vector<std::string> env) {
    ProcessOptions o;
    o.path = std::move(path);
    o.args = std::move(args);
    o.env = std::move(env);
    o.stdout_mode = Stdio::kPipe;
    o.stderr_mode = Stdio::kPipe;
    auto c = ChildProcess::Start(o);
    if (!c) {
      error_ = c.error().Message();
      return;
    }
    child_ = std::move(*c);
    readers_.emplace_back([this] { Collect(child_->StdoutFd(), out_); });
    readers_.emplace_back([this] { Collect(child_->StderrFd(), err_); });
  }
  ~Proc() {
    if (child_) (void)child_->Kill(SIGKILL);
    if (child_) (void)child_->Wait();
    readers_.clear();
  }
  bool Ok() const { return child_ != nullptr; }
  const std::string& Error() const { return error_; }
  pid_t Pid() const { return child_->Pid(); }
  std::string Out() const {
    std::lock_guard l(mu_);
    return out_;
  }
  std::string Both() const {
    std::lock_guard l(mu_);
    return out_ + err_;
  }
  bool WaitOut(std::string_view needle, std::chrono::milliseconds t = 10s) const {
    return WaitUntil([&] { return Both().find(needle) != std::string::npos; }, t);
  }
  int Wait() {
    auto st = child_->Wait();
    return st ? st->code : -1;
  }

 private:
  void Collect(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      auto n = vembrio::platform::ReadFd(fd, buf, vembrio::platform::kNoDeadline);
      if (!n || *n == 0) return;
      std::lock_guard l(mu_);
      into.append(buf, *n);
    }
  }
  std::unique_ptr<ChildProcess> child_;
  std::string error_;
  mutable std::mutex mu_;
  std::string out_, err_;
  std::vector<std::jthread> readers_;
};

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(t.path() / "children");
    pid_t c;
    while (f >> c) out.push_back(c);
  }
  return out;
}

char StateOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return 0;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

class InitModeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a PID and mount namespace";
    auto probe = vembrio::platform::RunCapture("/usr/bin/unshare",
                                               {"--pid", "--fork", "--mount-proc", "--mount", "true"}, 10s);
    if (!probe) GTEST_SKIP() << "cannot make namespaces here: " << probe.error().Message();
    char tmpl[] = "/tmp/vembrio-init-e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ + "/.config/vembrio-agent");
    fs::create_directories(dir_ + "/varlib");
    backend_ = std::make_unique<Proc>(kBackend, std::vector<std::string>{"-listen", "127.0.0.1:0", "-out", Path("out.jsonl")},
                                      vembrio::platform::Environ());
    ASSERT_TRUE(backend_->Ok()) << backend_->Error();
    ASSERT_TRUE(backend_->WaitOut("listening on ")) << backend_->Both();
    std::string out = backend_->Out();
    auto at = out.find("listening on ") + 13;
    backendAddr_ = out.substr(at, out.find('\n', at) - at);
  }
  void TearDown() override {
    agent_.reset();
    backend_.reset();
    if (!dir_.empty()) fs::remove_all(dir_, ec_);
  }

  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  std::string Socket() const { return Path(socketName_); }

  // Writes the init file (agent settings, the init socket, `plugins`) and
  // starts the agent as process 1 of its own namespaces.
  // With `inWorkFolder` the file is "./init.yaml" of the agent's working
  // folder and no -config is given: the agent finds it by its search.
  void StartAgent(const std::string& plugins, const std::string& shutdownTimeout = "9s", bool inWorkFolder = false) {
    fs::create_directories(Path("work"));
    const std::string initFile = inWorkFolder ? Path("work/init.yaml") : dir_ + "/.config/vembrio-agent/init.yaml";
    std::ofstream(initFile) << "api_key: e2e-key\n"
                            << "hostname: e2e-host\n"
                            << "server_url: http://" << backendAddr_ << "\n"
                            << "agent: {flush_interval: 200ms}\n"
                            << "local_server: {unix_path: " << Socket() << "}\n"
                            << "init: {shutdown_timeout: " << shutdownTimeout << "}\n"
                            << "plugins:\n"
                            << plugins;
    ::chmod(initFile.c_str(), 0600);  // it holds the API key
    auto env = vembrio::platform::Environ();
    env.push_back("HOME=" + dir_);
    env.push_back("VEMBRIO_API_KEY=agent-only-secret");
    env.push_back("VEMBRIO_SECRET_DB=agent-only-secret");
    env.push_back("VEMBRIO_PROXY_PASSWORD=agent-only-secret");
    agent_ = std::make_unique<Proc>(
        "/usr/bin/unshare",
        std::vector<std::string>{"--pid", "--fork", "--mount-proc", "--mount", "/bin/sh", "-c",
                                 inWorkFolder ? "mount --bind \"$1\" /var/lib && cd \"$4\" && exec \"$2\" -init"
                                              : "mount --bind \"$1\" /var/lib && exec \"$2\" -init -config \"$3\"",
                                 "sh", Path("varlib"), kAgent, initFile, Path("work")},
        env);
    ASSERT_TRUE(agent_->Ok()) << agent_->Error();
    ASSERT_TRUE(agent_->WaitOut("Init system started successfully", 15s)) << agent_->Both();
    EXPECT_EQ(agent_->Both().find("unknown key"), std::string::npos) << agent_->Both();
    // It says which socket and queue file it uses.
    EXPECT_NE(agent_->Both().find("Unix socket: " + Socket()), std::string::npos) << agent_->Both();
    EXPECT_NE(agent_->Both().find("Queue file: /var/lib/vembrio-agent/queue.db"), std::string::npos) << agent_->Both();
    ASSERT_TRUE(WaitUntil([&] { return !ChildrenOf(agent_->Pid()).empty(); }));
    agentPid_ = ChildrenOf(agent_->Pid()).front();
  }

  // SIGTERM to the agent; its exit status comes back through unshare.
  int StopAgent() {
    ::kill(agentPid_, SIGTERM);
    return agent_->Wait();
  }

  // GET /control/<what> on the backend; the body, "" on failure.
  std::string Control(const std::string& what) {
    vembrio::platform::HttpRequest req;
    req.url = "http://" + backendAddr_ + "/control/" + what;
    auto resp = http_.Do(req);
    return resp && resp->status == 200 ? resp->body : std::string();
  }
  int64_t BackendStat(const char* name) {
    auto doc = vembrio::platform::ParseJson(Control("stats"));
    if (!doc || !doc->is_object()) return -1;
    const auto* v = doc->as_object().if_contains(name);
    return v && v->is_int64() ? v->as_int64() : -1;
  }
  // One entry over the init system's socket; its reply line.
  std::string SendEntry(const std::string& payload) {
    auto conn = vembrio::platform::DialUnix(Socket(), 2s);
    if (!conn) return "";
    const std::string line =
        R"({"payload":")" + payload + R"(","entryType":1,"source":"e2e","logLevel":6})" + "\n";
    if (!conn->WriteAll(line, 5s)) return "";
    auto reader = vembrio::platform::LineReader::ForConn(*conn, 4096);
    auto got = reader.Next(vembrio::platform::DeadlineAfter(10s));
    if (!got || got->kind != vembrio::platform::LineReader::Kind::kLine) return "";
    return std::string(got->text);
  }
  // Opened entries whose payload is exactly `payload`.
  size_t DeliveredCount(const std::string& payload) const {
    const std::string text = ReadFile(Path("out.jsonl"));
    const std::string needle = "\"payload\":\"" + payload + "\"";
    size_t n = 0;
    for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
    return n;
  }

  bool Delivered(std::string_view payload) const {
    return WaitUntil([&] { return ReadFile(Path("out.jsonl")).find(payload) != std::string::npos; }, 15s);
  }

  std::string dir_;
  std::error_code ec_;
  std::unique_ptr<Proc> backend_;
  std::string backendAddr_;
  std::unique_ptr<Proc> agent_;
  pid_t agentPid_ = 0;
  std::string socketName_ = "init.sock";
  vembrio::platform::HttpClient http_;
};

TEST_F(InitModeE2E, SupervisesPluginsAndStopsInOrder) {
  StartAgent("  - {name: flaky, binary: " + kChild + ", enabled: true, restart_delay: 100ms,\n"
             "     args: [out, 'hello from flaky\\n', exit, '1']}\n"
             "  - {name: calm, binary: " + kChild + ", enabled: true, args: [pidfile, " + Path("calm.pid") +
             ", wait]}\n"
             "  - {name: sender, binary: " + kChild + ", enabled: true, env: {OWN: mine},\n"
             "     args: [envfile, " + Path("env.txt") + ", send, " + Socket() + ", from-supervised-plugin, wait]}\n");

  // Restarts as the limit gives them: three runs, two restarts.
  ASSERT_TRUE(agent_->WaitOut("Plugin flaky has reached maximum restart limit (3), giving up")) << agent_->Both();
  const std::string log = agent_->Both();
  EXPECT_NE(log.find("Restarting plugin flaky (attempt 1/3)"), std::string::npos);
  EXPECT_NE(log.find("Restarting plugin flaky (attempt 2/3)"), std::string::npos);
  size_t lines = 0;
  for (size_t at = 0; (at = log.find("[PLUGIN-MGR:PLUGIN-flaky] hello from flaky", at)) != std::string::npos; ++at) {
    lines++;
  }
  EXPECT_EQ(lines, 3u);

  // An entry from a supervised plugin reaches the backend, sealed by the agent.
  ASSERT_TRUE(agent_->WaitOut("[PLUGIN-MGR:PLUGIN-sender] reply {\"status\":\"ok\"}")) << agent_->Both();
  EXPECT_TRUE(Delivered("from-supervised-plugin"));
  EXPECT_NE(ReadFile(Path("out.jsonl")).find("e2e-host"), std::string::npos);

  // The agent's secrets stay with the agent.
  const std::string env = ReadFile(Path("env.txt"));
  EXPECT_EQ(env.find("agent-only-secret"), std::string::npos) << env;
  EXPECT_EQ(env.find("e2e-key"), std::string::npos);
  EXPECT_NE(env.find("OWN=mine"), std::string::npos);

  EXPECT_EQ(StopAgent(), 0) << agent_->Both();
  const std::string out = agent_->Out();
  const size_t plugins = out.find("Stopping plugin manager...");
  const size_t calm = out.find("Plugin calm stopped gracefully");
  const size_t server = out.find("Stopping server manager...");
  const size_t core = out.find("Stopping agent core...");
  const size_t done = out.find("Init system stopped successfully");
  ASSERT_NE(done, std::string::npos) << agent_->Both();
  EXPECT_LT(plugins, calm);
  EXPECT_LT(calm, server);
  EXPECT_LT(server, core);
  EXPECT_LT(core, done);
}

TEST_F(InitModeE2E, ReapsAnOrphanedGrandchildAsProcessOne) {
  StartAgent("  - {name: orphaner, binary: " + kChild + ", enabled: true, args: [pidfile, " + Path("parent.pid") +
             ", orphan, " + Path("orphan.pid") + ", wait]}\n");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(Path("orphan.pid")); }));
  // The grandchild's parent is gone, so the agent is its parent now; once
  // it exits it must not stay behind as a zombie.
  std::set<pid_t> seen;
  WaitUntil([&] {
    for (pid_t c : ChildrenOf(agentPid_)) seen.insert(c);
    return seen.size() >= 2;
  }, 2s);
  ASSERT_GE(seen.size(), 2u) << "the orphan was never re-parented to the agent";
  EXPECT_TRUE(WaitUntil([&] {
    for (pid_t c : ChildrenOf(agentPid_)) {
      if (StateOf(c) == 'Z') return false;
    }
    return ChildrenOf(agentPid_).size() == 1;  // only the plugin itself is left
  })) << "zombie left behind";
  EXPECT_EQ(StopAgent(), 0) << agent_->Both();
}

#ifdef FILESTREAM_BIN
TEST_F(InitModeE2E, FileStreamEntriesReachTheBackend) {
  const std::string logFile = Path("app.log");
  std::ofstream(logFile) << "first line from a file\n";
  const std::string cfg = dir_ + "/.config/vembrio-agent/filestream.yaml";
  std::ofstream(cfg) << "agent: {socket_path: " << Socket() << "}\n";
  StartAgent(std::string("  - {name: filestream, binary: ") + FILESTREAM_BIN + ", enabled: true,\n"
             "     args: [-config, " + cfg + ", -files, " + logFile + ", -beginning, -no-batch, -state-file, " +
             Path("positions") + "]}\n");
  EXPECT_TRUE(Delivered("first line from a file")) << agent_->Both();
  std::ofstream(logFile, std::ios::app) << "second line from a file\n";
  EXPECT_TRUE(Delivered("second line from a file")) << agent_->Both();
  EXPECT_EQ(StopAgent(), 0) << agent_->Both();
}
#endif

// SIGTERM while a delivery is in flight (the backend holds every request):
// within the shutdown time-out it finishes and is acknowledged before the
// queue closes, so it is not sent again at the next start; past the time-out
// it is cut off, the agent ends on time (status 1: the stop was forced) and
// the entry is sent again at the next start.
TEST_F(InitModeE2E, SigtermDuringAnUploadKeepsTheDeadlineAndSendsNothingTwice) {
  struct Case {
    const char* payload;
    const char* shutdownTimeout;
    int delayMs;
    bool finishes;
  };
  const Case cases[] = {
      {"init-in-flight-finishes", "9s", 1500, true},
      {"init-in-flight-cut-off", "2s", 5000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    StartAgent("  []\n", c.shutdownTimeout);
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(Socket()); })) << agent_->Both();
    const int64_t before = BackendStat("requests");
    ASSERT_NE(Control("delay?ms=" + std::to_string(c.delayMs)), "");
    ASSERT_EQ(SendEntry(c.payload), R"({"status":"ok"})") << agent_->Both();
    // Counted on arrival, before the delay: the upload is in flight.
    ASSERT_TRUE(WaitUntil([&] { return BackendStat("requests") > before; })) << agent_->Both();

    const auto signalled = std::chrono::steady_clock::now();
    const int code = StopAgent();
    const auto took = std::chrono::steady_clock::now() - signalled;
    EXPECT_EQ(code, c.finishes ? 0 : 1) << agent_->Both();
    EXPECT_EQ(agent_->Both().find("Failed to acknowledge"), std::string::npos) << agent_->Both();
    if (c.finishes) {
      EXPECT_EQ(DeliveredCount(c.payload), 1u) << agent_->Both();
    } else {
      // The deadline plus a margin, well before the backend would answer.
      EXPECT_LT(took, 4s) << agent_->Both();
    }

    ASSERT_NE(Control("delay?ms=0"), "");
    agent_.reset();
    StartAgent("  []\n");
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(Socket()); })) << agent_->Both();
    const std::string next = std::string(c.payload) + "-next";
    ASSERT_EQ(SendEntry(next), R"({"status":"ok"})") << agent_->Both();
    // The queue is in order: once the new entry is in, an old one still owed has gone too.
    ASSERT_TRUE(WaitUntil([&] { return DeliveredCount(next) == 1; }, 15s)) << agent_->Both();
    if (c.finishes) {
      EXPECT_EQ(DeliveredCount(c.payload), 1u) << agent_->Both();
    } else {
      // Once from the cut-off request, which the backend still took, once
      // from the queue after the restart.
      EXPECT_TRUE(WaitUntil([&] { return DeliveredCount(c.payload) == 2; }, 10s)) << agent_->Both();
    }
    EXPECT_EQ(StopAgent(), 0) << agent_->Both();
    agent_.reset();
  }
}

// Init mode checks its file as normal mode does: one that holds a real API
// key and that others may read is refused before anything starts.
TEST_F(InitModeE2E, RefusesAFileWithAKeyThatOthersMayRead) {
  const std::string initFile = dir_ + "/.config/vembrio-agent/init.yaml";
  std::ofstream(initFile) << "agent: {api_key: vb_real_key}\nlocal_server: {unix_path: " << Socket() << "}\n";
  ::chmod(initFile.c_str(), 0644);
  std::vector<std::string> env;
  for (auto& e : vembrio::platform::Environ()) {
    if (!e.starts_with("HOME=")) env.push_back(e);
  }
  env.push_back("HOME=" + dir_);
  Proc agent(kAgent, {"-init", "-config", initFile}, env);
  ASSERT_TRUE(agent.Ok()) << agent.Error();
  EXPECT_EQ(agent.Wait(), 1) << agent.Both();
  EXPECT_NE(agent.Both().find("Init system failed: failed to load init configuration: the config file holds the "
                              "api_key and must not be readable by others: config file " +
                              initFile + " is world-readable (permissions: -rw-r--r--). Please run: chmod 600 " +
                              initFile),
            std::string::npos)
      << agent.Both();
  EXPECT_FALSE(fs::exists(Socket()));
}

// A container that ships its init file in the working folder and has no
// socket folder yet (a fresh /run): the file is found, the folder is made,
// and the start logs no error (the core starts no intake server of its own);
// a reload reads that same file.
TEST_F(InitModeE2E, FindsTheInitFileInTheWorkingFolderAndMakesTheSocketFolder) {
  socketName_ = "run/vembrio-agent/init.sock";
  StartAgent("  []\n", "9s", true);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(Socket()); })) << agent_->Both();
  EXPECT_EQ(fs::status(Path("run/vembrio-agent")).permissions(), fs::perms(0755));
  ASSERT_EQ(SendEntry("from-the-working-folder"), R"({"status":"ok"})") << agent_->Both();
  EXPECT_TRUE(Delivered("from-the-working-folder")) << agent_->Both();
  EXPECT_EQ(agent_->Both().find("[ERROR]"), std::string::npos) << agent_->Both();

  // A reload reads the file the search found, as the start read it.
  ::kill(agentPid_, SIGHUP);
  ASSERT_TRUE(agent_->WaitOut("[INIT] Configuration reloaded successfully")) << agent_->Both();
  EXPECT_NE(agent_->Both().find("Reloading configuration from: init.yaml"), std::string::npos) << agent_->Both();
  EXPECT_EQ(agent_->Both().find("unknown key"), std::string::npos) << agent_->Both();
  EXPECT_EQ(agent_->Both().find("changed"), std::string::npos) << agent_->Both();
  ASSERT_EQ(SendEntry("after-the-reload"), R"({"status":"ok"})") << agent_->Both();
  EXPECT_TRUE(Delivered("after-the-reload")) << agent_->Both();
  EXPECT_EQ(agent_->Both().find("[ERROR]"), std::string::npos) << agent_->Both();
  EXPECT_EQ(StopAgent(), 0) << agent_->Both();
}

}  // namespace
