/*
 * Defines the code-to-name tables and the range checks for entry types, log levels and payload
 * types. The tables are keyed by the header's constants, and the payload name lookup falls back to
 * a fixed word for codes its table lacks.
 */
#include "agent/shared/constants/constants.hpp"

namespace vembrio::constants {

const std::map<int64_t, std::string> EntryTypeNames = {
    {EntryTypeLog, "log"},     {EntryTypeMetric, "metric"}, {EntryTypeTrace, "trace"},
    {EntryTypeEvent, "event"}, {EntryTypeAudit, "audit"},
};

const std::map<int64_t, std::string> PayloadTypeNames = {
    {PayloadTypeGzipEncrypted, "aes256-gcm-gzip"},
    {PayloadTypeZstdEncrypted, "aes256-gcm-zstd"},
};

// Relies on the codes being contiguous: 5 passes and 6 fails.
bool ValidateEntryType(int64_t entry_type) { return entry_type >= EntryTypeLog && entry_type <= EntryTypeAudit; }

bool ValidateLogLevel(int64_t level) { return level >= LogLevelEmergency && level <= LogLevelDebug; }

bool ValidatePayloadType(int64_t payload_type) {
  return payload_type == PayloadTypeGzipEncrypted || payload_type == PayloadTypeZstdEncrypted;
}

std::string GetPayloadTypeName(int64_t payload_type) {
  auto it = PayloadTypeNames.find(payload_type);
  return it == PayloadTypeNames.end() ? "unknown" : it->second;
}

}  // namespace vembrio::constants
