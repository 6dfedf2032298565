// A small in-process stand-in for the registration service, for the tests of
// this package: it answers register and hello as configured and records what
// it was sent.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/shared/platform/http.hpp"
#include "agent/shared/platform/json.hpp"

namespace vembrio::config::testing {

// Runs an HTTP server on the loopback interface for as long as the object lives and plays the
// registration service to code under test. Each request goes through Serve, which records it, then
// branches on its path and either refuses it or replies through Answer. A register mints a uuid
// and adds it to the known set that a later hello is checked against. The mutex guards the
// containers and the reply body, while the counters and the injected status are atomics, so they
// are read and set without it.
class StubRegistrationBackend {
 public:
  struct Received {
    std::string path;
    std::string body;
    platform::HttpHeaders headers;
  };

  StubRegistrationBackend() {
    server_.Handle("POST", "/", [this](const platform::HttpServerRequest& req, platform::HttpServerResponse& resp) {
      Serve(req, resp);
    });
    auto st = server_.Start();
    // EXPECT_TRUE records a failed start but does not stop the test, so the object still gets
    // built.
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Message());
  }
  // Members are destroyed in reverse order, so server_, declared first, goes last. Shutting it
  // down here comes before the mutex and containers that Serve uses are gone.
  ~StubRegistrationBackend() { server_.Shutdown(); }

  std::string URL() const { return fmt::format("http://127.0.0.1:{}", server_.Port()); }

  // Knows `uuid` so that a hello for it is answered 200.
  void Know(const std::string& uuid) {
    std::lock_guard lock(mu_);
    known_.insert(uuid);
  }
  // A status other than 0 answers every hello with it.
  void SetHelloStatus(int status) { hello_status_ = status; }
  // Replaces the reply body of the next answers (register and hello).
  void SetReplyBody(std::string body) {
    std::lock_guard lock(mu_);
    reply_body_ = std::move(body);
  }

  int Registers() const { return registers_; }
  int Hellos() const { return hellos_; }
  std::vector<Received> Requests() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void Serve(const platform::HttpServerRequest& req, platform::HttpServerResponse& resp) {
    std::lock_guard lock(mu_);
    // Recorded before the path is looked at, so requests answered 404 show up in Requests() too.
    received_.push_back({req.path, req.body, req.headers});
    if (req.path == "/api/v1/agent/register") {
      ++registers_;
      // The first register gets "uuid-1", the second "uuid-2".
      std::string uuid = fmt::format("uuid-{}", registers_.load());
      known_.insert(uuid);
      Answer(resp, uuid);
    } else if (req.path == "/api/v1/agent/hello") {
      ++hellos_;
      // Tested before the body is parsed, so the injected status wins even for a known uuid; the
      // hello is already counted.
      if (hello_status_ != 0) {
        resp.status = hello_status_;
        resp.SetBody(R"({"error":"injected"})", "application/json");
        return;
      }
      auto doc = platform::ParseJson(req.body);
      std::string uuid;
      if (doc && doc->is_object()) {
        if (const auto* v = doc->as_object().if_contains("agent_uuid"); v && v->is_string()) {
          uuid = std::string(v->as_string());
        }
      }
      // A body that does not parse, or has no text agent_uuid, leaves uuid empty and ends here
      // like an unknown agent.
      if (!known_.contains(uuid)) {
        resp.status = 404;
        resp.SetBody(R"({"error":"agent UUID not found"})", "application/json");
        return;
      }
      Answer(resp, uuid);
    } else {
      resp.status = 404;
    }
  }

  void Answer(platform::HttpServerResponse& resp, const std::string& uuid) {
    // Runs with mu_ held by Serve and must not lock it again. Error replies bypass this method, so
    // a replaced body never shows in them.
    if (!reply_body_.empty()) {
      resp.SetBody(reply_body_, "application/json");
      return;
    }
    std::string out;
    platform::JsonWriter w(out);
    w.BeginObject();
    w.Field("agent_uuid", uuid);
    w.Field("poll_interval", 60);
    w.EndObject();
    resp.SetBody(std::move(out), "application/json");
  }

  // Port 0 lets the system pick a free port, which URL() then reads back.
  platform::HttpServer server_{platform::HttpServerOptions{.address = "127.0.0.1:0"}};
  mutable std::mutex mu_;
  std::set<std::string> known_;
  std::vector<Received> received_;
  std::string reply_body_;
  std::atomic<int> hello_status_{0};
  std::atomic<int> registers_{0};
  std::atomic<int> hellos_{0};
};

}  // namespace vembrio::config::testing
