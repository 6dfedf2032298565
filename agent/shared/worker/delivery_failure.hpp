// How delivery treats a failed request: the one classifier that decides
// whether trying again can help, and what the backend asked for.
//
// Transient (the backend was away, slow, overloaded, or the connection
// broke): every transport failure (refused, reset, empty or cut-off reply,
// time-out, TLS), 408, 429, 5xx, and a reply that could not be read. Such a
// batch is offered again, without end, and never counts against an entry.
// Key refused: 401 or 403 on ingest, or a part refused for a key the
// backend does not know; the rows stay queued and a new key is agreed.
// Permanent: the backend refused the entries themselves (any other status
// of 400 or above, a batch that cannot be written); only these count toward
// the retry limit and may end in a drop.
#pragma once

#include <string_view>

#include "agent/shared/platform/duration.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/time.hpp"

namespace vembrio::worker {

enum class FailureKind { kTransient, kKeyRefused, kPermanent };

// Detail that marks an error as the entries' own fault (e.g. a batch that
// cannot be written as a request), so the classifier calls it permanent.
struct EntriesRefused {};

FailureKind ClassifyFailure(const platform::Error& err);

// The wait the backend asked for with its reply (queue::HTTPError's
// RetryAfter); 0 when none.
platform::Duration RetryAfterOf(const platform::Error& err);

// A "Retry-After" value: whole seconds, or an HTTP date taken relative to
// `now`. 0 for a past date, a negative number or any other form.
platform::Duration ParseRetryAfter(std::string_view value, platform::Time now);

// Whether the reason a backend gave for refusing one part says that it does
// not know the part's key ("unknown key id ...").
bool IsUnknownKeyRefusal(std::string_view reason);

}  // namespace vembrio::worker
