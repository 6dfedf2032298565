/*
 * Drives the backend over real loopback HTTP and checks what it accepts, refuses, counts and
 * keeps. The fixture tests start an in-process backend, agree a key through the SDK handshake,
 * seal payloads with the agent's own encryptor and post them as hand-built multipart, then compare
 * the reply with the backend's kept entries and counters. StartBackend has to run before Seal or
 * IngestRequest, since both take the address from the running backend. The last two tests run the
 * standalone program as a child process and check its output and exit status.
 */
#include "tests/backend/backend.hpp"

#include <signal.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent/shared/crypto/encryptor.hpp"
#include "agent/shared/models/models.hpp"
#include "agent/shared/platform/http.hpp"
#include "agent/shared/platform/json.hpp"
#include "agent/shared/platform/lines.hpp"
#include "agent/shared/platform/process.hpp"
#include "agent/shared/version/version.hpp"
#include "sdk/pkg/handshake/handshake.hpp"

namespace vembrio::testbackend {
namespace {

using namespace std::chrono_literals;

platform::HttpClientOptions ClientOptions() {
  platform::HttpClientOptions o;
  // Bounds how long a test waits on a backend that accepts a request but does not answer.
  o.timeout = 5s;
  return o;
}

// Everything but the text is fixed, the timestamp included, so two calls with the same text
// serialise to the same JSON. Tests rely on this: they seal Payload("first") and later compare the
// opened plaintext with a newly built Payload("first").
models::LogPayload Payload(std::string text) {
  models::LogPayload p;
  p.Version = "1.0";
  p.Payload = std::move(text);
  p.Source = "test";
  p.LogLevel = 7;
  p.PayloadType = "generic";
  p.Timestamp = platform::FromUnixNanos(1'700'000'000'000'000'000);
  p.EntryType = 1;
  return p;
}

// A multipart body as the agent's sender lays it out.
std::string Multipart(const std::vector<models::LogEnvelope>& envs, const std::string& boundary) {
  std::string body;
  for (size_t i = 0; i < envs.size(); ++i) {
    const auto& e = envs[i];
    // The CRLF before a later delimiter belongs to the delimiter and not to the preceding payload,
    // so sealed bytes come through unchanged. The first delimiter has no part before it and starts
    // with the bare dashes.
    body += (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
    body += "Content-Type: application/octet-stream\r\n";
    body += "X-Vb-Entry-Type: " + std::to_string(e.EntryType) + "\r\n";
    // Key id and nonce headers are left out when empty, which lets the ack-only test send parts
    // that carry neither.
    if (!e.KeyID.empty()) body += "X-Vb-Key-Id: " + e.KeyID + "\r\n";
    if (!e.Nonce.empty()) body += "X-Vb-Nonce: " + platform::Base64Encode(e.Nonce) + "\r\n";
    body += "X-Vb-Payload-Type: " + std::to_string(e.PayloadType) + "\r\n";
    // The second CRLF is the blank line that ends the part headers; it must stay on whichever
    // header is written last.
    body += "X-Vb-Timestamp: " + platform::FormatRFC3339Nano(e.Timestamp) + "\r\n\r\n";
    // Appended as a byte range because sealed data is binary and may hold zero bytes, which a
    // C-string append would stop at.
    body.append(e.Payload.begin(), e.Payload.end());
  }
  body += "\r\n--" + boundary + "--\r\n";
  return body;
}

platform::HttpRequest Get(std::string url) {
  platform::HttpRequest req;
  req.url = std::move(url);
  return req;
}

platform::HttpRequest IngestRequest(const TestBackend& b, std::string body, std::string key = "key-1") {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = b.BaseURL() + "/v1/ingest";
  // The boundary is fixed here, so a well-formed body has to be built with "bnd0123" too.
  // Content-Type must stay the first header: RefusesBadRequests replaces it by index.
  req.headers = {{"Content-Type", "multipart/mixed; boundary=bnd0123"}, {"Authorization", "Bearer " + key}};
  req.body = std::move(body);
  return req;
}

class BackendTest : public ::testing::Test {
 protected:
  // Overwrites any api_key in the options so that it matches the default key of IngestRequest and
  // the one Seal uses. The ASSERT needs a void function and on failure leaves only this helper,
  // not the calling test.
  void StartBackend(Options o) {
    o.api_key = "key-1";
    backend_ = std::make_unique<TestBackend>(o);
    ASSERT_TRUE(backend_->Start().has_value());
  }
  // Agrees a key with the backend as the agent does and seals `texts`.
  std::vector<models::LogEnvelope> Seal(const std::vector<std::string>& texts) {
    // A handshake runs on every call, so a test that seals once expects a handshake count of 1.
    auto hs = sdk::handshake::PerformHandshakeWithURL(backend_->BaseURL() + "/v1/handshake", "key-1", client_);
    EXPECT_TRUE(hs.has_value());
    if (!hs) return {};
    crypto::LogEncryptor enc(hs->AESKey, hs->KeyUUID);
    std::vector<models::LogEnvelope> out;
    for (const auto& t : texts) out.push_back(*enc.EncryptLogPayload(Payload(t)));
    return out;
  }
  models::BatchIngestResponse Decode(const platform::HttpResponse& resp) {
    auto doc = platform::ParseJson(resp.body);
    EXPECT_TRUE(doc.has_value()) << resp.body;
    auto r = models::BatchIngestResponseFromJson(*doc);
    EXPECT_TRUE(r.has_value()) << resp.body;
    return r.value_or(models::BatchIngestResponse{});
  }

  platform::HttpClient client_{ClientOptions()};
  // Declared after client_ and so destroyed first: the backend shuts down while the client still
  // exists.
  std::unique_ptr<TestBackend> backend_;
};

TEST_F(BackendTest, OpensEveryPartAndWritesTheRecords) {
  // The process id keeps concurrent runs from sharing a file. Any leftover is removed first
  // because the backend appends, and old lines would break the exact comparison below.
  const std::string out = (std::filesystem::temp_directory_path() / ("tb-out-" + std::to_string(::getpid()))).string();
  std::filesystem::remove(out);
  Options o;
  o.out = out;
  StartBackend(o);

  auto envs = Seal({"first", "second", "third", "fourth"});
  ASSERT_EQ(envs.size(), 4u);
  // One flipped bit is enough for AES-GCM authentication to reject the part, so index 1 fails
  // while its framing stays valid.
  envs[1].Payload[3] ^= 0x01;   // altered in transit
  envs[2].KeyID = "key_unknown";  // never agreed

  auto resp = client_.Do(IngestRequest(*backend_, Multipart(envs, "bnd0123")));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  // Bad parts do not fail the request: with two of four unopened the status is still 200, and the
  // reply body names the failed indexes.
  ASSERT_EQ(resp->status, 200) << resp->body;
  auto reply = Decode(*resp);
  EXPECT_EQ(reply.Status, "partial_success");
  ASSERT_TRUE(reply.Data.has_value());
  EXPECT_EQ(reply.Data->Total, 4);
  EXPECT_EQ(reply.Data->Succeeded, 2);
  ASSERT_EQ(reply.Data->Failures.size(), 2u);
  EXPECT_EQ(reply.Data->Failures[0].Index, 1);
  EXPECT_EQ(reply.Data->Failures[1].Index, 2);

  const std::vector<std::string> want = {models::ToJson(Payload("first")), models::ToJson(Payload("fourth"))};
  EXPECT_EQ(backend_->Payloads(), want);
  // Read while the backend is still running, so the lines must have reached the file by the time
  // the reply arrives.
  std::ifstream in(out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(lines, want);

  // Refused parts are recorded here as well, hence 4 and not 2.
  auto last = backend_->LastIngest();
  ASSERT_EQ(last.size(), 4u);
  std::vector<std::string> names;
  for (const auto& [k, v] : last[0].headers) names.push_back(k);
  // The order is the one Multipart writes; part 0 has both a key id and a nonce, so all six
  // headers appear.
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "X-Vb-Entry-Type", "X-Vb-Key-Id", "X-Vb-Nonce",
                                             "X-Vb-Payload-Type", "X-Vb-Timestamp"}));
  auto stats = backend_->GetStats();
  EXPECT_EQ(stats.parts, 4);
  EXPECT_EQ(stats.entries, 2);
  EXPECT_EQ(stats.rejected_parts, 2);
  EXPECT_EQ(stats.handshakes, 1);
  std::filesystem::remove(out);
}

TEST_F(BackendTest, RefusesBadRequests) {
  Options o;
  o.max_batch_size = 2;
  StartBackend(o);
  auto envs = Seal({"a", "b", "c"});
  struct Case {
    std::string name;
    platform::HttpRequest req;
    int status;
    std::string code;
  };
  auto with_type = [&](std::string type) {
    auto r = IngestRequest(*backend_, Multipart({envs[0]}, "bnd0123"));
    r.headers[0].second = std::move(type);
    return r;
  };
  // Apart from the one thing under test, the requests are valid, so the expected status has a
  // single cause. The broken body opens a part but lacks the closing "--bnd0123--", and the last
  // case sends 3 parts against a limit of 2.
  std::vector<Case> cases = {
      {"wrong key", IngestRequest(*backend_, Multipart({envs[0]}, "bnd0123"), "other"), 401, "unauthorized"},
      {"not multipart", with_type("application/json"), 400, "bad_request"},
      {"broken framing", IngestRequest(*backend_, "--bnd0123\r\nA: 1\r\n\r\nno end"), 400, "bad_request"},
      {"over the batch limit", IngestRequest(*backend_, Multipart(envs, "bnd0123")), 413, "batch_too_large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = client_.Do(c.req);
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, c.status);
    auto doc = platform::ParseJson(resp->body);
    ASSERT_TRUE(doc.has_value());
    auto err = models::ErrorResponseFromJson(*doc);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Error.Code, c.code);
  }
  // An oversized batch is refused whole; its first two parts are not kept either.
  EXPECT_TRUE(backend_->Payloads().empty());
}

TEST_F(BackendTest, ControlSwitchesOverHttp) {
  StartBackend({});
  auto envs = Seal({"x"});
  const std::string body = Multipart(envs, "bnd0123");
  auto control = [&](std::string what) {
    platform::HttpRequest req;
    req.url = backend_->BaseURL() + "/control/" + what;
    auto resp = client_.Do(req);
    EXPECT_TRUE(resp.has_value() && resp->status == 200) << what;
    return resp ? resp->body : std::string();
  };
  auto ingest_status = [&] {
    auto resp = client_.Do(IngestRequest(*backend_, body));
    // No HTTP status equals -1, so a transport failure shows up as a mismatch.
    return resp ? resp->status : -1;
  };

  control("fail?status=503&count=2&path=/v1/ingest");
  // Other paths are not touched by a path-limited failure.
  auto health = client_.Do(Get(backend_->BaseURL() + "/health"));
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(ingest_status(), 503);
  EXPECT_EQ(ingest_status(), 503);
  EXPECT_EQ(ingest_status(), 200);

  // Without a path the failure covers every request except /control/, which is why the count=0
  // call below can still get through to clear it.
  control("fail?status=429&count=-1");
  EXPECT_EQ(ingest_status(), 429);
  EXPECT_EQ(ingest_status(), 429);
  control("fail?count=0");
  EXPECT_EQ(ingest_status(), 200);

  auto stats = platform::ParseJson(control("stats"));
  ASSERT_TRUE(stats.has_value());
  // Two 503s plus two 429s make 4. The two 200s reposted the same body, and both count as entries
  // and appear in the payload list: duplicates are not dropped.
  EXPECT_EQ(stats->at("injected_failures").as_int64(), 4);
  EXPECT_EQ(stats->at("entries").as_int64(), 2);
  EXPECT_EQ(control("payloads"), models::ToJson(Payload("x")) + "\n" + models::ToJson(Payload("x")) + "\n");

  control("reset");
  EXPECT_EQ(backend_->GetStats().entries, 0);
  EXPECT_TRUE(backend_->Payloads().empty());

  // Down refuses connections; up serves again on the same address.
  ASSERT_TRUE(backend_->SetDown(true).has_value());
  // A refused connection yields no response at all, so Do returns an error; the kind then tells a
  // failed connect from other transport failures.
  auto refused = client_.Do(IngestRequest(*backend_, body));
  ASSERT_FALSE(refused.has_value());
  const auto* detail = refused.error().As<platform::HttpTransportError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->kind, platform::HttpTransportError::kConnect);
  ASSERT_TRUE(backend_->SetDown(false).has_value());
  EXPECT_EQ(ingest_status(), 200);
}

TEST_F(BackendTest, AckOnlyChecksFramingWithoutOpening) {
  Options o;
  o.ack_only = true;
  StartBackend(o);
  models::LogEnvelope env;
  env.EntryType = 1;
  env.PayloadType = 1;
  env.Timestamp = platform::Now();
  env.Payload = {1, 2, 3};  // not a sealed record at all
  auto resp = client_.Do(IngestRequest(*backend_, Multipart({env, env}, "bnd0123")));
  ASSERT_TRUE(resp.has_value());
  ASSERT_EQ(resp->status, 200);
  auto reply = Decode(*resp);
  ASSERT_TRUE(reply.Data.has_value());
  EXPECT_EQ(reply.Data->Succeeded, 2);
  // In ack-only mode this counts acknowledged parts, although no plaintext is kept.
  EXPECT_EQ(backend_->GetStats().entries, 2);
  EXPECT_TRUE(backend_->Payloads().empty());
}

TEST_F(BackendTest, RegisterAndHello) {
  StartBackend({});
  auto post = [&](std::string path, std::string body) {
    platform::HttpRequest req;
    req.method = "POST";
    req.url = backend_->BaseURL() + path;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = std::move(body);
    auto resp = client_.Do(req);
    EXPECT_TRUE(resp.has_value());
    return resp.value_or(platform::HttpResponse{});
  };
  auto reg = post("/api/v1/agent/register", R"({"api_key":"key-1","hostname":"h","tags":{}})");
  ASSERT_EQ(reg.status, 200);
  auto doc = platform::ParseJson(reg.body);
  ASSERT_TRUE(doc.has_value());
  const std::string uuid(doc->at("agent_uuid").as_string());
  // 32 hex digits and 4 hyphens.
  EXPECT_EQ(uuid.size(), 36u);

  struct Case {
    std::string name;
    std::string body;
    int status;
  };
  // The unknown agent comes with the right key, so 404 can only be about the uuid; the wrong key
  // comes with a known uuid, so 401 can only be about the key.
  const Case cases[] = {
      {"known agent", R"({"agent_uuid":")" + uuid + R"(","api_key":"key-1"})", 200},
      {"unknown agent", R"({"agent_uuid":"00000000-0000-4000-8000-000000000000","api_key":"key-1"})", 404},
      {"wrong key", R"({"agent_uuid":")" + uuid + R"(","api_key":"nope"})", 401},
      {"not JSON", "hello", 400},
  };
  for (const Case& c : cases) {
    auto resp = post("/api/v1/agent/hello", c.body);
    EXPECT_EQ(resp.status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_NE(resp.body.find(uuid), std::string::npos);
    }
  }
  EXPECT_EQ(backend_->GetStats().registrations, 1);
  // Four hellos were sent, but only the accepted one is counted.
  EXPECT_EQ(backend_->GetStats().hellos, 1);
}

TEST(TestBackendProgram, AnnouncesItsAddressAndStopsOnSigterm) {
  platform::ProcessOptions po;
  po.path = VEMBRIO_TEST_BACKEND_BIN;
  po.args = {"-listen", "127.0.0.1:0", "-api-key", "k"};
  po.stdout_mode = platform::Stdio::kPipe;
  auto child = platform::ChildProcess::Start(po);
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  auto reader = platform::LineReader::ForFd((*child)->StdoutFd(), 256);
  // Port 0 lets the system pick a free port, so the address is known only from this line. The
  // deadline keeps a silent child from hanging the test.
  auto line = reader.Next(platform::DeadlineAfter(20s));
  ASSERT_TRUE(line.has_value()) << line.error().Message();
  const std::string text(line->text);
  ASSERT_TRUE(text.starts_with("listening on 127.0.0.1:")) << text;

  platform::HttpClient client(ClientOptions());
  auto health = client.Do(Get("http://" + text.substr(13) + "/health"));
  ASSERT_TRUE(health.has_value()) << health.error().Message();
  EXPECT_EQ(health->status, 200);

  ASSERT_TRUE((*child)->Kill(SIGTERM).has_value());
  auto status = (*child)->Wait();
  ASSERT_TRUE(status.has_value());
  // SIGTERM has to end in a successful exit status, not merely in the process being gone.
  EXPECT_TRUE(status->Success()) << status->String();
}

TEST(TestBackendProgram, HelpVersionAndBadOptions) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> shows;
  };
  const Case cases[] = {{{"-help"}, 0, {"-ack-only", "/control/fail", "-version"}},
                        {{"-version"}, 0, {"vembrio-test-backend v" + std::string(version::Version)}},
                        {{"-no-such-option"}, 2, {}}};
  for (const Case& c : cases) {
    auto out = platform::RunCapture(VEMBRIO_TEST_BACKEND_BIN, c.args, 20s);
    // RunCapture returns the output only for a zero exit; otherwise the error carries the
    // ExitStatus, so the bad-option case checks the code and lists no expected text.
    if (c.code == 0) {
      ASSERT_TRUE(out.has_value()) << out.error().Message();
      for (const auto& text : c.shows) EXPECT_NE(out->find(text), std::string::npos) << text << " in " << *out;
    } else {
      ASSERT_FALSE(out.has_value());
      const auto* st = out.error().As<platform::ExitStatus>();
      ASSERT_NE(st, nullptr);
      EXPECT_EQ(st->code, c.code);
    }
  }
}

}  // namespace
}  // namespace vembrio::testbackend
