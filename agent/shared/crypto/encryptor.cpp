#include "agent/shared/crypto/encryptor.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <unistd.h>

#include <climits>
#include <cstring>

#include "agent/shared/compression/compression.hpp"
#include "agent/shared/platform/time.hpp"

namespace vembrio::crypto {
namespace {

using platform::Error;
using platform::Fail;

Error LibraryError(std::string_view fallback) {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return Error(text.empty() ? std::string(fallback) : text);
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};

// Per-thread working state. Making a cipher context and fetching the
// algorithm cost more than sealing a small record, so each thread keeps its
// own and only re-keys it; the buffers keep their capacity between calls.
struct ThreadState {
  std::string json;
  compression::Bytes compressed;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx;
  std::unique_ptr<EVP_CIPHER, CipherFree> ciphers[3];  // AES-128/192/256-GCM
  const EVP_CIPHER* ctx_cipher = nullptr;  // what ctx was last set up with
  // Nonces drawn ahead from the secure source: one draw costs about as much
  // for a few hundred bytes as for twelve, and there is one draw per record.
  // Each nonce is handed out once and the pool belongs to one thread; it is
  // dropped in a forked child, whose copy the parent is still using.
  uint8_t nonces[NonceSize * 32];
  size_t nonces_used = sizeof nonces;
  pid_t nonces_pid = 0;

  ~ThreadState() { OPENSSL_cleanse(nonces, sizeof nonces); }

  const EVP_CIPHER* Cipher(size_t keyLen) {
    static constexpr const char* kNames[] = {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM"};
    size_t i = keyLen == 16 ? 0 : keyLen == 24 ? 1 : 2;
    if (!ciphers[i]) ciphers[i].reset(EVP_CIPHER_fetch(nullptr, kNames[i], nullptr));
    return ciphers[i].get();
  }
};

ThreadState& State() {
  thread_local ThreadState state;
  return state;
}

Status SecureRandom(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return Fail(LibraryError("random source failed"));
  return platform::Ok();
}

// A fresh nonce from the thread's pool, refilled from the secure source.
Status PooledNonce(ThreadState& state, std::span<uint8_t, NonceSize> out) {
  const pid_t pid = ::getpid();
  if (state.nonces_used + NonceSize > sizeof state.nonces || state.nonces_pid != pid) {
    if (auto st = SecureRandom(state.nonces); !st) return st;
    state.nonces_used = 0;
    state.nonces_pid = pid;
  }
  uint8_t* next = state.nonces + state.nonces_used;
  std::memcpy(out.data(), next, NonceSize);
  OPENSSL_cleanse(next, NonceSize);  // not handed out twice, not left behind
  state.nonces_used += NonceSize;
  return platform::Ok();
}

}  // namespace

LogEncryptor::LogEncryptor(std::vector<uint8_t> aesKey, std::string keyID, NonceSource nonceSource)
    : aesKey_(std::move(aesKey)),
      keyID_(std::move(keyID)),
      nonceSource_(std::move(nonceSource)),
      logger_(logger::GetGlobalLogger()->WithPrefix("CRYPTO")) {}

std::shared_ptr<LogEncryptor> NewLogEncryptor(std::vector<uint8_t> aesKey, std::string keyID) {
  return std::make_shared<LogEncryptor>(std::move(aesKey), std::move(keyID));
}

Result<models::LogEnvelope> LogEncryptor::EncryptLogPayload(const models::LogPayload& payload) const {
  logger_->Debug("[Crypto] Starting encryption for payload: source={}, level={}", payload.Source, payload.LogLevel);
  ThreadState& state = State();
  state.json.clear();
  models::AppendJson(state.json, payload);
  logger_->Debug("[Crypto] Marshaled payload to JSON: {} bytes", state.json.size());

  logger_->Debug("[Crypto] Encrypting with compression type {}", compressionType_);
  auto result = encryptWithCompression(state.json);
  if (!result) {
    logger_->Error("[Crypto] Failed to encrypt log payload: {}", result.error());
    return Fail(platform::Wrap("failed to encrypt payload", result.error()));
  }
  logger_->Debug("[Crypto] Encryption complete: ciphertext={} bytes, nonce={} bytes", result->Payload.size(),
                 result->Nonce.size());

  models::LogEnvelope env;
  env.Timestamp = platform::IsZero(payload.Timestamp) ? platform::Now() : payload.Timestamp;
  env.EntryType = payload.EntryType == 0 ? 1 : payload.EntryType;
  env.PayloadType = result->CompressionType;
  env.Payload = std::move(result->Payload);
  env.Nonce = std::move(result->Nonce);
  env.KeyID = keyID_;
  env.CreatedAt = platform::Now();
  env.Retries = 0;
  logger_->Debug("[Crypto] Created LogEnvelope: key_id={}, entry_type={}, payload_type={}", env.KeyID, env.EntryType,
                 env.PayloadType);
  return env;
}

Result<std::vector<models::LogEnvelope>> LogEncryptor::EncryptLogPayloadBatch(
    std::span<const models::LogPayload> payloads) const {
  if (payloads.empty()) return Fail("cannot encrypt empty payload batch");
  logger_->Debug("[Crypto] Starting batch encryption of {} payloads", payloads.size());
  std::vector<models::LogEnvelope> envelopes;
  envelopes.reserve(payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    logger_->Debug("[Crypto] Encrypting payload {}/{}", i + 1, payloads.size());
    auto env = EncryptLogPayload(payloads[i]);
    if (!env) {
      logger_->Error("[Crypto] Failed to encrypt payload {}: {}", i, env.error());
      return Fail(platform::Wrapf(env.error(), "failed to encrypt payload {}", i));
    }
    envelopes.push_back(std::move(*env));
  }
  logger_->Debug("[Crypto] Batch encryption complete: {} envelopes created", envelopes.size());
  return envelopes;
}

Result<EncryptionResult> LogEncryptor::encryptWithCompression(std::string_view plaintext) const {
  logger_->Debug("[Crypto] Starting compression and encryption: input={} bytes", plaintext.size());
  ThreadState& state = State();

  const auto type = static_cast<compression::CompressionType>(compressionType_);
  logger_->Debug("[Crypto] Compressing with type: {}", compression::String(type));
  // `plaintext` may be state.json; the compressed bytes go to a separate buffer.
  if (auto st = compression::CompressDataTo(compression::AsBytes(plaintext), type, state.compressed); !st) {
    logger_->Error("[Crypto] Compression failed: {}", st.error());
    return Fail(platform::Wrap("failed to compress data", st.error()));
  }
  const std::vector<uint8_t>& compressed = state.compressed;
  if (logger_->Enabled(logger::LogLevelDebug)) {
    double reduction = plaintext.empty() ? 0.0
                                         : (static_cast<double>(plaintext.size()) - static_cast<double>(compressed.size())) /
                                               static_cast<double>(plaintext.size()) * 100.0;
    logger_->Debug("[Crypto] Compression complete: {} -> {} bytes ({:.1f}% reduction)", plaintext.size(),
                   compressed.size(), reduction);
  }

  if (aesKey_.size() != 16 && aesKey_.size() != 24 && aesKey_.size() != 32) {
    return Fail(platform::Wrap("failed to create cipher", platform::Errorf("invalid key size {}", aesKey_.size())));
  }
  if (compressed.size() > static_cast<size_t>(INT_MAX)) {
    return Fail(platform::Wrap("failed to create GCM", Error("input too large for one seal")));
  }

  ERR_clear_error();
  const EVP_CIPHER* cipher = state.Cipher(aesKey_.size());
  if (!state.ctx) state.ctx.reset(EVP_CIPHER_CTX_new());
  if (cipher == nullptr || !state.ctx) {
    return Fail(platform::Wrap("failed to create GCM", LibraryError("cipher unavailable")));
  }

  EncryptionResult result;
  result.CompressionType = compressionType_;
  result.Nonce.resize(NonceSize);
  if (auto st = nonceSource_ ? nonceSource_(result.Nonce)
                             : PooledNonce(state, std::span<uint8_t, NonceSize>(result.Nonce.data(), NonceSize));
      !st) {
    return Fail(platform::Wrap("failed to generate nonce", st.error()));
  }

  logger_->Debug("[Crypto] Encrypting with AES-256-GCM, nonce size: {} bytes", result.Nonce.size());
  EVP_CIPHER_CTX* ctx = state.ctx.get();
  // Re-keying with the cipher already in place skips the costly set-up; a
  // different key size needs the full one.
  const bool same_cipher = state.ctx_cipher == cipher;
  state.ctx_cipher = nullptr;  // until this seal succeeds, force a full set-up next time
  if (EVP_EncryptInit_ex2(ctx, same_cipher ? nullptr : cipher, aesKey_.data(), result.Nonce.data(), nullptr) != 1) {
    return Fail(platform::Wrap("failed to create GCM", LibraryError("cipher set-up failed")));
  }
  const size_t n = compressed.size();
  result.Payload.resize(n + TagSize);
  int len = 0;
  int tail = 0;
  if (EVP_EncryptUpdate(ctx, result.Payload.data(), &len, compressed.data(), static_cast<int>(n)) != 1 ||
      EVP_EncryptFinal_ex(ctx, result.Payload.data() + len, &tail) != 1 ||
      static_cast<size_t>(len + tail) != n ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(TagSize), result.Payload.data() + n) != 1) {
    return Fail(platform::Wrap("failed to seal payload", LibraryError("encryption failed")));
  }
  state.ctx_cipher = cipher;
  logger_->Debug("[Crypto] AES-GCM encryption complete: {} bytes ciphertext", result.Payload.size());
  logger_->Debug("[Crypto] Encryption result: payload={} bytes, nonce={} bytes", result.Payload.size(),
                 result.Nonce.size());
  return result;
}

}  // namespace vembrio::crypto
