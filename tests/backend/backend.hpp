// A local stand-in for the ingest service, speaking the agent's backend
// contract: discovery, the RSA key exchange, multipart delivery of sealed
// envelopes, the health probe and agent registration.
//
// Every opened entry (AES-GCM, then gunzip) is kept in memory and, when an
// output is set, written as one JSON line exactly as the agent sealed it.
// Tests make delivery fail on purpose through FailNext / SetDelay / SetDown
// or the same switches over HTTP under /control/ (see ControlHelp()).
//
// All public methods are thread-safe. Handlers run on the HTTP server's
// worker threads; Stop (or the destructor) joins every thread the backend
// started.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/duration.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/http.hpp"

struct evp_pkey_st;

namespace vembrio::testbackend {

struct MultipartPart;

using platform::Result;
using platform::Status;

struct Options {
  std::string listen = "127.0.0.1:0";
  // A second listener that serves only /control/, reachable while the main
  // one is down. Empty = none.
  std::string control_listen;
  // Accepted API key; empty accepts any non-empty key.
  std::string api_key;
  // RSA private key (PEM); empty = a fresh 2048-bit key made at Start.
  std::string key_file;
  // Opened entries as JSON lines: a file path (appended), "-" for standard
  // output, empty for none.
  std::string out;

  int64_t max_batch_size = 1000;
  int64_t max_payload_size = 1048576;
  int64_t max_request_size = 10485760;
  bool supports_multipart = true;

  // Check the multipart framing and part headers only; nothing is opened.
  bool ack_only = false;
  // Answer handshake and discovery in the {"status","data","message"} shape.
  bool wrapped_replies = false;

  // Start-up behaviour, the same as the control switches.
  int fail_status = 0;
  int64_t fail_count = 0;
  platform::Duration delay;
  bool start_down = false;

  // Opened entries kept in memory for Payloads(); older ones are dropped.
  size_t max_kept = 100000;
  // Largest plaintext accepted after gunzip.
  size_t max_plaintext_bytes = 16u << 20;
};

struct Stats {
  int64_t requests = 0;           // every request but /control/
  int64_t ingest_requests = 0;    // /v1/ingest requests
  int64_t parts = 0;              // parts received in /v1/ingest
  int64_t entries = 0;            // parts opened (or acknowledged in ack-only mode)
  int64_t rejected_parts = 0;     // parts that could not be opened
  int64_t handshakes = 0;         // completed key exchanges
  int64_t registrations = 0;
  int64_t hellos = 0;
  int64_t health_checks = 0;
  int64_t discoveries = 0;
  int64_t injected_failures = 0;  // requests answered with the injected status
  int64_t unauthorized = 0;

  std::string ToJson() const;
};

// One part of the most recent /v1/ingest request.
struct ReceivedPart {
  platform::HttpHeaders headers;  // as on the wire
  size_t payload_bytes = 0;
  std::string plaintext;  // the opened JSON, empty when not opened
  std::string error;      // why it could not be opened
};

class TestBackend {
 public:
  explicit TestBackend(Options options);
  ~TestBackend();
  TestBackend(const TestBackend&) = delete;
  TestBackend& operator=(const TestBackend&) = delete;

  // Loads or makes the RSA key, opens the output and starts the listeners.
  Status Start();
  void Stop();

  // "127.0.0.1:PORT" of the main listener; its "http://" base address.
  std::string Address() const;
  std::string BaseURL() const;
  std::string ControlAddress() const;

  // The next `count` requests (all but /control/, or only those whose path
  // starts with `path_prefix`) are answered with `status`; count < 0 means
  // until cleared, count 0 clears.
  void FailNext(int status, int64_t count, std::string path_prefix = "");
  // How the injected failures answer: with a "Retry-After" header of this
  // value (empty: none), and broken off mid-reply (the connection closes
  // after half the body) when `cut`. Kept until Reset.
  void SetFailureReply(std::string retry_after, bool cut);
  // Forgets every agreed key, as a backend restarted without its key store:
  // parts sealed under them are refused with "unknown key id".
  void ForgetKeys();
  // Every request but /control/ waits this long before it is handled.
  void SetDelay(platform::Duration delay);
  // Down: the main listener is closed, so connections are refused; up:
  // it listens again on the same port.
  Status SetDown(bool down);
  bool Down() const;
  // Clears the switches, counters and kept entries (keys stay agreed).
  void Reset();

  Stats GetStats() const;
  std::vector<std::string> Payloads() const;
  std::vector<ReceivedPart> LastIngest() const;
  // The 32-byte key filed under a key identifier, if agreed here.
  std::optional<std::vector<uint8_t>> AgreedKey(std::string_view keyID) const;
  std::string PublicKeyPEM() const;

  static std::string_view ControlHelp();

 private:
  struct Routes;

  TestBackend(Options options, std::pair<platform::Context, platform::CancelFunc> ctx);

  Status startMain();
  void registerRoutes(platform::HttpServer& server, bool control_only);
  bool admit(const platform::HttpServerRequest& req, platform::HttpServerResponse& resp);
  bool checkBearer(const platform::HttpServerRequest& req, platform::HttpServerResponse& resp);
  bool keyAccepted(std::string_view key) const;
  // The plaintext JSON of one part ("" in ack-only mode), or why not.
  Result<std::string> openPart(const MultipartPart& part) const;
  // The record as it is, or inside {"data":...,"message":...,"status":...}.
  std::string wrap(std::string record_json, std::string_view message) const;
  void writeLines(const std::vector<std::string>& lines);
  void runCommands(std::stop_token stop);

  Options options_;
  std::shared_ptr<evp_pkey_st> private_key_;
  std::string public_pem_;
  platform::Context ctx_;
  platform::CancelFunc cancel_;

  mutable std::mutex server_mu_;  // main_, control_, port_, down_
  std::unique_ptr<platform::HttpServer> main_;
  std::unique_ptr<platform::HttpServer> control_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  bool down_ = false;
  bool started_ = false;
  bool stopped_ = false;

  mutable std::mutex mu_;  // everything below up to the counters
  int fail_status_ = 0;
  int64_t fail_count_ = 0;
  std::string fail_prefix_;
  std::string fail_retry_after_;
  bool fail_cut_ = false;
  platform::Duration delay_;
  std::deque<std::string> kept_;
  std::vector<ReceivedPart> last_ingest_;
  std::map<std::string, std::vector<uint8_t>, std::less<>> keys_;
  std::deque<std::string> key_order_;
  std::set<std::string, std::less<>> agents_;

  std::mutex out_mu_;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out_{nullptr, &std::fclose};
  bool out_stdout_ = false;

  mutable std::mutex stats_mu_;
  Stats stats_;

  // Down/up requested from a handler of the main listener run here, since
  // a server cannot be shut down from one of its own handlers.
  std::mutex cmd_mu_;
  std::condition_variable_any cmd_cv_;
  std::deque<bool> commands_;
  std::jthread cmd_thread_;
};

}  // namespace vembrio::testbackend
