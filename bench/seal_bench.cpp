// Sealing one typical entry record: JSON, gzip, AES-256-GCM with a fresh
// nonce. BM_SealFreshContext does the same with a cipher context made and
// freed per record, the cost the per-thread context avoids.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <benchmark/benchmark.h>

#include "agent/shared/compression/compression.hpp"
#include "agent/shared/crypto/encryptor.hpp"
#include "agent/shared/models/models.hpp"
#include "agent/shared/platform/time.hpp"

namespace {

using namespace vembrio;

std::vector<uint8_t> Key() {
  std::vector<uint8_t> k(32);
  RAND_bytes(k.data(), 32);
  return k;
}

// About 400 bytes of JSON once serialised.
models::LogPayload Record() {
  models::LogPayload p;
  p.Version = "1.0";
  p.Payload =
      "203.0.113.7 - - [12/Mar/2024:10:15:32 +0000] \"GET /api/v2/orders?page=3 HTTP/1.1\" 200 5123 "
      "\"https://shop.example.com/cart\" \"Mozilla/5.0 (X11; Linux x86_64)\"";
  p.Source = "filestream";
  p.Hostname = "web-frontend-03";
  p.LogLevel = 7;
  p.PayloadType = "generic";
  p.Metadata = {{"file", "/var/log/nginx/access.log"}, {"tag_env", "production"}, {"tag_team", "storefront"}};
  p.Timestamp = platform::Now();
  p.EntryType = 1;
  return p;
}

void BM_SealRecord(benchmark::State& state) {
  static auto enc = crypto::NewLogEncryptor(Key(), "key_bench");
  const models::LogPayload rec = Record();
  const size_t json_size = models::ToJson(rec).size();
  for (auto _ : state) {
    auto env = enc->EncryptLogPayload(rec);
    benchmark::DoNotOptimize(env);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(json_size));
  state.counters["json_bytes"] = static_cast<double>(json_size);
}
BENCHMARK(BM_SealRecord);
BENCHMARK(BM_SealRecord)->Threads(4)->UseRealTime();

void BM_SealBatch100(benchmark::State& state) {
  auto enc = crypto::NewLogEncryptor(Key(), "key_bench");
  const std::vector<models::LogPayload> batch(100, Record());
  for (auto _ : state) {
    auto envs = enc->EncryptLogPayloadBatch(batch);
    benchmark::DoNotOptimize(envs);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_SealBatch100)->UseRealTime();

// The same batch sealed on a pool with the calling thread, as the intake's
// handler does for batch requests: wall time per batch is what a waiting
// connection sees.
void BM_SealBatch100OnPool(benchmark::State& state) {
  auto enc = crypto::NewLogEncryptor(Key(), "key_bench");
  const std::vector<models::LogPayload> batch(100, Record());
  crypto::SealPool pool;
  for (auto _ : state) {
    auto envs = enc->EncryptLogPayloadBatch(batch, &pool);
    benchmark::DoNotOptimize(envs);
  }
  state.SetItemsProcessed(state.iterations() * 100);
  state.counters["pool_threads"] = static_cast<double>(pool.Threads());
}
BENCHMARK(BM_SealBatch100OnPool)->UseRealTime();

void BM_SealFreshContext(benchmark::State& state) {
  const auto key = Key();
  const models::LogPayload rec = Record();
  for (auto _ : state) {
    std::string json = models::ToJson(rec);
    auto gz = compression::CompressData(compression::AsBytes(json), compression::TypeGzip);
    std::vector<uint8_t> nonce(12), out(gz->size() + 16);
    RAND_bytes(nonce.data(), 12);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, tail = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
    EVP_EncryptUpdate(ctx, out.data(), &len, gz->data(), static_cast<int>(gz->size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &tail);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + gz->size());
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealFreshContext);

}  // namespace

BENCHMARK_MAIN();
