// Helpers shared by the queue tests: a temporary directory, envelopes that
// carry their own sequence number, direct SQL on the database file and a
// deadline-bounded wait.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/shared/models/models.hpp"
#include "agent/shared/queue/queue.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace vembrio::queue::testing {

using testsupport::TempDir;
using testsupport::WaitUntil;

// An envelope whose payload is "env-<seq>", so tests can tell envelopes apart.
inline models::LogEnvelope MakeEnvelope(int64_t seq, std::string key_id = "key-1") {
  models::LogEnvelope env;
  env.Timestamp = platform::FromUnixNanos(1'700'000'000'000'000'000 + seq);
  env.EntryType = 1;
  env.PayloadType = 1;
  std::string text = "env-" + std::to_string(seq);
  env.Payload.assign(text.begin(), text.end());
  env.Payload.resize(env.Payload.size() + 16, 0xAB);  // stands in for the tag
  env.Nonce.assign(12, 0x07);
  env.KeyID = std::move(key_id);
  env.CreatedAt = env.Timestamp;
  return env;
}

inline int64_t SeqOf(const models::LogEnvelope& env) {
  std::string text(env.Payload.begin(), env.Payload.end() - 16);
  return std::stoll(text.substr(4));
}

inline std::vector<int64_t> Seqs(const std::vector<models::LogEnvelope>& envs) {
  std::vector<int64_t> out;
  for (const auto& e : envs) out.push_back(SeqOf(e));
  return out;
}

inline std::vector<int64_t> Ids(const std::vector<models::LogEnvelope>& envs) {
  std::vector<int64_t> out;
  for (const auto& e : envs) out.push_back(e.QueueID);
  return out;
}

// Settings for a test store: no size limit, no retention task.
inline Config TestConfig(const std::string& path) {
  Config cfg = DefaultConfig();
  cfg.QueueSize = 0;
  cfg.SQLite->DatabasePath = path;
  cfg.SQLite->CleanupInterval = {};
  return cfg;
}

// A separate connection to the database file, for looking behind the store.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 10000);
  }
  ~RawDb() { sqlite3_close(db_); }
  void Exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  }
  // Every row of a query, each column as text ("NULL" for null).
  std::vector<std::vector<std::string>> Query(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db_);
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return rows;
  }
  std::string One(const std::string& sql) {
    auto rows = Query(sql);
    return rows.empty() || rows[0].empty() ? "" : rows[0][0];
  }
  int64_t Count(const std::string& table = "queue_entries") { return std::stoll(One("SELECT COUNT(*) FROM " + table)); }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace vembrio::queue::testing
