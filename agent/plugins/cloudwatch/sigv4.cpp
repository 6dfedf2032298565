/*
 * Signs an HTTP request with AWS Signature Version 4 and supplies the hashing and date helpers for
 * it. signRequest reads credentials through the given lookup and passes them with the current time
 * to SignRequestWith, which does the work. That function adds the date and token headers, hashes a
 * canonical form of the request, signs it with a derived key and adds Authorization. Content-Type,
 * Host and X-Amz-Target must be set beforehand, and no signed header or body byte may change
 * afterwards.
 */
#include "agent/plugins/cloudwatch/sigv4.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdlib>
#include <strings.h>

#include <fmt/format.h>

namespace vembrio::plugins::cloudwatch {
namespace {

// Lowercase digits are required, because the hashes become part of text that the service rebuilds
// and compares. The high half of each byte comes first: 0xAF gives "af".
std::string Hex(const uint8_t* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 0xf];
  }
  return out;
}

// A view of raw bytes, zeros included, not a copy. The array must outlive it, so callers pass
// named arrays.
std::string_view AsText(const std::array<uint8_t, 32>& a) {
  return {reinterpret_cast<const char*>(a.data()), a.size()};
}

// Replaces every header of that name (case-insensitive) with one value.
void SetHeader(platform::HttpHeaders& headers, std::string_view name, std::string value) {
  // Erasing first lets a request be signed again without leaving two values under one name.
  std::erase_if(headers, [&](const auto& h) {
    return h.first.size() == name.size() && ::strncasecmp(h.first.data(), name.data(), name.size()) == 0;
  });
  headers.emplace_back(std::string(name), std::move(value));
}

}  // namespace

std::string ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string sha256Hex(std::string_view data) {
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return Hex(md, len);
}

std::array<uint8_t, 32> hmacSHA256(std::string_view key, std::string_view data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const uint8_t*>(data.data()),
       data.size(), out.data(), &len);
  return out;
}

// Each HMAC result is the key of the next step: date, region, service, then a fixed ending. The
// key therefore fits only one day, region and service, and the same three must appear in the
// scope.
std::array<uint8_t, 32> getSignatureKey(std::string_view secret, std::string_view date_stamp,
                                        std::string_view region, std::string_view service) {
  const std::string seed = fmt::format("AWS4{}", secret);
  auto k_date = hmacSHA256(seed, date_stamp);
  auto k_region = hmacSHA256(AsText(k_date), region);
  auto k_service = hmacSHA256(AsText(k_region), service);
  return hmacSHA256(AsText(k_service), "aws4_request");
}

// For example 20231114T221320Z. The Z is literal text, so the civil time has to be UTC.
std::string AmzDate(platform::Time t) {
  const platform::CivilTime c = platform::ToCivil(t);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string DateStamp(platform::Time t) {
  const platform::CivilTime c = platform::ToCivil(t);
  return fmt::format("{:04}{:02}{:02}", c.year, c.month, c.day);
}

platform::Status signRequest(platform::HttpRequest& req, std::string_view body, std::string_view region,
                             const EnvFn& env) {
  // Read anew at each call, so changed values apply from the next request.
  Credentials creds{env("AWS_ACCESS_KEY_ID"), env("AWS_SECRET_ACCESS_KEY"), env("AWS_SESSION_TOKEN")};
  if (creds.AccessKeyID.empty() || creds.SecretAccessKey.empty()) {
    return platform::Fail("AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are required");
  }
  return SignRequestWith(req, body, region, creds, platform::Now());
}

platform::Status SignRequestWith(platform::HttpRequest& req, std::string_view body, std::string_view region,
                                 const Credentials& creds, platform::Time now) {
  if (creds.AccessKeyID.empty() || creds.SecretAccessKey.empty()) {
    return platform::Fail("AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are required");
  }
  // Both texts come from one instant; read separately, they could fall on different days around
  // midnight.
  const std::string amz_date = AmzDate(now);
  const std::string date_stamp = DateStamp(now);
  const bool with_token = !creds.SessionToken.empty();
  // These headers go in before the views below are taken, since changing the list could leave a
  // view dangling.
  SetHeader(req.headers, "X-Amz-Date", amz_date);
  if (with_token) SetHeader(req.headers, "X-Amz-Security-Token", creds.SessionToken);

  const std::string payload_hash = sha256Hex(body);
  const std::string_view content_type = platform::HeaderValue(req.headers, "Content-Type");
  const std::string_view host = platform::HeaderValue(req.headers, "Host");
  const std::string_view target = platform::HeaderValue(req.headers, "X-Amz-Target");

  // Every header line ends in a line feed, and the request format adds another, which makes the
  // blank line required before the signed names.
  std::string canonical_headers;
  std::string_view signed_headers;
  // Names must be in alphabetical order, and the same in both texts, so the token goes between
  // date and target.
  if (with_token) {
    canonical_headers = fmt::format("content-type:{}\nhost:{}\nx-amz-date:{}\nx-amz-security-token:{}\nx-amz-target:{}\n",
                                    content_type, host, amz_date, creds.SessionToken, target);
    signed_headers = "content-type;host;x-amz-date;x-amz-security-token;x-amz-target";
  } else {
    canonical_headers = fmt::format("content-type:{}\nhost:{}\nx-amz-date:{}\nx-amz-target:{}\n", content_type,
                                    host, amz_date, target);
    signed_headers = "content-type;host;x-amz-date;x-amz-target";
  }
  // The JSON protocol always posts to "/" without a query.
  const std::string canonical_request =
      fmt::format("{}\n/\n\n{}\n{}\n{}", req.method, canonical_headers, signed_headers, payload_hash);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", date_stamp, region, kSigningService);
  const std::string string_to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, scope, sha256Hex(canonical_request));
  const auto key = getSignatureKey(creds.SecretAccessKey, date_stamp, region, kSigningService);
  const auto sig = hmacSHA256(AsText(key), string_to_sign);
  // Added last: it carries the signature and is not itself signed.
  SetHeader(req.headers, "Authorization",
            fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", creds.AccessKeyID,
                        scope, signed_headers, Hex(sig.data(), sig.size())));
  return platform::Ok();
}

}  // namespace vembrio::plugins::cloudwatch
