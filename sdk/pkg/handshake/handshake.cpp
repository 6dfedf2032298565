/*
 * Exchanges a fresh AES key with the backend in two POST requests and turns the backend's replies
 * into a HandshakeResult. PerformHandshakeWithURL drives the steps; PostJson carries both requests
 * and separates "could not reach the backend" from "the backend answered". The replies go through
 * DecodeInitReply and DecodeCompleteReply, which try the bare record first and then the same
 * record under "data". The record codecs below them tolerate missing fields, so it is the reply
 * decoders that insist on a public key or a key identifier. Nothing is kept between calls apart
 * from constant objects.
 */
#include "sdk/pkg/handshake/handshake.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "agent/shared/platform/json.hpp"
#include "sdk/pkg/api/paths.hpp"
#include "sdk/pkg/crypto/keys.hpp"

namespace vembrio::sdk::handshake {
namespace {

namespace json = boost::json;
using platform::Error;
using platform::Fail;
using platform::Status;

// The markers are only searched for, anywhere in the text. Whether the content is a usable key is
// decided later by crypto::ParseRSAPublicKey.
constexpr std::string_view kPemBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kPemEnd = "-----END PUBLIC KEY-----";

// Record decoding: keys match without regard to case, unknown keys are
// ignored, null leaves a field as it is, a value of the wrong type makes the
// record unreadable.
Status ReadString(const json::object& obj, std::string_view key, std::string& out) {
  const json::value* v = platform::FindField(obj, key);
  if (v == nullptr || v->is_null()) return platform::Ok();
  if (!v->is_string()) return Fail(platform::Errorf("field {}: expected a string", key));
  out = std::string(v->get_string());
  return platform::Ok();
}

// No conversion is made: 1 or "true" is a value of the wrong type and fails.
Status ReadBool(const json::object& obj, std::string_view key, bool& out) {
  const json::value* v = platform::FindField(obj, key);
  if (v == nullptr || v->is_null()) return platform::Ok();
  if (!v->is_bool()) return Fail(platform::Errorf("field {}: expected true or false", key));
  out = v->get_bool();
  return platform::Ok();
}

Status ReadInt(const json::object& obj, std::string_view key, int64_t& out) {
  const json::value* v = platform::FindField(obj, key);
  if (v == nullptr || v->is_null()) return platform::Ok();
  // The number check belongs to GetStrictInt; its error is wrapped so that the message names the
  // field.
  auto n = platform::GetStrictInt(*v);
  if (!n) return Fail(platform::Wrapf(n.error(), "field {}", key));
  out = *n;
  return platform::Ok();
}

// JSON null reads as a record with no fields, which is why an empty static object is needed to
// point at. Otherwise the pointer leads into v, so v must outlive the result.
Result<const json::object*> AsRecord(const json::value& v) {
  static const json::object kEmpty;
  if (v.is_null()) return &kEmpty;
  if (!v.is_object()) return Fail("expected a JSON object");
  return &v.get_object();
}

// The checks have all run, left to right, before this is called, so fields after a bad one may
// already be filled in. That does no harm as long as callers drop the record on error, as they do
// here.
Status FirstError(std::initializer_list<Status> checks) {
  for (const Status& st : checks) {
    if (!st) return st;
  }
  return platform::Ok();
}

// Uses the same whitespace set as Trim, so a text is blank exactly when Trim would return an empty
// one. The empty text counts as blank.
bool IsBlank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// For "  kid-2 " the first kept position is 2 and the last is 6, so 6 - 2 + 1 = 5 characters
// remain.
std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// The limit counts bytes of the body, not the dots: 200 bytes pass unchanged, 300 become 200 plus
// "...".
std::string CutBody(std::string_view body) {
  if (body.size() <= MaxBodyInError) return std::string(body);
  return std::string(body.substr(0, MaxBodyInError)) + "...";
}

// The reply's "data" member decoded with `decode`, or nullopt when absent or
// null; the wrapper's own "status" and "message" must be texts.
template <class T, class Decode>
Result<std::optional<T>> DecodeWrapped(const json::value& doc, Decode decode) {
  auto obj = AsRecord(doc);
  if (!obj) return Fail(obj.error());
  std::string status, message;
  if (auto st = FirstError({ReadString(**obj, "status", status), ReadString(**obj, "message", message)}); !st) {
    return Fail(st.error());
  }
  const json::value* data = platform::FindField(**obj, "data");
  // A missing "data" is a success without a value, not an error. Callers must therefore test both
  // the Result and the optional before using the record.
  if (data == nullptr || data->is_null()) return std::optional<T>();
  auto inner = decode(*data);
  if (!inner) return Fail(inner.error());
  return std::optional<T>(std::move(*inner));
}

struct Reply {
  int status = 0;
  std::string body;
};

// Sends one request and returns whatever status came back; judging the status is left to the two
// callers, who word the error for their step. The API key travels in the bearer header here as
// well as in the body the callers build.
Result<Reply> PostJson(platform::HttpClient& client, const platform::Context& ctx, const std::string& url,
                       std::string_view apiKey, std::string body) {
  // Checked before anything is sent. This error does not get ErrIngestorUnavailable in its chain,
  // because a bad address says nothing about the backend being away.
  if (auto st = api::ValidateURL(url); !st) return Fail(platform::Wrap("failed to create request", st.error()));
  platform::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + std::string(apiKey)}};
  req.body = std::move(body);
  req.max_response_bytes = MaxHandshakeResponseBytes;
  auto resp = client.Do(req, ctx);
  if (!resp) {
    // Any failure of Do counts as unavailability. The sentinel supplies the start of the message
    // and is also passed on as the cause, which is what lets Error::Is find it through later
    // wrappers.
    const Error& sentinel = ErrIngestorUnavailable();
    std::string msg = fmt::format("{}: cannot connect to {}: {}", sentinel.Message(), url, resp.error().Message());
    // The transport's own words (a certificate fault, a refused connection)
    // stay reachable for the caller's diagnostics.
    if (const auto* te = resp.error().As<platform::HttpTransportError>()) {
      return Fail(Error::WithDetail(std::move(msg), *te, sentinel));
    }
    return Fail(Error(std::move(msg), sentinel));
  }
  return Reply{resp->status, std::move(resp->body)};
}

Result<HandshakeInitResponse> GetServerPublicKey(platform::HttpClient& client, const platform::Context& ctx,
                                                 const std::string& url, std::string_view apiKey) {
  auto reply = PostJson(client, ctx, url, apiKey, ToJson(HandshakeInitRequest{std::string(apiKey)}));
  if (!reply) return Fail(reply.error());
  // Only 200 is accepted, not other 2xx codes. The error quotes the reply body as read, while
  // CutBody shortens only bodies that fail to decode.
  if (reply->status != 200) {
    return Fail(platform::Errorf("handshake init failed with status {}: {}", reply->status, reply->body));
  }
  return DecodeInitReply(reply->body);
}

Result<std::string> CompleteKeyExchange(platform::HttpClient& client, const platform::Context& ctx,
                                        const std::string& url, std::string_view apiKey, std::string encrypted) {
  auto reply =
      PostJson(client, ctx, url, apiKey, ToJson(HandshakeCompleteRequest{std::string(apiKey), std::move(encrypted)}));
  if (!reply) return Fail(reply.error());
  if (reply->status != 200) {
    return Fail(platform::Errorf("key exchange failed with status {}: {}", reply->status, reply->body));
  }
  return DecodeCompleteReply(reply->body);
}

}  // namespace

// A non-blank bare key settles the matter, even if it turns out not to be PEM. {"public_key":"not
// a key","data":{...}} therefore ends in the non-PEM error although "data" may hold a good key.
// The wrapped form is tried only when the bare record is unreadable or its key is blank.
Result<HandshakeInitResponse> DecodeInitReply(std::string_view body) {
  std::optional<HandshakeInitResponse> taken;
  auto doc = platform::ParseJson(body);
  if (doc) {
    if (auto bare = HandshakeInitResponseFromJson(*doc); bare && !IsBlank(bare->PublicKey)) {
      taken = std::move(*bare);
    } else if (auto wrapped = DecodeWrapped<HandshakeInitResponse>(*doc, HandshakeInitResponseFromJson);
               wrapped && wrapped->has_value() && !IsBlank((*wrapped)->PublicKey)) {
      taken = std::move(**wrapped);
    }
  }
  // Malformed JSON, a wrong field type and a missing key all arrive here and share one message;
  // the cut body is what tells them apart.
  if (!taken) {
    return Fail(platform::Errorf("failed to decode handshake init response (no public_key found): {}",
                                 CutBody(body)));
  }
  if (taken->PublicKey.find(kPemBegin) == std::string::npos || taken->PublicKey.find(kPemEnd) == std::string::npos) {
    return Fail("handshake init returned non-PEM public_key");
  }
  return std::move(*taken);
}

// Same order as DecodeInitReply: the top-level identifier wins over the one in "data". The
// "status" text is decoded but not judged, so an identifier is accepted whatever it says.
Result<std::string> DecodeCompleteReply(std::string_view body) {
  auto doc = platform::ParseJson(body);
  if (doc) {
    if (auto bare = HandshakeCompleteResponseFromJson(*doc)) {
      if (std::string id = bare->GetKeyID(); !id.empty()) return id;
    }
    if (auto wrapped = DecodeWrapped<HandshakeCompleteResponse>(*doc, HandshakeCompleteResponseFromJson);
        wrapped && wrapped->has_value()) {
      if (std::string id = (*wrapped)->GetKeyID(); !id.empty()) return id;
    }
  }
  return Fail(platform::Errorf("failed to decode handshake complete response (no key_id found): {}",
                               CutBody(body)));
}

// Built on first use, which C++ makes thread-safe, and shared by reference, so callers compare
// against the same object PostJson puts in the chain.
const Error& ErrIngestorUnavailable() {
  static const Error kErr("ingestor unavailable");
  return kErr;
}

// With key_id "  " and key_uuid " u-7\n" the first trims to nothing and the result is "u-7". If
// both are blank the result is empty, which DecodeCompleteReply treats as no identifier.
std::string HandshakeCompleteResponse::GetKeyID() const {
  std::string id = Trim(KeyID);
  return id.empty() ? Trim(KeyUUID) : id;
}

std::string ToJson(const HandshakeInitRequest& v) {
  std::string out;
  platform::JsonWriter w(out);
  w.BeginObject();
  w.Field("api_key", v.APIKey);
  w.EndObject();
  return out;
}

std::string ToJson(const HandshakeInitResponse& v) {
  std::string out;
  platform::JsonWriter w(out);
  w.BeginObject();
  w.Field("public_key", v.PublicKey);
  w.Field("supports_multipart", v.SupportsMultipart);
  // Absent limits are left out rather than written as zeros, so a reader gets nullopt back.
  if (v.Limits) {
    w.Key("limits");
    w.BeginObject();
    w.Field("max_batch_size", v.Limits->MaxBatchSize);
    w.Field("max_payload_size", v.Limits->MaxPayloadSize);
    w.Field("max_request_size", v.Limits->MaxRequestSize);
    w.EndObject();
  }
  w.EndObject();
  return out;
}

std::string ToJson(const HandshakeCompleteRequest& v) {
  std::string out;
  platform::JsonWriter w(out);
  w.BeginObject();
  w.Field("api_key", v.APIKey);
  w.Field("encrypted_secret", v.EncryptedSecret);
  w.EndObject();
  return out;
}

// Empty identifiers are still written as empty strings; GetKeyID skips them on the reading side.
std::string ToJson(const HandshakeCompleteResponse& v) {
  std::string out;
  platform::JsonWriter w(out);
  w.BeginObject();
  w.Field("status", v.Status);
  w.Field("key_id", v.KeyID);
  w.Field("key_uuid", v.KeyUUID);
  w.EndObject();
  return out;
}

// A missing api_key is not an error here; the field stays empty and the caller has to check it.
Result<HandshakeInitRequest> HandshakeInitRequestFromJson(const json::value& v) {
  auto obj = AsRecord(v);
  if (!obj) return Fail(obj.error());
  HandshakeInitRequest r;
  if (auto st = ReadString(**obj, "api_key", r.APIKey); !st) return Fail(st.error());
  return r;
}

Result<HandshakeInitResponse> HandshakeInitResponseFromJson(const json::value& v) {
  auto obj = AsRecord(v);
  if (!obj) return Fail(obj.error());
  HandshakeInitResponse r;
  if (auto st = FirstError({ReadString(**obj, "public_key", r.PublicKey),
                            ReadBool(**obj, "supports_multipart", r.SupportsMultipart)});
      !st) {
    return Fail(st.error());
  }
  // Absent or null limits leave r.Limits unset, while an empty object sets it with all three
  // values at 0. Code using the limits has to allow for both.
  const json::value* limits = platform::FindField(**obj, "limits");
  if (limits != nullptr && !limits->is_null()) {
    // A wrong type here rejects the whole record, public key included. In DecodeInitReply that
    // leads on to the wrapped form and, without one, to the "no public_key found" message.
    if (!limits->is_object()) return Fail("field limits: expected an object");
    HandshakeLimits l;
    const json::object& lo = limits->get_object();
    if (auto st = FirstError({ReadInt(lo, "max_batch_size", l.MaxBatchSize),
                              ReadInt(lo, "max_payload_size", l.MaxPayloadSize),
                              ReadInt(lo, "max_request_size", l.MaxRequestSize)});
        !st) {
      return Fail(st.error());
    }
    r.Limits = l;
  }
  return r;
}

Result<HandshakeCompleteRequest> HandshakeCompleteRequestFromJson(const json::value& v) {
  auto obj = AsRecord(v);
  if (!obj) return Fail(obj.error());
  HandshakeCompleteRequest r;
  if (auto st = FirstError({ReadString(**obj, "api_key", r.APIKey),
                            ReadString(**obj, "encrypted_secret", r.EncryptedSecret)});
      !st) {
    return Fail(st.error());
  }
  return r;
}

Result<HandshakeCompleteResponse> HandshakeCompleteResponseFromJson(const json::value& v) {
  auto obj = AsRecord(v);
  if (!obj) return Fail(obj.error());
  HandshakeCompleteResponse r;
  if (auto st = FirstError({ReadString(**obj, "status", r.Status), ReadString(**obj, "key_id", r.KeyID),
                            ReadString(**obj, "key_uuid", r.KeyUUID)});
      !st) {
    return Fail(st.error());
  }
  return r;
}

// The steps depend on each other: the server's key is needed to wrap the AES key, and the wrapped
// key is needed to obtain the identifier. Each failure returns at once with a prefix naming its
// step, and wrapping keeps the cause reachable through Error::Is.
Result<HandshakeResult> PerformHandshakeWithURL(std::string_view handshakeURL, std::string_view apiKey,
                                                platform::HttpClient& client, const platform::Context& ctx) {
  const std::string base(handshakeURL);
  // The suffix is joined to the address as given, so handshakeURL must not end in a slash.
  auto init = GetServerPublicKey(client, ctx, base + std::string(api::DefaultPaths.HandshakeInitSuffix), apiKey);
  if (!init) return Fail(platform::Wrap("failed to get server public key", init.error()));

  auto aesKey = crypto::GenerateAESKey();
  if (!aesKey) return Fail(platform::Wrap("failed to generate AES key", aesKey.error()));

  // Stops keys that carry the PEM markers but are not RSA, such as an elliptic-curve key, before
  // anything is encrypted.
  auto publicKey = crypto::ParseRSAPublicKey(init->PublicKey);
  if (!publicKey) return Fail(platform::Wrap("failed to parse RSA public key", publicKey.error()));
  // Computed before the second request, so a failure here ends the exchange before the backend has
  // been given a key.
  auto fingerprint = crypto::GeneratePublicKeyFingerprint(*publicKey);
  if (!fingerprint) return Fail(platform::Wrap("failed to generate public key fingerprint", fingerprint.error()));

  // The AES key is only read here; it is moved into the result at the end, so it must stay intact
  // until then.
  auto wrapped = crypto::EncryptWithRSA(*publicKey, *aesKey);
  if (!wrapped) return Fail(platform::Wrap("failed to encrypt AES key", wrapped.error()));

  auto keyID = CompleteKeyExchange(client, ctx, base + std::string(api::DefaultPaths.HandshakeCompleteSuffix), apiKey,
                                   std::move(*wrapped));
  if (!keyID) return Fail(platform::Wrap("failed to complete key exchange", keyID.error()));

  // Filled only once the backend has returned an identifier, so a caller does not receive a key
  // without the name the backend knows it by.
  HandshakeResult result;
  result.AESKey = std::move(*aesKey);
  result.KeyUUID = std::move(*keyID);
  // Moves only the PublicKey member; Limits and SupportsMultipart of the same record are still
  // valid for the reads below.
  result.ServerPublicKeyPEM = std::move(init->PublicKey);
  result.ServerKeyFingerprint = std::move(*fingerprint);
  result.Limits = init->Limits;
  result.SupportsMultipart = init->SupportsMultipart;
  return result;
}

}  // namespace vembrio::sdk::handshake
