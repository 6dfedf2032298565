/*
 * Checks the handshake from the caller's side: the agreed key, the accepted reply shapes, the
 * exact error texts and whether a failure counts as the backend being away. Tests with TestBackend
 * run a complete exchange in which the other side really unwraps the key. Tests with
 * ScriptedBackend fix the two replies by hand, to reach malformed and refused answers and to
 * inspect the requests sent. Both kinds go through PerformHandshakeWithURL with a real HTTP client
 * on the local machine.
 */
#include "sdk/pkg/handshake/handshake.hpp"

#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include "agent/shared/platform/http.hpp"
#include "agent/shared/platform/json.hpp"
#include "tests/backend/backend.hpp"

namespace vembrio::sdk::handshake {
namespace {

using namespace std::chrono_literals;

// A fixed 1024-bit RSA key, so its fingerprint and the size of the wrapped secret can be written
// down as constants. The final newline matters, because the result must return the text exactly as
// received.
constexpr std::string_view kRSAPEM =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDInqLIY6+GOzE5E1otpiIhZpll\n"
    "Lo3iCkpXf2mNHTGw4WS5qV2IPKahqdDrD0hSNj7p/3ffflTx1R7eHZHi4gapcv6d\n"
    "o3gZCI1WWZhxP64k/7zUZ9qoQiTAntiqvnOwdNR7FhteFWqASufM74xmqXINIQJQ\n"
    "W3IMTFD0lZ4PHwdJBwIDAQAB\n"
    "-----END PUBLIC KEY-----\n";
// Has the right PEM markers but holds an elliptic-curve key, so it passes DecodeInitReply and is
// refused only by the RSA parser.
constexpr std::string_view kECPEM =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEIz7Ue4LYvVfwB8CER5xkO/xVqrg7\n"
    "uqc7o4QbdRiYSOJswJWnXXrJ80I6C5OgrDLyPdWg6pUb+0UE5/goSfHW+A==\n"
    "-----END PUBLIC KEY-----\n";

// Quotes and escapes a text for use inside a hand-written JSON body; the line breaks of a PEM text
// could not stand there raw.
std::string JsonText(std::string_view s) {
  std::string out;
  platform::AppendJsonString(out, s);
  return out;
}

// The time-out applies to each request, so one handshake may take up to twice as long.
platform::HttpClientOptions ClientOptions() {
  platform::HttpClientOptions o;
  o.timeout = 5s;
  return o;
}

// Runs the same checks with the records bare and inside "data"; the caller must see no difference
// between the two.
TEST(PerformHandshakeWithURL, AgainstTheTestBackendBothReplyShapes) {
  for (bool wrapped : {false, true}) {
    SCOPED_TRACE(wrapped ? "wrapped replies" : "bare replies");
    testbackend::Options opts;
    opts.api_key = "key-123";
    opts.wrapped_replies = wrapped;
    // Must come back as Limits->MaxBatchSize, which shows that the limits come from the reply.
    opts.max_batch_size = 250;
    testbackend::TestBackend backend(opts);
    ASSERT_TRUE(backend.Start().has_value());
    platform::HttpClient client(ClientOptions());

    auto result = PerformHandshakeWithURL(backend.BaseURL() + "/v1/handshake", "key-123", client);
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    EXPECT_EQ(result->AESKey.size(), 32u);
    // The backend unwrapped the very key the agent keeps.
    auto agreed = backend.AgreedKey(result->KeyUUID);
    ASSERT_TRUE(agreed.has_value());
    // Proves the round trip: what the backend decrypted and stored under this identifier equals
    // the key in the result.
    EXPECT_EQ(*agreed, result->AESKey);
    EXPECT_EQ(result->ServerPublicKeyPEM, backend.PublicKeyPEM());
    // Lower-case hex, 64 digits for the 32 bytes of a SHA-256 digest.
    EXPECT_TRUE(std::regex_match(result->ServerKeyFingerprint, std::regex("SHA256:[0-9a-f]{64}")));
    ASSERT_TRUE(result->Limits.has_value());
    EXPECT_EQ(result->Limits->MaxBatchSize, 250);
    EXPECT_EQ(result->Limits->MaxPayloadSize, opts.max_payload_size);
    EXPECT_EQ(result->Limits->MaxRequestSize, opts.max_request_size);
    EXPECT_TRUE(result->SupportsMultipart);

    // A second exchange makes a new key under a new identifier.
    auto again = PerformHandshakeWithURL(backend.BaseURL() + "/v1/handshake", "key-123", client);
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(again->KeyUUID, result->KeyUUID);
    EXPECT_NE(again->AESKey, result->AESKey);

    // The backend refuses a wrong key at the init step. It did answer, so the error must not carry
    // ErrIngestorUnavailable.
    auto refused = PerformHandshakeWithURL(backend.BaseURL() + "/v1/handshake", "wrong-key", client);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().Message().starts_with(
        "failed to get server public key: handshake init failed with status 401: "))
        << refused.error().Message();
    EXPECT_FALSE(refused.error().Is(ErrIngestorUnavailable()));
  }
}

TEST(PerformHandshakeWithURL, UnreachableBackendIsIngestorUnavailable) {
  testbackend::TestBackend backend({});
  ASSERT_TRUE(backend.Start().has_value());
  ASSERT_TRUE(backend.SetDown(true).has_value());
  platform::HttpClient client(ClientOptions());
  // Taken while the backend is down and used again after it returns, so the address has to survive
  // SetDown.
  const std::string url = backend.BaseURL() + "/v1/handshake";
  auto result = PerformHandshakeWithURL(url, "k", client);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(ErrIngestorUnavailable()));
  // Shows the layers of the message: the step, the sentinel's text, the full address with its
  // "/init" suffix, then the transport's own words. The last part varies by platform, so only the
  // start is compared.
  EXPECT_TRUE(result.error().Message().starts_with("failed to get server public key: ingestor unavailable: "
                                                   "cannot connect to " +
                                                   url + "/init: "))
      << result.error().Message();

  // Back up, the next attempt starts afresh and succeeds.
  ASSERT_TRUE(backend.SetDown(false).has_value());
  EXPECT_TRUE(PerformHandshakeWithURL(url, "k", client).has_value());
}

// A backend whose two replies the test writes itself.
class ScriptedBackend {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };

  // The handlers capture this and read the stored replies, so the object must not move. The
  // replies do not change after construction and need no lock; the request list does.
  ScriptedBackend(Reply init, Reply complete) : init_(std::move(init)), complete_(std::move(complete)) {
    server_.Post("/hs/init", [this](const platform::HttpServerRequest& req, platform::HttpServerResponse& resp) {
      Record(req);
      resp.status = init_.status;
      resp.SetBody(init_.body, "application/json");
    });
    server_.Post("/hs/complete", [this](const platform::HttpServerRequest& req, platform::HttpServerResponse& resp) {
      Record(req);
      resp.status = complete_.status;
      resp.SetBody(complete_.body, "application/json");
    });
    // The ASSERT macros cannot be used in a constructor, so a failed start is only recorded here.
    EXPECT_TRUE(server_.Start().has_value());
  }

  // A base other than "/v1/handshake" shows that the client just appends "/init" and "/complete"
  // to what it is given.
  std::string URL() const { return "http://" + server_.Address() + "/hs"; }
  // Copies under the lock, so the test can read the list independently of the server's handlers.
  std::vector<platform::HttpServerRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Record(const platform::HttpServerRequest& req) {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  Reply init_, complete_;
  mutable std::mutex mu_;
  std::vector<platform::HttpServerRequest> requests_;
  // Declared last, so it is destroyed before the replies, the mutex and the list its handlers use.
  platform::HttpServer server_{platform::HttpServerOptions{.address = "127.0.0.1:0"}};
};

TEST(PerformHandshakeWithURL, ReplyShapesAndFailures) {
  const std::string good_init = R"({"public_key":)" + JsonText(kRSAPEM) +
                                R"(,"supports_multipart":true,"limits":{"max_batch_size":7,"max_payload_size":8,"max_request_size":9}})";
  const std::string good_complete = R"({"status":"ok","key_id":"kid-1","key_uuid":"uuid-1"})";
  // The frame {"note":" and "} takes 9 + 2 = 11 bytes, so 289 filler characters bring the body to
  // 300. It is valid JSON without a public key, and long enough to be cut at 200.
  const std::string unusable_300 = R"({"note":")" + std::string(300 - 11, 'x') + R"("})";
  ASSERT_EQ(unusable_300.size(), 300u);

  struct Case {
    std::string name;
    ScriptedBackend::Reply init;
    ScriptedBackend::Reply complete;
    std::string want_key_id;  // on success
    std::string want_error;   // exact text; empty on success
  };
  // The cases follow the exchange: accepted shapes first, then failures at either step. Where init
  // fails the good complete reply is only a filler, as the second request is not made. The non-PEM
  // case pins down that a non-blank bare key stops the search even with a good key under "data".
  const Case cases[] = {
      {"bare replies", {200, good_init}, {200, good_complete}, "kid-1", ""},
      {"wrapped init", {200, R"({"status":"ok","message":"m","data":)" + good_init + "}"}, {200, good_complete}, "kid-1", ""},
      {"wrapped complete", {200, good_init}, {200, R"({"data":{"key_id":"  kid-2 "},"status":"ok","message":""})"}, "kid-2", ""},
      {"blank key_id uses trimmed key_uuid", {200, good_init}, {200, R"({"key_id":"  ","key_uuid":" u-7\n"})"}, "u-7", ""},
      {"both ids blank",
       {200, good_init},
       {200, R"({"key_id":" ","key_uuid":""})"},
       "",
       R"(failed to complete key exchange: failed to decode handshake complete response (no key_id found): {"key_id":" ","key_uuid":""})"},
      {"long unusable init body is cut at 200 bytes",
       {200, unusable_300},
       {200, good_complete},
       "",
       "failed to get server public key: failed to decode handshake init response (no public_key found): " +
           unusable_300.substr(0, 200) + "..."},
      {"bare non-PEM key is not retried as wrapped",
       {200, R"({"public_key":"not a key","data":)" + good_init + "}"},
       {200, good_complete},
       "",
       "failed to get server public key: handshake init returned non-PEM public_key"},
      {"elliptic-curve key",
       {200, R"({"public_key":)" + JsonText(kECPEM) + "}"},
       {200, good_complete},
       "",
       "failed to parse RSA public key: not an RSA public key"},
      {"init status 500",
       {500, "boom"},
       {200, good_complete},
       "",
       "failed to get server public key: handshake init failed with status 500: boom"},
      {"complete status 403",
       {200, good_init},
       {403, "no"},
       "",
       "failed to complete key exchange: key exchange failed with status 403: no"},
      {"wrapped data null", {200, R"({"data":null,"status":"error"})"}, {200, good_complete}, "",
       R"(failed to get server public key: failed to decode handshake init response (no public_key found): {"data":null,"status":"error"})"},
  };
  // One client serves all the cases, although each case starts its own server.
  platform::HttpClient client(ClientOptions());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBackend backend(c.init, c.complete);
    auto result = PerformHandshakeWithURL(backend.URL(), "api-key-1", client);
    if (c.want_error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().Message();
      EXPECT_EQ(result->KeyUUID, c.want_key_id);
      EXPECT_EQ(result->ServerPublicKeyPEM, kRSAPEM);
      // The fingerprint depends only on kRSAPEM; replacing that key means replacing this constant
      // too.
      EXPECT_EQ(result->ServerKeyFingerprint,
                "SHA256:8b0040f05e6f5aa76008b85300a262c4e48cc56328f1d8ac2444a05e06c5fc56");
      ASSERT_TRUE(result->Limits.has_value());
      EXPECT_EQ(result->Limits->MaxBatchSize, 7);
      EXPECT_TRUE(result->SupportsMultipart);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().Message(), c.want_error);
      // In each failing case the backend replied, so none may look like an unreachable one.
      EXPECT_FALSE(result.error().Is(ErrIngestorUnavailable()));
    }
  }
}

TEST(PerformHandshakeWithURL, RequestsCarryKeyAndJson) {
  ScriptedBackend backend({200, R"({"public_key":)" + JsonText(kRSAPEM) + "}"}, {200, R"({"key_id":"k"})"});
  platform::HttpClient client(ClientOptions());
  auto result = PerformHandshakeWithURL(backend.URL(), "secret-key", client);
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  // The init reply has no "limits" member, which must give an unset optional rather than limits of
  // zero.
  EXPECT_FALSE(result->Limits.has_value());
  auto reqs = backend.Requests();
  // Exactly two requests, and in a fixed order: the second needs the key from the first reply, so
  // index 0 is init and index 1 is complete.
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer secret-key");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }
  EXPECT_EQ(reqs[0].body, R"({"api_key":"secret-key"})");
  // The second body is parsed rather than compared as text, because the AES key is new on each run
  // and OAEP padding is random.
  auto complete = platform::ParseJson(reqs[1].body);
  ASSERT_TRUE(complete.has_value());
  auto parsed = HandshakeCompleteRequestFromJson(*complete);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->APIKey, "secret-key");
  auto wrapped = platform::Base64Decode(parsed->EncryptedSecret);
  ASSERT_TRUE(wrapped.has_value());
  // An RSA ciphertext is as long as the modulus: 1024 / 8 = 128 bytes, whatever the size of the
  // wrapped key.
  EXPECT_EQ(wrapped->size(), 128u);  // one RSA-1024 block
}

// The ftp scheme is refused by the address check before a request is built, so no server is
// needed. The error must not read as an unreachable backend, since trying again would not help.
TEST(PerformHandshakeWithURL, BadAddressCannotMakeARequest) {
  platform::HttpClient client(ClientOptions());
  auto result = PerformHandshakeWithURL("ftp://example.invalid/v1/handshake", "k", client);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Message().starts_with("failed to get server public key: failed to create request: "));
  EXPECT_FALSE(result.error().Is(ErrIngestorUnavailable()));
}

}  // namespace
}  // namespace vembrio::sdk::handshake
