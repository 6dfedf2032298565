// Throughput of the durable queue on a temporary file: envelopes committed
// per second by 1, 4 and 16 producers (each Enqueue waits for its commit), and
// envelopes taken and acknowledged per second in batches of 1000 (from a
// backlog, in steady flow right after their commit, and with producers and a
// consumer side by side).

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/shared/logger/logger.hpp"
#include "agent/shared/queue/queue.hpp"
#include "agent/shared/queue/sqlite_queue.hpp"
#include "bench/temp_store.hpp"

namespace {

using namespace vembrio;

// About the size of a sealed access-log line.
models::LogEnvelope Envelope() {
  models::LogEnvelope env;
  env.Timestamp = platform::Now();
  env.CreatedAt = env.Timestamp;
  env.EntryType = 1;
  env.PayloadType = 1;
  env.Payload.assign(340, 0x5A);
  env.Nonce.assign(12, 0x01);
  env.KeyID = "bench-key";
  return env;
}

using bench::TempStore;

std::unique_ptr<TempStore> g_store;

void BM_Enqueue(benchmark::State& state) {
  if (state.thread_index() == 0) {
    logger::GetGlobalLogger()->SetLevel(logger::LogLevelError);
    g_store = std::make_unique<TempStore>();
  }
  const auto env = Envelope();
  for (auto _ : state) {
    if (!g_store->q->Enqueue(env)) state.SkipWithError("enqueue failed");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Group size: how many envelopes one commit carried on average.
    if (auto* sq = dynamic_cast<queue::SQLiteQueue*>(g_store->q.get()); sq && sq->Commits() > 0) {
      state.counters["per_commit"] = static_cast<double>(sq->GetStats().EnqueueCount) / sq->Commits();
    }
    g_store.reset();
  }
}
BENCHMARK(BM_Enqueue)->Threads(1)->Threads(4)->Threads(16)->UseRealTime()->MinTime(2.0);

// The intake's batch requests: 100 envelopes per call, one wait.
void BM_EnqueueBatch100(benchmark::State& state) {
  if (state.thread_index() == 0) {
    logger::GetGlobalLogger()->SetLevel(logger::LogLevelError);
    g_store = std::make_unique<TempStore>();
  }
  const std::vector<models::LogEnvelope> batch(100, Envelope());
  for (auto _ : state) {
    if (!g_store->q->EnqueueBatch(batch)) state.SkipWithError("enqueue failed");
  }
  state.SetItemsProcessed(state.iterations() * 100);
  if (state.thread_index() == 0) g_store.reset();
}
BENCHMARK(BM_EnqueueBatch100)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2.0);

// Acknowledges a whole take; `ids` keeps its room from one call to the next.
void AckTaken(benchmark::State& state, queue::Queue& q, const std::vector<models::LogEnvelope>& taken,
              std::vector<int64_t>& ids) {
  ids.clear();
  for (const auto& e : taken) ids.push_back(e.QueueID);
  if (!q.Ack(ids)) state.SkipWithError("ack failed");
}

void BM_DequeueAck(benchmark::State& state) {
  logger::GetGlobalLogger()->SetLevel(logger::LogLevelError);
  TempStore store;
  std::vector<models::LogEnvelope> fill(1000, Envelope());
  auto refill = [&] {
    for (int i = 0; i < 200; ++i) {
      if (!store.q->EnqueueBatch(fill)) std::abort();
    }
  };
  refill();
  std::vector<int64_t> ids;
  int64_t taken = 0;
  for (auto _ : state) {
    auto batch = store.q->Dequeue(1000);
    if (!batch) {
      state.SkipWithError("dequeue failed");
      break;
    }
    if (batch->empty()) {
      state.PauseTiming();
      refill();
      state.ResumeTiming();
      continue;
    }
    AckTaken(state, *store.q, *batch, ids);
    taken += static_cast<int64_t>(batch->size());
  }
  state.SetItemsProcessed(taken);
}
BENCHMARK(BM_DequeueAck)->UseRealTime()->MinTime(2.0);

// Steady flow with a consumer that keeps up: ten producer batches of 100 are
// committed, then taken (all 1000 at once) and acknowledged, so every take
// finds rows committed moments before, as the batch worker does.
void BM_EnqueueTakeAck(benchmark::State& state) {
  logger::GetGlobalLogger()->SetLevel(logger::LogLevelError);
  TempStore store;
  const std::vector<models::LogEnvelope> batch(100, Envelope());
  std::vector<int64_t> ids;
  int64_t taken = 0;
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) {
      if (!store.q->EnqueueBatch(batch)) std::abort();
    }
    auto got = store.q->Dequeue(1000);
    if (!got || got->size() != 1000) {
      state.SkipWithError("take failed");
      break;
    }
    AckTaken(state, *store.q, *got, ids);
    taken += static_cast<int64_t>(got->size());
  }
  state.SetItemsProcessed(taken);
}
BENCHMARK(BM_EnqueueTakeAck)->UseRealTime()->MinTime(2.0);

// The store's whole per-row path at full speed, nothing else in the
// process: producers commit batches of 100 (the intake's shape) while one
// consumer takes up to 1000 and acknowledges them (the batch worker's
// shape), so each row is inserted and deleted through the one writer.
// "acked/s" is what the store can deliver here with no sealing, sockets or
// sending; an agent on the same disk cannot deliver more.
std::atomic<int64_t> g_acked{0};
std::jthread g_consumer;

void BM_StoreFlow(benchmark::State& state) {
  if (state.thread_index() == 0) {
    logger::GetGlobalLogger()->SetLevel(logger::LogLevelError);
    g_store = std::make_unique<TempStore>();
    g_acked = 0;
    g_consumer = std::jthread([](std::stop_token stop) {
      std::vector<int64_t> ids;
      while (!stop.stop_requested()) {
        auto got = g_store->q->Dequeue(1000);
        if (!got) std::abort();
        if (got->empty()) {
          std::this_thread::yield();
          continue;
        }
        ids.clear();
        for (const auto& e : *got) ids.push_back(e.QueueID);
        if (!g_store->q->Ack(ids)) std::abort();
        g_acked += static_cast<int64_t>(ids.size());
      }
    });
  }
  const std::vector<models::LogEnvelope> batch(100, Envelope());
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!g_store->q->EnqueueBatch(batch)) state.SkipWithError("enqueue failed");
  }
  state.SetItemsProcessed(state.iterations() * 100);
  if (state.thread_index() == 0) {
    // Read before the consumer stops: only rows acknowledged while the producers ran.
    const double acked = static_cast<double>(g_acked.load());
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["acked/s"] = acked / took;
    g_consumer = {};
    g_store.reset();
  }
}
BENCHMARK(BM_StoreFlow)->Threads(8)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
