// Test helpers for plugin programs: a fake agent (the real intake server on
// a Unix socket in a fresh folder, with a handler that records what
// arrives), optionally a reconnecting client already connected to it, and
// small helpers the receiver tests share.
//
// The recording handler may be read from any thread while the server hands
// it requests; everything else belongs to the test thread.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/http.hpp"
#include "agent/shared/pluginsdk/agent_sender.hpp"
#include "agent/shared/pluginsdk/batch_client.hpp"
#include "agent/shared/pluginsdk/resilient_client.hpp"
#include "agent/shared/pluginsdk/test_peer.hpp"
#include "agent/shared/server/log_server_manager.hpp"

namespace vembrio::pluginsdk::testing {

// Keeps every entry in arrival order, and also apart by how it came: whole
// batches as sent, single requests on their own.
class RecordingHandler : public server::LogHandler {
 public:
  platform::Status HandleBatch(std::vector<models::LogEntry>& entries, std::string_view) override {
    std::lock_guard g(mu_);
    if (!refusal_.empty()) return Refuse();
    if (auto st = Scripted(); !st) return st;
    entries_.insert(entries_.end(), entries.begin(), entries.end());
    batches_.push_back(entries);
    return platform::Ok();
  }
  platform::Status HandleLog(models::LogEntry& entry, std::string_view) override {
    std::lock_guard g(mu_);
    if (!refusal_.empty()) return Refuse();
    if (auto st = Scripted(); !st) return st;
    entries_.push_back(entry);
    singles_.push_back(entry);
    return platform::Ok();
  }
  std::vector<models::LogEntry> Entries() const {
    std::lock_guard g(mu_);
    return entries_;
  }
  std::vector<std::vector<models::LogEntry>> Batches() const {
    std::lock_guard g(mu_);
    return batches_;
  }
  std::vector<models::LogEntry> Singles() const {
    std::lock_guard g(mu_);
    return singles_;
  }
  // While not empty every request is refused with this text, as an agent
  // whose queue cannot take more does.
  void RefuseWith(std::string text) {
    std::lock_guard g(mu_);
    refusal_ = std::move(text);
  }
  // An agent whose queue fills and frees: the next `accept` requests are
  // taken, the `refuse` after them refused with `text`, then all are taken.
  void ScriptRefusals(int accept, int refuse, std::string text) {
    std::lock_guard g(mu_);
    accept_left_ = accept;
    refuse_left_ = refuse;
    script_text_ = std::move(text);
  }
  // Requests refused so far.
  int Refused() const {
    std::lock_guard g(mu_);
    return refused_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<models::LogEntry> entries_;
  std::vector<std::vector<models::LogEntry>> batches_;
  std::vector<models::LogEntry> singles_;
  platform::Status Refuse() {
    ++refused_;
    return platform::Fail(refusal_);
  }
  platform::Status Scripted() {
    if (accept_left_ > 0) {
      --accept_left_;
    } else if (refuse_left_ > 0) {
      --refuse_left_;
      ++refused_;
      return platform::Fail(script_text_);
    }
    return platform::Ok();
  }

  std::string refusal_;
  int refused_ = 0;
  int accept_left_ = 0;
  int refuse_left_ = 0;
  std::string script_text_;
};

struct FakeAgentOptions {
  bool connect_client = true;    // also dial the reconnecting client a program uses
  int64_t max_message_size = 0;  // 0 keeps the server's default
};

// The agent's intake server with a recording handler. The socket lives in a
// fresh folder that tests may put their own files in; the folder goes with
// the agent.
class FakeAgent {
 public:
  explicit FakeAgent(FakeAgentOptions opts = {}) {
    char tmpl[] = "/tmp/vembrio-agent-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;  // not Ready
    dir_ = tmpl;
    path_ = dir_ + "/agent.sock";
    max_message_size_ = opts.max_message_size;
    handler_ = std::make_shared<RecordingHandler>();
    started_ = Start();
    if (opts.connect_client) {
      client_ = NewPluginClient(path_);
      connected_ = static_cast<bool>(client_->Connect(platform::Context::Background()));
    }
  }
  ~FakeAgent() {
    if (client_) (void)client_->Close();
    Stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  // Stops the intake server (the agent goes away); Start serves the same
  // socket path again, with the same recording handler.
  void Stop() {
    if (!manager_) return;
    cancel_();
    (void)manager_->Stop(platform::Context::Background());
    manager_.reset();
  }
  bool Start() {
    if (manager_) return true;
    server::ServerConfig sc = server::DefaultServerConfig();
    sc.UnixPath = path_;
    if (max_message_size_ > 0) sc.MaxMessageSize = max_message_size_;
    manager_ = server::NewLogServerManagerWithLogger(
        sc, handler_, nullptr, server::ServerWaits{std::chrono::milliseconds(50), std::chrono::milliseconds(50)});
    auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
    cancel_ = cancel;
    return static_cast<bool>(manager_->Start(ctx));
  }

  // The server runs and, when asked for, the client is connected.
  bool Ready() const { return started_ && (client_ == nullptr || connected_); }
  const std::string& Dir() const { return dir_; }
  const std::string& SocketPath() const { return path_; }
  ResilientClient& Client() { return *client_; }  // only with connect_client
  RecordingHandler& Handler() { return *handler_; }
  const RecordingHandler& Handler() const { return *handler_; }
  std::vector<models::LogEntry> Entries() const { return handler_->Entries(); }

 private:
  std::string dir_, path_;
  std::shared_ptr<RecordingHandler> handler_;
  std::unique_ptr<server::LogServerManager> manager_;
  platform::CancelFunc cancel_;
  std::unique_ptr<ResilientClient> client_;
  int64_t max_message_size_ = 0;
  bool started_ = false;
  bool connected_ = false;
};

// An agent as the receivers meet it: no client of its own, and the request
// size the real agent takes by default.
inline FakeAgentOptions ReceiverAgentOptions() {
  return {.connect_client = false, .max_message_size = DefaultMaxBatchBytes};
}

// The receivers' sender on a fake agent's socket.
inline std::unique_ptr<AgentSender> NewSender(const FakeAgent& agent) {
  return std::make_unique<AgentSender>(AgentSenderOptions{.socket_path = agent.SocketPath(), .connections = 2});
}

// A reconnecting client whose agent never answers (nothing listens at its path).
inline std::unique_ptr<ResilientClient> UnreachableClient() {
  return NewPluginClient("/tmp/vembrio-recv-no-agent-here.sock");
}

// One HTTP request to a receiver on the loopback; a transport failure fails
// the test and gives an empty response.
inline platform::HttpResponse Request(platform::HttpClient& http, const std::string& method, int port,
                                      const std::string& path, std::string body) {
  platform::HttpRequest r;
  r.method = method;
  r.url = "http://127.0.0.1:" + std::to_string(port) + path;
  r.body = std::move(body);
  if (!r.body.empty()) r.headers.emplace_back("Content-Type", "application/json");
  auto resp = http.Do(r);
  EXPECT_TRUE(resp) << (resp ? "" : resp.error().Message());
  return resp ? *resp : platform::HttpResponse{};
}

}  // namespace vembrio::pluginsdk::testing
