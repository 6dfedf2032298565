#include "agent/shared/crypto/encryptor.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>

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

// What a forked child must not inherit from its parent's thread: the nonces
// drawn ahead (the parent hands the same ones out) and, with them, the copy
// of the key the cipher context was set up with. It lives in a page of its
// own that the kernel zero-fills in a forked child (MADV_WIPEONFORK), so a
// child finds an empty pool without a system call per nonce to notice it.
struct ThreadSecrets {
  uint64_t live;  // 0 in a fresh page and after a fork
  size_t nonces_used;
  // One draw costs about as much for a few thousand bytes as for twelve
  // (some 2 us here, a fifth of sealing a small record).
  uint8_t nonces[NonceSize * 256];
  size_t key_len;  // the key ctx holds; 0: none
  uint8_t key[32];
};
static_assert(sizeof(ThreadSecrets) <= 4096);

// Per-thread working state. Making a cipher context and fetching the
// algorithm cost more than sealing a small record, so each thread keeps its
// own, sets a key up once and then only changes the nonce; the buffers keep
// their capacity between calls.
struct ThreadState {
  std::string json;
  compression::Bytes compressed;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx;
  std::unique_ptr<EVP_CIPHER, CipherFree> ciphers[3];  // AES-128/192/256-GCM
  const EVP_CIPHER* ctx_cipher = nullptr;  // what ctx was last set up with
  ThreadSecrets* secrets = nullptr;
  // Without wipe-on-fork (kernels before 4.14) the pool is tied to the
  // process id instead, read on every nonce.
  bool wiped_on_fork = false;
  pid_t pid = 0;

  ThreadState() {
    void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return;  // sealing then fails with "random source unavailable"
    secrets = static_cast<ThreadSecrets*>(page);
#ifdef MADV_WIPEONFORK
    wiped_on_fork = ::madvise(page, 4096, MADV_WIPEONFORK) == 0;
#endif
  }
  ~ThreadState() {
    if (secrets == nullptr) return;
    OPENSSL_cleanse(secrets, sizeof *secrets);
    ::munmap(secrets, 4096);
  }
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;

  const EVP_CIPHER* Cipher(size_t keyLen) {
    static constexpr const char* kNames[] = {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM"};
    size_t i = keyLen == 16 ? 0 : keyLen == 24 ? 1 : 2;
    if (!ciphers[i]) ciphers[i].reset(EVP_CIPHER_fetch(nullptr, kNames[i], nullptr));
    return ciphers[i].get();
  }

  // True when ctx is set up with exactly this cipher and key.
  bool Holds(const EVP_CIPHER* cipher, std::span<const uint8_t> key) const {
    return ctx_cipher == cipher && secrets != nullptr && secrets->live != 0 && secrets->key_len == key.size() &&
           std::memcmp(secrets->key, key.data(), key.size()) == 0;
  }
  void Remember(const EVP_CIPHER* cipher, std::span<const uint8_t> key) {
    ctx_cipher = cipher;
    if (secrets == nullptr || key.size() > sizeof secrets->key) return;
    std::memcpy(secrets->key, key.data(), key.size());
    secrets->key_len = key.size();
  }
  void Forget() {
    ctx_cipher = nullptr;
    if (secrets != nullptr) secrets->key_len = 0;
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
  ThreadSecrets* s = state.secrets;
  if (s == nullptr) return Fail("random source unavailable: no memory for the nonce pool");
  bool refill = s->live == 0 || s->nonces_used + NonceSize > sizeof s->nonces;
  if (!state.wiped_on_fork) {
    const pid_t pid = ::getpid();
    refill = refill || state.pid != pid;
    state.pid = pid;
  }
  if (refill) {
    if (s->live == 0) s->key_len = 0;  // a forked child: the context's key is no longer known here
    if (auto st = SecureRandom(s->nonces); !st) return st;
    s->nonces_used = 0;
    s->live = 1;
  }
  uint8_t* next = s->nonces + s->nonces_used;
  std::memcpy(out.data(), next, NonceSize);
  OPENSSL_cleanse(next, NonceSize);  // not handed out twice, not left behind
  s->nonces_used += NonceSize;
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
  models::LogEnvelope env;
  if (auto st = EncryptLogPayloadInto(payload, env); !st) return Fail(st.error());
  return env;
}

Status LogEncryptor::EncryptLogPayloadInto(const models::LogPayload& payload, models::LogEnvelope& env) const {
  logger_->Debug("[Crypto] Starting encryption for payload: source={}, level={}", payload.Source, payload.LogLevel);
  ThreadState& state = State();
  state.json.clear();
  models::AppendJson(state.json, payload);
  logger_->Debug("[Crypto] Marshaled payload to JSON: {} bytes", state.json.size());

  logger_->Debug("[Crypto] Encrypting with compression type {}", compressionType_);
  if (auto st = encryptWithCompression(state.json, env.Payload, env.Nonce); !st) {
    logger_->Error("[Crypto] Failed to encrypt log payload: {}", st.error());
    return Fail(platform::Wrap("failed to encrypt payload", st.error()));
  }
  logger_->Debug("[Crypto] Encryption complete: ciphertext={} bytes, nonce={} bytes", env.Payload.size(),
                 env.Nonce.size());

  env.Timestamp = platform::IsZero(payload.Timestamp) ? platform::Now() : payload.Timestamp;
  env.EntryType = payload.EntryType == 0 ? 1 : payload.EntryType;
  env.PayloadType = compressionType_;
  env.KeyID = keyID_;
  env.CreatedAt = platform::Now();
  env.Retries = 0;
  env.QueueID = 0;
  logger_->Debug("[Crypto] Created LogEnvelope: key_id={}, entry_type={}, payload_type={}", env.KeyID, env.EntryType,
                 env.PayloadType);
  return platform::Ok();
}

Result<std::vector<models::LogEnvelope>> LogEncryptor::EncryptLogPayloadBatch(
    std::span<const models::LogPayload> payloads, SealPool* pool) const {
  std::vector<models::LogEnvelope> envelopes;
  if (auto st = EncryptLogPayloadBatchInto(payloads, envelopes, pool); !st) return Fail(st.error());
  return envelopes;
}

Status LogEncryptor::EncryptLogPayloadBatchInto(std::span<const models::LogPayload> payloads,
                                                std::vector<models::LogEnvelope>& envelopes, SealPool* pool) const {
  if (payloads.empty()) return Fail("cannot encrypt empty payload batch");
  logger_->Debug("[Crypto] Starting batch encryption of {} payloads", payloads.size());
  const size_t n = payloads.size();
  envelopes.resize(n);
  // The first failure by position wins, whichever thread meets it first, so
  // the error does not depend on the schedule.
  std::mutex failMu;
  size_t failedAt = n;
  std::optional<platform::Error> failure;
  auto sealRange = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      {
        std::lock_guard lk(failMu);
        if (failedAt < i) return;  // the batch has failed already
      }
      logger_->Debug("[Crypto] Encrypting payload {}/{}", i + 1, n);
      if (auto st = EncryptLogPayloadInto(payloads[i], envelopes[i]); !st) {
        std::lock_guard lk(failMu);
        if (i < failedAt) {
          failedAt = i;
          failure = st.error();
        }
        return;
      }
    }
  };
  if (pool != nullptr && n >= kParallelSealMin) {
    // Pieces of a few entries: small enough to spread a 100-entry batch over
    // every core, large enough that claiming one costs little next to sealing.
    const size_t participants = pool->Threads() + 1;
    const size_t piece = std::max<size_t>(4, (n + 2 * participants - 1) / (2 * participants));
    pool->ParallelFor(n, piece, sealRange);
  } else {
    sealRange(0, n);
  }
  if (failure) {
    logger_->Error("[Crypto] Failed to encrypt payload {}: {}", failedAt, *failure);
    return Fail(platform::Wrapf(*failure, "failed to encrypt payload {}", failedAt));
  }
  logger_->Debug("[Crypto] Batch encryption complete: {} envelopes created", envelopes.size());
  return platform::Ok();
}

Status LogEncryptor::encryptWithCompression(std::string_view plaintext, std::vector<uint8_t>& payload,
                                            std::vector<uint8_t>& nonce) const {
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

  return sealInto(compressed, payload, nonce);
}

Result<EncryptionResult> LogEncryptor::sealBytes(std::span<const uint8_t> compressed) const {
  EncryptionResult result;
  result.CompressionType = compressionType_;
  if (auto st = sealInto(compressed, result.Payload, result.Nonce); !st) return Fail(st.error());
  return result;
}

Status LogEncryptor::sealInto(std::span<const uint8_t> compressed, std::vector<uint8_t>& payload,
                              std::vector<uint8_t>& nonce) const {
  ThreadState& state = State();
  if (aesKey_.size() != 16 && aesKey_.size() != 24 && aesKey_.size() != 32) {
    return Fail(platform::Wrap("failed to create cipher", platform::Errorf("invalid key size {}", aesKey_.size())));
  }
  if (compressed.size() > static_cast<size_t>(INT_MAX)) {
    return Fail(platform::Wrap("failed to create GCM", Error("input too large for one seal")));
  }

  // Nothing stale may show in a failure's message; clearing costs a walk
  // over the whole error queue, so only when something is in it.
  if (ERR_peek_error() != 0) ERR_clear_error();
  const EVP_CIPHER* cipher = state.Cipher(aesKey_.size());
  if (!state.ctx) state.ctx.reset(EVP_CIPHER_CTX_new());
  if (cipher == nullptr || !state.ctx) {
    return Fail(platform::Wrap("failed to create GCM", LibraryError("cipher unavailable")));
  }

  nonce.resize(NonceSize);
  if (auto st = nonceSource_ ? nonceSource_(nonce)
                             : PooledNonce(state, std::span<uint8_t, NonceSize>(nonce.data(), NonceSize));
      !st) {
    return Fail(platform::Wrap("failed to generate nonce", st.error()));
  }

  logger_->Debug("[Crypto] Encrypting with AES-256-GCM, nonce size: {} bytes", nonce.size());
  EVP_CIPHER_CTX* ctx = state.ctx.get();
  // A context already set up with this key only takes the new nonce (the key
  // schedule and the GCM hash key stay); another key of the same size skips
  // the cipher set-up; a different size needs all of it.
  const bool same_cipher = state.ctx_cipher == cipher;
  const bool same_key = state.Holds(cipher, aesKey_);
  state.Forget();  // until this seal succeeds, force a full set-up next time
  if (EVP_EncryptInit_ex2(ctx, same_cipher ? nullptr : cipher, same_key ? nullptr : aesKey_.data(),
                          nonce.data(), nullptr) != 1) {
    return Fail(platform::Wrap("failed to create GCM", LibraryError("cipher set-up failed")));
  }
  const size_t n = compressed.size();
  payload.resize(n + TagSize);
  int len = 0;
  int tail = 0;
  if (EVP_EncryptUpdate(ctx, payload.data(), &len, compressed.data(), static_cast<int>(n)) != 1 ||
      EVP_EncryptFinal_ex(ctx, payload.data() + len, &tail) != 1 ||
      static_cast<size_t>(len + tail) != n ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(TagSize), payload.data() + n) != 1) {
    return Fail(platform::Wrap("failed to seal payload", LibraryError("encryption failed")));
  }
  state.Remember(cipher, aesKey_);
  logger_->Debug("[Crypto] AES-GCM encryption complete: {} bytes ciphertext", payload.size());
  logger_->Debug("[Crypto] Encryption result: payload={} bytes, nonce={} bytes", payload.size(), nonce.size());
  return platform::Ok();
}

Status LogEncryptor::Reseal(models::LogEnvelope& env, const LogEncryptor& from) const {
  const size_t keyLen = from.aesKey_.size();
  if ((keyLen != 16 && keyLen != 24 && keyLen != 32) || env.Payload.size() < TagSize ||
      env.Payload.size() > static_cast<size_t>(INT_MAX) || env.Nonce.empty()) {
    return Fail(platform::Errorf("cannot open envelope sealed under key {}: malformed envelope or key", env.KeyID));
  }
  // A rare path (after a key change): a context of its own keeps the
  // per-thread sealing context set up for the current key.
  if (ERR_peek_error() != 0) ERR_clear_error();
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* cipher = State().Cipher(keyLen);
  const size_t n = env.Payload.size() - TagSize;
  std::vector<uint8_t> compressed(n);
  int len = 0;
  int tail = 0;
  const bool ok =
      ctx && cipher != nullptr && EVP_DecryptInit_ex2(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(env.Nonce.size()), nullptr) == 1 &&
      EVP_DecryptInit_ex2(ctx.get(), nullptr, from.aesKey_.data(), env.Nonce.data(), nullptr) == 1 &&
      EVP_DecryptUpdate(ctx.get(), compressed.data(), &len, env.Payload.data(), static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TagSize), env.Payload.data() + n) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), compressed.data() + len, &tail) == 1;
  if (!ok) {
    ERR_clear_error();
    OPENSSL_cleanse(compressed.data(), compressed.size());
    return Fail(platform::Errorf("cannot open envelope sealed under key {}: authentication failed", env.KeyID));
  }
  auto sealed = sealBytes(compressed);
  OPENSSL_cleanse(compressed.data(), compressed.size());
  if (!sealed) return Fail(platform::Wrap("failed to seal payload again", sealed.error()));
  env.Payload = std::move(sealed->Payload);
  env.Nonce = std::move(sealed->Nonce);
  env.KeyID = keyID_;
  return platform::Ok();
}

void KeyRing::SetCurrent(std::shared_ptr<const LogEncryptor> encryptor) {
  std::lock_guard lk(mu_);
  if (current_) held_.push_front(std::move(current_));
  current_ = std::move(encryptor);
  // Only envelopes still waiting in the queue need an earlier key, and a
  // key is changed only when the backend refuses one: a few are plenty.
  while (held_.size() > kMaxHeldKeys) held_.pop_back();
}

bool KeyRing::Retire(std::string_view keyID) {
  std::lock_guard lk(mu_);
  if (!current_ || current_->KeyID() != keyID) return false;
  held_.push_front(std::move(current_));
  current_ = nullptr;
  while (held_.size() > kMaxHeldKeys) held_.pop_back();
  return true;
}

std::shared_ptr<const LogEncryptor> KeyRing::Current() const {
  std::lock_guard lk(mu_);
  return current_;
}

std::shared_ptr<const LogEncryptor> KeyRing::Find(std::string_view keyID) const {
  std::lock_guard lk(mu_);
  if (current_ && current_->KeyID() == keyID) return current_;
  for (const auto& e : held_) {
    if (e->KeyID() == keyID) return e;
  }
  return nullptr;
}

}  // namespace vembrio::crypto
