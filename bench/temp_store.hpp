#pragma once
// A durable queue on a file in a temporary folder of its own, removed with
// it; no size limit. QUEUE_BENCH_NO_VACUUM=1 turns the engine's
// auto-vacuum off.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/shared/queue/queue.hpp"

namespace vembrio::bench {

struct TempStore {
  std::filesystem::path dir;
  std::unique_ptr<queue::Queue> q;

  TempStore() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vembrio-queue-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    queue::Config cfg = queue::DefaultConfig();
    cfg.QueueSize = 0;
    cfg.SQLite->DatabasePath = (dir / "queue.db").string();
    if (std::getenv("QUEUE_BENCH_NO_VACUUM") != nullptr) cfg.SQLite->AutoVacuum = false;
    auto made = queue::NewQueue(cfg);
    if (!made) std::abort();
    q = std::move(*made);
  }
  ~TempStore() {
    (void)q->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;
};

}  // namespace vembrio::bench
