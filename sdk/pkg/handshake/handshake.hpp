// The key exchange with the backend: fetch its RSA public key and limits
// (init), make a fresh 32-byte AES key, wrap it with RSA-OAEP under that key
// and hand it over (complete); the backend answers with the key identifier
// that every sealed envelope then carries.
//
// Every failure to reach the backend (no connection, name resolution,
// time-out) has ErrIngestorUnavailable() in its chain, so a caller can tell
// "backend away" from "backend said no" with Error::Is through any wrapper.
// A reply with an error status is not such a failure.
//
// Stateless: each call uses only its arguments and may run on any thread; a
// failed exchange leaves nothing behind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/http.hpp"

namespace vembrio::sdk::handshake {

using platform::Result;

// "ingestor unavailable".
const platform::Error& ErrIngestorUnavailable();

// Reply bodies are read up to this many bytes.
inline constexpr int64_t MaxHandshakeResponseBytes = 65536;
// Error messages show at most this much of an unusable reply body.
inline constexpr size_t MaxBodyInError = 200;

struct HandshakeLimits {
  int64_t MaxBatchSize = 0;    // "max_batch_size"
  int64_t MaxPayloadSize = 0;  // "max_payload_size"
  int64_t MaxRequestSize = 0;  // "max_request_size"
};

struct HandshakeInitRequest {
  std::string APIKey;  // "api_key"
};

struct HandshakeInitResponse {
  std::string PublicKey;  // "public_key": PEM text of a PKIX RSA public key
  bool SupportsMultipart = false;  // "supports_multipart"
  std::optional<HandshakeLimits> Limits;  // "limits"
};

struct HandshakeCompleteRequest {
  std::string APIKey;           // "api_key"
  std::string EncryptedSecret;  // "encrypted_secret": Base64 of the wrapped AES key
};

struct HandshakeCompleteResponse {
  std::string Status;   // "status"
  std::string KeyID;    // "key_id"
  std::string KeyUUID;  // "key_uuid"

  // "key_id" trimmed; when that is empty, "key_uuid" trimmed.
  std::string GetKeyID() const;
};

struct HandshakeResult {
  std::vector<uint8_t> AESKey;  // 32 bytes
  std::string KeyUUID;
  std::string ServerPublicKeyPEM;  // exactly as received
  std::string ServerKeyFingerprint;
  std::optional<HandshakeLimits> Limits;
  bool SupportsMultipart = false;
};

// Record codecs, shared with the test backend so both sides speak one form.
std::string ToJson(const HandshakeInitRequest& v);
std::string ToJson(const HandshakeInitResponse& v);
std::string ToJson(const HandshakeCompleteRequest& v);
std::string ToJson(const HandshakeCompleteResponse& v);
Result<HandshakeInitRequest> HandshakeInitRequestFromJson(const boost::json::value& v);
Result<HandshakeInitResponse> HandshakeInitResponseFromJson(const boost::json::value& v);
Result<HandshakeCompleteRequest> HandshakeCompleteRequestFromJson(const boost::json::value& v);
Result<HandshakeCompleteResponse> HandshakeCompleteResponseFromJson(const boost::json::value& v);

// The decoders of the two 200 reply bodies, bare or inside a "data" wrapper:
// the init reply with a PEM public key, and the key identifier (trimmed,
// never empty) of the complete reply.
Result<HandshakeInitResponse> DecodeInitReply(std::string_view body);
Result<std::string> DecodeCompleteReply(std::string_view body);

// `handshakeURL` is the backend base followed by "/v1/handshake". The
// client's time-out bounds each of the two requests; `ctx` lets a stopping
// caller end a request early.
Result<HandshakeResult> PerformHandshakeWithURL(std::string_view handshakeURL, std::string_view apiKey,
                                                platform::HttpClient& client,
                                                const platform::Context& ctx = platform::Context::Background());

}  // namespace vembrio::sdk::handshake
