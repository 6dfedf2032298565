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
#include <functional>
#include <memory>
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
  // All or nothing: a failure ends the call with no envelopes, and the error
  // names the first payload (by position) that failed. With a pool, batches
  // of kParallelSealMin or more are sealed on its threads and the caller's;
  // the envelopes are in the order of the payloads either way.
  Result<std::vector<models::LogEnvelope>> EncryptLogPayloadBatch(std::span<const models::LogPayload> payloads,
                                                                  SealPool* pool = nullptr) const;

  const std::string& KeyID() const { return keyID_; }

 private:
  Result<EncryptionResult> encryptWithCompression(std::string_view plaintext) const;

  const std::vector<uint8_t> aesKey_;
  const std::string keyID_;
  const int64_t compressionType_ = 1;
  const NonceSource nonceSource_;
  logger::LoggerPtr logger_;
};

// The form the core publishes through an atomically replaced reference.
std::shared_ptr<LogEncryptor> NewLogEncryptor(std::vector<uint8_t> aesKey, std::string keyID);

}  // namespace vembrio::crypto
