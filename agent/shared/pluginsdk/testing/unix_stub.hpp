// A test server on a Unix socket: accepts connections and serves each on a
// thread of its own with the caller's function. Test stand-ins (a scripted
// agent, a container engine) keep only what they say on a connection.
// Start/Stop come from the test's thread; Accepted/Open may be read from any.
// A stand-in derived from it whose function uses its own members calls Stop
// in its own destructor, before those members go.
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

namespace vembrio::pluginsdk::testing {

class UnixStub {
 public:
  // Serves one accepted connection; `id` counts connections from 0.
  // `stopping` is raised when the stub stops: a function that holds the
  // connection open must return soon after.
  using ServeFn = std::function<void(platform::Conn& conn, int id, const std::atomic<bool>& stopping)>;

  UnixStub(std::string path, ServeFn serve) : path_(std::move(path)), serve_(std::move(serve)) {}
  ~UnixStub() { Stop(); }
  UnixStub(const UnixStub&) = delete;
  UnixStub& operator=(const UnixStub&) = delete;

  bool Start() {
    auto l = platform::Listener::ListenUnix(path_);
    if (!l) return false;
    listener_ = std::move(*l);
    stop_ = false;
    accept_ = std::jthread([this] { AcceptLoop(); });
    return true;
  }

  // Closes the listener and every connection, and removes the socket file.
  void Stop() {
    stop_ = true;  // the accept loop wakes every 20 ms to look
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

  int Accepted() const { return accepted_.load(); }
  int Open() const { return open_.load(); }

 private:
  void AcceptLoop() {
    while (!stop_) {
      auto c = listener_.Accept(std::chrono::milliseconds(20));
      if (!c) continue;
      const int id = accepted_.fetch_add(1);
      open_.fetch_add(1);
      workers_.emplace_back([this, id, conn = std::move(*c)]() mutable { ServeOne(std::move(conn), id); });
    }
  }

  void ServeOne(platform::Conn conn, int id) {
    {
      std::lock_guard g(mu_);
      conns_.push_back(&conn);
    }
    serve_(conn, id, stop_);
    {
      std::lock_guard g(mu_);
      std::erase(conns_, &conn);
    }
    (void)conn.Close();
    open_.fetch_sub(1);
  }

  std::string path_;
  ServeFn serve_;
  platform::Listener listener_;
  std::atomic<bool> stop_{false};
  std::jthread accept_;
  std::vector<std::jthread> workers_;
  std::mutex mu_;
  std::vector<platform::Conn*> conns_;
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
};

}  // namespace vembrio::pluginsdk::testing
