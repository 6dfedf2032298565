// LogEncryptor seals plaintext records for the queue: the record's JSON is
// gzip-compressed and encrypted with AES-GCM under the key agreed with the
// backend; the envelope carries ciphertext||tag, a fresh random 12-byte
// nonce and the key identifier. No two envelopes share a nonce; nothing of
// the plaintext is logged or kept.
//
// One encryptor exists per agreed key and never changes after construction.
// It is safe for concurrent use without a lock: the compressor, cipher
// context, JSON buffer and the nonces it draws ahead (each handed out once)
// belong to the calling thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/shared/crypto/seal_pool.hpp"
#include "agent/shared/logger/logger.hpp"
#include "agent/shared/models/models.hpp"
#include "agent/shared/platform/error.hpp"

namespace vembrio::crypto {

using platform::Result;
using platform::Status;

inline constexpr size_t NonceSize = 12;
// Smaller batches are sealed on the calling thread: handing a few entries to
// other threads costs more in wake-ups than it saves.
inline constexpr size_t kParallelSealMin = 16;
inline constexpr size_t TagSize = 16;

// Fills the buffer with unpredictable bytes. The default is the process's
// secure random source; tests may pass a failing one.
using NonceSource = std::function<Status(std::span<uint8_t>)>;

// The output of one compress-and-encrypt step.
struct EncryptionResult {
  std::vector<uint8_t> Payload;  // ciphertext followed by the 16-byte tag
  std::vector<uint8_t> Nonce;    // 12 bytes
  int64_t CompressionType = 1;
};

class LogEncryptor {
 public:
  // Keeps the key and identifier as given; the key's length is checked on
  // each seal (16, 24 or 32 bytes), not here.
  LogEncryptor(std::vector<uint8_t> aesKey, std::string keyID, NonceSource nonceSource = nullptr);

  Result<models::LogEnvelope> EncryptLogPayload(const models::LogPayload& payload) const;
  // As EncryptLogPayload, sealing into `env`: every field is set, and the
  // envelope's buffers keep their room, so a caller that reuses envelopes
  // seals without allocating. On failure `env` holds nothing of use.
  Status EncryptLogPayloadInto(const models::LogPayload& payload, models::LogEnvelope& env) const;
  // All or nothing: a failure ends the call with no envelopes, and the error
  // names the first payload (by position) that failed. With a pool, batches
  // of kParallelSealMin or more are sealed on its threads and the caller's;
  // the envelopes are in the order of the payloads either way.
  Result<std::vector<models::LogEnvelope>> EncryptLogPayloadBatch(std::span<const models::LogPayload> payloads,
                                                                  SealPool* pool = nullptr) const;
  // As EncryptLogPayloadBatch, into `out` (resized to the payloads' number;
  // envelopes already in it are reused, see EncryptLogPayloadInto). On
  // failure `out` holds nothing of use.
  Status EncryptLogPayloadBatchInto(std::span<const models::LogPayload> payloads, std::vector<models::LogEnvelope>& out,
                                    SealPool* pool = nullptr) const;

  const std::string& KeyID() const { return keyID_; }

  // Opens `env`, sealed by `from`, and seals the same compressed record again
  // under this encryptor's key with a fresh nonce; `env` is changed only on
  // success. Error: "cannot open envelope sealed under key <id>: ..." when
  // the envelope does not open with that key.
  Status Reseal(models::LogEnvelope& env, const LogEncryptor& from) const;

 private:
  Status encryptWithCompression(std::string_view plaintext, std::vector<uint8_t>& payload,
                                std::vector<uint8_t>& nonce) const;
  Result<EncryptionResult> sealBytes(std::span<const uint8_t> compressed) const;
  // Seals into the given buffers, reusing their room.
  Status sealInto(std::span<const uint8_t> compressed, std::vector<uint8_t>& payload, std::vector<uint8_t>& nonce) const;

  const std::vector<uint8_t> aesKey_;
  const std::string keyID_;
  const int64_t compressionType_ = 1;
  const NonceSource nonceSource_;
  logger::LoggerPtr logger_;
};

// The keys this process has agreed with the backend: the current one, which
// seals new entries, and a few earlier ones, kept in memory only so that
// envelopes still queued under them can be sealed again under the current
// key before they are sent. After a restart no earlier key is known.
// Thread-safe.
class KeyRing {
 public:
  static constexpr size_t kMaxHeldKeys = 8;

  // The previous current key, if any, is kept as an earlier key.
  void SetCurrent(std::shared_ptr<const LogEncryptor> encryptor);
  // The backend no longer takes `keyID`: when it is the current key it is
  // kept as an earlier key and none is current until the next SetCurrent.
  // False when `keyID` is not the current key (already retired or replaced).
  bool Retire(std::string_view keyID);
  // None while no key is valid.
  std::shared_ptr<const LogEncryptor> Current() const;
  // The current or an earlier encryptor with this key identifier; none when
  // this process does not hold that key.
  std::shared_ptr<const LogEncryptor> Find(std::string_view keyID) const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const LogEncryptor> current_;
  std::deque<std::shared_ptr<const LogEncryptor>> held_;  // newest first
};

// The form the core publishes through an atomically replaced reference.
std::shared_ptr<LogEncryptor> NewLogEncryptor(std::vector<uint8_t> aesKey, std::string keyID);

}  // namespace vembrio::crypto
