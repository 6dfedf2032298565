// Registration mode end to end: the real vembrio-agent registers with a real
// vembrio-test-backend (named through VEMBRIO_SERVICE_URL), keeps its identity
// in a private file, tags what it delivers with that identity, serves its
// variables endpoint, and greets the backend with the stored identity when it
// starts again.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/shared/platform/http.hpp"
#include "agent/shared/platform/json.hpp"
#include "agent/shared/platform/net.hpp"
#include "agent/shared/platform/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace platform = vembrio::platform;
using ::testing::HasSubstr;
using ::testing::Not;
using vembrio::testsupport::ReadFile;
using vembrio::testsupport::WaitUntil;

const std::string kAgent = VEMBRIO_AGENT_BIN;
const std::string kBackend = VEMBRIO_BACKEND_BIN;

platform::HttpRequest Get(std::string url) {
  platform::HttpRequest req;
  req.url = std::move(url);
  return req;
}

// Gives the name the tests expect the agent to report. The buffer starts zeroed and one byte is
// held back from the call, so the result is terminated even if a long name is cut. A failed call
// or an empty name becomes "unknown".
std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unknown";
  return name;
}

// A child process whose standard output and error are gathered as they come.
class Proc {
 public:
  // A failed start leaves child_ null and the reason in error_, so callers check Ok() before
  // Signal() or Wait(), which both use child_ unchecked.
  Proc(std::string path, std::vector<std::string> args, std::vector<std::string> env) {
    platform::ProcessOptions o;
    o.path = std::move(path);
    o.args = std::move(args);
    o.env = std::move(env);
    o.stdout_mode = platform::Stdio::kPipe;
    o.stderr_mode = platform::Stdio::kPipe;
    auto c = platform::ChildProcess::Start(o);
    if (!c) {
      error_ = c.error().Message();
      return;
    }
    child_ = std::move(*c);
    // One thread for each pipe: with a single reader, a child that filled the other pipe would
    // block on its write. The threads start only once child_ is set, since they take their
    // descriptors from it.
    readers_.emplace_back([this] { Collect(child_->StdoutFd()); });
    readers_.emplace_back([this] { Collect(child_->StderrFd()); });
  }
  ~Proc() {
    // A child nobody waited for is killed and reaped here, which also closes its ends of the pipes
    // and lets the readers come to an end.
    if (child_ && !waited_) {
      (void)child_->Kill(SIGKILL);
      (void)child_->Wait();
    }
    // Clearing joins both threads. Each returns at the end of its pipe, so this has to come after
    // the kill above.
    readers_.clear();
  }
  bool Ok() const { return child_ != nullptr; }
  const std::string& Error() const { return error_; }
  // Returns a copy made under the lock, because the readers may still be appending. Standard
  // output and error are mixed in order of arrival.
  std::string Output() const {
    std::lock_guard l(mu_);
    return out_;
  }
  // Searches all output since the start, not just what follows the call, so text printed earlier
  // matches at once. To wait for a new event, pick text that has not appeared before.
  bool WaitOutput(std::string_view needle, std::chrono::milliseconds t = 15s) const {
    return WaitUntil([&] { return Output().find(needle) != std::string::npos; }, t);
  }
  void Signal(int sig) { (void)child_->Kill(sig); }
  // Blocks without a time limit until the child ends, and marks it as waited for so that the
  // destructor does not kill it. A failed wait gives -1, which StopAgent() passes on as an exit
  // code.
  int Wait() {
    auto st = child_->Wait();
    waited_ = true;
    return st ? st->code : -1;
  }

 private:
  // Reads until the pipe ends or fails. The lock is taken only after a read returns, so Output()
  // is not held up while the child is silent.
  void Collect(int fd) {
    char buf[4096];
    for (;;) {
      auto n = platform::ReadFd(fd, buf, platform::kNoDeadline);
      if (!n || *n == 0) return;
      std::lock_guard l(mu_);
      out_.append(buf, *n);
    }
  }
  std::unique_ptr<platform::ChildProcess> child_;
  bool waited_ = false;
  std::string error_;
  mutable std::mutex mu_;
  std::string out_;
  // Declared last, so the threads are destroyed, and thereby joined, before the mutex and the
  // string they use.
  std::vector<std::jthread> readers_;
};

class RegistrationE2E : public ::testing::Test {
 protected:
  // The order matters: the backend picks its own port, so its address is known only from its
  // output, and the configuration needs that address. The agent is left to each test to start.
  void SetUp() override {
    char tmpl[] = "/tmp/vembrio-reg-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The path check admits files under $HOME/.config/vembrio-agent.
    confDir_ = dir_ + "/.config/vembrio-agent";
    fs::create_directories(confDir_);
    backend_ = std::make_unique<Proc>(kBackend, std::vector<std::string>{"-listen", "127.0.0.1:0", "-out", Path("out.jsonl")},
                                      platform::Environ());
    ASSERT_TRUE(backend_->Ok()) << backend_->Error();
    ASSERT_TRUE(backend_->WaitOutput("listening on ")) << backend_->Output();
    const std::string out = backend_->Output();
    const size_t at = out.find("listening on ") + 13;
    backendURL_ = "http://" + out.substr(at, out.find('\n', at) - at);

    // The agent's metrics address must stand in its configuration before it starts. Listening on
    // port 0 makes the system choose a free port; the number is noted and the listener closed so
    // that the agent can bind it.
    auto probe = platform::Listener::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(probe.has_value());
    metricsAddr_ = "127.0.0.1:" + std::to_string(probe->Port());
    (void)probe->Close();

    WriteConfig();
  }
  // The processes go before the directory, since both keep files in it, and the agent goes before
  // the backend it talks to. The error code keeps a failed removal from throwing, and dir_ is
  // empty if SetUp could not create it.
  void TearDown() override {
    agent_.reset();
    backend_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  std::string IdentityFile() const { return Path("state/identity.yaml"); }

  void WriteConfig() {
    std::ofstream(confDir_ + "/agent.yaml")
        << "hostname: name-from-file\n"
        << "server_url: " << backendURL_ << "\n"
        << "batch: {flush_interval: 200ms}\n"
        << "queue: {database_path: " << Path("queue.db") << "}\n"
        << "local_server: {unix: {path: " << Path("agent.sock") << "}}\n"
        << "metrics: {enabled: true, address: \"" << metricsAddr_ << "\"}\n"
        << "tags: {team: e2e}\n"
        << "shutdown_timeout: 10s\n";
    // The key is kept out of agent.yaml, and this file is made readable by its owner alone, as the
    // agent checks the permissions of files that hold the key.
    const std::string secrets = confDir_ + "/secrets.yaml";
    std::ofstream(secrets) << "secrets: {api_key: vb_e2e_key}\n";
    ::chmod(secrets.c_str(), 0600);
  }

  // The new process starts before the old Proc in agent_ is destroyed, so an earlier agent must
  // have been stopped first: both would use the same socket and queue file.
  void StartAgent() {
    std::vector<std::string> env;
    // Settings from the shell that runs the tests must not reach the agent, so inherited VEMBRIO_
    // variables and HOME are dropped. HOME then points at the test's directory, which is what
    // makes confDir_ an admitted path.
    for (auto& e : platform::Environ()) {
      if (!e.starts_with("VEMBRIO_") && !e.starts_with("HOME=")) env.push_back(e);
    }
    env.push_back("HOME=" + dir_);
    env.push_back("VEMBRIO_REGISTRATION_ENABLED=true");
    env.push_back("VEMBRIO_SERVICE_URL=" + backendURL_);
    env.push_back("VEMBRIO_IDENTITY_FILE=" + IdentityFile());
    agent_ = std::make_unique<Proc>(
        kAgent,
        std::vector<std::string>{"-config", confDir_ + "/agent.yaml", "-secrets", confDir_ + "/secrets.yaml"},
        env);
    ASSERT_TRUE(agent_->Ok()) << agent_->Error();
  }

  // agent_ is kept after the exit, so its output can still be printed or checked.
  int StopAgent() {
    agent_->Signal(SIGTERM);
    return agent_->Wait();
  }

  // Backend counters.
  int64_t Stat(const std::string& name) {
    // Every failure, an absent counter included, gives -1. A test that expects 0 therefore cannot
    // pass just because the backend did not answer.
    auto r = http_.Do(Get(backendURL_ + "/control/stats"));
    if (!r || r->status != 200) return -1;
    auto doc = platform::ParseJson(r->body);
    if (!doc || !doc->is_object()) return -1;
    const auto* v = doc->as_object().if_contains(name);
    return v != nullptr && v->is_int64() ? v->as_int64() : -1;
  }

  platform::Result<boost::json::object> Vars() {
    auto r = http_.Do(Get("http://" + metricsAddr_ + "/debug/vars"));
    if (!r) return platform::Fail(r.error());
    if (r->status != 200) return platform::Fail(platform::Errorf("status {}", r->status));
    auto doc = platform::ParseJson(r->body);
    if (!doc || !doc->is_object()) return platform::Fail("not a JSON object");
    return doc->as_object();
  }

  // Opens a new connection for each entry and succeeds only on the exact "ok" reply. The payload
  // goes into the JSON unescaped, so it must hold no quotes, backslashes or control characters.
  platform::Status SendEntry(const std::string& payload) {
    auto conn = platform::DialUnix(Path("agent.sock"), 5s);
    if (!conn) return platform::Fail(conn.error());
    const std::string line =
        R"({"payload":")" + payload + R"(","entryType":1,"source":"e2e","logLevel":6})" + "\n";
    if (auto st = conn->WriteAll(line, 5s); !st) return st;
    char buf[512];
    auto n = conn->Read(buf, 5s);
    if (!n) return platform::Fail(n.error());
    std::string reply(buf, *n);
    if (reply != "{\"status\":\"ok\"}\n") return platform::Fail("refused: " + reply);
    return platform::Ok();
  }

  std::string dir_;
  std::string confDir_;
  std::string backendURL_;
  std::string metricsAddr_;
  platform::HttpClient http_;
  std::unique_ptr<Proc> backend_;
  std::unique_ptr<Proc> agent_;
};

TEST_F(RegistrationE2E, RegistersTagsEntriesServesVarsAndSaysHelloOnRestart) {
  StartAgent();
  ASSERT_TRUE(agent_->WaitOutput("Agent is running")) << agent_->Output();
  EXPECT_THAT(agent_->Output(), HasSubstr("Using registration-based configuration system"));
  EXPECT_THAT(agent_->Output(), Not(HasSubstr("unknown key")));
  EXPECT_EQ(Stat("registrations"), 1);

  // The identity: private file, the backend's UUID.
  struct stat st {};
  ASSERT_EQ(::stat(IdentityFile().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string identity = ReadFile(IdentityFile());
  const size_t at = identity.find("uuid: ");
  ASSERT_NE(at, std::string::npos) << identity;
  // The value starts 6 characters on, after "uuid: ", and ends with the line. For "uuid: ab12" at
  // offset 0 the newline is at 10, so the length is 10 - 0 - 6 = 4.
  const std::string uuid = identity.substr(at + 6, identity.find('\n', at) - at - 6);
  ASSERT_FALSE(uuid.empty());
  EXPECT_THAT(agent_->Output(), HasSubstr("Agent registered with UUID: " + uuid));

  // The entry arrives with the identity's host name and tags.
  ASSERT_TRUE(WaitUntil([&] { return SendEntry("reg-e2e-1").has_value(); })) << agent_->Output();
  // The agent's "ok" comes before delivery; the backend writes the entry only after a batch is
  // flushed, so arrival needs a wait of its own.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(Path("out.jsonl")).find("reg-e2e-1") != std::string::npos; }, 15s))
      << agent_->Output();
  auto line = platform::ParseJson(ReadFile(Path("out.jsonl")).substr(0, ReadFile(Path("out.jsonl")).find('\n')));
  ASSERT_TRUE(line.has_value() && line->is_object());
  const auto& payload = line->as_object();
  // The configuration file says name-from-file, so this shows that the identity's host name wins
  // over it.
  EXPECT_EQ(payload.at("hostname").as_string(), HostName());
  const auto& meta = payload.at("metadata").as_object();
  EXPECT_EQ(meta.at("tag_agent_uuid").as_string(), uuid);
  EXPECT_TRUE(meta.contains("tag_environment"));
  EXPECT_EQ(meta.at("tag_region").as_string(), "unknown");
  // This tag comes from the configuration file and the UUID from the identity: both sources must
  // end up in the same metadata.
  EXPECT_EQ(meta.at("tag_team").as_string(), "e2e");

  // The variables endpoint, with an uptime that grows between requests.
  auto first = Vars();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->at("agent_version").as_string(), "1.1.2");
  EXPECT_EQ(first->at("agent_node").as_string(), HostName());
  const auto& jitter = first->at("jitter_info").as_object();
  EXPECT_EQ(jitter.at("retry_jitter_type").as_string(), "DecorrelatedJitter");
  EXPECT_EQ(jitter.at("retry_max_jitter").as_string(), "50%");
  EXPECT_EQ(jitter.at("batch_jitter_type").as_string(), "EqualJitter");
  EXPECT_EQ(jitter.at("batch_max_jitter").as_string(), "25%");
  const double up1 = first->at("agent_uptime_seconds").to_number<double>();
  EXPECT_TRUE(WaitUntil([&] {
    auto again = Vars();
    return again.has_value() && again->at("agent_uptime_seconds").to_number<double>() > up1;
  }));

  // A reload with the key still in the secrets file: the file's new tags
  // reach the next entries, beside the identity's.
  {
    std::string conf = ReadFile(confDir_ + "/agent.yaml");
    // 17 is the length of the text searched for, which must match what WriteConfig() wrote to the
    // letter; if it is not found, replace() throws and the test fails.
    conf.replace(conf.find("tags: {team: e2e}"), 17, "tags: {team: reloaded}");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // SIGHUP makes the agent read it.
    std::ofstream(confDir_ + "/agent.yaml") << conf;
  }
  agent_->Signal(SIGHUP);
  ASSERT_TRUE(agent_->WaitOutput("Configuration reloaded successfully")) << agent_->Output();
  ASSERT_TRUE(WaitUntil([&] { return SendEntry("reg-e2e-2").has_value(); })) << agent_->Output();
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(Path("out.jsonl")).find("reg-e2e-2") != std::string::npos; }, 15s))
      << agent_->Output();
  {
    std::istringstream lines(ReadFile(Path("out.jsonl")));
    // Lines of earlier entries are skipped, so without this flag the loop could pass with nothing
    // checked.
    bool seen = false;
    for (std::string l; std::getline(lines, l);) {
      if (l.find("reg-e2e-2") == std::string::npos) continue;
      auto doc = platform::ParseJson(l);
      ASSERT_TRUE(doc.has_value() && doc->is_object());
      const auto& m = doc->as_object().at("metadata").as_object();
      EXPECT_EQ(m.at("tag_team").as_string(), "reloaded");
      EXPECT_EQ(m.at("tag_agent_uuid").as_string(), uuid);
      seen = true;
    }
    EXPECT_TRUE(seen);
  }

  EXPECT_EQ(StopAgent(), 0) << agent_->Output();

  // A second start greets the backend with the stored identity.
  StartAgent();
  ASSERT_TRUE(agent_->WaitOutput("Agent is running")) << agent_->Output();
  // The backend has run on without a reset, so its counters cover both starts: still one
  // registration, and one hello from the second.
  EXPECT_EQ(Stat("registrations"), 1);
  EXPECT_EQ(Stat("hellos"), 1);
  EXPECT_THAT(agent_->Output(), HasSubstr("Agent registered with UUID: " + uuid));
  EXPECT_EQ(StopAgent(), 0) << agent_->Output();
}

// A wrapper-layout file whose key is in the secrets file keeps its "agent"
// section: the pinned fingerprint that does not match the backend's key is
// refused, also with the address at the top level, and nothing is delivered.
TEST_F(RegistrationE2E, WrapperLayoutKeepsTheKeyPinning) {
  const std::string wrongPin = "SHA256:" + std::string(64, '0');
  struct Case {
    const char* name;
    std::string addressLine;  // top level or inside "agent"
    std::string agentExtra;
  };
  // Each case gives the address exactly once, either at the top level or inside "agent", while the
  // pin stays in "agent" in both.
  const Case cases[] = {
      {"mixed layout: server_url at the top level", "server_url: " + backendURL_ + "\n", ""},
      {"wrapper layout throughout", "", ", server_url: \"" + backendURL_ + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)http_.Do(Get(backendURL_ + "/control/reset"));
    // Replaces the file from SetUp. The secrets file stays as it was, so the key still comes from
    // there.
    std::ofstream(confDir_ + "/agent.yaml")
        << c.addressLine << "agent: {public_key_fingerprint: \"" << wrongPin << "\", fingerprint_mode: strict"
        << c.agentExtra << "}\n"
        << "batch: {flush_interval: 200ms}\n"
        << "queue: {database_path: " << Path("queue.db") << "}\n"
        << "local_server: {unix: {path: " << Path("agent.sock") << "}}\n"
        << "shutdown_timeout: 10s\n";
    StartAgent();
    ASSERT_TRUE(agent_->WaitOutput("Agent is running")) << agent_->Output();
    EXPECT_THAT(agent_->Output(), HasSubstr("Server key fingerprint mismatch"));
    EXPECT_THAT(agent_->Output(), Not(HasSubstr("unknown key")));
    int sent = 0;
    for (int i = 0; i < 5; ++i) {
      if (SendEntry("pinned-" + std::to_string(i))) ++sent;
    }
    EXPECT_EQ(sent, 0);
    // The agent is stopped before the counters are read, so an entry delivered during shutdown
    // would be counted too.
    EXPECT_EQ(StopAgent(), 0) << agent_->Output();
    EXPECT_EQ(Stat("entries"), 0);
    EXPECT_EQ(ReadFile(Path("out.jsonl")).find("pinned-"), std::string::npos);
    agent_.reset();
  }
}

TEST_F(RegistrationE2E, StoredIdentityTheBackendRefuses) {
  struct Case {
    const char* name;
    int helloStatus;  // injected on the hello path; 0 = the backend's own answer
    int wantExit;     // -1 = the agent runs
    const char* wantOutput;
    int64_t wantRegistrations;
  };
  const Case cases[] = {
      {"unknown UUID: 404, registers anew", 0, -1, "Agent UUID rejected by backend, re-registering", 1},
      {"hello answered 500 ends start-up", 500, 1,
       "Failed to load configuration: failed to initialize config manager: agent registration failed: hello request "
       "failed: hello failed with status 500",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)http_.Do(Get(backendURL_ + "/control/reset"));
    fs::create_directories(Path("state"));
    // Written anew for each case, because the first one ends with the agent having replaced it.
    std::ofstream(IdentityFile()) << "uuid: agent-the-backend-never-saw\nhostname: old\n";
    if (c.helloStatus != 0) {
      auto r = http_.Do(Get(backendURL_ + "/control/fail?status=" + std::to_string(c.helloStatus) +
                            "&count=1&path=/api/v1/agent/hello"));
      ASSERT_TRUE(r.has_value() && r->status == 200);
    }
    StartAgent();
    // An agent expected to fail must exit by itself, so no signal is sent. A server error leaves
    // the stored identity in place for a later start, while a rejected UUID is replaced by a new
    // one.
    if (c.wantExit >= 0) {
      EXPECT_EQ(agent_->Wait(), c.wantExit) << agent_->Output();
      EXPECT_THAT(agent_->Output(), HasSubstr(c.wantOutput));
      EXPECT_THAT(ReadFile(IdentityFile()), HasSubstr("agent-the-backend-never-saw"));
    } else {
      ASSERT_TRUE(agent_->WaitOutput("Agent is running")) << agent_->Output();
      EXPECT_THAT(agent_->Output(), HasSubstr(c.wantOutput));
      EXPECT_EQ(StopAgent(), 0) << agent_->Output();
      EXPECT_THAT(ReadFile(IdentityFile()), Not(HasSubstr("agent-the-backend-never-saw")));
    }
    EXPECT_EQ(Stat("registrations"), c.wantRegistrations);
    agent_.reset();
  }
}

}  // namespace
