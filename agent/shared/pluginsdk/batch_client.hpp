// The batching client: gathers entries and sends them to the agent as batch
// requests through one socket client: when the batch is full (by count, or
// by the bytes the agent accepts in one request), when the flush timer
// fires, on Flush and on Close.
//
// Guarantees:
// - Every entry is checked when it is added; an invalid one is refused
//   there ("invalid log entry: ...") and never spoils a batch.
// - A batch never holds more than MaxBatchSize entries (clamped to 1..100,
//   what the agent accepts) nor encodes to more than MaxBatchBytes, so a
//   full batch is never refused for its size.
// - A batch that cannot be sent after the socket client's attempts is
//   dropped whole and logged (ERROR, prefix "BatchClient") with its size;
//   the caller of Flush, or whose entry completed the batch, also gets the
//   error. Nothing is kept for a later retry.
// - After Close, entries go out one by one, unbatched.
//
// Thread-safety: all methods may be called from any thread. One lock guards
// the pending entries and is held across each batch send (callers may wait
// for a send in progress). The timer task is joined by Close.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/shared/logger/logger.hpp"
#include "agent/shared/pluginsdk/client.hpp"

namespace vembrio::pluginsdk {

// The request size the agent accepts by default.
inline constexpr int64_t DefaultMaxBatchBytes = 1048576;

struct BatchConfig {
  int64_t MaxBatchSize = 0;   // clamped to 1..100
  Duration FlushInterval;     // zero or less: no timed flush
  bool AutoFlush = false;     // off: no timed flush
  int64_t MaxBatchBytes = 0;  // encoded request size; zero or less: DefaultMaxBatchBytes
};

// 10 entries, 5 s, auto flush on, DefaultMaxBatchBytes.
BatchConfig DefaultBatchConfig();

class BatchClient : public LogClient {
 public:
  BatchClient(std::unique_ptr<Client> client, std::optional<BatchConfig> config);
  ~BatchClient() override;
  BatchClient(const BatchClient&) = delete;
  BatchClient& operator=(const BatchClient&) = delete;

  // Connects the socket client; a failure is only returned (each batch send
  // dials again).
  platform::Status Connect(const platform::Context& ctx) override;
  // Adds the entry (sends it alone after Close). Returns the flush result
  // when this entry made a batch go out.
  platform::Status SendLogEntry(const LogEntry& entry) override;
  // Adds every entry in turn (entries without a time get one).
  platform::Status SendLogBatch(std::vector<LogEntry>& entries) override;
  platform::Status SendLog(std::string_view message) override;
  platform::Status Flush();
  // Flushes what is pending (a failure is logged), stops the timer and
  // closes the socket client.
  platform::Status Close() override;

  // The settings in force after clamping.
  const BatchConfig& Settings() const { return config_; }

 private:
  platform::Status addLocked(const LogEntry& entry);
  platform::Status flushLocked();
  void armLocked();
  bool timerMayRun() const;
  void timerLoop(std::stop_token st);

  std::unique_ptr<Client> client_;
  BatchConfig config_;
  logger::LoggerPtr logger_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::string pending_;  // "{"entries":[e1,e2,..." reused after each flush
  std::string scratch_;  // one encoded entry
  size_t count_ = 0;
  bool stopped_ = false;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::jthread timer_;
};

std::unique_ptr<BatchClient> NewBatchClient(std::unique_ptr<Client> client,
                                            std::optional<BatchConfig> config = std::nullopt);
// NewBatchClient over NewUnixClient(socket_path).
std::unique_ptr<BatchClient> NewBatchUnixClient(std::string socket_path,
                                                std::optional<BatchConfig> config = std::nullopt);

}  // namespace vembrio::pluginsdk
