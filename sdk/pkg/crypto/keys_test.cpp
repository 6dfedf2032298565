/*
 * Checks the key helpers against fixed PEM samples and one key pair generated at run time. The
 * fixed samples pin down which encodings the parser takes and what fingerprint a known key must
 * have. The generated pair closes the loop: its public half goes through PEM, parsing and
 * encryption, and its private half must recover the same secret using plain OpenSSL calls.
 */
#include "sdk/pkg/crypto/keys.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "agent/shared/platform/json.hpp"

namespace vembrio::sdk::crypto {
namespace {

// A fixed 1024-bit key; its fingerprint was taken with the openssl tool
// (pkey -pubout -outform DER | sha256sum), an independent path.
constexpr std::string_view kPublicPEM =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDInqLIY6+GOzE5E1otpiIhZpll\n"
    "Lo3iCkpXf2mNHTGw4WS5qV2IPKahqdDrD0hSNj7p/3ffflTx1R7eHZHi4gapcv6d\n"
    "o3gZCI1WWZhxP64k/7zUZ9qoQiTAntiqvnOwdNR7FhteFWqASufM74xmqXINIQJQ\n"
    "W3IMTFD0lZ4PHwdJBwIDAQAB\n"
    "-----END PUBLIC KEY-----\n";
constexpr std::string_view kFingerprint =
    "SHA256:8b0040f05e6f5aa76008b85300a262c4e48cc56328f1d8ac2444a05e06c5fc56";

// The same key in the PKCS#1 form, which is not a PKIX key.
constexpr std::string_view kPKCS1PEM =
    "-----BEGIN RSA PUBLIC KEY-----\n"
    "MIGJAoGBAMieoshjr4Y7MTkTWi2mIiFmmWUujeIKSld/aY0dMbDhZLmpXYg8pqGp\n"
    "0OsPSFI2Pun/d99+VPHVHt4dkeLiBqly/p2jeBkIjVZZmHE/riT/vNRn2qhCJMCe\n"
    "2Kq+c7B01HsWG14VaoBK58zvjGapcg0hAlBbcgxMUPSVng8fB0kHAgMBAAE=\n"
    "-----END RSA PUBLIC KEY-----\n";

// A well-formed public key of another algorithm: it decodes without error and is refused only by
// the later key type check.
constexpr std::string_view kECPEM =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEIz7Ue4LYvVfwB8CER5xkO/xVqrg7\n"
    "uqc7o4QbdRiYSOJswJWnXXrJ80I6C5OgrDLyPdWg6pUb+0UE5/goSfHW+A==\n"
    "-----END PUBLIC KEY-----\n";

TEST(ParseRSAPublicKey, AcceptsOnlyPKIXRSAKeys) {
  struct Case {
    std::string name;
    std::string pem;
    // Compared as a prefix because the text after "failed to parse public key: " comes from
    // OpenSSL's error queue and is not fixed by this code.
    std::string error_prefix;  // empty: accepted
  };
  // The cases cover each stage of the parser: finding a PEM block, decoding its bytes as a public
  // key, and checking the algorithm. The surrounded case shows that text around the block is
  // skipped.
  const Case cases[] = {
      {"plain", std::string(kPublicPEM), ""},
      {"surrounded by text", "  \n\nleading words\n" + std::string(kPublicPEM) + "\n\n  trailing", ""},
      {"no PEM block", "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDInqLIY6", "failed to decode PEM block"},
      {"empty", "", "failed to decode PEM block"},
      {"elliptic curve", std::string(kECPEM), "not an RSA public key"},
      {"PKCS#1 block", std::string(kPKCS1PEM), "failed to parse public key: "},
      {"garbage inside markers",
       "-----BEGIN PUBLIC KEY-----\naGVsbG8gd29ybGQ=\n-----END PUBLIC KEY-----\n", "failed to parse public key: "},
  };
  for (const Case& c : cases) {
    // Adds the case name to any failure message, since all cases share the same assertions.
    SCOPED_TRACE(c.name);
    auto key = ParseRSAPublicKey(c.pem);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(key.has_value()) << key.error().Message();
      EXPECT_EQ(key->Bits(), 1024);
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_TRUE(key.error().Message().starts_with(c.error_prefix)) << key.error().Message();
    }
  }
}

TEST(GeneratePublicKeyFingerprint, MatchesIndependentDigestWhateverTheLayout) {
  // Both texts hold the same key bytes. The fingerprint is taken over the re-encoded DER, so the
  // added blanks must not change it.
  for (std::string pem : {std::string(kPublicPEM), "\n \t\n" + std::string(kPublicPEM) + "   \n\n"}) {
    auto key = ParseRSAPublicKey(pem);
    ASSERT_TRUE(key.has_value());
    auto fp = GeneratePublicKeyFingerprint(*key);
    ASSERT_TRUE(fp.has_value());
    EXPECT_EQ(*fp, kFingerprint);
  }
  // A default-constructed handle holds no key and must give an error, not a digest of nothing.
  EXPECT_FALSE(GeneratePublicKeyFingerprint(RSAPublicKey()).has_value());
}

TEST(GenerateAESKey, ThirtyTwoFreshBytes) {
  auto a = GenerateAESKey();
  auto b = GenerateAESKey();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 32u);
  // Two independent 32-byte draws match with probability 2^-256, so equality would mean that the
  // buffer was not filled with random data.
  EXPECT_NE(*a, *b);
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

TEST(EncryptWithRSA, PrivateKeyOpensOAEPSHA256) {
  // Decryption needs a private half, which the fixed samples lack. The 2048-bit size determines
  // the 256-byte lengths and the refusal limit used below.
  std::unique_ptr<EVP_PKEY, PkeyFree> priv(EVP_RSA_gen(2048));
  ASSERT_TRUE(priv);
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PUBKEY(bio, priv.get()), 1);
  char* data = nullptr;
  // BIO_get_mem_data returns a pointer into the BIO's own buffer, so the text is copied into pem
  // before the BIO is freed.
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);

  auto pub = ParseRSAPublicKey(pem);
  ASSERT_TRUE(pub.has_value());
  auto secret = GenerateAESKey();
  ASSERT_TRUE(secret.has_value());
  auto wrapped = EncryptWithRSA(*pub, *secret);
  ASSERT_TRUE(wrapped.has_value()) << wrapped.error().Message();
  // Standard Base64 alphabet with padding at the end only; a URL-safe variant with "-" or "_"
  // would fail here.
  EXPECT_TRUE(std::regex_match(*wrapped, std::regex("[A-Za-z0-9+/]+=*")));
  auto again = EncryptWithRSA(*pub, *secret);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*wrapped, *again);  // OAEP is randomised

  auto cipher = platform::Base64Decode(*wrapped);
  ASSERT_TRUE(cipher.has_value());
  // An RSA ciphertext is as long as the modulus: 2048 / 8 = 256 bytes, whatever the secret's
  // length.
  ASSERT_EQ(cipher->size(), 256u);
  // The decrypting side must repeat the padding and both digests that EncryptWithRSA sets.
  // OpenSSL's OAEP default is SHA-1, so leaving them out would make decryption fail.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv.get(), nullptr);
  ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()), 1);
  // plain_len carries the buffer's capacity in and the recovered length out. The resize to 32
  // bytes is needed before comparing with the secret.
  std::vector<uint8_t> plain(256);
  size_t plain_len = plain.size();
  ASSERT_EQ(EVP_PKEY_decrypt(ctx, plain.data(), &plain_len, cipher->data(), cipher->size()), 1);
  EVP_PKEY_CTX_free(ctx);
  plain.resize(plain_len);
  EXPECT_EQ(plain, *secret);

  // More than a 2048-bit key can carry under OAEP-SHA-256.
  std::vector<uint8_t> too_long(300, 1);
  // The limit here is 256 - 66 = 190 bytes, so 300 must be refused with an error and not
  // shortened.
  auto refused = EncryptWithRSA(*pub, too_long);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Message().starts_with("failed to encrypt with RSA: "));
}

}  // namespace
}  // namespace vembrio::sdk::crypto
