// Delivery throughput: entries per second that the batch worker moves from a
// pre-filled queue to a backend, in batches of 1000, with the multipart
// sender over one shared HTTP client. Two backends: the test backend that
// opens every part (AES-GCM, gunzip, JSON) and the same in acknowledge-only
// mode, which checks the framing only (the agent's own cost shows there).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/shared/backend/multipart_sender.hpp"
#include "agent/shared/crypto/encryptor.hpp"
#include "agent/shared/logger/logger.hpp"
#include "agent/shared/queue/queue.hpp"
#include "agent/shared/worker/batch_worker.hpp"
#include "sdk/pkg/handshake/handshake.hpp"
#include "tests/backend/backend.hpp"

namespace {

using namespace vembrio;
using namespace std::chrono_literals;

// Delivered afresh in each benchmark iteration: at kBatch entries per batch, 20000 / 1000 gives 20
// full batches.
constexpr int kEntries = 20000;
constexpr int kBatch = 1000;
constexpr const char* kKey = "bench-key";

// Builds kEntries access-log records that differ in the item number and timestamp, and seals each
// with the given encryptor. The result is in queue-ready form, so the timed loop does no sealing.
std::vector<models::LogEnvelope> SealEntries(const crypto::LogEncryptor& enc) {
  std::vector<models::LogEnvelope> out;
  out.reserve(kEntries);
  for (int i = 0; i < kEntries; ++i) {
    models::LogPayload p;
    p.Version = "1.0";
    p.Payload = "203.0.113.7 - - [01/Mar/2024:12:00:00 +0000] \"GET /api/v1/items/" + std::to_string(i) +
                " HTTP/1.1\" 200 5123 \"-\" \"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36\"";
    p.Source = "filestream";
    p.Hostname = "bench-host";
    p.LogLevel = 7;
    p.PayloadType = "generic";
    p.Metadata = {{"file", "/var/log/nginx/access.log"}, {"tag_env", "bench"}};
    p.Timestamp = platform::Now();
    p.EntryType = 1;
    out.push_back(*enc.EncryptLogPayload(p));
  }
  return out;
}

void BM_Deliver(benchmark::State& state) {
  const bool ackOnly = state.range(0) != 0;
  testbackend::Options o;
  o.api_key = kKey;
  o.ack_only = ackOnly;
  o.max_batch_size = kBatch;
  o.max_kept = 1000;
  testbackend::TestBackend backend(o);
  if (!backend.Start()) return state.SkipWithError("backend did not start");

  auto client = std::make_shared<platform::HttpClient>();
  // The key and its UUID come from this backend's own handshake, so it can open what is sealed
  // with them below. The same client later carries the batches.
  auto hs = sdk::handshake::PerformHandshakeWithURL(backend.BaseURL() + "/v1/handshake", kKey, *client);
  if (!hs) return state.SkipWithError(hs.error().Message().c_str());
  crypto::LogEncryptor enc(hs->AESKey, hs->KeyUUID);
  // Sealed once and enqueued again in every iteration.
  const auto sealed = SealEntries(enc);
  auto quiet = logger::NewNoopLogger();

  // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vembrio-delivery-bench-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());

  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration starts with an empty database. The -wal and -shm files belong to the old
    // database and must go with it; remove just returns false when a file is missing, as on the
    // first pass.
    std::filesystem::remove(dir / "queue.db");
    std::filesystem::remove(dir / "queue.db-wal");
    std::filesystem::remove(dir / "queue.db-shm");
    queue::Config qc;
    qc.QueueSize = 0;
    qc.SQLite.emplace();
    qc.SQLite->DatabasePath = (dir / "queue.db").string();
    auto q = queue::NewQueue(qc);
    if (!q) return state.SkipWithError(q.error().Message().c_str());
    for (size_t i = 0; i < sealed.size(); i += kBatch) {
      if (!(*q)->EnqueueBatch(std::span(sealed).subspan(i, std::min<size_t>(kBatch, sealed.size() - i)))) {
        return state.SkipWithError("enqueue failed");
      }
    }

    backend::MultipartSenderConfig sc;
    sc.IngestURL = backend.BaseURL() + "/v1/ingest";
    sc.APIKey = kKey;
    sc.HTTPClient = client;
    sc.MaxBatchSize = kBatch;
    sc.Logger = quiet;
    worker::BatchWorkerConfig wc;
    wc.BatchSize = kBatch;
    wc.FlushInterval = 10ms;
    wc.MonitorInterval = 10ms;
    wc.Logger = quiet;
    worker::BatchWorker w(wc, **q, backend::NewMultipartSender(sc));
    state.ResumeTiming();

    auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
    // The thread uses w by reference, so it has to be joined before w goes out of scope at the end
    // of the iteration.
    std::jthread run([&w, ctx] { w.Run(ctx); });
    while (w.Stats().LogsSent < static_cast<uint64_t>(kEntries)) std::this_thread::sleep_for(1ms);

    // Shutdown is not timed. The worker is stopped and its thread joined before the queue it reads
    // from is closed.
    state.PauseTiming();
    cancel();
    w.Stop(platform::Context::Background());
    run.join();
    (void)(*q)->Close();
    // The PauseTiming at the top of the next iteration expects a running timer.
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
  // The library multiplies this by the iterations and divides by the measured time: 4 iterations
  // in 2 s give 4 * 20000 / 2 = 40000 entries/s.
  state.counters["entries/s"] =
      benchmark::Counter(static_cast<double>(kEntries), benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(ackOnly ? "ack-only sink" : "decrypting backend");
}

// Real time, because the delivery runs on other threads while the benchmark thread mostly sleeps;
// its own CPU time would make the rate far too high.
BENCHMARK(BM_Deliver)->Arg(0)->Arg(1)->ArgName("ack_only")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
