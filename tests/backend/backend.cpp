/*
 * Runs an in-process HTTP server that plays the ingest backend for tests: it agrees keys with a
 * client, opens the encrypted log parts sent to it and can be told to misbehave. HandshakeComplete
 * stores an unwrapped secret under a new key id, and Ingest later passes each part to openPart,
 * which looks that id up, so outside ack-only mode a handshake must come first. Requests outside
 * /control/ pass through admit, where counting, delay and injected failures happen. Separate
 * mutexes guard switches and keys, counters, listeners, queued commands and output. Start must
 * succeed before SetDown works, and Stop is final.
 */
#include "tests/backend/backend.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "agent/shared/compression/compression.hpp"
#include "agent/shared/models/models.hpp"
#include "agent/shared/platform/json.hpp"
#include "agent/shared/platform/time.hpp"
#include "sdk/pkg/api/paths.hpp"
#include "sdk/pkg/handshake/handshake.hpp"
#include "tests/backend/multipart.hpp"

namespace vembrio::testbackend {
namespace {

namespace json = boost::json;
namespace hs = sdk::handshake;
using platform::Error;
using platform::Fail;
using platform::HttpServerRequest;
using platform::HttpServerResponse;

// Upper bound on stored keys. HandshakeComplete drops the oldest one once this is exceeded, so a
// long run with many handshakes cannot grow the map without end.
constexpr size_t kMaxAgreedKeys = 1000;
// Length in bytes of the decoded X-Vb-Nonce header; openPart refuses other lengths before any
// decryption.
constexpr size_t kNonceSize = 12;
// The GCM tag is the last 16 bytes of a sealed payload, which is how OpenGCM finds where the
// ciphertext ends.
constexpr size_t kTagSize = 16;

// Each byte becomes two lower-case digits, so the result is twice as long as the argument:
// RandomHex(8) gives 16 characters.
std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  RAND_bytes(buf.data(), static_cast<int>(buf.size()));
  std::string out;
  for (unsigned char b : buf) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

// Builds a random (version 4) UUID from 16 random bytes and cuts the 32 hex digits into groups of
// 8, 4, 4, 4 and 12.
std::string NewUUID() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  // The high half of byte 6 holds the version, so 0xab becomes 0x4b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 hold the variant and must be 10, so 0xff becomes 0xbf.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (unsigned char c : b) fmt::format_to(std::back_inserter(hex), "{:02x}", c);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Joins the queued OpenSSL errors, oldest first, and empties the queue as it goes. The queue
// belongs to the thread, so functions that report through this call ERR_clear_error first, or an
// earlier failure on the same thread would show up in their message.
std::string LibraryError() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown crypto library error" : text;
}

void SetJson(HttpServerResponse& resp, int status, std::string body) {
  resp.status = status;
  resp.SetBody(std::move(body), "application/json");
}

// Gives each error reply a fresh random request id of 16 hex digits, then sends it through
// SetJson. Handlers must return right after this, since a later SetJson would replace the reply.
void SetError(HttpServerResponse& resp, int status, std::string_view code, std::string_view message) {
  models::ErrorResponse e;
  e.Status = "error";
  e.RequestID = RandomHex(8);
  e.Error.Code = std::string(code);
  e.Error.Message = std::string(message);
  SetJson(resp, status, models::ToJson(e));
}

// The object of a JSON request body, or an error reply already set.
std::optional<json::object> BodyObject(const HttpServerRequest& req, HttpServerResponse& resp) {
  auto doc = platform::ParseJson(req.body);
  if (!doc || !doc->is_object()) {
    SetError(resp, 400, "bad_request", "request body must be a JSON object");
    return std::nullopt;
  }
  return doc->get_object();
}

// A missing field and one of another type both come back as an empty string. Callers rely on that:
// an empty API key is refused by keyAccepted, and an empty secret is refused by HandshakeComplete.
std::string StringField(const json::object& obj, std::string_view key) {
  const json::value* v = platform::FindField(obj, key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Accepts a whole decimal number and nothing around it. "12" and "-1" parse, while "", "12x", "
// 12" and "+12" fail, as does a value too large for int64_t.
Result<int64_t> ParseInt(std::string_view text) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops quietly at the first character it cannot use, so the end pointer has to be
  // compared too. Without that, "12x" would count as 12.
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    return Fail(platform::Errorf("not a whole number: {:?}", std::string(text)));
  }
  return v;
}

// This deleter and the three after it let smart pointers release OpenSSL objects on each early
// return.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// With no path a new 2048-bit key is made, so each Start then offers a different public key. With
// a path the key comes from a PEM file and stays the same across runs.
Result<std::shared_ptr<EVP_PKEY>> LoadOrMakeKey(const std::string& path) {
  ERR_clear_error();
  if (path.empty()) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    if (key == nullptr) return Fail("cannot make RSA key: " + LibraryError());
    return std::shared_ptr<EVP_PKEY>(key, PkeyFree());
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(platform::Errorf("cannot read key file {}", path));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string pem = ss.str();
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return Fail(platform::Errorf("key file {} holds no private key: {}", path, LibraryError()));
  // Ownership is taken before the type check so that the error return below still frees the key.
  std::shared_ptr<EVP_PKEY> owned(key, PkeyFree());
  // The handshake wraps its secret with RSA-OAEP, so a key of another type is refused at start
  // rather than at the first handshake.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return Fail(platform::Errorf("key file {} is not an RSA key", path));
  return owned;
}

Result<std::string> PublicPEM(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PUBKEY(bio.get(), key) != 1) return Fail("cannot write public key: " + LibraryError());
  char* data = nullptr;
  // The pointer refers to memory inside the BIO, so the text is copied into a string before the
  // BIO is freed on return.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// Decrypts the secret a client encrypted with the public key from HandshakeInit. Both sides must
// use OAEP with SHA-256 for the label digest and for MGF1; a client using another digest in either
// place gets an unwrap error.
Result<std::vector<uint8_t>> UnwrapSecret(EVP_PKEY* key, std::span<const uint8_t> wrapped) {
  ERR_clear_error();
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1) {
    return Fail("cannot set up RSA-OAEP: " + LibraryError());
  }
  size_t len = 0;
  // With no output buffer this call reports only the largest possible size, which for a 2048-bit
  // key is 256 bytes. The real length is known after the second call.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, wrapped.data(), wrapped.size()) != 1) {
    return Fail("cannot unwrap secret: " + LibraryError());
  }
  std::vector<uint8_t> out(len);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, wrapped.data(), wrapped.size()) != 1) {
    return Fail("cannot unwrap secret: " + LibraryError());
  }
  // Cuts the buffer down to what was decrypted, for example from 256 to 32 bytes.
  // HandshakeComplete checks for exactly 32, so leaving the spare bytes in place would make it
  // refuse good secrets.
  out.resize(len);
  return out;
}

// Decrypts ciphertext followed by its tag and returns the plaintext only if the tag matches. A
// sealed input of 100 bytes is split into 84 bytes of ciphertext and 16 of tag; one of exactly 16
// bytes is an empty message.
Result<std::string> OpenGCM(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                            std::span<const uint8_t> sealed) {
  if (sealed.size() < kTagSize) return Fail("payload shorter than the GCM tag");
  // The key length picks the AES variant. Keys agreed by handshake are 32 bytes and so use
  // AES-256.
  const EVP_CIPHER* cipher = key.size() == 32 ? EVP_aes_256_gcm()
                             : key.size() == 24 ? EVP_aes_192_gcm()
                             : key.size() == 16 ? EVP_aes_128_gcm()
                                                : nullptr;
  if (cipher == nullptr) return Fail("agreed key has an unusable length");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  size_t n = sealed.size() - kTagSize;
  std::string out(n, '\0');
  int len = 0;
  int tail = 0;
  // The order matters: the cipher is chosen first without a key, then the nonce length is set, and
  // only then are key and nonce loaded. The tag has to be set before the final call, because that
  // call is what compares it. The chain stops at the first step that fails.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, sealed.data(),
                              static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                                const_cast<uint8_t*>(sealed.data() + n)) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &tail) == 1;
  // Errors left in the queue by a failed decryption would otherwise appear in a later message on
  // this thread.
  ERR_clear_error();
  // The output buffer may already hold decrypted but unverified bytes here, so it is dropped
  // instead of returned.
  if (!ok) return Fail("authentication failed (wrong key, nonce or altered payload)");
  return out;
}

// Returns once `server` answers a request. Shutting a server down before its
// accept loop has begun can leave that loop running, so every listener is
// seen serving before Start or SetDown hands it over.
Status WaitServing(const platform::HttpServer& server) {
  std::string host = server.Address();
  host = host.substr(0, host.rfind(':'));
  // A wildcard address is for listening, not for connecting, so the probe goes to loopback
  // instead.
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  platform::HttpClientOptions opts;
  opts.timeout = std::chrono::seconds(1);
  platform::HttpClient client(opts);
  platform::HttpRequest req;
  // This path is served by main and control listeners alike. It bypasses admit, so probing neither
  // adds to the request counter nor uses up an injected failure or waits out a delay.
  req.url = fmt::format("http://{}:{}/control/stats", host, server.Port());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto resp = client.Do(req);
    // A reply with whatever status will do, since it proves that the accept loop runs.
    if (resp) return platform::Ok();
    // The deadline is checked after an attempt, so at least one request is made. The last attempt
    // may run past the ten seconds by its own one-second timeout.
    if (std::chrono::steady_clock::now() >= deadline) return Fail(platform::Wrap("listener does not answer", resp.error()));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::string Stats::ToJson() const {
  std::string out;
  platform::JsonWriter w(out);
  w.BeginObject();
  w.Field("requests", requests);
  w.Field("ingest_requests", ingest_requests);
  w.Field("parts", parts);
  w.Field("entries", entries);
  w.Field("rejected_parts", rejected_parts);
  w.Field("handshakes", handshakes);
  w.Field("registrations", registrations);
  w.Field("hellos", hellos);
  w.Field("health_checks", health_checks);
  w.Field("discoveries", discoveries);
  w.Field("injected_failures", injected_failures);
  w.Field("unauthorized", unauthorized);
  w.EndObject();
  return out;
}

std::string_view TestBackend::ControlHelp() {
  return "Control endpoints (GET, or POST with a body; no authorisation; serve them on loopback only):\n"
         "  /control/fail?status=503&count=5[&path=/v1/ingest]\n"
         "        answer the next `count` requests (count<0: until cleared, 0: clear) with `status`,\n"
         "        only those whose path starts with `path` when given\n"
         "        [&retry_after=10] answer them with this Retry-After header (seconds or an HTTP date)\n"
         "        [&cut=1] break their replies off mid-body (the connection closes)\n"
         "  /control/forget-keys    forget every agreed key (as a restart without a key store)\n"
         "  /control/delay?ms=250   wait this long before handling every request (0: off)\n"
         "  /control/down?on=1      close the main listener (connections refused); on=0 reopens it.\n"
         "                          Sent to the main listener it takes effect just after the reply;\n"
         "                          sent to -control-listen it has taken effect when the reply comes.\n"
         "  /control/reset          clear switches, counters and kept entries\n"
         "  /control/stats          counters as JSON\n"
         "  /control/payloads       opened entries, one JSON line each\n"
         "  /control/last           parts of the last ingest request (headers, sizes, errors) as JSON\n";
}

// Creates the context and its cancel function as a pair, then delegates so that the other
// constructor can move each half into its own member.
TestBackend::TestBackend(Options options)
    : TestBackend(std::move(options), platform::Context::WithCancel(platform::Context::Background())) {}

TestBackend::TestBackend(Options options, std::pair<platform::Context, platform::CancelFunc> ctx)
    : options_(std::move(options)), ctx_(std::move(ctx.first)), cancel_(std::move(ctx.second)) {
  // The options only seed these switches. FailNext, SetDelay and Reset change the members later
  // and leave the options alone, so Reset turns failures off rather than going back to the
  // configured ones.
  fail_status_ = options_.fail_status;
  fail_count_ = options_.fail_count;
  delay_ = options_.delay;
}

TestBackend::~TestBackend() { Stop(); }

// Prepares key, output and address, then brings up the main listener, the optional control
// listener and the command thread, in that order. The handlers read the key and its PEM text
// without a lock, which works because both are set before a listener exists.
Status TestBackend::Start() {
  auto key = LoadOrMakeKey(options_.key_file);
  if (!key) return Fail(key.error());
  private_key_ = std::move(*key);
  auto pem = PublicPEM(private_key_.get());
  if (!pem) return Fail(pem.error());
  public_pem_ = std::move(*pem);

  if (options_.out == "-") {
    out_stdout_ = true;
  } else if (!options_.out.empty()) {
    // Opened for appending, so lines from earlier runs are kept.
    out_.reset(std::fopen(options_.out.c_str(), "ae"));
    if (!out_) return Fail(platform::Errorf("cannot open output {}: {}", options_.out, std::strerror(errno)));
  }

  {
    std::lock_guard lock(server_mu_);
    size_t colon = options_.listen.rfind(':');
    if (colon == std::string::npos) return Fail(platform::Errorf("listen address {:?} has no port", options_.listen));
    host_ = options_.listen.substr(0, colon);
    if (host_.empty()) host_ = "127.0.0.1";
    auto port = ParseInt(options_.listen.substr(colon + 1));
    if (!port || *port < 0 || *port > 65535) {
      return Fail(platform::Errorf("listen address {:?} has no valid port", options_.listen));
    }
    // Port 0 is allowed and means that the system picks one; startMain replaces it with the port
    // actually bound.
    port_ = static_cast<int>(*port);
  }
  if (auto st = startMain(); !st) return st;

  if (!options_.control_listen.empty()) {
    platform::HttpServerOptions opts;
    opts.address = options_.control_listen;
    auto server = std::make_unique<platform::HttpServer>(opts);
    registerRoutes(*server, /*control_only=*/true);
    if (auto st = server->Start(); !st) {
      Stop();
      return Fail(platform::Wrap("cannot start control listener", st.error()));
    }
    if (auto st = WaitServing(*server); !st) return st;
    std::lock_guard lock(server_mu_);
    control_ = std::move(server);
  }
  cmd_thread_ = std::jthread([this](std::stop_token stop) { runCommands(stop); });
  {
    std::lock_guard lock(server_mu_);
    // Until this is set SetDown returns an error, so a "down" command arriving on the control
    // listener during start-up cannot interfere with it.
    started_ = true;
  }
  // The listener is opened first and closed again, so a port of 0 has been resolved and Address
  // gives the port a later "up" will use.
  if (options_.start_down) return SetDown(true);
  return platform::Ok();
}

// Builds a new main listener from host_ and port_; used by Start and again by SetDown(false). The
// server is started and probed without holding server_mu_, and is stored in main_ only once it
// answers.
Status TestBackend::startMain() {
  platform::HttpServerOptions opts;
  {
    std::lock_guard lock(server_mu_);
    opts.address = fmt::format("{}:{}", host_, port_);
  }
  // Values below 1 are raised to 1 before the cast, because a negative number would turn into a
  // huge size_t.
  opts.max_payload_bytes = static_cast<size_t>(std::max<int64_t>(options_.max_request_size, 1));
  auto server = std::make_unique<platform::HttpServer>(opts);
  registerRoutes(*server, /*control_only=*/false);
  if (auto st = server->Start(); !st) return Fail(platform::Wrap("cannot start listener", st.error()));
  if (auto st = WaitServing(*server); !st) return st;
  std::unique_lock lock(server_mu_);
  // Stop may have run while the listener was being probed. It could not see this server, so the
  // server has to be shut down here or it would outlive Stop.
  if (stopped_) {
    lock.unlock();
    server->Shutdown();
    return Fail("backend stopped");
  }
  // Later restarts (after "down") bind the same port, so addresses handed
  // out earlier stay valid.
  port_ = server->Port();
  main_ = std::move(server);
  down_ = false;
  return platform::Ok();
}

// Can be called again, as the destructor does after an explicit Stop: the thread is then no longer
// joinable and both server pointers are null.
void TestBackend::Stop() {
  {
    std::lock_guard lock(server_mu_);
    // Set before anything is torn down, so that from here on SetDown refuses and a startMain
    // already under way gives up its new server.
    stopped_ = true;
  }
  cancel_();
  if (cmd_thread_.joinable()) {
    cmd_thread_.request_stop();
    cmd_cv_.notify_all();
    cmd_thread_.join();
  }
  // The control listener first: once its handlers have finished, nothing
  // can bring the main listener back up.
  std::unique_ptr<platform::HttpServer> control;
  {
    std::lock_guard lock(server_mu_);
    // Moved out under the lock but shut down outside it, because running handlers may need
    // server_mu_ to finish, for instance in BaseURL.
    control = std::move(control_);
  }
  if (control) control->Shutdown(std::chrono::seconds(2));
  std::unique_ptr<platform::HttpServer> main;
  {
    std::lock_guard lock(server_mu_);
    main = std::move(main_);
  }
  if (main) main->Shutdown(std::chrono::seconds(2));
  // The output is closed after the listeners have been shut down, under the same lock writeLines
  // uses.
  std::lock_guard lock(out_mu_);
  out_.reset();
}

// Uses the stored host and port instead of asking the server, so the answer stays the same while
// the main listener is down.
std::string TestBackend::Address() const {
  std::lock_guard lock(server_mu_);
  return fmt::format("{}:{}", host_, port_);
}

std::string TestBackend::BaseURL() const { return "http://" + Address(); }

std::string TestBackend::ControlAddress() const {
  std::lock_guard lock(server_mu_);
  return control_ ? control_->Address() : std::string();
}

// Arms admit to fail matching requests. A count of 0 disarms it, a negative count keeps failing
// until cleared, and an empty prefix matches each path. The Retry-After and cut settings are left
// as they were; SetFailureReply changes those.
void TestBackend::FailNext(int status, int64_t count, std::string path_prefix) {
  std::lock_guard lock(mu_);
  fail_status_ = count == 0 ? 0 : status;
  fail_count_ = count;
  fail_prefix_ = std::move(path_prefix);
}

void TestBackend::SetFailureReply(std::string retry_after, bool cut) {
  std::lock_guard lock(mu_);
  fail_retry_after_ = std::move(retry_after);
  fail_cut_ = cut;
}

// Map and eviction queue are cleared together. Leftover ids in the queue would count towards the
// key limit and cause live keys to be dropped early.
void TestBackend::ForgetKeys() {
  std::lock_guard lock(mu_);
  keys_.clear();
  key_order_.clear();
}

void TestBackend::SetDelay(platform::Duration delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

// Closes or reopens the main listener. Asking for the state it is already in succeeds without
// doing anything.
Status TestBackend::SetDown(bool down) {
  std::unique_ptr<platform::HttpServer> stopping;
  {
    std::lock_guard lock(server_mu_);
    if (!started_) return Fail("backend not started");
    if (stopped_) return Fail("backend stopped");
    if (down == down_) return platform::Ok();
    if (down) {
      // Taking the server and setting down_ under one lock means that a second "down" call sees
      // the new state and returns, so the server is shut down once.
      stopping = std::move(main_);
      down_ = true;
    }
  }
  if (down) {
    if (!stopping) return platform::Ok();
    // Shut down outside the lock: running handlers may read the address.
    stopping->Shutdown(std::chrono::seconds(2));
    return platform::Ok();
  }
  // startMain clears down_ itself once the listener answers, so after a failed restart the backend
  // still counts as down and the call can be repeated.
  return startMain();
}

bool TestBackend::Down() const {
  std::lock_guard lock(server_mu_);
  return down_;
}

// Clears switches, kept entries, the last ingest and the counters. Agreed keys, registered agents
// and the up or down state survive, so a client can go on with its key; ForgetKeys is the call
// that drops keys.
void TestBackend::Reset() {
  {
    std::lock_guard lock(mu_);
    fail_status_ = 0;
    fail_count_ = 0;
    fail_prefix_.clear();
    fail_retry_after_.clear();
    fail_cut_ = false;
    delay_ = {};
    kept_.clear();
    last_ingest_.clear();
  }
  std::lock_guard lock(stats_mu_);
  stats_ = Stats{};
}

Stats TestBackend::GetStats() const {
  std::lock_guard lock(stats_mu_);
  return stats_;
}

std::vector<std::string> TestBackend::Payloads() const {
  std::lock_guard lock(mu_);
  return {kept_.begin(), kept_.end()};
}

std::vector<ReceivedPart> TestBackend::LastIngest() const {
  std::lock_guard lock(mu_);
  return last_ingest_;
}

// Returns a copy taken under the lock, so openPart can decrypt without holding mu_ and a
// ForgetKeys meanwhile does not touch the bytes in use.
std::optional<std::vector<uint8_t>> TestBackend::AgreedKey(std::string_view keyID) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find(keyID);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

std::string TestBackend::PublicKeyPEM() const { return public_pem_; }

// Carries out the "down" switches that were posted to the main listener, one at a time and in the
// order they came.
void TestBackend::runCommands(std::stop_token stop) {
  for (;;) {
    bool down;
    {
      std::unique_lock lock(cmd_mu_);
      // Returns false only when a stop is requested and the queue is empty. Commands still queued
      // at that point are taken out first, and SetDown then refuses them because stopped_ is set.
      if (!cmd_cv_.wait(lock, stop, [&] { return !commands_.empty(); })) return;
      down = commands_.front();
      commands_.pop_front();
    }
    // Runs without cmd_mu_, so handlers can queue further commands while a listener is closing.
    if (auto st = SetDown(down); !st) {
      std::fprintf(stderr, "test backend: cannot switch %s: %s\n", down ? "down" : "up", st.error().Message().c_str());
    }
  }
}

// With no API key configured any non-empty key is accepted; an empty one is refused either way.
bool TestBackend::keyAccepted(std::string_view key) const {
  if (key.empty()) return false;
  if (options_.api_key.empty()) return true;
  // The lengths must match first, since CRYPTO_memcmp reads the same number of bytes from both
  // sides. Its running time does not depend on where the keys differ.
  return key.size() == options_.api_key.size() && CRYPTO_memcmp(key.data(), options_.api_key.data(), key.size()) == 0;
}

// Counts the request, waits out the delay and answers an injected failure;
// false when the reply is already made.
bool TestBackend::admit(const HttpServerRequest& req, HttpServerResponse& resp) {
  {
    std::lock_guard lock(stats_mu_);
    ++stats_.requests;
  }
  platform::Duration delay;
  int fail = 0;
  std::string retry_after;
  bool cut = false;
  {
    std::lock_guard lock(mu_);
    // The switches are read in one go before the wait, so a change made while a request is being
    // delayed affects later requests, not this one.
    delay = delay_;
    retry_after = fail_retry_after_;
    cut = fail_cut_;
    if (fail_status_ != 0 && fail_count_ != 0 && req.path.starts_with(fail_prefix_)) {
      fail = fail_status_;
      // Counting down under the lock gives each failure to a single request. With status 503 and
      // count 2, the first match leaves 1, the second leaves 0 and clears the status, and the
      // third passes. A negative count is not decremented.
      if (fail_count_ > 0 && --fail_count_ == 0) fail_status_ = 0;
    }
  }
  // Waits without holding a lock, so delayed requests do not block each other or the controls. It
  // waits on the context that Stop cancels.
  if (delay.Nanoseconds() > 0) ctx_.WaitFor(delay);
  if (fail != 0) {
    {
      std::lock_guard lock(stats_mu_);
      ++stats_.injected_failures;
    }
    SetError(resp, fail, "injected_failure", fmt::format("injected failure with status {}", fail));
    if (!retry_after.empty()) resp.Set("Retry-After", retry_after);
    resp.cut_off = cut;
    return false;
  }
  return true;
}

// The scheme must be spelled exactly "Bearer" plus one space. A header with nothing after it
// yields an empty key and is refused.
bool TestBackend::checkBearer(const HttpServerRequest& req, HttpServerResponse& resp) {
  std::string_view auth = req.Header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (auth.starts_with(kBearer) && keyAccepted(auth.substr(kBearer.size()))) return true;
  {
    std::lock_guard lock(stats_mu_);
    ++stats_.unauthorized;
  }
  SetError(resp, 401, "unauthorized", "missing or invalid API key");
  return false;
}

void TestBackend::writeLines(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  {
    std::lock_guard lock(mu_);
    for (const auto& l : lines) {
      kept_.push_back(l);
      // One line goes in and at most one comes out, so the newest max_kept lines remain: with a
      // limit of 2, the lines a, b, c leave b and c.
      if (kept_.size() > options_.max_kept) kept_.pop_front();
    }
  }
  std::lock_guard lock(out_mu_);
  std::FILE* f = out_stdout_ ? stdout : out_.get();
  if (f == nullptr) return;
  std::string block;
  for (const auto& l : lines) {
    block += l;
    block += '\n';
  }
  // Written as one block under out_mu_, so the lines of one request stay together when several
  // ingests run at once.
  std::fwrite(block.data(), 1, block.size(), f);
  // Readers (tests, a demo's tail) see each request's entries at once.
  std::fflush(f);
}

// Holds the request handlers. As a nested type it can reach the backend's private members, which
// each handler gets through the reference b.
struct TestBackend::Routes {
  static void Ingest(TestBackend& b, const HttpServerRequest& req, HttpServerResponse& resp) {
    if (!b.admit(req, resp)) return;
    {
      std::lock_guard lock(b.stats_mu_);
      // Counted after admit but before the key check, so requests with a bad key are included and
      // injected failures are not.
      ++b.stats_.ingest_requests;
    }
    if (!b.checkBearer(req, resp)) return;
    auto boundary = MultipartBoundary(req.Header("Content-Type"));
    if (!boundary) return SetError(resp, 400, "bad_request", boundary.error().Message());
    auto parts = ParseMultipart(req.body, *boundary);
    if (!parts) return SetError(resp, 400, "bad_request", parts.error().Message());
    // A limit of 0 or less turns this check off. An oversized batch is refused whole, before a
    // part is opened.
    if (b.options_.max_batch_size > 0 && static_cast<int64_t>(parts->size()) > b.options_.max_batch_size) {
      return SetError(resp, 413, "batch_too_large",
                      fmt::format("batch of {} entries exceeds {}", parts->size(), b.options_.max_batch_size));
    }

    std::vector<ReceivedPart> received;
    std::vector<std::string> lines;
    models::BatchIngestResponseData data;
    for (size_t i = 0; i < parts->size(); ++i) {
      const MultipartPart& part = (*parts)[i];
      ReceivedPart rp;
      rp.headers = part.headers;
      rp.payload_bytes = part.body.size();
      // A part that cannot be opened does not end the loop; it is recorded as a failure and the
      // next one is tried.
      auto opened = b.openPart(part);
      if (opened) {
        rp.plaintext = std::move(*opened);
        // In ack-only mode openPart returns an empty string, which must not be stored as an entry.
        if (!b.options_.ack_only) lines.push_back(rp.plaintext);
      } else {
        rp.error = opened.error().Message();
        // The index is zero-based and follows the order of the parts in the body, so the sender
        // can tell which entries to deal with.
        data.Failures.push_back({static_cast<int64_t>(i), rp.error});
      }
      received.push_back(std::move(rp));
    }
    // For three parts of which the second fails, this gives Total 3, Failed 1, Succeeded 2,
    // Success false, a failure at index 1 and the status "partial_success".
    data.Total = static_cast<int64_t>(parts->size());
    data.Failed = static_cast<int64_t>(data.Failures.size());
    data.Succeeded = data.Total - data.Failed;
    data.Success = data.Failed == 0;
    {
      std::lock_guard lock(b.stats_mu_);
      b.stats_.parts += data.Total;
      b.stats_.entries += data.Succeeded;
      b.stats_.rejected_parts += data.Failed;
    }
    b.writeLines(lines);
    {
      std::lock_guard lock(b.mu_);
      b.last_ingest_ = std::move(received);
    }

    models::BatchIngestResponse out;
    out.Status = data.Failed == 0 ? "success" : data.Succeeded == 0 ? "error" : "partial_success";
    out.Message = fmt::format("{} of {} entries accepted", data.Succeeded, data.Total);
    out.RequestID = RandomHex(8);
    out.Timestamp = platform::Now();
    // Moved last, because the status and message above still read the counts.
    out.Data = std::move(data);
    // The HTTP status is 200 even when each part failed; the outcome is in the body.
    SetJson(resp, 200, models::ToJson(out));
  }

  static void HandshakeInit(TestBackend& b, const HttpServerRequest& req, HttpServerResponse& resp) {
    if (!b.admit(req, resp) || !b.checkBearer(req, resp)) return;
    // The body must be a JSON object, but none of its fields are read.
    auto body = BodyObject(req, resp);
    if (!body) return;
    hs::HandshakeInitResponse reply;
    reply.PublicKey = b.public_pem_;
    reply.SupportsMultipart = b.options_.supports_multipart;
    reply.Limits = hs::HandshakeLimits{b.options_.max_batch_size, b.options_.max_payload_size,
                                       b.options_.max_request_size};
    SetJson(resp, 200, b.wrap(hs::ToJson(reply), "handshake initiated"));
  }

  static void HandshakeComplete(TestBackend& b, const HttpServerRequest& req, HttpServerResponse& resp) {
    if (!b.admit(req, resp) || !b.checkBearer(req, resp)) return;
    auto body = BodyObject(req, resp);
    if (!body) return;
    auto wrapped = platform::Base64Decode(StringField(*body, "encrypted_secret"));
    if (!wrapped || wrapped->empty()) return SetError(resp, 400, "invalid_secret", "encrypted_secret is not Base64");
    auto secret = UnwrapSecret(b.private_key_.get(), *wrapped);
    if (!secret) return SetError(resp, 400, "invalid_secret", secret.error().Message());
    // Keeps other lengths out of the key store, where they would fail only later, when a part is
    // opened.
    if (secret->size() != 32) return SetError(resp, 400, "invalid_secret", "the secret must be 32 bytes");

    hs::HandshakeCompleteResponse reply;
    reply.Status = "success";
    reply.KeyID = "key_" + RandomHex(12);
    reply.KeyUUID = NewUUID();
    {
      std::lock_guard lock(b.mu_);
      b.keys_[reply.KeyID] = std::move(*secret);
      b.key_order_.push_back(reply.KeyID);
      // The 1001st key pushes out the first. Parts that still name the dropped id are then
      // rejected as having an unknown key id, and the client needs a new handshake.
      if (b.key_order_.size() > kMaxAgreedKeys) {
        b.keys_.erase(b.key_order_.front());
        b.key_order_.pop_front();
      }
    }
    {
      std::lock_guard lock(b.stats_mu_);
      ++b.stats_.handshakes;
    }
    SetJson(resp, 200, b.wrap(hs::ToJson(reply), "key exchange complete"));
  }

  static void Discovery(TestBackend& b, const HttpServerRequest& req, HttpServerResponse& resp) {
    if (!b.admit(req, resp) || !b.checkBearer(req, resp)) return;
    {
      std::lock_guard lock(b.stats_mu_);
      ++b.stats_.discoveries;
    }
    // Points the client back at this same server, using the port actually bound rather than the
    // one configured.
    const std::string base = b.BaseURL();
    std::string out;
    platform::JsonWriter w(out);
    w.BeginObject();
    // The two reply shapes use different field names, not just a different envelope, so wrap is
    // not used here.
    if (b.options_.wrapped_replies) {
      w.Field("status", "success");
      w.Key("data");
      w.BeginObject();
      w.Field("base_url", base);
      w.Field("region", "local");
      w.Key("capabilities");
      w.BeginArray();
      w.String("multipart");
      w.EndArray();
      w.EndObject();
      w.Field("message", "ok");
    } else {
      w.Field("data_residency", "local");
      w.Field("backend_url", base);
      w.Field("ingestor_url", base);
      w.Field("environment", "test");
      w.Key("features");
      w.BeginArray();
      w.String("multipart");
      w.EndArray();
    }
    w.EndObject();
    SetJson(resp, 200, std::move(out));
  }

  // Answers without a key check. The region is whatever follows "/static/" in the path, so
  // "/static/eu" reports "eu".
  static void StaticDiscovery(TestBackend& b, const HttpServerRequest& req, HttpServerResponse& resp) {
    if (!b.admit(req, resp)) return;
    const std::string base = b.BaseURL();
    std::string out;
    platform::JsonWriter w(out);
    w.BeginObject();
    w.Field("version", "1");
    w.Field("region", req.path.substr(std::string_view("/static/").size()));
    w.Key("endpoints");
    w.BeginObject();
    w.Field("backend_url", base);
    w.Field("ingestor_url", base);
    w.Field("dashboard_url", base);
    w.EndObject();
    w.Field("updated_at", platform::FormatRFC3339(platform::Now()));
    w.EndObject();
    SetJson(resp, 200, std::move(out));
  }

  static void Health(TestBackend& b, const HttpServerRequest& req, HttpServerResponse& resp) {
    // Health checks go through the same gate as other calls, so injected failures and delays apply
    // to them too. No key is needed.
    if (!b.admit(req, resp)) return;
    {
      std::lock_guard lock(b.stats_mu_);
      ++b.stats_.health_checks;
    }
    SetJson(resp, 200, R"({"status":"ok"})");
  }

  // Serves both registration and hello. Registration creates a UUID and remembers it; hello must
  // name one already remembered, or gets 404.
  static void Register(TestBackend& b, const HttpServerRequest& req, HttpServerResponse& resp, bool hello) {
    if (!b.admit(req, resp)) return;
    auto body = BodyObject(req, resp);
    if (!body) return;
    // The key comes from the JSON body here, not from the Authorization header, so checkBearer is
    // not used and the unauthorized counter is raised directly.
    if (!b.keyAccepted(StringField(*body, "api_key"))) {
      std::lock_guard lock(b.stats_mu_);
      ++b.stats_.unauthorized;
      return SetError(resp, 401, "unauthorized", "missing or invalid API key");
    }
    std::string uuid;
    if (hello) {
      uuid = StringField(*body, "agent_uuid");
      std::lock_guard lock(b.mu_);
      if (!b.agents_.contains(uuid)) return SetError(resp, 404, "not_found", "agent UUID not found");
    } else {
      uuid = NewUUID();
      std::lock_guard lock(b.mu_);
      b.agents_.insert(uuid);
    }
    {
      std::lock_guard lock(b.stats_mu_);
      // Both branches name a counter of the same type, so the increment acts on the chosen counter
      // itself and not on a copy.
      ++(hello ? b.stats_.hellos : b.stats_.registrations);
    }
    std::string out;
    platform::JsonWriter w(out);
    w.BeginObject();
    w.Field("agent_uuid", uuid);
    w.Field("poll_interval", 60);
    w.EndObject();
    SetJson(resp, 200, std::move(out));
  }

  // Handles the /control/ commands on either listener. It skips admit and the key check on purpose
  // of the switches: an injected failure or a long delay does not block the command that clears
  // it.
  static void Control(TestBackend& b, const HttpServerRequest& req, HttpServerResponse& resp, bool control_listener) {
    auto intParam = [&](std::string_view name, int64_t def) -> Result<int64_t> {
      auto v = req.QueryParam(name);
      if (!v) return def;
      auto n = ParseInt(*v);
      if (!n) return Fail(platform::Wrapf(n.error(), "parameter {}", name));
      return n;
    };
    // Keeps what follows the nine characters of "/control/". A bare "/control/" leaves an empty
    // name, which matches no command and gets the help text.
    const std::string_view what = std::string_view(req.path).substr(std::string_view("/control/").size());
    if (what == "fail") {
      auto status = intParam("status", 503);
      auto count = intParam("count", 1);
      // If both parameters are bad, the error for status is the one reported.
      if (!status || !count) return SetError(resp, 400, "bad_request", (!status ? status : count).error().Message());
      if (*status < 100 || *status > 599) return SetError(resp, 400, "bad_request", "status must be 100..599");
      b.FailNext(static_cast<int>(*status), *count, req.QueryParam("path").value_or(""));
      // Runs with each fail command, so leaving out retry_after or cut clears values set by an
      // earlier one.
      b.SetFailureReply(req.QueryParam("retry_after").value_or(""), req.QueryParam("cut").value_or("0") != "0");
    } else if (what == "forget-keys") {
      b.ForgetKeys();
    } else if (what == "delay") {
      auto ms = intParam("ms", 0);
      if (!ms || *ms < 0) return SetError(resp, 400, "bad_request", "ms must be a whole number >= 0");
      b.SetDelay(std::chrono::milliseconds(*ms));
    } else if (what == "down") {
      auto on = intParam("on", 1);
      if (!on) return SetError(resp, 400, "bad_request", on.error().Message());
      // On the control listener the switch can be made at once, and the reply reports its result.
      // On the main listener the handler would be closing the server it runs on, so it queues the
      // command for runCommands and replies first.
      if (control_listener) {
        if (auto st = b.SetDown(*on != 0); !st) return SetError(resp, 500, "internal", st.error().Message());
      } else {
        std::lock_guard lock(b.cmd_mu_);
        b.commands_.push_back(*on != 0);
        b.cmd_cv_.notify_all();
      }
    } else if (what == "reset") {
      b.Reset();
    } else if (what == "stats") {
      return SetJson(resp, 200, b.GetStats().ToJson());
    } else if (what == "payloads") {
      std::string out;
      for (const auto& l : b.Payloads()) {
        out += l;
        out += '\n';
      }
      resp.status = 200;
      return resp.SetBody(std::move(out), "application/x-ndjson");
    } else if (what == "last") {
      std::string out;
      platform::JsonWriter w(out);
      w.BeginArray();
      for (const auto& p : b.LastIngest()) {
        w.BeginObject();
        w.Key("headers");
        w.BeginArray();
        for (const auto& [k, v] : p.headers) {
          w.BeginArray();
          w.String(k);
          w.String(v);
          w.EndArray();
        }
        w.EndArray();
        w.Field("payload_bytes", static_cast<int64_t>(p.payload_bytes));
        w.Field("plaintext", p.plaintext);
        w.Field("error", p.error);
        w.EndObject();
      }
      w.EndArray();
      return SetJson(resp, 200, std::move(out));
    } else {
      // An unknown command is answered with the list of valid ones.
      resp.status = 404;
      return resp.SetBody(std::string(ControlHelp()), "text/plain");
    }
    SetJson(resp, 200, R"({"status":"ok"})");
  }
};

// Checks a part's headers, then undoes its layers: decryption, gunzip and JSON parsing. It returns
// the plaintext as it was sent, not re-serialised. AgreedKey locks mu_ inside, so Ingest calls
// this without holding that lock.
Result<std::string> TestBackend::openPart(const MultipartPart& part) const {
  for (std::string_view name : {"X-Vb-Entry-Type", "X-Vb-Payload-Type", "X-Vb-Timestamp"}) {
    if (part.Header(name).empty()) return Fail(platform::Errorf("missing header {}", name));
  }
  auto entry_type = ParseInt(part.Header("X-Vb-Entry-Type"));
  if (!entry_type || *entry_type < 1 || *entry_type > 5) return Fail("invalid X-Vb-Entry-Type");
  auto payload_type = ParseInt(part.Header("X-Vb-Payload-Type"));
  if (!payload_type) return Fail("invalid X-Vb-Payload-Type");
  if (auto t = platform::ParseRFC3339(part.Header("X-Vb-Timestamp")); !t) return Fail("invalid X-Vb-Timestamp");
  // Compares the size as received, still compressed and encrypted and with the 16-byte tag
  // included. A limit of 0 or less disables the check.
  if (options_.max_payload_size > 0 && static_cast<int64_t>(part.body.size()) > options_.max_payload_size) {
    return Fail(platform::Errorf("payload of {} bytes exceeds {}", part.body.size(), options_.max_payload_size));
  }
  // Ack-only mode stops here, so headers and size are still checked but no key is needed and the
  // body is not opened.
  if (options_.ack_only) return std::string();

  if (*payload_type != 1) return Fail(platform::Errorf("unsupported payload type {}", *payload_type));
  std::string_view key_id = part.Header("X-Vb-Key-Id");
  if (key_id.empty()) return Fail("missing header X-Vb-Key-Id");
  auto nonce = platform::Base64Decode(part.Header("X-Vb-Nonce"));
  if (!nonce || nonce->size() != kNonceSize) return Fail("missing or invalid X-Vb-Nonce");
  auto key = AgreedKey(key_id);
  if (!key) return Fail(platform::Errorf("unknown key id {:?}", std::string(key_id)));

  auto compressed = OpenGCM(*key, *nonce,
                            std::span(reinterpret_cast<const uint8_t*>(part.body.data()), part.body.size()));
  if (!compressed) return Fail(compressed.error());
  auto unpacked =
      compression::DecompressData(compression::AsBytes(*compressed), compression::TypeGzip, options_.max_plaintext_bytes);
  if (!unpacked) return Fail(platform::Wrap("cannot gunzip payload", unpacked.error()));
  std::string plain(unpacked->begin(), unpacked->end());
  auto doc = platform::ParseJson(plain);
  if (!doc) return Fail(platform::Wrap("payload is not JSON", doc.error()));
  // The parsed record is used only as a check and then discarded.
  if (auto payload = models::LogPayloadFromJson(*doc); !payload) {
    return Fail(platform::Wrap("payload is not a log record", payload.error()));
  }
  return plain;
}

// Puts a reply into the data envelope when wrapped replies are on. The record {"a":1} with message
// ok becomes {"data":{"a":1},"message":"ok","status":"success"}. The record is inserted unchanged
// and must already be valid JSON, while the message is escaped.
std::string TestBackend::wrap(std::string record_json, std::string_view message) const {
  if (!options_.wrapped_replies) return record_json;
  std::string out = R"({"data":)";
  out += record_json;
  out += R"(,"message":)";
  platform::AppendJsonString(out, message);
  out += R"(,"status":"success"})";
  return out;
}

// The handlers keep a plain pointer to this backend, so the servers must be shut down before it is
// destroyed; the destructor does that through Stop.
void TestBackend::registerRoutes(platform::HttpServer& server, bool control_only) {
  server.Handle("", "/control/", [this, control_only](const HttpServerRequest& req, HttpServerResponse& resp) {
    Routes::Control(*this, req, resp, control_only);
  });
  // The control listener gets nothing but the controls. It stays up while the main listener is
  // down, so it can be used to reopen it.
  if (control_only) return;
  const auto& paths = sdk::api::DefaultPaths;
  // Turns a static handler taking the backend as its first argument into the two-argument form the
  // server expects. Register takes an extra flag and so needs its own lambdas below.
  auto route = [this](auto fn) {
    return [this, fn](const HttpServerRequest& req, HttpServerResponse& resp) { fn(*this, req, resp); };
  };
  server.Post(std::string(paths.IngestPath), route(Routes::Ingest));
  server.Post(std::string(paths.HandshakeBasePath) + std::string(paths.HandshakeInitSuffix),
              route(Routes::HandshakeInit));
  server.Post(std::string(paths.HandshakeBasePath) + std::string(paths.HandshakeCompleteSuffix),
              route(Routes::HandshakeComplete));
  server.Get(std::string(sdk::api::DiscoveryPath), route(Routes::Discovery));
  server.Get("/static/", route(Routes::StaticDiscovery));
  server.Get(std::string(paths.HealthPath), route(Routes::Health));
  server.Post(std::string(sdk::api::RegisterPath), [this](const HttpServerRequest& req, HttpServerResponse& resp) {
    Routes::Register(*this, req, resp, /*hello=*/false);
  });
  server.Post(std::string(sdk::api::HelloPath), [this](const HttpServerRequest& req, HttpServerResponse& resp) {
    Routes::Register(*this, req, resp, /*hello=*/true);
  });
}

}  // namespace vembrio::testbackend
