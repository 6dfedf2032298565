// How a failed delivery request is judged: the one classifier that decides
// whether trying again can help, and what the backend asked for. The sender
// retries by it and hands its judgement to the worker with the error
// (Judged); the worker alone decides the hold-off.
//
// Transient (the backend was away, slow, overloaded, or the connection
// broke): every transport failure (refused, reset, empty or cut-off reply,
// time-out, TLS), 408, 429, 5xx, and a reply that could not be read. Such a
// batch is offered again, without end, and never counts against an entry.
// Key refused: 401 or 403 on ingest; the rows stay queued and a new key is
// agreed. Permanent: the backend refused the entries themselves (any other
// status of 400 or above, a batch that cannot be written); only these count
// toward the retry limit and may end in a drop.
//
// Everything here is pure and safe to call from any thread.
#pragma once

#include <string_view>

#include "agent/shared/platform/duration.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/time.hpp"
#include "agent/shared/worker/batch_sender.hpp"

namespace vembrio::backend {

// Detail that marks an error as the entries' own fault (e.g. a batch that
// cannot be written as a request), so the classifier calls it permanent.
struct EntriesRefused {};

worker::FailureClass ClassifyFailure(const platform::Error& err);

// The wait the backend asked for with its reply (queue::HTTPError's or
// queue::RetryableError's RetryAfter); 0 when none.
platform::Duration RetryAfterOf(const platform::Error& err);

// `err` with the same text and chain, carrying its judgement
// (worker::SendFailure: class and Retry-After) for the worker.
platform::Error Judged(const platform::Error& err);

// A "Retry-After" value: whole seconds, or an HTTP date taken relative to
// `now`. 0 for a past date, a negative number or any other form.
platform::Duration ParseRetryAfter(std::string_view value, platform::Time now);

// Whether the reason a backend gave for refusing one part says that it does
// not know the part's key ("unknown key id ..."). The backend words it so;
// the worker sees only the sentinel (worker::ErrUnknownKey).
bool IsUnknownKeyRefusal(std::string_view reason);

}  // namespace vembrio::backend
