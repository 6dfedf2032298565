#include "agent/shared/crypto/seal_pool.hpp"

#include <sched.h>

#include <algorithm>

namespace vembrio::crypto {

namespace {

size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

SealPool::SealPool(size_t threads, std::chrono::steady_clock::duration overlapMemory) : overlapMemory_(overlapMemory) {
  if (threads == 0) threads = UsableCores() - 1;
  count_ = threads;
  threads_.reserve(threads);
  ids_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { loop(); });
    ids_.push_back(threads_.back().get_id());
  }
  // Ready when every thread waits for work, so the first job finds them idle.
  std::unique_lock lk(mu_);
  ready_cv_.wait(lk, [&] { return idle_ == count_; });
}

SealPool::~SealPool() { Stop(); }

void SealPool::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // A pool thread stopping the pool from inside a piece cannot wait for
  // itself, and waiting for join_mu_ could hold up a Stop that is joining
  // it; its owner's Stop (the destructor at the latest) does the joining.
  const std::thread::id self = std::this_thread::get_id();
  if (std::find(ids_.begin(), ids_.end(), self) != ids_.end()) return;
  // Joins are serialised: two callers would otherwise both see a thread
  // joinable and join it twice.
  std::lock_guard join_lk(join_mu_);
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

bool SealPool::claim(Job*& job, size_t& index) {
  if (jobs_.empty()) return false;
  job = jobs_.front();
  index = job->claimed++;
  if (job->claimed == job->pieces) jobs_.pop_front();
  return true;
}

void SealPool::runPiece(Job& job, size_t index) {
  const size_t begin = index * job.piece;
  const size_t end = std::min(job.n, begin + job.piece);
  (*job.fn)(begin, end);
  std::lock_guard lk(job.done_mu);
  // Notified under the lock: the owner cannot see the count, return and
  // free the job before this thread has let go of it.
  if (++job.finished == job.pieces) job.done_cv.notify_one();
}

void SealPool::loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (++idle_ == count_) ready_cv_.notify_all();
    cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    // Claimed work is finished even when stopping: its owner waits for it.
    Job* job = nullptr;
    size_t index = 0;
    if (!claim(job, index)) return;  // stopping with nothing left to claim
    lk.unlock();
    runPiece(*job, index);
    lk.lock();
    if (stopping_ && jobs_.empty()) return;
  }
}

void SealPool::ParallelFor(size_t n, size_t piece, const std::function<void(size_t, size_t)>& fn) {
  if (n == 0) return;
  piece = std::max<size_t>(1, piece);
  Job job;
  job.fn = &fn;
  job.n = n;
  job.piece = piece;
  job.pieces = (n + piece - 1) / piece;
  if (job.pieces == 1 || threads_.empty()) {
    fn(0, n);
    return;
  }
  size_t helpers = 0;
  {
    std::lock_guard lk(mu_);
    // Helpers only for a job sealed while no other is: callers sealing side
    // by side already keep cores busy, and waking threads for them as well
    // cost more in wake-ups and cache misses than it saved (measured: 10%
    // fewer entries per second with 8 connections). Otherwise only idle
    // threads are woken, and no more than there are other pieces: a wake-up
    // costs about as much as sealing a few entries.
    // The same holds for a while after such an overlap: busy callers seal in
    // turns that overlap only now and then (measured with 8 connections:
    // half the process's futex calls were the pool's wake-ups between them).
    const auto now = std::chrono::steady_clock::now();
    if (sealing_ > 0) {
      overlapped_ = true;
      overlapAt_ = now;
    }
    const bool recent = overlapped_ && now - overlapAt_ < overlapMemory_;
    helpers = stopping_ || sealing_ > 0 || recent ? 0 : std::min(idle_, job.pieces - 1);
    ++sealing_;
    if (helpers > 0) jobs_.push_back(&job);
  }
  struct Done {
    SealPool* pool;
    ~Done() {
      std::lock_guard lk(pool->mu_);
      --pool->sealing_;
    }
  } done{this};
  if (helpers == 0) {
    fn(0, n);
    return;
  }
  for (size_t i = 0; i < helpers; ++i) cv_.notify_one();
  for (;;) {
    size_t index = 0;
    {
      // Only this job's pieces: another caller's job is its owner's to finish.
      std::lock_guard lk(mu_);
      if (job.claimed == job.pieces) break;
      index = job.claimed++;
      if (job.claimed == job.pieces) jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
    }
    runPiece(job, index);
  }
  std::unique_lock lk(job.done_mu);
  job.done_cv.wait(lk, [&] { return job.finished == job.pieces; });
}

}  // namespace vembrio::crypto
