// Coded values carried in entries and sealed envelopes, with their names.
//
// Entry types and entry log levels are the numbers plugins put into entries
// ("entryType", "logLevel"); the entry log levels are syslog severities and
// have nothing to do with the agent's own logger levels. Payload types say how
// an envelope's plaintext was compressed before encryption. The name tables
// are built before main and only read afterwards, so any thread may use them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace vembrio::constants {

inline constexpr int64_t EntryTypeLog = 1;
inline constexpr int64_t EntryTypeMetric = 2;
inline constexpr int64_t EntryTypeTrace = 3;
inline constexpr int64_t EntryTypeEvent = 4;
inline constexpr int64_t EntryTypeAudit = 5;

inline constexpr int64_t LogLevelEmergency = 1;
inline constexpr int64_t LogLevelAlert = 2;
inline constexpr int64_t LogLevelCritical = 3;
inline constexpr int64_t LogLevelError = 4;
inline constexpr int64_t LogLevelWarning = 5;
inline constexpr int64_t LogLevelNotice = 6;
inline constexpr int64_t LogLevelInfo = 7;
inline constexpr int64_t LogLevelDebug = 8;

inline constexpr int64_t PayloadTypeGzipEncrypted = 1;
inline constexpr int64_t PayloadTypeZstdEncrypted = 2;

// 1 "log", 2 "metric", 3 "trace", 4 "event", 5 "audit".
extern const std::map<int64_t, std::string> EntryTypeNames;
// 1 "aes256-gcm-gzip", 2 "aes256-gcm-zstd".
extern const std::map<int64_t, std::string> PayloadTypeNames;

bool ValidateEntryType(int64_t entry_type);      // 1..5
bool ValidateLogLevel(int64_t level);            // 1..8
bool ValidatePayloadType(int64_t payload_type);  // 1..2
// The name from PayloadTypeNames, or "unknown".
std::string GetPayloadTypeName(int64_t payload_type);

}  // namespace vembrio::constants
