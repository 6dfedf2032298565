/*
 * Pins the numeric codes, their accepted ranges and their names. One table of raw numbers is run
 * through the three validators and the payload name lookup, then the entry name table is compared
 * as a whole.
 */
#include "agent/shared/constants/constants.hpp"

#include <gtest/gtest.h>

namespace vembrio::constants {
namespace {

TEST(ConstantsTest, RangesAndNames) {
  struct Case {
    int64_t value;
    bool entry_type, log_level, payload_type;
    std::string payload_name;
  };
  // The values sit on both sides of each limit: 5 and 6 for entry types, 8 and 9 for log levels, 2
  // and 3 for payload types.
  const Case cases[] = {
      {-1, false, false, false, "unknown"},
      {0, false, false, false, "unknown"},
      {1, true, true, true, "aes256-gcm-gzip"},
      {2, true, true, true, "aes256-gcm-zstd"},
      {3, true, true, false, "unknown"},
      {5, true, true, false, "unknown"},
      {6, false, true, false, "unknown"},
      {8, false, true, false, "unknown"},
      {9, false, false, false, "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateEntryType(c.value), c.entry_type) << c.value;
    EXPECT_EQ(ValidateLogLevel(c.value), c.log_level) << c.value;
    EXPECT_EQ(ValidatePayloadType(c.value), c.payload_type) << c.value;
    EXPECT_EQ(GetPayloadTypeName(c.value), c.payload_name) << c.value;
  }
  const std::map<int64_t, std::string> entry_names = {
      {1, "log"}, {2, "metric"}, {3, "trace"}, {4, "event"}, {5, "audit"}};
  // Comparing whole maps also catches an extra entry.
  EXPECT_EQ(EntryTypeNames, entry_names);
}

}  // namespace
}  // namespace vembrio::constants
