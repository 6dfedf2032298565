// Requests per second through the intake server: one client connection per
// benchmark thread (1 and 8), a handler that accepts everything, single-entry
// requests and batches of 100 entries of about 300 bytes each. And the
// reading of such a batch alone, as plugins write it (/0), as a request
// the one-pass reader leaves to the general one (/1), and as /0 with the
// entries handed back for reuse after each reading (/2). BM_AgentBatch100 runs
// the agent's own handler behind the server (seal, durable queue on a
// temporary file, no delivery) and BM_AgentTakeAck the consumer's side of
// that queue; both count heap allocations (operator new, every thread of the
// process) per entry.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <openssl/rand.h>

#include <benchmark/benchmark.h>

#include "agent/shared/crypto/encryptor.hpp"
#include "agent/shared/logger/logger.hpp"
#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/net.hpp"
#include "agent/shared/server/log_server_manager.hpp"
#include "agent/shared/queue/queue.hpp"
#include "agent/shared/server/agent_log_handler.hpp"
#include "agent/shared/server/request.hpp"
#include "bench/alloc_count.hpp"
#include "bench/process_cpu.hpp"

namespace {

using namespace std::chrono_literals;
using vembrio::platform::Status;

class AcceptAll : public vembrio::server::LogHandler {
 public:
  Status HandleBatch(std::vector<vembrio::models::LogEntry>& entries, std::string_view) override {
    benchmark::DoNotOptimize(entries.data());
    return vembrio::platform::Ok();
  }
  Status HandleLog(vembrio::models::LogEntry& entry, std::string_view) override {
    benchmark::DoNotOptimize(entry.Payload.data());
    return vembrio::platform::Ok();
  }
};

struct Fixture {
  // `agent`: the agent's handler with a real queue and key instead of AcceptAll.
  explicit Fixture(bool agent = false) {
    char tmpl[] = "/tmp/vbb-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto config = vembrio::server::DefaultServerConfig();
    config.UnixPath = dir + "/agent.sock";
    config.MaxMessageSize = 1 << 20;
    path = config.UnixPath;
    std::shared_ptr<vembrio::server::LogHandler> handler = std::make_shared<AcceptAll>();
    if (agent) {
      vembrio::logger::GetGlobalLogger()->SetLevel(vembrio::logger::LogLevelError);
      auto qc = vembrio::queue::DefaultConfig();
      qc.QueueSize = 0;
      qc.SQLite->DatabasePath = dir + "/queue.db";
      auto made = vembrio::queue::NewQueue(qc);
      if (!made) std::abort();
      queue = std::move(*made);
      std::vector<uint8_t> key(32);
      RAND_bytes(key.data(), 32);
      handler = vembrio::server::NewAgentLogHandler(
          queue, vembrio::crypto::NewLogEncryptor(std::move(key), "key_0123456789abcdef"), "bench-host", {});
    }
    manager = vembrio::server::NewLogServerManager(config, std::move(handler));
    if (!manager->Start(vembrio::platform::Context::Background())) std::abort();
  }
  ~Fixture() {
    (void)manager->Stop(vembrio::platform::Context::Background());
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::string path;
  std::shared_ptr<vembrio::queue::Queue> queue;
  std::unique_ptr<vembrio::server::LogServerManager> manager;
};

using vembrio::bench::ProcessCpuSeconds;

// Allocations and process CPU per entry over the benchmark's loop: exact with
// one client thread, a share of the total with several.
struct PerEntry {
  uint64_t allocs = vembrio::bench::Allocations();
  double cpu = ProcessCpuSeconds();
  void Report(benchmark::State& state, int64_t entries) const {
    const double n = static_cast<double>(std::max<int64_t>(1, entries));
    state.counters["allocs/entry"] = static_cast<double>(vembrio::bench::Allocations() - allocs) / n;
    state.counters["cpu_us/entry"] = (ProcessCpuSeconds() - cpu) * 1e6 / n;
  }
};

// Made on first use and stopped by main before the process exits: a server
// stopped from a static destructor would run after the statics its threads use.
std::unique_ptr<Fixture>& SharedSlot() {
  static std::unique_ptr<Fixture> f;
  return f;
}

Fixture& Shared() {
  static std::once_flag once;
  std::call_once(once, [] { SharedSlot() = std::make_unique<Fixture>(); });
  return *SharedSlot();
}

std::unique_ptr<Fixture>& AgentSlot() {
  static std::unique_ptr<Fixture> f;
  return f;
}

Fixture& Agent() {
  static std::once_flag once;
  std::call_once(once, [] { AgentSlot() = std::make_unique<Fixture>(true); });
  return *AgentSlot();
}

std::string EntryJson(int i) {
  return R"({"payload":"127.0.0.1 - - [02/Jan/2024:03:04:05 +0000] \"GET /api/v1/items/)" + std::to_string(i) +
         R"( HTTP/1.1\" 200 5123 \"-\" \"Mozilla/5.0 (X11; Linux x86_64) bench\"","entryType":1,"source":"nginx-access",)"
         R"("logLevel":6,"timestamp":"2024-01-02T03:04:05.123456789Z","metadata":{"host":"web-1","path":"/var/log/nginx/access.log"}})";
}

void Run(benchmark::State& state, const std::string& request, int entries, Fixture& f = Shared()) {
  auto conn = vembrio::platform::DialUnix(f.path, 5s);
  if (!conn) {
    state.SkipWithError(conn.error().Message().c_str());
    return;
  }
  char buf[256];
  const PerEntry per;
  for (auto _ : state) {
    if (!conn->WriteAll(request, 5s)) {
      state.SkipWithError("write failed");
      break;
    }
    size_t got = 0;
    // The reply is one short line; read until its line feed.
    while (got == 0 || buf[got - 1] != '\n') {
      auto n = conn->Read(std::span<char>(buf + got, sizeof buf - got), 5s);
      if (!n || *n == 0) {
        state.SkipWithError("read failed");
        return;
      }
      got += *n;
    }
    if (std::string_view(buf, got) != "{\"status\":\"ok\"}\n") {
      state.SkipWithError("request refused");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * entries);
  per.Report(state, state.iterations() * entries);
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_IntakeSingle(benchmark::State& state) { Run(state, EntryJson(state.thread_index()) + "\n", 1); }

std::string Batch100(std::string_view open = R"({"entries":[)") {
  std::string req(open);
  for (int i = 0; i < 100; ++i) {
    if (i) req += ',';
    req += EntryJson(i);
  }
  req += "]}";
  return req;
}

void BM_IntakeBatch100(benchmark::State& state) { Run(state, Batch100() + "\n", 100); }

void BM_AgentBatch100(benchmark::State& state) { Run(state, Batch100() + "\n", 100, Agent()); }

// The consumer's side of what BM_AgentBatch100 stored: take 1000, acknowledge
// them. Runs after it, on the same file.
void BM_AgentTakeAck(benchmark::State& state) {
  auto& q = *Agent().queue;
  std::vector<int64_t> ids;
  int64_t taken = 0;
  const PerEntry per;
  for (auto _ : state) {
    auto batch = q.Dequeue(1000);
    if (!batch || batch->empty()) {
      state.SkipWithError("nothing to take: run after BM_AgentBatch100");
      return;
    }
    ids.clear();
    for (const auto& e : *batch) ids.push_back(e.QueueID);
    if (!q.Ack(ids)) state.SkipWithError("ack failed");
    taken += static_cast<int64_t>(batch->size());
  }
  state.SetItemsProcessed(taken);
  per.Report(state, taken);
}

// /2: as /0, the entries handed back after each reading, as the agent's
// handler does, so the next one reads into their room.
void BM_ParseBatch100(benchmark::State& state) {
  // A member the plain reader does not take, placed first so that it gives
  // up at once.
  const std::string req = state.range(0) != 1 ? Batch100() : Batch100(R"({"x":0,"entries":[)");
  const bool recycle = state.range(0) == 2;
  const auto now = vembrio::platform::Now();
  const uint64_t allocs = vembrio::bench::Allocations();
  for (auto _ : state) {
    auto r = vembrio::server::ParseRequest(req, 1000, now);
    if (!r || r->Entries.size() != 100) {
      state.SkipWithError("not read");
      return;
    }
    benchmark::DoNotOptimize(r->Entries.data());
    if (recycle) vembrio::models::RecycleEntries(r->Entries);
  }
  state.SetItemsProcessed(state.iterations() * 100);
  state.counters["allocs/entry"] =
      static_cast<double>(vembrio::bench::Allocations() - allocs) / static_cast<double>(state.iterations() * 100);
}

BENCHMARK(BM_IntakeSingle)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_IntakeBatch100)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ParseBatch100)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_AgentBatch100)->Threads(1)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_AgentTakeAck)->Iterations(100)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  SharedSlot().reset();
  AgentSlot().reset();
  benchmark::Shutdown();
  return 0;
}
