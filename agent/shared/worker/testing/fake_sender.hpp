// FakeSender: a BatchSender for settlement tests that records every batch it
// is handed and answers as the test tells it: the backend took the batch, the
// way to the backend failed (transient: a 503), or the backend refused the
// entries (permanent: a 400). It lets a test drive the worker through each
// outcome without an HTTP backend.
//
// It lives beside the worker rather than in the shared test support library
// because that library is linked by the queue's tests too, and the worker
// depends on the queue. Safe to use from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/shared/queue/http_error.hpp"
#include "agent/shared/worker/batch_sender.hpp"

namespace vembrio::worker::testing {

class FakeSender : public BatchSender {
 public:
  enum class Answer { kTaken, kTransient, kPermanent };

  // The answer for every call once the scripted ones are spent (kTaken).
  void AnswerAlways(Answer a) {
    std::lock_guard lock(mu_);
    always_ = a;
  }
  // Answers for the next calls, in order, before the standing answer.
  void AnswerNext(Answer a, int times = 1) {
    std::lock_guard lock(mu_);
    for (int i = 0; i < times; ++i) next_.push_back(a);
  }

  platform::Result<std::optional<models::BatchIngestResponse>> SendBatch(
      const platform::Context&, std::vector<models::LogEnvelope>& batch) override {
    std::lock_guard lock(mu_);
    batches_.push_back(batch);
    Answer a = always_;
    if (!next_.empty()) {
      a = next_.front();
      next_.pop_front();
    }
    switch (a) {
      case Answer::kTaken:
        return std::optional<models::BatchIngestResponse>{};
      // A real sender judges its own failures; so does the fake.
      case Answer::kTransient:
        return platform::Fail(Judged(queue::HTTPError{503, "backend away", {}}.AsError(), FailureClass::kTransient));
      case Answer::kPermanent:
        return platform::Fail(Judged(queue::HTTPError{400, "entries refused", {}}.AsError(), FailureClass::kPermanent));
    }
    return std::optional<models::BatchIngestResponse>{};
  }

  // Every batch handed over, in order, as it was handed over.
  std::vector<std::vector<models::LogEnvelope>> Batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }
  size_t Calls() const { return Batches().size(); }

 private:
  static platform::Error Judged(platform::Error err, FailureClass c) {
    std::string text = err.Message();
    return platform::Error::WithDetail(std::move(text), SendFailure{c, {}}, std::move(err));
  }

  mutable std::mutex mu_;
  Answer always_ = Answer::kTaken;
  std::deque<Answer> next_;
  std::vector<std::vector<models::LogEnvelope>> batches_;
};

}  // namespace vembrio::worker::testing
