// SealPool: a fixed set of threads that seal the entries of large batch
// requests side by side, so one busy connection is not held to one core.
//
// The calling thread takes part in its own job: it claims pieces of the work
// like any pool thread, and returns once every piece has run. A job therefore
// never waits for a free pool thread: when none is idle, when another job is
// being sealed at the same time or was within the last `overlapMemory`
// (parallel callers are parallelism enough), and after Stop, the caller
// simply does all of the work itself. Pieces of
// one job may run in any order and on any thread; the caller sees all of
// their effects when ParallelFor returns.
//
// Thread-safety: ParallelFor may be called from any number of threads at
// once; a job started while another is under way runs on its caller alone.
// Stop may be called from any thread, more than once, and from several at
// once; it waits for the pool threads to leave, which they do once the piece
// they run has ended (called from a pool thread, inside a piece, it only
// tells them to leave).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vembrio::crypto {

class SealPool {
 public:
  // Callers that sealed side by side this recently are taken to be still
  // active: their jobs come in turns that only sometimes overlap, and
  // waking helpers between the overlaps costs more wake-ups than it saves.
  static constexpr std::chrono::milliseconds kOverlapMemory{50};

  // `threads` pool threads; 0 means one per core the process may run on,
  // less one for the caller.
  explicit SealPool(size_t threads = 0, std::chrono::steady_clock::duration overlapMemory = kOverlapMemory);
  ~SealPool();  // Stop
  SealPool(const SealPool&) = delete;
  SealPool& operator=(const SealPool&) = delete;

  // Runs fn(begin, end) over [0, n) in pieces of at most `piece` indexes,
  // spread over the pool threads and the caller; returns when all have run.
  // `fn` must not throw.
  void ParallelFor(size_t n, size_t piece, const std::function<void(size_t, size_t)>& fn);

  // Ends the pool threads; later jobs run on their callers alone.
  void Stop();

  size_t Threads() const { return threads_.size(); }

 private:
  struct Job {
    const std::function<void(size_t, size_t)>* fn = nullptr;
    size_t n = 0;
    size_t piece = 1;
    size_t pieces = 0;
    size_t claimed = 0;   // under the pool's lock
    size_t finished = 0;  // under done_mu
    std::mutex done_mu;
    std::condition_variable done_cv;
  };

  // Claims the next piece of the oldest job (under mu_); false when no job
  // has one left.
  bool claim(Job*& job, size_t& index);
  // Runs one claimed piece and counts it; wakes the owner after the last.
  static void runPiece(Job& job, size_t index);
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable ready_cv_;  // the constructor: every thread idle
  std::deque<Job*> jobs_;  // jobs with pieces not yet claimed
  bool stopping_ = false;
  size_t idle_ = 0;   // pool threads waiting for a job
  size_t count_ = 0;  // pool threads started (threads_ grows while they start)
  size_t sealing_ = 0;  // ParallelFor calls of more than one piece under way
  std::chrono::steady_clock::duration overlapMemory_;
  bool overlapped_ = false;  // two jobs have been sealed side by side, last at overlapAt_
  std::chrono::steady_clock::time_point overlapAt_;
  std::vector<std::jthread> threads_;
  // Read while Stop joins (a joined thread forgets its id); set before any job.
  std::vector<std::thread::id> ids_;
  std::mutex join_mu_;  // held by Stop while it joins threads_
};

}  // namespace vembrio::crypto
