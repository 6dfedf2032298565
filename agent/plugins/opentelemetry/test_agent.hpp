// Test helpers shared by the receiver tests: a fake agent (the real intake
// server on a Unix socket in a fresh folder, with a handler that records
// what arrives), a connected plugin client to it, and a deadline wait.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/http.hpp"
#include "agent/shared/pluginsdk/resilient_client.hpp"
#include "agent/shared/server/log_server_manager.hpp"

namespace vembrio::plugins::opentelemetry::testing {

inline bool WaitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class RecordingHandler : public server::LogHandler {
 public:
  platform::Status HandleBatch(std::vector<models::LogEntry>& entries, std::string_view) override {
    std::lock_guard g(mu_);
    for (auto& e : entries) entries_.push_back(e);
    return platform::Ok();
  }
  platform::Status HandleLog(models::LogEntry& entry, std::string_view) override {
    std::lock_guard g(mu_);
    entries_.push_back(entry);
    return platform::Ok();
  }
  std::vector<models::LogEntry> Entries() const {
    std::lock_guard g(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<models::LogEntry> entries_;
};

// The agent's intake server with a recording handler, and the reconnecting
// client a receiver program uses, already connected to it.
class FakeAgent {
 public:
  FakeAgent() {
    char tmpl[] = "/tmp/vembrio-recv-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
    path_ = dir_ + "/agent.sock";
    server::ServerConfig sc = server::DefaultServerConfig();
    sc.UnixPath = path_;
    handler_ = std::make_shared<RecordingHandler>();
    manager_ = server::NewLogServerManagerWithLogger(
        sc, handler_, nullptr, server::ServerWaits{std::chrono::milliseconds(50), std::chrono::milliseconds(50)});
    auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
    cancel_ = cancel;
    started_ = static_cast<bool>(manager_->Start(ctx));
    client_ = pluginsdk::NewPluginClient(path_);
    connected_ = static_cast<bool>(client_->Connect(platform::Context::Background()));
  }
  ~FakeAgent() {
    (void)client_->Close();
    cancel_();
    (void)manager_->Stop(platform::Context::Background());
    ::rmdir(dir_.c_str());
  }

  bool Ready() const { return started_ && connected_; }
  pluginsdk::ResilientClient& Client() { return *client_; }
  std::vector<models::LogEntry> Entries() const { return handler_->Entries(); }

 private:
  std::string dir_, path_;
  std::shared_ptr<RecordingHandler> handler_;
  std::unique_ptr<server::LogServerManager> manager_;
  platform::CancelFunc cancel_;
  std::unique_ptr<pluginsdk::ResilientClient> client_;
  bool started_ = false;
  bool connected_ = false;
};

// A reconnecting client whose agent never answers (nothing listens at its path).
inline std::unique_ptr<pluginsdk::ResilientClient> UnreachableClient() {
  return pluginsdk::NewPluginClient("/tmp/vembrio-recv-no-agent-here.sock");
}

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

}  // namespace vembrio::plugins::opentelemetry::testing
