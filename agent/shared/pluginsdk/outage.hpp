// Tells when the agent stops taking a client's requests and when it takes
// them again, once each per outage however many requests meet it and
// however it flickers: an agent that takes one request and refuses the next
// (a queue at its limit, a restart that has no key yet) is still away.
//
// An outage begins with the first trouble (a failed dial or exchange, a
// refusal that asks to try again later). It ends with a request the agent
// took once the agent has gone `quiet` without trouble and nothing else
// waits for it (`caught_up`), or once it has gone `settle` without trouble;
// trouble before that is the same outage. A client that sends one request
// at a time is caught up after each one the agent takes, so without the
// quiet period an agent whose queue is at its limit (taking one request,
// refusing the next) would begin and end an outage per request. A client
// that closes ends an outage whose last request went through (Finish).
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/shared/logger/episode.hpp"
#include "agent/shared/logger/logger.hpp"

namespace vembrio::pluginsdk {

class OutageNotice {
 public:
  using Clock = std::chrono::steady_clock;

  explicit OutageNotice(Clock::duration settle = std::chrono::seconds(10),
                        Clock::duration quiet = logger::QuietBeforeEnd)
      : settle_(settle), quiet_(std::min(quiet, settle)) {}

  // A request met trouble. True when this begins an outage: the caller logs
  // it (and only then).
  bool Trouble(Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mu_);
    last_trouble_ = now;
    taken_since_trouble_ = false;
    if (since_) return false;
    since_ = now;
    return true;
  }

  // The agent took a request. The outage's length when this ends one: the
  // caller logs it (and only then).
  std::optional<Clock::duration> Taken(bool caught_up, Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mu_);
    if (!since_) return std::nullopt;
    taken_since_trouble_ = true;
    if (now - last_trouble_ < (caught_up ? quiet_ : settle_)) return std::nullopt;
    return endLocked(now);
  }

  // The caller stops sending: an outage whose last request the agent took
  // is over. Its length when this ends one.
  std::optional<Clock::duration> Finish(Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mu_);
    if (!since_ || !taken_since_trouble_) return std::nullopt;
    return endLocked(now);
  }

  bool Away() const {
    std::lock_guard lock(mu_);
    return since_.has_value();
  }

 private:
  Clock::duration endLocked(Clock::time_point now) {
    const Clock::duration away = now - *since_;
    since_.reset();
    return away;
  }

  const Clock::duration settle_;
  const Clock::duration quiet_;
  mutable std::mutex mu_;
  std::optional<Clock::time_point> since_;
  Clock::time_point last_trouble_{};
  bool taken_since_trouble_ = false;
};

// An outage as the operator reads it: OutageNotice decides when it begins
// and ends (a flickering agent included), logger::Episode writes it as
//
//   WARN  "Agent refusing: <reason>[; <n> still held]"          at the beginning
//   WARN  "Agent still refusing: <n> refused in the last <d> (...)[; <n> still
//          held]; last reason: <reason>"                        at most once a minute
//   INFO  "Agent taking again after <d>: <total> refused in all[; <n> still held]"
//                                                               at the end
//
// whatever number of requests meets it. "Refused" counts the entries of
// every request the agent did not take (refused, lost with the connection,
// or failed without one); "held" the entries the caller still keeps for it.
//
// Thread-safety: every method may be called from any thread.
class OutageLog {
 public:
  using Clock = OutageNotice::Clock;

  explicit OutageLog(logger::LoggerPtr log, Clock::duration settle = std::chrono::seconds(10),
                     Clock::duration summary_every = std::chrono::minutes(1),
                     Clock::duration quiet = logger::QuietBeforeEnd)
      : notice_(settle, quiet), episode_(std::move(log), "Agent", summary_every, "held") {}

  // A request met trouble: `refused` of its entries were not taken, for
  // `reason`. True when this began an outage.
  bool Trouble(std::string_view reason, uint64_t refused, std::optional<uint64_t> held = std::nullopt,
               Clock::time_point now = Clock::now()) {
    // One lock over both, so the end of an outage cannot slip between the
    // notice and the episode of a trouble that begins the next one.
    std::lock_guard lock(mu_);
    const bool began = notice_.Trouble(now);
    episode_.Refused(reason, refused, held, now);
    return began;
  }

  // The agent took a request (see OutageNotice::Taken for `caught_up`). True
  // when this ended an outage.
  bool Taken(bool caught_up, std::optional<uint64_t> held = std::nullopt, Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mu_);
    if (!notice_.Taken(caught_up, now)) return false;
    episode_.Taken(held, now);
    return true;
  }

  // The caller stops sending (see OutageNotice::Finish). True when this
  // ended an outage.
  bool Finish(std::optional<uint64_t> held = std::nullopt, Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mu_);
    if (!notice_.Finish(now)) return false;
    episode_.Taken(held, now);
    return true;
  }

  bool Away() const { return notice_.Away(); }
  // Entries refused in the current outage (0 when none is open).
  uint64_t RefusedInOutage() const { return episode_.RefusedInEpisode(); }

 private:
  std::mutex mu_;
  OutageNotice notice_;
  logger::Episode episode_;
};

}  // namespace vembrio::pluginsdk
