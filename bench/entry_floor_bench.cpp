// The work every entry costs whatever the threads around it do: its record
// sealed (JSON, gzip at the default level, AES-256-GCM), its row committed
// in a batch of 100, taken in a batch of 1000 and deleted on acknowledgement,
// with the store's checkpoints. All on one thread, no sockets, no hand-offs;
// CPU is the whole process's (the checkpoints run on a thread of their own),
// reported per entry. /0 seals only, /1 stores only (rows of the sealed
// size), /2 does both, and /3 also builds the delivery request body of each
// taken batch (no connection): the least CPU per entry the agent can reach
// without changing what it stores and sends, before any socket, reply or
// hand-off between threads.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <openssl/rand.h>

#include <benchmark/benchmark.h>

#include "agent/shared/backend/multipart_sender.hpp"
#include "agent/shared/crypto/encryptor.hpp"
#include "agent/shared/logger/logger.hpp"
#include "agent/shared/models/models.hpp"
#include "agent/shared/queue/queue.hpp"
#include "bench/process_cpu.hpp"
#include "bench/temp_store.hpp"

namespace {

using namespace vembrio;

constexpr int kBatch = 100;
constexpr int kBatchesPerTake = 10;

// An access-log line as the file plugin sends it (about 400 bytes of record).
std::vector<models::LogPayload> Records() {
  std::vector<models::LogPayload> out(kBatch);
  for (int i = 0; i < kBatch; ++i) {
    auto& p = out[static_cast<size_t>(i)];
    p.Version = "1.0";
    p.Payload = "203.0.113." + std::to_string(i % 250) +
                " - - [12/Mar/2024:10:15:32 +0000] \"GET /api/v2/orders?page=" + std::to_string(i) +
                " HTTP/1.1\" 200 5123 \"https://shop.example.com/cart\" \"Mozilla/5.0 (X11; Linux x86_64)\"";
    p.Source = "filestream";
    p.Hostname = "web-frontend-03";
    p.LogLevel = 7;
    p.PayloadType = models::DefaultPayloadType;
    p.Metadata = {{"file", "/var/log/nginx/access.log"}, {"tag_env", "production"}};
    p.Timestamp = platform::Now();
    p.EntryType = 1;
  }
  return out;
}

using bench::ProcessCpuSeconds;
using bench::TempStore;

void BM_EntryFloor(benchmark::State& state) {
  const bool seal = state.range(0) != 1;
  const bool store = state.range(0) != 0;
  const bool body = state.range(0) == 3;
  logger::GetGlobalLogger()->SetLevel(logger::LogLevelError);
  std::vector<uint8_t> key(32);
  RAND_bytes(key.data(), 32);
  auto enc = crypto::NewLogEncryptor(key, "key_bench");
  const auto records = Records();
  std::vector<models::LogEnvelope> sealed;
  if (!enc->EncryptLogPayloadBatchInto(records, sealed)) std::abort();  // the rows /1 stores
  auto ts = store ? std::make_unique<TempStore>() : nullptr;
  std::vector<int64_t> ids;
  int64_t entries = 0;
  const double cpu0 = ProcessCpuSeconds();
  for (auto _ : state) {
    for (int b = 0; b < kBatchesPerTake; ++b) {
      if (seal && !enc->EncryptLogPayloadBatchInto(records, sealed)) {
        state.SkipWithError("seal failed");
        return;
      }
      if (store && !ts->q->EnqueueBatch(sealed)) {
        state.SkipWithError("enqueue failed");
        return;
      }
    }
    entries += kBatch * kBatchesPerTake;
    if (!store) continue;
    auto got = ts->q->Dequeue(kBatch * kBatchesPerTake);
    if (!got || got->size() != static_cast<size_t>(kBatch * kBatchesPerTake)) {
      state.SkipWithError("take failed");
      return;
    }
    if (body) {
      auto built = backend::buildMultipartBody(*got);
      if (!built) {
        state.SkipWithError("body failed");
        return;
      }
      benchmark::DoNotOptimize(built->Body.data());
    }
    ids.clear();
    for (const auto& e : *got) ids.push_back(e.QueueID);
    if (!ts->q->Ack(ids)) {
      state.SkipWithError("ack failed");
      return;
    }
  }
  const double cpu = ProcessCpuSeconds() - cpu0;
  state.SetItemsProcessed(entries);
  if (entries > 0) state.counters["cpu_us/entry"] = cpu * 1e6 / static_cast<double>(entries);
}
// Figures in README.md: --benchmark_min_time=2 (left to the command line so
// the build's smoke run stays short).
BENCHMARK(BM_EntryFloor)->DenseRange(0, 3)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
