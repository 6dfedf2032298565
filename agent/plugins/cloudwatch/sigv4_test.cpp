/*
 * Checks the request signer against a second, independent computation of the same signature.
 * RefSha256Hex and RefHmac supply reference primitives; the first tests compare the signer's
 * digest, HMAC and key chain with them, and ExpectedAuthorization builds on them to predict a
 * whole Authorization header. Prepared hands the signing tests an unsigned request. Two of those
 * use fixed credentials and times, while the environment test goes through signRequest and the
 * real clock.
 */
#include "agent/plugins/cloudwatch/sigv4.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <map>

#include <fmt/format.h>

namespace vembrio::plugins::cloudwatch {
namespace {

using namespace std::chrono;

// Reference primitives through other OpenSSL entry points than the signer's
// (streamed digest, EVP_MAC), so a slip in one path cannot hide in both.
std::string RefHex(const unsigned char* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += fmt::format("{:02x}", p[i]);
  return s;
}

std::string RefSha256Hex(std::string_view data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  // Fed in two halves on purpose.
  EVP_DigestUpdate(ctx, data.data(), data.size() / 2);
  // The second call takes whatever the halving left over, so odd lengths lose nothing: the three
  // bytes of "abc" go in as one and then two.
  EVP_DigestUpdate(ctx, data.data() + data.size() / 2, data.size() - data.size() / 2);
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return RefHex(md, len);
}

std::string RefHmac(std::string_view key, std::string_view data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // A writable array, since the parameter constructor takes a non-const char pointer; the size of
  // 0 passed with it makes OpenSSL measure the text itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params);
  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  unsigned char out[64];
  size_t len = 0;
  EVP_MAC_final(ctx, out, &len, sizeof out);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string ToHex(std::string_view raw) { return RefHex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size()); }
std::string ToText(const std::array<uint8_t, 32>& a) { return std::string(reinterpret_cast<const char*>(a.data()), 32); }

// Builds a UTC time point, as sys_days counts from the Unix epoch without a time zone; ms lets a
// case sit inside a second.
platform::Time At(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  return platform::Time(sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms));
}

TEST(Sha256Hex, MatchesTheReferenceAndTheKnownEmptyDigest) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  for (std::string_view in : {"abc", "{\"logGroupName\":\"g\",\"startTime\":1,\"limit\":100}", "\x00\xff"}) {
    EXPECT_EQ(sha256Hex(in), RefSha256Hex(in)) << in;
    EXPECT_EQ(sha256Hex(in).size(), 64u);
  }
}

TEST(HmacSha256, MatchesTheReferenceForShortAndBlockSizedKeys) {
  const std::string long_key(100, 'k');  // longer than the 64-byte block: hashed first
  for (auto [key, data] : {std::pair<std::string_view, std::string_view>{"key", "data"}, {"", ""}, {long_key, "x"}}) {
    EXPECT_EQ(ToHex(ToText(hmacSHA256(key, data))), ToHex(RefHmac(key, data)));
  }
}

TEST(GetSignatureKey, IsTheFourStepChainFromAws4AndTheSecret) {
  // Each raw 32-byte result becomes the key of the next step; feeding its hexadecimal form onwards
  // would give another signature.
  std::string k = RefHmac("AWS4secretX", "20240229");
  k = RefHmac(k, "eu-west-1");
  k = RefHmac(k, "logs");
  k = RefHmac(k, "aws4_request");
  EXPECT_EQ(ToHex(ToText(getSignatureKey("secretX", "20240229", "eu-west-1", "logs"))), ToHex(k));
}

// Milliseconds are cut off, not rounded: 23:59:59.999 on 31 December stays 20231231T235959Z, while
// one millisecond past midnight already carries the new day in both texts.
TEST(RequestTime, BasicIso8601AndDateStampFollowTheUtcDay) {
  struct Case {
    platform::Time t;
    std::string amz, stamp;
  } cases[] = {
      {At(2024, 1, 2, 3, 4, 5, 999), "20240102T030405Z", "20240102"},
      {At(2023, 12, 31, 23, 59, 59, 999), "20231231T235959Z", "20231231"},
      {At(2024, 1, 1, 0, 0, 0, 1), "20240101T000000Z", "20240101"},  // just after midnight
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AmzDate(c.t), c.amz);
    EXPECT_EQ(DateStamp(c.t), c.stamp);
  }
}

// The headers stand out of alphabetical order here, Host after X-Amz-Target, while the expected
// signature lists them sorted, so signing them in the order given would fail the comparison.
platform::HttpRequest Prepared() {
  platform::HttpRequest r;
  r.method = "POST";
  r.url = "https://logs.eu-west-1.amazonaws.com/";
  r.headers = {{"Content-Type", "application/x-amz-json-1.1"},
               {"X-Amz-Target", "Logs_20140328.FilterLogEvents"},
               {"Host", "logs.eu-west-1.amazonaws.com"}};
  return r;
}

// The whole scheme written out by hand for this poller's fixed shape.
std::string ExpectedAuthorization(const Credentials& c, std::string_view body, std::string_view amz,
                                  std::string_view stamp, std::string_view region) {
  const bool tok = !c.SessionToken.empty();
  std::string canon_headers = "content-type:application/x-amz-json-1.1\nhost:logs.eu-west-1.amazonaws.com\nx-amz-date:" +
                              std::string(amz) + "\n";
  // The token sorts between date and target, so its place here and in signed_headers must agree
  // with the byte order of the lower-case names.
  if (tok) canon_headers += "x-amz-security-token:" + c.SessionToken + "\n";
  canon_headers += "x-amz-target:Logs_20140328.FilterLogEvents\n";
  const std::string signed_headers =
      tok ? "content-type;host;x-amz-date;x-amz-security-token;x-amz-target" : "content-type;host;x-amz-date;x-amz-target";
  // The empty third line is the absent query string. canon_headers already ends in a line feed, so
  // the one added after it makes the blank line that closes the header block.
  const std::string canon = "POST\n/\n\n" + canon_headers + "\n" + signed_headers + "\n" + RefSha256Hex(body);
  const std::string scope = std::string(stamp) + "/" + std::string(region) + "/logs/aws4_request";
  const std::string sts = "AWS4-HMAC-SHA256\n" + std::string(amz) + "\n" + scope + "\n" + RefSha256Hex(canon);
  std::string k = RefHmac("AWS4" + c.SecretAccessKey, stamp);
  k = RefHmac(k, region);
  k = RefHmac(k, "logs");
  k = RefHmac(k, "aws4_request");
  return "AWS4-HMAC-SHA256 Credential=" + c.AccessKeyID + "/" + scope + ", SignedHeaders=" + signed_headers +
         ", Signature=" + ToHex(RefHmac(k, sts));
}

TEST(SignRequest, AuthorizationMatchesTheHandBuiltSignature) {
  struct Case {
    const char* name;
    Credentials creds;
    platform::Time t;
    std::string amz, stamp;
  } cases[] = {
      {"no token", {"AKIDEXAMPLE1", "s3cr3t/with+chars", ""}, At(2024, 3, 5, 10, 20, 30), "20240305T102030Z", "20240305"},
      {"token", {"AKIDEXAMPLE2", "other", "tok/en=="}, At(2024, 3, 5, 10, 20, 30), "20240305T102030Z", "20240305"},
      {"after midnight", {"AKIDEXAMPLE1", "s", ""}, At(2024, 3, 6, 0, 0, 0, 5), "20240306T000000Z", "20240306"},
  };
  const std::string body = R"({"logGroupName":"/app/web","startTime":1709633730001,"limit":100})";
  // The secret with / and + and the token with / and = must go in unchanged: neither is
  // percent-encoded on the way into the key or the headers.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = Prepared();
    ASSERT_TRUE(SignRequestWith(req, body, "eu-west-1", c.creds, c.t));
    EXPECT_EQ(platform::HeaderValue(req.headers, "X-Amz-Date"), c.amz);
    EXPECT_EQ(platform::HeaderValue(req.headers, "X-Amz-Security-Token"), c.creds.SessionToken);
    // Three prepared headers plus date and Authorization make five; a session token adds the
    // sixth.
    EXPECT_EQ(req.headers.size(), c.creds.SessionToken.empty() ? 5u : 6u) << "token header only with a token";
    EXPECT_EQ(platform::HeaderValue(req.headers, "Authorization"),
              ExpectedAuthorization(c.creds, body, c.amz, c.stamp, "eu-west-1"));
  }
}

// 10 and 990 milliseconds fall into one second, so X-Amz-Date and thus the signature have to be
// equal.
TEST(SignRequest, SameSecondSameTimeAndSignature) {
  Credentials c{"AK", "SK", ""};
  auto a = Prepared(), b = Prepared();
  ASSERT_TRUE(SignRequestWith(a, "{}", "us-east-1", c, At(2024, 5, 1, 12, 0, 0, 10)));
  ASSERT_TRUE(SignRequestWith(b, "{}", "us-east-1", c, At(2024, 5, 1, 12, 0, 0, 990)));
  EXPECT_EQ(a.headers, b.headers);
}

TEST(SignRequest, ReadsTheEnvironmentEachTimeAndRefusesWithoutBothKeys) {
  struct Case {
    std::map<std::string, std::string> env;
    bool ok;
  } cases[] = {
      {{}, false},
      {{{"AWS_ACCESS_KEY_ID", "AK"}}, false},
      {{{"AWS_SECRET_ACCESS_KEY", "SK"}, {"AWS_SESSION_TOKEN", "T"}}, false},
      {{{"AWS_ACCESS_KEY_ID", "AK"}, {"AWS_SECRET_ACCESS_KEY", ""}}, false},
      {{{"AWS_ACCESS_KEY_ID", "AK"}, {"AWS_SECRET_ACCESS_KEY", "SK"}}, true},
      {{{"AWS_ACCESS_KEY_ID", "AK"}, {"AWS_SECRET_ACCESS_KEY", "SK"}, {"AWS_SESSION_TOKEN", "T"}}, true},
  };
  for (const auto& c : cases) {
    // Follows the EnvFn rule that an unset variable reads as "", which is why an unset key and one
    // set to "" are refused alike.
    auto env = [&](const char* n) {
      auto it = c.env.find(n);
      return it == c.env.end() ? std::string() : it->second;
    };
    auto req = Prepared();
    const auto before = req.headers;
    auto st = signRequest(req, "{}", "eu-west-1", env);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().Message(), "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are required");
      EXPECT_EQ(req.headers, before) << "a refused request is left unchanged";
    } else {
      // signRequest uses the real clock here, so the full header can't be predicted and only its
      // start is compared.
      EXPECT_TRUE(platform::HeaderValue(req.headers, "Authorization").starts_with("AWS4-HMAC-SHA256 Credential=AK/"));
      // A match can't arise by chance: the signature is lower-case hexadecimal, and no other part
      // of the header holds these two capitals in a row.
      EXPECT_EQ(platform::HeaderValue(req.headers, "Authorization").find("SK"), std::string_view::npos)
          << "the secret never appears in a header";
    }
  }
}

}  // namespace
}  // namespace vembrio::plugins::cloudwatch
