// vembrio-test-backend: serves the backend contract on loopback for tests
// and demos. Prints "listening on HOST:PORT" (and "control on HOST:PORT")
// on standard output once it accepts connections; ends on SIGINT/SIGTERM.
#include <csignal>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "agent/shared/platform/log.hpp"
#include "agent/shared/platform/options.hpp"
#include "agent/shared/platform/process.hpp"
#include "agent/shared/version/version.hpp"
#include "tests/backend/backend.hpp"

// Settles the options, starts the backend, announces its addresses and then sleeps until a signal.
// Help, -version and a signalled stop return 0; options that do not parse return 2.
int main(int argc, char** argv) {
  using vembrio::platform::OptionSet;
  namespace tb = vembrio::testbackend;

  // Before any thread starts, so every thread inherits the blocked mask.
  auto signals = vembrio::platform::SignalWaiter::Make({SIGINT, SIGTERM});
  // Nothing below tests signals again, so the dereference in the wait loop depends on Fatalf not
  // returning.
  if (!signals) vembrio::platform::log::Fatalf("cannot watch signals: {}", signals.error());

  tb::Options o;
  // Parsed into a separate 64-bit variable and narrowed into o.fail_status after Parse.
  int64_t fail_status = 0;
  bool version = false;
  OptionSet flags("vembrio-test-backend");
  flags.Bool("version", &version, "Show version information");
  flags.String("listen", &o.listen, "address to serve on (port 0 picks a free one)");
  flags.String("control-listen", &o.control_listen,
               "second address serving only /control/, reachable while the main listener is down");
  flags.String("api-key", &o.api_key, "accepted API key (empty accepts any non-empty key)");
  flags.String("key-file", &o.key_file, "RSA private key in PEM (empty makes a fresh 2048-bit key)");
  flags.String("out", &o.out, "write every opened entry as one JSON line to this file (appended), - for stdout");
  flags.Int("max-batch-size", &o.max_batch_size, "batch limit announced in the handshake and enforced");
  flags.Int("max-payload-size", &o.max_payload_size, "payload limit announced in the handshake and enforced per part");
  flags.Int("max-request-size", &o.max_request_size, "request limit announced in the handshake and enforced");
  flags.Bool("ack-only", &o.ack_only, "check the multipart framing and part headers only; open nothing");
  flags.Bool("wrapped-replies", &o.wrapped_replies, "answer handshake and discovery inside {\"status\",\"data\",\"message\"}");
  flags.Int("fail-status", &fail_status, "answer requests with this status (see -fail-count)");
  flags.Int("fail-count", &o.fail_count, "how many requests get -fail-status (0 or negative: every request)");
  flags.Duration("delay", &o.delay, "wait this long before handling each request");
  flags.Bool("down", &o.start_down, "start with the main listener closed (needs -control-listen to come up)");
  const OptionSet::Outcome outcome = flags.Parse(argc, argv);
  // Requested help goes to standard output; after a bad option the error text comes first and
  // everything goes to standard error, which keeps standard output free for the address lines.
  if (outcome != OptionSet::Outcome::kOk) {
    const bool help = outcome == OptionSet::Outcome::kHelp;
    std::FILE* f = help ? stdout : stderr;
    if (!help) std::fprintf(f, "%s\n", flags.ErrorText().c_str());
    std::fprintf(f, "%s\n%s", flags.Usage().c_str(), std::string(tb::TestBackend::ControlHelp()).c_str());
    return help ? 0 : 2;
  }
  if (version) {
    std::printf("vembrio-test-backend v%s\n", vembrio::version::Full().c_str());
    return 0;
  }
  o.fail_status = static_cast<int>(fail_status);
  // A status with count 0 has to mean every request, which the backend is told as -1. So
  // -fail-status 503 -fail-count 0 gives -1, while -fail-count 3 stays 3.
  if (o.fail_status != 0 && o.fail_count == 0) o.fail_count = -1;

  tb::TestBackend backend(o);
  if (auto st = backend.Start(); !st) vembrio::platform::log::Fatalf("cannot start test backend: {}", st.error());
  // Taken from the running backend and not from o.listen, because with port 0 the option does not
  // hold the port really in use.
  std::printf("listening on %s\n", backend.Address().c_str());
  if (!o.control_listen.empty()) std::printf("control on %s\n", backend.ControlAddress().c_str());
  // Standard output is usually fully buffered when it is a pipe, so without the flush a parent
  // process waiting for these lines could wait forever.
  std::fflush(stdout);

  // An hour without a signal makes Wait return a false value, and the loop simply waits again.
  while (!(*signals)->Wait(std::chrono::hours(1))) {
  }
  backend.Stop();
  return 0;
}
