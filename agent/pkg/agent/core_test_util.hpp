// Helpers of the core tests: a temporary folder that holds "testing/" (a
// folder the configuration path check admits) and is the working directory
// while the test runs, a logger that keeps its lines, a line client for the
// intake socket, an in-process test backend and a deadline-bounded wait.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/pkg/agent/core.hpp"
#include "agent/shared/config/config.hpp"
#include "agent/shared/logger/logger.hpp"
#include "agent/shared/platform/lines.hpp"
#include "agent/shared/platform/net.hpp"
#include "tests/backend/backend.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace vembrio::agent::testing {

using namespace std::chrono_literals;

using testsupport::WaitUntil;

class WorkDir {
 public:
  WorkDir() {
    std::filesystem::create_directories(path_ / "testing");
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
  ~WorkDir() { std::filesystem::current_path(old_); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  // Writes testing/<name> and returns its relative path.
  std::string WriteConfig(const std::string& name, const std::string& text) const {
    const std::string rel = "testing/" + name;
    std::ofstream(path_ / rel) << text;
    return rel;
  }

 private:
  testsupport::TempDir dir_{"vembrio-core"};
  const std::filesystem::path& path_ = dir_.path();
  std::filesystem::path old_;
};

// Keeps every line; thread-safe.
class LogCapture : public logger::LineSink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lk(mu_);
    text_.append(line);
  }
  bool Contains(std::string_view needle) const {
    std::lock_guard lk(mu_);
    return text_.find(needle) != std::string::npos;
  }
  std::string Text() const {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

struct CapturedLogger {
  std::shared_ptr<LogCapture> sink = std::make_shared<LogCapture>();
  logger::LoggerPtr log = logger::NewLoggerWithSinks(logger::LogLevelDebug, sink, sink);
};

// One request line, one reply line.
class SocketClient {
 public:
  explicit SocketClient(const std::string& path) {
    auto c = platform::DialUnix(path, 5s);
    EXPECT_TRUE(c) << c.error().Message();
    if (c) conn_ = std::move(*c);
  }
  std::string Send(const std::string& line) {
    if (!conn_.IsOpen()) return "<not connected>";
    if (auto ok = conn_.WriteAll(line + "\n", 5s); !ok) return "<write failed>";
    auto reader = platform::LineReader::ForConn(conn_, 1 << 20);
    auto got = reader.Next(platform::DeadlineAfter(10s));
    if (!got || got->kind != platform::LineReader::Kind::kLine) return "<no reply>";
    return std::string(got->text);
  }

 private:
  platform::Conn conn_;
};

inline std::string EntryLine(const std::string& payload) {
  return R"({"payload":")" + payload + R"(","entryType":1,"source":"test","logLevel":7})";
}

inline std::unique_ptr<testbackend::TestBackend> StartBackend(testbackend::Options o = {}) {
  auto b = std::make_unique<testbackend::TestBackend>(std::move(o));
  auto ok = b->Start();
  EXPECT_TRUE(ok) << ok.error().Message();
  return b;
}

// A record for a core under test: quick timers, state under `dir`.
inline config::Config TestConfig(const WorkDir& dir, const std::string& serverURL) {
  config::Config c = config::DefaultConfig();
  c.APIKey = "test-key";
  c.Hostname = "core-test-host";
  c.ServerURL = serverURL;
  c.Queue.DatabasePath = dir.File("queue.db");
  c.LocalServer.Unix.Path = dir.File("agent.sock");
  c.Batch.FlushInterval = 100ms;
  c.Retry.InitialDelay = 50ms;
  c.Retry.MaxDelay = 200ms;
  c.HTTPTimeout = 5s;
  return c;
}

inline CoreOptions TestOptions(const logger::LoggerPtr& log) {
  CoreOptions o;
  o.Logger = log;
  // Discovery must never leave the machine in a test.
  o.DiscoveryBaseURL = "http://127.0.0.1:1";
  o.DiscoveryFallbackURLs = std::vector<std::string>{};
  o.DiscoveryStaticPattern = "http://127.0.0.1:1/{region}";
  o.ServerWaits.ReadWait = 100ms;
  o.ServerWaits.AcceptWait = 100ms;
  return o;
}

}  // namespace vembrio::agent::testing
