// A test stand-in for the container engine's HTTP API on a Unix socket: a
// minimal HTTP/1.1 responder. Each connection carries one request; the
// handler writes the whole reply (status line, headers, body) and the
// connection is closed when it returns, which ends a body sent without a
// length.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/shared/platform/net.hpp"

namespace vembrio::plugins::docker::testing {

class EngineStub {
 public:
  struct Request {
    std::string method;
    std::string target;  // path and query as sent
  };
  // `stopping` is raised when the stub stops; a handler that holds a stream
  // open must return soon after.
  using Handler = std::function<void(const Request&, platform::Conn& conn, const std::atomic<bool>& stopping)>;

  EngineStub(std::string path, Handler handler) : path_(std::move(path)), handler_(std::move(handler)) {}
  ~EngineStub() { Stop(); }

  bool Start() {
    auto l = platform::Listener::ListenUnix(path_);
    if (!l) return false;
    listener_ = std::move(*l);
    accept_ = std::jthread([this] { AcceptLoop(); });
    return true;
  }

  void Stop() {
    stopping_ = true;
    if (accept_.joinable()) accept_.join();
    {
      std::lock_guard g(mu_);
      for (auto* c : conns_) c->Shutdown();
    }
    for (auto& t : workers_) {
      if (t.joinable()) t.join();
    }
    workers_.clear();
    (void)listener_.Close();
    ::unlink(path_.c_str());
  }

  std::vector<std::string> Targets() const {
    std::lock_guard g(mu_);
    return targets_;
  }
  int Open() const { return open_.load(); }

  // "HTTP/1.1 <status> X" with a closing connection and no length.
  static std::string Head(int status, const char* type = "application/json") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type + "\r\nConnection: close\r\n\r\n";
  }
  // Waits until the client closes its side or the stub stops.
  static void HoldOpen(platform::Conn& conn, const std::atomic<bool>& stopping) {
    char buf[256];
    while (!stopping) {
      auto n = conn.Read(buf, std::chrono::milliseconds(20));
      if (n && *n == 0) return;
      if (!n && !n.error().Is(platform::ErrTimeout())) return;
    }
  }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      auto c = listener_.Accept(std::chrono::milliseconds(20));
      if (!c) continue;
      open_.fetch_add(1);
      workers_.emplace_back([this, conn = std::move(*c)]() mutable { Serve(std::move(conn)); });
    }
  }

  void Serve(platform::Conn conn) {
    {
      std::lock_guard g(mu_);
      conns_.push_back(&conn);
    }
    std::string head;
    char buf[4096];
    const auto deadline = platform::DeadlineAfter(std::chrono::seconds(5));
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      auto n = conn.ReadSome(buf, deadline);
      if (!n || *n == 0) break;
      head.append(buf, *n);
    }
    if (auto end = head.find("\r\n"); end != std::string::npos) {
      Request r;
      std::string_view line(head.data(), end);
      auto sp1 = line.find(' ');
      auto sp2 = line.find(' ', sp1 + 1);
      r.method = std::string(line.substr(0, sp1));
      r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      {
        std::lock_guard g(mu_);
        targets_.push_back(r.target);
      }
      handler_(r, conn, stopping_);
    }
    {
      std::lock_guard g(mu_);
      std::erase(conns_, &conn);
    }
    (void)conn.Close();
    open_.fetch_sub(1);
  }

  std::string path_;
  Handler handler_;
  platform::Listener listener_;
  std::atomic<bool> stopping_{false};
  std::jthread accept_;
  std::vector<std::jthread> workers_;
  mutable std::mutex mu_;
  std::vector<platform::Conn*> conns_;
  std::vector<std::string> targets_;
  std::atomic<int> open_{0};
};

}  // namespace vembrio::plugins::docker::testing
