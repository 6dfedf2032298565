/*
 * Drives the batch sender from envelopes to outcome: a list is turned into a multipart body,
 * posted over HTTP to a local server, and the reply comes back as a record, an error or another
 * attempt. SenderTest starts a new backend for each test and builds configurations with short
 * retry waits, while FixedReply takes the backend's place where an exact status, body or header is
 * needed. Failures are set up before a send, and the request counts read after it show whether the
 * sender tried again. A test that swaps log_ must do so before it calls Config, because Config
 * copies the pointer into the settings. Pure helpers are checked from tables without a server.
 */
#include "agent/shared/backend/multipart_sender.hpp"
#include "agent/shared/backend/delivery_failure.hpp"

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/shared/platform/http.hpp"
#include "agent/shared/platform/json.hpp"
#include "agent/shared/queue/http_error.hpp"
#include "agent/shared/worker/capture_logger.hpp"
#include "tests/backend/backend.hpp"
#include "tests/support/result_case.hpp"

namespace vembrio::backend {
namespace {

using models::LogEnvelope;
using platform::Duration;
using worker::testing::CaptureLogger;
using namespace std::chrono_literals;

// Given both to the backend and to the senders built from Config, so the two sides agree on the
// key.
constexpr const char* kKey = "test-api-key";

// The parse result is dereferenced without a check, so pass only valid RFC 3339 text.
platform::Time At(std::string_view rfc3339) { return *platform::ParseRFC3339(rfc3339); }

// The defaults fill in a key id and a twelve-byte nonce, so a part made from them carries both
// optional headers. Pass an empty string and an empty vector to have those headers left out.
LogEnvelope Envelope(std::string payload, int64_t entryType = 1, int64_t payloadType = 1,
                     platform::Time t = At("2024-03-01T12:00:00Z"), std::string keyID = "k1",
                     std::vector<uint8_t> nonce = std::vector<uint8_t>(12, 7)) {
  LogEnvelope e;
  e.Timestamp = t;
  e.EntryType = entryType;
  e.PayloadType = payloadType;
  e.Payload.assign(payload.begin(), payload.end());
  e.Nonce = std::move(nonce);
  e.KeyID = std::move(keyID);
  return e;
}

class SenderTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes the test framework skip the test body, so tests can use backend_
  // without checking that it started.
  void SetUp() override {
    testbackend::Options o;
    o.ack_only = true;
    o.api_key = kKey;
    backend_ = std::make_unique<testbackend::TestBackend>(o);
    ASSERT_TRUE(backend_->Start());
  }

  // An empty url selects the fixture's own backend. MaxRetries is left at the sender's default of
  // 3, which the "max retries (3)" text in ReplyDecoding depends on.
  MultipartSenderConfig Config(std::string url = "") {
    MultipartSenderConfig c;
    c.IngestURL = url.empty() ? backend_->BaseURL() + "/v1/ingest" : url;
    c.APIKey = kKey;
    c.HTTPClient = client_;
    c.RetryDelay = 5ms;
    c.Logger = log_;
    return c;
  }

  // Sends one small envelope through a new sender of `cfg`.
  auto SendOne(const MultipartSenderConfig& cfg) {
    // The sender and the batch both end with this call, so its counters and the corrected
    // envelopes are lost. Use it where the result alone matters.
    auto sender = NewMultipartSender(cfg);
    std::vector<LogEnvelope> batch = {Envelope("x")};
    return sender->SendBatch(platform::Context::Background(), batch);
  }

  std::shared_ptr<platform::HttpClient> client_ = std::make_shared<platform::HttpClient>();
  std::shared_ptr<CaptureLogger> log_ = std::make_shared<CaptureLogger>();
  std::unique_ptr<testbackend::TestBackend> backend_;
};

// The document is checked byte for byte against one written out by hand.
TEST(MultipartBody, BytesOnTheWire) {
  // The first envelope sets every optional field and a fractional second. The second has no
  // payload, key id or nonce, which shows that the key and nonce headers are dropped rather than
  // sent empty.
  std::vector<LogEnvelope> batch = {
      Envelope("abc", 3, 2, At("2024-03-01T12:00:00.5Z"), "key-1", {1, 2, 3}),
      Envelope("", 1, 1, At("2024-03-01T12:00:07Z"), "", {}),
  };
  auto body = buildMultipartBody(batch);
  ASSERT_TRUE(body);
  const std::string prefix = "multipart/mixed; boundary=";
  ASSERT_TRUE(body->ContentType.starts_with(prefix));
  const std::string b = body->ContentType.substr(prefix.size());
  // Sixty lowercase hex digits spell 30 bytes. The boundary differs from call to call, so the
  // expected text below is built around the one just read.
  ASSERT_EQ(b.size(), 60u);
  EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The headers stand in sorted order, and the nonce bytes 1, 2, 3 become AQID in Base64. The line
  // break before a later delimiter belongs to the delimiter and not to the payload, which is why
  // the empty second payload still leaves two line breaks in a row after its last header.
  const std::string want = "--" + b + "\r\n" +
                           "Content-Type: application/octet-stream\r\n"
                           "X-Vb-Entry-Type: 3\r\n"
                           "X-Vb-Key-Id: key-1\r\n"
                           "X-Vb-Nonce: AQID\r\n"
                           "X-Vb-Payload-Type: 2\r\n"
                           "X-Vb-Timestamp: 2024-03-01T12:00:00.5Z\r\n"
                           "\r\n"
                           "abc"
                           "\r\n--" + b + "\r\n" +
                           "Content-Type: application/octet-stream\r\n"
                           "X-Vb-Entry-Type: 1\r\n"
                           "X-Vb-Payload-Type: 1\r\n"
                           "X-Vb-Timestamp: 2024-03-01T12:00:07Z\r\n"
                           "\r\n"
                           "\r\n--" + b + "--\r\n";
  EXPECT_EQ(body->Body, want);

  auto again = buildMultipartBody(batch);
  ASSERT_TRUE(again);
  EXPECT_NE(again->ContentType, body->ContentType) << "boundary must be fresh per body";
}

TEST(MultipartBody, KeyIDWithLineBreakIsRefused) {
  // A line break inside a header value would end that header and begin a new one, here X-Evil. One
  // such key id fails the whole body, and the index in the message counts from zero, so the second
  // envelope is entry 1.
  std::vector<LogEnvelope> batch = {Envelope("x"), Envelope("y", 1, 1, At("2024-03-01T12:00:00Z"), "a\r\nX-Evil: 1")};
  auto body = buildMultipartBody(batch);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().Message(), "entry 1: failed to create MIME part: key id holds a line break");
}

// The backend reads the parts back with the canonical names in sorted order,
// and the sender's corrections land in the caller's envelopes.
TEST_F(SenderTest, BackendReadsEveryPart) {
  // Holds the envelope as it was before sending next to what the backend should read for it.
  struct Case {
    LogEnvelope env;
    std::vector<std::string> names;
    std::string entryType, payloadType, timestamp;  // timestamp "" = the send time
  };
  const std::vector<std::string> all = {"Content-Type", "X-Vb-Entry-Type", "X-Vb-Key-Id", "X-Vb-Nonce",
                                        "X-Vb-Payload-Type", "X-Vb-Timestamp"};
  const std::vector<std::string> bare = {"Content-Type", "X-Vb-Entry-Type", "X-Vb-Payload-Type", "X-Vb-Timestamp"};
  // The second row shows the change to UTC: 12:00 at +02:00 goes out as 10:00Z. The last row
  // leaves both types and the time at zero, and expects types of 1 and the moment of sending.
  std::vector<Case> cases = {
      {Envelope("half", 3, 2, At("2024-03-01T12:00:00.5Z")), all, "3", "2", "2024-03-01T12:00:00.5Z"},
      {Envelope("whole", 5, 1, At("2024-03-01T12:00:00+02:00")), all, "5", "1", "2024-03-01T10:00:00Z"},
      {Envelope("nanos", 2, 1, At("2024-03-01T12:00:00.000000001Z")), all, "2", "1",
       "2024-03-01T12:00:00.000000001Z"},
      {Envelope("zeros", 0, 0, platform::Time{}, "", {}), bare, "1", "1", ""},
  };
  // The sender changes the envelopes it is given, so it gets copies and the originals in cases
  // stay as they were for the comparisons.
  std::vector<LogEnvelope> batch;
  for (const auto& c : cases) batch.push_back(c.env);

  auto sender = NewMultipartSender(Config());
  // The two readings enclose the send, which gives a range for the timestamp that the sender fills
  // in itself.
  const auto before = platform::Now();
  auto r = sender->SendBatch(platform::Context::Background(), batch);
  const auto after = platform::Now();
  ASSERT_TRUE(r) << r.error().Message();
  // The outer result tells whether the send worked, and the inner optional whether the reply held
  // a readable record.
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->Data->Total, 4);

  auto parts = backend_->LastIngest();
  ASSERT_EQ(parts.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<std::string> names;
    for (const auto& [k, v] : parts[i].headers) names.push_back(k);
    // Comparing whole lists checks the order of the headers and the absence of extra ones as well
    // as their presence.
    EXPECT_EQ(names, cases[i].names);
    auto h = [&](std::string_view n) { return std::string(platform::HeaderValue(parts[i].headers, n)); };
    EXPECT_EQ(h("Content-Type"), "application/octet-stream");
    EXPECT_EQ(h("X-Vb-Entry-Type"), cases[i].entryType);
    EXPECT_EQ(h("X-Vb-Payload-Type"), cases[i].payloadType);
    // The backend reports the size of a payload, so lengths are compared here and not contents.
    EXPECT_EQ(parts[i].payload_bytes, cases[i].env.Payload.size());
    EXPECT_TRUE(parts[i].error.empty()) << parts[i].error;
    if (cases[i].timestamp.empty()) {
      EXPECT_TRUE(h("X-Vb-Timestamp").ends_with("Z"));
      EXPECT_GE(batch[i].Timestamp, before);
      EXPECT_LE(batch[i].Timestamp, after);
      // The header must match the time written back to the caller's envelope, so one reading of
      // the clock has to serve for both.
      EXPECT_EQ(h("X-Vb-Timestamp"), platform::FormatRFC3339Nano(batch[i].Timestamp));
    } else {
      EXPECT_EQ(h("X-Vb-Timestamp"), cases[i].timestamp);
    }
    // A part with the full set of six names carries a key id and a nonce; the bare part has four
    // names and neither value to compare.
    if (names.size() == all.size()) {
      EXPECT_EQ(h("X-Vb-Key-Id"), "k1");
      EXPECT_EQ(h("X-Vb-Nonce"), platform::Base64Encode(cases[i].env.Nonce));
    }
  }
  // The corrections are made in the caller's list, so a re-queued batch keeps them.
  EXPECT_EQ(batch[3].EntryType, 1);
  EXPECT_EQ(batch[3].PayloadType, 1);
}

// An empty list is an error and not a silent success, and it is refused before anything goes over
// the network.
TEST_F(SenderTest, EmptyBatchMakesNoRequest) {
  auto sender = NewMultipartSender(Config());
  std::vector<LogEnvelope> none;
  auto r = sender->SendBatch(platform::Context::Background(), none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "cannot send empty batch");
  EXPECT_EQ(backend_->GetStats().requests, 0);
}

// Retryable statuses are tried again with doubling waits; others end the
// batch at once; the last HTTP error comes back unchanged.
TEST_F(SenderTest, RetriesByStatus) {
  // failures is how many requests the backend is told to fail, and requests is how many it should
  // see in total. With 2 failures and 3 retries allowed, the third request succeeds, so the total
  // is 3.
  struct Case {
    int status;
    int64_t failures;
    int maxRetries;
    bool ok;
    int64_t requests;
  };
  const Case cases[] = {
      {503, 2, 3, true, 3},   // two failures, then delivered
      {503, 10, 2, false, 3}, // 1 + MaxRetries requests, then the HTTPError itself
      {429, 1, 3, true, 2},
      {408, 1, 3, true, 2},
      {500, 1, 3, true, 2},
      {400, 5, 3, false, 1},  // not retried
      {401, 5, 3, false, 1},
      {413, 5, 3, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Clears the counts of the previous case; the request total below would otherwise include
    // them.
    backend_->Reset();
    backend_->FailNext(c.status, c.failures);
    auto cfg = Config();
    cfg.MaxRetries = c.maxRetries;
    cfg.RetryDelay = 10ms;
    auto sender = NewMultipartSender(cfg);
    std::vector<LogEnvelope> batch = {Envelope("x")};
    const auto start = std::chrono::steady_clock::now();
    auto r = sender->SendBatch(platform::Context::Background(), batch);
    // With three requests the lower bound is 10 ms * (4 - 1) = 30 ms, the sum of waits of 10 and
    // 20 ms. With a single request it is 0, as there is no wait. No upper bound is checked, so a
    // slow machine does not fail the test.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(backend_->GetStats().requests, c.requests);
    // Waits of 10, 20, 40 ms ... between the attempts: at least their sum passed.
    EXPECT_GE(elapsed, 10ms * ((1 << (c.requests - 1)) - 1));
    // Both counters go by calls to SendBatch and not by HTTP requests: three attempts still count
    // as one request and at most one error.
    EXPECT_EQ(sender->RequestCount(), 1u);
    EXPECT_EQ(sender->ErrorCount(), c.ok ? 0u : 1u);
    if (!c.ok) {
      const auto* he = r.error().As<queue::HTTPError>();
      ASSERT_NE(he, nullptr) << r.error().Message();
      EXPECT_EQ(he->StatusCode, c.status);
      EXPECT_EQ(r.error().Message(),
                fmt::format("HTTP {}: injected_failure - injected failure with status {}", c.status, c.status));
    }
  }
}

TEST_F(SenderTest, RefusedConnectionExhaustsRetries) {
  // The address is taken while the backend still runs; after Stop it names a port where nothing
  // answers.
  auto url = backend_->BaseURL() + "/v1/ingest";
  backend_->Stop();
  auto cfg = Config(url);
  cfg.MaxRetries = 2;
  cfg.RetryDelay = 1ms;
  auto r = SendOne(cfg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("max retries (2) exceeded: request failed: Post \""))
      << r.error().Message();
  // The outer error says that the retries ran out, and its cause is the last failure. That cause
  // still counts as retryable, so it was the limit that ended the attempts.
  EXPECT_TRUE(isRetryableError(*r.error().Cause()));
}

TEST_F(SenderTest, CancelledContextStopsRetrying) {
  backend_->FailNext(503, -1);
  auto cfg = Config();
  // A hundred retries with waits that double from 20 ms would run far beyond the test, so the send
  // can return soon only if the cancel reaches it.
  cfg.MaxRetries = 100;
  cfg.RetryDelay = 20ms;
  auto sender = NewMultipartSender(cfg);
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  // Waiting for two injected failures makes sure that the retry loop is under way before the
  // cancel. The thread is declared after the things it refers to, so it is joined before they are
  // destroyed.
  std::jthread canceller([&] {
    worker::testing::WaitUntil([&] { return backend_->GetStats().injected_failures >= 2; });
    cancel();
  });
  std::vector<LogEnvelope> batch = {Envelope("x")};
  auto r = sender->SendBatch(ctx, batch);
  ASSERT_FALSE(r);
  // Cut off either while waiting (the context's own error) or mid-request.
  const auto* te = r.error().As<platform::HttpTransportError>();
  EXPECT_TRUE(r.error().Is(platform::ErrCanceled()) || (te && te->kind == platform::HttpTransportError::kCanceled))
      << r.error().Message();
  // A cancelled send must not look retryable, or a caller going by this judgement would start
  // again what was just stopped.
  EXPECT_FALSE(isRetryableError(r.error()));
}

// A stand-in backend that answers every ingest with a fixed reply.
class FixedReply {
 public:
  // The handler runs on the server's side for as long as the server lives, so it holds its own
  // copies of the reply and a shared pointer to the counter instead of a pointer to this object.
  // EXPECT is used because ASSERT does not compile in a constructor.
  FixedReply(int status, std::string body, platform::HttpHeaders headers = {}) {
    server_.Post("/v1/ingest", [=, hits = hits_](const platform::HttpServerRequest&, platform::HttpServerResponse& resp) {
      ++*hits;
      resp.status = status;
      for (const auto& [k, v] : headers) resp.Set(k, v);
      resp.SetBody(body, "application/json");
    });
    EXPECT_TRUE(server_.Start());
  }
  std::string URL() const { return "http://" + server_.Address() + "/v1/ingest"; }
  int Hits() const { return hits_->load(); }

 private:
  // Atomic because the handler adds to it while the test reads it, possibly on another thread.
  std::shared_ptr<std::atomic<int>> hits_ = std::make_shared<std::atomic<int>>(0);
  // Port 0 lets the system pick a free one, so the URL can be built only once the server has
  // started.
  platform::HttpServer server_{platform::HttpServerOptions{.address = "127.0.0.1:0"}};
};

TEST_F(SenderTest, ReplyDecoding) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;  // "" = success
    int64_t total;      // -1 = success without a reply record
    bool warns = false;
  };
  // Twice the 1 MiB limit, so the padded reply is cut inside its string and no longer parses, even
  // though its total of 1 comes before the cut.
  const std::string twoMiB(2 << 20, 'x');
  const Case cases[] = {
      {"batch reply", 200,
       R"({"status":"success","data":{"success":true,"total":3,"succeeded":2,"failed":1,"failures":[{"index":1,"error":"bad"}]}})",
       "", 3},
      // Both records name their object "data", so a single-entry reply reads as a batch.
      {"single reply", 202, R"({"status":"ok","data":{"success":true,"entry_id":"e1"}})", "", 0},
      {"2xx without record", 200, "not json", "", -1, true},
      {"2xx cut at 1 MiB", 200, R"({"data":{"total":1},"pad":")" + twoMiB + "\"}", "", -1, true},
      // Not a refusal of the entries: tried again like any transient fault.
      {"3xx without record", 304, "", "max retries (3) exceeded: failed to parse response: ", 0},
      {"error record", 400, R"({"status":"error","error":{"code":"bad_request","message":"nope"}})",
       "HTTP 400: bad_request - nope", 0},
      {"error without record", 403, "<html>", "HTTP 403: failed to parse error response", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedReply stub(c.status, c.body);
    // A fresh logger keeps a warning from an earlier case from being found again, and it must be
    // in place before Config copies it.
    log_ = std::make_shared<CaptureLogger>();
    auto cfg = Config(stub.URL());
    auto r = SendOne(cfg);
    // Cases that expect an error end here, as there is no reply record to look at; the total in
    // their rows is not used.
    if (!testsupport::ValueOrFailure(r, c.error)) continue;
    EXPECT_EQ(log_->Has("WARN [SENDER] Batch accepted with status"), c.warns);
    if (c.total < 0) {
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_TRUE(r->has_value() && (*r)->Data);
      EXPECT_EQ((*r)->Data->Total, c.total);
    }
  }
}

// A reply that says when to come back ends the batch at once (the worker
// waits it out); seconds and an HTTP date both count.
TEST_F(SenderTest, RetryAfterEndsTheBatchAtOnce) {
  char date[64];
  // The date lies 3600 s ahead but the table asks for at least 3500 s, because time passes between
  // writing the date and reading it and the date holds whole seconds only.
  const std::time_t inAnHour = std::time(nullptr) + 3600;
  std::tm tm{};
  gmtime_r(&inAnHour, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  struct Case {
    std::string value;
    platform::Duration least;
    std::string text;  // "" = not checked
  };
  const Case cases[] = {
      {"30", 30s, "HTTP 503: busy - later (retry after 30s)"},
      {date, 3500s, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    FixedReply stub(503, R"({"error":{"code":"busy","message":"later"}})", {{"Retry-After", c.value}});
    auto cfg = Config(stub.URL());
    // Three retries are allowed and the wait is short, so a single hit shows that the Retry-After
    // header ended the batch and not a spent limit.
    cfg.MaxRetries = 3;
    cfg.RetryDelay = 1ms;
    auto r = SendOne(cfg);
    ASSERT_FALSE(r);
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Message(), c.text);
    }
    EXPECT_GE(RetryAfterOf(r.error()), c.least);
    // What the worker reads: the sender's judgement, wait included.
    EXPECT_EQ(worker::FailureOf(r.error()).Class, worker::FailureClass::kTransient);
    EXPECT_GE(worker::FailureOf(r.error()).RetryAfter, c.least);
    EXPECT_EQ(stub.Hits(), 1);
  }
}

// Each failed request is reported as it fails, judged as the final error
// is, so the worker learns of an outage before the retries run out.
TEST_F(SenderTest, FailedRequestsAreReportedAsTheyHappen) {
  using worker::FailureClass;
  // reports is also the number of requests expected, since each failed one is reported once. With
  // MaxRetries 2, a plain 503 gives 1 + 2 = 3, while a named wait or a refusal stops after 1.
  struct Case {
    std::string name;
    int status;
    platform::HttpHeaders headers;
    FailureClass want;
    int reports;  // MaxRetries is 2
    platform::Duration retryAfter;
  };
  const Case cases[] = {
      {"503 is retried", 503, {}, FailureClass::kTransient, 3, {}},
      {"429 names its wait", 429, {{"Retry-After", "30"}}, FailureClass::kTransient, 1, 30s},
      {"400 refuses the entries", 400, {}, FailureClass::kPermanent, 1, {}},
      {"401 refuses the key", 401, {}, FailureClass::kKeyRefused, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedReply stub(c.status, R"({"error":{"code":"x","message":"y"}})", c.headers);
    auto cfg = Config(stub.URL());
    cfg.MaxRetries = 2;
    cfg.RetryDelay = 1ms;
    auto sender = NewMultipartSender(cfg);
    std::vector<LogEnvelope> batch = {Envelope("x")};
    std::vector<platform::Error> reported;
    // The callback gets errors while the call is still running; the returned error is checked
    // separately below and must fall in the same class.
    auto r = sender->SendBatchReporting(platform::Context::Background(), batch,
                                        [&](const platform::Error& e) { reported.push_back(e); });
    ASSERT_FALSE(r);
    EXPECT_EQ(static_cast<int>(reported.size()), c.reports);
    EXPECT_EQ(stub.Hits(), c.reports);
    for (const auto& e : reported) EXPECT_EQ(worker::FailureOf(e).Class, c.want) << e.Message();
    EXPECT_EQ(worker::FailureOf(r.error()).Class, c.want);
    // Without a Retry-After header the expected wait is zero, so the sender's own retry delay must
    // not show up here.
    EXPECT_EQ(worker::FailureOf(r.error()).RetryAfter, c.retryAfter);
    // The judgement adds nothing to the text and keeps the reply's record.
    ASSERT_NE(r.error().As<queue::HTTPError>(), nullptr);
    EXPECT_TRUE(r.error().Message().starts_with(fmt::format("HTTP {}: x - y", c.status))) << r.error().Message();
  }
}

TEST_F(SenderTest, UnreachableBackendIsReportedAtTheFirstFailedRequest) {
  auto url = backend_->BaseURL() + "/v1/ingest";
  backend_->Stop();
  auto cfg = Config(url);
  cfg.MaxRetries = 5;
  cfg.RetryDelay = std::chrono::hours(1);  // the sender's own retries would take hours
  auto sender = NewMultipartSender(cfg);
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  std::vector<platform::Error> reported;
  // The callback adds to the list on the sending thread while the test polls it from this one, so
  // both take the lock.
  std::mutex mu;
  // The send gets a thread of its own because it goes into an hour's wait after the first failure
  // and returns only when cancelled.
  std::jthread send([&] {
    std::vector<LogEnvelope> batch = {Envelope("x")};
    (void)sender->SendBatchReporting(ctx, batch, [&](const platform::Error& e) {
      std::lock_guard lock(mu);
      reported.push_back(e);
    });
  });
  ASSERT_TRUE(worker::testing::WaitUntil([&] {
    std::lock_guard lock(mu);
    return !reported.empty();
  }));
  cancel();
  // Once the thread has ended no further report can arrive, which is what makes the exact count
  // below meaningful.
  send.join();
  std::lock_guard lock(mu);
  ASSERT_EQ(reported.size(), 1u);  // the cancelled wait is not reported
  EXPECT_TRUE(reported[0].Message().starts_with("request failed: ")) << reported[0].Message();
  EXPECT_EQ(worker::FailureOf(reported[0]).Class, worker::FailureClass::kTransient);
}

TEST(Sender, PartRefusalNamesAnUnknownKeyBySentinel) {
  // An empty configuration is enough, since PartRefusal judges the text it is given and needs no
  // backend.
  auto sender = NewMultipartSender({});
  // The phrase is found whatever its letter case and whatever follows it. Other text gives an
  // error with the same message but without the sentinel.
  EXPECT_TRUE(sender->PartRefusal("unknown key id \"key_1\"").Is(worker::ErrUnknownKey()));
  EXPECT_TRUE(sender->PartRefusal("Unknown Key: k").Is(worker::ErrUnknownKey()));
  EXPECT_FALSE(sender->PartRefusal("payload is not JSON").Is(worker::ErrUnknownKey()));
  EXPECT_EQ(sender->PartRefusal("payload is not JSON").Message(), "payload is not JSON");
  // A sender that does not know the backend's words reads none as a key refusal.
  struct Plain : worker::BatchSender {
    platform::Result<std::optional<models::BatchIngestResponse>> SendBatch(const platform::Context&,
                                                                           std::vector<LogEnvelope>&) override {
      return std::nullopt;
    }
  } plain;
  EXPECT_FALSE(plain.PartRefusal("unknown key id \"key_1\"").Is(worker::ErrUnknownKey()));
}

TEST_F(SenderTest, RateLimitWarning) {
  struct Case {
    std::string remaining;
    bool warns;
  };
  // With a limit of 100, a remainder of 9 warns and 10 does not, so the warning starts below a
  // tenth. A remainder that is not a number gives no warning, yet the limit and the reset time
  // from the same reply are still kept.
  const Case cases[] = {{"9", true}, {"10", false}, {"x", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remaining);
    FixedReply stub(200, R"({"data":{"total":1}})",
                    {{"X-RateLimit-Limit", "100"}, {"X-RateLimit-Remaining", c.remaining}, {"X-RateLimit-Reset", "1700000000"}});
    log_ = std::make_shared<CaptureLogger>();
    auto sender = NewMultipartSender(Config(stub.URL()));
    std::vector<LogEnvelope> batch = {Envelope("x")};
    ASSERT_TRUE(sender->SendBatch(platform::Context::Background(), batch));
    EXPECT_EQ(log_->Has("WARN [SENDER] Approaching rate limit: 9/100 requests remaining"), c.warns);
    auto rl = sender->LastRateLimit();
    EXPECT_EQ(rl.Limit, 100);
    EXPECT_EQ(rl.Reset, 1700000000);
  }
}

// One leading sign is accepted, and leading zeros do not mean octal: 007 is 7. The largest 64-bit
// value passes and the next one up is dropped rather than wrapped. Spaces, exponents and hex
// prefixes are refused too.
TEST(RateLimitHeaders, OnlyDecimalWholeNumbersAreTaken) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  } cases[] = {{"100", 100},   {"+7", 7},     {"-3", -3},     {"007", 7},
               {"9223372036854775807", INT64_MAX},           {"9223372036854775808", std::nullopt},
               {"+-5", std::nullopt}, {"++5", std::nullopt}, {"+", std::nullopt}, {"", std::nullopt},
               {" 5", std::nullopt},  {"5 ", std::nullopt},  {"1e3", std::nullopt}, {"0x10", std::nullopt}};
  for (const auto& c : cases) {
    platform::HttpResponse resp;
    // The three names are spelled in different letter cases on purpose, as HTTP header names are
    // compared without regard to case.
    resp.headers = {{"X-Ratelimit-Limit", c.text}, {"x-ratelimit-remaining", c.text}, {"X-RateLimit-Reset", c.text}};
    const RateLimitHeaders got = ReadRateLimitHeaders(resp);
    EXPECT_EQ(got.Limit, c.want) << c.text;
    EXPECT_EQ(got.Remaining, c.want) << c.text;
    EXPECT_EQ(got.Reset, c.want) << c.text;
  }
  EXPECT_FALSE(ReadRateLimitHeaders(platform::HttpResponse{}).Limit);
  // The comparison is strict at one tenth. A limit of 0 gives nothing to measure against, so even
  // a remainder of -1 is not near it.
  EXPECT_TRUE(NearRateLimit(100, 9));
  EXPECT_FALSE(NearRateLimit(100, 10));
  EXPECT_FALSE(NearRateLimit(0, -1));
}

TEST_F(SenderTest, SplitsLongBatches) {
  auto cfg = Config();
  // Five entries in groups of two make requests of 2, 2 and 1. The caller still gets one record
  // with the three replies added up.
  cfg.MaxBatchSize = 2;
  cfg.MaxRetries = 1;
  auto sender = NewMultipartSender(cfg);
  std::vector<LogEnvelope> batch;
  for (int i = 0; i < 5; ++i) batch.push_back(Envelope("e" + std::to_string(i)));

  auto r = sender->SendBatch(platform::Context::Background(), batch);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(backend_->GetStats().ingest_requests, 3);
  EXPECT_EQ((*r)->Data->Total, 5);
  EXPECT_EQ((*r)->Data->Succeeded, 5);
  EXPECT_EQ((*r)->Status, "success");

  backend_->Reset();
  // A 400 is not retried, so the first group of 2 is lost while the other two groups are still
  // sent: 2 failed and 3 succeeded.
  backend_->FailNext(400, 1);
  auto failed = sender->SendBatch(platform::Context::Background(), batch);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "batch splitting encountered 1 errors");
  // The combined record travels inside the error, so a caller can learn how much was delivered
  // even though the call failed.
  const auto* agg = failed.error().As<models::BatchIngestResponse>();
  ASSERT_NE(agg, nullptr);
  EXPECT_EQ(agg->Status, "partial_success");
  EXPECT_EQ(agg->Data->Failed, 2);
  EXPECT_EQ(agg->Data->Succeeded, 3);
}

TEST(Sender, HasBackend) {
  struct Case {
    std::string url, key;
    bool want;
  };
  // A usable backend needs an http or https address with a host, and a key as well. The scheme may
  // be in capitals; a bare path, an empty host or another scheme does not count.
  const Case cases[] = {
      {"/v1/ingest", "k", false},  // offline: discovery found no address
      {"http://127.0.0.1:1/v1/ingest", "", false},
      {"http://127.0.0.1:1/v1/ingest", "k", true},
      {"HTTPS://ingest.example/v1/ingest", "k", true},
      {"https:///v1/ingest", "k", false},
      {"ftp://h/v1/ingest", "k", false},
  };
  for (const auto& c : cases) {
    MultipartSenderConfig cfg;
    cfg.IngestURL = c.url;
    cfg.APIKey = c.key;
    EXPECT_EQ(MultipartSender(cfg).HasBackend(), c.want) << c.url;
  }
}

// Settings left unset come out with these values, whereas an explicit -1 for MaxRetries is kept.
// With 3 retries and a first wait of 1 s that doubles, the waits add up to 1 + 2 + 4 = 7 s.
TEST(Sender, Defaults) {
  MultipartSender s{MultipartSenderConfig{}};
  EXPECT_EQ(s.Config().UserAgent, "Vembrio-Agent/1.0");
  EXPECT_EQ(s.Config().MaxRetries, 3);
  EXPECT_EQ(s.Config().RetryDelay, Duration(1s));
  EXPECT_EQ(s.Config().MaxBatchSize, 1000);
  EXPECT_EQ(s.Config().MaxPayloadSize, 1048576);
  EXPECT_EQ(s.Config().MaxRequestSize, 10485760);
  EXPECT_NE(s.Config().HTTPClient, nullptr);
  MultipartSenderConfig neg;
  neg.MaxRetries = -1;
  MultipartSender n{neg};
  EXPECT_EQ(n.Config().MaxRetries, -1);
}

TEST(Sender, IsRetryableError) {
  auto http = [](int s) { return queue::HTTPError{s, "m", {}}.AsError(); };
  // Wraps the transport error inside a "request failed" error, as real sends do, so the judgement
  // has to look through the outer layer to find the kind.
  auto transport = [](platform::HttpTransportError::Kind k, std::string text) {
    return platform::Wrap("request failed",
                          platform::Error::WithDetail("Post \"u\": " + text, platform::HttpTransportError{k, text}));
  };
  struct Case {
    std::string name;
    platform::Error err;
    bool want;
  };
  // Errors without a known type count as retryable, whatever their text. The refusals are the
  // cancelled transfer, the statuses 400 and 404, and the EntriesRefused detail, which wins over
  // its plain text.
  const Case cases[] = {
      {"500", http(500), true},
      {"503", http(503), true},
      {"429", http(429), true},
      {"408", http(408), true},
      {"400", http(400), false},
      {"404", http(404), false},
      {"retryable record", queue::RetryableError{platform::Error("x"), {}, true}.AsError(), true},
      {"refused", transport(platform::HttpTransportError::kConnect, "Couldn't connect to server"), true},
      {"unknown host", transport(platform::HttpTransportError::kConnect, "Couldn't resolve host name"), true},
      {"time-out", transport(platform::HttpTransportError::kTimeout, "Timeout was reached"), true},
      {"cancelled", transport(platform::HttpTransportError::kCanceled, "Callback aborted"), false},
      {"tls", transport(platform::HttpTransportError::kTLS, "SSL peer certificate"), true},
      {"text refused", platform::Error("dial: connection refused"), true},
      {"text timeout", platform::Error("i/o timeout"), true},
      {"text temporary", platform::Error("temporary failure in name resolution"), true},
      {"text unreachable", platform::Error("network is unreachable"), true},
      {"other text", platform::Error("Connection Refused"), true},
      {"reset", platform::Error("connection reset by peer"), true},
      {"entries refused", platform::Error::WithDetail("x", EntriesRefused{}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isRetryableError(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace vembrio::backend
