// Key helpers of the client kit: the backend's RSA public key, wrapping a
// symmetric key for it, fresh AES keys and key fingerprints.
//
// Every function uses the process's secure random source and keeps no state;
// all may be called from any thread. RSAPublicKey is an immutable, shared
// handle: copies are cheap and may be used concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/shared/platform/error.hpp"

struct evp_pkey_st;

namespace vembrio::sdk::crypto {

using platform::Result;

inline constexpr size_t AESKeySize = 32;

// An RSA public key held by the crypto library.
class RSAPublicKey {
 public:
  RSAPublicKey() = default;
  // Takes ownership of `key` (must be an RSA key).
  explicit RSAPublicKey(evp_pkey_st* key);

  evp_pkey_st* Get() const { return key_.get(); }
  explicit operator bool() const { return key_ != nullptr; }
  // Modulus size in bits.
  int Bits() const;

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

// Decodes the first PEM block of `pemData` (any block type) and accepts its
// bytes only as a PKIX (SubjectPublicKeyInfo) RSA public key.
Result<RSAPublicKey> ParseRSAPublicKey(std::string_view pemData);

// RSA-OAEP with SHA-256 for the hash and for MGF1 and an empty label; the
// ciphertext comes back as standard Base64 with "=" padding.
Result<std::string> EncryptWithRSA(const RSAPublicKey& publicKey, std::span<const uint8_t> data);

// 32 bytes from the secure random source.
Result<std::vector<uint8_t>> GenerateAESKey();

// "SHA256:" and the 64 lower-case hex digits of SHA-256 over the key's
// SubjectPublicKeyInfo DER. Independent of how the PEM text was laid out.
Result<std::string> GeneratePublicKeyFingerprint(const RSAPublicKey& publicKey);

}  // namespace vembrio::sdk::crypto
