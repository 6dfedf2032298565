// A scripted stand-in for the agent's socket in tests: accepts connections,
// reads request lines and answers each with what the script returns. Also
// gives the plugin SDK's tests the shared temporary folder and deadline wait.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/shared/platform/lines.hpp"
#include "agent/shared/platform/net.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace vembrio::pluginsdk::testing {

using testsupport::TempDir;
using testsupport::WaitUntil;

class ScriptedPeer {
 public:
  // The reply to write for a request line (a line feed is added); nullopt
  // closes the connection without a reply.
  using Script = std::function<std::optional<std::string>(const std::string& line, int connection)>;

  ScriptedPeer(std::string path, Script script) : path_(std::move(path)), script_(std::move(script)) {}
  ~ScriptedPeer() { Stop(); }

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

  std::vector<std::string> Lines() const {
    std::lock_guard g(mu_);
    return lines_;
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
      workers_.emplace_back([this, id, conn = std::move(*c)]() mutable { Serve(std::move(conn), id); });
    }
  }

  void Serve(platform::Conn conn, int id) {
    {
      std::lock_guard g(mu_);
      conns_.push_back(&conn);
    }
    auto reader = platform::LineReader::ForConn(conn, 1 << 24);
    while (!stop_) {
      auto line = reader.Next(platform::DeadlineAfter(std::chrono::milliseconds(50)));
      if (!line) {
        if (line.error().Is(platform::ErrTimeout())) continue;
        break;
      }
      if (line->kind != platform::LineReader::Kind::kLine) break;
      std::string text(line->text);
      {
        std::lock_guard g(mu_);
        lines_.push_back(text);
      }
      auto reply = script_(text, id);
      if (!reply) break;
      if (!conn.WriteAll(*reply + "\n", std::chrono::seconds(5))) break;
    }
    {
      std::lock_guard g(mu_);
      std::erase(conns_, &conn);
    }
    (void)conn.Close();
    open_.fetch_sub(1);
  }

  std::string path_;
  Script script_;
  platform::Listener listener_;
  std::atomic<bool> stop_{false};
  std::jthread accept_;
  std::vector<std::jthread> workers_;
  mutable std::mutex mu_;
  std::vector<platform::Conn*> conns_;
  std::vector<std::string> lines_;
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
};

}  // namespace vembrio::pluginsdk::testing
