// The socket client: one connection from a plugin program to the agent's
// Unix stream socket, one JSON request line per send, one reply line back.
//
// Delivery contract of a send:
// - Success only when the agent answers {"status":"ok"}. A refusal
//   ("status":"error") is returned at once as "server rejected: <text>"
//   (ErrServerRejected() is in its chain, and RefusalOf reads it) and this
//   client never sends it again: the agent answered, so the stream is in
//   step, and whether sending again can help depends on the refusal
//   (ClassifyRefusal), which is the caller's to judge. The agent takes a
//   batch request whole or not at all, so a refused batch left nothing of it
//   queued and the caller may send it again whole. The connection stays.
// - A transport failure (dial, write, read, a reply line that is not a
//   readable reply, or longer than MaxReplyLine) closes the connection and
//   the request is tried again on a new one, MaxRetries + 1 attempts in all,
//   RetryDelay apart. The agent may then see a request twice: a reply that
//   was lost does not tell whether it took the request.
//
// Thread-safety: all methods may be called from any thread. One lock is held
// for each whole exchange (write and reply), so a connection never carries
// two requests at once and a reply is read by the request that caused it.
// Dialling and the waits between attempts happen outside that lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/duration.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/lines.hpp"
#include "agent/shared/platform/net.hpp"
#include "agent/shared/pluginsdk/entry.hpp"

namespace vembrio::pluginsdk {

using platform::Duration;

// Where plugins look for the agent when nothing is configured: the agent's
// own default, so the two meet out of the box (and not in a world-writable
// folder where another local user could bind the name first).
inline constexpr std::string_view DefaultSocketPath = "/var/run/vembrio-agent/agent.sock";
// The longest reply line read from the agent (its replies are far shorter).
inline constexpr size_t MaxReplyLine = 4096;

// Sentinels, found with Error::Is through wrapping.
const platform::Error& ErrServerRejected();  // "server rejected"
const platform::Error& ErrClientRetired();   // "client retired"

// Reads one reply line of the agent: Ok for "ok"; "server rejected: <text>"
// (ErrServerRejected in its chain, the reply's "code" and text as an
// AgentRefusal detail) for "error"; anything else is a fault of the stream
// ("failed to parse response: ..."), after which the connection cannot be
// trusted to be in step.
platform::Status CheckReply(std::string_view line);
// Reads the next reply line from `reader` and checks it; a stream that ends
// or a line over MaxReplyLine is a fault ("failed to read response: ...").
platform::Status ReadReply(platform::LineReader& reader, platform::Deadline deadline);

// What the agent said when it refused a request: its reply's "code" (empty
// from an agent that sends none) and "error" text.
struct AgentRefusal {
  std::string code;
  std::string text;
};

// Why the agent refused, by the reply's "code" or, from an agent that sends
// none, by its text.
enum class RefusalCode {
  kUnknown,    // no code, and a text that names none of the reasons below
  kQueueFull,  // "queue_full": its queue holds as many entries as it may
  kDiskLow,    // "disk_low": its queue's disk is short of free space
  kClosed,     // "closed": its queue is closing (the agent is stopping)
  kTooLarge,   // "too_large": more than the agent takes in one request
  kBadEntry,   // "bad_entry": an entry the agent cannot take as it is
  kNoKey,      // "no_key": no key agreed with the backend yet
};
// The code as the agent writes it ("queue_full"); empty for kUnknown.
std::string_view RefusalCodeName(RefusalCode code);
// kUnknown for an empty or unknown name.
RefusalCode ParseRefusalCode(std::string_view name);

// What a refusal by the agent says about the request that caused it.
struct Refusal {
  enum class Kind {
    kTransient,      // the agent cannot take it now (queue full, no key yet, ...): send again later
    kInvalidEntry,   // the agent refuses an entry itself: sending it again cannot help
    kBatchTooLarge,  // more entries than the agent takes in one request
  };
  Kind kind = Kind::kTransient;
  RefusalCode code = RefusalCode::kUnknown;
  // kInvalidEntry: the refused entry's place in a batch request, when given.
  std::optional<size_t> index;
  // kBatchTooLarge: the most entries the agent takes in one request.
  size_t limit = 0;
};
// `code` is the reply's "code" (empty when it has none) and `text` its
// "error" text. A known code decides the kind; the text only adds the
// entry's place or the agent's limit. Without a code (an older agent), or
// with one this client does not know, the text decides.
Refusal ClassifyRefusal(std::string_view code, std::string_view text);
// The text alone: for a refusal of an agent that sends no code.
Refusal ClassifyRefusal(std::string_view text);
// The refusal in a send's error chain (through any wrapping); nullopt when
// the send failed for another reason than a refusal.
std::optional<Refusal> RefusalOf(const platform::Error& err);
// The agent's own words in a send's error: the refusal text without
// "server rejected: ", or the whole message when it was no refusal.
std::string_view RefusalText(const platform::Error& err);

// Why the agent did not take a request, in a few words for an operator and
// for the client of a receiver: "the agent's queue is full", "the agent is
// not reachable", ... (see client.cpp for the whole list).
std::string_view UnavailableReason(const platform::Error& err);
// "<UnavailableReason>: <the error>": the reason an outage's lines give.
std::string DescribeUnavailable(const platform::Error& err);

struct Config {
  std::string Network;
  std::string Address;
  Duration Timeout;
  std::string SharedSecret;  // never sent: the socket carries no authentication
  int64_t BatchSize = 0;     // carried, not read
  Duration FlushInterval;    // carried, not read
  int64_t MaxRetries = 0;
  Duration RetryDelay;
};

// "unix", DefaultSocketPath, 10 s, "", 10, 5 s, 3 retries, 1 s apart.
Config DefaultConfig();

// The sending interface that every client flavour offers.
class LogClient {
 public:
  virtual ~LogClient() = default;
  virtual platform::Status Close() = 0;
  virtual platform::Status Connect(const platform::Context& ctx) = 0;
  // Not supported by any flavour: an entry needs a source; use SendLogEntry.
  virtual platform::Status SendLog(std::string_view message) = 0;
  // Entries without a time get one (the same for all), in the caller's list.
  virtual platform::Status SendLogBatch(std::vector<LogEntry>& entries) = 0;
  virtual platform::Status SendLogEntry(const LogEntry& entry) = 0;
  // Ends this client for good without waiting: it dials no more, and its
  // connection is closed as soon as a request in flight has returned. The
  // reconnecting client retires the clients it replaces. Default: Close().
  virtual platform::Status Retire() { return Close(); }
};

class Client : public LogClient {
 public:
  explicit Client(Config config);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Dials within Timeout (and the context). A connection already present is
  // kept and the new one closed, so no connection is ever left without owner.
  platform::Status Connect(const platform::Context& ctx) override;
  platform::Status Close() override;
  platform::Status SendLog(std::string_view message) override;
  platform::Status SendLogEntry(const LogEntry& entry) override;
  platform::Status SendLogBatch(std::vector<LogEntry>& entries) override;
  platform::Status Retire() override;

  // Sends one request the caller has already encoded as JSON (no line feed)
  // and validated, with the retries above. For the batching client, which
  // encodes entries as they arrive.
  platform::Status SendEncoded(std::string_view request);

  bool IsConnected() const;
  const Config& Settings() const { return config_; }

 private:
  platform::Status sendWithRetry(std::string_view line);
  platform::Status sendData(std::string_view line);
  platform::Status closeLocked();

  const Config config_;
  mutable std::shared_mutex mu_;
  // Heap-held so the reader's reference to the connection stays valid.
  std::unique_ptr<platform::Conn> conn_;
  std::unique_ptr<platform::LineReader> reader_;
  std::atomic<bool> retired_{false};
};

// No settings: DefaultConfig().
std::unique_ptr<Client> NewClient(std::optional<Config> config = std::nullopt);
// DefaultConfig() with Address = the path.
std::unique_ptr<Client> NewUnixClient(std::string socket_path);

}  // namespace vembrio::pluginsdk
