// The queue store's files on disk, apart from what is inside them: who may
// read and write them, how much room is left beside them, and setting a
// damaged file aside with whatever can still be read out of it.
//
// Guarantees: a queue file made here is never readable by anyone but its
// owner (the engine gives its journal and shared-memory files the mode of the
// database file, so they follow); a damaged file is only ever renamed, never
// deleted or written; every row of it that the engine can still read reaches
// the fresh file with its id, times and retry count unchanged.
//
// All functions are free of shared state and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/time.hpp"
#include "agent/shared/queue/queue.hpp"

namespace vembrio::queue {

// Refuses a database file or folder that this process cannot write ("queue
// folder %s is not writable: %s", "queue file %s is not writable: %s"), so
// the agent stops at start instead of running with a queue that takes nothing
// in and can remove nothing it delivered. Creates a missing file empty with
// mode 0600, and narrows an existing database, journal or shared-memory file
// that others may read or write to 0600.
platform::Status PrepareQueueFile(const std::string& path);

// Renames the database file and its journal files ("-wal", "-shm") to
// "<path>.damaged-<UTC time as 20060102T150405Z>" (same suffixes), so the
// set-aside copy still opens with its journal. Returns the new path.
platform::Result<std::string> SetAsideDamagedFile(const std::string& path, platform::Time now);

// Creates the fresh queue file at `path` with `schema` and copies into it
// every queue_entries row of `damaged` that can be read, in id order; the
// rows behind a damaged page are stepped over. Returns the number copied
// (0 when not even the table can be found).
platform::Result<int64_t> SalvageRows(const std::string& damaged, const std::string& path, std::string_view schema);

// statvfs of `dir`: the bytes this process may still use (root may use the
// blocks kept for it) and the file system's size.
platform::Result<FreeSpace> ReadFreeSpace(const std::string& dir);

// The reserve when none is set: 1% of the file system, but at least 2 MiB
// (what acknowledging a full backlog writes to the journal while space is
// tight; an eighth of a file system smaller than 16 MiB) and at most 64 MiB.
int64_t DefaultFreeSpaceReserve(int64_t fileSystemBytes);

}  // namespace vembrio::queue
