/*
 * Turns a stream of refusals and successes into a few log lines. Refused opens an episode or adds
 * to its counts, and Taken closes it; both change the state and build their line under `mu_`, then
 * write after releasing it, so a slow log does not hold up other callers. `open_` changes together
 * with `active_`, which lets Taken and Active answer without the lock.
 */
#include "agent/shared/logger/episode.hpp"

#include <utility>

#include <fmt/format.h>

namespace vembrio::logger {
namespace {

// Whole seconds as "42s", "3m5s" or "1h2m3s".
std::string WholeSeconds(Episode::Clock::duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // Callers supply `now` before the lock is taken, so a thread that waited can bring a time
  // earlier than the stored one.
  if (s < 0) s = 0;
  // For example, 3723 s gives h = 1, m = 62 % 60 = 2 and sec = 3.
  const auto h = s / 3600, m = (s / 60) % 60, sec = s % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, sec);
  if (m > 0) return fmt::format("{}m{}s", m, sec);
  return fmt::format("{}s", sec);
}

}  // namespace

Episode::Episode(LoggerPtr log, std::string subject, Clock::duration summary_every,
                 Clock::duration quiet_before_end)
    : log_(std::move(log)),
      subject_(std::move(subject)),
      summary_every_(summary_every),
      quiet_before_end_(quiet_before_end) {}

bool Episode::Refused(std::string_view reason, uint64_t count, std::optional<uint64_t> still_queued,
                      Clock::time_point now) {
  std::string line;
  bool began = false;
  {
    std::lock_guard lock(mu_);
    last_reason_.assign(reason);
    // Updated even by refusals that write no line, because Taken measures the quiet period from
    // here.
    last_refused_ = now;
    if (!active_) {
      active_ = true;
      open_.store(true, std::memory_order_release);
      began = true;
      began_ = now;
      last_line_ = now;
      total_ = count;
      // The opening refusal has its own line, so it counts in the total but not in the next
      // summary.
      since_line_ = 0;
      line = fmt::format("{} refusing: {}{}", subject_, reason, Queued(still_queued));
    } else {
      total_ += count;
      since_line_ += count;
      if (now - last_line_ < summary_every_) return false;
      line = fmt::format("{} still refusing: {} refused in the last {} ({} since it began {} ago){}; last reason: {}",
                         subject_, since_line_, WholeSeconds(now - last_line_), total_, WholeSeconds(now - began_),
                         Queued(still_queued), reason);
      last_line_ = now;
      since_line_ = 0;
    }
  }
  if (log_) log_->Write(LogLevelWarn, line);
  return began;
}

bool Episode::Taken(std::optional<uint64_t> still_queued, Clock::time_point now) {
  std::string line;
  {
    if (!open_.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(mu_);
    // Another thread may have ended the episode between the lock-free look and the lock; checking
    // again keeps the end to one line.
    if (!active_) return false;
    // A success timed before the last refusal gives a negative difference, so it does not end the
    // episode even with a zero quiet period.
    if (now - last_refused_ < quiet_before_end_) return false;
    active_ = false;
    open_.store(false, std::memory_order_release);
    line = fmt::format("{} taking again after {}: {} refused in all{}", subject_, WholeSeconds(now - began_), total_,
                       Queued(still_queued));
    total_ = 0;
    since_line_ = 0;
  }
  if (log_) log_->Write(LogLevelInfo, line);
  return true;
}

bool Episode::Active() const { return open_.load(std::memory_order_acquire); }

uint64_t Episode::RefusedInEpisode() const {
  std::lock_guard lock(mu_);
  return active_ ? total_ : 0;
}

Episode::Episode(LoggerPtr log, std::string subject, Clock::duration summary_every, std::string waiting_word)
    : Episode(std::move(log), std::move(subject), summary_every) {
  waiting_word_ = std::move(waiting_word);
}

std::string Episode::Queued(std::optional<uint64_t> still_queued) const {
  // A count of 0 is still printed; only a missing count drops the clause.
  return still_queued ? fmt::format("; {} still {}", *still_queued, waiting_word_) : std::string();
}

}  // namespace vembrio::logger
