/*
 * Checks the text and parsing of the HTTP error record and how both error records travel inside
 * platform errors. Table-driven cases feed statuses and Retry-After values through the same
 * functions the queue uses, then compare the resulting text and durations. The last test wraps
 * each record once more and looks it up again by type.
 */
#include "agent/shared/queue/http_error.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace vembrio::queue {
namespace {

using namespace std::chrono_literals;
using platform::Duration;

TEST(HTTPErrorTest, TextShowsRetryAfterOnlyWhenPositive) {
  struct Case {
    int status;
    const char* message;
    Duration retryAfter;
    const char* want;
  };
  // The suffix depends on RetryAfter being above zero, so both 0 and -5s give the short text. The
  // 90s row also pins the duration format: it prints as 1m30s, not 90s.
  const Case cases[] = {
      {503, "x", Duration{}, "HTTP 503: x"},
      {503, "x", 30s, "HTTP 503: x (retry after 30s)"},
      {429, "slow down", 90s, "HTTP 429: slow down (retry after 1m30s)"},
      {500, "y", -5s, "HTTP 500: y"},
  };
  for (const auto& c : cases) {
    HTTPError e{c.status, c.message, c.retryAfter};
    EXPECT_EQ(e.Error(), c.want);
    EXPECT_EQ(e.AsError().Message(), c.want);
  }
}

TEST(HTTPErrorTest, RetryAfterIsReadAsWholeSeconds) {
  struct Case {
    const char* header;
    Duration want;
  };
  // "+-5" needs its own check in the parser: once the plus is stripped, the number reader would
  // accept "-5". "1.5" and "5 " fail because reading stops before the end of the text. 9300000000
  // fits in 64 bits but exceeds 9223372036, the most whole seconds whose nanoseconds still fit.
  const Case cases[] = {
      {"120", 120s},
      {"0", Duration{}},
      {"+7", 7s},
      {"-5", -5s},
      {"Wed, 21 Oct 2015 07:28:00 GMT", Duration{}},
      {"soon", Duration{}},
      {"", Duration{}},
      {"1.5", Duration{}},
      {" 5", Duration{}},
      {"5 ", Duration{}},
      {"+-5", Duration{}},
      {"99999999999999999999", Duration{}},  // beyond 64 bits
      {"9300000000", Duration{}},            // seconds whose nanoseconds would wrap
  };
  for (const auto& c : cases) {
    platform::HttpResponse resp;
    resp.status = 503;
    // The lower-case name makes the case depend on a lookup of "Retry-After" that ignores case.
    resp.headers = {{"Content-Type", "text/plain"}, {"retry-after", c.header}};
    HTTPError e = NewHTTPErrorFromResponse(resp, "unavailable");
    EXPECT_EQ(e.StatusCode, 503) << c.header;
    EXPECT_EQ(e.Message, "unavailable");
    EXPECT_EQ(e.RetryAfter, c.want) << c.header;
  }
  platform::HttpResponse none;
  none.status = 400;
  EXPECT_EQ(NewHTTPErrorFromResponse(none, "bad").RetryAfter, Duration{});
  // -5 s is kept in the record but left out of the text.
  none.headers = {{"Retry-After", "-5"}};
  EXPECT_EQ(NewHTTPErrorFromResponse(none, "bad").Error(), "HTTP 400: bad");
}

TEST(HTTPErrorTest, RecordsAreFoundThroughWrappers) {
  HTTPError h{502, "bad gateway", 3s};
  platform::Error wrapped = platform::Wrap("failed to send batch", h.AsError());
  // The pointer is asserted first because the next line dereferences it.
  ASSERT_NE(wrapped.As<HTTPError>(), nullptr);
  EXPECT_EQ(wrapped.As<HTTPError>()->StatusCode, 502);
  EXPECT_EQ(wrapped.Message(), "failed to send batch: HTTP 502: bad gateway (retry after 3s)");

  RetryableError r{platform::Error("connection reset"), 2s, true};
  platform::Error re = platform::Wrap("send", r.AsError());
  EXPECT_EQ(re.Message(), "send: connection reset");
  ASSERT_NE(re.As<RetryableError>(), nullptr);
  EXPECT_TRUE(re.As<RetryableError>()->Temporary);
  EXPECT_EQ(RetryableError{}.Error(), "retryable error");
}

}  // namespace
}  // namespace vembrio::queue
