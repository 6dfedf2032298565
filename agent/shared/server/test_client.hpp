// A plugin's side of the intake socket for the server's tests: one
// connection that writes request lines and reads reply lines, each step
// bounded by 5 s so a server that stops answering fails the test instead of
// hanging it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/net.hpp"

namespace vembrio::server::testing {

class Client {
 public:
  static constexpr std::chrono::seconds kStep{5};

  explicit Client(const std::string& path) {
    auto c = platform::DialUnix(path, kStep);
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    if (c) conn_ = std::move(*c);
  }
  void Send(std::string_view bytes) { EXPECT_TRUE(conn_.WriteAll(bytes, kStep)); }
  // One reply line with its line feed; nullopt when the server closed first.
  std::optional<std::string> ReadReply() {
    for (;;) {
      if (auto lf = buf_.find('\n'); lf != std::string::npos) {
        std::string line = buf_.substr(0, lf + 1);
        buf_.erase(0, lf + 1);
        return line;
      }
      char tmp[4096];
      auto n = conn_.Read(tmp, kStep);
      if (!n || *n == 0) return std::nullopt;
      buf_.append(tmp, *n);
    }
  }
  // Sends `lines` in one write, as a client that writes ahead does, and reads
  // one reply per line (without its line feed).
  std::vector<std::string> Exchange(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    Send(out);
    std::vector<std::string> replies;
    while (replies.size() < lines.size()) {
      auto r = ReadReply();
      if (!r) break;
      r->pop_back();
      replies.push_back(std::move(*r));
    }
    return replies;
  }
  // True when the server closed the connection (no further bytes).
  bool Closed() {
    char tmp[64];
    auto n = conn_.Read(tmp, kStep);
    return (n && *n == 0) || (!n && !n.error().Is(platform::ErrTimeout()));
  }
  platform::Conn& Conn() { return conn_; }

 private:
  platform::Conn conn_;
  std::string buf_;
};

}  // namespace vembrio::server::testing
