// The worker tests' names for the shared log capture and deadline wait.
#pragma once

#include "tests/support/capture_log.hpp"
#include "tests/support/wait.hpp"

namespace vembrio::worker::testing {

using testsupport::CaptureLogger;
using testsupport::WaitUntil;

}  // namespace vembrio::worker::testing
