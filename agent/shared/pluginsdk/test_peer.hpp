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
#include <vector>

#include "agent/shared/platform/lines.hpp"
#include "agent/shared/platform/net.hpp"
#include "agent/shared/pluginsdk/testing/unix_stub.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace vembrio::pluginsdk::testing {

using testsupport::TempDir;
using testsupport::WaitUntil;

class ScriptedPeer : public UnixStub {
 public:
  // The reply to write for a request line (a line feed is added); nullopt
  // closes the connection without a reply.
  using Script = std::function<std::optional<std::string>(const std::string& line, int connection)>;

  ScriptedPeer(std::string path, Script script)
      : UnixStub(std::move(path), [this](platform::Conn& conn, int id, const std::atomic<bool>& stopping) {
          Serve(conn, id, stopping);
        }),
        script_(std::move(script)) {}
  // Joins the connection threads before what they use goes away.
  ~ScriptedPeer() { Stop(); }

  std::vector<std::string> Lines() const {
    std::lock_guard g(mu_);
    return lines_;
  }

 private:
  void Serve(platform::Conn& conn, int id, const std::atomic<bool>& stopping) {
    auto reader = platform::LineReader::ForConn(conn, 1 << 24);
    while (!stopping) {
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
  }

  Script script_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vembrio::pluginsdk::testing
