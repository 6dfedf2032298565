// AWS Signature Version 4 ("AWS4-HMAC-SHA256") for the CloudWatch Logs JSON
// API: the four or five headers this poller signs, the basic ISO 8601 request
// time, the payload hash and the Authorization header that results.
//
// Credentials come from AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and the
// optional AWS_SESSION_TOKEN, read afresh at every signing and never kept, so
// rotated variables take effect at the next request. The secret is never
// written anywhere; only the derived signature leaves this file.
//
// Thread-safety: every function is free of shared state.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/http.hpp"
#include "agent/shared/platform/time.hpp"

namespace vembrio::plugins::cloudwatch {

inline constexpr std::string_view kSigningService = "logs";

struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;  // optional
};

// Reads a variable; "" when unset. Tests pass their own.
using EnvFn = std::function<std::string(const char* name)>;
std::string ProcessEnv(const char* name);

// Lower-case hexadecimal SHA-256 (64 characters).
std::string sha256Hex(std::string_view data);
// HMAC-SHA-256 of `data` under `key` (32 bytes).
std::array<uint8_t, 32> hmacSHA256(std::string_view key, std::string_view data);
// The scheme's signing key: HMAC chained over date, region, service and
// "aws4_request", starting from "AWS4" + secret.
std::array<uint8_t, 32> getSignatureKey(std::string_view secret, std::string_view date_stamp,
                                        std::string_view region, std::string_view service);

// "20240102T030405Z" and "20240102".
std::string AmzDate(platform::Time t);
std::string DateStamp(platform::Time t);

// Reads the credentials from `env` and signs with the current time. Fails
// with "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are required" and leaves
// the request untouched when either is missing. The request must carry
// Content-Type, Host and X-Amz-Target already.
platform::Status signRequest(platform::HttpRequest& req, std::string_view body, std::string_view region,
                             const EnvFn& env = ProcessEnv);

// The same with given credentials and time: adds X-Amz-Date, the session
// token header when there is one, and Authorization.
platform::Status SignRequestWith(platform::HttpRequest& req, std::string_view body, std::string_view region,
                                 const Credentials& creds, platform::Time now);

}  // namespace vembrio::plugins::cloudwatch
