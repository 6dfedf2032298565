// A stand-in for the agent core in the init package's tests: it records what
// init mode asks of it, and its log handler keeps the entries it is handed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/shared/init/agent_core.hpp"

namespace vembrio::init::testing {

// Keeps the payloads of the entries it is handed; batches arrive through
// PrepareBatch as the intake server sends them, as a prepared batch of its own
// kind, so a test can tell it reached the handler unwrapped.
class RecordingHandler final : public server::LogHandler {
 public:
  class Prepared final : public PreparedBatch {
   public:
    Prepared(RecordingHandler& h, std::vector<std::string> payloads) : h_(h), payloads_(std::move(payloads)) {}
    platform::Status Commit() override {
      std::lock_guard lock(h_.mu_);
      h_.payloads_.insert(h_.payloads_.end(), payloads_.begin(), payloads_.end());
      return platform::Ok();
    }

   private:
    RecordingHandler& h_;
    std::vector<std::string> payloads_;
  };

  platform::Status HandleLog(models::LogEntry& entry, std::string_view) override {
    std::lock_guard lock(mu_);
    payloads_.push_back(entry.Payload);
    return platform::Ok();
  }
  platform::Status HandleBatch(std::vector<models::LogEntry>& entries, std::string_view peer) override {
    auto prepared = PrepareBatch(entries, peer);
    return prepared ? (*prepared)->Commit() : platform::Fail(prepared.error());
  }
  platform::Result<std::unique_ptr<PreparedBatch>> PrepareBatch(std::vector<models::LogEntry>& entries,
                                                                std::string_view) override {
    std::vector<std::string> payloads;
    for (auto& e : entries) payloads.push_back(std::move(e.Payload));
    return std::make_unique<Prepared>(*this, std::move(payloads));
  }
  std::vector<std::string> Payloads() const {
    std::lock_guard lock(mu_);
    return payloads_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> payloads_;
};

class FakeCore : public AgentCore {
 public:
  platform::Status ReloadConfig(const platform::Context&, std::string_view path) override {
    Record("reload:" + std::string(path));
    return reloadResult;
  }
  platform::Status SendLog(const platform::Context&, const models::LogEnvelope& e) override {
    std::lock_guard lock(mu_);
    sent_.push_back(e);
    return platform::Ok();
  }
  platform::Status SendLogBatch(const platform::Context&, const std::vector<models::LogEnvelope>& es) override {
    std::lock_guard lock(mu_);
    sent_.insert(sent_.end(), es.begin(), es.end());
    return platform::Ok();
  }
  platform::Status Start(const platform::Context&) override {
    {
      std::lock_guard lock(mu_);
      running_ = true;
    }
    Record("start");
    return platform::Ok();
  }
  platform::Status Stop(const platform::Context&) override {
    if (beforeStop) beforeStop();
    {
      std::lock_guard lock(mu_);
      running_ = false;
    }
    Record("stop");
    return stopResult;
  }
  std::shared_ptr<server::LogHandler> LogHandler() const override {
    std::lock_guard lock(mu_);
    return running_ ? handler : nullptr;
  }

  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<models::LogEnvelope> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

  // What LogHandler gives while the fake runs.
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  platform::Status reloadResult = platform::Ok();
  platform::Status stopResult = platform::Ok();
  std::function<void()> beforeStop;

 private:
  void Record(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<models::LogEnvelope> sent_;
  bool running_ = false;
};

}  // namespace vembrio::init::testing
