// The receivers' sender: the items of one client request go to the agent as
// batch requests and the caller learns, before it answers its own client,
// what became of each of them.
//
// Guarantees:
// - Items are checked and encoded first. One that fails validation, or whose
//   encoding alone would not fit in one agent request, is refused on its own
//   with the reason; the others still go.
// - The rest goes in order as batch requests of at most MaxBatchEntries
//   entries and `max_request_bytes` bytes, each taken whole or not at all by
//   the agent. An agent that cannot be reached, or answers with a refusal
//   that is not about one entry (queue full, no key yet), leaves that batch
//   and every later one unsent: the caller reports the agent unavailable and
//   its client sends again.
// - Once the agent has taken part of a Send, the refused remainder is tried
//   again with short back-off for up to `retry_partial_for`: a client told
//   "unavailable" sends its whole request again, so giving up on a
//   remainder turns the part already taken into copies. A queue that frees
//   within that time therefore causes none. A Send of which nothing was
//   taken yet answers at once, since its resend doubles nothing.
// - Refusals are read with the library's one classifier (RefusalOf: the
//   agent's code, or its text from an agent that sends none): one naming an
//   entry ("invalid entry at index N") refuses that entry alone and the
//   batch goes again without it; one saying the batch has more entries than
//   the agent takes sends it again in smaller pieces.
//
// Thread-safety: Send may be called from many threads at once. Each call
// takes one of several agent connections for each of its batches (held for
// that exchange only and given back however it ends), so concurrent requests
// do not queue behind each other's round trips; when all are busy a caller
// waits for the next free one, at most `timeout`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/shared/platform/duration.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/pluginsdk/client.hpp"
#include "agent/shared/pluginsdk/entry.hpp"

namespace vembrio::pluginsdk {

struct AgentSenderOptions {
  std::string socket_path;
  int connections = 4;
  // Bound of each agent exchange (dial, write, reply).
  Duration timeout = std::chrono::seconds(10);
  // The agent's request limit; zero or less: DefaultMaxBatchBytes.
  int64_t max_request_bytes = 0;
  // How long the remainder of a partly taken Send keeps being offered; 5 s
  // stays below the 10 s export time-out of the OTLP and Zipkin SDKs, so
  // the client still reads the answer. Zero: no second try.
  Duration retry_partial_for = std::chrono::seconds(5);
};

// What became of the items of one Send, by their position in its list.
struct SendReport {
  size_t delivered = 0;
  // Items refused on their own: position and reason.
  std::vector<std::pair<size_t, std::string>> refused;
  // Set when the agent could not take the items: every item neither
  // delivered nor refused was not sent.
  std::optional<platform::Error> unavailable;

  bool AllDelivered() const { return !unavailable && refused.empty(); }
  // Not sent for want of the agent (neither delivered nor refused).
  size_t Unsent(size_t total) const { return total - delivered - refused.size(); }
  // Their positions, in order: batches go in order and stop at the first
  // the agent cannot take, so the delivered items are the first ones not
  // refused.
  std::vector<size_t> UnsentItems(size_t total) const;
};

class AgentSender {
 public:
  explicit AgentSender(AgentSenderOptions options);
  ~AgentSender();
  AgentSender(const AgentSender&) = delete;
  AgentSender& operator=(const AgentSender&) = delete;

  // Entries without a time get the current one, in the caller's list.
  SendReport Send(std::vector<LogEntry>& entries);

  // Closes the agent connections; a later Send dials again.
  void Close();

 private:
  using Batch = std::vector<std::pair<size_t, std::string>>;
  // One agent connection, given back to the pool when the lease ends.
  class Lease;

  platform::Result<Lease> Acquire();
  void Release(Client* c);
  // One batch of encoded entries (positions into the caller's list); entries
  // the agent refuses on their own are taken out and reported.
  platform::Status SendBatch(Batch& batch, SendReport& report);
  // SendBatch, tried again while part of this Send was taken and the retry
  // time that began at `start` is not over.
  platform::Status SendBatchRetrying(Batch& batch, SendReport& report, std::chrono::steady_clock::time_point start);

  const AgentSenderOptions options_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<Client*> free_;
};

}  // namespace vembrio::pluginsdk
