/*
 * Pins down how a failed delivery is sorted into retry, key or permanent failures, and how long a
 * backend's requested wait comes out. Two helpers build errors shaped like those of an HTTP reply
 * and of a broken transfer, and tables of inputs feed them to the functions under test. Nothing
 * touches the network or the real clock, so each result depends on the row alone.
 */
#include "agent/shared/worker/delivery_failure.hpp"

#include <gtest/gtest.h>

#include "agent/shared/platform/http.hpp"
#include "agent/shared/queue/http_error.hpp"

namespace vembrio::worker {
namespace {

using namespace std::chrono_literals;

platform::Error HTTP(int status, platform::Duration retryAfter = {}) {
  return queue::HTTPError{status, "x", retryAfter}.AsError();
}

// The text serves as both message and detail, and the wrap then puts them one level below "request
// failed", so the classifier meets the transport error as a cause and not at the top.
platform::Error Transport(platform::HttpTransportError::Kind kind, const char* text) {
  return platform::Wrap("request failed", platform::Error::WithDetail(text, platform::HttpTransportError{kind, text}));
}

TEST(DeliveryFailure, OneClassifierForEveryFailure) {
  using K = platform::HttpTransportError;
  struct Case {
    const char* name;
    platform::Error err;
    FailureKind want;
  };
  // Two rows carry no HTTP status or transport detail: a plain error is expected to be transient,
  // while the EntriesRefused detail makes its error permanent.
  const Case cases[] = {
      {"503", HTTP(503), FailureKind::kTransient},
      {"500", HTTP(500), FailureKind::kTransient},
      {"429", HTTP(429, 10s), FailureKind::kTransient},
      {"408", HTTP(408), FailureKind::kTransient},
      {"400", HTTP(400), FailureKind::kPermanent},
      {"413", HTTP(413), FailureKind::kPermanent},
      {"404", HTTP(404), FailureKind::kPermanent},
      {"401", HTTP(401), FailureKind::kKeyRefused},
      {"403", HTTP(403), FailureKind::kKeyRefused},
      {"refused", Transport(K::kConnect, "Couldn't connect to server"), FailureKind::kTransient},
      {"unknown host", Transport(K::kConnect, "Could not resolve host: x"), FailureKind::kTransient},
      {"time-out", Transport(K::kTimeout, "Operation timed out"), FailureKind::kTransient},
      {"TLS", Transport(K::kTLS, "SSL certificate problem: self-signed certificate"), FailureKind::kTransient},
      {"empty reply", Transport(K::kOther, "Empty reply from server"), FailureKind::kTransient},
      {"reset", Transport(K::kOther, "Recv failure: Connection reset by peer"), FailureKind::kTransient},
      {"cut-off reply", Transport(K::kOther, "transfer closed with 40 bytes remaining"), FailureKind::kTransient},
      {"unreadable reply", platform::Error("failed to parse response: <html>"), FailureKind::kTransient},
      {"batch cannot be written",
       platform::Error::WithDetail("failed to build multipart body: entry 0: bad key id", EntriesRefused{}),
       FailureKind::kPermanent},
      {"wrapped 503", platform::Wrap("send failed", HTTP(503)), FailureKind::kTransient},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the trace names the row that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClassifyFailure(c.err), c.want) << c.err.Message();
  }
}

TEST(DeliveryFailure, RetryAfterInSecondsOrAsADate) {
  // A fixed time makes the date rows exact: 08:50:07 less 08:49:37 is 30s, while 08:49:00 lies 37s
  // back and gives zero.
  const platform::Time now = *platform::ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT");
  struct Case {
    const char* value;
    platform::Duration want;
  };
  const Case cases[] = {
      {"10", 10s},
      {" 120 ", 120s},
      {"Sun, 06 Nov 1994 08:50:07 GMT", 30s},
      {"Sunday, 06-Nov-94 08:49:47 GMT", 10s},
      {"Sun, 06 Nov 1994 08:49:00 GMT", {}},  // already past
      {"-5", {}},
      {"soon", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseRetryAfter(c.value, now), c.want);
  }
  EXPECT_EQ(RetryAfterOf(HTTP(429, 10s)), platform::Duration(10s));
  // A negative wait stored in the error must also come out as zero, as must an error with no HTTP
  // detail.
  EXPECT_EQ(RetryAfterOf(HTTP(503, -5s)), platform::Duration{});
  EXPECT_EQ(RetryAfterOf(platform::Error("request failed")), platform::Duration{});
}

TEST(DeliveryFailure, UnknownKeyRefusals) {
  EXPECT_TRUE(IsUnknownKeyRefusal("unknown key id \"key_1\""));
  // Matching has to ignore case and cannot depend on the word "id".
  EXPECT_TRUE(IsUnknownKeyRefusal("Unknown Key: k"));
  EXPECT_FALSE(IsUnknownKeyRefusal("payload is not JSON"));
}

}  // namespace
}  // namespace vembrio::worker
