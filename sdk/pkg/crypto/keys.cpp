/*
 * Turns PEM text into a shared RSA key handle, then uses that handle to encrypt a short secret or
 * to fingerprint the key's DER form; fresh AES keys are drawn here too. The functions that return
 * a Result share OpenSSL's per-thread error queue: they clear it before their first library call,
 * and LibraryError empties it again when a call fails. Memory that OpenSSL allocates passes to
 * owning pointers, so early returns release it.
 */
#include "sdk/pkg/crypto/keys.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "agent/shared/platform/json.hpp"

namespace vembrio::sdk::crypto {
namespace {

using platform::Error;
using platform::Fail;

// The library's queued error text (oldest first); clears the queue so a
// later failure does not report a stale reason.
Error LibraryError(std::string_view fallback) {
  std::string text;
  // ERR_get_error removes the entry it returns and gives 0 once the queue is empty, which ends the
  // loop. The fallback is used when a failure queued nothing.
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return Error(text.empty() ? std::string(fallback) : text);
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
// OPENSSL_free is a macro, so it needs this wrapper to serve as a deleter; void* lets one type
// free both char and unsigned char buffers.
struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

}  // namespace

// Copies share this one control block, so the key is freed once, when the last copy goes.
RSAPublicKey::RSAPublicKey(evp_pkey_st* key) : key_(key, [](evp_pkey_st* k) { EVP_PKEY_free(k); }) {}

int RSAPublicKey::Bits() const { return key_ ? EVP_PKEY_get_bits(key_.get()) : 0; }

Result<RSAPublicKey> ParseRSAPublicKey(std::string_view pemData) {
  ERR_clear_error();
  // The BIO reads pemData in place without copying, so the view must stay valid until parsing
  // ends.
  BioPtr bio(BIO_new_mem_buf(pemData.data(), static_cast<int>(pemData.size())));
  if (!bio) return Fail("failed to decode PEM block");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Reads whatever block comes first, whatever its type line says; the bytes
  // decide below whether it is a usable key.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return Fail("failed to decode PEM block");
  }
  // PEM_read_bio allocated all three buffers, and name and header are held only so that they get
  // freed.
  std::unique_ptr<char, OpenSSLFree> name_owner(name);
  std::unique_ptr<char, OpenSSLFree> header_owner(header);
  std::unique_ptr<unsigned char, OpenSSLFree> data_owner(data);

  // d2i_PUBKEY moves the pointer it is given past the bytes it consumed. A separate p keeps data
  // intact for the end check and for its owner.
  const unsigned char* p = data;
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, len);
  if (key == nullptr) {
    return Fail(platform::Wrap("failed to parse public key", LibraryError("malformed public key")));
  }
  // The decoder stops after one complete DER structure and ignores what follows, so success alone
  // does not prove that the whole block was a key. p must land exactly on the end.
  if (p != data + len) {
    EVP_PKEY_free(key);
    return Fail(platform::Wrap("failed to parse public key", Error("trailing data after public key")));
  }
  // d2i_PUBKEY accepts other algorithms as well, such as elliptic curve keys. The key has no owner
  // until the final return, so both rejections free it by hand.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    return Fail("not an RSA public key");
  }
  return RSAPublicKey(key);
}

Result<std::string> EncryptWithRSA(const RSAPublicKey& publicKey, std::span<const uint8_t> data) {
  auto fail = [](Error cause) { return Fail(platform::Wrap("failed to encrypt with RSA", cause)); };
  if (!publicKey) return fail(Error("no public key"));
  ERR_clear_error();
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, publicKey.Get(), nullptr));
  // The padding mode must be set before the OAEP and MGF1 digests, which apply only to a context
  // in OAEP mode. The short-circuit stops at the first failing step.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1) {
    return fail(LibraryError("cannot set up RSA-OAEP"));
  }
  size_t out_len = 0;
  // With a null output buffer this only reports the space needed, 256 bytes for a 2048-bit key.
  // The second call encrypts and sets out_len to the bytes written.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &out_len, data.data(), data.size()) != 1) {
    return fail(LibraryError("cannot size RSA ciphertext"));
  }
  std::vector<uint8_t> out(out_len);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &out_len, data.data(), data.size()) != 1) {
    // OAEP with SHA-256 takes 2 * 32 + 2 = 66 bytes of the modulus size, so a 2048-bit key carries
    // at most 256 - 66 = 190 bytes. A 32-byte AES key fits.
    return fail(LibraryError("message too long for RSA key size"));
  }
  out.resize(out_len);
  return platform::Base64Encode(out);
}

Result<std::vector<uint8_t>> GenerateAESKey() {
  std::vector<uint8_t> key(AESKeySize);
  ERR_clear_error();
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return Fail(platform::Wrap("failed to generate AES key", LibraryError("random source failed")));
  }
  return key;
}

Result<std::string> GeneratePublicKeyFingerprint(const RSAPublicKey& publicKey) {
  ERR_clear_error();
  unsigned char* der = nullptr;
  // A null der makes i2d_PUBKEY allocate the buffer. An empty handle skips the call and yields -1,
  // and as nothing is queued the error reads "no public key".
  int der_len = publicKey ? i2d_PUBKEY(publicKey.Get(), &der) : -1;
  if (der_len <= 0) {
    return Fail(platform::Wrap("failed to marshal public key", LibraryError("no public key")));
  }
  std::unique_ptr<unsigned char, OpenSSLFree> der_owner(der);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(der, static_cast<size_t>(der_len), digest, &digest_len, EVP_sha256(), nullptr) != 1) {
    return Fail(platform::Wrap("failed to marshal public key", LibraryError("digest failed")));
  }
  std::string out = "SHA256:";
  out.reserve(7 + 2 * digest_len);
  // Two digits per byte keep leading zeros, so byte 5 becomes "05" and the text has a fixed length
  // of 7 + 64 = 71.
  for (unsigned int i = 0; i < digest_len; ++i) fmt::format_to(std::back_inserter(out), "{:02x}", digest[i]);
  return out;
}

}  // namespace vembrio::sdk::crypto
