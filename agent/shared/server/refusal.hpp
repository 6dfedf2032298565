// Why the intake refused a request, as a word a client can act on.
//
// Every refusal keeps its text (the reply's "error"); the kinds a client
// treats differently also carry a sentinel in their cause chain, found with
// err.Is(...), never by reading the text. The reply names the kind in its
// "code" key; a refusal of any other kind has no code.
//
// Thread-safety: everything here is pure or returns an immutable sentinel.
#pragma once

#include <string_view>

#include "agent/shared/platform/error.hpp"

namespace vembrio::server {

// "encryption not available: handshake not completed": the refusal of every
// request made before the first key exchange.
const platform::Error& ErrEncryptionNotAvailable();
// The cause inside the refusal of a request that is not a readable, valid
// entry or batch ("bad entry"; the refusal's text is the reader's or the
// validation's own).
const platform::Error& ErrBadEntry();
// The cause inside the refusal of a batch with more entries than one request
// may hold ("request too large").
const platform::Error& ErrTooLarge();

enum class RefusalCode { kNone, kQueueFull, kDiskLow, kClosed, kTooLarge, kBadEntry, kNoKey };

// The kind of a refusal, by the sentinels in its chain (the queue's full,
// disk-low and closed ones included); kNone for any other error.
RefusalCode RefusalCodeOf(const platform::Error& err);

// The reply's "code": "queue_full", "disk_low", "closed", "too_large",
// "bad_entry", "no_key"; empty for kNone.
std::string_view RefusalCodeName(RefusalCode code);

// True for refusals that say the agent cannot take entries right now (its
// queue is full, low on disk or closed, or it has no key yet) rather than
// that the request is wrong: they come in runs, whoever sends.
bool IsAgentRefusal(RefusalCode code);

}  // namespace vembrio::server
