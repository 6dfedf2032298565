// A test stand-in for the container engine's HTTP API on a Unix socket: a
// minimal HTTP/1.1 responder. Each connection carries one request; the
// handler writes the whole reply (status line, headers, body) and the
// connection is closed when it returns, which ends a body sent without a
// length.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/shared/platform/net.hpp"
#include "agent/shared/pluginsdk/testing/unix_stub.hpp"

namespace vembrio::plugins::docker::testing {

class EngineStub : public pluginsdk::testing::UnixStub {
 public:
  struct Request {
    std::string method;
    std::string target;  // path and query as sent
  };
  // `stopping` is raised when the stub stops; a handler that holds a stream
  // open must return soon after.
  using Handler = std::function<void(const Request&, platform::Conn& conn, const std::atomic<bool>& stopping)>;

  EngineStub(std::string path, Handler handler)
      : UnixStub(std::move(path), [this](platform::Conn& conn, int, const std::atomic<bool>& stopping) {
          Serve(conn, stopping);
        }),
        handler_(std::move(handler)) {}
  // Joins the connection threads before what they use goes away.
  ~EngineStub() { Stop(); }

  std::vector<std::string> Targets() const {
    std::lock_guard g(mu_);
    return targets_;
  }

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
  void Serve(platform::Conn& conn, const std::atomic<bool>& stopping) {
    std::string head;
    char buf[4096];
    const auto deadline = platform::DeadlineAfter(std::chrono::seconds(5));
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      auto n = conn.ReadSome(buf, deadline);
      if (!n || *n == 0) break;
      head.append(buf, *n);
    }
    auto end = head.find("\r\n");
    if (end == std::string::npos) return;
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
    handler_(r, conn, stopping);
  }

  Handler handler_;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
};

}  // namespace vembrio::plugins::docker::testing
