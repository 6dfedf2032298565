// A stand-in for the agent core in the init package's tests: it records what
// init mode asks of it and keeps the envelopes it is handed.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/shared/init/agent_core.hpp"

namespace vembrio::init::testing {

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
    batches_++;
    return platform::Ok();
  }
  platform::Status Start(const platform::Context&) override {
    Record("start");
    return platform::Ok();
  }
  platform::Status Stop(const platform::Context&) override {
    if (beforeStop) beforeStop();
    Record("stop");
    return stopResult;
  }
  SealingState Sealing() const override { return sealing; }

  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<models::LogEnvelope> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  int Batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }

  SealingState sealing;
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
  int batches_ = 0;
};

}  // namespace vembrio::init::testing
