/*
 * Pins down how ClassifyFailure, Judged, RetryAfterOf, ParseRetryAfter and IsUnknownKeyRefusal
 * behave, without a network or a real clock. Two small builders make the errors: one from an HTTP
 * status, one from a transport failure wrapped as the sender wraps it. The tests then run tables
 * of inputs through the functions and read judgements back with worker::FailureOf, which is how
 * the class and the wait reach the worker. No state is shared between tests, so they can run in
 * any order.
 */
#include "agent/shared/backend/delivery_failure.hpp"

#include <gtest/gtest.h>

#include "agent/shared/platform/http.hpp"
#include "agent/shared/queue/http_error.hpp"

namespace vembrio::backend {
namespace {

using namespace std::chrono_literals;

// The reply text is the same for every status, so a class can only come from the number.
platform::Error HTTP(int status, platform::Duration retryAfter = {}) {
  return queue::HTTPError{status, "x", retryAfter}.AsError();
}

// ClassifyFailure has no branch for the transport detail. These errors reach its final return, so
// the kind and the text must not change the result.
platform::Error Transport(platform::HttpTransportError::Kind kind, const char* text) {
  return platform::Wrap("request failed", platform::Error::WithDetail(text, platform::HttpTransportError{kind, text}));
}

TEST(DeliveryFailure, OneClassifierForEveryFailure) {
  using K = platform::HttpTransportError;
  struct Case {
    const char* name;
    platform::Error err;
    worker::FailureClass want;
  };
  // The rows cover each branch: key refusals, retryable and other statuses, EntriesRefused, and
  // errors with no detail at all. The wrapped 503 checks that the status is still found below an
  // outer error.
  const Case cases[] = {
      {"503", HTTP(503), worker::FailureClass::kTransient},
      {"500", HTTP(500), worker::FailureClass::kTransient},
      {"429", HTTP(429, 10s), worker::FailureClass::kTransient},
      {"408", HTTP(408), worker::FailureClass::kTransient},
      {"400", HTTP(400), worker::FailureClass::kPermanent},
      {"413", HTTP(413), worker::FailureClass::kPermanent},
      {"404", HTTP(404), worker::FailureClass::kPermanent},
      {"401", HTTP(401), worker::FailureClass::kKeyRefused},
      {"403", HTTP(403), worker::FailureClass::kKeyRefused},
      {"refused", Transport(K::kConnect, "Couldn't connect to server"), worker::FailureClass::kTransient},
      {"unknown host", Transport(K::kConnect, "Could not resolve host: x"), worker::FailureClass::kTransient},
      {"time-out", Transport(K::kTimeout, "Operation timed out"), worker::FailureClass::kTransient},
      {"TLS", Transport(K::kTLS, "SSL certificate problem: self-signed certificate"), worker::FailureClass::kTransient},
      {"empty reply", Transport(K::kOther, "Empty reply from server"), worker::FailureClass::kTransient},
      {"reset", Transport(K::kOther, "Recv failure: Connection reset by peer"), worker::FailureClass::kTransient},
      {"cut-off reply", Transport(K::kOther, "transfer closed with 40 bytes remaining"), worker::FailureClass::kTransient},
      {"unreadable reply", platform::Error("failed to parse response: <html>"), worker::FailureClass::kTransient},
      {"batch cannot be written",
       platform::Error::WithDetail("failed to build multipart body: entry 0: bad key id", EntriesRefused{}),
       worker::FailureClass::kPermanent},
      {"wrapped 503", platform::Wrap("send failed", HTTP(503)), worker::FailureClass::kTransient},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClassifyFailure(c.err), c.want) << c.err.Message();
  }
}

TEST(DeliveryFailure, RetryAfterInSecondsOrAsADate) {
  // A fixed present makes the date rows exact: 08:50:07 is 30 s after 08:49:37. Dereferencing the
  // result relies on this date being parseable.
  const platform::Time now = *platform::ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT");
  struct Case {
    const char* value;
    platform::Duration want;
  };
  // " 120 " needs the trimming of blanks. "-5" yields no positive number of seconds and is no date
  // either, so it ends as zero.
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
  // A negative wait is reported as zero, so callers need only test for a value above zero.
  EXPECT_EQ(RetryAfterOf(HTTP(503, -5s)), platform::Duration{});
  EXPECT_EQ(RetryAfterOf(platform::Error("request failed")), platform::Duration{});
}

TEST(DeliveryFailure, JudgedKeepsTextAndChainAndCarriesClassAndWait) {
  const platform::Error raw = HTTP(429, 10s);
  const platform::Error judged = Judged(raw);
  EXPECT_EQ(judged.Message(), raw.Message());
  // The raw error stays in the chain as the cause, which is why both Is and As still find it.
  EXPECT_TRUE(judged.Is(raw));
  ASSERT_NE(judged.As<queue::HTTPError>(), nullptr);
  EXPECT_EQ(worker::FailureOf(judged).Class, worker::FailureClass::kTransient);
  EXPECT_EQ(worker::FailureOf(judged).RetryAfter, platform::Duration(10s));
  EXPECT_EQ(worker::FailureOf(Judged(HTTP(400))).Class, worker::FailureClass::kPermanent);
  EXPECT_EQ(worker::FailureOf(Judged(HTTP(403))).Class, worker::FailureClass::kKeyRefused);
  // Judged once: a second pass changes nothing.
  EXPECT_TRUE(Judged(judged).Is(judged));
  // An error nobody judged is transient to the worker.
  EXPECT_EQ(worker::FailureOf(HTTP(400)).Class, worker::FailureClass::kTransient);
}

TEST(DeliveryFailure, UnknownKeyRefusals) {
  // The phrase is searched for anywhere in the lower-cased reason, so capitals and trailing text
  // make no difference.
  EXPECT_TRUE(IsUnknownKeyRefusal("unknown key id \"key_1\""));
  EXPECT_TRUE(IsUnknownKeyRefusal("Unknown Key: k"));
  EXPECT_FALSE(IsUnknownKeyRefusal("payload is not JSON"));
}

}  // namespace
}  // namespace vembrio::backend
