// Checking one row of a table of cases whose outcome is a Result: the row
// wants either a value or one exact error message.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "agent/shared/platform/error.hpp"

namespace vembrio::testsupport {

// Records a failure unless `r` fails with exactly `want_error` (when that is
// not empty) or holds a value (when it is). Returns true only when `r` holds
// the value the row wants, so the caller goes on to check it; a failure of
// one row does not stop the rows after it.
template <class T>
bool ValueOrFailure(const platform::Result<T>& r, std::string_view want_error) {
  if (!want_error.empty()) {
    EXPECT_FALSE(r.has_value()) << "wanted the error: " << want_error;
    if (!r.has_value()) {
      EXPECT_EQ(r.error().Message(), want_error);
    }
    return false;
  }
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.has_value();
}

}  // namespace vembrio::testsupport
