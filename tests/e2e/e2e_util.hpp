// Helpers of the end-to-end tests: the real vembrio-agent and
// vembrio-test-backend as child processes, a line client for the agent's
// socket, the backend's control endpoints and deadline-bounded waits.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/shared/platform/http.hpp"
#include "agent/shared/platform/json.hpp"
#include "agent/shared/platform/lines.hpp"
#include "agent/shared/platform/net.hpp"
#include "agent/shared/platform/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace vembrio::e2e {

using namespace std::chrono_literals;

using testsupport::WaitUntil;

// A temporary folder holding "testing/", where the agent runs: the
// configuration path check admits "testing/agent.yaml" relative to it.
class WorkDir {
 public:
  WorkDir() { std::filesystem::create_directories(path_ / "testing"); }
  std::string Path() const { return path_.string(); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  // The file holds the api_key, so it is the owner's alone, as the agent asks.
  void WriteConfig(const std::string& text, std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                                          std::filesystem::perms::owner_write) const {
    const auto file = path_ / "testing" / "agent.yaml";
    std::ofstream(file) << text;
    std::filesystem::permissions(file, mode);
  }

 private:
  testsupport::TempDir dir_{"vembrio-e2e"};
  const std::filesystem::path& path_ = dir_.path();
};

// Collects what a child writes on one pipe.
class PipeDrain {
 public:
  explicit PipeDrain(platform::Fd fd)
      : fd_(std::move(fd)), thread_([this] {
          char buf[4096];
          for (;;) {
            auto n = platform::ReadFd(fd_.Get(), buf, platform::kNoDeadline);
            if (!n || *n == 0) return;
            std::lock_guard lk(mu_);
            text_.append(buf, *n);
          }
        }) {}
  ~PipeDrain() { thread_.join(); }  // ends at EOF, once the child is gone
  bool Contains(std::string_view needle) const {
    std::lock_guard lk(mu_);
    return text_.find(needle) != std::string::npos;
  }
  std::string Text() const {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  platform::Fd fd_;
  mutable std::mutex mu_;
  std::string text_;
  std::thread thread_;
};

class Process {
 public:
  Process(std::string path, std::vector<std::string> args, std::string dir) {
    platform::ProcessOptions o;
    o.path = std::move(path);
    o.args = std::move(args);
    o.dir = std::move(dir);
    o.stdout_mode = platform::Stdio::kPipe;
    o.stderr_mode = platform::Stdio::kPipe;
    auto c = platform::ChildProcess::Start(o);
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return;
    child_ = std::move(*c);
    out_ = std::make_unique<PipeDrain>(child_->TakeStdout());
    err_ = std::make_unique<PipeDrain>(child_->TakeStderr());
  }
  ~Process() {
    if (child_) {
      (void)child_->Kill(SIGKILL);
      (void)child_->Wait();
    }
    out_.reset();
    err_.reset();
  }
  bool Started() const { return child_ != nullptr; }
  void Signal(int sig) { (void)child_->Kill(sig); }
  // The exit status once the child has ended within `limit`.
  std::optional<platform::ExitStatus> WaitExit(std::chrono::milliseconds limit) {
    std::optional<platform::ExitStatus> st;
    WaitUntil(
        [&] {
          auto r = child_->TryWait();
          if (r && *r) st = **r;
          return st.has_value();
        },
        limit);
    return st;
  }
  // Both streams, for assertions and failure messages.
  std::string Output() const { return out_->Text() + err_->Text(); }
  bool Printed(std::string_view text) const { return out_->Contains(text) || err_->Contains(text); }

 private:
  std::unique_ptr<platform::ChildProcess> child_;
  std::unique_ptr<PipeDrain> out_;
  std::unique_ptr<PipeDrain> err_;
};

// vembrio-test-backend with a control listener that stays up while the main
// one is down.
class Backend {
 public:
  explicit Backend(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-listen", "127.0.0.1:0", "-control-listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    platform::ProcessOptions o;
    o.path = VEMBRIO_TEST_BACKEND_BIN;
    o.args = args;
    o.stdout_mode = platform::Stdio::kPipe;
    auto c = platform::ChildProcess::Start(o);
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return;
    child_ = std::move(*c);
    auto reader = platform::LineReader::ForFd(child_->StdoutFd(), 4096);
    for (int i = 0; i < 2; ++i) {
      auto line = reader.Next(platform::DeadlineAfter(20s));
      if (!line || line->kind != platform::LineReader::Kind::kLine) break;
      std::string_view text = line->text;
      if (text.starts_with("listening on ")) address_ = std::string(text.substr(13));
      if (text.starts_with("control on ")) control_ = std::string(text.substr(11));
    }
    EXPECT_FALSE(address_.empty());
    EXPECT_FALSE(control_.empty());
  }
  ~Backend() {
    if (child_) {
      (void)child_->Kill(SIGTERM);
      (void)child_->Wait();
    }
  }
  std::string BaseURL() const { return "http://" + address_; }

  // GET /control/<what> on the control listener; the body, "" on failure.
  std::string Control(const std::string& what) {
    platform::HttpRequest req;
    req.url = "http://" + control_ + "/control/" + what;
    auto resp = client_.Do(req);
    if (!resp || resp->status != 200) return "";
    return resp->body;
  }
  // The payload texts of every opened entry, duplicates included.
  std::vector<std::string> Payloads() {
    std::vector<std::string> out;
    const std::string body = Control("payloads");
    size_t pos = 0;
    while (pos < body.size()) {
      size_t end = body.find('\n', pos);
      if (end == std::string::npos) end = body.size();
      auto doc = platform::ParseJson(std::string_view(body).substr(pos, end - pos));
      if (doc && doc->is_object()) out.push_back(std::string(body.substr(pos, end - pos)));
      pos = end + 1;
    }
    return out;
  }
  int64_t Stat(const char* name) {
    auto doc = platform::ParseJson(Control("stats"));
    if (!doc || !doc->is_object()) return -1;
    const auto* v = doc->as_object().if_contains(name);
    return v && v->is_int64() ? v->as_int64() : -1;
  }

 private:
  std::unique_ptr<platform::ChildProcess> child_;
  std::string address_;
  std::string control_;
  platform::HttpClient client_;
};

// One request line, one reply line, on a connection kept between requests.
class SocketClient {
 public:
  bool Connect(const std::string& path) {
    auto c = platform::DialUnix(path, 2s);
    if (!c) return false;
    conn_ = std::move(*c);
    reader_ = std::make_unique<platform::LineReader>(platform::LineReader::ForConn(conn_, 1 << 20));
    return true;
  }
  // The reply line, or "" when the connection failed.
  std::string Send(const std::string& line) {
    if (!conn_.IsOpen()) return "";
    if (!conn_.WriteAll(line + "\n", 5s)) return "";
    auto got = reader_->Next(platform::DeadlineAfter(10s));
    if (!got || got->kind != platform::LineReader::Kind::kLine) return "";
    return std::string(got->text);
  }

 private:
  platform::Conn conn_;
  std::unique_ptr<platform::LineReader> reader_;
};

// An agent for plugin tests: socket and queue in `dir`, quick flushes, and
// retries enough that an outage in a test never drops an entry.
inline std::string PluginAgentYaml(const WorkDir& dir, const std::string& serverURL) {
  return "api_key: e2e-key\n"
         "hostname: e2e-host\n"
         "server_url: " + serverURL + "\n"
         "http_timeout: 5s\n"
         "shutdown_timeout: 10s\n"
         "queue:\n  size: 100000\n  database_path: " + dir.File("queue.db") + "\n"
         "batch:\n  flush_interval: 100ms\n  max_batch_retries: 1000\n"
         "retry:\n  max_retries: 2\n  initial_delay: 100ms\n  max_delay: 500ms\n"
         "local_server:\n  unix:\n    path: " + dir.File("agent.sock") + "\n";
}

inline const char* kOk = R"({"status":"ok"})";
inline const char* kRefusal = R"({"code":"no_key","error":"encryption not available: handshake not completed","status":"error"})";

inline std::string EntryLine(const std::string& payload, const std::string& time = "") {
  std::string line = R"({"payload":")" + payload + R"(","entryType":1,"source":"e2e","logLevel":6)";
  if (!time.empty()) line += R"(,"timestamp":")" + time + "\"";
  return line + "}";
}

// Every payload text that contains `marker`, once each.
inline std::set<std::string> PayloadTexts(Backend& b, const std::string& marker) {
  std::set<std::string> out;
  for (const auto& line : b.Payloads()) {
    auto doc = platform::ParseJson(line);
    if (!doc || !doc->is_object()) continue;
    const auto* p = doc->as_object().if_contains("payload");
    if (p && p->is_string() && std::string_view(p->as_string()).find(marker) != std::string_view::npos) {
      out.insert(std::string(p->as_string()));
    }
  }
  return out;
}

// How many opened entries carry exactly this payload text, duplicates counted.
inline size_t PayloadCount(Backend& b, const std::string& payload) {
  size_t n = 0;
  for (const auto& line : b.Payloads()) {
    auto doc = platform::ParseJson(line);
    if (!doc || !doc->is_object()) continue;
    const auto* p = doc->as_object().if_contains("payload");
    if (p && p->is_string() && p->as_string() == payload) ++n;
  }
  return n;
}

// Payload texts in arrival order, grouped by the value of one metadata key
// ("?" when an entry has none).
inline std::map<std::string, std::vector<std::string>> PayloadsBy(Backend& b, std::string_view key) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& line : b.Payloads()) {
    auto doc = platform::ParseJson(line);
    if (!doc || !doc->is_object()) continue;
    const auto& o = doc->as_object();
    const auto* p = o.if_contains("payload");
    const auto* m = o.if_contains("metadata");
    if (!p || !p->is_string() || !m || !m->is_object()) continue;
    const auto* v = m->as_object().if_contains(key);
    out[v && v->is_string() ? std::string(v->as_string()) : "?"].push_back(std::string(p->as_string()));
  }
  return out;
}

}  // namespace vembrio::e2e
