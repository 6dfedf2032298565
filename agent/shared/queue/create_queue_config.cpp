/*
 * Builds the queue's settings from the agent's configuration: an empty type becomes "sqlite", and
 * an empty database path leaves the path that SQLiteConfig starts with.
 */
#include "agent/shared/config/config.hpp"
#include "agent/shared/queue/queue.hpp"

namespace vembrio::queue {

Config CreateQueueConfig(const config::Config& cfg) {
  Config out;
  out.QueueSize = cfg.Queue.Size;
  out.Type = cfg.Queue.Type.empty() ? "sqlite" : cfg.Queue.Type;
  SQLiteConfig s;  // the fixed store defaults
  if (!cfg.Queue.DatabasePath.empty()) s.DatabasePath = cfg.Queue.DatabasePath;
  s.FreeSpaceReserve = cfg.Queue.FreeSpaceReserve.Bytes();
  s.BatchSize = 0;
  s.BatchInterval = {};
  out.SQLite = s;
  return out;
}

}  // namespace vembrio::queue
