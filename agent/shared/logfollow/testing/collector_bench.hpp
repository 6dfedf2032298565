// A test bench for the log collectors: a fake agent, the batching client to
// it (flushing every few milliseconds, so entries reach the agent as they are
// made), the sink over that client, and what a collector prints and logs.
// Construct, Start and read from the test's thread; the captures may be
// written from the collector's threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/shared/logfollow/sink.hpp"
#include "agent/shared/pluginsdk/batch_client.hpp"
#include "agent/shared/pluginsdk/testing/captured_log.hpp"
#include "agent/shared/pluginsdk/testing/fake_agent.hpp"

namespace vembrio::logfollow::testing {

class CollectorBench {
 public:
  explicit CollectorBench(pluginsdk::testing::FakeAgentOptions opts = {}) : agent(opts) {}

  // Dials the client and makes the sink; false when the agent did not start.
  bool Start() {
    if (!agent.Ready()) return false;
    pluginsdk::BatchConfig batching = pluginsdk::DefaultBatchConfig();
    batching.FlushInterval = std::chrono::milliseconds(5);
    client = pluginsdk::NewBatchUnixClient(agent.SocketPath(), batching);
    sink = std::make_unique<BatchSink>(*client);
    return true;
  }

  // Points a collector's `print` and `log` settings at `output`.
  template <class Settings>
  void Capture(Settings& s) {
    s.print = output.PrintSink();
    s.log = output.LogSink();
  }

  pluginsdk::testing::FakeAgent agent;  // first in, last out: the others use it
  std::unique_ptr<pluginsdk::BatchClient> client;
  std::unique_ptr<BatchSink> sink;
  pluginsdk::testing::CapturedOutput output;
};

}  // namespace vembrio::logfollow::testing
