// CompressData of one typical record (about 400 bytes of entry JSON), the
// work the agent does for every entry it seals.
#include <string>

#include <benchmark/benchmark.h>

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
