// Logs a run of refusals as one episode instead of one line per refusal, so
// that a long outage leaves its cause on the first screen of the log:
//
//   WARN  "<subject> refusing: <reason>[; <q> still queued]"      when it begins
//   WARN  "<subject> still refusing: <n> refused in the last <d> (<total>
//          since it began <d> ago)[; <q> still queued]; last reason: <reason>"
//                                              at most once per `summary_every`
//   INFO  "<subject> taking again after <d>: <total> refused in all[; <q> still queued]"
//                                              when it ends
//
// The caller reports each refusal (`Refused`) and each success (`Taken`);
// nothing runs in the background, so a summary is written by the refusal
// that finds the last line older than `summary_every`. A caller that has no
// queued count passes std::nullopt and the clause is left out.
//
// With a `quiet_before_end`, a success ends the episode only once that long
// has passed since the last refusal: where successes and refusals alternate
// (a queue at its limit that drains as fast as it fills) the run stays one
// episode instead of a beginning and an end per turn.
//
// Thread-safety: every method may be called from any thread; lines are
// written outside the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/shared/logger/logger.hpp"

namespace vembrio::logger {

// The quiet period the refusal logs of the pipeline pass as
// `quiet_before_end`: long enough to span the turns of a queue at its limit
// or of a backend that fails every other request, short enough that the end
// of a real outage is seen within seconds.
inline constexpr std::chrono::seconds QuietBeforeEnd{5};

class Episode {
 public:
  using Clock = std::chrono::steady_clock;

  Episode(LoggerPtr log, std::string subject, Clock::duration summary_every = std::chrono::minutes(1),
          Clock::duration quiet_before_end = Clock::duration::zero());

  // `count` entries were refused for `reason`. True when this began an episode.
  bool Refused(std::string_view reason, uint64_t count = 1, std::optional<uint64_t> still_queued = std::nullopt,
               Clock::time_point now = Clock::now());

  // Entries were taken again. True when this ended an episode. Cheap when no
  // episode is open (no lock), so callers may report every success.
  bool Taken(std::optional<uint64_t> still_queued = std::nullopt, Clock::time_point now = Clock::now());

  // Whether an episode is open; lock-free, so a caller can skip work (the
  // queued count, say) on the success path while none is.
  bool Active() const;
  // Refusals in the current episode (0 when none is open).
  uint64_t RefusedInEpisode() const;

  // As the first constructor, with the waiting count's clause reading
  // "; <q> still <waiting_word>": a plugin client holds entries where the
  // agent queues them ("held").
  Episode(LoggerPtr log, std::string subject, Clock::duration summary_every, std::string waiting_word);

 private:
  const LoggerPtr log_;
  const std::string subject_;
  const Clock::duration summary_every_;
  const Clock::duration quiet_before_end_;
  std::atomic<bool> open_{false};  // mirrors active_ for the lock-free looks

  mutable std::mutex mu_;
  bool active_ = false;
  Clock::time_point began_{};
  Clock::time_point last_line_{};
  Clock::time_point last_refused_{};
  uint64_t total_ = 0;
  uint64_t since_line_ = 0;
  std::string last_reason_;
  std::string waiting_word_ = "queued";  // set only by a constructor

  // "; <q> still <waiting_word_>", or nothing without a count.
  std::string Queued(std::optional<uint64_t> still_queued) const;
};

}  // namespace vembrio::logger
