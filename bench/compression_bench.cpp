// CompressData of one typical record (about 400 bytes of entry JSON), the
// work the agent does for every entry it seals. BM_GzipVariedRecords runs
// gzip over 4096 different records, as the agent meets them (one record
// repeated lets the branch predictor learn it), by the package's own path
// and by libdeflate at the same level, for comparison; BM_GzipAgentRecords
// does the same for records shaped as the file pipeline's, and
// BM_GzipLowAlphabet for the input that searches longest.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <libdeflate.h>

#include "agent/shared/compression/compression.hpp"

namespace {

using vembrio::compression::AsBytes;
using vembrio::compression::CompressionType;

const std::string& Record() {
  static const std::string record =
      R"({"version":"1.0","payload":"192.168.10.24 - - [02/Jan/2024:15:04:05 +0000] \"GET /api/v2/orders?id=88123 HTTP/1.1\" 200 5123 \"-\" \"Mozilla/5.0 (X11; Linux x86_64)\"",)"
      R"("source":"nginx","hostname":"web-03.eu-central","logLevel":7,"payloadType":"generic",)"
      R"("metadata":{"container":"nginx-7f9c","namespace":"shop","tag_env":"production","tag_region":"eu-central-1"},)"
      R"("timestamp":"2024-01-02T15:04:05.123456789Z","entryType":1})";
  return record;
}

void BM_CompressData(benchmark::State& state) {
  auto type = static_cast<CompressionType>(state.range(0));
  const auto input = AsBytes(Record());
  size_t out_size = 0;
  for (auto _ : state) {
    auto out = vembrio::compression::CompressData(input, type);
    if (!out) state.SkipWithError("compression failed");
    out_size = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
  state.SetLabel(std::string(vembrio::compression::String(type)) + " " + std::to_string(input.size()) +
                 "->" + std::to_string(out_size) + " bytes");
}
BENCHMARK(BM_CompressData)->Arg(vembrio::compression::TypeGzip)->Arg(vembrio::compression::TypeZstd)->Arg(
    vembrio::compression::TypeSnappy);

std::vector<std::string> VariedRecords() {
  const char* words[] = {"GET",   "POST",  "/api/v2/orders", "/index.html", "200",      "404",     "Mozilla/5.0",
                         "curl/8.1", "shop.example.com", "user", "session", "timeout", "error", "warn",
                         "info", "database", "connection", "refused", "page=3", "id=", "cart", "checkout"};
  std::mt19937 rng(3);
  std::vector<std::string> out;
  for (int i = 0; i < 4096; ++i) {
    std::string line;
    while (line.size() < 151) {
      line += words[rng() % std::size(words)];
      line += ' ';
      if (rng() % 3 == 0) line += std::to_string(rng() % 100000) + " ";
    }
    line.resize(151);
    out.push_back(R"({"version":"1.0","payload":")" + line +
                  R"(","source":"filestream","hostname":"web-frontend-03","log_level":7,"payload_type":"generic",)"
                  R"("metadata":{"file":"/var/log/app/big.log","offset":")" +
                  std::to_string(rng()) + R"("},"timestamp":"2026-12-17T16:20:00.)" +
                  std::to_string(rng() % 1000000000) + R"(Z","entry_type":1})");
  }
  return out;
}

// Records as the agent seals them for the file pipeline: an access-log line
// of about 150 bytes in the agent's log payload, with the hostname, source,
// file metadata and timestamp around it.
std::vector<std::string> AgentRecords() {
  const char* methods[] = {"GET", "GET", "GET", "POST", "PUT", "DELETE"};
  const char* paths[] = {"/api/v2/orders", "/api/v2/cart/items", "/index.html", "/static/app.js", "/login",
                         "/api/v2/users/me", "/healthz", "/search"};
  const char* agents[] = {"Mozilla/5.0 (X11; Linux x86_64)", "curl/8.1.2", "Go-http-client/1.1",
                          "Mozilla/5.0 (Windows NT 10.0; Win64; x64)"};
  const char* hosts[] = {"web-frontend-01", "web-frontend-02", "web-frontend-03"};
  const int statuses[] = {200, 200, 200, 200, 201, 304, 404, 500};
  std::mt19937 rng(9);
  auto pick = [&](const auto& list) { return list[rng() % std::size(list)]; };
  auto below = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  std::vector<std::string> out;
  for (int i = 0; i < 4096; ++i) {
    const unsigned second = static_cast<unsigned>(i) / 40, nanos = below(1000000000);
    char line[256], stamp[64];
    std::snprintf(line, sizeof line,
                  R"(10.%u.%u.%u - - [17/Dec/2026:16:%02u:%02u +0000] "%s %s?id=%u HTTP/1.1" %d %u "-" "%s")",
                  below(256), below(256), below(256), second / 60 % 60, second % 60, pick(methods), pick(paths),
                  below(100000), pick(statuses), below(20000), pick(agents));
    std::snprintf(stamp, sizeof stamp, "2026-12-17T16:%02u:%02u.%09uZ", second / 60 % 60, second % 60, nanos);
    out.push_back(std::string(R"({"version":"1.0","payload":")") + line + R"(","source":"filestream","hostname":")" +
                  pick(hosts) + R"(","logLevel":6,"payloadType":"generic","metadata":{"file":"/var/log/nginx/access.log",)"
                  R"("offset":")" + std::to_string(i * 180 + below(40)) + R"(","tag_env":"production"},"timestamp":")" +
                  stamp + R"(","entryType":1})");
  }
  return out;
}

// Gzip over each record of a corpus in turn. Arg 0: CompressData (gzip);
// arg 1: libdeflate at the default level. corpus_out is the compressed
// size of the whole corpus, to compare output sizes between builds.
void GzipRecords(benchmark::State& state, const std::vector<std::string>& records) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(vembrio::compression::DefaultGzipLevel);
  std::vector<uint8_t> buf(8192);
  size_t i = 0, in_bytes = 0, out_bytes = 0;
  for (auto _ : state) {
    const auto input = AsBytes(records[i++ % records.size()]);
    in_bytes += input.size();
    if (state.range(0) == 0) {
      auto out = vembrio::compression::CompressData(input, vembrio::compression::TypeGzip);
      out_bytes += out->size();
      benchmark::DoNotOptimize(out);
    } else {
      out_bytes += libdeflate_gzip_compress(c, input.data(), input.size(), buf.data(), buf.size());
      benchmark::DoNotOptimize(buf);
    }
  }
  size_t corpus_out = 0;
  for (const auto& r : records) {
    if (state.range(0) == 0) {
      corpus_out += vembrio::compression::CompressData(AsBytes(r), vembrio::compression::TypeGzip)->size();
    } else {
      corpus_out += libdeflate_gzip_compress(c, r.data(), r.size(), buf.data(), buf.size());
    }
  }
  libdeflate_free_compressor(c);
  state.SetBytesProcessed(static_cast<int64_t>(in_bytes));
  state.counters["in_bytes"] = benchmark::Counter(static_cast<double>(in_bytes), benchmark::Counter::kAvgIterations);
  state.counters["out_bytes"] = benchmark::Counter(static_cast<double>(out_bytes), benchmark::Counter::kAvgIterations);
  state.counters["corpus_out"] = static_cast<double>(corpus_out);
  state.SetLabel(state.range(0) == 0 ? "ours" : "libdeflate");
}

void BM_GzipVariedRecords(benchmark::State& state) {
  static const std::vector<std::string> records = VariedRecords();
  GzipRecords(state, records);
}
BENCHMARK(BM_GzipVariedRecords)->Arg(0)->Arg(1);

void BM_GzipAgentRecords(benchmark::State& state) {
  static const std::vector<std::string> records = AgentRecords();
  GzipRecords(state, records);
}
BENCHMARK(BM_GzipAgentRecords)->Arg(0)->Arg(1);

// 16 KiB of random bytes over a few symbols (range(0) of them): every
// position has a long chain of short matches, the small gzip writer's worst
// case. Arg 1: 0 CompressData (gzip), 1 libdeflate at the default level.
void BM_GzipLowAlphabet(benchmark::State& state) {
  std::mt19937 rng(5);
  std::vector<uint8_t> input(16384);
  for (auto& b : input) b = static_cast<uint8_t>('a' + rng() % static_cast<unsigned>(state.range(0)));
  libdeflate_compressor* c = libdeflate_alloc_compressor(vembrio::compression::DefaultGzipLevel);
  std::vector<uint8_t> buf(libdeflate_gzip_compress_bound(c, input.size()));
  size_t out_size = 0;
  for (auto _ : state) {
    if (state.range(1) == 0) {
      auto out = vembrio::compression::CompressData(input, vembrio::compression::TypeGzip);
      out_size = out->size();
      benchmark::DoNotOptimize(out);
    } else {
      out_size = libdeflate_gzip_compress(c, input.data(), input.size(), buf.data(), buf.size());
      benchmark::DoNotOptimize(buf);
    }
  }
  libdeflate_free_compressor(c);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
  state.counters["out_bytes"] = static_cast<double>(out_size);
  state.SetLabel(state.range(1) == 0 ? "ours" : "libdeflate");
}
BENCHMARK(BM_GzipLowAlphabet)->ArgsProduct({{2, 4, 8, 16, 32, 64}, {0, 1}});

// zstd with a context made per call, to show what the per-thread reuse saves.
void BM_ZstdFreshContext(benchmark::State& state) {
  const auto input = AsBytes(Record());
  for (auto _ : state) {
    auto c = vembrio::compression::NewZstdCompressor(vembrio::compression::DefaultZstdLevel);
    auto out = (*c)->Compress(input);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_ZstdFreshContext);

}  // namespace

BENCHMARK_MAIN();
